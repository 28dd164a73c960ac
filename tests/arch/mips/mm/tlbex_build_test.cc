// build_tlb_refill_handler on the BMIPS4380 record: what lands in each
// placeholder and at the exception base, the instruction-cache flushes, the
// rebuild on a further processor, and the EntryLo fill-bit decision.
//
// The generator keeps state for the life of the system, so the tests of
// this program run in order on one generator.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/cpu-info.h>
#include <mips/tlbex.h>
#include <mips/uasm.h>

#include "arch/mips/mm/codegen_hooks.h"
#include "arch/mips/mm/codegen_scaffold.h"

namespace {

using namespace varnu;
using codegen_test::disassemble;
using codegen_test::flushes;
using codegen_test::guards_intact;
using listing = std::vector<std::string>;

// The record the processor probe leaves for a BMIPS4380 (PRId 0x2a044).
void set_bmips4380() {
  cpu_info &c = cpu_data[0];
  memset(&c, 0, sizeof(c));
  c.prid = 0x2a044;
  c.core_type = CPU_TYPE_BMIPS4380;
  c.isa_bits = CPU_ISA_MIPS32R1_LEVELS;
  c.option_bits = CPU_OPT_TLB | CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_COUNTER | CPU_OPT_DIVEC |
                  CPU_OPT_LLSC | CPU_OPT_MCHECK | CPU_OPT_RIXI | CPU_OPT_PREFETCH | CPU_OPT_NAN_LEGACY |
                  CPU_OPT_NAN_2008;
  c.tlb_entries = c.vtlb_entries = 32;
  c.kscratch_bits = 0;
  c.scache_desc.flags = CACHE_NOT_PRESENT;
}

const tlbex_config bmips = {-1, -1, true, false, false};

std::vector<u32> words_of(u32 *(*w)(u32 *, uasm_label *, uasm_reloc *, const tlbex_config &),
                          const tlbex_config &c) {
  u32 buf[256] = {};
  uasm_label labels[16] = {};
  uasm_reloc relocs[16] = {};
  u32 *end = w(buf, labels, relocs, c);
  uasm_resolve_relocs(relocs, labels);
  return std::vector<u32>(buf, end);
}

// The placeholder holds exactly `code`, then zeros to its end.
void expect_placeholder(const u32 *space, unsigned int words, const std::vector<u32> &code, const char *what) {
  ASSERT_LE(code.size(), words) << what;
  for (size_t i = 0; i < code.size(); i++) EXPECT_EQ(space[i], code[i]) << what << " word " << i;
  for (size_t i = code.size(); i < words; i++) EXPECT_EQ(space[i], 0u) << what << " word " << i;
}

unsigned long addr(const u32 *p) { return reinterpret_cast<unsigned long>(p); }

TEST(TlbBuild, FirstCallWritesEveryHandler) {
  set_bmips4380();
  flushes.clear();
  EXPECT_FALSE(codegen_test::stops([] { build_tlb_refill_handler(); })) << codegen_test::stop_message;

  const listing setup = disassemble(space_setup_pgd, 7);
  EXPECT_EQ(setup.back(), "nop");  // no KScratch: the delay slot stays empty
  EXPECT_EQ(setup[5], "jr ra");
  expect_placeholder(space_setup_pgd, 18, words_of(tlbex_write_setup_pgd, bmips), "setup-pgd");
  expect_placeholder(space_tlbl, 128, words_of(tlbex_write_load, bmips), "tlbl");
  expect_placeholder(space_tlbs, 128, words_of(tlbex_write_store, bmips), "tlbs");
  expect_placeholder(space_tlbm, 128, words_of(tlbex_write_modify, bmips), "tlbm");

  // The refill handler: 24 words at the exception base, the other 40 zero.
  const std::vector<u32> refill = words_of(tlbex_write_refill, bmips);
  EXPECT_EQ(refill.size(), 24u);
  expect_placeholder(codegen_vector, 64, refill, "refill vector");
  const listing l = disassemble(codegen_vector, 24);
  EXPECT_EQ(l[22], "tlbwr");
  EXPECT_EQ(l[23], "eret");

  const std::vector<std::pair<unsigned long, unsigned long>> want = {
      {addr(space_tlbl), addr(space_tlbl + 128)},
      {addr(space_tlbs), addr(space_tlbs + 128)},
      {addr(space_tlbm), addr(space_tlbm + 128)},
      {addr(space_setup_pgd), addr(space_setup_pgd + 18)},
      {addr(codegen_vector), addr(codegen_vector + 64)},
  };
  EXPECT_EQ(flushes, want);
  EXPECT_TRUE(guards_intact());
  EXPECT_TRUE(codegen_test::warnings.empty());
  // Nothing usable was there to take.
  EXPECT_EQ(allocate_kscratch(), -1);
}

TEST(TlbBuild, LaterCallsRebuildOnlyTheRefillHandler) {
  // Mark the shared handlers: a second processor's call must leave them.
  for (u32 *s : {space_setup_pgd, space_tlbl, space_tlbs, space_tlbm}) s[0] = 0xabcdabcd;
  for (int i = 0; i < 64; i++) codegen_vector[i] = 0xffffffff;
  flushes.clear();
  build_tlb_refill_handler();
  for (u32 *s : {space_setup_pgd, space_tlbl, space_tlbs, space_tlbm}) EXPECT_EQ(s[0], 0xabcdabcdu);
  expect_placeholder(codegen_vector, 64, words_of(tlbex_write_refill, bmips), "refill vector");
  const std::vector<std::pair<unsigned long, unsigned long>> want = {
      {addr(codegen_vector), addr(codegen_vector + 64)}};
  EXPECT_EQ(flushes, want);
  EXPECT_TRUE(guards_intact());
}

// EntryLo fill bits take the software bits once at least four are left
// beside RI and XI, or when no frame-number bit reads back.  Once decided,
// the decision stands.
TEST(TlbBuild, FillBitsDecideTheConversion) {
  struct step {
    u32 readback;
    bool sw_in_fill;
  };
  const step steps[] = {
      {0xffffffff, false},  // frame number up to bit 29: 36-bit physical addresses
      {0x03ffffc0, false},  // 32 bits: no fill bits
      {0x003fffc0, false},  // 28 bits: four fill bits, two left beside RI/XI
      {0x000fffc0, true},   // 26 bits: six, four left
      {0x03ffffc0, true},   // stays decided
  };
  for (const auto &s : steps) {
    codegen_test::entrylo_readback = s.readback;
    build_tlb_refill_handler();
    const tlbex_config c = {-1, -1, true, s.sw_in_fill, false};
    expect_placeholder(codegen_vector, 64, words_of(tlbex_write_refill, c), "refill vector");
    const listing l = disassemble(codegen_vector, s.sw_in_fill ? 22 : 24);
    EXPECT_EQ(l[16], s.sw_in_fill ? "ror k0,k0,0x6" : "srl k0,k0,0x4") << std::hex << s.readback;
  }
}

// Run on a fresh generator by its own ctest entry (tlbex_build_test.cmake):
// a read-back without any frame-number bit puts the software bits in the
// fill bits, in the fast paths as in the refill handler.
TEST(TlbBuildFresh, NoFrameBitsMeansSoftwareBitsInFill) {
  if (!getenv("CODEGEN_FRESH_GENERATOR")) GTEST_SKIP() << "needs a generator of its own";
  set_bmips4380();
  codegen_test::entrylo_readback = 0;
  build_tlb_refill_handler();
  const tlbex_config c = {-1, -1, true, true, false};
  expect_placeholder(space_tlbl, 128, words_of(tlbex_write_load, c), "tlbl");
  expect_placeholder(space_tlbs, 128, words_of(tlbex_write_store, c), "tlbs");
  expect_placeholder(space_tlbm, 128, words_of(tlbex_write_modify, c), "tlbm");
  expect_placeholder(codegen_vector, 64, words_of(tlbex_write_refill, c), "refill vector");
  EXPECT_EQ(disassemble(codegen_vector, 22)[16], "ror k0,k0,0x6");
  EXPECT_TRUE(guards_intact());
}

}  // namespace
