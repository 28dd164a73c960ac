// Task wake-up on the host port's two simulated CPUs: no lost wake-up in
// the window between preparing to sleep and sleeping (every interleaving
// of the window's switch points), a wake-up of a task still being switched
// away from, batching of remote wake-ups behind one reschedule message,
// wake queues, and the scheduler's part of fork.
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// The waiter on CPU 1 sleeps on a wait queue for a flag that a waker on
// CPU 0 sets before waking the queue; every assignment of the first `bits`
// switch points of that window to a CPU is run.  A lost wake-up leaves the
// waiter asleep with the flag set.
TEST(Wakeup, NoWakeupIsLostInTheSleepWindow) {
  constexpr unsigned bits = 12;
  unsigned waiter_slept = 0;
  for (unsigned pattern = 0; pattern < (1u << bits); pattern++) {
    char script[bits + 1];
    for (unsigned b = 0; b < bits; b++) script[b] = (pattern >> b) & 1 ? '1' : '0';
    script[bits] = 0;
    SCOPED_TRACE(script);
    host::machine m(pattern, {.mode = host::policy::explicit_only});
    sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
    DECLARE_WAIT_QUEUE_HEAD(wq);
    bool cond = false, ready = false, go = false, slept = false;
    ktask *w = h.spawn("waiter", [&] {
      WRITE_ONCE(ready, true);
      while (!READ_ONCE(go)) cpu_relax();
      wait_entry e;
      init_wait_entry(&e, 0);
      for (;;) {
        prepare_to_wait(&wq, &e, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(cond)) break;
        slept = true;
        schedule();
      }
      finish_wait(&wq, &e);
    }, 1);
    ktask *k = h.spawn("waker", [&] {
      while (!READ_ONCE(ready)) cpu_relax();
      host::set_script(script);
      WRITE_ONCE(go, true);
      smp_mb();
      WRITE_ONCE(cond, true);
      wake_up(&wq);
    }, 0);
    ASSERT_TRUE(h.run_until([&] { return w->released && k->released; }, 50 * MS)) << "the waiter never woke";
    host::set_script(nullptr);
    waiter_slept += slept;
  }
  // Some interleavings let the waiter sleep before the wake-up came.
  EXPECT_GT(waiter_slept, 0u);
  EXPECT_LT(waiter_slept, 1u << bits);
}

// A task that sleeps on CPU 1 is woken by a task on CPU 0 while its switch
// away may still be in progress, sometimes onto CPU 0: it must never run on
// a CPU before it has left the previous one (the port stops the run if a
// thread is resumed while it runs elsewhere).
TEST(Wakeup, AWakeWaitsForTheTaskToLeaveItsCpu) {
  unsigned caught_on_cpu = 0;
  for (u32 seed : host::seeds(12)) {
    host::machine m(seed, {.switch_percent = 40});
    sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
    constexpr int rounds = 30;
    ktask *k = h.spawn("sleeper", [&] {
      for (int i = 0; i < rounds; i++) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
      }
    }, 1, false);
    task_struct *p = &k->t;
    ktask *waker = h.spawn("waker", [&] {
      cpumask both{{3}};
      for (int woken = 0; woken < rounds;) {
        while (READ_ONCE(p->state) == TASK_RUNNING) {
          // It may be queued behind us on this CPU.
          if (task_cpu(p) == 0)
            yield();
          else
            cpu_relax();
        }
        // Let the wake-up choose either CPU.
        set_cpus_allowed_common(p, &both);
        p->last_wake_cpu = woken & 1;
        bool window = READ_ONCE(p->on_cpu) && !READ_ONCE(p->queued);
        if (window) {
          // Off its run queue but not yet off CPU 1: bring it here, and
          // let CPU 1 go on only where the waker busy-waits.
          caught_on_cpu++;
          p->last_wake_cpu = 0;
          host::set_policy(host::policy::explicit_only);
        }
        if (wake_up_process(p)) woken++;
        if (window) {
          yield();  // would run p here at once if the wake-up had not waited
          host::set_policy(host::policy::seeded);
        }
      }
    }, 0, false);
    wake_up_new_task(p);
    wake_up_new_task(&waker->t);
    ASSERT_TRUE(h.run_until([&] { return k->released && waker->released; }, 100 * MS));
  }
  EXPECT_GT(caught_on_cpu, 0u) << "no wake-up met a task still on its CPU";
}

// Two wake-ups pushed to CPU 1's pending list before it drains it send one
// reschedule message; both tasks run.
TEST(Wakeup, TwoRemoteWakesSendOneMessage) {
  host::machine m(1, {.mode = host::policy::explicit_only});
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  int runs[2] = {};
  ktask *k[2];
  for (int i = 0; i < 2; i++) {
    k[i] = h.spawn(i ? "b" : "a", [&, i] {
      for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
        runs[i]++;
      }
    }, 1);
  }
  ASSERT_TRUE(h.run_until([&] {
    return k[0]->t.state == TASK_UNINTERRUPTIBLE && k[1]->t.state == TASK_UNINTERRUPTIBLE &&
           !k[0]->t.on_cpu && !k[1]->t.on_cpu;
  }, 10 * MS));
  u64 before = host::reschedule_messages(1);
  // Nothing makes the CPUs change between the two wake-ups.
  EXPECT_EQ(wake_up_process(&k[0]->t), 1);
  EXPECT_EQ(wake_up_process(&k[1]->t), 1);
  EXPECT_EQ(host::reschedule_messages(1) - before, 1u);
  EXPECT_TRUE(h.run_until([&] { return runs[0] == 1 && runs[1] == 1; }, 10 * MS));
  // Once CPU 1 has drained the list, the next wake-up sends a message again.
  ASSERT_TRUE(h.run_until([&] { return k[0]->t.state == TASK_UNINTERRUPTIBLE && !k[0]->t.on_cpu; }, 10 * MS));
  before = host::reschedule_messages(1);
  wake_up_process(&k[0]->t);
  EXPECT_EQ(host::reschedule_messages(1) - before, 1u);
  EXPECT_TRUE(h.run_until([&] { return runs[0] == 2; }, 10 * MS));
}

TEST(Wakeup, RunningQueuedTaskAndStateMask) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  int r_self = -1, r_mask = -1;
  unsigned nr_before = 0, nr_after = 0;
  long state_after = -1;
  ktask *sleeper = nullptr;
  ktask *k = h.spawn("self", [&] {
    rq *rq = this_rq();
    set_current_state(TASK_INTERRUPTIBLE);
    nr_before = rq->nr_running;
    r_self = wake_up_process(current);
    nr_after = rq->nr_running;
    state_after = current->state;
    // An uninterruptible sleeper is not woken by an interruptible mask.
    r_mask = try_to_wake_up(&sleeper->t, TASK_INTERRUPTIBLE, 0);
  }, -1, false);
  sleeper = h.spawn("sleeper", [&] {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  });
  ASSERT_TRUE(h.run_until([&] { return sleeper->t.state == TASK_UNINTERRUPTIBLE && !sleeper->t.on_cpu; }, 10 * MS));
  wake_up_new_task(&k->t);
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_EQ(r_self, 1);
  EXPECT_EQ(state_after, TASK_RUNNING);
  EXPECT_EQ(nr_after, nr_before) << "queued twice";
  EXPECT_EQ(r_mask, 0);
  EXPECT_EQ(sleeper->t.state, TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(wake_up_process(&sleeper->t), 1);
  EXPECT_TRUE(h.run_until([&] { return sleeper->released; }, 10 * MS));
}

TEST(Wakeup, WakeQueuesTakeEachTaskOnce) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  ktask *k[2];
  int woken[2] = {};
  for (int i = 0; i < 2; i++) {
    k[i] = h.spawn("q", [&, i] {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
      woken[i]++;
    });
  }
  ASSERT_TRUE(h.run_until([&] { return k[0]->t.state && k[1]->t.state && !k[0]->t.on_cpu && !k[1]->t.on_cpu; }, 10 * MS));
  DEFINE_WAKE_Q(empty);
  wake_up_q(&empty);  // nothing

  DEFINE_WAKE_Q(q);
  DEFINE_WAKE_Q(other);
  int u0 = atomic_read(&k[0]->t.usage);
  wake_q_add(&q, &k[0]->t);
  EXPECT_EQ(atomic_read(&k[0]->t.usage), u0 + 1);
  wake_q_add(&q, &k[0]->t);
  wake_q_add(&other, &k[0]->t);  // already on a wake queue
  EXPECT_EQ(atomic_read(&k[0]->t.usage), u0 + 1) << "a second queueing takes no second reference";
  EXPECT_EQ(other.first, WAKE_Q_TAIL);
  wake_q_add(&q, &k[1]->t);
  wake_up_q(&q);
  EXPECT_EQ(k[0]->t.wake_q.next, nullptr);
  EXPECT_EQ(k[1]->t.wake_q.next, nullptr);
  EXPECT_EQ(atomic_read(&k[0]->t.usage), u0);
  EXPECT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released; }, 10 * MS));
  EXPECT_EQ(woken[0], 1);
  EXPECT_EQ(woken[1], 1);
}

// reset-on-fork: real-time and deadline parents give normal children of
// nice 0; a negative nice goes to 0, a positive one stays.
struct fork_case {
  const char *what;
  int policy;
  int nice_prio;
  unsigned rt_prio;
  int want_policy;
  int want_nice_prio;
};

constexpr fork_case fork_cases[] = {
    {"FIFO parent", SCHED_FIFO, 120, 10, SCHED_NORMAL, 120},
    {"round-robin parent", SCHED_RR, 110, 50, SCHED_NORMAL, 120},
    {"nice -5", SCHED_NORMAL, 115, 0, SCHED_NORMAL, 120},
    {"nice 5 stays", SCHED_NORMAL, 125, 0, SCHED_NORMAL, 125},
    {"batch nice -1", SCHED_BATCH, 119, 0, SCHED_BATCH, 120},
};

TEST(Wakeup, ForkResetsOnForkAsAsked) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  for (const fork_case &c : fork_cases) {
    SCOPED_TRACE(c.what);
    task_struct child{};
    thread_stack_head head{};
    child.stack = &head;
    head.task = &child;
    sched_harness::init_task_fields(&child, "child", PF_KTHREAD);
    child.policy = static_cast<unsigned>(c.policy);
    child.nice_prio = c.nice_prio;
    child.rt_prio = c.rt_prio;
    child.reset_on_fork = 1;
    ASSERT_EQ(sched_fork(0, &child), 0);
    EXPECT_EQ(static_cast<int>(child.policy), c.want_policy);
    EXPECT_EQ(child.nice_prio, c.want_nice_prio);
    EXPECT_EQ(child.prio, c.want_nice_prio);
    EXPECT_EQ(child.base_prio, c.want_nice_prio);
    EXPECT_EQ(child.rt_prio, 0u);
    EXPECT_EQ(child.reset_on_fork, 0u);
    EXPECT_EQ(child.state, TASK_NEW);
    EXPECT_EQ(child.sched_class, &fair_sched_class);
    EXPECT_EQ(child.se.load.weight, sched_prio_to_weight[c.want_nice_prio - 100]);
  }
  // Without the reset the child keeps a nice of -5.
  task_struct child{};
  thread_stack_head head{};
  child.stack = &head;
  head.task = &child;
  sched_harness::init_task_fields(&child, "child", PF_KTHREAD);
  child.nice_prio = 115;
  ASSERT_EQ(sched_fork(0, &child), 0);
  EXPECT_EQ(child.nice_prio, 115);
}

TEST(Wakeup, ADeadlineTaskCannotFork) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  int r = 0;
  ktask *k = h.spawn("dl", [&] {
    task_struct child{};
    thread_stack_head head{};
    child.stack = &head;
    head.task = &child;
    sched_harness::init_task_fields(&child, "child", PF_KTHREAD);
    r = sched_fork(0, &child);
  }, -1, false);
  sched_attributes a{};
  a.size = sizeof a;
  a.policy = SCHED_DEADLINE;
  a.runtime = 10 * MS;
  a.deadline = a.period = 100 * MS;
  ASSERT_EQ(sched_setattr(&k->t, &a), 0);
  wake_up_new_task(&k->t);
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_EQ(r, -EAGAIN);
}

}  // namespace
