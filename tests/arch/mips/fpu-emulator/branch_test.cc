// The branch decoder for delay slots: every branch and jump form, its link
// register and continuation, the floating-point conditions (also when the
// FCSR lives in a hardware FPU), and the release-6 rules under a fake
// cpu_data.
#include <string>

#include "fake_port.h"
#include "fpuemu_insns.h"

#include <mips/fpu_emulator.h>

namespace {

using namespace varnu;
using namespace fpuinsn;
using fpufake::g;

// EPC handed to isBranchInstr in every row; each expected continuation and link value is computed
// from it, and the test checks that the call leaves EPC at A.
constexpr u32 A = 0x00400100;     // address of the branch
constexpr u32 TARGET = A + 16;    // the assembled "+16" offsets
// Expected continuation for a conditional branch that is not taken, two words past the branch; the
// release-6 compact rows of the table also expect it, while they link A + 4.
constexpr u32 FALL = A + 8;
// Values stored into the fake cpu_data's isa_bits before each call: R1 for the earlier ISA rows,
// R6 for the release-6 rules.
constexpr s32 R1 = 0x11, R6 = 0x100;

// One isBranchInstr call: the ISA word, the instruction, general registers 4 to 6 and the FCSR
// going in, and the return, continuation and single register write expected out.
struct branch_row {
  const char *name;
  s32 isa;
  u32 insn;
  u32 r4, r5, r6;    // general registers 4, 5, 6
  u32 fcsr;          // the thread's FCSR
  // Expected return: 1 for a branch, in which case contpc must equal the contpc field; 0 for
  // anything else, in which case contpc must not be written.
  int ret;
  u32 contpc;        // when ret = 1
  int link_reg;      // register written with link_val, or -1
  u32 link_val;
};

// Negative as a signed 32-bit value (-16), for the branches on less than zero.
constexpr u32 NEG = 0xFFFFFFF0;

const branch_row rows[] = {
    {"jal links A + 8 and jumps", R1, JAL_0x0400100, 0, 0, 0, 0, 1, 0x00401000, 31, A + 8},
    {"j keeps the region of the delay slot", R1, J_0x0400100, 0, 0, 0, 0, 1, 0x00401000, -1, 0},
    {"jalr links and jumps to rs", R1, JALR_31_6, 0, 0, 0x00402000, 0, 1, 0x00402000, 31, A + 8},
    {"jalr with rd 0 writes no register", R1, JALR_0_6, 0, 0, 0x00402000, 0, 1, 0x00402000, -1, 0},
    {"jalr with rd = rs: the link is written first", R1, JALR_6_6, 0, 0, 0x00402000, 0, 1, A + 8,
     6, A + 8},
    {"jr", R1, JR_6, 0, 0, 0x00403000, 0, 1, 0x00403000, -1, 0},
    {"jr is no branch on release 6", R6, JR_6, 0, 0, 0x00403000, 0, 0, 0, -1, 0},
    {"beq equal: target", R1, BEQ_4_5_P16, 3, 3, 0, 0, 1, TARGET, -1, 0},
    {"beq different: A + 8", R1, BEQ_4_5_P16, 3, 4, 0, 0, 1, FALL, -1, 0},
    {"bne different: target", R1, BNE_4_5_P16, 3, 4, 0, 0, 1, TARGET, -1, 0},
    {"bnel is no branch on release 6", R6, BNEL_4_5_P16, 3, 4, 0, 0, 0, 0, -1, 0},
    {"bltzal negative: link and target", R1, BLTZAL_4_P16, NEG, 0, 0, 0, 1, TARGET, 31, A + 8},
    {"bltzal positive: link and fall-through", R1, BLTZAL_4_P16, 1, 0, 0, 0, 1, FALL, 31, A + 8},
    {"bgezal zero: taken", R1, BGEZAL_4_P16, 0, 0, 0, 0, 1, TARGET, 31, A + 8},
    {"bgez is signed", R1, BGEZ_4_P16, 0x80000000, 0, 0, 0, 1, FALL, -1, 0},
    {"blez zero: taken", R1, BLEZ_4_P16, 0, 0, 0, 0, 1, TARGET, -1, 0},
    {"bgtzl positive: taken", R1, BGTZL_4_P16, 5, 0, 0, 0, 1, TARGET, -1, 0},
    {"bltzl is no branch on release 6", R6, BLTZL_4_P16, NEG, 0, 0, 0, 0, 0, -1, 0},
    {"bc1t with the condition set", R1, BC1T_P16, 0, 0, 0, 0x00800000, 1, TARGET, -1, 0},
    {"bc1t with the condition clear", R1, BC1T_P16, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"bc1f with the condition clear", R1, BC1F_P16, 0, 0, 0, 0, 1, TARGET, -1, 0},
    {"bc1tl on condition code 3", R1, BC1TL_CC3_P16, 0, 0, 0, 0x08000000, 1, TARGET, -1, 0},
    {"bc1t on condition code 7", R1, BC1T_CC7_P16, 0, 0, 0, 0x80000000, 1, TARGET, -1, 0},
    {"an addiu is no branch", R1, ADDIU_9_9_1, 0, 0, 0, 0, 0, 0, -1, 0},
    {"an FP add is no branch", R1, ADD_S_F0_F2_F4, 0, 0, 0, 0, 0, 0, -1, 0},
    {"bc1eqz is no branch before release 6", R1, BC1EQZ_F3_P16, 0, 0, 0, 0, 0, 0, -1, 0},
    // Release 6 (fake cpu_data): compact branches report the fall-through.
    {"r6 blezalc links A + 4", R6, 0x18040003, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 bgezalc (rs = rt) links", R6, 0x18840003, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 bgeuc does not link", R6, 0x18A40003, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"r6 bltzalc (0x07) links", R6, 0x1C840003, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 blezc (0x16) never links", R6, 0x58040003, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"r6 blezl with rt 0 is no branch", R6, 0x58800003, 0, 0, 0, 0, 0, 0, -1, 0},
    {"r6 blez with rt 0 is a plain branch", R6, BLEZ_4_P16, 0, 0, 0, 0, 1, TARGET, -1, 0},
    {"r6 nal links and is no branch", R6, 0x04100003, 0, 0, 0, 0, 0, 0, 31, A + 8},
    {"r6 bltzal with rs != 0 is no branch", R6, BLTZAL_4_P16, NEG, 0, 0, 0, 0, 0, -1, 0},
    {"r6 0x08 with rs 0 links", R6, 0x20040003, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 0x18 with rs != 0 does not link", R6, 0x60A40003, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"0x08 is addi before release 6", R1, 0x20040003, 0, 0, 0, 0, 0, 0, -1, 0},
    {"r6 balc (0x3A) links", R6, 0xE8000010, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 0x3E with rs 0 links", R6, 0xF8000010, 0, 0, 0, 0, 1, FALL, 31, A + 4},
    {"r6 0x3E with rs != 0 does not link", R6, 0xF8800010, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"r6 bc (0x32)", R6, 0xC8000010, 0, 0, 0, 0, 1, FALL, -1, 0},
    {"r6 bc1eqz on a clear bit 0", R6, BC1EQZ_F3_P16, 0, 0, 0, 0, 1, TARGET, -1, 0},
    {"r6 bc1nez on a clear bit 0", R6, BC1NEZ_F3_P16, 0, 0, 0, 0, 1, FALL, -1, 0},
};

class Branch : public ::testing::TestWithParam<branch_row> {};

TEST_P(Branch, Row) {
  const branch_row &r = GetParam();
  // Reset first so that the ISA word, FCSR and FPU ownership left by an earlier test cannot leak
  // into this row.
  fpufake::reset();
  g->isa_bits = r.isa;
  g->current->fpu.fcr31 = r.fcsr;
  // Read only by the bc1eqz and bc1nez rows: with bit 0 clear, bc1eqz branches to TARGET and
  // bc1nez falls through to FALL.
  g->current->fpu.fpr[3] = 0xFFFFFFFFFFFFFFFEull;  // bit 0 of slot 3 clear
  register_frame regs{};
  // Each general register gets a distinct value 0x1000 + n, so any write other than the expected
  // link shows up in the 32-register comparison below; register 0 stays 0.
  for (u32 n = 1; n < 32; n++) regs.regs[n] = 0x1000 + n;
  regs.regs[4] = r.r4;
  regs.regs[5] = r.r5;
  regs.regs[6] = r.r6;
  regs.c0_epc = A;
  register_frame want = regs;
  // Only the link register may differ; in the jalr rd = rs row both register 6 and contpc must be
  // A + 8, so the link is written before rs is read as the target.
  if (r.link_reg >= 0) want.regs[r.link_reg] = r.link_val;
  // Sentinel: rows returning 0 require it to survive unchanged.
  u32 contpc = 0xDEADBEEF;
  EXPECT_EQ(isBranchInstr(&regs, r.insn, 0, 4, 4, 0, &contpc), r.ret);
  EXPECT_EQ(contpc, r.ret ? r.contpc : 0xDEADBEEF) << std::hex << contpc;
  for (u32 n = 0; n < 32; n++) EXPECT_EQ(regs.regs[n], want.regs[n]) << "GPR " << n;
  EXPECT_EQ(regs.c0_epc, A);
}

// Test names are the row index, an underscore and the name with every non-alphanumeric character
// turned into '_', e.g. row 5 becomes 5_jr; the index keeps names distinct.
INSTANTIATE_TEST_SUITE_P(Table, Branch, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<branch_row> &i) {
                           std::string s = std::to_string(i.index) + "_";
                           for (const char *p = i.param.name; *p; p++)
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

// BC1T with the condition bit set continues at the target even when the
// current FCSR lives only in the hardware FPU.
TEST(BranchFpu, ConditionFromTheHardwareFpuWhenOwned) {
  fpufake::reset();
  register_frame regs{};
  regs.c0_epc = A;
  // The thread's saved FCSR has the condition clear while the hardware FCSR has it set, so the two
  // calls below show which copy isBranchInstr consults: the hardware one while fpu_owned is true,
  // the saved one after it is cleared.
  g->current->fpu.fcr31 = 0;
  g->hw_fcsr = 0x00800000;
  u32 contpc;
  g->fpu_owned = true;
  EXPECT_EQ(isBranchInstr(&regs, BC1T_P16, 0, 4, 4, 0, &contpc), 1);
  EXPECT_EQ(contpc, TARGET);
  g->fpu_owned = false;
  EXPECT_EQ(isBranchInstr(&regs, BC1T_P16, 0, 4, 4, 0, &contpc), 1);
  EXPECT_EQ(contpc, FALL);
}

}  // namespace
