// Scalable bitmaps: geometry, the search with hints and round robin, the
// queue's hints and wake batches, and the wake-ups and exclusive ownership
// of bits under the host port's two simulated CPUs.
#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/percpu.h>
#include <varnu/sbitmap.h>

namespace {

using namespace varnu;

struct sb_guard {
  sbitmap sb{};
  ~sb_guard() { sbitmap_free(&sb); }
};

TEST(Sbitmap, Geometry) {
  struct {
    unsigned depth;
    int shift;
    int ret;
    unsigned want_shift, words, last_depth;
  } cases[] = {
      {16, -1, 0, 2, 4, 4},    {200, -1, 0, 5, 7, 8},  {128, -1, 0, 5, 4, 32}, {64, -1, 0, 4, 4, 16},
      {3, -1, 0, 5, 1, 3},     {4, -1, 0, 0, 4, 1},    {0, -1, 0, 5, 0, 0},    {100, 3, 0, 3, 13, 4},
      {100, 6, -EINVAL, 0, 0, 0}, {33, 5, 0, 5, 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " shift " << c.shift);
    sb_guard g;
    ASSERT_EQ(sbitmap_init_node(&g.sb, c.depth, c.shift, GFP_KERNEL, -1), c.ret);
    if (c.ret) continue;
    EXPECT_EQ(g.sb.shift, c.want_shift);
    EXPECT_EQ(g.sb.map_nr, c.words);
    EXPECT_EQ(g.sb.depth, c.depth);
    if (!c.words) {
      EXPECT_EQ(g.sb.map, nullptr);
      continue;
    }
    unsigned sum = 0;
    for (unsigned i = 0; i < g.sb.map_nr; i++) sum += g.sb.map[i].depth;
    EXPECT_EQ(sum, c.depth);
    EXPECT_EQ(g.sb.map[g.sb.map_nr - 1].depth, c.last_depth);
    // Each word on a line of its own.
    if (g.sb.map_nr > 1) EXPECT_EQ(reinterpret_cast<char *>(&g.sb.map[1]) - reinterpret_cast<char *>(&g.sb.map[0]), 64);
  }
  sb_guard g;
  host::fail_allocations(0, 1);
  EXPECT_EQ(sbitmap_init_node(&g.sb, 64, -1, GFP_KERNEL, -1), -ENOMEM);
}

TEST(Sbitmap, GetFillsEveryBitOnceThenFails) {
  sb_guard g;
  ASSERT_EQ(sbitmap_init_node(&g.sb, 200, -1, GFP_KERNEL, -1), 0);
  std::vector<bool> seen(200);
  EXPECT_FALSE(sbitmap_any_bit_set(&g.sb));
  EXPECT_TRUE(sbitmap_any_bit_clear(&g.sb));
  for (int k = 0; k < 200; k++) {
    int nr = sbitmap_get(&g.sb, 150, false);
    ASSERT_GE(nr, 0);
    ASSERT_LT(nr, 200);
    ASSERT_FALSE(seen[nr]);
    seen[nr] = true;
    if (k == 0) EXPECT_EQ(nr, 150);  // the hint itself first
  }
  EXPECT_EQ(sbitmap_weight(&g.sb), 200u);
  EXPECT_TRUE(sbitmap_any_bit_set(&g.sb));
  EXPECT_FALSE(sbitmap_any_bit_clear(&g.sb));
  EXPECT_EQ(sbitmap_get(&g.sb, 0, false), -1);
  EXPECT_EQ(sbitmap_get(&g.sb, 199, true), -1);
}

TEST(Sbitmap, RoundRobinDoesNotWrapWithinAWord) {
  struct {
    bool round_robin;
    unsigned hint;
    int want;
  } cases[] = {
      {false, 10, 0},   // wraps to the free low bits of the hint's word
      {true, 10, -1},   // goes on to the (full) next word instead, never back
      {true, 3, 3},     // a free bit at or after the hint
      {false, 40, 0},   // from a full word: the next word, then word 0 from bit 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rr " << c.round_robin << " hint " << c.hint);
    sb_guard g;
    ASSERT_EQ(sbitmap_init_node(&g.sb, 64, 5, GFP_KERNEL, -1), 0);
    g.sb.map[0].word = ~0x1ful;  // bits 0-4 free
    g.sb.map[1].word = ~0ul;
    EXPECT_EQ(sbitmap_get(&g.sb, c.hint, c.round_robin), c.want);
  }
}

TEST(Sbitmap, ResizeWeightAndLastWord) {
  sb_guard g;
  ASSERT_EQ(sbitmap_init_node(&g.sb, 128, 5, GFP_KERNEL, -1), 0);
  sbitmap_resize(&g.sb, 40);
  EXPECT_EQ(g.sb.depth, 40u);
  EXPECT_EQ(g.sb.map_nr, 2u);
  EXPECT_EQ(g.sb.map[1].depth, 8u);
  for (int k = 0; k < 40; k++) ASSERT_GE(sbitmap_get(&g.sb, 0, false), 0);
  EXPECT_EQ(sbitmap_get(&g.sb, 0, false), -1);
  EXPECT_EQ(sbitmap_weight(&g.sb), 40u);
  // Bits above a word's depth are not counted.
  g.sb.map[1].word |= 0xff00;
  EXPECT_EQ(sbitmap_weight(&g.sb), 40u);
  sbitmap_resize(&g.sb, 128);
  EXPECT_EQ(sbitmap_weight(&g.sb), 48u);
}

// --- Queues ------------------------------------------------------------------

struct sbq_guard {
  sbitmap_queue q{};
  ~sbq_guard() {
    if (q.ws) sbitmap_queue_free(&q);
  }
};

TEST(SbitmapQueue, WakeBatch) {
  struct {
    unsigned depth, batch;
  } cases[] = {{128, 8}, {64, 8}, {63, 7}, {32, 4}, {8, 1}, {7, 1}, {5, 1}, {1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depth);
    sbq_guard g;
    ASSERT_EQ(sbitmap_queue_init_node(&g.q, c.depth, -1, false, GFP_KERNEL, -1), 0);
    EXPECT_EQ(g.q.wake_batch, c.batch);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) EXPECT_EQ(atomic_read(&g.q.ws[i].wait_cnt), static_cast<int>(c.batch));
    EXPECT_EQ(atomic_read(&g.q.wake_index), 0);
    for (unsigned cpu = 0; cpu < 2; cpu++) EXPECT_LT(*per_cpu_ptr(g.q.alloc_hint, cpu), c.depth);
  }
  sbq_guard g;
  ASSERT_EQ(sbitmap_queue_init_node(&g.q, 128, -1, false, GFP_KERNEL, -1), 0);
  sbitmap_queue_resize(&g.q, 20);
  EXPECT_EQ(g.q.wake_batch, 2u);
  EXPECT_EQ(g.q.sb.depth, 20u);
}

TEST(SbitmapQueue, InitFailuresReleaseEverything) {
  for (unsigned after = 0; after < 3; after++) {
    sbq_guard g;
    host::fail_allocations(after, 1);
    EXPECT_EQ(sbitmap_queue_init_node(&g.q, 64, -1, false, GFP_KERNEL, -1), -ENOMEM);
    g.q.ws = nullptr;
    host::stop_failing_allocations();
  }
}

TEST(SbitmapQueue, HintsFollowAllocations) {
  sbq_guard g;
  ASSERT_EQ(sbitmap_queue_init_node(&g.q, 64, -1, false, GFP_KERNEL, -1), 0);
  *per_cpu_ptr(g.q.alloc_hint, 0) = 10;
  EXPECT_EQ(__sbitmap_queue_get(&g.q), 10);
  EXPECT_EQ(*per_cpu_ptr(g.q.alloc_hint, 0), 11u);
  EXPECT_EQ(__sbitmap_queue_get(&g.q), 11);
  *per_cpu_ptr(g.q.alloc_hint, 0) = 10;  // taken: another bit, the hint stays
  EXPECT_EQ(__sbitmap_queue_get(&g.q), 12);
  EXPECT_EQ(*per_cpu_ptr(g.q.alloc_hint, 0), 10u);
  *per_cpu_ptr(g.q.alloc_hint, 0) = 62;  // nr + 1 >= depth - 1: back to 0
  EXPECT_EQ(__sbitmap_queue_get(&g.q), 62);
  EXPECT_EQ(*per_cpu_ptr(g.q.alloc_hint, 0), 0u);
  *per_cpu_ptr(g.q.alloc_hint, 0) = 1000;  // out of range: a new random hint
  int nr = __sbitmap_queue_get(&g.q);
  EXPECT_GE(nr, 0);
  EXPECT_LT(*per_cpu_ptr(g.q.alloc_hint, 0), 64u);
  // Clearing records the bit as the given CPU's hint.
  sbitmap_queue_clear(&g.q, 11, 1);
  EXPECT_EQ(*per_cpu_ptr(g.q.alloc_hint, 1), 11u);
  // Full: -1 and hint 0.
  while (__sbitmap_queue_get(&g.q) >= 0) {
  }
  EXPECT_EQ(*per_cpu_ptr(g.q.alloc_hint, 0), 0u);
  // Round robin: hints move on after every allocation and clears leave them.
  sbq_guard rr;
  ASSERT_EQ(sbitmap_queue_init_node(&rr.q, 16, -1, true, GFP_KERNEL, -1), 0);
  EXPECT_EQ(*per_cpu_ptr(rr.q.alloc_hint, 0), 0u);
  EXPECT_EQ(__sbitmap_queue_get(&rr.q), 0);
  EXPECT_EQ(__sbitmap_queue_get(&rr.q), 1);
  sbitmap_queue_clear(&rr.q, 0, 0);
  EXPECT_EQ(*per_cpu_ptr(rr.q.alloc_hint, 0), 2u);
  EXPECT_EQ(__sbitmap_queue_get(&rr.q), 2);
}

// A waiter as the block layer's tag allocator would queue one: an
// exclusive entry whose wake function records the wake-up.
struct waiter {
  wait_queue_entry entry{};
  int woken = 0;
  const int *count = nullptr;  // sampled at the first wake-up
  int count_at_wake = -1;
  waiter() {
    entry.private_ = this;
    entry.func = [](wait_queue_entry *e, unsigned, int, void *) {
      waiter *w = static_cast<waiter *>(e->private_);
      if (!w->woken++ && w->count) w->count_at_wake = *w->count;
      return 1;
    };
    list_init(&entry.entry);
  }
};

TEST(SbitmapQueue, ClearsWakeOneWaiterPerBatchAndRotate) {
  sbq_guard g;
  ASSERT_EQ(sbitmap_queue_init_node(&g.q, 32, -1, false, GFP_KERNEL, -1), 0);  // batch 4
  for (int k = 0; k < 32; k++) ASSERT_GE(__sbitmap_queue_get(&g.q), 0);
  waiter a, b, c;
  add_wait_queue_exclusive(&g.q.ws[0].wait, &a.entry);
  add_wait_queue_exclusive(&g.q.ws[0].wait, &b.entry);
  add_wait_queue_exclusive(&g.q.ws[3].wait, &c.entry);
  for (int k = 0; k < 3; k++) sbitmap_queue_clear(&g.q, k, 0);
  EXPECT_EQ(a.woken + b.woken, 0);
  EXPECT_EQ(atomic_read(&g.q.ws[0].wait_cnt), 1);
  sbitmap_queue_clear(&g.q, 3, 0);  // the fourth: one waiter, the first queued
  EXPECT_EQ(a.woken, 1);
  EXPECT_EQ(b.woken, 0);
  EXPECT_EQ(atomic_read(&g.q.ws[0].wait_cnt), 4);
  EXPECT_EQ(atomic_read(&g.q.wake_index), 1);
  // Slot 1 has no waiters: the search moves the index on to slot 3.
  for (int k = 4; k < 8; k++) sbitmap_queue_clear(&g.q, k, 0);
  EXPECT_EQ(c.woken, 1);
  EXPECT_EQ(atomic_read(&g.q.wake_index), 4);
  // From slot 4 the next slot with waiters is slot 0 again.
  for (int k = 8; k < 12; k++) sbitmap_queue_clear(&g.q, k, 0);
  EXPECT_EQ(a.woken, 2);  // a again: it never left the queue
  EXPECT_EQ(b.woken, 0);
  // Wake-all: one waiter on every slot that has any.
  sbitmap_queue_wake_all(&g.q);
  EXPECT_EQ(a.woken, 3);
  EXPECT_EQ(c.woken, 2);
  remove_wait_queue(&g.q.ws[0].wait, &a.entry);
  remove_wait_queue(&g.q.ws[0].wait, &b.entry);
  remove_wait_queue(&g.q.ws[3].wait, &c.entry);
  // With nobody waiting, clears leave the counts alone.
  sbitmap_queue_clear(&g.q, 12, 0);
  EXPECT_EQ(atomic_read(&g.q.ws[0].wait_cnt), 4);
}

// --- Two simulated CPUs -----------------------------------------------------------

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

// CPU 0 holds every bit; CPU 1 finds none, queues on the slot the wake
// index names, checks again, and waits; CPU 0 frees bits one at a time.
// The waiter is woken exactly when its slot has seen a wake batch of
// clears, and then finds a free bit.
TEST(SbitmapQueueSmp, WaiterWokenAfterABatchOfClears) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    sbq_guard g;
    ASSERT_EQ(sbitmap_queue_init_node(&g.q, 16, -1, false, GFP_KERNEL, -1), 0);  // batch 2
    for (int k = 0; k < 16; k++) ASSERT_GE(__sbitmap_queue_get(&g.q), 0);
    int clears = 0, got = -2;
    bool queued = false;
    waiter w;
    w.count = &clears;
    second_cpu cpu1(m, [&] {
      int nr = __sbitmap_queue_get(&g.q);
      if (nr < 0) {
        sbitmap_wait_slot *ws = &g.q.ws[atomic_read(&g.q.wake_index)];
        add_wait_queue_exclusive(&ws->wait, &w.entry);
        queued = true;
        nr = __sbitmap_queue_get(&g.q);  // re-check after queueing
        while (nr < 0) {
          if (READ_ONCE(w.woken)) nr = __sbitmap_queue_get(&g.q);
          cpu_relax();
        }
        remove_wait_queue(&ws->wait, &w.entry);
      }
      got = nr;
    });
    while (!queued && !host::cpu_halted(1)) host::yield_to(1);
    for (int k = 0; k < 16 && !host::cpu_halted(1); k++) {
      WRITE_ONCE(clears, clears + 1);  // the clear about to be made
      sbitmap_queue_clear(&g.q, k, 0);
      for (int y = 0; y < 3; y++) host::yield_to(1);
    }
    cpu1.join();
    ASSERT_GE(got, 0) << host::seed_line(seed);
    ASSERT_TRUE(queued) << host::seed_line(seed);
    EXPECT_EQ(w.woken, 1) << host::seed_line(seed);
    EXPECT_EQ(w.count_at_wake, 2) << host::seed_line(seed);  // one wake batch
  }
}

// Both CPUs take and give back bits at once: no bit is ever held twice,
// every bit comes back, and the counts stay consistent.
TEST(SbitmapQueueSmp, ConcurrentGetAndClearNeverShareABit) {
  bool contended = false;
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    sbq_guard g;
    ASSERT_EQ(sbitmap_queue_init_node(&g.q, 24, -1, false, GFP_KERNEL, -1), 0);
    std::vector<int> owner(24, -1);
    bool clash = false;
    int failures = 0;
    auto run = [&](int cpu) {
      std::vector<int> held;
      for (int step = 0; step < 300; step++) {
        if (held.size() < 14 && (step % 3 != 2 || held.empty())) {
          int nr = __sbitmap_queue_get(&g.q);
          if (nr < 0) {
            failures++;
            continue;
          }
          if (owner[nr] != -1) clash = true;
          owner[nr] = cpu;
          held.push_back(nr);
        } else {
          int nr = held.front();
          held.erase(held.begin());
          owner[nr] = -1;
          sbitmap_queue_clear(&g.q, nr, cpu);
        }
      }
      for (int nr : held) {
        owner[nr] = -1;
        sbitmap_queue_clear(&g.q, nr, cpu);
      }
    };
    second_cpu cpu1(m, [&] { run(1); });
    run(0);
    cpu1.join();
    EXPECT_FALSE(clash) << host::seed_line(seed);
    EXPECT_EQ(sbitmap_weight(&g.q.sb), 0u) << host::seed_line(seed);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) EXPECT_EQ(atomic_read(&g.q.ws[i].wait_cnt), 3);
    contended |= failures > 0;
  }
  EXPECT_TRUE(contended) << "no seed ran the bitmap full";
}

}  // namespace
