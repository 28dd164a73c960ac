// The real-time CPU priority map: the level of each priority, which levels
// a task searches, the lowest level winning, the allowed CPUs filtering the
// answer, and a search racing a CPU's level change always finding the CPU
// at one of its two levels.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/sched.h>

#include "../../../kernel/sched/sched.h"

namespace {

using namespace varnu;

struct map_fixture {
  cpupri cp{};
  map_fixture() {
    nr_cpu_ids = 2;
    __cpu_possible_mask = cpumask{{3}};
    EXPECT_EQ(cpupri_init(&cp), 0);
  }
  ~map_fixture() { cpupri_cleanup(&cp); }

  // The CPUs at each level, checked against the counts.
  std::vector<std::pair<int, unsigned long>> occupied() const {
    std::vector<std::pair<int, unsigned long>> out;
    for (int l = 0; l < CPUPRI_NR_LEVELS; l++) {
      unsigned long bits = cp.levels[l].mask.bits[0];
      EXPECT_EQ(static_cast<unsigned>(atomic_read(&cp.levels[l].count)), cpumask_weight(&cp.levels[l].mask))
          << "level " << l;
      if (bits) out.emplace_back(l, bits);
    }
    return out;
  }
};

task_struct *task(task_struct &t, int prio, unsigned long allowed = 3) {
  t = task_struct{};
  t.prio = prio;
  t.cpus_allowed = cpumask{{allowed}};
  t.allowed_count = static_cast<int>(cpumask_weight(&t.cpus_allowed));
  return &t;
}

TEST(CpuPri, InitLeavesEveryCpuOutsideTheMap) {
  map_fixture f;
  EXPECT_EQ(f.cp.cpu_level[0], -1);
  EXPECT_EQ(f.cp.cpu_level[1], -1);
  EXPECT_TRUE(f.occupied().empty());
  // A failed allocation leaves the map without its array.
  cpupri other{};
  host::fail_allocations(0);
  EXPECT_EQ(cpupri_init(&other), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(other.cpu_level, nullptr);
}

TEST(CpuPri, LevelOfEachPriority) {
  struct {
    int prio, level;
  } const cases[] = {
      {140, 0},                         // idle
      {139, 1}, {120, 1}, {100, 1},     // normal work
      {99, 2},  {50, 51}, {1, 100}, {0, 101},  // real-time, most urgent highest
  };
  map_fixture f;
  int prev = -1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.prio);
    cpupri_set(&f.cp, 1, c.prio);
    EXPECT_EQ(f.cp.cpu_level[1], c.level);
    // Only the new level holds the CPU: the old one gave it up.
    auto occ = f.occupied();
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(occ[0], std::make_pair(c.level, 2ul));
    prev = c.level;
  }
  (void)prev;
  // -1 takes it out of the map.
  cpupri_set(&f.cp, 1, -1);
  EXPECT_EQ(f.cp.cpu_level[1], -1);
  EXPECT_TRUE(f.occupied().empty());
  // A priority whose level lies past the last one is fatal.
  EXPECT_TRUE(host::catch_bug([&] { cpupri_set(&f.cp, 1, -2); }).has_value());
  EXPECT_TRUE(f.occupied().empty());
}

TEST(CpuPri, RepeatedAndRemovingSetsChangeNothing) {
  map_fixture f;
  // Removing a CPU that is not in the map.
  cpupri_set(&f.cp, 0, -1);
  EXPECT_TRUE(f.occupied().empty());
  EXPECT_EQ(f.cp.cpu_level[0], -1);
  // The same level twice (two priorities of one level too) counts once.
  cpupri_set(&f.cp, 0, 120);
  cpupri_set(&f.cp, 0, 120);
  cpupri_set(&f.cp, 0, 105);
  auto occ = f.occupied();
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0], std::make_pair(1, 1ul));
  EXPECT_EQ(atomic_read(&f.cp.levels[1].count), 1);
  // Both CPUs at one level.
  cpupri_set(&f.cp, 1, 110);
  EXPECT_EQ(atomic_read(&f.cp.levels[1].count), 2);
  EXPECT_EQ(f.cp.levels[1].mask.bits[0], 3ul);
}

// Which levels a task searches: one other CPU sits at the level of
// `cpu_prio`; the task finds it only if that level is below its own.
TEST(CpuPri, SearchRangeOfEachTaskPriority) {
  struct {
    int cpu_prio, task_prio, found;
  } const cases[] = {
      // A normal task looks for idle CPUs only.
      {140, 120, 1}, {120, 120, 0}, {130, 100, 0},
      // An idle-priority task and a deadline-priority one search nothing.
      {140, 140, 0}, {140, -1, 0},
      // Real-time priority 99 (least urgent) searches levels 0 and 1.
      {140, 99, 1}, {120, 99, 1}, {99, 99, 0}, {98, 99, 0},
      {99, 98, 1},
      // Real-time priority 0 searches levels 0 to 100.
      {1, 0, 1}, {0, 0, 0},
      {50, 49, 1}, {50, 50, 0}, {49, 50, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "cpu at " << c.cpu_prio << ", task at " << c.task_prio);
    map_fixture f;
    cpupri_set(&f.cp, 1, c.cpu_prio);
    task_struct t;
    cpumask lowest{{0}};
    EXPECT_EQ(cpupri_find(&f.cp, task(t, c.task_prio), nullptr), c.found);
    EXPECT_EQ(cpupri_find(&f.cp, task(t, c.task_prio), &lowest), c.found);
    if (c.found) EXPECT_EQ(lowest.bits[0], 2ul);
  }
  // The task's level itself past the last one is fatal.
  map_fixture f;
  task_struct t;
  EXPECT_TRUE(host::catch_bug([&] { cpupri_find(&f.cp, task(t, -2), nullptr); }).has_value());
}

// CPU 0 and CPU 1 at two levels; the mask holds the CPUs of the lowest
// level the task may use.
TEST(CpuPri, LowestAllowedLevelWins) {
  struct {
    int prio0, prio1, task_prio;
    unsigned long allowed;
    int found;
    unsigned long mask;
  } const cases[] = {
      // An idle CPU before one running normal work, before less urgent
      // real-time work.
      {120, 140, 10, 3, 1, 2},
      {140, 120, 10, 3, 1, 1},
      {30, 120, 10, 3, 1, 2},
      {30, 60, 10, 3, 1, 2},
      {140, 140, 10, 3, 1, 3},
      {120, 120, 10, 3, 1, 3},
      // A level whose CPUs the task may not use is passed over.
      {140, 120, 10, 2, 1, 2},
      {140, 30, 10, 2, 1, 2},
      // ... and none left: nothing found.
      {140, 5, 10, 2, 0, 0},
      {5, 140, 10, 1, 0, 0},
      // Nothing less urgent than the task anywhere.
      {20, 10, 20, 3, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.prio0 << "/" << c.prio1 << " task " << c.task_prio << " allowed "
                                    << c.allowed);
    map_fixture f;
    cpupri_set(&f.cp, 0, c.prio0);
    cpupri_set(&f.cp, 1, c.prio1);
    task_struct t;
    cpumask lowest{{0}};
    EXPECT_EQ(cpupri_find(&f.cp, task(t, c.task_prio, c.allowed), &lowest), c.found);
    if (c.found) EXPECT_EQ(lowest.bits[0], c.mask);
    EXPECT_EQ(cpupri_find(&f.cp, task(t, c.task_prio, c.allowed), nullptr), c.found);
  }
}

// CPU 1 moves its own map entry up and down between levels while CPU 0
// searches for a most urgent task.  While the level rises the CPU is
// published at the new level before it leaves the old one, so every search
// that no falling change overlapped must find CPU 1, whichever
// interleaving the seed picks.  (A falling change may be missed; the
// callers re-check under locks.)
TEST(CpuPri, SearchDuringARiseAlwaysFindsTheCpu) {
  for (u32 seed : host::seeds(8)) {
    SCOPED_TRACE(seed);
    host::machine m(seed);
    struct state {
      map_fixture f;
      unsigned falls = 0;  // odd while a falling change is under way
      bool done = false;
    } st;
    cpupri_set(&st.f.cp, 1, 140);
    thread_stack_head head{};
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *arg) {
      auto *s = static_cast<state *>(arg);
      // Rises through idle, normal work and real-time levels, then one
      // fall back to idle.
      static constexpr int rising[] = {120, 99, 50, 3};
      for (int i = 0; i < 60; i++) {
        for (int p : rising) cpupri_set(&s->f.cp, 1, p);
        smp_store_release(&s->falls, s->falls + 1);
        cpupri_set(&s->f.cp, 1, 140);
        smp_store_release(&s->falls, s->falls + 1);
      }
      smp_store_release(&s->done, true);
    }, &st);
    task_struct t;
    task(t, 0, 2);
    int misses = 0, searches = 0;
    while (!smp_load_acquire(&st.done)) {
      unsigned f1 = smp_load_acquire(&st.falls);
      cpumask lowest{{0}};
      int found = cpupri_find(&st.f.cp, &t, &lowest);
      unsigned f2 = smp_load_acquire(&st.falls);
      if (f1 == f2 && !(f1 & 1)) {
        if (!found || lowest.bits[0] != 2ul) misses++;
        searches++;
      }
      host::yield();
    }
    while (!host::cpu_halted(1)) host::yield_to(1);
    EXPECT_EQ(misses, 0) << "of " << searches << " searches";
    EXPECT_GT(searches, 10);
  }
}

}  // namespace
