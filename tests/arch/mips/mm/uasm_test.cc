// The micro-assembler: every emitter against the cross assembler, operand
// checks, address loading, labels and relocations.
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/uasm.h>

#include "arch/mips/mm/codegen_hooks.h"
#include "uasm_expected.h"  // generated from uasm_insns.def

namespace {

using namespace varnu;
using codegen_test::stops;
using codegen_test::warnings;

struct emit_case {
  const char *text;
  // Each lambda runs one emitter call through a local cursor p and returns how far the cursor
  // moved.
  long (*emit)(u32 *p);  // returns the number of words written
};

// The isa column is ignored. The row's call is pasted into a capture-less lambda, so the p named
// in each call is the lambda's parameter.
#define INSN(isa, text, call) {text, [](u32 *p) -> long { u32 *const s = p; call; return p - s; }},
const emit_case cases[] = {
#include "arch/mips/mm/uasm_insns.def"
};
#undef INSN

// The emitter list and the assembled words must have the same number of rows; the test below also
// checks that their texts match row by row.
static_assert(sizeof(cases) / sizeof(cases[0]) == sizeof(uasm_expected) / sizeof(uasm_expected[0]));

// These are the exact warning strings the hooks record, prefix included; tests compare the whole
// list of warnings against them.
const std::string overflow = "\001" "4Micro-assembler field overflow\n";
const std::string bad_target = "\001" "4Invalid micro-assembler branch target\n";

u32 expected_word(const char *text) {
  // A linear search by assembler text. A missing text is a non-fatal failure and gives 0, so the
  // comparison that follows also fails.
  for (const auto &e : uasm_expected)
    if (strcmp(e.text, text) == 0) return e.word;
  ADD_FAILURE() << "no expected word for " << text;
  return 0;
}

// Emits into the middle of a guarded buffer: exactly one word may change.
u32 emit_one(const std::function<void(u32 **)> &emit) {
  u32 buf[5];
  // Guard words on both sides catch an emitter that writes too much or in the wrong place; only
  // buf[2] may change.
  for (u32 &w : buf) w = 0xdeadbeef;
  u32 *p = buf + 2;
  emit(&p);
  EXPECT_EQ(p, buf + 3) << "one word per instruction";
  EXPECT_EQ(buf[0], 0xdeadbeefu);
  EXPECT_EQ(buf[1], 0xdeadbeefu);
  EXPECT_EQ(buf[3], 0xdeadbeefu);
  EXPECT_EQ(buf[4], 0xdeadbeefu);
  return buf[2];
}

TEST(Uasm, EveryEmitterMatchesTheAssembler) {
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    // A fatal assertion, because once the two tables are out of order every later comparison would
    // be against the wrong word.
    ASSERT_STREQ(cases[i].text, uasm_expected[i].text);
    warnings.clear();
    u32 buf[3] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(cases[i].emit(buf + 1), 1) << cases[i].text;
    EXPECT_EQ(buf[1], uasm_expected[i].word) << cases[i].text;
    EXPECT_EQ(buf[0], 0xdeadbeefu);
    EXPECT_EQ(buf[2], 0xdeadbeefu);
    EXPECT_TRUE(warnings.empty()) << cases[i].text;
  }
}

// The table holds the 90 instructions once each, in id order, and every
// one of them is among the assembler-checked cases.
TEST(Uasm, TableRowsAreAllCovered) {
  int rows = 0;
  // The table ends at insn_invalid, and opcodes must run 1, 2, 3 in row order.
  for (const uasm_insn_row *r = insn_table; r->opcode != insn_invalid; r++, rows++) {
    EXPECT_EQ(r->opcode, rows + 1);
    // Builds a mask of the row's operand fields, for example RS at bits 21-25. With those bits
    // cleared, the row's fixed bits must equal those of at least one assembled word.
    u32 mask = 0;
    if (r->fields & UASM_RS) mask |= 31u << 21;
    if (r->fields & UASM_RT) mask |= 31u << 16;
    if (r->fields & UASM_RD) mask |= 31u << 11;
    if (r->fields & UASM_RE) mask |= 31u << 6;
    if (r->fields & (UASM_SIMM | UASM_UIMM | UASM_BIMM)) mask |= 0xffff;
    if (r->fields & UASM_JIMM) mask |= 0x3ffffff;
    if (r->fields & UASM_SEL) mask |= 7;
    if (r->fields & UASM_CODE20) mask |= 0xfffffu << 6;
    bool covered = false;
    for (const auto &e : uasm_expected) covered |= (e.word & ~mask) == (r->match & ~mask);
    EXPECT_TRUE(covered) << "row " << rows + 1 << " match " << std::hex << r->match;
  }
  EXPECT_EQ(rows, 90);
  // insn_count is expected to be one above the row count: 91 against 90.
  EXPECT_EQ(insn_count, 91);
}

struct warn_case {
  const char *what;
  std::function<void(u32 **)> emit;
  // The word each case must still produce after masking, looked up through expected_word.
  const char *masked;  // the assembler text of the word still written
  std::vector<std::string> reports;
};

TEST(Uasm, OutOfRangeOperandsWarnAndAreMasked) {
  // Each field is masked to its width. A register of 32 becomes $0, and 32768 becomes -32768. For
  // branches, as the texts show, the sign is kept with the low 15 bits of the word offset: 131072
  // bytes, which is 32768 words, gives field 0 (.+4), and -131076 gives 0xffff (.+0). An offset
  // that is not a multiple of 4 is also reported. The lw case reports one warning per bad field.
  const warn_case table[] = {
      {"register 32", [](u32 **p) { uasm_i_addu(p, 32, 5, 6); }, "addu $0, $5, $6", {overflow}},
      {"simm 32768", [](u32 **p) { uasm_i_addiu(p, 4, 5, 32768); }, "addiu $4, $5, -32768", {overflow}},
      {"simm -32769", [](u32 **p) { uasm_i_addiu(p, 4, 5, -32769); }, "addiu $4, $5, 32767", {overflow}},
      {"uimm 0x10000", [](u32 **p) { uasm_i_ori(p, 4, 5, 0x10000); }, "ori $4, $5, 0", {overflow}},
      {"uimm -1", [](u32 **p) { uasm_i_ori(p, 4, 5, static_cast<unsigned int>(-1)); }, "ori $4, $5, 0xffff",
       {overflow}},
      {"offset 131072", [](u32 **p) { uasm_i_beq(p, 4, 5, 131072); }, "beq $4, $5, .+4", {overflow}},
      {"offset -131076", [](u32 **p) { uasm_i_beq(p, 4, 5, -131076); }, "beq $4, $5, .+0", {overflow}},
      {"offset 6", [](u32 **p) { uasm_i_beq(p, 4, 5, 6); }, "beq $4, $5, .+8", {bad_target}},
      {"offset 131073", [](u32 **p) { uasm_i_beq(p, 4, 5, 131073); }, "beq $4, $5, .+4",
       {overflow, bad_target}},
      {"shift 32", [](u32 **p) { uasm_i_sll(p, 4, 5, 32); }, "sll $4, $5, 0", {overflow}},
      {"select 8", [](u32 **p) { uasm_i_mfc0(p, 4, 5, 8); }, "mfc0 $4, $5, 0", {overflow}},
      {"code 0x100000", [](u32 **p) { uasm_i_syscall(p, 0x100000); }, "syscall 0", {overflow}},
      {"jump into another region", [](u32 **p) { uasm_i_j(p, 0x10000000); }, "j 0", {overflow}},
      {"jump not word aligned", [](u32 **p) { uasm_i_j(p, 0x1002); }, "j 0x1000", {overflow}},
      {"two fields", [](u32 **p) { uasm_i_lw(p, 36, 0, 32); }, "lw $4, 0($0)", {overflow, overflow}},
  };
  for (const auto &c : table) {
    warnings.clear();
    EXPECT_EQ(emit_one(c.emit), expected_word(c.masked)) << c.what;
    EXPECT_EQ(warnings, c.reports) << c.what;
  }
}

TEST(Uasm, UnknownInstructionStops) {
  // 0 and 91, which is insn_count, lie just outside the valid ids. The stop must leave both the
  // cursor and the buffer untouched.
  for (int id : {0, 91, 200}) {
    u32 buf[2] = {0x11111111, 0x11111111};
    u32 *p = buf;
    EXPECT_TRUE(stops([&] { uasm_build_insn(&p, static_cast<uasm_opcode>(id)); }));
    EXPECT_EQ(codegen_test::stop_message, "Unsupported Micro-assembler instruction " + std::to_string(id));
    EXPECT_EQ(p, buf);
    EXPECT_EQ(buf[0], 0x11111111u);
  }
}

TEST(Uasm, AddressLoading) {
  struct la_case {
    long addr;
    int hi, lo;
  };
  const la_case table[] = {
      {0x19234, 2, -28108},
      {0x12340000, 0x1234, 0},
      {0x7fff8000, -32768, -32768},  // wraps as the processor's add does
      {static_cast<long>(0x80001234u), -32768, 0x1234},
      {static_cast<long>(0xffffffffu), 0, -1},
      {0x8000, 1, -32768},
  };
  for (const auto &c : table) {
    EXPECT_EQ(uasm_rel_hi(c.addr), c.hi) << std::hex << c.addr;
    EXPECT_EQ(uasm_rel_lo(c.addr), c.lo) << std::hex << c.addr;
    EXPECT_EQ((static_cast<u32>(c.hi) << 16) + static_cast<u32>(c.lo), static_cast<u32>(c.addr));

    u32 got[3] = {}, want[3] = {};
    u32 *p = got, *q = want;
    UASM_i_LA(&p, 2, c.addr);
    uasm_i_lui(&q, 2, c.hi);
    // UASM_i_LA leaves out the addiu when the low half is zero.
    if (c.lo) uasm_i_addiu(&q, 2, 2, c.lo);
    EXPECT_EQ(p - got, q - want) << std::hex << c.addr;
    EXPECT_EQ(memcmp(got, want, sizeof(got)), 0) << std::hex << c.addr;

    p = got;
    // The "mostly" form emits only the lui and leaves the low half to a later offset.
    UASM_i_LA_mostly(&p, 3, c.addr);
    EXPECT_EQ(p - got, 1);
    q = want;
    uasm_i_lui(&q, 3, c.hi);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_TRUE(uasm_in_compat_space_p(c.addr));
  }
  // The two words load the address.
  u32 buf[2];
  u32 *p = buf;
  UASM_i_LA(&p, 2, 0x19234);
  EXPECT_EQ(buf[0], expected_word("lui $2, 2"));
  EXPECT_EQ(buf[1], expected_word("addiu $2, $2, -28108"));
}

// Branches to labels, resolved.
struct label_case {
  const char *what;
  long label_words;  // label position relative to the branch, in words
  u32 field;         // the offset field after resolution
  std::vector<std::string> reports;
};

TEST(Uasm, LabelsResolve) {
  // The field counts words from the delay slot, so it is label_words - 1, masked. A label at
  // -32767 words is -32768 from the delay slot, which gives 0x8000; 32769 is 32768 from it, so it
  // warns and is masked to 0.
  const label_case table[] = {
      {"the next word but one", 2, 0x0001, {}},
      {"the delay slot", 1, 0x0000, {}},
      {"the branch itself", 0, 0xffff, {}},
      {"a loop start", -7, 0xfff8, {}},
      {"the farthest forward", 32768, 0x7fff, {}},
      {"the farthest back", -32767, 0x8000, {}},
      {"one word too far", 32769, 0x0000, {overflow}},
  };
  // The branch sits in the middle of the buffer, so that labels up to 32769 words either way stay
  // inside it.
  std::vector<u32> buf(2 * 32770 + 4, 0);
  for (const auto &c : table) {
    uasm_label labels[2] = {};
    uasm_reloc relocs[2] = {};
    uasm_label *l = labels;
    uasm_reloc *r = relocs;
    u32 *branch = buf.data() + 32770;
    u32 *p = branch;
    uasm_il_bne(&p, &r, 4, 6, 1);
    EXPECT_EQ(p, branch + 1);
    // bne $4,$6 is 0x14860000; the offset field stays 0 until the relocation is resolved.
    EXPECT_EQ(*branch, 0x14860000u);  // offset left 0 until resolution
    uasm_build_label(&l, branch + c.label_words, 1);
    warnings.clear();
    uasm_resolve_relocs(relocs, labels);
    EXPECT_EQ(*branch, 0x14860000u | c.field) << c.what;
    EXPECT_EQ(warnings, c.reports) << c.what;
    *branch = 0;
  }
}

TEST(Uasm, MisalignedLabelWarns) {
  u32 buf[4] = {};
  uasm_label labels[2] = {};
  uasm_reloc relocs[2] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  u32 *p = buf;
  uasm_il_b(&p, &r, 7);
  // The label lies 10 bytes past the branch, which is 6 past the delay slot. This is reported as a
  // bad target, and the offset is masked to 4, giving field 1.
  uasm_build_label(&l, reinterpret_cast<u32 *>(reinterpret_cast<char *>(buf) + 10), 7);
  warnings.clear();
  uasm_resolve_relocs(relocs, labels);
  EXPECT_EQ(warnings, std::vector<std::string>{bad_target});
  EXPECT_EQ(buf[0], expected_word("b .+8"));  // offset 6 masked to 4
}

// Each label emitter writes the branch its plain counterpart writes.
TEST(Uasm, LabelEmittersMatchPlainBranches) {
  struct il_case {
    const char *what;
    std::function<void(u32 **, uasm_reloc **)> il;
    std::function<void(u32 **, int)> plain;
  };
  const il_case table[] = {
      {"b", [](u32 **p, uasm_reloc **r) { uasm_il_b(p, r, 3); }, [](u32 **p, int o) { uasm_i_beq(p, 0, 0, o); }},
      {"beq", [](u32 **p, uasm_reloc **r) { uasm_il_beq(p, r, 4, 5, 3); },
       [](u32 **p, int o) { uasm_i_beq(p, 4, 5, o); }},
      {"beqz", [](u32 **p, uasm_reloc **r) { uasm_il_beqz(p, r, 4, 3); },
       [](u32 **p, int o) { uasm_i_beq(p, 4, 0, o); }},
      {"beqzl", [](u32 **p, uasm_reloc **r) { uasm_il_beqzl(p, r, 4, 3); },
       [](u32 **p, int o) { uasm_i_beql(p, 4, 0, o); }},
      {"bne", [](u32 **p, uasm_reloc **r) { uasm_il_bne(p, r, 4, 5, 3); },
       [](u32 **p, int o) { uasm_i_bne(p, 4, 5, o); }},
      {"bnez", [](u32 **p, uasm_reloc **r) { uasm_il_bnez(p, r, 31, 3); },
       [](u32 **p, int o) { uasm_i_bne(p, 31, 0, o); }},
      {"bgez", [](u32 **p, uasm_reloc **r) { uasm_il_bgez(p, r, 4, 3); }, [](u32 **p, int o) { uasm_i_bgez(p, 4, o); }},
      {"bgezl", [](u32 **p, uasm_reloc **r) { uasm_il_bgezl(p, r, 4, 3); },
       [](u32 **p, int o) { uasm_i_bgezl(p, 4, o); }},
      {"bltz", [](u32 **p, uasm_reloc **r) { uasm_il_bltz(p, r, 4, 3); }, [](u32 **p, int o) { uasm_i_bltz(p, 4, o); }},
      {"bbit0", [](u32 **p, uasm_reloc **r) { uasm_il_bbit0(p, r, 4, 9, 3); },
       [](u32 **p, int o) { uasm_i_bbit0(p, 4, 9, o); }},
      {"bbit1", [](u32 **p, uasm_reloc **r) { uasm_il_bbit1(p, r, 4, 9, 3); },
       [](u32 **p, int o) { uasm_i_bbit1(p, 4, 9, o); }},
  };
  for (const auto &c : table) {
    u32 buf[8] = {};
    uasm_label labels[2] = {};
    uasm_reloc relocs[2] = {};
    uasm_label *l = labels;
    uasm_reloc *r = relocs;
    u32 *p = buf + 5;
    c.il(&p, &r);
    // Each label emitter records a PC16 relocation at the branch for label 3, and that relocation
    // is what marks the branch as having a delay slot.
    EXPECT_EQ(relocs[0].addr, buf + 5) << c.what;
    EXPECT_EQ(relocs[0].type, R_MIPS_PC16) << c.what;
    EXPECT_EQ(relocs[0].lab, 3) << c.what;
    EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 5), 1) << c.what;
    uasm_build_label(&l, buf + 1, 3);
    uasm_resolve_relocs(relocs, labels);
    u32 want;
    u32 *q = &want;
    // The branch is at word 5 and the label at word 1, so the byte offset from the delay slot at
    // word 6 is (1 - 6) * 4 = -20.
    c.plain(&q, (1 - 6) * 4);
    EXPECT_EQ(buf[5], want) << c.what;
  }
}

TEST(Uasm, BranchDelayKnownOnlyThroughRelocations) {
  u32 buf[4] = {};
  uasm_reloc relocs[4] = {};
  uasm_reloc *r = relocs;
  u32 *p = buf;
  // Whether a word has a delay slot is known only through the relocation list. A plain branch with
  // no entry there reads as 0, as does any word without a branch-type entry.
  uasm_i_beq(&p, 1, 2, 8);  // plain emitter: no relocation
  uasm_il_bnez(&p, &r, 3, 1);
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf), 0);
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 1), 1);
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 2), 0);
  *r++ = uasm_reloc{buf + 2, R_MIPS_26, 2};
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 2), 1);
  *r++ = uasm_reloc{buf + 3, 5, 2};
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 3), 0);
}

TEST(Uasm, OnlyBranchRelocationsResolve) {
  u32 buf[4] = {};
  uasm_label labels[2] = {{buf + 3, 2}, {}};
  uasm_reloc relocs[3] = {{buf, R_MIPS_PC16, 5}, {buf + 1, R_MIPS_26, 2}, {}};
  // A resolvable R_MIPS_26 relocation is not supported and stops with its type number. The PC16
  // entry before it names label 5, which does not exist, so it writes nothing.
  EXPECT_TRUE(stops([&] { uasm_resolve_relocs(relocs, labels); }));
  EXPECT_EQ(codegen_test::stop_message, "Unsupported Micro-assembler relocation 4");
  // A relocation whose label is absent is left alone.
  relocs[1].lab = 9;
  EXPECT_FALSE(stops([&] { uasm_resolve_relocs(relocs, labels); }));
  // Nothing was written on either pass, since neither relocation found its label the second time.
  EXPECT_EQ(buf[0], 0u);
  EXPECT_EQ(buf[1], 0u);
}

TEST(Uasm, DuplicateLabelIdsAreAllApplied) {
  u32 buf[8] = {};
  uasm_label labels[3] = {{buf + 2, 4}, {buf + 3, 4}, {}};
  uasm_reloc relocs[2] = {{buf, R_MIPS_PC16, 4}, {}};
  // Both labels with id 4 are applied. From the delay slot at word 1 they give fields 1 and 2, and
  // these are or-ed into the same word rather than one replacing the other.
  uasm_resolve_relocs(relocs, labels);
  EXPECT_EQ(buf[0], 0x0001u | 0x0002u);
}

// A sequence built in a scratch buffer and copied: its own branches and
// labels follow it, those outside stay.
TEST(Uasm, CopiedCodeKeepsItsBranches) {
  u32 scratch[16] = {}, final_place[16] = {}, elsewhere[4] = {};
  uasm_label labels[4] = {};
  uasm_reloc relocs[4] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  // Labels and relocations inside [scratch, end) move with the code; this label lies outside and
  // must keep its address.
  uasm_build_label(&l, elsewhere, 1);  // outside the copied range
  u32 *p = scratch;
  uasm_build_label(&l, p, 2);
  uasm_i_nop(&p);
  uasm_il_beqz(&p, &r, 4, 3);  // forward, inside
  uasm_i_nop(&p);
  uasm_il_b(&p, &r, 2);  // backward, inside
  uasm_i_nop(&p);
  uasm_build_label(&l, p, 3);
  uasm_il_b(&p, &r, 1);  // to the label outside
  uasm_i_nop(&p);
  u32 *end = p;
  // The words are 0 nop, 1 beqz, 2 nop, 3 b, 4 nop, 5 b, 6 nop, with label 2 at word 0 and label 3
  // at word 5.
  uasm_copy_handler(relocs, labels, scratch, end, final_place);
  EXPECT_EQ(labels[0].addr, elsewhere);
  EXPECT_EQ(labels[1].addr, final_place);
  EXPECT_EQ(labels[2].addr, final_place + 5);
  EXPECT_EQ(relocs[0].addr, final_place + 1);
  uasm_resolve_relocs(relocs, labels);
  // Word 1 to word 5, counted from the delay slot at word 2, gives 3. Word 3 back to word 0,
  // counted from word 4, gives -4, which is 0xfffc.
  EXPECT_EQ(final_place[1], 0x10800000u | 3);       // beqz $4 to word 5
  EXPECT_EQ(final_place[3], 0x10000000u | 0xfffc);  // b to word 0
  const long out = (elsewhere - (final_place + 6));
  EXPECT_EQ(final_place[5], 0x10000000u | (static_cast<u32>(out) & 0xffff));
  // The scratch copy itself was left unresolved.
  EXPECT_EQ(scratch[1], 0x10800000u);
}

TEST(Uasm, MovesOnlyTheGivenRange) {
  u32 buf[8] = {};
  uasm_label labels[4] = {{buf, 1}, {buf + 3, 2}, {buf + 4, 3}, {}};
  uasm_reloc relocs[4] = {{buf + 1, R_MIPS_PC16, 1}, {buf + 3, R_MIPS_PC16, 1}, {buf + 4, R_MIPS_PC16, 1}, {}};
  // A move shifts only addresses in [first, end) by the given number of words: buf + 3 moves by 2
  // to buf + 5, while buf and the end, buf + 4, stay.
  uasm_move_labels(labels, buf + 1, buf + 4, 2);
  // The relocation at first itself moves, from buf + 1 back to buf.
  uasm_move_relocs(relocs, buf + 1, buf + 4, -1);
  EXPECT_EQ(labels[0].addr, buf);      // before first
  EXPECT_EQ(labels[1].addr, buf + 5);  // inside
  EXPECT_EQ(labels[2].addr, buf + 4);  // end is outside
  EXPECT_EQ(relocs[0].addr, buf);
  EXPECT_EQ(relocs[1].addr, buf + 2);
  EXPECT_EQ(relocs[2].addr, buf + 4);
}

}  // namespace
