// The branch decoder: when a floating-point instruction traps in a branch
// delay slot, EPC points at the branch, which must be performed (continuation
// address, link register) before the instruction itself.
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>

namespace varnu {

int isBranchInstr(register_frame *regs, u32 insn, u32 next_insn, u32 insn_size,
                  u32 next_size, int compact, u32 *contpc) {
  const u32 epc = regs->c0_epc;
  const u32 fall = epc + 8;
  const u32 target = epc + 4 + (static_cast<u32>(static_cast<s32>(static_cast<s16>(insn))) << 2);
  const u32 link = epc + 8;
  const u32 op = insn >> 26, rs = (insn >> 21) & 0x1F, rt = (insn >> 16) & 0x1F,
            rd = (insn >> 11) & 0x1F;
  const bool r6 = fpuemu_isa_bits() & 0x300;
  auto gpr = [regs](u32 n) -> s32 { return n ? static_cast<s32>(regs->regs[n]) : 0; };
  auto branch_if = [&](bool cond) {
    *contpc = cond ? target : fall;
    return 1;
  };
  auto compact_branch = [&]() {
    *contpc = fall;
    return 1;
  };

  switch (op) {
    case 0x00:  // SPECIAL
      switch (insn & 0x3F) {
        case 0x09:  // JALR: the link is written before rs is read
          if (rd) regs->regs[rd] = link;
          *contpc = static_cast<u32>(gpr(rs));
          return 1;
        case 0x08:  // JR
          if (r6) return 0;
          *contpc = static_cast<u32>(gpr(rs));
          return 1;
        default:
          return 0;
      }
    case 0x01:  // REGIMM
      switch (rt) {
        case 0x00:  // BLTZ
        case 0x02:  // BLTZL
          if (r6 && rt == 0x02) return 0;
          return branch_if(gpr(rs) < 0);
        case 0x01:  // BGEZ
        case 0x03:  // BGEZL
          if (r6 && rt == 0x03) return 0;
          return branch_if(gpr(rs) >= 0);
        case 0x10:  // BLTZAL
        case 0x12:  // BLTZALL
        case 0x11:  // BGEZAL
        case 0x13:  // BGEZALL
        {
          if (r6) {
            if (rs != 0 || rt == 0x12 || rt == 0x13) return 0;
            regs->regs[31] = link;
            return 0;
          }
          const bool cond = (rt & 1) ? gpr(rs) >= 0 : gpr(rs) < 0;
          regs->regs[31] = link;
          return branch_if(cond);
        }
        default:
          return 0;
      }
    case 0x03:  // JAL
    case 0x1D:  // JALX
      regs->regs[31] = link;
      [[fallthrough]];
    case 0x02:  // J
      *contpc = ((epc + 4) & 0xF0000000u) | ((insn & 0x03FFFFFFu) << 2);
      return 1;
    case 0x04:  // BEQ
    case 0x14:  // BEQL
      if (r6 && op == 0x14) return 0;
      return branch_if(gpr(rs) == gpr(rt));
    case 0x05:  // BNE
    case 0x15:  // BNEL
      if (r6 && op == 0x15) return 0;
      return branch_if(gpr(rs) != gpr(rt));
    case 0x06:  // BLEZ, and release-6 compact branches when rt != 0
    case 0x16:  // BLEZL
      if (r6 && rt != 0) {
        if (op == 0x06 && (rs == 0 || rs == rt)) regs->regs[31] = epc + 4;
        return compact_branch();
      }
      if (r6 && op == 0x16) return 0;
      return branch_if(gpr(rs) <= 0);
    case 0x07:  // BGTZ
    case 0x17:  // BGTZL
      if (r6 && rt != 0) {
        if (op == 0x07 && (rs == 0 || rs == rt)) regs->regs[31] = epc + 4;
        return compact_branch();
      }
      if (r6 && op == 0x17) return 0;
      return branch_if(gpr(rs) > 0);
    case 0x08:
    case 0x18:
      if (!r6) return 0;
      if (rt != 0 && rs == 0) regs->regs[31] = epc + 4;
      return compact_branch();
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
      if (rs == 8) {  // branch on a floating-point condition code
        const u32 fcr31 = fpuemu_fpu_owned() ? fpuemu_read_hw_fcsr() : fpuemu_current_fpu()->fcr31;
        const bool bit = fcr31 & fpucondbit[rt >> 2];
        return branch_if(bit == ((rt & 1) != 0));
      }
      if (r6 && (op == 0x10 || op == 0x11) && (rs == 9 || rs == 13)) {
        const bool bit = fpuemu_current_fpu()->fpr[rt] & 1;  // low half of slot rt
        return branch_if(rs == 9 ? !bit : bit);
      }
      return 0;
    case 0x32:
    case 0x36:
      if (!r6) return 0;
      return compact_branch();
    case 0x3A:
      if (!r6) return 0;
      regs->regs[31] = epc + 4;
      return compact_branch();
    case 0x3E:
      if (!r6) return 0;
      if (rs == 0) regs->regs[31] = epc + 4;
      return compact_branch();
    default:
      return 0;
  }
}

}  // namespace varnu
