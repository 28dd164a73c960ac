// Randomized allocation and freeing of blocks of random orders on the two
// simulated CPUs at once, checked against a model of the pages each side
// owns: no frame is handed out twice, page contents survive until freed,
// and at the end every page is back, the buddy lists are as they started
// and the free-page counters are exact.
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

namespace {

using namespace varnu;
using namespace varnu::host;

struct block {
  page *p;
  unsigned order;
  u32 stamp;
};

struct model {
  std::map<unsigned long, unsigned> owner_of;  // pfn -> CPU + 1
  std::vector<block> held[2];
  unsigned long pages_held = 0;
  unsigned long failures = 0;
};

void stamp_block(const block &b) {
  for (unsigned i = 0; i < (1u << b.order); i++) {
    auto *w = static_cast<u32 *>(page_address(b.p + i));
    w[0] = b.stamp + i;
    w[PAGE_SIZE / 4 - 1] = ~(b.stamp + i);
  }
}

bool stamp_intact(const block &b) {
  for (unsigned i = 0; i < (1u << b.order); i++) {
    auto *w = static_cast<u32 *>(page_address(b.p + i));
    if (w[0] != b.stamp + i || w[PAGE_SIZE / 4 - 1] != ~(b.stamp + i)) return false;
  }
  return true;
}

void run_worker(model &md, unsigned cpu, u32 seed, int ops) {
  std::mt19937 rng(seed * 7 + cpu);
  static const gfp_t kinds[] = {GFP_KERNEL,
                                GFP_KERNEL | __GFP_MOVABLE,
                                GFP_TEMPORARY,
                                GFP_KERNEL | __GFP_COLD,
                                GFP_ATOMIC,
                                GFP_KERNEL | __GFP_ZERO,
                                GFP_KERNEL | __GFP_COMP};
  for (int i = 0; i < ops; i++) {
    bool take = md.held[cpu].empty() || (md.pages_held < 3000 && rng() % 100 < 55);
    if (take) {
      unsigned r = rng() % 100;
      unsigned order = r < 70 ? 0 : r < 85 ? 1 + rng() % 3 : r < 98 ? 4 + rng() % 4 : 8 + rng() % 3;
      gfp_t gfp = kinds[rng() % (sizeof kinds / sizeof kinds[0])] | __GFP_NOWARN;
      page *p = alloc_pages(gfp, order);
      if (!p) {
        md.failures++;
        continue;
      }
      unsigned long pfn = page_to_pfn(p);
      ASSERT_EQ(pfn % (1UL << order), 0u) << "misaligned block";
      for (unsigned k = 0; k < (1u << order); k++) {
        ASSERT_EQ(md.owner_of.count(pfn + k), 0u) << "frame " << pfn + k << " handed out twice";
        md.owner_of[pfn + k] = cpu + 1;
      }
      if (gfp & __GFP_ZERO) {
        auto *w = static_cast<u32 *>(page_address(p));
        ASSERT_EQ(w[0] | w[PAGE_SIZE / 4 - 1], 0u);
      }
      block b{p, order, static_cast<u32>(rng())};
      if (gfp & __GFP_COMP) b.order |= 0x100;  // freed through its destructor
      block plain{p, order, b.stamp};
      stamp_block(plain);
      md.held[cpu].push_back(b);
      md.pages_held += 1UL << order;
    } else {
      // Free one of this CPU's blocks, or sometimes one of the other's.
      unsigned from = (rng() % 8 == 0 && !md.held[1 - cpu].empty()) ? 1 - cpu : cpu;
      std::vector<block> &v = md.held[from];
      size_t idx = rng() % v.size();
      block b = v[idx];
      v[idx] = v.back();
      v.pop_back();
      unsigned order = b.order & 0xff;
      block plain{b.p, order, b.stamp};
      ASSERT_TRUE(stamp_intact(plain)) << "block contents changed while owned";
      unsigned long pfn = page_to_pfn(b.p);
      for (unsigned k = 0; k < (1u << order); k++) md.owner_of.erase(pfn + k);
      md.pages_held -= 1UL << order;
      if (b.order & 0x100) {
        ASSERT_TRUE(put_page_testzero(b.p));
        free_compound_page(b.p);
      } else {
        __free_pages(b.p, order);
      }
    }
    if (i % 31 == 0) switch_point();
  }
  // Give back everything this CPU still holds (one at a time: the other
  // CPU may take from the same vector meanwhile), and its per-CPU lists.
  while (!md.held[cpu].empty()) {
    block b = md.held[cpu].back();
    md.held[cpu].pop_back();
    unsigned order = b.order & 0xff;
    unsigned long pfn = page_to_pfn(b.p);
    for (unsigned k = 0; k < (1u << order); k++) md.owner_of.erase(pfn + k);
    md.pages_held -= 1UL << order;
    if (b.order & 0x100) {
      ASSERT_TRUE(put_page_testzero(b.p));
      free_compound_page(b.p);
    } else {
      __free_pages(b.p, order);
    }
  }
  drain_local_pages(nullptr);
}

TEST(PageAllocStress, TwoCpusEndWithEveryPageBack) {
  for (u32 seed : seeds(3)) {
    SCOPED_TRACE(seed_line(seed));
    mmtest::memory mem(13, {{0, 32u << 20}});
    zone *z = mem.normal();
    machine m(seed);
    mmtest::both_cpus_online online;
    // Per-CPU lists of a 64 MiB zone (this one is too small for batches).
    unsigned long managed = z->managed_pages;
    z->managed_pages = 16384;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) pageset_set_high_and_batch(z, per_cpu_ptr(z->pageset, cpu));
    z->managed_pages = managed;
    refresh_zone_stat_thresholds();

    drain_local_pages(nullptr);
    unsigned long start_free = mmtest::free_pages_exact_count(z);
    std::vector<unsigned long> start_blocks = mmtest::free_blocks(z);

    model md;
    mmtest::second_cpu cpu1(m, [&] { run_worker(md, 1, seed, 4000); });
    run_worker(md, 0, seed, 4000);
    cpu1.join();
    if (testing::Test::HasFatalFailure()) return;

    EXPECT_TRUE(md.owner_of.empty());
    EXPECT_EQ(mmtest::pcp_count(z, 0), 0u);
    EXPECT_EQ(mmtest::pcp_count(z, 1), 0u);
    EXPECT_EQ(mmtest::free_pages_exact_count(z), start_free);
    EXPECT_EQ(mmtest::free_blocks(z), start_blocks);
    // After folding every CPU's deltas the counters themselves are exact.
    refresh_cpu_vm_stats(true);
    cpu_vm_stats_fold(1);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), start_free);
    EXPECT_EQ(global_page_state(NR_FREE_PAGES), start_free);
    EXPECT_FALSE(printk_contains("Bad page"));
    // Both CPUs allocated and freed; some requests may have failed on the
    // watermarks.
    unsigned long events[NR_VM_EVENT_ITEMS];
    sum_vm_events(events);
    EXPECT_GT(per_cpu_ptr(&vm_event_states, 1)->event[PGFREE], 0u);
    EXPECT_EQ(events[PGALLOC_NORMAL], events[PGFREE] - mem.handed_over());
  }
}

}  // namespace
