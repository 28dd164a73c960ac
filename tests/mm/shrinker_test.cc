// Shrinkers: the proportional scan arithmetic with its deferred work and
// caps, the stop answer, the contended registry, drop_slab's loop and the
// registration failure.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/shrinker.h>
#include <varnu/vmstat.h>

namespace {

using namespace varnu;

// A cache that reports a fixed number of freeable objects and records the
// scan requests; it frees what it is asked (or answers stop).
struct fake_cache {
  shrinker s{};
  unsigned long freeable = 0;
  bool stop = false;
  bool frees = false;  // actually shrink `freeable`
  std::vector<unsigned long> asked;

  static unsigned long count(shrinker *s, shrink_control *) { return self(s)->freeable; }
  static unsigned long scan(shrinker *s, shrink_control *sc) {
    fake_cache *c = self(s);
    c->asked.push_back(sc->nr_to_scan);
    if (c->stop) return SHRINK_STOP;
    unsigned long n = sc->nr_to_scan < c->freeable ? sc->nr_to_scan : c->freeable;
    if (c->frees) c->freeable -= n;
    return n;
  }
  static fake_cache *self(shrinker *s) { return container_of(s, fake_cache, s); }

  fake_cache(unsigned long n, int seeks, int batch) : freeable(n) {
    s.count_objects = count;
    s.scan_objects = scan;
    s.seeks = seeks;
    s.batch = batch;
  }
  long deferred() const { return atomic_read(&s.nr_deferred[0]); }
};

unsigned long slabs_scanned() {
  unsigned long ev[NR_VM_EVENT_ITEMS];
  sum_vm_events(ev);
  return ev[SLABS_SCANNED];
}

TEST(Shrinker, ProportionalScanTable) {
  struct {
    const char *what;
    unsigned long freeable;
    int seeks, batch;
    long deferred_before;
    unsigned long scanned, eligible;
    std::vector<unsigned long> asked;
    unsigned long freed;
    long deferred_after;
  } cases[] = {
      // delta = 64 x 1000 / 1001 = 63 < 250: capped at 500, below a batch.
      {"light pressure is deferred", 1000, 2, 0, 0, 32, 1000, {}, 0, 63},
      // delta = 12 (not below 50 / 4), total 60 >= freeable: one call of 60.
      {"small cache gets one call", 50, 2, 128, 48, 32, 255, {60}, 50, 0},
      // delta = 2000 x 1000 / 1001 = 1998: fifteen batches of 128, 78 left over.
      {"batches of 128 until below a batch", 1000, 2, 0, 0, 1000, 1000, std::vector<unsigned long>(15, 128),
       15 * 128, 78},
      // Deferred work alone (no new pressure) never takes more than half.
      {"deferred alone is capped at half", 1000, 2, 100, 5000, 1, 1000000, std::vector<unsigned long>(5, 100),
       500, 4500},
      // Everything is capped at twice the cache.
      // delta = 4000 x 100 / 1001 = 399, total 1399 capped at 200; the rest is carried.
      {"capped at twice the cache", 100, 1, 50, 1000, 1000, 1000, std::vector<unsigned long>(4, 50), 200, 1199},
      // A scanned count of 0 counts as 32.
      {"zero scanned counts as 32", 1000, 2, 0, 0, 0, 1000, {}, 0, 63},
      // seeks 4 halves the pressure of seeks 2.
      {"costlier objects get less pressure", 1000, 4, 0, 0, 32, 1000, {}, 0, 31},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_cache f(c.freeable, c.seeks, c.batch);
    ASSERT_EQ(register_shrinker(&f.s), 0);
    atomic_set(&f.s.nr_deferred[0], static_cast<int>(c.deferred_before));
    unsigned long events = slabs_scanned();
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, c.scanned, c.eligible), c.freed);
    EXPECT_EQ(f.asked, c.asked);
    EXPECT_EQ(f.deferred(), c.deferred_after);
    unsigned long sum = 0;
    for (unsigned long a : c.asked) sum += a;
    EXPECT_EQ(slabs_scanned() - events, sum);
    unregister_shrinker(&f.s);
  }
}

TEST(Shrinker, StopAccumulatesDeferredButOneCallStaysWithinTwiceTheCache) {
  fake_cache f(100, 2, 50);
  f.stop = true;
  ASSERT_EQ(register_shrinker(&f.s), 0);
  long last = 0;
  for (int pass = 0; pass < 5; pass++) {
    f.asked.clear();
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 1000), 0u);
    ASSERT_EQ(f.asked.size(), 1u);  // the stop ends the pass
    EXPECT_LE(f.asked[0], 200u);
    EXPECT_GT(f.deferred(), last);
    last = f.deferred();
  }
  // Pressure keeps growing the deferred count; a cache that starts to
  // cooperate still gets at most twice its size in one pass.
  f.stop = false;
  f.asked.clear();
  shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 1000);
  unsigned long sum = 0;
  for (unsigned long a : f.asked) sum += a;
  EXPECT_EQ(sum, 200u);
  unregister_shrinker(&f.s);
}

TEST(Shrinker, NegativeTotalIsReportedAndClamped) {
  fake_cache f(1000, 2, 0);
  ASSERT_EQ(register_shrinker(&f.s), 0);
  atomic_set(&f.s.nr_deferred[0], 0x7fffffff - 10);
  host::printk_clear();
  // total = nr + 63 overflows: the cache is scanned once over (in batches,
  // within half of it since delta is light) and nr is kept for later.
  shrink_slab(GFP_KERNEL, 0, nullptr, 32, 1000);
  std::string log = host::printk_raw();
  EXPECT_NE(log.find("vmscan: shrink_slab: "), std::string::npos);
  EXPECT_NE(log.find("negative objects to delete nr="), std::string::npos);
  unsigned long sum = 0;
  for (unsigned long a : f.asked) sum += a;
  EXPECT_EQ(sum, 384u);  // min(1000, 500) in batches of 128
  EXPECT_EQ(f.deferred(), 0x7fffffff - 10 - 384);
  unregister_shrinker(&f.s);
}

TEST(Shrinker, ContendedRegistryReturnsOneWithoutCalls) {
  fake_cache f(1000, 2, 0);
  ASSERT_EQ(register_shrinker(&f.s), 0);
  down_write(&shrinker_rwsem);
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, nullptr, 1000, 1000), 1u);
  up_write(&shrinker_rwsem);
  EXPECT_TRUE(f.asked.empty());
  EXPECT_EQ(f.deferred(), 0);
  // A memory cgroup without kernel-memory accounting gets nothing.
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, reinterpret_cast<mem_cgroup *>(8), 1000, 1000), 0u);
  EXPECT_TRUE(f.asked.empty());
  unregister_shrinker(&f.s);
}

TEST(Shrinker, RegistrationOrderNodesAndFailure) {
  fake_cache a(1000, 2, 0), b(1000, 2, 0);
  ASSERT_EQ(register_shrinker(&a.s), 0);
  ASSERT_EQ(register_shrinker(&b.s), 0);
  EXPECT_EQ(shrinker_list.next, &a.s.list);
  EXPECT_EQ(shrinker_list.prev, &b.s.list);
  unregister_shrinker(&a.s);
  EXPECT_EQ(a.s.list.next, reinterpret_cast<list_link *>(LIST_POISON_NEXT));
  EXPECT_EQ(shrinker_list.next, &b.s.list);
  unregister_shrinker(&b.s);
  EXPECT_TRUE(list_empty(&shrinker_list));

  fake_cache c(10, 2, 0);
  host::fail_allocations(0);
  EXPECT_EQ(register_shrinker(&c.s), -ENOMEM);
  EXPECT_TRUE(list_empty(&shrinker_list));
}

TEST(Shrinker, DropSlabRepeatsUntilLittleIsFreed) {
  fake_cache f(5000, 2, 0);
  f.frees = true;
  ASSERT_EQ(register_shrinker(&f.s), 0);
  drop_slab();
  // Each pass takes 4 x 1000 / 2 x n / 1001 of n objects (about 2n, capped
  // at 2n): so the cache empties and the loop ends on a pass freeing <= 10.
  EXPECT_EQ(f.freeable, 0u);
  unregister_shrinker(&f.s);
}

}  // namespace
