// The vDSO image record: where in the vDSO's code page the signal-return
// trampolines lie.
//
// PLACEHOLDER: only the fields signal delivery reads.  The vDSO work (the
// ELF image, its page list, the "[vdso]"/"[vvar]" mappings, init_vdso and
// the data page) replaces this header and
// arch/mips/kernel/signal_vdso_placeholder.cc, keeping these two offsets.
#pragma once

namespace varnu {

struct vdso_image {
  unsigned long off_sigreturn;     // plain return: addiu v0, zero, 4119; syscall
  unsigned long off_rt_sigreturn;  // SA_SIGINFO return: addiu v0, zero, 4193; syscall
};

extern const vdso_image vdso_image_o32;

}  // namespace varnu
