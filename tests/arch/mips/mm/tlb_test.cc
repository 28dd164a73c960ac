// TLB maintenance on the host port's TLB model: ASID generations and their
// wrap, the range-flush threshold, the "ntlb=" option, wired and temporary
// entries, the preload after a fault, and the board's wired upper-memory
// entry.  The model refuses (and counts) any write that would make two
// entries match one address, as the processor's machine check would.
#include <string>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/standins.h"
#include "host/tlb_model.h"

#include "host/test.h"

#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <varnu/errno.h>

// This program's refill-handler generator and page-directory hook: the
// TLB code calls them, the generated code itself is tested elsewhere.
namespace {
// Counts calls to build_tlb_refill_handler; NtlbOption expects five, one for each of its five
// tlb_init calls.
int handler_builds;
// Holds the last page-directory value handed to tlbmiss_handler_setup_pgd, which the switch test
// compares with the mm's pgd.
unsigned long setup_pgd_value;
}  // namespace
namespace varnu {
// Does no generation here, only counts, so the tests can see how often the TLB code asks for a
// rebuild.
void build_tlb_refill_handler() { handler_builds++; }
}  // namespace varnu
// Records the value so the switch test can check it equals the address stored in mm.pgd.
extern "C" void tlbmiss_handler_setup_pgd(unsigned long pgd) { setup_pgd_value = pgd; }

using namespace varnu;

namespace {

// With 32 entries, half the TLB is 16 pairs, the threshold the range-flush tests probe against.
constexpr unsigned kEntries = 32;

// SetUp returns the TLB size, options, ASID counter, ntlb and wired count to fixed values so each
// test starts alike. TearDown fails the test if the model refused any write that would have made
// two entries match one address.
class Tlb : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_builds = 0;
    cpu_data[0].tlb_entries = kEntries;
    cpu_data[0].option_bits = 0;
    cpu_data[0].asid_last = ASID_FIRST_VERSION;
    ntlb = 0;
    write_c0_wired(0);
    mm = {};
    vma = {};
    // The flushes reach the address space through the vma, so it must point at this fixture's mm.
    vma.owner_mm = &mm;
  }
  void TearDown() override {
    EXPECT_EQ(host::tlb_duplicate_writes(), 0u);
    cpu_data[0] = cpu_info{};
    ntlb = 0;
  }
  // A valid user entry for the pair at va with the given ASID, at index.
  static void put(unsigned index, u32 va, u32 asid) {
    // Mask 0 gives 4 KB pages, so each entry covers an even/odd pair spanning 0x2000 bytes. The
    // dump test shows these EntryLo values as pa 00040000 and 00041000, dirty and valid, not
    // global.
    host::tlb_set_entry(0, index, {va | asid, 0x1006, 0x1046, 0});
  }
  mm_struct mm;
  vm_area_struct vma;
};

// The low 8 bits of the counter are the hardware ASID and the rest the generation. From 0x1ff the
// next value, 0x200, starts a new generation and flushes the non-wired entries. From 0xffffffff
// the counter wraps to 0, and allocation resumes at 0x100.
TEST_F(Tlb, AsidWrapFlushesAndStartsTheNextGeneration) {
  struct {
    u32 cache;     // ASID cache before the allocation
    u32 expect;    // the value handed out
    bool flushed;  // the non-wired TLB was flushed
  } const cases[] = {
      {0x100, 0x101, false},
      {0x1fe, 0x1ff, false},
      {0x1ff, 0x200, true},         // after ASID 255: ASID 0 of the next generation
      {0x3ff, 0x400, true},
      {0xffffffff, 0x100, true},    // the 32-bit counter wrapped: first generation again
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cache);
    write_c0_wired(1);
    // A wired entry at index 0 that each case checks is still there after any flush.
    host::tlb_set_entry(0, 0, {0xc0000000, 0x0100001f, 1, 0x1fffe000});
    // A user entry with ASID 7 that the lookup finds only when no flush happened.
    put(5, 0x00400000, 0x7);
    cpu_data[0].asid_last = c.cache;
    get_new_mmu_context(&mm, 0);
    EXPECT_EQ(cpu_data[0].asid_last, c.expect);
    EXPECT_EQ(cpu_context(0, &mm), c.expect);
    EXPECT_EQ(read_c0_entryhi(), c.expect & 0xff);
    EXPECT_EQ(host::tlb_lookup(0, 0x00400000, 7) >= 0, !c.flushed);
    EXPECT_EQ(host::tlb_entry(0, 0).hi, 0xc0000000u) << "the wired entry survives";
  }
}

// A range of up to kEntries/2 = 16 pairs is flushed by one probe per pair. Beyond that the mm gets
// a new ASID and no probe is made. For pairs = 1 the range 0x400100..0x401000 lies in the single
// pair at 0x400000.
TEST_F(Tlb, RangeFlushProbesUpToHalfTheTlbThenDropsTheAsid) {
  struct {
    unsigned pairs;
    bool by_probe;
  } const cases[] = {{1, true}, {kEntries / 2, true}, {kEntries / 2 + 1, false}, {kEntries * 4, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pairs);
    // Clearing the context and cpumask makes switch_mm hand out a fresh ASID and mark the mm
    // active on CPU 0.
    mm.context.asid[0] = 0;
    cpumask_clear(mm_cpumask(&mm));
    switch_mm(nullptr, &mm, nullptr);
    const unsigned long before = cpu_context(0, &mm);
    const u32 asid = before & 0xff;
    const u32 start = 0x00400000;
    put(3, start, asid);
    if (c.pairs > 1) put(4, start + (c.pairs - 1) * 0x2000, asid);
    // This entry lies outside the range, so in the probe cases it must survive.
    put(6, start + c.pairs * 0x2000, asid);  // just past the range
    const auto ops = host::tlb_ops(0);
    local_flush_tlb_range(&vma, start + 0x100, start + c.pairs * 0x2000 - 0x1000);
    const auto after = host::tlb_ops(0);
    if (c.by_probe) {
      EXPECT_EQ(after.probes - ops.probes, c.pairs);
      EXPECT_EQ(cpu_context(0, &mm), before);
      EXPECT_LT(host::tlb_lookup(0, start, asid), 0);
      EXPECT_LT(host::tlb_lookup(0, start + (c.pairs - 1) * 0x2000, asid), 0);
      EXPECT_GE(host::tlb_lookup(0, start + c.pairs * 0x2000, asid), 0);
    } else {
      EXPECT_EQ(after.probes, ops.probes);
      EXPECT_NE(cpu_context(0, &mm), before) << "a new ASID makes the old entries unreachable";
      EXPECT_EQ(read_c0_entryhi(), cpu_asid(0, &mm));
    }
    EXPECT_EQ(read_c0_entryhi() & 0xff, cpu_asid(0, &mm)) << "EntryHi keeps the running ASID";
    // Empties the non-wired entries so that what one case leaves behind cannot clash with the next
    // case's writes.
    local_flush_tlb_all();
  }
}

// The fixture's mm never received an ASID on CPU 0 (its context is 0). The range, page and mm
// flushes therefore make no probe or indexed write, and they leave the context at 0.
TEST_F(Tlb, FlushesWithoutAnAsidHereDoNothing) {
  put(3, 0x00400000, 5);
  const auto ops = host::tlb_ops(0);
  local_flush_tlb_range(&vma, 0x00400000, 0x00402000);
  local_flush_tlb_page(&vma, 0x00400000);
  local_flush_tlb_mm(&mm);
  EXPECT_EQ(host::tlb_ops(0).probes, ops.probes);
  EXPECT_EQ(host::tlb_ops(0).indexed, ops.indexed);
  EXPECT_EQ(cpu_context(0, &mm), 0u);
}

TEST_F(Tlb, DropWhenNotActiveClearsTheWordInstead) {
  switch_mm(nullptr, &mm, nullptr);
  mm_struct other = {};
  // Switching away removes CPU 0 from mm's cpumask, so mm is no longer active here and the flush
  // only zeroes its context word.
  switch_mm(&mm, &other, nullptr);  // mm no longer active here
  ASSERT_NE(cpu_context(0, &mm), 0u);
  local_flush_tlb_mm(&mm);
  EXPECT_EQ(cpu_context(0, &mm), 0u);
  // Switching back gives it a fresh ASID.
  switch_mm(&other, &mm, nullptr);
  EXPECT_NE(cpu_context(0, &mm), 0u);
  EXPECT_EQ(read_c0_entryhi(), cpu_asid(0, &mm));
}

TEST_F(Tlb, SwitchKeepsAnAsidOfTheCurrentGenerationAndSetsThePageDirectory) {
  pgd_t *dir = reinterpret_cast<pgd_t *>(0x81234000);
  mm.pgd = dir;
  switch_mm(nullptr, &mm, nullptr);
  const unsigned long first = cpu_context(0, &mm);
  EXPECT_EQ(setup_pgd_value, 0x81234000u);
  EXPECT_TRUE(cpumask_test_cpu(0, mm_cpumask(&mm)));
  mm_struct other = {};
  switch_mm(&mm, &other, nullptr);
  EXPECT_FALSE(cpumask_test_cpu(0, mm_cpumask(&mm)));
  switch_mm(&other, &mm, nullptr);
  EXPECT_EQ(cpu_context(0, &mm), first);
  // A generation later it is stale.
  cpu_data[0].asid_last = (cpu_data[0].asid_last | 0xff);
  mm_struct third = {};
  switch_mm(&mm, &third, nullptr);  // ends the generation
  EXPECT_EQ(cpu_context(0, &third), 0x200u);
  switch_mm(&third, &mm, nullptr);
  EXPECT_NE(cpu_context(0, &mm), first);
  // mm's old ASID belongs to the previous generation, so it gets a new one whose generation bits
  // are one higher.
  EXPECT_EQ(cpu_context(0, &mm) >> 8, (first >> 8) + 1);
}

TEST_F(Tlb, KernelRangeProbesOrFlushesEverything) {
  const u32 start = 0xe0000000;
  host::tlb_set_entry(0, 7, {start, 0x1047, 0x1087, 0});
  host::tlb_set_entry(0, 8, {0xe1000000, 0x1047, 0x1087, 0});
  auto ops = host::tlb_ops(0);
  // 32 pages are 16 pairs, at the threshold, so each pair is probed. The entry at 0xe1000000 lies
  // outside the range and stays.
  local_flush_tlb_kernel_range(start, start + 32 * 4096);  // 16 pairs: probes
  EXPECT_EQ(host::tlb_ops(0).probes - ops.probes, 16u);
  EXPECT_LT(host::tlb_lookup(0, start, 0), 0);
  EXPECT_GE(host::tlb_lookup(0, 0xe1000000, 0), 0);
  ops = host::tlb_ops(0);
  // 33 pages round up to 17 pairs, over the threshold, so every non-wired entry goes, including
  // the one outside the range.
  local_flush_tlb_kernel_range(start, start + 33 * 4096);  // 17 pairs: everything
  EXPECT_EQ(host::tlb_ops(0).probes, ops.probes);
  EXPECT_LT(host::tlb_lookup(0, 0xe1000000, 0), 0);
  host::tlb_set_entry(0, 8, {0xe1000000, 0x1047, 0x1087, 0});
  local_flush_tlb_one(0xe1001234);
  EXPECT_LT(host::tlb_lookup(0, 0xe1000000, 0), 0);
}

// 0 leaves the TLB as it is, and 1 and 33 are rejected with a message. 16 wires 32 − 16 = 16
// entries, while 32, the full size, wires none. The temporary-entry index stays at the top entry
// in every case.
TEST_F(Tlb, NtlbOption) {
  struct {
    int value;
    unsigned wired;
    const char *message;
  } const cases[] = {
      {0, 0, nullptr},
      {1, 0, "Ignoring invalid argument ntlb=1\n"},
      {33, 0, "Ignoring invalid argument ntlb=33\n"},
      {16, 16, "Restricting TLB to 16 entries\n"},
      {32, 0, "Restricting TLB to 32 entries\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    host::printk_clear();
    ntlb = c.value;
    tlb_init();
    EXPECT_EQ(read_c0_wired(), c.wired);
    if (c.message)
      EXPECT_TRUE(host::printk_contains(c.message)) << host::printk_raw();
    else
      EXPECT_EQ(host::printk_raw(), "");
    EXPECT_EQ(temp_tlb_entry, static_cast<int>(kEntries) - 1);
  }
  EXPECT_EQ(handler_builds, 5);
}

TEST_F(Tlb, WiredEntriesSurviveEveryFlushAndTemporaryEntriesRunOut) {
  tlb_init();
  add_wired_entry(0x0100001f, 1, 0xc0000000, 0x1fffe000);
  EXPECT_EQ(read_c0_wired(), 1u);
  EXPECT_EQ(read_c0_pagemask(), 0u) << "PageMask restored";
  put(9, 0x00400000, 1);
  local_flush_tlb_all();
  local_flush_tlb_kernel_range(0xc0000000, 0xc0100000);
  local_flush_tlb_one(0xc0000000);
  EXPECT_EQ(host::tlb_entry(0, 0).hi, 0xc0000000u);
  EXPECT_LT(host::tlb_lookup(0, 0x00400000, 1), 0);
  // Temporary entries go from the top down, until they reach the wired ones.
  int ok = 0;
  for (unsigned i = 0; i < kEntries; i++) {
    host::printk_clear();
    // The first temporary entry lands at index 30 and the following ones go downward to index 1.
    // The 31st call finds only the wired index 0 below and fails with -ENOSPC.
    const int r = add_temporary_entry(0x1007, 0x1047, 0x10000000 + i * 0x2000, 0);
    if (r == 0) {
      ok++;
      EXPECT_EQ(host::tlb_entry(0, kEntries - 2 - i).hi, 0x10000000u + i * 0x2000);
    } else {
      EXPECT_EQ(r, -ENOSPC);
      EXPECT_TRUE(host::printk_contains("No TLB space left for add_temporary_entry\n"));
      break;
    }
  }
  EXPECT_EQ(ok, static_cast<int>(kEntries) - 2);
}

TEST_F(Tlb, UpdateTlbForAnInactiveSpaceChangesNothing) {
  switch_mm(nullptr, &mm, nullptr);
  const auto ops = host::tlb_ops(0);
  // Only the operation counters are compared: no indexed, random or probe access may have
  // happened.
  __update_tlb(&vma, 0x00400000, __pte(0x1234f));
  EXPECT_EQ(host::tlb_ops(0).indexed, ops.indexed);
  EXPECT_EQ(host::tlb_ops(0).random, ops.random);
  EXPECT_EQ(host::tlb_ops(0).probes, ops.probes);
}

TEST_F(Tlb, PlatformWiredSetupClearsTheTlbAndMapsUpperMemory) {
  put(9, 0x00400000, 1);
  write_c0_wired(5);
  // The wired count is reset from 5 to 1. Index 0 receives the upper-memory entry and every other
  // index a distinct EntryHi, which also removes the earlier user entry.
  plat_wired_tlb_setup();
  EXPECT_EQ(read_c0_wired(), 1u);
  EXPECT_EQ(read_c0_pagemask(), 0u);
  const auto e = host::tlb_entry(0, 0);
  EXPECT_EQ(e.hi, 0xc0000000u);
  EXPECT_EQ(e.lo0, 0x0100001fu);
  EXPECT_EQ(e.lo1, 1u);
  EXPECT_EQ(e.mask, 0x1fffe000u);
  for (unsigned i = 1; i < kEntries; i++) EXPECT_EQ(host::tlb_entry(0, i).hi, UNIQUE_ENTRYHI(i));
  // The even page of the pair is valid, but the odd half (lo1 = 1) is not. The last byte of the
  // even page, 0xcfffffff, therefore still hits index 0.
  EXPECT_EQ(host::tlb_lookup(0, 0xcfffffff, 0), 0);
  EXPECT_LT(host::tlb_lookup(0, 0x00400000, 1), 0);
}

TEST_F(Tlb, DumpShowsLiveEntries) {
  plat_wired_tlb_setup();
  put(4, 0x00400000, 5);
  put(6, 0x00600000, 6);  // another address space's entry: not shown
  // EntryHi selects ASID 5, so the dump lists global entries and those with ASID 5. Index 6 (ASID
  // 6) and index 5 (unique filler) are omitted.
  write_c0_entryhi(5);
  host::printk_clear();
  dump_tlb_all();
  std::string out;
  for (const auto &r : host::printk_log()) out += r.text;
  EXPECT_NE(out.find("Index:  0 pgmask=256Mb va=c0000000 asid=00\n\t[pa=40000000 c=3 d=1 v=1 g=1] "
                     "[pa=00000000 c=0 d=0 v=0 g=1]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Index:  4 pgmask=4kb va=00400000 asid=05\n\t[pa=00040000 c=0 d=1 v=1 g=0] "
                     "[pa=00041000 c=0 d=1 v=1 g=0]\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Index:  5"), std::string::npos);
  EXPECT_EQ(out.find("Index:  6"), std::string::npos);
  // The dump must put back the EntryHi it found.
  EXPECT_EQ(read_c0_entryhi(), 5u);
}

}  // namespace
