// Per-CPU counters on the two simulated CPUs: the fold at the batch (both
// signs, 64-bit amounts), the rough and exact reads, the comparison that
// sums only when the rough count is too close to decide, set, the fold of
// a dead CPU's deltas, and both CPUs plus an interrupt adding at once.
#include <functional>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/percpu_counter.h>

namespace {

using namespace varnu;

// Runs fn on CPU 1 until it returns.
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

// Both CPUs online for the test's duration.
struct both_online {
  unsigned long saved = __cpu_online_mask.bits[0];
  both_online() { __cpu_online_mask.bits[0] = 3; }
  ~both_online() { __cpu_online_mask.bits[0] = saved; }
};

struct counter {
  percpu_counter c{};
  explicit counter(s64 v = 0) { EXPECT_EQ(percpu_counter_init(&c, v, GFP_KERNEL), 0); }
  ~counter() { percpu_counter_destroy(&c); }
  s32 &delta(int cpu) { return *per_cpu_ptr(c.counters, cpu); }
};

TEST(PercpuCounter, ThirtyOneAddsStayLocalAndTheThirtySecondFolds) {
  counter k(100);
  for (int i = 0; i < 31; i++) __percpu_counter_add(&k.c, 1, 32);
  EXPECT_EQ(k.c.count, 100);
  EXPECT_EQ(k.delta(0), 31);
  EXPECT_EQ(percpu_counter_read(&k.c), 100);
  EXPECT_EQ(percpu_counter_sum(&k.c), 131);
  __percpu_counter_add(&k.c, 1, 32);
  EXPECT_EQ(k.c.count, 132);
  EXPECT_EQ(k.delta(0), 0);
}

TEST(PercpuCounter, AddFoldsWhenTheLocalSumReachesTheBatchEitherWay) {
  struct {
    s32 delta;
    s64 amount;
    s32 batch;
    s64 count_after;  // from 0
    s32 delta_after;
  } const cases[] = {
      {0, -31, 32, 0, -31},
      {-31, -1, 32, -32, 0},
      {-31, 62, 32, 0, 31},        // -31 + 62 = 31: still below the batch
      {31, -62, 32, 0, -31},
      {5, 1000, 32, 1005, 0},
      {-5, -(1LL << 40), 32, -(1LL << 40) - 5, 0},  // 64-bit amounts fold whole
      {0, 1, 0, 1, 0},             // batch 0: every add folds
      {3, 4, 8, 0, 7},
      {3, 5, 8, 8, 0},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << t.delta << " + " << t.amount << " batch " << t.batch);
    counter k;
    k.delta(0) = t.delta;
    __percpu_counter_add(&k.c, t.amount, t.batch);
    EXPECT_EQ(k.c.count, t.count_after);
    EXPECT_EQ(k.delta(0), t.delta_after);
    EXPECT_EQ(percpu_counter_sum(&k.c), t.delta + t.amount) << "nothing lost";
  }
}

TEST(PercpuCounter, ReadsSetAndTheOnlineSum) {
  counter k(-5);
  EXPECT_EQ(percpu_counter_read(&k.c), -5);
  EXPECT_EQ(percpu_counter_read_positive(&k.c), 0);
  k.delta(0) = 3;
  k.delta(1) = 10;
  EXPECT_EQ(percpu_counter_sum(&k.c), -2) << "CPU 1 is offline: its delta is not summed";
  EXPECT_EQ(percpu_counter_sum_positive(&k.c), 0);
  {
    both_online on;
    EXPECT_EQ(percpu_counter_sum(&k.c), 8);
    EXPECT_EQ(percpu_counter_sum_positive(&k.c), 8);
  }
  percpu_counter_set(&k.c, 7);
  EXPECT_EQ(k.c.count, 7);
  EXPECT_EQ(k.delta(0), 0);
  EXPECT_EQ(k.delta(1), 0) << "set clears every possible CPU";
  percpu_counter_inc(&k.c);
  percpu_counter_sub(&k.c, 3);
  percpu_counter_dec(&k.c);
  EXPECT_EQ(percpu_counter_sum(&k.c), 4);
  EXPECT_EQ(percpu_counter_batch, 32);
}

// CPU 1's delta makes the exact value differ from the rough one, so the
// result shows whether the comparison summed.
TEST(PercpuCounter, CompareSumsOnlyWhenTheRoughCountIsClose) {
  struct {
    unsigned long online;
    s64 count;
    s32 cpu1;
    s64 rhs;
    int expect;
  } const cases[] = {
      {3, 1000, -2000, 0, 1},   // 1000 > 32 x 2: decided without summing
      {3, -1000, 2000, 0, -1},
      {3, 65, -65, 0, 1},       // just outside the slack
      {3, 64, -64, 0, 0},       // at the slack: the exact sum, 0
      {3, 10, -20, 0, -1},
      {3, 10, 20, 30, 0},
      {3, 500, 1, 501, 0},
      {1, 40, -100, 0, 1},      // one CPU online: the slack is 32
      {1, 30, -100, 0, 1},      // within it: summed, but CPU 1 is offline
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << "online " << t.online << " count " << t.count << " cpu1 " << t.cpu1
                                    << " rhs " << t.rhs);
    const unsigned long saved = __cpu_online_mask.bits[0];
    __cpu_online_mask.bits[0] = t.online;
    counter k(t.count);
    k.delta(1) = t.cpu1;
    EXPECT_EQ(__percpu_counter_compare(&k.c, t.rhs, 32), t.expect);
    EXPECT_EQ(percpu_counter_compare(&k.c, t.rhs), t.expect);
    __cpu_online_mask.bits[0] = saved;
  }
}

TEST(PercpuCounter, InitFailsCleanlyAndDestroyOfAnUninitialisedCounterIsHarmless) {
  percpu_counter c{};
  percpu_counter_destroy(&c);
  host::fail_allocations(0);
  EXPECT_EQ(percpu_counter_init(&c, 5, GFP_KERNEL), -ENOMEM);
  EXPECT_FALSE(percpu_counter_initialized(&c));
  percpu_counter_destroy(&c);
  // A failed counter is not listed: a dead CPU's fold does not touch it.
  percpu_counter_cpu_dead(1);
}

TEST(PercpuCounter, ADeadCpusDeltasAreFoldedIntoEveryListedCounter) {
  counter a(1), b(2);
  a.delta(1) = 7;
  b.delta(1) = -3;
  a.delta(0) = 4;
  {
    counter gone;  // destroyed before the fold: no longer listed
    gone.delta(1) = 9;
  }
  EXPECT_EQ(percpu_counter_cpu_dead(1), 0);
  EXPECT_EQ(a.c.count, 8);
  EXPECT_EQ(a.delta(1), 0);
  EXPECT_EQ(a.delta(0), 4) << "the live CPU keeps its delta";
  EXPECT_EQ(b.c.count, -1);
  EXPECT_EQ(b.delta(1), 0);
  EXPECT_EQ(percpu_counter_batch, 32);
  EXPECT_EQ(compute_batch_value(1), 0);
  EXPECT_EQ(percpu_counter_batch, 32) << "max(32, 2 x online CPUs)";
}

constexpr unsigned IRQ_LINE = 3;

// CPU 0 adds 3 and CPU 1 subtracts 1, 200 times each, under seeded
// interleavings, while CPU 1 also raises an interrupt on CPU 0 now and
// then, whose handler adds 1000: the exact sum afterwards counts
// everything, and the rough value is within the batch per CPU.
TEST(PercpuCounter, BothCpusAndAnInterruptAddAtOnce) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    both_online on;
    counter k(0);
    int irqs = 0;
    host::set_irq_handler(IRQ_LINE, [&] {
      host::lower_irq(0, IRQ_LINE);
      irqs++;
      __percpu_counter_add(&k.c, 1000, 32);
    });
    set_c0_status(0x100u << IRQ_LINE);
    local_irq_enable();
    second_cpu cpu1(m, [&] {
      for (int i = 0; i < 200; i++) {
        percpu_counter_add(&k.c, -1);
        if (i % 50 == 0) host::raise_irq(0, IRQ_LINE);
      }
    });
    for (int i = 0; i < 200; i++) percpu_counter_add(&k.c, 3);
    cpu1.join();
    local_irq_disable();
    EXPECT_GE(irqs, 1) << host::seed_line(seed);
    const s64 expect = 400 + 1000 * irqs;
    EXPECT_EQ(percpu_counter_sum(&k.c), expect) << host::seed_line(seed);
    const s64 rough = percpu_counter_read(&k.c);
    EXPECT_LE(rough > expect ? rough - expect : expect - rough, 2 * 32) << host::seed_line(seed);
  }
}

}  // namespace
