// Task migration and CPU affinity on the host port's two simulated CPUs:
// affinity changes of a queued and of a running task, the edge cases of
// set_cpus_allowed_ptr, and the fallback CPU choice with its message.
#include <set>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

cpumask mask_of(unsigned bits) { return cpumask{{bits}}; }

TEST(Affinity, MovesAQueuedAndARunningTask) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    sched_harness h(m);
    u64 end = host::now() + 60 * MS;
    std::set<unsigned> seen[2];
    unsigned last_cpu[2] = {9, 9};
    ktask *k[2];
    for (int i = 0; i < 2; i++) {
      k[i] = h.spawn("hog", [&, i] {
        while (host::now() < end) {
          seen[i].insert(smp_processor_id());
          last_cpu[i] = smp_processor_id();
          host::consume(20000);
          cond_resched();
        }
      }, 1);
    }
    h.run_for(10 * MS);
    ASSERT_EQ(seen[0], std::set<unsigned>{1});
    ASSERT_EQ(seen[1], std::set<unsigned>{1});
    // One of them runs on CPU 1, the other waits in its queue.  Time stands
    // still while this CPU works, so that stays so until the calls return.
    task_struct *running = cpu_rq(1)->curr;
    ASSERT_TRUE(running == &k[0]->t || running == &k[1]->t);
    task_struct *queued = running == &k[0]->t ? &k[1]->t : &k[0]->t;
    EXPECT_EQ(queued->queued, 1);
    cpumask to0 = mask_of(1);
    EXPECT_EQ(set_cpus_allowed_ptr(queued, &to0), 0);
    EXPECT_EQ(task_cpu(queued), 0u) << "a queued task moves at once";
    EXPECT_EQ(set_cpus_allowed_ptr(running, &to0), 0);
    EXPECT_EQ(task_cpu(running), 0u) << "a running task moves through its CPU's stopper";
    EXPECT_EQ(running->allowed_count, 1);
    // (The moves may already have let them run on CPU 0 until their end:
    // this CPU's idle loop serves the wait for the stopper.)
    EXPECT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released; }, end + 50 * MS));
    EXPECT_EQ(seen[0], (std::set<unsigned>{0, 1}));
    EXPECT_EQ(seen[1], (std::set<unsigned>{0, 1}));
    for (int i = 0; i < 2; i++) EXPECT_EQ(last_cpu[i], 0u);
    EXPECT_GE(running->se.migrations, 1u);
    EXPECT_EQ(cpu_rq(1)->nr_running, 0u);
  }
}

TEST(Affinity, EdgeCases) {
  host::machine m(1);
  sched_harness h(m);
  bool go = false;
  std::set<unsigned> ran_on;
  ktask *k = h.spawn("sleeper", [&] {
    while (!READ_ONCE(go)) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (READ_ONCE(go)) break;
      schedule();
    }
    __set_current_state(TASK_RUNNING);
    ran_on.insert(smp_processor_id());
  }, 1);
  ASSERT_TRUE(h.run_until([&] { return k->t.state == TASK_INTERRUPTIBLE && !k->t.on_cpu; }, 10 * MS));
  task_struct *p = &k->t;
  // The same mask: nothing to do.
  cpumask only1 = mask_of(2), none = mask_of(0), both = mask_of(3), only0 = mask_of(1);
  EXPECT_EQ(set_cpus_allowed_ptr(p, &only1), 0);
  // No usable CPU.
  EXPECT_EQ(set_cpus_allowed_ptr(p, &none), -EINVAL);
  EXPECT_TRUE(cpumask_equal(&p->cpus_allowed, &only1));
  // Fixed affinity refuses a checked change, not the kernel's own.
  p->flags |= PF_NO_SETAFFINITY;
  EXPECT_EQ(__set_cpus_allowed_ptr(p, &both, true), -EINVAL);
  EXPECT_EQ(set_cpus_allowed_ptr(p, &both), 0);
  EXPECT_EQ(p->allowed_count, 2);
  p->flags &= ~PF_NO_SETAFFINITY;
  // A sleeping task: only the mask changes; it wakes on an allowed CPU.
  EXPECT_EQ(set_cpus_allowed_ptr(p, &only0), 0);
  EXPECT_EQ(task_cpu(p), 1u);
  EXPECT_TRUE(cpumask_equal(&p->cpus_allowed, &only0));
  WRITE_ONCE(go, true);
  wake_up_process(p);
  EXPECT_TRUE(h.run_until([&] { return k->released; }, 20 * MS));
  EXPECT_EQ(ran_on, std::set<unsigned>{0});
}

TEST(Affinity, FallbackCpuAndItsMessage) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  struct c {
    const char *what;
    unsigned allowed;
    unsigned active;  // active CPUs while choosing
    bool kthread;
    bool has_mm;
    int want;
    bool message;
    unsigned allowed_after;
  };
  constexpr c cases[] = {
      {"an allowed active CPU", 2, 3, false, true, 1, false, 2},
      {"nothing allowed, a process", 0, 3, false, true, 0, true, 3},
      {"nothing allowed, no address space", 0, 3, false, false, 0, false, 3},
      {"allowed CPU inactive, kernel thread", 2, 1, true, false, 1, false, 2},
      {"allowed CPU inactive, a process", 2, 1, false, true, 0, true, 3},
      {"allowed CPU inactive, no address space", 2, 1, false, false, 0, false, 3},
  };
  int fake_mm;
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    task_struct t{};
    sched_harness::init_task_fields(&t, "fb", k.kthread ? PF_KTHREAD : 0);
    t.stack = current->stack;
    t.mm = k.has_mm ? reinterpret_cast<mm_struct *>(&fake_mm) : nullptr;
    t.cpus_allowed = mask_of(k.allowed);
    t.allowed_count = static_cast<int>(cpumask_weight(&t.cpus_allowed));
    host::printk_clear();
    __cpu_active_mask = mask_of(k.active);
    unsigned long flags;
    spin_lock_irqsave(&t.pi_lock, flags);
    int got = select_fallback_rq(1, &t);
    spin_unlock_irqrestore(&t.pi_lock, flags);
    __cpu_active_mask = mask_of(3);
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(t.cpus_allowed.bits[0], k.allowed_after);
    char want[80];
    snprintf(want, sizeof want, "process %d (fb) no longer affine to cpu1\n", t.pid);
    EXPECT_EQ(host::printk_contains(want), k.message) << host::printk_raw();
  }
}

}  // namespace
