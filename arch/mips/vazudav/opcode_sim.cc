// The platform's opcode simulation: the instructions the BMIPS cores do
// not implement and user programs still use, tried by the reserved-
// instruction handler before its own emulations.  It also keeps the
// platform's two emulation counters, which the vazudav attribute files
// show.
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/unaligned.h>
#include <varnu/atomic.h>

namespace varnu {

atomic_t zzr_rdhwr_count = ATOMIC_INIT(0);
atomic_t zzr_unaligned_fp_count = ATOMIC_INIT(0);

namespace {

constexpr u32 RDHWR_USER_LOCAL = 29;  // hardware register: the user thread pointer
constexpr u32 OP_SPECIAL3 = 31, OP_59 = 59, FUNC_RDHWR = 59;
constexpr u32 MFC0_MASK = 0xfc00ffff, MFC0_PRID = 0x40007800;  // mfc0 rt, $15, 0

u32 field_rt(u32 insn) { return (insn >> 16) & 31; }
u32 field_rd(u32 insn) { return (insn >> 11) & 31; }

// Register 0 stays 0: later emulation reads the frame's copy of it.
void set_reg(register_frame *regs, u32 n, u32 v) {
  if (n) regs->regs[n] = v;
}

}  // namespace

int zzr_simulate_opcode(register_frame *regs, u32 insn) {
  const u32 op = insn >> 26, func = insn & 0x3f;
  if ((op == OP_SPECIAL3 || op == OP_59) && func == FUNC_RDHWR && field_rd(insn) == RDHWR_USER_LOCAL) {
    set_reg(regs, field_rt(insn), static_cast<u32>(current_thread_info()->user_thread_pointer));
    atomic_inc(&zzr_rdhwr_count);
    return 0;
  }
  if ((insn & MFC0_MASK) == MFC0_PRID) {
    set_reg(regs, field_rt(insn), static_cast<u32>(read_c0_prid()));
    return 0;
  }
  return -1;
}

}  // namespace varnu
