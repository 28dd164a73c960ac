// The vDSO: a small shared object of user-mode code built into the kernel
// (a fast clock_gettime and the signal-return trampolines), mapped into
// every process right above the page of time data it reads.
#pragma once

#include <varnu/mman.h>
#include <varnu/types.h>

namespace varnu {

struct timekeeper;

// The time data user space reads (one page, mapped read-only); the layout
// is fixed.
struct vdso_data {
  u64 xtime_sec;         // wall-clock seconds
  u64 xtime_nsec;        // wall-clock nanoseconds, shifted left by cs_shift
  u32 wall_to_mono_sec;  // wall-to-monotonic offset
  u32 wall_to_mono_nsec;
  u32 seq_count;  // odd while an update is in progress
  u32 cs_shift;
  u8 clock_mode;  // 0: no counter readable from user mode
  u8 pad0[3];
  u32 cs_mult;
  u64 cs_cycle_last;
  u64 cs_mask;
  s32 tz_minuteswest;
  s32 tz_dsttime;
} __attribute__((aligned(8)));
static_assert(sizeof(vdso_data) == 64);
ASSERT_OFFSET(vdso_data, seq_count, 24);
ASSERT_OFFSET(vdso_data, clock_mode, 32);
ASSERT_OFFSET(vdso_data, cs_mult, 36);
ASSERT_OFFSET(vdso_data, cs_cycle_last, 40);
ASSERT_OFFSET(vdso_data, tz_minuteswest, 56);

// The code image: page-aligned, `size` bytes (whole pages); the trampoline
// offsets are those signal delivery puts in ra.
struct vdso_image {
  void *data;
  unsigned long size;
  unsigned long off_sigreturn;     // addiu v0, zero, 4119; syscall
  unsigned long off_rt_sigreturn;  // addiu v0, zero, 4193; syscall
  special_mapping mapping;         // "[vdso]", pages filled by init_vdso
};

extern vdso_image vdso_image_o32;
// The page of time data (kernel address, page-aligned).
extern union vdso_data_store {
  vdso_data data;
  u8 page[4096];
} vdso_data_page;

// The ELF state of one exec (the loader keeps it for the exec's duration).
struct elf_fp_state {
  int nan_2008;            // 0 legacy NaN, 1 IEEE 754-2008 NaN
  int program_fp_abi;      // -1 unknown
  int interpreter_fp_abi;  // -1 unknown
};

struct elf32_hdr;
struct file;

int arch_elf_pt_proc(const elf32_hdr *ehdr, const void *phdr, file *elf, bool is_interp, elf_fp_state *state);
int arch_check_elf(const elf32_hdr *ehdr, bool has_interpreter, const elf32_hdr *interp_ehdr, elf_fp_state *state);
bool mips_elf_read_implies_exec(const elf32_hdr *ehdr, int exstack);
void mips_set_personality_fp(elf_fp_state *state);
void mips_set_personality_nan(elf_fp_state *state);
struct bprm;
int arch_setup_additional_pages(bprm *program, int uses_interp);
int init_vdso();
// Fills an image record and its page list from a page-aligned image.
void vdso_set_image(vdso_image *img, char *start, char *end);

}  // namespace varnu
