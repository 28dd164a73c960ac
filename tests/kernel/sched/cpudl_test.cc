// The deadline CPU heap: the CPU with the latest deadline on top through
// inserts, updates both ways and removals (checked against a model on a
// heap wider than the board, deadlines straddling the 64-bit wrap), the
// set of CPUs with no deadline work, and the CPU a task is sent to.
#include <map>
#include <random>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/sched.h>

#include "../../../kernel/sched/sched.h"

namespace {

using namespace varnu;

struct heap_fixture {
  cpudl cp{};
  explicit heap_fixture(unsigned cpus = 2) {
    nr_cpu_ids = cpus;
    __cpu_possible_mask = cpumask{{3}};
    __cpu_present_mask = cpumask{{3}};
    EXPECT_EQ(cpudl_init(&cp), 0);
    // A domain wider than the board's two CPUs: the index entries of the
    // extra ids start outside the heap as the possible ones do.
    for (unsigned c = 2; c < cpus; c++) cp.slots[c].pos = -1;
  }
  ~heap_fixture() {
    cpudl_cleanup(&cp);
    nr_cpu_ids = 2;
  }
  int top() const { return cp.size ? cp.slots[0].cpu : -1; }
  bool free_cpu(int cpu) const { return (cp.no_deadline_cpus.bits[0] >> cpu) & 1; }
};

task_struct *task(task_struct &t, u64 deadline, unsigned long allowed = 3) {
  t = task_struct{};
  t.prio = -1;
  t.dl.deadline = deadline;
  t.cpus_allowed = cpumask{{allowed}};
  t.allowed_count = static_cast<int>(cpumask_weight(&t.cpus_allowed));
  return &t;
}

TEST(CpuDl, InitStartsEmpty) {
  heap_fixture f;
  EXPECT_EQ(f.cp.size, 0);
  EXPECT_EQ(f.cp.slots[0].pos, -1);
  EXPECT_EQ(f.cp.slots[1].pos, -1);
  EXPECT_TRUE(cpumask_empty(&f.cp.no_deadline_cpus));
  cpudl other{};
  host::fail_allocations(0);
  EXPECT_EQ(cpudl_init(&other), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(other.slots, nullptr);
}

TEST(CpuDl, UpdatesMoveACpuBothWaysAndClearingPromotes) {
  heap_fixture f;
  cpudl_set_freecpu(&f.cp, 0);
  cpudl_set_freecpu(&f.cp, 1);
  cpudl_set(&f.cp, 0, 100);
  EXPECT_FALSE(f.free_cpu(0)) << "a CPU with deadline work is not free";
  EXPECT_TRUE(f.free_cpu(1));
  cpudl_set(&f.cp, 1, 200);
  EXPECT_EQ(f.cp.size, 2);
  EXPECT_EQ(f.top(), 1);
  // An earlier deadline moves CPU 1 down, a later one back to the top.
  cpudl_set(&f.cp, 1, 50);
  EXPECT_EQ(f.top(), 0);
  EXPECT_EQ(f.cp.slots[1].pos, 1);
  cpudl_set(&f.cp, 1, 300);
  EXPECT_EQ(f.top(), 1);
  EXPECT_EQ(f.cp.slots[0].pos, 1);
  // Later again for the top, earlier for the other: nothing moves.
  cpudl_set(&f.cp, 1, 400);
  cpudl_set(&f.cp, 0, 10);
  EXPECT_EQ(f.top(), 1);
  // Clearing the top promotes the next latest and marks the CPU free.
  cpudl_clear(&f.cp, 1);
  EXPECT_EQ(f.cp.size, 1);
  EXPECT_EQ(f.top(), 0);
  EXPECT_EQ(f.cp.slots[0].deadline, 10u);
  EXPECT_EQ(f.cp.slots[0].pos, 0);
  EXPECT_EQ(f.cp.slots[1].pos, -1);
  EXPECT_TRUE(f.free_cpu(1));
  // Clearing a CPU that is not in the heap changes nothing and does not
  // mark it free.
  cpudl_clear_freecpu(&f.cp, 1);
  cpudl_clear(&f.cp, 1);
  EXPECT_EQ(f.cp.size, 1);
  EXPECT_EQ(f.top(), 0);
  EXPECT_FALSE(f.free_cpu(1));
  cpudl_clear(&f.cp, 0);
  EXPECT_EQ(f.cp.size, 0);
  EXPECT_TRUE(f.free_cpu(0));
}

TEST(CpuDl, LaterIsWrapSafeAndAnEqualNewcomerRisesPastItsParent) {
  heap_fixture f;
  // 0x10 lies after 2^64 - 16.
  cpudl_set(&f.cp, 0, 0x10);
  cpudl_set(&f.cp, 1, ~0ull - 15);
  EXPECT_EQ(f.top(), 0);
  cpudl_clear(&f.cp, 0);
  cpudl_clear(&f.cp, 1);
  // Sifting up passes a parent with an equal deadline; sifting down never
  // passes an equal child.
  cpudl_set(&f.cp, 0, 100);
  cpudl_set(&f.cp, 1, 100);
  EXPECT_EQ(f.top(), 1);
  cpudl_set(&f.cp, 1, 100);
  EXPECT_EQ(f.top(), 1);
}

// Where a task with deadline 150 goes, CPU 0 and CPU 1 holding the given
// deadlines (0 = no deadline work, marked free).
TEST(CpuDl, FindPrefersAFreeCpuThenTheHeapTop) {
  struct {
    u64 dl0, dl1;
    unsigned long allowed;
    bool with_mask;
    int best;
    unsigned long mask;
  } const cases[] = {
      // A free allowed CPU wins when a mask is given...
      {0, 200, 3, true, 0, 1},
      {0, 0, 3, true, 0, 3},
      // ... and is not considered without one: only the top counts.
      {0, 200, 3, false, 1, 0},
      {0, 100, 3, false, -1, 0},
      // The top runs a later deadline than the task's.
      {100, 200, 3, true, 1, 2},
      {100, 200, 2, true, 1, 2},
      // ... an equal or earlier one: no CPU.
      {100, 150, 3, true, -1, 0},
      {100, 120, 3, false, -1, 0},
      // The top and the free CPU outside the allowed CPUs.
      {100, 200, 1, true, -1, 0},
      {0, 200, 1, true, 0, 1},
      {200, 0, 1, true, 0, 1},
      {0, 100, 2, true, -1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.dl0 << "/" << c.dl1 << " allowed " << c.allowed << " mask " << c.with_mask);
    heap_fixture f;
    const u64 dls[2] = {c.dl0, c.dl1};
    for (int cpu = 0; cpu < 2; cpu++) {
      if (dls[cpu])
        cpudl_set(&f.cp, cpu, dls[cpu]);
      else
        cpudl_set_freecpu(&f.cp, cpu);
    }
    task_struct t;
    cpumask later{{0}};
    EXPECT_EQ(cpudl_find(&f.cp, task(t, 150, c.allowed), c.with_mask ? &later : nullptr), c.best);
    if (c.with_mask && c.best >= 0) EXPECT_EQ(later.bits[0], c.mask);
  }
}

// Random inserts, updates and removals on a 16-CPU heap against a model:
// the heap order, the index, the top and the free marks after every step.
TEST(CpuDl, RandomOperationsKeepHeapAndIndexConsistent) {
  constexpr unsigned CPUS = 16;
  for (u32 seed : host::seeds(4)) {
    SCOPED_TRACE(seed);
    host::machine m(seed);
    heap_fixture f(CPUS);
    std::mt19937 rng(seed);
    std::map<int, u64> model;
    // Deadlines straddle the wrap of the 64-bit clock; few distinct values
    // so that ties are common.
    const u64 base = ~0ull - 40;
    for (int step = 0; step < 2000; step++) {
      int cpu = static_cast<int>(rng() % CPUS);
      if (rng() % 3 == 0) {
        bool was_in = model.erase(cpu) != 0;
        if (!was_in) f.cp.no_deadline_cpus.bits[0] &= ~(1ul << cpu);
        cpudl_clear(&f.cp, cpu);
        EXPECT_EQ(f.free_cpu(cpu), was_in) << "step " << step;
      } else {
        u64 dl = base + rng() % 80;
        model[cpu] = dl;
        cpudl_set(&f.cp, cpu, dl);
        EXPECT_FALSE(f.free_cpu(cpu));
      }
      host::take_warnings();  // the ids past the board's two are not present
      ASSERT_EQ(f.cp.size, static_cast<int>(model.size())) << "step " << step;
      for (int i = 0; i < f.cp.size; i++) {
        const cpudl_slot &s = f.cp.slots[i];
        ASSERT_EQ(f.cp.slots[s.cpu].pos, i) << "step " << step;
        ASSERT_EQ(model.at(s.cpu), s.deadline) << "step " << step;
        if (i) ASSERT_FALSE(dl_time_before(f.cp.slots[(i - 1) / 2].deadline, s.deadline)) << "step " << step;
      }
      for (unsigned c = 0; c < CPUS; c++)
        if (!model.count(static_cast<int>(c))) ASSERT_EQ(f.cp.slots[c].pos, -1) << "step " << step;
      if (!model.empty()) {
        u64 latest = model.begin()->second;
        for (auto &e : model)
          if (dl_time_before(latest, e.second)) latest = e.second;
        ASSERT_EQ(f.cp.slots[0].deadline, latest) << "step " << step;
      }
    }
  }
}

}  // namespace
