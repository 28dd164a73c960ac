// Softirqs and tasklets on the host port: where raised vectors run
// (outermost irq_exit, bh-enable, ksoftirqd), the limits of one
// __do_softirq call, the preemption-count check, and tasklets' once-only
// queueing, disabling, mutual exclusion across the two CPUs, killing and
// takeover from a dead CPU.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/softirq_harness.h"

#include <varnu/irqflags.h>
#include <varnu/jiffies.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// A vector no subsystem registers in the tests.
constexpr unsigned VEC = NET_RX_SOFTIRQ;

// vec_state is shared by vec_handler and the tests, and SetUp zeroes it.
struct vec_state {
  unsigned calls = 0;
  unsigned raise_again = 0;  // re-raise the vector this many more times
  // tick advances jiffies, resched sets need_resched on current, and leak adds
  // SOFTIRQ_DISABLE_OFFSET without taking it away.
  enum class effect { none, tick, resched, leak } what = effect::none;
  int count_seen = 0;
};
vec_state vs;

// The handler counts the call, records preempt_count, and applies the chosen effect. It then
// re-raises VEC while raise_again is non-zero, so raise_again = 24 gives 25 calls in all.
void vec_handler(softirq_action *) {
  vs.calls++;
  vs.count_seen = preempt_count();
  switch (vs.what) {
    case vec_state::effect::tick: jiffies++; break;
    case vec_state::effect::resched: set_tsk_need_resched(current); break;
    case vec_state::effect::leak: __preempt_count_add(SOFTIRQ_DISABLE_OFFSET); break;
    case vec_state::effect::none: break;
  }
  if (vs.raise_again) {
    vs.raise_again--;
    raise_softirq(VEC);
  }
}

struct SoftirqTest : testing::Test {
  void SetUp() override {
    vs = {};
    // Only VEC is given a handler, and TearDown removes it so later tests see no handler.
    open_softirq(VEC, vec_handler);
  }
  void TearDown() override { open_softirq(VEC, nullptr); }
};

// A hard interrupt as the platform dispatcher brackets it.
template <typename F>
void in_hardirq(F &&f) {
  // The flags are saved and interrupts disabled around irq_enter and irq_exit, so anything raised
  // inside can run at irq_exit before the flags are restored.
  unsigned long flags;
  local_irq_save(flags);
  irq_enter();
  f();
  irq_exit();
  local_irq_restore(flags);
}

TEST_F(SoftirqTest, RaisedInInterruptRunsAtOutermostExit) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  unsigned before = kstat_softirqs_cpu(VEC, 0);
  in_hardirq([&] {
    // The inner irq_exit still runs inside the outer hardirq, so it must serve nothing.
    irq_enter();  // nested
    raise_softirq(VEC);
    irq_exit();
    EXPECT_EQ(vs.calls, 0u) << "a nested exit runs nothing";
    EXPECT_EQ(local_softirq_pending(), 1u << VEC);
  });
  EXPECT_EQ(vs.calls, 1u);
  // With the hardirq and softirq fields masked, only one softirq unit may remain. No hardirq count
  // is left while the handler is served.
  EXPECT_EQ(vs.count_seen & (SOFTIRQ_MASK | HARDIRQ_MASK), SOFTIRQ_OFFSET) << "served with the softirq unit only";
  // The per-CPU statistic for VEC on CPU 0 grows by exactly one.
  EXPECT_EQ(kstat_softirqs_cpu(VEC, 0), before + 1);
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(SoftirqTest, BhEnableRunsWhatWasRaisedWhileDisabled) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  // The nesting depth is two, so only the second enable may serve the raised vector.
  local_bh_disable();
  local_bh_disable();
  raise_softirq(VEC);
  local_bh_enable();
  EXPECT_EQ(vs.calls, 0u) << "still disabled once";
  local_bh_enable();
  EXPECT_EQ(vs.calls, 1u);
  EXPECT_EQ(preempt_count(), 0);
}

// One __do_softirq call stops after 10 passes, 2 jiffies or a due
// reschedule and leaves the rest to ksoftirqd.
TEST_F(SoftirqTest, LoopLimitsThenKsoftirqd) {
  struct limit_case {
    const char *name;
    vec_state::effect what;
    // In the none case the pass limit stops after 10 calls. In the tick case each call adds a
    // jiffy, so the limit stops after 2 calls. In the resched case the first call makes a
    // reschedule due.
    unsigned calls_in_first_call;
  };
  static constexpr limit_case cases[] = {
      {"ten passes", vec_state::effect::none, 10},
      {"two jiffies", vec_state::effect::tick, 2},
      {"reschedule due", vec_state::effect::resched, 1},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.name);
    host::machine m(1);
    sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
    ksoftirqd_threads kt(h, 1);
    // The test waits until the thread sleeps, so a wake-up later shows up as TASK_RUNNING.
    ASSERT_TRUE(h.run_until([&] { return kt.task(0)->state == TASK_INTERRUPTIBLE; }, host::now() + 10 * MS));
    vs = {};
    vs.what = c.what;
    // 24 re-raises give 25 calls, more than any one limit allows.
    vs.raise_again = 24;
    local_bh_disable();
    raise_softirq(VEC);  // softirqs off: no wake-up, served at bh-enable
    EXPECT_EQ(kt.task(0)->state, TASK_INTERRUPTIBLE);
    local_bh_enable();
    EXPECT_EQ(vs.calls, c.calls_in_first_call);
    EXPECT_EQ(kt.task(0)->state, TASK_RUNNING) << "the rest is left to ksoftirqd";
    // The test task's need_resched flag from the resched case is cleared, and what is set to none,
    // so the calls the thread serves neither tick nor resched.
    clear_tsk_need_resched(current);
    vs.what = vec_state::effect::none;
    ASSERT_TRUE(h.run_until([&] { return vs.calls == 25; }, host::now() + 100 * MS));
    EXPECT_GE(kt.runs(0), 1u);
  }
}

TEST_F(SoftirqTest, RaisedFromTaskContextIsServedByKsoftirqd) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  ksoftirqd_threads kt(h, 1);
  ASSERT_TRUE(h.run_until([&] { return kt.task(0)->state == TASK_INTERRUPTIBLE; }, host::now() + 10 * MS));
  local_irq_disable();
  // This raise comes from task context with no irq_exit or bh-enable after it. The test checks
  // that nothing runs inline.
  raise_softirq_irqoff(VEC);
  local_irq_enable();
  EXPECT_EQ(vs.calls, 0u);
  ASSERT_TRUE(h.run_until([&] { return vs.calls == 1; }, host::now() + 10 * MS)) << "no interrupt follows: the thread serves it";
  EXPECT_EQ(kt.runs(0), 1u);
}

TEST_F(SoftirqTest, RunnableKsoftirqdTakesTheWorkFromInterruptExit) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  ksoftirqd_threads kt(h, 1);
  // Not yet run: the thread is runnable.
  ASSERT_EQ(kt.task(0)->state, TASK_RUNNING);
  // The thread is still runnable, so the test expects irq_exit to leave the raised vector to it.
  in_hardirq([] { raise_softirq(VEC); });
  EXPECT_EQ(vs.calls, 0u);
  ASSERT_TRUE(h.run_until([&] { return vs.calls == 1; }, host::now() + 10 * MS));
}

TEST_F(SoftirqTest, HandlerThatChangesThePreemptionCountIsReportedAndRepaired) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  vs.what = vec_state::effect::leak;
  in_hardirq([] { raise_softirq(VEC); });
  EXPECT_EQ(vs.calls, 1u);
  // The handler leaked a count, yet preempt_count is back to zero afterwards. The printk is
  // checked to name the vector and both counts.
  EXPECT_EQ(preempt_count(), 0);
  EXPECT_TRUE(host::printk_contains("softirq: huh, entered softirq 3 NET_RX "));
  EXPECT_TRUE(host::printk_contains(" with preempt_count 00000100, exited with 00000300?"));
}

// --- Tasklets ---

struct tl_state {
  // order holds tasklet data or CPU ids in run order. active counts callers inside exclusive_fn,
  // and concurrent latches when two overlap.
  std::vector<unsigned long> order;
  unsigned active = 0;
  bool concurrent = false;
  unsigned yields = 0;
};
tl_state ts;

void record_fn(unsigned long data) { ts.order.push_back(data); }

TEST(Tasklet, ScheduledTwiceRunsOnce) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  softirq_init();
  ts = {};
  tasklet t;
  tasklet_init(&t, record_fn, 7);
  local_bh_disable();
  tasklet_schedule(&t);
  // The second schedule finds the SCHED bit already set and queues nothing more.
  tasklet_schedule(&t);
  EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
  local_bh_enable();
  EXPECT_EQ(ts.order, std::vector<unsigned long>({7}));
  // Running the tasklet clears its SCHED bit, leaving state at zero.
  EXPECT_EQ(t.state, 0u);
}

TEST(Tasklet, DisabledStaysQueuedAndRunsWhenEnabled) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  softirq_init();
  ts = {};
  tasklet t, hi;
  tasklet_init(&t, record_fn, 1);
  tasklet_init(&hi, record_fn, 2);
  // The tasklet is disabled without waiting, before it is scheduled.
  tasklet_disable_nosync(&t);
  local_bh_disable();
  tasklet_schedule(&t);
  tasklet_hi_schedule(&hi);
  local_bh_enable();
  EXPECT_EQ(ts.order, std::vector<unsigned long>({2})) << "the high list runs; the disabled one is re-queued";
  EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
  // The disabled tasklet went back on its list, and TASKLET_SOFTIRQ was raised again.
  EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ);
  tasklet_enable(&t);
  // An empty hard interrupt gives irq_exit the chance to serve the pending tasklet softirq.
  in_hardirq([] {});
  EXPECT_EQ(ts.order, std::vector<unsigned long>({2, 1}));
  EXPECT_EQ(t.state, 0u);
}

TEST(Tasklet, KillOfAnIdleTaskletReturnsAtOnce) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  softirq_init();
  tasklet t;
  tasklet_init(&t, record_fn, 1);
  // The tasklet was never scheduled, so kill has nothing to wait for.
  tasklet_kill(&t);
  EXPECT_EQ(t.state, 0u);
}

void exclusive_fn(unsigned long) {
  // The three yields inside give the other CPU room to enter while this one is running, which the
  // active counter would catch.
  if (++ts.active > 1) ts.concurrent = true;
  for (int i = 0; i < 3; i++) {
    host::yield();
    ts.yields++;
  }
  ts.active--;
  ts.order.push_back(raw_smp_processor_id());
}

// Both CPUs keep scheduling one tasklet: it never runs on two CPUs at
// once, and one scheduled while it runs runs again afterwards.
TEST(Tasklet, NeverRunsOnTwoCpusAtOnce) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
    softirq_init();
    ts = {};
    tasklet t;
    tasklet_init(&t, exclusive_fn, 0);
    unsigned won = 0;
    ktask *k[2];
    for (int c = 0; c < 2; c++) {
      // Each task tries 20 times. With bottom halves off, it queues the tasklet only if it set the
      // SCHED bit itself, and won counts those wins. Each bh-enable can then serve the tasklet on
      // that CPU.
      k[c] = h.spawn("sched", [&] {
        for (int i = 0; i < 20; i++) {
          local_bh_disable();
          if (!test_and_set_bit(TASKLET_STATE_SCHED, &t.state)) {
            won++;
            __tasklet_schedule(&t);
          }
          local_bh_enable();
          host::yield();
        }
      }, c);
    }
    // The test waits for both tasks to finish and for the tasklet to be idle.
    ASSERT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released && t.state == 0; }, host::now() + 100 * MS));
    EXPECT_FALSE(ts.concurrent);
    EXPECT_EQ(ts.order.size(), won) << "every successful schedule gives one run";
    EXPECT_GT(won, 1u);
  }
}

TEST(Tasklet, DeadCpuTaskletsRunHereAfterOurOwn) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  softirq_init();
  ts = {};
  tasklet a, b, c, gone;
  tasklet_init(&a, record_fn, 1);
  tasklet_init(&b, record_fn, 2);
  tasklet_init(&c, record_fn, 3);
  tasklet_init(&gone, record_fn, 9);
  bool queued = false;
  // Queued on CPU 1 and left there (pending bit dropped): CPU 1 then "dies".
  h.spawn("cpu1", [&] {
    local_irq_disable();
    tasklet_schedule(&a);
    tasklet_schedule(&gone);
    tasklet_schedule(&b);
    set_softirq_pending(0);
    local_irq_enable();
    queued = true;
  }, 1);
  ASSERT_TRUE(h.run_until([&] { return queued; }, host::now() + 10 * MS));
  EXPECT_EQ(cpu_online(1), true);
  // Mask 1 marks CPU 1 offline.
  __cpu_online_mask = cpumask{{1}};
  // gone is unlinked from dead CPU 1's list, so the takeover does not bring it here and 9 never
  // appears in order.
  tasklet_kill_immediate(&gone, 1);
  EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &gone.state)) << "left marked scheduled";
  local_bh_disable();
  tasklet_schedule(&c);
  // CPU 1's list, a then b, is appended after c. The bh-enable then runs 3, 1, 2.
  takeover_tasklets(1);
  local_bh_enable();
  EXPECT_EQ(ts.order, std::vector<unsigned long>({3, 1, 2}));
  // Both CPUs are put back online for later tests.
  __cpu_online_mask = cpumask{{3}};
}

TEST(Tasklet, HighFirstNeedsInterruptsOff) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  softirq_init();
  ts = {};
  tasklet a, b;
  tasklet_init(&a, record_fn, 1);
  tasklet_init(&b, record_fn, 2);
  // The test expects a bug report from __tasklet_hi_schedule_first called with the SCHED bit set
  // and interrupts enabled.
  EXPECT_TRUE(host::catch_bug([&] {
    set_bit(TASKLET_STATE_SCHED, &b.state);
    __tasklet_hi_schedule_first(&b);
  }).has_value());
  // The bit set for the bug case is cleared so b can be scheduled again.
  b.state = 0;
  local_bh_disable();
  tasklet_hi_schedule(&a);
  local_irq_disable();
  // Called with interrupts off, b goes ahead of a on the high list, giving order 2, 1.
  tasklet_hi_schedule_first(&b);
  local_irq_enable();
  local_bh_enable();
  EXPECT_EQ(ts.order, std::vector<unsigned long>({2, 1}));
}

struct tht_state {
  tasklet_hrtimer tt;
  unsigned calls = 0;
  // This stays true only if every call ran while serving a softirq and outside hard interrupt
  // context.
  bool in_softirq_ctx = true;
  ktime_t first = 0, second = 0;
};
// The callback gets only the timer, so the test state is reached through this global pointer.
tht_state *tht;

hrtimer_restart tht_fn(hrtimer *timer) {
  tht->in_softirq_ctx &= in_serving_softirq() && !in_irq();
  if (++tht->calls == 1) {
    tht->first = hrtimer_cb_get_time(timer);
    // The first call moves the expiry 3 ms on from the callback time and restarts. The second call
    // returns NORESTART.
    hrtimer_forward(timer, hrtimer_cb_get_time(timer), 3 * MS);
    return HRTIMER_RESTART;
  }
  tht->second = hrtimer_cb_get_time(timer);
  return HRTIMER_NORESTART;
}

TEST(Tasklet, HrtimerFunctionRunsInSoftirqAndRestarts) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  tht_state st;
  tht = &st;
  tasklet_hrtimer_init(&st.tt, tht_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  // The first expiry is 2 ms after start.
  tasklet_hrtimer_start(&st.tt, 2 * MS, HRTIMER_MODE_REL);
  ASSERT_TRUE(h.run_until([&] { return st.calls == 2; }, host::now() + 20 * MS));
  EXPECT_TRUE(st.in_softirq_ctx) << "the function runs from the high-priority tasklet";
  // The two callback times must be at least 2 ms apart.
  EXPECT_GE(st.second - st.first, static_cast<ktime_t>(2 * MS)) << "restarted at its forwarded expiry";
  // Five more milliseconds pass with no third call, because the second call did not restart.
  h.run_for(5 * MS);
  EXPECT_EQ(st.calls, 2u);
  tht = nullptr;
}

}  // namespace
