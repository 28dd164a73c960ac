// High-resolution timers on the host port, with virtual time as every
// clock: order and soft/hard batching of the per-tick queue run, forward
// overruns, clock bases against a stepped real-time clock, cancel against a
// callback running on the other CPU, the sleeps (nanosleep with its
// remaining time and restart, schedule_hrtimeout_range), and, on a fake
// one-shot device with a high-resolution clock source, the switch to
// high-resolution mode, the emulated 1000 Hz tick, the interrupt's hang
// rule and a dead CPU's timers.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/time/hrtimer_internal.h"
#include "../../../kernel/time/tick_internal.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// Records each callback run of its timer. The timer must stay the member that container_of in
// log_fn maps back to, because the callback only receives the hrtimer pointer.
struct fire_log {
  hrtimer timer;
  std::vector<u64> at;  // virtual time of each call
  std::vector<unsigned> cpu;
  int id = 0;
  std::vector<int> *order = nullptr;
  // A nonzero value makes log_fn move the expiry this far past the callback's clock time and ask
  // to be requeued.
  ktime forward = 0;  // restart this much later (0: no restart)
};

// Records the virtual time and CPU, and the id when an order vector is shared. It then either
// stops or forwards. Example: expiry 2 ms and forward 3 ms, run at 2 ms, gives a new expiry of 5
// ms and HRTIMER_RESTART, so the queue puts it back.
hrtimer_restart log_fn(hrtimer *t) {
  fire_log *l = container_of(t, fire_log, timer);
  l->at.push_back(host::now());
  l->cpu.push_back(raw_smp_processor_id());
  if (l->order) l->order->push_back(l->id);
  if (!l->forward) return HRTIMER_NORESTART;
  hrtimer_forward(t, hrtimer_cb_get_time(t), l->forward);
  return HRTIMER_RESTART;
}

// Every fire_log timer must be set up here before it is started, so that its function is log_fn.
void init_log(fire_log &l, int clock = CLOCK_MONOTONIC, hrtimer_mode mode = HRTIMER_MODE_ABS) {
  hrtimer_init(&l.timer, clock, mode);
  l.timer.function = log_fn;
}

// One low-resolution queue run (what each tick does) at virtual time t.
void tick_at(u64 t) {
  // The time is set first so that the queue run treats t as now. The run happens with interrupts
  // off, as in a tick, and the caller's interrupt state comes back afterwards.
  host::set_time(t);
  unsigned long flags;
  local_irq_save(flags);
  hrtimer_run_queues();
  local_irq_restore(flags);
}

// Each test starts and ends with reset tick and hrtimer state, so timers left queued by one test
// never reach the next.
struct LowRes : ::testing::Test {
  host::machine m{1};
  void SetUp() override {
    tick_reset_for_test();
    hrtimers_reset_for_test();
    local_irq_enable();  // clock steps call every CPU
  }
  void TearDown() override { hrtimers_reset_for_test(); }
};

TEST_F(LowRes, EqualExpiriesRunInStartOrderAndSoftExpiriesBatch) {
  std::vector<int> order;
  fire_log l[5];
  // id: soft expiry, slack (ms).
  const struct {
    u64 soft, slack;
  } starts[5] = {{5, 0}, {3, 4}, {5, 0}, {4, 0}, {9, 0}};
  for (int i = 0; i < 5; i++) {
    init_log(l[i]);
    l[i].id = i;
    l[i].order = &order;
    // The hard expiry is the soft expiry plus the slack. For id 1 that is 3 ms + 4 ms = 7 ms, so
    // it sorts last among the first four.
    hrtimer_start_range_ns(&l[i].timer, starts[i].soft * MS, starts[i].slack * MS, HRTIMER_MODE_ABS);
  }
  // Queue order is by hard expiry (3 ms: id 3 at 4, ids 0, 2 at 5, id 1 at
  // 7); a run takes every timer whose soft expiry passed, in that order.
  tick_at(2 * MS);
  EXPECT_TRUE(order.empty());
  tick_at(3 * MS);
  EXPECT_TRUE(order.empty()) << "id 1's soft expiry passed but it queues behind later soft expiries";
  // At 5 ms the ids due by hard expiry (3, then 0 and 2 in start order) run first. Id 1 at 7 ms is
  // next in the queue and its soft expiry of 3 ms has passed, so it joins the same run. Id 4's
  // soft expiry of 9 ms stops the run.
  tick_at(5 * MS);
  EXPECT_EQ(order, std::vector<int>({3, 0, 2, 1}));
  EXPECT_TRUE(hrtimer_is_queued(&l[4].timer));
  tick_at(9 * MS);
  EXPECT_EQ(order, std::vector<int>({3, 0, 2, 1, 4}));
  // None of them restarted, so after the last run no timer is queued or running.
  for (auto &x : l) EXPECT_FALSE(hrtimer_active(&x.timer));
}

TEST_F(LowRes, RestartAfterForwardAndSelfRestartQueueOnce) {
  fire_log a;
  init_log(a);
  a.forward = 3 * MS;
  hrtimer_start(&a.timer, 2 * MS, HRTIMER_MODE_ABS);
  // Ticks come every millisecond. The timer fires at 2, 5, 8 and 11 ms. After the 11 ms call it
  // sits queued at 14 ms, which is past the last tick, so the first cancel finds it and the second
  // does not.
  for (u64 t = 1; t <= 12; t++) tick_at(t * MS);
  EXPECT_EQ(a.at, std::vector<u64>({2 * MS, 5 * MS, 8 * MS, 11 * MS}));
  EXPECT_EQ(hrtimer_get_expires(&a.timer), static_cast<ktime>(14 * MS));
  EXPECT_EQ(hrtimer_cancel(&a.timer), 1);
  EXPECT_EQ(hrtimer_cancel(&a.timer), 0);

  // A callback that starts its own timer and returns restart: one entry.
  static hrtimer self;
  // These are static because a captureless lambda can reach only statics when it converts to a
  // function pointer. calls is reset because statics outlive each test.
  static int calls;
  calls = 0;
  hrtimer_init(&self, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  // Starting the timer from its own callback enqueues it at 20 ms. Returning restart must not add
  // a second entry, and the two try_to_cancel calls below check exactly that.
  self.function = [](hrtimer *t) {
    calls++;
    hrtimer_start(t, 20 * MS, HRTIMER_MODE_ABS);
    return HRTIMER_RESTART;
  };
  hrtimer_start(&self, 13 * MS, HRTIMER_MODE_ABS);
  tick_at(13 * MS);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hrtimer_try_to_cancel(&self), 1);
  EXPECT_EQ(hrtimer_try_to_cancel(&self), 0) << "queued only once";
}

TEST_F(LowRes, ForwardOverruns) {
  struct fwd_case {
    const char *name;
    ktime expires, now, interval;
    u64 overruns;
    ktime new_expires;
  };
  // A worked case: expiry 10 ms, now 16 ms, interval 2 ms. That is three whole intervals, and
  // because now is not before the expiry it steps once more. The result is 4 overruns and a new
  // expiry of 18 ms. When now is before the expiry there are 0 overruns and the expiry stays as it
  // was.
  static constexpr fwd_case cases[] = {
      {"now before the expiry", 10 * MS, 9 * MS, 2 * MS, 0, 10 * MS},
      {"now equal to the expiry", 10 * MS, 10 * MS, 2 * MS, 1, 12 * MS},
      {"within one interval", 10 * MS, 11 * MS, 2 * MS, 1, 12 * MS},
      {"exactly three intervals", 10 * MS, 16 * MS, 2 * MS, 4, 18 * MS},
      {"three and a half", 10 * MS, 17 * MS, 2 * MS, 4, 18 * MS},
      {"interval below the resolution", 10 * MS, 10 * MS, 1000, 1, 11 * MS},
      {"saturates", KTIME_MAX - 5, KTIME_MAX - 5, 2 * MS, 1, KTIME_MAX},
  };
  for (const fwd_case &c : cases) {
    SCOPED_TRACE(c.name);
    hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_set_expires_range_ns(&t, c.expires, 0);
    // The return value is the number of intervals added. The expiry must end strictly after now
    // unless the clock saturates at KTIME_MAX.
    EXPECT_EQ(hrtimer_forward(&t, c.now, c.interval), c.overruns);
    EXPECT_EQ(hrtimer_get_expires(&t), c.new_expires);
  }
  // A queued timer is refused with a warning.
  hrtimer q;
  hrtimer_init(&q, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  q.function = log_fn;
  hrtimer_start(&q, 1 * MS, HRTIMER_MODE_ABS);
  // Forwarding a queued timer returns 0 overruns, and the test expects exactly one warning for it.
  EXPECT_EQ(hrtimer_forward(&q, 5 * MS, MS), 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // q lives on the stack, so it is taken off the queue before it goes out of scope.
  hrtimer_cancel(&q);
}

TEST_F(LowRes, RealTimeTimersFollowAClockStepRelativeOnesDoNot) {
  timespec64 wall{1000, 0};
  ASSERT_EQ(do_settimeofday64(&wall), 0);
  tick_at(1 * MS);
  fire_log abs_real, rel_real, mono;
  init_log(abs_real, CLOCK_REALTIME, HRTIMER_MODE_ABS);
  init_log(rel_real, CLOCK_REALTIME, HRTIMER_MODE_REL);
  init_log(mono, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  // A relative real-time timer is placed on the monotonic base, so a later wall-clock step cannot
  // move it.
  EXPECT_EQ(rel_real.timer.base->clockid, CLOCK_MONOTONIC) << "relative real-time timers use monotonic time";
  EXPECT_EQ(abs_real.timer.base->clockid, CLOCK_REALTIME);
  hrtimer_start(&abs_real.timer, ktime_get_real() + 500 * MS, HRTIMER_MODE_ABS);
  hrtimer_start(&rel_real.timer, 500 * MS, HRTIMER_MODE_REL);
  hrtimer_start(&mono.timer, host::now() + 500 * MS, HRTIMER_MODE_ABS);
  // No virtual time has passed since the start, so the full 500 ms remains.
  ktime rem = hrtimer_get_remaining(&abs_real.timer);
  EXPECT_EQ(rem, static_cast<ktime>(500 * MS));
  // The wall clock jumps 2 s ahead: only the absolute real-time timer is due.
  wall = timespec64{1002, 1000000};
  ASSERT_EQ(do_settimeofday64(&wall), 0);
  // The absolute real-time expiry now lies in the past on the stepped wall clock, so the next
  // queue run fires that timer alone.
  tick_at(2 * MS);
  EXPECT_EQ(abs_real.at.size(), 1u);
  EXPECT_TRUE(rel_real.at.empty());
  EXPECT_TRUE(mono.at.empty());
  // The relative and monotonic timers were due 500 ms after the 1 ms start, so they fire at the
  // 501 ms run.
  tick_at(501 * MS);
  EXPECT_EQ(rel_real.at.size(), 1u);
  EXPECT_EQ(mono.at.size(), 1u);
  // Boot time and TAI clocks keep their own offsets.
  timekeeping_set_tai_offset(37);
  fire_log tai;
  init_log(tai, CLOCK_TAI, HRTIMER_MODE_ABS);
  EXPECT_EQ(tai.timer.base->index, static_cast<int>(HRTIMER_BASE_TAI));
  // The timer starts at 501 ms with 3 ms on the TAI clock, so it is due at 504 ms. The 503 ms run
  // must still skip it.
  hrtimer_start(&tai.timer, ktime_get_clocktai() + 3 * MS, HRTIMER_MODE_ABS);
  tick_at(503 * MS);
  EXPECT_TRUE(tai.at.empty());
  tick_at(504 * MS);
  EXPECT_EQ(tai.at.size(), 1u);
}

// --- Against the scheduler: two CPUs, sleeping tasks ---

struct slow_timer {
  hrtimer timer;
  // started is set when the callback begins and finished when it ends. Together they let the test
  // tell whether cancel came in during the callback.
  bool started = false, finished = false;
};

// Yielding forty times keeps the callback running on CPU 1 long enough for the main thread to
// cancel it mid-run. While it runs, the timer is active but not queued.
hrtimer_restart slow_fn(hrtimer *t) {
  slow_timer *s = container_of(t, slow_timer, timer);
  s->started = true;
  EXPECT_TRUE(hrtimer_active(t)) << "running counts as active";
  for (int i = 0; i < 40; i++) host::yield();
  s->finished = true;
  return HRTIMER_NORESTART;
}

// A fresh machine is built for each of three seeds, so the cancel is tried at different
// interleavings.
TEST(HrtimerSched, CancelWaitsOutACallbackOnTheOtherCpu) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    slow_timer s;
    // The last argument places the task on CPU 1, so the relative 2 ms timer goes on CPU 1's base
    // and runs there.
    ktask *k = h.spawn(
        "arm",
        [&] {
          hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
          s.timer.function = slow_fn;
          hrtimer_start(&s.timer, 2 * MS, HRTIMER_MODE_REL);
        },
        1);
    ASSERT_TRUE(h.run_until([&] { return s.started; }, host::now() + 20 * MS));
    ASSERT_TRUE(k->finished);
    EXPECT_EQ(s.timer.base->cpu_base->cpu, 1u) << "started on CPU 1's base";
    // A callback still in progress cannot be cancelled without waiting, so try_to_cancel returns
    // -1.
    if (!s.finished) EXPECT_EQ(hrtimer_try_to_cancel(&s.timer), -1);
    // The timer is no longer queued, so cancel returns 0. It still waits until the callback on CPU
    // 1 has returned, which the finished check below depends on.
    EXPECT_EQ(hrtimer_cancel(&s.timer), 0);
    EXPECT_TRUE(s.finished) << "returned only after the callback finished";
    EXPECT_FALSE(hrtimer_active(&s.timer));
  }
}

TEST(HrtimerSched, ScheduleHrtimeoutRange) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  // The results start at 1 so that a call which has not returned yet shows up as unchanged.
  int r_null = 1, r_zero = 1, r_timed = 1;
  long state_after_zero = -1;
  u64 woke_at = 0, start = 0;
  ktask *sleeper = h.spawn("sleeper", [&] {
    set_current_state(TASK_INTERRUPTIBLE);
    // With no time-out the task stays asleep. A plain wake-up with no signal later makes the call
    // return -EINTR.
    r_null = schedule_hrtimeout_range(nullptr, 0, HRTIMER_MODE_REL);
    ktime zero = 0;
    set_current_state(TASK_INTERRUPTIBLE);
    // A zero relative time-out returns 0 at once and leaves the task running, not in the state set
    // just before.
    r_zero = schedule_hrtimeout_range(&zero, 0, HRTIMER_MODE_REL);
    state_after_zero = current->state;
    start = host::now();
    ktime t = 5 * MS;
    set_current_state(TASK_UNINTERRUPTIBLE);
    // A 5 ms sleep with 1 ms slack. An uninterruptible sleep can only end through the timer, which
    // returns 0.
    r_timed = schedule_hrtimeout_range(&t, MS, HRTIMER_MODE_REL);
    woke_at = host::now();
  });
  // After 3 ms the sleeper is still inside the first call, which has no time-out.
  h.run_for(3 * MS);
  EXPECT_EQ(r_null, 1) << "no time-out: sleeps until woken";
  wake_up_process(&sleeper->t);
  ASSERT_TRUE(h.run_until([&] { return sleeper->finished; }, host::now() + 50 * MS));
  EXPECT_EQ(r_null, -EINTR);
  EXPECT_EQ(r_zero, 0);
  EXPECT_EQ(state_after_zero, TASK_RUNNING);
  EXPECT_EQ(r_timed, 0);
  EXPECT_GE(woke_at, start + 5 * MS);
  EXPECT_LE(woke_at, start + 7 * MS) << "within the slack and one tick";
}

// urem lies 16 bytes after ureq, so the single 4096-byte page mapped at ureq holds both the
// request and the remainder.
constexpr u32 ureq = 0x10000, urem = 0x10010;

// The request exactly as it is written into user memory: two 32-bit fields, seconds then
// nanoseconds.
struct user_ts {
  s32 sec, nsec;
};

TEST(HrtimerSched, NanosleepChecksItsRequest) {
  struct req_case {
    const char *name;
    user_ts req;
    bool map;
    long ret;
  };
  // Malformed values give -EINVAL and an unreadable request gives -EFAULT. A valid request returns
  // 0 once the sleep has ended.
  static constexpr req_case cases[] = {
      {"nanoseconds one second", {0, 1000000000}, true, -EINVAL},
      {"negative seconds", {-1, 0}, true, -EINVAL},
      {"negative nanoseconds (unsigned compare)", {0, -1}, true, -EINVAL},
      {"unmapped request", {0, 0}, false, -EFAULT},
      {"zero: returns at once", {0, 0}, true, 0},
      {"two milliseconds", {0, 2000000}, true, 0},
  };
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  for (const req_case &c : cases) {
    SCOPED_TRACE(c.name);
    host::user_space us;
    if (c.map) {
      us.map(ureq, 4096);
      us.poke(ureq, &c.req, sizeof c.req);
    }
    long ret = 1;
    // The lambda captures us and ret by reference. The loop waits for the task to finish before
    // the next case replaces them.
    ktask *k = h.spawn("sleep", [&] {
      host::user_thread_scope s(us);
      // No remainder pointer is passed, so only the request is read.
      ret = SyS_nanosleep(reinterpret_cast<varnu::timespec *>(ureq), nullptr);
    });
    ASSERT_TRUE(h.run_until([&] { return k->finished; }, host::now() + 100 * MS));
    EXPECT_EQ(ret, c.ret);
  }
}

TEST(HrtimerSched, InterruptedNanosleepWritesTheRemainderAndRestarts) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  host::user_space us;
  us.map(ureq, 4096);
  const user_ts req{0, 50000000};
  us.poke(ureq, &req, sizeof req);
  long ret = 1, restarted = 1;
  u64 start = 0, end = 0;
  restart_block *rb = nullptr;
  bool interrupt_restart = false;
  ktask *k = h.spawn("sleep", [&] {
    host::user_thread_scope s(us);
    start = host::now();
    ret = SyS_nanosleep(reinterpret_cast<varnu::timespec *>(ureq), reinterpret_cast<varnu::timespec *>(urem));
    // The signal left the restart block filled in. Clearing the pending signal first keeps the
    // restarted sleep from ending at once.
    rb = current_restart_block();
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    interrupt_restart = true;
    // The restart function sleeps until the absolute expiry that was recorded, not for another
    // full 50 ms.
    restarted = rb->fn(rb);
    end = host::now();
  });
  // The signal arrives about 20 ms into the 50 ms sleep, so the remainder written back should be
  // close to 30 ms. That is checked between 28 and 31 ms.
  h.run_for(20 * MS);
  h.signal(&k->t);
  wake_up_process(&k->t);
  ASSERT_TRUE(h.run_until([&] { return interrupt_restart; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, -ERESTART_RESTARTBLOCK);
  user_ts rem{};
  us.peek(urem, &rem, sizeof rem);
  EXPECT_EQ(rem.sec, 0);
  EXPECT_GE(rem.nsec, 28000000);
  EXPECT_LE(rem.nsec, 31000000);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->nanosleep.clockid, CLOCK_MONOTONIC);
  EXPECT_EQ(rb->nanosleep.rmtp, reinterpret_cast<varnu::timespec *>(urem));
  EXPECT_EQ(rb->nanosleep.expires, start + 50 * MS) << "absolute expiry of the original request";
  ASSERT_TRUE(h.run_until([&] { return k->finished; }, host::now() + 100 * MS));
  EXPECT_EQ(restarted, 0);
  EXPECT_GE(end, start + 50 * MS);
  // The restarted sleep ends at the original expiry, plus at most about one tick and scheduling.
  EXPECT_LE(end, start + 52 * MS);

  // An interrupted absolute sleep restarts with its own arguments; an
  // unwritable remainder is a fault.
  long abs_ret = 1, fault_ret = 1;
  ktask *k2 = h.spawn("abs", [&] {
    host::user_thread_scope s(us);
    timespec64 t = ns_to_timespec64(static_cast<s64>(host::now() + 30 * MS));
    // An interrupted absolute sleep returns -ERESTARTNOHAND.
    abs_ret = hrtimer_nanosleep(&t, nullptr, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    timespec64 r{0, 30000000};
    // This relative sleep is interrupted by the second signal. Writing its remainder to the
    // unmapped address 0x7000 fails, so the call returns -EFAULT.
    fault_ret = hrtimer_nanosleep(&r, reinterpret_cast<varnu::timespec *>(0x7000), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
  });
  // Two signals arrive 5 ms apart. The first ends the absolute sleep and the second ends the
  // relative one.
  h.run_for(5 * MS);
  h.signal(&k2->t);
  wake_up_process(&k2->t);
  h.run_for(5 * MS);
  h.signal(&k2->t);
  wake_up_process(&k2->t);
  ASSERT_TRUE(h.run_until([&] { return k2->finished; }, host::now() + 100 * MS));
  EXPECT_EQ(abs_ret, -ERESTARTNOHAND);
  EXPECT_EQ(fault_ret, -EFAULT);
}

// --- High-resolution mode on a fake one-shot device ---

struct fake_dev {
  // mask is stored next to the device because dev.cpumask points into it. The fixture keeps both
  // alive for as long as the device is registered.
  clock_event_device dev{};
  cpumask mask{};
};

// With mult 1 the counter is the virtual time in nanoseconds.
u64 hres_read(clocksource *) { return host::now(); }

// An all-ones mask means the counter never wraps. CLOCK_SOURCE_VALID_FOR_HRES is what makes the
// next tick willing to switch to high resolution.
clocksource hres_clock() {
  clocksource cs{};
  cs.read = hres_read;
  cs.mask = ~0ULL;
  cs.mult = 1;
  cs.name = "virtual";
  cs.flags = CLOCK_SOURCE_VALID_FOR_HRES;
  return cs;
}

// Timekeeping runs on the virtual clock source, and one one-shot per-CPU device is registered for
// CPU 0. It runs at 100 MHz with 0x300 to 0x7fffffff cycles of delta. Tests run with interrupts
// off, and device interrupts are delivered by calling the handler directly.
struct HighRes : ::testing::Test {
  host::machine m{1};
  clocksource cs = hres_clock();
  fake_dev d;
  void SetUp() override {
    list_init(&cs.list);
    timekeeping_init_for_test(&cs);
    clockevents_reset_for_test();
    tick_reset_for_test();
    hrtimers_reset_for_test();
    local_irq_disable();
    cpumask_clear(&d.mask);
    cpumask_set_cpu(0, &d.mask);
    d.dev.name = "MIPS";
    d.dev.rating = 300;
    d.dev.irq = -1;
    d.dev.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERCPU;
    d.dev.cpumask = &d.mask;
    // Programming always succeeds. The tests read the programmed time back from dev.next_event.
    d.dev.set_next_event = [](unsigned long, clock_event_device *) { return 0; };
    list_init(&d.dev.list);
    clockevents_config_and_register(&d.dev, 100000000, 0x300, 0x7fffffff);
  }
  void TearDown() override {
    hrtimers_reset_for_test();
    clockevents_reset_for_test();
    tick_reset_for_test();
    local_irq_enable();
  }
  // The device's interrupt at its programmed time.
  void fire() {
    // This jumps virtual time to the programmed event and runs whatever handler is installed at
    // that moment.
    host::set_time(static_cast<u64>(d.dev.next_event));
    d.dev.event_handler(&d.dev);
  }
  void switch_to_hres() {
    EXPECT_FALSE(hrtimer_hres_active());
    hrtimer_run_queues();  // the tick that sees the check-clocks bit
    ASSERT_TRUE(hrtimer_hres_active());
  }
};

TEST_F(HighRes, SwitchEmulatesTheTickAtOneThousandPerSecond) {
  // The switch happens at a third of a millisecond, so the first emulated tick lands on the next
  // whole millisecond.
  host::set_time(MS / 3);
  switch_to_hres();
  EXPECT_EQ(hrtimer_resolution, 1u);
  EXPECT_EQ(d.dev.event_handler, hrtimer_interrupt);
  EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(MS)) << "the emulated tick keeps the periodic tick's phase";
  u64 j0 = get_jiffies_64();
  u32 events = hrtimer_bases[0].nr_events;
  while (host::now() < 1000 * MS) fire();
  EXPECT_EQ(get_jiffies_64() - j0, 1000u);
  EXPECT_EQ(hrtimer_bases[0].nr_events - events, 1000u);
  // Once active, the per-tick run does nothing.
  hrtimer_run_queues();
  EXPECT_TRUE(hrtimer_hres_active());
  // A late interrupt accounts the missed periods in one step.
  host::set_time(1005 * MS + MS / 2);
  u64 j1 = get_jiffies_64();
  // At 1005.5 ms the last tick was at 1000 ms. That makes five periods, and the next event goes to
  // 1006 ms.
  d.dev.event_handler(&d.dev);
  EXPECT_EQ(get_jiffies_64() - j1, 5u);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(1006 * MS));
}

TEST_F(HighRes, HighresOffStaysInLowResolution) {
  char off[] = "off";
  // "off" is accepted and returns 1, while an unknown word returns 0. Either way the tick that
  // would switch stays in low resolution with its 1 ms resolution.
  EXPECT_EQ(setup_hrtimer_hres(off), 1);
  char bad[] = "maybe";
  EXPECT_EQ(setup_hrtimer_hres(bad), 0);
  hrtimer_run_queues();
  EXPECT_FALSE(hrtimer_hres_active());
  EXPECT_EQ(hrtimer_resolution, 1000000u);
}

TEST_F(HighRes, TimersProgramTheDeviceAndPastOnesRunAtOnce) {
  switch_to_hres();
  fire();  // the tick at 1 ms
  fire_log a, past;
  init_log(a);
  init_log(past);
  host::set_time(MS + 100);
  // After the tick at 1 ms the next event is 2 ms. An expiry of 1.3 ms is earlier, so the device
  // is reprogrammed to it.
  hrtimer_start(&a.timer, MS + 300000, HRTIMER_MODE_ABS);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(MS + 300000)) << "earlier than the tick: programmed";
  EXPECT_EQ(hrtimer_try_to_cancel(&a.timer), 1);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(2 * MS)) << "removing the earliest reprograms";
  // Already past: programmed with force at the minimum delay.
  hrtimer_start(&past.timer, 10, HRTIMER_MODE_ABS);
  // The expiry is already behind now, so the device is set to now plus its minimum delta, never to
  // a past time.
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(MS + 100 + d.dev.min_delta_ns));
  fire();
  EXPECT_EQ(past.at.size(), 1u);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(2 * MS));
  // An absolute real-time timer is re-evaluated when the clock is set.
  fire_log real;
  init_log(real, CLOCK_REALTIME, HRTIMER_MODE_ABS);
  hrtimer_start(&real.timer, ktime_get_real() + 10 * MS, HRTIMER_MODE_ABS);
  timespec64 ts = ktime_to_timespec64(ktime_get_real() + 20 * MS);
  local_irq_enable();
  // The wall clock jumps 20 ms, past the real-time timer's 10 ms expiry. The re-evaluation
  // therefore programs the device for an immediate run.
  ASSERT_EQ(do_settimeofday64(&ts), 0);
  local_irq_disable();
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(host::now() + d.dev.min_delta_ns));
  fire();
  EXPECT_EQ(real.at.size(), 1u);
}

struct hog {
  hrtimer timer;
  int runs = 0;
};

// A callback that takes 3 ms and wants to run again 2 ms after it began,
// so that the queues end with it expired.
hrtimer_restart hog_fn(hrtimer *t) {
  hog *h = container_of(t, hog, timer);
  h->runs++;
  // Time advances inside the callback, so every pass costs 3 ms of virtual time. The new expiry, 2
  // ms after the pass began, is already past when the callback returns.
  host::set_time(host::now() + 3 * MS);
  hrtimer_set_expires(t, static_cast<ktime>(host::now() - MS));
  return HRTIMER_RESTART;
}

TEST_F(HighRes, ThreeExpiredPassesAreAHang) {
  switch_to_hres();
  hog h;
  hrtimer_init(&h.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  h.timer.function = hog_fn;
  fire();  // the tick at 1 ms
  host::set_time(MS + MS / 2);
  hrtimer_start(&h.timer, MS + 600000, HRTIMER_MODE_ABS);
  host::printk_clear();
  // The interrupt starts at 1.6 ms. Three passes of 3 ms each leave the hog still expired, which
  // counts as a hang of 9 ms. The device is then set that far past the current time: 1.6 + 9 + 9
  // ms.
  fire();
  u64 entry = MS + 600000;
  EXPECT_EQ(h.runs, 3);
  EXPECT_EQ(hrtimer_bases[0].nr_retries, 3u);
  EXPECT_EQ(hrtimer_bases[0].nr_hangs, 1u);
  EXPECT_EQ(hrtimer_bases[0].max_hang_time, 9 * MS);
  EXPECT_TRUE(hrtimer_bases[0].mode & HRTIMER_CPU_HANG_DETECTED);
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(entry + 18 * MS)) << "now + the time spent";
  EXPECT_TRUE(host::printk_contains("hrtimer: interrupt took 9000000 ns"));
  // While the hang is marked, starting an earlier timer leaves the device.
  fire_log early;
  init_log(early);
  hrtimer_start(&early.timer, host::now() + 100, HRTIMER_MODE_ABS);
  // While the hang mark is set, a timer that is due sooner does not pull the event earlier.
  EXPECT_EQ(d.dev.next_event, static_cast<ktime>(entry + 18 * MS));
  // The next interrupt hangs again (the hog), but the message is once only.
  host::printk_clear();
  fire();
  EXPECT_FALSE(host::printk_contains("interrupt took"));
  // With the hog gone, the next interrupt finishes in one pass, and that clears the mark.
  hrtimer_cancel(&h.timer);
  fire();
  EXPECT_FALSE(hrtimer_bases[0].mode & HRTIMER_CPU_HANG_DETECTED) << "a normal interrupt clears the mark";
}

TEST_F(HighRes, DeadCpuTimersMoveHereAndExpiredOnesRun) {
  switch_to_hres();
  host::set_time(3 * MS + 100);
  fire_log due, later;
  init_log(due);
  init_log(later);
  // CPU 1 starts both timers on its own base, then goes.
  thread_stack_head head{};
  head.cpu = 1;
  // The captureless lambda only gets a void pointer, so both logs are passed through this struct.
  struct arm {
    fire_log *due, *later;
  } a{&due, &later};
  m.start_cpu(
      1, &head,
      [](void *p) {
        arm *x = static_cast<arm *>(p);
        // The first expiry of 3 ms is already behind the 3.1 ms clock. CPU 1 halts without running
        // its queue, so the timer stays expired on CPU 1's base.
        hrtimer_start(&x->due->timer, 3 * MS, HRTIMER_MODE_ABS);
        hrtimer_start(&x->later->timer, 50 * MS, HRTIMER_MODE_ABS);
      },
      &a);
  while (!host::cpu_halted(1)) host::yield_to(1);
  ASSERT_EQ(due.timer.base->cpu_base, &hrtimer_bases[1]);
  EXPECT_TRUE(due.at.empty()) << "CPU 1 never ran its queue";
  // CPU 0 is online, so treating it as dead hits a BUG.
  EXPECT_TRUE(host::catch_bug([] { hrtimers_dead_cpu(0); }).has_value()) << "an online CPU";
  // Migrating CPU 1's timers runs the expired one on CPU 0 straight away. The 50 ms one moves to
  // CPU 0's monotonic base, and CPU 1 is left with no active bases.
  EXPECT_EQ(hrtimers_dead_cpu(1), 0);
  local_irq_disable();
  EXPECT_EQ(due.at.size(), 1u) << "expired: ran at once";
  EXPECT_EQ(due.cpu[0], 0u);
  EXPECT_EQ(later.timer.base, &hrtimer_bases[0].clock_base[HRTIMER_BASE_MONOTONIC]);
  EXPECT_TRUE(hrtimer_is_queued(&later.timer));
  EXPECT_EQ(hrtimer_bases[1].active_bases, 0u);
  EXPECT_EQ(hrtimer_cancel(&later.timer), 1);
}

}  // namespace
