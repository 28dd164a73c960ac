// TLB handler synthesis: the generated handlers for each configuration,
// disassembled with the cross binutils and compared with the listings the
// handlers must follow; KScratch allocation; page-directory set-up.
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/cpu-info.h>
#include <mips/pgtable.h>
#include <mips/tlbex.h>
#include <mips/uasm.h>

#include "arch/mips/mm/codegen_hooks.h"
#include "arch/mips/mm/codegen_scaffold.h"

namespace {

using namespace varnu;
using codegen_test::disassemble;
using listing = std::vector<std::string>;

// Formats with printf rules into a 256-byte stack buffer; longer output is cut short by vsnprintf,
// which is enough for the instruction texts built here.
std::string fmt(const char *f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

// lui/offset halves of an address, as the disassembler prints them.
std::string hi(const void *p) {
  // Only the low 32 bits of the address count. Adding 0x8000 before taking the upper half makes up
  // for the sign-extended low half that the following offset adds. For example, 0x19234 gives 0x2
  // here and -28108 from lo(), and 0x20000 - 28108 = 0x19234.
  u32 a = static_cast<u32>(reinterpret_cast<unsigned long>(p));
  return fmt("0x%x", ((a + 0x8000) >> 16) & 0xffff);
}
std::string lo(const void *p) {
  // The low half as a signed 16-bit value, which is how a load or addiu offset is printed, so it
  // pairs with hi() above.
  u32 a = static_cast<u32>(reinterpret_cast<unsigned long>(p));
  return fmt("%d", static_cast<int16_t>(a & 0xffff));
}
// A j instruction can reach only the low 28 bits of a word-aligned target, so that is what the
// disassembler shows for it.
std::string jump(void (*f)()) { return fmt("j 0x%lx", reinterpret_cast<unsigned long>(f) & 0x0ffffffcUL); }

using writer = u32 *(*)(u32 *, uasm_label *, uasm_reloc *, const tlbex_config &);

// Writes a handler, resolves its branches and disassembles it.
listing generate(writer w, const tlbex_config &c) {
  // The labels and relocations start zeroed, so entries the writer does not fill stay zero after
  // the used ones. The buffer is twice the size any handler is allowed to take.
  u32 buf[256] = {};
  uasm_label labels[16] = {};
  uasm_reloc relocs[16] = {};
  // Cleared first so that the check after resolution sees only the warnings from this handler's
  // emission and branch resolution.
  codegen_test::warnings.clear();
  u32 *end = w(buf, labels, relocs, c);
  EXPECT_LE(end - buf, 128);
  // Branches are resolved before disassembly so that their real targets appear, given as byte
  // offsets from the handler's start.
  uasm_resolve_relocs(relocs, labels);
  EXPECT_TRUE(codegen_test::warnings.empty());
  return disassemble(buf, static_cast<size_t>(end - buf));
}

// Replaces "{name}" by the byte offset of the line that starts with
// "name:" (which loses its prefix).
listing place_labels(listing l) {
  // A label is any text before a colon when no space comes before that colon; instruction lines
  // always have a space after the mnemonic.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < l.size(); i++) {
    size_t colon = l[i].find(':');
    if (colon != std::string::npos && l[i].find(' ') > colon) {
      at[l[i].substr(0, colon)] = i * 4;
      l[i] = l[i].substr(colon + 1);
    }
  }
  for (auto &s : l) {
    size_t b = s.find('{');
    if (b == std::string::npos) continue;
    size_t e = s.find('}', b);
    // Only the first brace pair on a line is replaced, and at.at() throws if the name was never
    // defined as a label.
    s = s.substr(0, b) + fmt("0x%zx", at.at(s.substr(b + 1, e - b - 1))) + s.substr(e + 1);
  }
  return l;
}

listing operator+(listing a, const listing &b) {
  // Takes the left side by value and appends to it, so the helpers below can chain listings with +
  // without changing their arguments.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fields are scratch_reg, pgd_reg, rixi, fill_includes_sw_bits and r6, in the order describe()
// prints them; -1 means no KScratch register for that use.
const tlbex_config bmips = {-1, -1, true, false, false};  // BMIPS4380: RI/XI, no KScratch

// The page-directory lookup into ptr, with tmp.
listing pgd_lookup(const std::string &ptr, const std::string &tmp, int pgd_reg) {
  listing l;
  // With a KScratch register for the page directory, one mfc0 from CP0 register 31 at that select
  // replaces the whole pgd_current lookup.
  if (pgd_reg >= 0) {
    l = {fmt("mfc0 %s,$31,%d", ptr.c_str(), pgd_reg)};
  } else {
    // Context shifted right by 23 is added to the upper half of pgd_current, and the lw below with
    // the lower half then reads that processor's directory pointer. The order follows the
    // generator's interleaving of the BadVAddr read.
    l = {"mfc0 " + ptr + ",c0_context", "lui " + tmp + "," + hi(pgd_current), "srl " + ptr + "," + ptr + ",0x17",
         "addu " + ptr + "," + tmp + "," + ptr};
  }
  l.push_back("mfc0 " + tmp + ",c0_badvaddr");
  if (pgd_reg < 0) l.push_back("lw " + ptr + "," + lo(pgd_current) + "(" + ptr + ")");
  // BadVAddr >> 22 << 2 is the byte offset of the directory entry; for example, 0x00400000 gives
  // entry 1, at offset 4.
  return l + listing{"srl " + tmp + "," + tmp + ",0x16", "sll " + tmp + "," + tmp + ",0x2",
                     "addu " + ptr + "," + ptr + "," + tmp};
}

listing convert(const std::string &r, const tlbex_config &c) {
  // Without RI/XI, a plain shift by 6 turns the PTE into EntryLo form.
  if (!c.rixi) return {"srl " + r + "," + r + ",0x6"};
  if (c.fill_includes_sw_bits) return {"ror " + r + "," + r + ",0x6"};
  // With RI/XI, the shift by 4 drops four bits, and the rotate by 2 carries the two lowest
  // remaining bits to the top of the word. When the fill bits may hold software bits, a single
  // rotate by 6 does this instead.
  return {"srl " + r + "," + r + ",0x4", "ror " + r + "," + r + ",0x2"};
}

listing expected_refill(const tlbex_config &c) {
  // The refill uses k1 as the pointer and k0 as the temporary. Context >> 1 & 0xff8 is the byte
  // offset of the even/odd PTE pair, both PTEs are loaded, and tlbwr writes a random entry. On
  // release 6 an ehb comes before it.
  return pgd_lookup("k1", "k0", c.pgd_reg) +
         listing{"mfc0 k0,c0_context", "lw k1,0(k1)", "srl k0,k0,0x1", "andi k0,k0,0xff8", "addu k1,k1,k0",
                 "lw k0,0(k1)", "lw k1,4(k1)"} +
         convert("k0", c) + listing{"mtc0 k0,c0_entrylo0"} + convert("k1", c) + listing{"mtc0 k1,c0_entrylo1"} +
         (c.r6 ? listing{"ehb"} : listing{}) + listing{"tlbwr", "eret"};
}

// 24 = 9 for the lookup through pgd_current, 7 for the PTE pair load, 4 for the conversions, 2
// mtc0, and tlbwr and eret.
TEST(TlbRefill, Bmips4380IsTwentyFourWords) {
  listing got = generate(tlbex_write_refill, bmips);
  EXPECT_EQ(got.size(), 24u);
  EXPECT_EQ(got, expected_refill(bmips));
}

TEST(TlbRefill, Variants) {
  struct variant {
    const char *what;
    tlbex_config c;
    size_t words;
  };
  // Each word count follows from the 24-word BMIPS refill: a page directory in KScratch turns the
  // 9-word lookup into 5 (20). A single shift per PTE saves 2 (22), and so does a single rotate
  // (22). Release 6 adds the ehb (25).
  const variant table[] = {
      {"page directory in KScratch", {-1, 3, true, false, false}, 20},
      {"both KScratch registers", {2, 3, true, false, false}, 20},
      {"no read/execute inhibit", {-1, -1, false, false, false}, 22},
      {"software bits in the fill bits", {-1, -1, true, true, false}, 22},
      {"release 6", {-1, -1, true, false, true}, 25},
  };
  for (const auto &v : table) {
    listing got = generate(tlbex_write_refill, v.c);
    EXPECT_EQ(got.size(), v.words) << v.what;
    EXPECT_EQ(got, expected_refill(v.c)) << v.what;
  }
}

TEST(TlbSetupPgd, WithAndWithoutKScratch) {
  // The set-up stores a0 into this processor's pgd_current slot, reached through Context >> 23 as
  // in the refill, and returns. Only when pgd_reg is set does the delay slot also copy a0 into
  // that KScratch register; otherwise it is a nop.
  const listing head = {"mfc0 a1,c0_context", "srl a1,a1,0x17", "lui a2," + hi(pgd_current), "addu a2,a2,a1",
                        "sw a0," + lo(pgd_current) + "(a2)", "jr ra"};
  EXPECT_EQ(generate(tlbex_write_setup_pgd, bmips), head + listing{"nop"});
  EXPECT_EQ(generate(tlbex_write_setup_pgd, tlbex_config{2, 3, true, false, false}),
            head + listing{"mtc0 a0,$31,3"});
}

// Work registers and their save/restore: pte, ptr, scratch.
struct work {
  // The registers for the PTE, the PTE pointer and the test scratch value, with the code that
  // saves and restores whatever the handler borrows.
  std::string pte, ptr, s;
  listing save, restore;
};

work work_regs(const tlbex_config &c) {
  // With a KScratch register, only $1 (at) needs saving, and it goes into that register, so k0 and
  // k1 carry the PTE and the pointer.
  if (c.scratch_reg >= 0)
    return {"k0", "k1", "at", {fmt("mtc0 at,$31,%d", c.scratch_reg)}, {fmt("mfc0 at,$31,%d", c.scratch_reg)}};
  // Without one, at and v0 are stored in this processor's 64-byte slot of handler_reg_save
  // (Context >> 25 << 6). k0 keeps the slot's address for the whole handler, which is why the
  // restore can read through it and why k0 takes no other role.
  return {"k1",
          "at",
          "v0",
          {"mfc0 k0,c0_context", "srl k0,k0,0x19", "sll k0,k0,0x6", "lui k1," + hi(handler_reg_save),
           "addiu k1,k1," + lo(handler_reg_save), "addu k0,k0,k1", "sw at,0(k0)", "sw v0,4(k0)"},
          {"lw at,0(k0)", "lw v0,4(k0)"}};
}

listing head(const work &w, const tlbex_config &c) {
  // BadVAddr >> 10 & 0xffc is the PTE's byte offset in its table; for example, 0x00401000 gives 4,
  // which is entry 1. ll links the PTE for the later sc, and tlbp finds the index that tlbwi
  // overwrites.
  return w.save + pgd_lookup(w.ptr, w.pte, c.pgd_reg) +
         listing{"mfc0 " + w.pte + ",c0_badvaddr", "lw " + w.ptr + ",0(" + w.ptr + ")",
                 "srl " + w.pte + "," + w.pte + ",0xa", "andi " + w.pte + "," + w.pte + ",0xffc",
                 "addu " + w.ptr + "," + w.ptr + "," + w.pte, "retry:ll " + w.pte + ",0(" + w.ptr + ")", "tlbp"};
}

listing update_and_tail(const work &w, const tlbex_config &c) {
  // If sc fails it leaves 0, and the branch goes back to retry for a fresh ll. The ori/xori pair
  // clears bit 2 of the pointer so that it points at the even PTE of the pair. tlbwi then rewrites
  // the entry tlbp found.
  return listing{"sc " + w.pte + ",0(" + w.ptr + ")", "beqz " + w.pte + ",{retry}", "nop",
                 "ori " + w.ptr + "," + w.ptr + ",0x4", "xori " + w.ptr + "," + w.ptr + ",0x4",
                 "lw " + w.pte + ",0(" + w.ptr + ")", "lw " + w.ptr + ",4(" + w.ptr + ")"} +
         convert(w.pte, c) + listing{"mtc0 " + w.pte + ",c0_entrylo0"} + convert(w.ptr, c) +
         listing{"mtc0 " + w.ptr + ",c0_entrylo1"} + (c.r6 ? listing{"ehb"} : listing{}) + listing{"tlbwi"} +
         w.restore + listing{"eret"};
}

listing slow_exit(const work &w, void (*target)()) {
  // The slow exit restores the borrowed registers before jumping to the C fault entry. The label
  // goes on its first line because every failed test branches there.
  listing l = w.restore + listing{jump(target), "nop"};
  l[0] = "slow:" + l[0];
  return l;
}

listing expected_load(const tlbex_config &c) {
  const work w = work_regs(c);
  listing test;
  if (c.rixi) {
    // Not present leads to the slow path, and an already valid PTE skips the TLB read. Otherwise
    // the entry is read, and the mfc0 of EntryLo0 in the delay slot always runs, then is
    // overwritten by EntryLo1 when bit 2 of the pointer marks the odd PTE. If bit 0x2 of that
    // EntryLo is set, the path goes slow.
    test = {"andi " + w.s + "," + w.pte + ",0x1",
            "beqz " + w.s + ",{slow}",
            "andi " + w.s + "," + w.pte + ",0x80",
            "beqz " + w.s + ",{valid}",
            "nop",
            "tlbr",
            "ehb",
            "andi " + w.s + "," + w.ptr + ",0x4",
            "beqz " + w.s + ",{lo1done}",
            "mfc0 " + w.s + ",c0_entrylo0",
            "mfc0 " + w.s + ",c0_entrylo1",
            "lo1done:andi " + w.s + "," + w.s + ",0x2",
            "bnez " + w.s + ",{slow}",
            "nop",
            "valid:ori " + w.pte + "," + w.pte + ",0x84"};
  } else {
    // 0x21 is PTE_PRESENT | PTE_NO_READ: the xor result is zero only when the PTE is present and
    // not read-inhibited. The ori in the delay slot runs on both paths, but only the fast path
    // stores it with sc.
    test = {"andi " + w.s + "," + w.pte + ",0x21", "xori " + w.s + "," + w.s + ",0x1", "bnez " + w.s + ",{slow}",
            "ori " + w.pte + "," + w.pte + ",0x84"};
  }
  return place_labels(head(w, c) + test + update_and_tail(w, c) + slow_exit(w, tlb_do_page_fault_0));
}

listing expected_store(const tlbex_config &c) {
  const work w = work_regs(c);
  // Both of the two lowest PTE bits must be set, or the store goes to the slow path. 0x18c sets
  // the accessed, modified, valid and dirty bits.
  listing test = {"andi " + w.s + "," + w.pte + ",0x3", "xori " + w.s + "," + w.s + ",0x3",
                  "bnez " + w.s + ",{slow}", "nop", "ori " + w.pte + "," + w.pte + ",0x18c"};
  return place_labels(head(w, c) + test + update_and_tail(w, c) + slow_exit(w, tlb_do_page_fault_1));
}

listing expected_modify(const tlbex_config &c) {
  const work w = work_regs(c);
  // A modify fault needs bit 1 of the PTE; the ori sits in the branch delay slot.
  listing test = {"srl " + w.s + "," + w.pte + ",0x1", "andi " + w.s + "," + w.s + ",0x1",
                  "beqz " + w.s + ",{slow}", "ori " + w.pte + "," + w.pte + ",0x18c"};
  return place_labels(head(w, c) + test + update_and_tail(w, c) + slow_exit(w, tlb_do_page_fault_1));
}

// Each configuration is checked against all three fast paths, covering both ways of saving
// registers and both page-directory lookups.
const tlbex_config fastpath_variants[] = {
    bmips,
    {-1, -1, false, false, false},  // no read/execute inhibit
    {2, -1, true, false, false},    // $1 saved in KScratch 2
    {2, 3, true, false, false},     // and the page directory in KScratch 3
    {-1, -1, true, true, false},    // software bits in the fill bits
    {-1, -1, true, false, true},    // release 6
};

std::string describe(const tlbex_config &c) {
  // Printed with each failing expectation so that the configuration at fault can be seen.
  return fmt("scratch %d pgd %d rixi %d sw %d r6 %d", c.scratch_reg, c.pgd_reg, c.rixi, c.fill_includes_sw_bits,
             c.r6);
}

TEST(TlbFastPath, Load) {
  for (const auto &c : fastpath_variants) EXPECT_EQ(generate(tlbex_write_load, c), expected_load(c)) << describe(c);
}

TEST(TlbFastPath, Store) {
  for (const auto &c : fastpath_variants)
    EXPECT_EQ(generate(tlbex_write_store, c), expected_store(c)) << describe(c);
}

TEST(TlbFastPath, Modify) {
  for (const auto &c : fastpath_variants)
    EXPECT_EQ(generate(tlbex_write_modify, c), expected_modify(c)) << describe(c);
}

// The BMIPS load path written out once in full, so that the listing helpers
// above are themselves checked against the whole sequence.
TEST(TlbFastPath, Bmips4380LoadInFull) {
  // Written by hand with absolute branch targets: retry at 0x58 (word 22), valid at 0x98 (word
  // 38), lo1done at 0x8c (word 35) and the slow exit at 0xe0 (word 56).
  const listing want = {
      "mfc0 k0,c0_context", "srl k0,k0,0x19", "sll k0,k0,0x6", "lui k1," + hi(handler_reg_save),
      "addiu k1,k1," + lo(handler_reg_save), "addu k0,k0,k1", "sw at,0(k0)", "sw v0,4(k0)",
      // page directory
      "mfc0 at,c0_context", "lui k1," + hi(pgd_current), "srl at,at,0x17", "addu at,k1,at", "mfc0 k1,c0_badvaddr",
      "lw at," + lo(pgd_current) + "(at)", "srl k1,k1,0x16", "sll k1,k1,0x2", "addu at,at,k1",
      // the PTE
      "mfc0 k1,c0_badvaddr", "lw at,0(at)", "srl k1,k1,0xa", "andi k1,k1,0xffc", "addu at,at,k1",
      "ll k1,0(at)",  // 0x58
      "tlbp", "andi v0,k1,0x1", "beqz v0,0xe0", "andi v0,k1,0x80", "beqz v0,0x98", "nop", "tlbr", "ehb",
      "andi v0,at,0x4", "beqz v0,0x8c", "mfc0 v0,c0_entrylo0", "mfc0 v0,c0_entrylo1", "andi v0,v0,0x2",
      "bnez v0,0xe0", "nop",
      "ori k1,k1,0x84",  // 0x98
      "sc k1,0(at)", "beqz k1,0x58", "nop",
      // tail
      "ori at,at,0x4", "xori at,at,0x4", "lw k1,0(at)", "lw at,4(at)", "srl k1,k1,0x4", "ror k1,k1,0x2",
      "mtc0 k1,c0_entrylo0", "srl at,at,0x4", "ror at,at,0x2", "mtc0 at,c0_entrylo1", "tlbwi", "lw at,0(k0)",
      "lw v0,4(k0)", "eret",
      // slow path, 0xe0
      "lw at,0(k0)", "lw v0,4(k0)", jump(tlb_do_page_fault_0), "nop"};
  EXPECT_EQ(generate(tlbex_write_load, bmips), want);
  // Checking the helpers' listing against the same text makes sure the helpers and the
  // hand-written form agree.
  EXPECT_EQ(expected_load(bmips), want);
}

TEST(TlbFastPath, AllFitTheirPlaceholders) {
  for (const auto &c : fastpath_variants) {
    for (writer w : {tlbex_write_load, tlbex_write_store, tlbex_write_modify}) {
      u32 buf[256];
      uasm_label labels[16] = {};
      uasm_reloc relocs[16] = {};
      // Only the end pointer is compared, so the buffer is left uninitialised and branches are not
      // resolved.
      EXPECT_LE(w(buf, labels, relocs, c) - buf, static_cast<long>(TLB_FASTPATH_WORDS)) << describe(c);
    }
    u32 buf[256];
    uasm_label labels[16] = {};
    uasm_reloc relocs[16] = {};
    EXPECT_LE(tlbex_write_refill(buf, labels, relocs, c) - buf, static_cast<long>(TLB_REFILL_WORDS));
    EXPECT_LE(tlbex_write_setup_pgd(buf, labels, relocs, c) - buf, static_cast<long>(TLB_SETUP_PGD_WORDS));
  }
}

TEST(TlbKScratch, LowestUsableFirstThenNone) {
  // Each call hands out the lowest set bit still free and then no longer offers it; -1 is returned
  // once all are used, and again on every later call.
  cpu_data[0].kscratch_bits = 0x2c;  // selects 2, 3 and 5
  EXPECT_EQ(allocate_kscratch(), 2);
  EXPECT_EQ(allocate_kscratch(), 3);
  EXPECT_EQ(allocate_kscratch(), 5);
  EXPECT_EQ(allocate_kscratch(), -1);
  EXPECT_EQ(allocate_kscratch(), -1);
  // Reset so that later tests see no KScratch registers.
  cpu_data[0].kscratch_bits = 0;
}

TEST(PageTables, DirectoriesPointAtTheEmptyTable) {
  // The directories store table addresses, so both tables must be page aligned.
  EXPECT_EQ(reinterpret_cast<unsigned long>(invalid_pte_table) % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<unsigned long>(swapper_pg_dir) % 4096, 0u);
  const unsigned long empty = reinterpret_cast<unsigned long>(invalid_pte_table);

  alignas(4096) static pgd_t dir[PTRS_PER_PGD];
  // The sentinel shows which entries pgd_init writes: only the first USER_PTRS_PER_PGD entries,
  // which it points at the empty table.
  for (auto &e : dir) e.pgd = 0x12345678;
  pgd_init(reinterpret_cast<unsigned long>(dir));
  for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
    EXPECT_EQ(dir[i].pgd, i < USER_PTRS_PER_PGD ? empty : 0x12345678ul) << i;

  // pagetable_init points every entry of swapper_pg_dir at the empty table, and every entry of
  // that table is zero.
  pagetable_init();
  for (unsigned int i = 0; i < PTRS_PER_PGD; i++) EXPECT_EQ(pgd_val(swapper_pg_dir[i]), empty) << i;
  for (unsigned int i = 0; i < PTRS_PER_PTE; i++) EXPECT_EQ(pte_val(invalid_pte_table[i]), 0u) << i;
}

TEST(PageTables, EntryFormat) {
  // The handlers' masks are made of these bits.
  EXPECT_EQ(PTE_PRESENT | PTE_NO_READ, 0x21ul);
  EXPECT_EQ(PTE_ACCESSED | PTE_VALID, 0x84ul);
  EXPECT_EQ(PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY, 0x18cul);
  EXPECT_EQ(PTE_CACHE, 0xe00ul);
  EXPECT_EQ(PTE_GLOBAL >> PTE_HW_SHIFT, 1ul);  // EntryLo G
  // One PFN unit shifted down by PTE_HW_SHIFT lands on bit 6, which is where EntryLo's PFN field
  // begins; this is the reason for the shift by 6 in the handlers.
  EXPECT_EQ(1ul << PTE_PFN_SHIFT >> PTE_HW_SHIFT, 0x40ul);  // EntryLo PFN starts at bit 6
}

}  // namespace
