// The stand-ins of the host port for kernel services not built yet, through
// the kernel's own interfaces: allocation with failure injection and leak
// accounting, printk capture, WARN and BUG capture, RCU grace periods.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace {

using namespace varnu;
using namespace varnu::host;

TEST(Allocation, KmallocFamily) {
  char *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  memset(p, 0x5a, 100);
  char *z = static_cast<char *>(kzalloc(64, GFP_KERNEL));
  for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0);
  EXPECT_EQ(kcalloc(0x40000000, 8, GFP_KERNEL), nullptr);  // n * size overflows
  char *q = static_cast<char *>(krealloc(p, 300, GFP_KERNEL));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[99], 0x5a);
  void *empty = kmalloc(0, GFP_KERNEL);
  EXPECT_NE(empty, nullptr);
  // Three objects are live: q (krealloc gave up p's block), z and the zero-size block; the refused
  // kcalloc added none.
  EXPECT_EQ(alloc_outstanding().objects, 3u);
  kfree(q);
  kfree(z);
  kfree(empty);
  kfree(nullptr);
  // 3 * 4096 + 1 bytes take four pages, and offset 3 * 4096 is the first byte of the fourth, so
  // zeroing must reach the last partial page.
  void *v = vzalloc(3 * 4096 + 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(static_cast<char *>(v)[3 * 4096], 0);
  kvfree(v);
  // Comparing with an empty alloc_counts also shows the refused kcalloc was not counted in failed.
  EXPECT_EQ(alloc_outstanding(), alloc_counts{});
}

// fail_allocations(2, 2) lets a and b through, then refuses the next two: a kmalloc and a page
// allocation, so both kinds share one injection count.
TEST(Allocation, FailureInjection) {
  fail_allocations(2, 2);
  void *a = kmalloc(8, GFP_KERNEL), *b = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
  EXPECT_EQ(__get_free_pages(GFP_KERNEL, 0), 0u);
  void *c = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(c, nullptr);
  // This would refuse d, but __GFP_NOFAIL is exempt, so failed stays at the 2 counted above.
  fail_allocations(0, 1);
  void *d = kmalloc(8, GFP_KERNEL | __GFP_NOFAIL);  // never fails
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(alloc_outstanding().failed, 2u);
  stop_failing_allocations();
  for (void *p : {a, b, c, d}) kfree(p);
}

// The same seed gives the same 40-character pattern and another seed a different one; at 30
// percent both outcomes appear.
TEST(Allocation, RandomFailuresFollowTheSeed) {
  auto pattern = [](u32 seed) {
    machine m(seed);
    fail_allocations_randomly(30);
    std::string s;
    for (int i = 0; i < 40; i++) {
      void *p = kmalloc(16, GFP_KERNEL);
      s += p ? '.' : 'x';
      kfree(p);
    }
    stop_failing_allocations();
    return s;
  };
  std::string a = pattern(4);
  EXPECT_EQ(a, pattern(4));
  EXPECT_NE(a, pattern(5));
  EXPECT_NE(a.find('x'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
}

int constructed;
// Fills all 24 bytes of test_cache's object size, so byte 23 shows the constructor ran.
void ctor(void *p) {
  constructed++;
  memset(p, 0x11, 24);
}

TEST(Allocation, CachesConstructObjects) {
  kmem_cache *c = kmem_cache_create("test_cache", 24, 8, 0, ctor);
  ASSERT_NE(c, nullptr);
  // Reset after creation, so only constructor runs from kmem_cache_alloc are counted.
  constructed = 0;
  void *o[4];
  for (void *&p : o) {
    p = kmem_cache_alloc(c, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(p)[23], 0x11);
  }
  EXPECT_EQ(constructed, 4);
  for (void *p : o) kmem_cache_free(c, p);
  // One object still allocated makes kmem_cache_destroy report a non-fatal test failure instead of
  // passing quietly.
  EXPECT_NONFATAL_FAILURE(
      {
        void *left = kmem_cache_alloc(c, GFP_KERNEL);
        (void)left;
        kmem_cache_destroy(c);
        kfree(left);
      },
      "1 objects still allocated");
}

TEST(Allocation, FreeingTwiceIsReported) {
  void *p = kmalloc(32, GFP_KERNEL);
  kfree(p);
  // A second kfree of the same block is reported as a test failure rather than corrupting the
  // heap.
  EXPECT_NONFATAL_FAILURE(kfree(p), "not a live kmalloc block");
}

TEST(AllocationDeath, UseAfterFreeAndOverflowAreCaught) {
  // Each death block runs in a child process; either the poisoning message or a sanitizer message
  // is accepted.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        char *p = static_cast<char *>(kmalloc(16, GFP_KERNEL));
        kfree(p);
        static_cast<volatile char *>(p)[0] = 1;
      },
      "use-after-poison|use-after-free");
  // Index 20 is the first byte past a 20-byte block.
  EXPECT_DEATH(
      {
        char *p = static_cast<char *>(kmalloc(20, GFP_KERNEL));
        static_cast<volatile char *>(p)[20] = 1;
      },
      "use-after-poison|buffer-overflow");
}

TEST(Allocation, LiveAllocationsNameTheirCaller) {
  // Only allocations numbered after this mark are described, so earlier tests' blocks do not
  // appear.
  unsigned long since = alloc_sequence();
  void *p = kmalloc(48, GFP_KERNEL);
  std::string d = describe_live_allocations(since);
  EXPECT_NE(d.find("kmalloc of 48 bytes"), std::string::npos) << d;
  EXPECT_NE(d.find("standins_test.cc"), std::string::npos) << d;
  kfree(p);
  EXPECT_EQ(describe_live_allocations(since), "");
}

TEST(Printk, RecordsWithLevels) {
  // Three records result: pr_cont extends the pr_info record, KERN_ERR gives level 3, pr_info
  // level 6, and a message without a marker level -1.
  printk(KERN_ERR "disk %d failed\n", 3);
  pr_info("plain %s", "info");
  pr_cont(" continued\n");
  printk("no level\n");
  const auto &log = printk_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(log[0].text, "disk 3 failed\n");
  EXPECT_EQ(log[1].level, 6);
  EXPECT_EQ(log[1].text, "plain info continued\n");
  EXPECT_EQ(log[2].level, -1);
  EXPECT_TRUE(printk_contains("continued"));
  printk_clear();
  EXPECT_TRUE(printk_log().empty());
}

TEST(Warn, WarningsAreCapturedAndMustBeTaken) {
  int x = 3;
  // WARN_ON returns its condition, so it can guard a branch.
  EXPECT_TRUE(WARN_ON(x == 3));
  EXPECT_FALSE(WARN_ON(x == 4));
  // WARN_ON_ONCE reports only on its first pass, giving two warnings two lines apart; taking them
  // keeps the test from failing.
  for (int i = 0; i < 3; i++) WARN_ON_ONCE(x > 0);
  std::vector<bug_report> w = take_warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].file.find("standins_test.cc"), std::string::npos);
  EXPECT_EQ(w[1].line - w[0].line, 2);
}

TEST(Bug, CatchBugReturnsWhereItHit) {
  int reached = 0;
  auto r = catch_bug([&] {
    reached = 1;
    BUG_ON(reached == 1);
    reached = 2;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(reached, 1);
  EXPECT_NE(r->file.find("standins_test.cc"), std::string::npos);
  EXPECT_FALSE(catch_bug([] {}).has_value());
}

struct rcu_obj {
  int value;
  rcu_callback rcu;
};
int reclaimed;

// a adds 1 and b adds 10 * 2, giving 21; kfree_rcu is the third callback and frees k only at the
// grace period.
TEST(Rcu, CallbacksRunAtTheGracePeriod) {
  reclaimed = 0;
  rcu_obj a{1, {}}, b{2, {}};
  call_rcu(&a.rcu, [](rcu_callback *h) { reclaimed += container_of(h, rcu_obj, rcu)->value; });
  call_rcu_bh(&b.rcu, [](rcu_callback *h) { reclaimed += 10 * container_of(h, rcu_obj, rcu)->value; });
  rcu_obj *k = static_cast<rcu_obj *>(kmalloc(sizeof(rcu_obj), GFP_KERNEL));
  kfree_rcu(k, rcu);
  EXPECT_EQ(rcu_callbacks_pending(), 3u);
  EXPECT_EQ(reclaimed, 0);
  EXPECT_EQ(alloc_outstanding().objects, 1u);
  rcu_grace_period();
  EXPECT_EQ(reclaimed, 21);
  EXPECT_EQ(alloc_outstanding().objects, 0u);
  EXPECT_EQ(rcu_callbacks_pending(), 0u);
}

TEST(Rcu, SynchronizeWaitsForTheOtherCpusQuiescentState) {
  machine m(3);
  // CPU 1 reads a published pointer inside a read-side section that spans
  // several switch points; the updater's synchronize_sched must not return
  // before CPU 1 left it (waits count as quiescent states).
  static int *published;
  static bool reader_done, reader_saw_freed;
  static int *stale;
  int *obj = static_cast<int *>(kmalloc(sizeof(int), GFP_KERNEL));
  *obj = 5;
  published = obj;
  reader_done = reader_saw_freed = false;
  thread_stack_head h{};
  h.cpu = 1;
  m.start_cpu(1, &h, [](void *) {
    rcu_read_lock();
    int *p = rcu_dereference(published);
    for (int i = 0; i < 20; i++) switch_point();
    if (*p != 5) reader_saw_freed = true;
    rcu_read_unlock();
    reader_done = true;
    cpu_wait();  // a quiescent state, then stay idle
  }, nullptr);
  // Lets CPU 1 enter its read-side section before the pointer is withdrawn.
  yield_to(1);
  stale = published;
  rcu_assign_pointer(published, nullptr);
  synchronize_sched();
  EXPECT_TRUE(reader_done);
  *stale = 0;
  kfree(stale);
  EXPECT_FALSE(reader_saw_freed);
}

}  // namespace
