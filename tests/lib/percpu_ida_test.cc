// Tag allocator: exhaustion in the running state, the batch moves between
// the global stack and a cache (refill, spill at the per-CPU maximum),
// stealing another CPU's cache, the walk over free tags, an allocation
// that sleeps until a tag is freed, a pending signal ending an
// interruptible allocation, the bug trap on a bad tag, and the argument
// and allocation failures of init.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/sched/sched_harness.h"

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/percpu_ida.h>
#include <varnu/sched.h>

namespace {

using namespace varnu;

// Starts CPU 1 on a stack head marked CPU 1 and runs fn there; the start callback reaches fn
// through this, so the object must outlive CPU 1's run, and join yields to CPU 1 until it halts.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// live records whether pool was initialised, so TearDown destroys it only then; tests that destroy
// the pool themselves clear live so it is not destroyed twice.
struct Ida : ::testing::Test {
  percpu_ida pool;
  bool live = false;
  void init(unsigned long nr, unsigned long max = IDA_DEFAULT_PCPU_SIZE,
            unsigned long batch = IDA_DEFAULT_PCPU_BATCH_MOVE) {
    ASSERT_EQ(__percpu_ida_init(&pool, nr, max, batch, GFP_KERNEL), 0);
    live = true;
  }
  void TearDown() override {
    if (live) percpu_ida_destroy(&pool);
  }
  // Asking for the free tags of CPU nr_cpu_ids gives the global stack's count, while cached(cpu)
  // gives one CPU's cache.
  unsigned global() { return percpu_ida_free_tags(&pool, static_cast<int>(nr_cpu_ids)); }
  unsigned cached(int cpu) { return percpu_ida_free_tags(&pool, cpu); }
};

TEST_F(Ida, EightTagsFromOneCpuThenNoSpace) {
  // With only 8 tags, fewer than the batch of 32, the first allocation moves all 8 into CPU 0's
  // cache.
  init(8, 48, 32);
  std::set<int> got;
  for (int i = 0; i < 8; i++) {
    int tag = percpu_ida_alloc(&pool, TASK_RUNNING);
    ASSERT_GE(tag, 0);
    ASSERT_LT(tag, 8);
    EXPECT_TRUE(got.insert(tag).second) << "handed out twice: " << tag;
  }
  // With TASK_RUNNING, an empty pool returns -ENOSPC instead of waiting.
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
  EXPECT_EQ(global(), 0u);
  EXPECT_EQ(cached(0), 0u);
  percpu_ida_free(&pool, 5);
  // The freed tag goes to CPU 0's cache and is the next one handed out.
  EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 5);
}

TEST_F(Ida, TagsMoveInBatches) {
  init(100, 48, 32);
  std::vector<int> tags;
  tags.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
  // Worked numbers: 100 - 32 leaves 68 on the global stack, and one of the 32 moved is handed out,
  // leaving 31 cached.
  EXPECT_EQ(global(), 68u) << "the first allocation takes a batch of 32";
  EXPECT_EQ(cached(0), 31u);
  EXPECT_EQ(tags[0], 99) << "the global stack's top batch, popped from its top";
  while (tags.size() < 64) tags.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
  // 64 allocations use up exactly two batches: 100 - 64 = 36 global tags and none cached.
  EXPECT_EQ(global(), 36u);
  EXPECT_EQ(cached(0), 0u);
  for (int i = 0; i < 47; i++) percpu_ida_free(&pool, static_cast<unsigned>(tags[i]));
  // 47 is still below the per-CPU maximum of 48, so nothing spills.
  EXPECT_EQ(cached(0), 47u);
  EXPECT_EQ(global(), 36u);
  percpu_ida_free(&pool, static_cast<unsigned>(tags[47]));
  // At 48 the cache reaches the maximum: 48 - 32 = 16 stay cached and 36 + 32 = 68 go global.
  EXPECT_EQ(cached(0), 16u) << "the 48th free moves 32 back";
  EXPECT_EQ(global(), 68u);
  for (int i = 48; i < 64; i++) percpu_ida_free(&pool, static_cast<unsigned>(tags[i]));
  EXPECT_EQ(cached(0) + global(), 100u);
}

// CPU 1 leaves every tag in its cache; CPU 0, finding its cache and the
// global stack empty, steals them all.
TEST_F(Ida, AnEmptyCpuStealsAnotherCpusCache) {
  for (u32 seed : host::seeds(3)) {
    // Each seed gets a fresh machine and a fresh pool; the pool is destroyed at the end of the
    // iteration and live cleared, so the next init can reuse it.
    host::machine m(seed);
    init(8, 48, 32);
    second_cpu cpu1(m, [&] {
      int tags[8];
      for (int &t : tags) t = percpu_ida_alloc(&pool, TASK_RUNNING);
      for (int t : tags) percpu_ida_free(&pool, static_cast<unsigned>(t));
    });
    cpu1.join();
    // 8 frees stay below the maximum of 48, so none spill to the global stack.
    EXPECT_EQ(cached(1), 8u);
    EXPECT_EQ(global(), 0u);
    int tag = percpu_ida_alloc(&pool, TASK_RUNNING);
    EXPECT_GE(tag, 0);
    EXPECT_EQ(cached(1), 0u);
    // All 8 tags are taken from CPU 1 and one is handed out, leaving 7; last_stolen_cpu and the
    // free-tag mask record which caches now hold tags.
    EXPECT_EQ(cached(0), 7u);
    EXPECT_EQ(pool.last_stolen_cpu, 1u);
    EXPECT_TRUE(cpumask_test_cpu(0, &pool.cpus_with_free_tags));
    EXPECT_FALSE(cpumask_test_cpu(1, &pool.cpus_with_free_tags));
    percpu_ida_free(&pool, static_cast<unsigned>(tag));
    percpu_ida_destroy(&pool);
    live = false;
  }
}

// Both CPUs allocate and free under seeded interleavings: no tag is ever
// held twice, and every tag is free at the end.
TEST_F(Ida, BothCpusNeverHoldTheSameTag) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    // A maximum of 8 and a batch of 4 on 24 tags make refills, spills and steals frequent;
    // owner[t] is -1 while tag t is free.
    init(24, 8, 4);
    std::vector<int> owner(24, -1);
    bool clash = false;
    auto work = [&](int cpu) {
      std::vector<int> held;
      // Each CPU holds at most 10 tags, frees its oldest one every third round, and frees the rest
      // at the end; a failed allocation is simply skipped because TASK_RUNNING does not wait.
      for (int round = 0; round < 60; round++) {
        if (held.size() < 10) {
          int t = percpu_ida_alloc(&pool, TASK_RUNNING);
          if (t >= 0) {
            // A tag that already has an owner has been handed out twice.
            if (owner[t] != -1) clash = true;
            owner[t] = cpu;
            held.push_back(t);
          }
        }
        if (round % 3 == 2 && !held.empty()) {
          int t = held.front();
          held.erase(held.begin());
          owner[t] = -1;
          percpu_ida_free(&pool, static_cast<unsigned>(t));
        }
      }
      for (int t : held) {
        owner[t] = -1;
        percpu_ida_free(&pool, static_cast<unsigned>(t));
      }
    };
    second_cpu cpu1(m, [&] { work(1); });
    work(0);
    cpu1.join();
    EXPECT_FALSE(clash) << host::seed_line(seed);
    std::set<unsigned> free_tags;
    // The callback returns 1 on a duplicate, which stops the walk; 24 distinct tags therefore
    // means every tag is free exactly once.
    percpu_ida_for_each_free(
        &pool, [](unsigned tag, void *d) { return static_cast<std::set<unsigned> *>(d)->insert(tag).second ? 0 : 1; },
        &free_tags);
    EXPECT_EQ(free_tags.size(), 24u) << host::seed_line(seed);
    percpu_ida_destroy(&pool);
    live = false;
  }
}

TEST_F(Ida, ForEachFreeVisitsTheCachesFirstAndStopsAtANonzeroResult) {
  init(40, 48, 32);
  // The first allocation takes the top batch, tags 8 to 39, leaving 0 to 7 global; after a and b
  // are freed, the cache holds 32 tags with b on top.
  int a = percpu_ida_alloc(&pool, TASK_RUNNING);  // cache: 30 tags, global: 8
  int b = percpu_ida_alloc(&pool, TASK_RUNNING);
  percpu_ida_free(&pool, static_cast<unsigned>(a));
  percpu_ida_free(&pool, static_cast<unsigned>(b));
  struct walk {
    std::vector<unsigned> seen;
    size_t stop_at = ~size_t(0);
  } w;
  auto cb = [](unsigned tag, void *d) {
    auto *wp = static_cast<walk *>(d);
    wp->seen.push_back(tag);
    // stop_at defaults to the largest size_t, which is never reached, so the walk runs to the end
    // unless a stop is set.
    return wp->seen.size() == wp->stop_at ? -7 : 0;
  };
  EXPECT_EQ(percpu_ida_for_each_free(&pool, cb, &w), 0);
  ASSERT_EQ(w.seen.size(), 40u);
  std::vector<unsigned> cache_part(w.seen.begin(), w.seen.begin() + 32);
  EXPECT_EQ(cache_part.back(), static_cast<unsigned>(b)) << "the cache's stack, bottom to top";
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(w.seen[32 + i], i) << "then the global stack";
  w = walk{{}, 5};
  // Stopping at 5 lands inside the cache; stopping at 35 lands 3 tags into the global stack.
  EXPECT_EQ(percpu_ida_for_each_free(&pool, cb, &w), -7);
  EXPECT_EQ(w.seen.size(), 5u);
  w = walk{{}, 35};
  EXPECT_EQ(percpu_ida_for_each_free(&pool, cb, &w), -7) << "stops inside the global stack too";
  EXPECT_EQ(w.seen.size(), 35u);
}

TEST_F(Ida, APendingSignalEndsAnInterruptibleAllocation) {
  init(1, 48, 32);
  int t = percpu_ida_alloc(&pool, TASK_RUNNING);
  ASSERT_EQ(t, 0);
  // A zeroed static task on CPU 0's boot stack is made current so that a pending signal can be set
  // on it; the previous task and the flag are restored afterwards.
  static task_struct task;
  std::memset(static_cast<void *>(&task), 0, sizeof task);
  task.stack = host::boot_head(0);
  task_struct *saved = current_thread_info()->task;
  current_thread_info()->task = &task;
  set_tsk_thread_flag(&task, TIF_SIGPENDING);
  // The only tag is held, so the allocation would have to wait; the pending signal ends it with
  // -ERESTARTSYS.
  EXPECT_EQ(percpu_ida_alloc(&pool, static_cast<int>(TASK_INTERRUPTIBLE)), -ERESTARTSYS);
  EXPECT_EQ(task.state, TASK_RUNNING) << "the wait was finished";
  EXPECT_FALSE(waitqueue_active(&pool.wait));
  clear_tsk_thread_flag(&task, TIF_SIGPENDING);
  current_thread_info()->task = saved;
  percpu_ida_free(&pool, 0);
}

TEST_F(Ida, FreeingATagOutsideThePoolIsABug) {
  init(8, 48, 32);
  // Tag 8 equals nr_tags, just past the valid range 0 to 7; the trap fires and the cache stays
  // empty.
  EXPECT_TRUE(host::catch_bug([&] { percpu_ida_free(&pool, 8); }).has_value());
  EXPECT_EQ(cached(0), 0u);
}

// nr_tags above 0x80000000 is refused with a level-3 message, 0x80000000 passes the check but
// cannot be allocated, and batch 0, batch above max, or max 0 are refused silently; the page count
// must return to its starting value after each case.
TEST_F(Ida, InitRefusesBadArgumentsAndUndoesFailedAllocations) {
  struct {
    unsigned long nr, max, batch;
    int err;
    bool message;
  } const cases[] = {
      {0x80000001ul, 48, 32, -EINVAL, true},
      {0xfffffffful, 48, 32, -EINVAL, true},
      {0x80000000ul, 48, 32, -ENOMEM, false},  // allowed, but no such block
      {0x40000000ul, 48, 32, -ENOMEM, false},  // 4 GiB of tags: its size must not wrap
      {8, 48, 0, -EINVAL, false},
      {8, 16, 17, -EINVAL, false},
      {8, 0, 0, -EINVAL, false},
  };
  const host::alloc_counts before = host::alloc_outstanding();
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nr << " " << c.max << " " << c.batch);
    host::printk_clear();
    EXPECT_EQ(__percpu_ida_init(&pool, c.nr, c.max, c.batch, GFP_KERNEL), c.err);
    EXPECT_EQ(host::printk_contains_at_level(3, "percpu_ida_init(): nr_tags too large"), c.message);
    EXPECT_EQ(host::alloc_outstanding().pages, before.pages);
  }
  for (unsigned long after : {0ul, 1ul}) {
    SCOPED_TRACE(after ? "per-CPU caches" : "global stack");
    // Failing from allocation 0 hits the global stack, and from 1 the per-CPU caches; either way,
    // pages and per-CPU memory must be given back.
    host::fail_allocations(after);
    EXPECT_EQ(__percpu_ida_init(&pool, 100, 48, 32, GFP_KERNEL), -ENOMEM);
    host::stop_failing_allocations();
    EXPECT_EQ(host::alloc_outstanding().pages, before.pages);
    EXPECT_EQ(host::alloc_outstanding().percpu, before.percpu);
  }
  // A batch equal to the maximum is accepted, unlike 17 against 16 above.
  init(IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_SIZE);
  EXPECT_EQ(IDA_DEFAULT_PCPU_SIZE, 48u);
}

TEST(IdaSleep, AnAllocationSleepsUntilATagIsFreed) {
  host::machine m(5);
  // One CPU with the tick; spawned threads use the pool directly, and it is destroyed by hand
  // because there is no fixture here.
  test::sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  percpu_ida pool;
  ASSERT_EQ(__percpu_ida_init(&pool, 1, 48, 32, GFP_KERNEL), 0);
  const int held = percpu_ida_alloc(&pool, TASK_RUNNING);
  ASSERT_EQ(held, 0);
  int got = -100;
  h.spawn("waiter", [&] { got = percpu_ida_alloc(&pool, static_cast<int>(TASK_UNINTERRUPTIBLE)); }, 0);
  // The condition never holds, so the harness runs the full 5 ms; the waiter must still be asleep
  // on pool.wait.
  h.run_until([] { return false; }, host::now() + 5 * test::MS);
  EXPECT_EQ(got, -100) << "no tag: asleep";
  EXPECT_TRUE(waitqueue_active(&pool.wait));
  h.spawn("freer", [&] { percpu_ida_free(&pool, static_cast<unsigned>(held)); }, 0);
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 100 * test::MS));
  // The only tag, 0, goes to the waiter, and the wait queue is empty again.
  EXPECT_EQ(got, 0) << "woken by the free, with the freed tag";
  EXPECT_FALSE(waitqueue_active(&pool.wait));
  percpu_ida_free(&pool, 0);
  percpu_ida_destroy(&pool);
}

}  // namespace
