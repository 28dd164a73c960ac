// PLACEHOLDER for branch emulation (the unaligned-access and branch
// emulation issue replaces this file).  It is a file of its own so that
// only programs that link the trap handlers pull in the decoder the FP
// emulator carries.
#include <mips/fpu_emulator.h>
#include <mips/trap_services.h>
#include <varnu/compiler.h>
#include <varnu/uaccess.h>

namespace varnu {

// The continuation of the branch at EPC (the faulting instruction sits in
// its delay slot), through the decoder the FP emulator carries; the link
// register is written as the branch would.  -1 when EPC holds no branch.
__weak int __compute_return_epc(register_frame *regs) {
  u32 insn, next;
  const u32 __user *p = reinterpret_cast<const u32 __user *>(static_cast<unsigned long>(regs->c0_epc));
  if (__get_user(insn, p) || __get_user(next, p + 1)) return -1;
  u32 contpc;
  if (!isBranchInstr(regs, insn, next, 4, 4, 0, &contpc)) return -1;
  regs->c0_epc = contpc;
  return 0;
}

}  // namespace varnu
