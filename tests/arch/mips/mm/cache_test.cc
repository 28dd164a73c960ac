// Cache maintenance decisions on the host port: the primary-cache probe
// from Config1 (the simulator's value and others), the page-protection
// table with and without read/execute inhibit, and the choice between line
// and whole-cache operations for instruction-fetch coherence.
#include <string>
#include <gtest/gtest.h>

#include "host/cache_model.h"
#include "host/machine.h"
#include "host/standins.h"

#include "host/test.h"

#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/r4kcache.h>

using namespace varnu;

namespace {

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_data[0] = cpu_info{};
    cpu_data[0].scache_desc.flags = CACHE_NOT_PRESENT;
    cpu_data[0].isa_bits = CPU_ISA_MIPS32R1_LEVELS;
    host::cp0_set(0, 16, 0, 0x80000083);
    host::printk_clear();
  }
  void TearDown() override {
    cpu_data[0] = cpu_info{};
    shm_align_mask = 0xfff;
  }
  std::string log() {
    std::string s;
    for (const auto &r : host::printk_log()) s += r.text;
    return s;
  }
};

TEST_F(Cache, ProbeReportsTheConfiguredGeometry) {
  struct {
    u32 config1;
    unsigned long isize, dsize, shm_mask;
    const char *lines;
  } const cases[] = {
      // The simulator's Config1: 64 KiB 4-way I, 32 KiB 4-way D, 64-byte lines.
      {0xBEAB3580, 64 << 10, 32 << 10, 0x1fff,
       "Primary instruction cache 64kB, VIPT, 4-way, linesize 64 bytes.\n"
       "Primary data cache 32kB, 4-way, VIPT, cache aliases, linesize 64 bytes\n"},
      // 16 KiB 4-way data cache: 4 KiB ways, no aliases.
      {0xBEAB1580, 64 << 10, 16 << 10, 0xfff,
       "Primary instruction cache 64kB, VIPT, 4-way, linesize 64 bytes.\n"
       "Primary data cache 16kB, 4-way, VIPT, no aliases, linesize 64 bytes\n"},
      // 16 KiB 2-way I (128 sets), 4 KiB direct-mapped D (64 sets).
      {0x3e691400, 16 << 10, 4 << 10, 0xfff,
       "Primary instruction cache 16kB, VIPT, 2-way, linesize 64 bytes.\n"
       "Primary data cache 4kB, direct mapped, VIPT, no aliases, linesize 64 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config1);
    host::printk_clear();
    host::cp0_set(0, 16, 1, c.config1);
    probe_pcache();
    EXPECT_EQ(icache_size, c.isize);
    EXPECT_EQ(dcache_size, c.dsize);
    EXPECT_EQ(shm_align_mask, c.shm_mask);
    EXPECT_EQ(log(), c.lines);
    EXPECT_EQ(cpu_data[0].dcache_desc.line_bytes, 64);
    EXPECT_TRUE(cpu_data[0].option_bits & CPU_OPT_PREFETCH);
  }
}

TEST_F(Cache, ProtectionMap) {
  // C P NX NR W as in the page-table entry format.
  constexpr unsigned long C = 3UL << 9, P = 0x1, W = 0x2, NX = 0x10, NR = 0x20;
  const unsigned long with_rixi[16] = {C | P | NX | NR, C | P | NX, C | P | NX | NR, C | P | NX, C | P, C | P,
                                       C | P,           C | P,      C | P | NX | NR, C | P | NX, C | P | W | NX | NR,
                                       C | P | W | NX,  C | P,      C | P,           C | P | W,  C | P | W};
  const unsigned long without[16] = {C | P | NR, C | P, C | P,     C | P,     C | P, C | P, C | P,     C | P,
                                     C | P | NR, C | P, C | P | W, C | P | W, C | P, C | P, C | P | W, C | P | W};
  _page_cachable_default = C;
  for (int rixi = 0; rixi < 2; rixi++) {
    cpu_data[0].option_bits = rixi ? CPU_OPT_RIXI : 0;
    setup_protection_map();
    for (int i = 0; i < 16; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(protection_map[i].pgprot, rixi ? with_rixi[i] : without[i]);
    }
  }
}

TEST_F(Cache, IcacheRangeUsesLinesBelowTheCacheSizes) {
  host::cp0_set(0, 16, 1, 0xBEAB3580);
  probe_pcache();
  struct {
    unsigned long len;
    bool blast_d, blast_i;
  } const cases[] = {
      {64, false, false},
      {32 << 10, true, false},        // exactly dcache_size: whole data cache
      {(32 << 10) - 64, false, false},
      {64 << 10, true, false},        // exactly icache_size: still lines on I
      {(64 << 10) + 64, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    host::cache_ops_clear();
    const unsigned long start = 0x80100000;
    r4k_flush_icache_range_local(start, start + c.len, false);
    const unsigned long lines = c.len / 64;
    EXPECT_EQ(host::cache_op_count(Index_Writeback_Inv_D), c.blast_d ? (32u << 10) / 64 : 0u);
    EXPECT_EQ(host::cache_op_count(Hit_Writeback_Inv_D), c.blast_d ? 0u : lines);
    EXPECT_EQ(host::cache_op_count(Index_Invalidate_I), c.blast_i ? (64u << 10) / 64 : 0u);
    EXPECT_EQ(host::cache_op_count(Hit_Invalidate_I), c.blast_i ? 0u : lines);
  }
  // A range that is not line aligned covers every line it touches; the
  // user form marks each operation as fault-skipping.
  host::cache_ops_clear();
  r4k_flush_icache_range_local(0x00400030, 0x00400050, true);
  ASSERT_EQ(host::cache_ops().size(), 4u);
  EXPECT_EQ(host::cache_ops()[0].addr, 0x00400000u);
  EXPECT_EQ(host::cache_ops()[1].addr, 0x00400040u);
  for (const auto &op : host::cache_ops()) EXPECT_TRUE(op.user);
}

TEST_F(Cache, IndexOperationsWalkEveryWay) {
  host::cp0_set(0, 16, 1, 0xBEAB3580);
  probe_pcache();
  host::cache_ops_clear();
  r4k_blast_dcache();
  const auto &ops = host::cache_ops();
  ASSERT_EQ(ops.size(), 512u);
  // 8 KiB ways: way w at 0x80000000 + w << 13.
  EXPECT_EQ(ops[0].addr, 0x80000000u);
  EXPECT_EQ(ops[127].addr, 0x80001fc0u);
  EXPECT_EQ(ops[128].addr, 0x80002000u);
  EXPECT_EQ(ops[511].addr, 0x80007fc0u);
  host::cache_ops_clear();
  r4k_blast_dcache_page(0x80123456);
  ASSERT_EQ(host::cache_ops().size(), 64u);
  EXPECT_EQ(host::cache_ops()[0].addr, 0x80123000u);
  EXPECT_EQ(host::cache_ops()[0].op, static_cast<unsigned>(Hit_Writeback_Inv_D));
}

}  // namespace
