// The fair class: weight arithmetic, the tunables, slices, the preemption
// test and placement as tables; CPU-bound tasks sharing a CPU by weight on
// the host port's simulated machine with a 1 ms tick.
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// Virtual time accrued for `delta` ns of run time at weight `w`.
u64 vdelta(u64 delta, u32 w) {
  fair_weight lw{w, 0};
  return w == 1024 ? delta : __calc_delta(delta, 1024, &lw);
}

TEST(Fair, VirtualTimeByWeight) {
  struct c {
    int nice;
    u64 delta;
    double want;  // virtual ns
  };
  // The expectations are delta x 1024 / weight in exact arithmetic; the
  // cached inverse may be off by one part in 2^32/weight.
  constexpr c cases[] = {
      {0, 1000000, 1000000.0},
      {-20, 88761000, 1024000.0},
      {19, 1000000, 1000000.0 * 1024 / 15},  // about 68.3 times
      {5, 335000, 1024000.0},
      {-1, 0x100000000ull, 0x100000000ull * 1024.0 / 1277},  // the high half of delta
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.nice);
    u32 w = sched_prio_to_weight[k.nice + 20];
    double got = static_cast<double>(vdelta(k.delta, w));
    EXPECT_NEAR(got, k.want, k.want * 1e-6 + 1);
  }
  // The table's ends and middle.
  EXPECT_EQ(sched_prio_to_weight[0], 88761u);
  EXPECT_EQ(sched_prio_to_wmult[0], 48388u);
  EXPECT_EQ(sched_prio_to_weight[20], 1024u);
  EXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
  EXPECT_EQ(sched_prio_to_weight[39], 15u);
  EXPECT_EQ(sched_prio_to_wmult[39], 286331153u);
  // The on-demand inverse, and the all-ones inverse of weight 0.
  fair_weight lw{3, 0};
  __calc_delta(1, 1024, &lw);
  EXPECT_EQ(lw.weight_inverse, 0xffffffffu / 3);
  fair_weight z{0, 0};
  __calc_delta(1, 1024, &z);
  EXPECT_EQ(z.weight_inverse, 0xffffffffu);
}

TEST(Fair, TunablesFollowTheOnlineCpus) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  struct c {
    unsigned online;  // mask
    unsigned scaling;
    u32 latency, min_gran, wakeup_gran;
  };
  constexpr c cases[] = {
      {1, 1, 6000000, 750000, 1000000},
      {3, 1, 12000000, 1500000, 2000000},
      {3, 2, 12000000, 1500000, 2000000},
      {3, 0, 6000000, 750000, 1000000},
      {1, 2, 6000000, 750000, 1000000},
  };
  unsigned saved = sysctl_sched_tunable_scaling;
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << "online " << k.online << " scaling " << k.scaling);
    __cpu_online_mask = cpumask{{k.online}};
    sysctl_sched_tunable_scaling = k.scaling;
    update_sysctl();
    EXPECT_EQ(sysctl_sched_latency, k.latency);
    EXPECT_EQ(sysctl_sched_min_granularity, k.min_gran);
    EXPECT_EQ(sysctl_sched_wakeup_granularity, k.wakeup_gran);
  }
  sysctl_sched_tunable_scaling = saved;
  __cpu_online_mask = cpumask{{1}};
  update_sysctl();
}

// Slices, the preemption test, placement and the pick order on CPU 1's
// queue with hand-made entities (two CPUs online: 12 ms, 1.5 ms, 2 ms).
class FairQueue : public testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<host::machine>(1);
    h_ = std::make_unique<sched_harness>(*m_, harness_options{.two_cpus = true, .tick = false, .stoppers = false});
    cfs_ = &cpu_rq(1)->cfs;
  }
  void TearDown() override {
    h_.reset();
    m_.reset();
  }
  // A task record on CPU 1 that is not queued anywhere.
  task_struct *task(int nice = 0) {
    auto t = std::make_unique<task_struct>();
    sched_harness::init_task_fields(t.get(), "e", PF_KTHREAD);
    t->nice_prio = NICE_TO_PRIO(nice);
    set_load_weight(t.get());
    t->stack = &head_;
    head_.cpu = 1;
    tasks_.push_back(std::move(t));
    return tasks_.back().get();
  }
  std::unique_ptr<host::machine> m_;
  std::unique_ptr<sched_harness> h_;
  cfs_rq *cfs_ = nullptr;
  thread_stack_head head_{};
  std::vector<std::unique_ptr<task_struct>> tasks_;
};

TEST_F(FairQueue, SlicesAndPeriods) {
  EXPECT_EQ(sysctl_sched_latency, 12000000u);
  struct c {
    u32 queued;       // equal-weight entities on the queue (all nice 0)
    bool self_queued; // the measured entity is one of them
    u64 want;
  };
  constexpr c cases[] = {
      {2, true, 6000000},
      {8, true, 1500000},             // 12 ms over 8
      {9, true, 1500000},             // 9 x 1.5 ms over 9
      {1, false, 6000000},            // not queued: one more entity, weight added
      {8, false, 13500000 / 9},       // 9 counted: period 13.5 ms
  };
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << k.queued << (k.self_queued ? " queued" : " not queued"));
    fair_weight saved = cfs_->load;
    cfs_->load = fair_weight{1024 * k.queued, 0};
    task_struct *t = task();
    t->se.on_queue = k.self_queued;
    u64 got = sched_slice(k.queued, &t->se);
    // The cached inverse loses a few parts in a million.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(k.want), k.want * 1e-6 + 2);
    cfs_->load = saved;
    t->se.on_queue = 0;
  }
  // A heavier entity gets the larger share of the period.
  cfs_->load = fair_weight{1024 + 335, 0};
  task_struct *a = task(0);
  a->se.on_queue = 1;
  EXPECT_NEAR(static_cast<double>(sched_slice(2, &a->se)), 12e6 * 1024 / 1359, 12.0);
  a->se.on_queue = 0;
  cfs_->load = fair_weight{0, 0};
}

TEST_F(FairQueue, WakeupPreemptionNeedsMoreThanTheGranularity) {
  struct c {
    int nice;    // of the woken entity (its granularity scales with it)
    s64 lead;    // curr.vruntime - woken.vruntime, relative to the woken one's gran
    int want;
  };
  constexpr c cases[] = {
      {0, 1, 1}, {0, 0, 0}, {0, -1999999, 0}, {0, -2000000, -1}, {0, -2000001, -1},
      {-5, 1, 1}, {-5, 0, 0}, {10, 1, 1}, {10, 0, 0},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << "nice " << k.nice << " lead gran" << (k.lead >= 0 ? "+" : "") << k.lead);
    task_struct *curr = task(0), *woken = task(k.nice);
    u32 gran = wakeup_gran(&woken->se);
    if (k.nice == 0) EXPECT_EQ(gran, 2000000u);
    woken->se.vruntime = 0xfffffffffff00000ull + 5;  // across the wrap
    curr->se.vruntime = woken->se.vruntime + static_cast<u64>(static_cast<s64>(gran) + k.lead);
    EXPECT_EQ(wakeup_preempt_entity(&curr->se, &woken->se), k.want);
  }
}

TEST_F(FairQueue, WakeUpPlacementBoundsTheSleeperCredit) {
  u64 min = cfs_->min_vruntime = 100000000000ull;
  struct c {
    s64 slept_behind;  // min_vruntime - vruntime before the wake-up
    s64 want_behind;
  };
  constexpr c cases[] = {
      {1000, 1000},                  // a short sleeper keeps its place
      {6000000, 6000000},
      {6000001, 6000000},            // pulled up: the credit is half the latency
      {1000000000000, 6000000},
      {-5000000, -5000000},          // ahead of the floor stays ahead
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.slept_behind);
    task_struct *t = task();
    t->se.vruntime = min - static_cast<u64>(k.slept_behind);
    place_entity(cfs_, &t->se, false);
    EXPECT_EQ(static_cast<s64>(min - t->se.vruntime), k.want_behind);
  }
  // Fork placement: one virtual slice after the floor (the queue empty: a
  // whole period for the only entity).
  task_struct *f = task();
  f->se.vruntime = 0;
  place_entity(cfs_, &f->se, true);
  EXPECT_NEAR(static_cast<double>(f->se.vruntime - min), 12e6, 12.0);
}

TEST_F(FairQueue, TimelineOrderAcrossTheWrapAndTies) {
  // min_vruntime starts 2^20 below the wrap.
  EXPECT_EQ(cfs_->min_vruntime, 0xfffffffffff00000ull);
  u64 base = cfs_->min_vruntime;
  // Virtual times on both sides of the wrap, with a tie.
  const u64 offs[] = {0x200000, 0, 0x100000, 0x80000, 0x100000, 0x180000};
  std::vector<task_struct *> ts;
  for (u64 o : offs) {
    task_struct *t = task();
    t->se.vruntime = base + o;
    __enqueue_entity(cfs_, &t->se);
    ts.push_back(t);
  }
  // Expected order: by offset, the tie in insertion order.
  const int order[] = {1, 3, 2, 4, 5, 0};
  for (int i : order) {
    fair_entity *first = __pick_first_entity(cfs_);
    ASSERT_EQ(first, &ts[i]->se) << "expected entity " << i;
    __dequeue_entity(cfs_, first);
  }
  EXPECT_EQ(__pick_first_entity(cfs_), nullptr);
  // The floor follows the leftmost entity across the wrap and never goes back.
  task_struct *a = task();
  a->se.vruntime = base + 0x180000;  // past 2^64
  __enqueue_entity(cfs_, &a->se);
  update_min_vruntime(cfs_);
  EXPECT_EQ(cfs_->min_vruntime, base + 0x180000);
  EXPECT_EQ(cfs_->min_vruntime_mirror, cfs_->min_vruntime);
  EXPECT_LT(cfs_->min_vruntime, 0x100000ull);  // wrapped
  __dequeue_entity(cfs_, &a->se);
  a->se.vruntime = base;  // behind the floor now
  __enqueue_entity(cfs_, &a->se);
  update_min_vruntime(cfs_);
  EXPECT_EQ(cfs_->min_vruntime, base + 0x180000);
  __dequeue_entity(cfs_, &a->se);
}

// CPU-bound tasks on `cpu` (1 by default) for `ms` of virtual time: each
// runs until its end, giving up the CPU only when the tick asks for it.
struct hog_run {
  std::vector<ktask *> tasks;
  std::vector<std::vector<std::pair<u64, u64>>> runs;  // per task: [start, end)
};

hog_run run_hogs(sched_harness &h, const std::vector<int> &nices, u64 ms, int cpu = 1) {
  hog_run r;
  u64 end = host::now() + ms * MS;
  r.runs.resize(nices.size());
  for (size_t i = 0; i < nices.size(); i++) {
    auto *runs = &r.runs[i];
    ktask *k = h.spawn("hog", [runs, end] {
      u64 start = host::now();
      while (host::now() < end) {
        host::consume(50000);
        if (need_resched()) {
          runs->push_back({start, host::now()});
          cond_resched();
          start = host::now();
        }
      }
      runs->push_back({start, host::now()});
    }, cpu, false);
    set_user_nice(&k->t, nices[i]);
    r.tasks.push_back(k);
  }
  for (ktask *k : r.tasks) wake_up_new_task(&k->t);
  EXPECT_TRUE(h.run_until([&] {
    for (ktask *k : r.tasks)
      if (!k->released) return false;
    return true;
  }, end + 100 * MS));
  return r;
}

TEST(FairShare, TwoEqualHogsAlternateBySlices) {
  // With two CPUs online the period is 12 ms: two hogs get 6 ms slices.
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    sched_harness h(m);
    hog_run r = run_hogs(h, {0, 0}, 600);
    u64 a = r.tasks[0]->t.se.total_runtime, b = r.tasks[1]->t.se.total_runtime;
    EXPECT_NEAR(static_cast<double>(a), static_cast<double>(b), 6.0 * MS + 1 * MS);
    EXPECT_GT(a + b, 590 * MS);
    // Every run but the last of each ends at a tick after its slice was
    // used: at least the slice, at most one tick more.
    for (auto &runs : r.runs) {
      ASSERT_GT(runs.size(), 30u);
      for (size_t i = 1; i + 1 < runs.size(); i++) {
        u64 len = runs[i].second - runs[i].first;
        EXPECT_GE(len, 6 * MS - 50000) << "run " << i;
        EXPECT_LE(len, 7 * MS + 50000) << "run " << i;
      }
    }
  }
}

// With only CPU 0 online the period is 6 ms: two hogs there (the test body
// is CPU 0's idle task) alternate by 3 ms slices.
TEST(FairShare, TwoEqualHogsOnTheOnlyOnlineCpu) {
  host::machine m(5);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  EXPECT_EQ(sysctl_sched_latency, 6000000u);
  hog_run r = run_hogs(h, {0, 0}, 300, 0);
  u64 a = r.tasks[0]->t.se.total_runtime, b = r.tasks[1]->t.se.total_runtime;
  EXPECT_NEAR(static_cast<double>(a), static_cast<double>(b), 3.0 * MS + 1 * MS);
  EXPECT_GT(a + b, 290 * MS);
  for (auto &runs : r.runs) {
    ASSERT_GT(runs.size(), 30u);
    for (size_t i = 1; i + 1 < runs.size(); i++) {
      u64 len = runs[i].second - runs[i].first;
      EXPECT_GE(len, 3 * MS - 50000) << "run " << i;
      EXPECT_LE(len, 4 * MS + 50000) << "run " << i;
    }
  }
}

TEST(FairShare, UnscaledTunablesHalveTheSlices) {
  host::machine m(3);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  // Without scaling the tunables are those of one CPU online: a 6 ms
  // period, 3 ms slices.
  unsigned saved = sysctl_sched_tunable_scaling;
  sysctl_sched_tunable_scaling = 0;
  update_sysctl();
  EXPECT_EQ(sysctl_sched_latency, 6000000u);
  hog_run r = run_hogs(h, {0, 0}, 300);
  sysctl_sched_tunable_scaling = saved;
  update_sysctl();
  u64 a = r.tasks[0]->t.se.total_runtime, b = r.tasks[1]->t.se.total_runtime;
  EXPECT_NEAR(static_cast<double>(a), static_cast<double>(b), 4.0 * MS);
  for (auto &runs : r.runs) {
    ASSERT_GT(runs.size(), 30u);
    for (size_t i = 1; i + 1 < runs.size(); i++) {
      u64 len = runs[i].second - runs[i].first;
      EXPECT_GE(len, 3 * MS - 50000) << "run " << i;
      EXPECT_LE(len, 4 * MS + 50000) << "run " << i;
    }
  }
}

TEST(FairShare, NiceFiveGetsItsWeightShare) {
  host::machine m(5);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  hog_run r = run_hogs(h, {0, 5}, 1000);
  double a = static_cast<double>(r.tasks[0]->t.se.total_runtime);
  double b = static_cast<double>(r.tasks[1]->t.se.total_runtime);
  // 1024 : 335.
  EXPECT_NEAR(a / (a + b), 1024.0 / 1359.0, 0.02);
  EXPECT_EQ(r.tasks[1]->t.se.load.weight, 335u);
}

// A task that sleeps and wakes while a hog runs: it preempts the hog at
// once (its virtual time is far behind), and the hog's share stays bounded.
TEST(FairShare, AWokenSleeperPreemptsAHog) {
  host::machine m(7);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 200 * MS;
  std::vector<u64> latencies;
  u64 woke_at = 0;
  bool stop = false;
  ktask *hog = h.spawn("hog", [&] {
    while (host::now() < end) {
      host::consume(20000);
      cond_resched();
    }
    WRITE_ONCE(stop, true);
  }, 1);
  ktask *s = h.spawn("sleeper", [&] {
    while (!READ_ONCE(stop)) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
      latencies.push_back(host::now() - woke_at);
      host::consume(100000);
    }
  }, 1);
  // Wake the sleeper every 10 ms from CPU 0.
  h.on_tick = [&] {
    if (host::this_cpu() == 0 && h.ticks(0) % 10 == 0 && s->t.state == TASK_UNINTERRUPTIBLE) {
      woke_at = host::now();
      wake_up_process(&s->t);
    }
  };
  EXPECT_TRUE(h.run_until([&] { return hog->released; }, end + 50 * MS));
  h.on_tick = nullptr;
  wake_up_process(&s->t);
  EXPECT_TRUE(h.run_until([&] { return s->released; }, end + 100 * MS));
  ASSERT_GT(latencies.size(), 10u);
  // Preempted at the hog's next scheduling point (20 us of consumption),
  // never a whole slice later.
  for (u64 l : latencies) EXPECT_LT(l, 200000u);
}

}  // namespace
