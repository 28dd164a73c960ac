// The timer wheel on the host port: bucket choice per level boundary, the
// capacity clamp, when armed timers fire relative to their expiry (driven
// by the 1 ms tick of the scheduler harness through update_process_times
// and the TIMER softirq), re-arming and deletion against a callback that
// runs on the other CPU, moving a dead CPU's timers, rounding, and the
// sleeping functions built on it.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"

#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Bucket per level boundary (level n: 64n + ((expires + 8^n) >> 3n) & 63).
struct index_case {
  const char *name;
  // clk is the wheel's clock. The level comes from the difference between expires and clk, and the
  // bucket within that level comes from expires itself, as the odd-clock case shows.
  unsigned long expires, clk;
  unsigned idx;
};
// Traced through the formula: a delta of 63 is level 1, giving 64 + ((63 + 8) >> 3) & 63 = 72. The
// wrap case has a delta of 0x20, so level 0 gives (0x10 + 1) & 63 = 17. 0x3effffff gives 512 +
// (0x3fffffff >> 24) & 63 = 575, the last bucket. Both passed expiries give 40, which is 1000 &
// 63, rather than a far level.
constexpr index_case index_cases[] = {
    {"delta 0", 0, 0, 1},
    {"delta 62: level 0", 62, 0, 63},
    {"delta 63: level 1", 63, 0, 72},
    {"level 1 from an odd clock", 68, 5, 73},
    {"last of level 1", 503, 0, 127},
    {"first of level 2", 504, 0, 136},
    {"last of level 2", 4031, 0, 191},
    {"first of level 3", 4032, 0, 200},
    {"last of level 7", 0x7dfffff, 0, 511},
    {"first of level 8", 0x7e00000, 0, 520},
    {"last below the capacity", 0x3effffff, 0, 575},
    {"at the capacity: clamped", 0x3f000000, 0, 575},
    {"far beyond: clamped, not wrapped", 0x7fffffff, 0, 575},
    {"clamped from a high clock", 0x12345678 + 0x7fffffff, 0x12345678, 529},
    {"expiry passed: next bucket", 999, 1000, 40},
    {"long passed", 1000ul - 0x40000000ul, 1000, 40},
    {"across the 32-bit wrap", 0x10, 0xfffffff0, 17},
};

TEST(TimerWheel, CalcWheelIndex) {
  for (const index_case &c : index_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calc_wheel_index(c.expires, c.clk), c.idx);
  }
}

struct fire_log {
  std::vector<unsigned long> at;  // jiffies at each call
  // The CPU that made each call, index for index with at.
  std::vector<unsigned> cpu;
};

// data carries a fire_log pointer cast to unsigned long, the only argument setup_timer passes.
void log_fire(unsigned long data) {
  fire_log *l = reinterpret_cast<fire_log *>(data);
  l->at.push_back(jiffies);
  l->cpu.push_back(raw_smp_processor_id());
}

// Fires after its expiry and at most one granule of its level late;
// level-0 timers exactly one jiffy after the expiry (the second tick for
// jiffies + 1).
TEST(TimerWheel, FiresNeverEarlyAndWithinItsGranule) {
  struct fire_case {
    unsigned long delta;  // from jiffies at arming
    unsigned long late_max;
  };
  // late_max is the granule of the delta's level: 1 up to 63, 8 for 64 and 100 (level 1), and 64
  // for 600 (level 2). -5ul is an expiry already passed.
  static constexpr fire_case cases[] = {{1, 1}, {2, 1}, {30, 1}, {63, 1}, {64, 8}, {100, 8}, {600, 64}, {-5ul, 0}};
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  h.run_for(3 * MS);
  for (const fire_case &c : cases) {
    SCOPED_TRACE(static_cast<long>(c.delta));
    fire_log log;
    timer_list t;
    setup_timer(&t, log_fire, reinterpret_cast<unsigned long>(&log));
    unsigned long armed = jiffies;
    unsigned long expires = armed + c.delta;
    EXPECT_EQ(mod_timer(&t, expires), 0);
    EXPECT_TRUE(timer_pending(&t));
    // A passed expiry wraps to a huge unsigned delta, so delta > 1000 picks it out and gives it 10
    // ms. Every other case gets delta + 100 ms at one jiffy per 1 ms tick.
    ASSERT_TRUE(h.run_until([&] { return !log.at.empty(); }, host::now() + (c.delta > 1000 ? 10 : c.delta + 100) * MS));
    ASSERT_EQ(log.at.size(), 1u);
    EXPECT_FALSE(timer_pending(&t));
    // Casting to long shows the -5ul case as negative.
    if (static_cast<long>(c.delta) < 0) {
      EXPECT_EQ(log.at[0], armed + 1) << "an expiry in the past runs at the next processing";
    } else {
      EXPECT_GE(log.at[0], expires + 1);
      EXPECT_LE(log.at[0], expires + c.late_max);
    }
  }
}

TEST(TimerWheel, ModAndDelResults) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  fire_log log;
  timer_list t;
  setup_timer(&t, log_fire, reinterpret_cast<unsigned long>(&log));
  // mod_timer_pending only changes a timer already queued, so on an idle one it returns 0 and arms
  // nothing.
  EXPECT_EQ(mod_timer_pending(&t, jiffies + 5), 0);
  EXPECT_FALSE(timer_pending(&t)) << "mod_timer_pending leaves an idle timer idle";
  EXPECT_EQ(del_timer(&t), 0);
  EXPECT_EQ(mod_timer(&t, jiffies + 10), 0);
  unsigned long e = t.expires;
  // Re-arming a pending timer returns 1 whether or not the expiry changes; only an idle timer
  // gives 0.
  EXPECT_EQ(mod_timer(&t, e), 1) << "same expiry";
  EXPECT_EQ(mod_timer_pending(&t, e + 1), 1) << "same bucket: only the expiry moves";
  EXPECT_EQ(t.expires, e + 1);
  EXPECT_EQ(mod_timer(&t, e + 200), 1);
  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(del_timer(&t), 0);
  // try_to_del_timer_sync also reports 0 for a timer that is not pending.
  EXPECT_EQ(try_to_del_timer_sync(&t), 0);
  t.expires = jiffies + 3;
  add_timer(&t);
  // catch_bug has a value when the lambda hits a BUG, here for re-adding a queued timer.
  EXPECT_TRUE(host::catch_bug([&] { add_timer(&t); }).has_value()) << "adding a pending timer";
  ASSERT_TRUE(h.run_until([&] { return !log.at.empty(); }, host::now() + 20 * MS));
  // Once the callback has run the timer is no longer pending, so del_timer_sync returns 0.
  EXPECT_EQ(del_timer_sync(&t), 0);
  timer_list nofn;
  init_timer(&nofn);
  nofn.function = nullptr;
  EXPECT_TRUE(host::catch_bug([&] { mod_timer(&nofn, jiffies + 1); }).has_value()) << "no function";
}

struct rearm_state {
  timer_list t;
  // Three re-arms after the first fire, so four calls in all.
  unsigned left = 3;
  fire_log log;
};

void rearm_fn(unsigned long data) {
  rearm_state *s = reinterpret_cast<rearm_state *>(data);
  log_fire(reinterpret_cast<unsigned long>(&s->log));
  if (s->left) {
    s->left--;
    // mod_timer returns 0 here because the running timer is already off the wheel when its
    // callback runs.
    EXPECT_EQ(mod_timer(&s->t, jiffies + 2), 0);
    // The low flag bits hold the number of the CPU whose wheel the timer is on.
    EXPECT_EQ(s->t.flags & TIMER_CPUMASK, raw_smp_processor_id()) << "re-armed on the running CPU's wheel";
  }
}

TEST(TimerWheel, CallbackReArmsItselfOnTheOtherCpu) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  rearm_state s;
  setup_timer(&s.t, rearm_fn, reinterpret_cast<unsigned long>(&s));
  s.t.expires = jiffies + 2;
  add_timer_on(&s.t, 1);
  ASSERT_TRUE(h.run_until([&] { return s.log.at.size() == 4; }, host::now() + 50 * MS));
  EXPECT_EQ(s.log.cpu, std::vector<unsigned>({1, 1, 1, 1}));
  // A call at jiffy j re-arms for j + 2, which fires no earlier than one jiffy after that. So
  // successive calls are at least 3 jiffies apart.
  for (size_t i = 1; i < s.log.at.size(); i++) EXPECT_GE(s.log.at[i], s.log.at[i - 1] + 3);
}

struct slow_state {
  timer_list t;
  bool started = false, finished = false;
};

void slow_fn(unsigned long data) {
  slow_state *s = reinterpret_cast<slow_state *>(data);
  s->started = true;
  // Yielding 40 times keeps the callback running across scheduling points, so the caller on CPU 0
  // finds it mid-run.
  for (int i = 0; i < 40; i++) host::yield();
  s->finished = true;
}

TEST(TimerWheel, DelTimerSyncWaitsOutACallbackOnTheOtherCpu) {
  // Repeats over host::seeds(3), with one machine per seed.
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    slow_state s;
    setup_timer(&s.t, slow_fn, reinterpret_cast<unsigned long>(&s));
    s.t.expires = jiffies + 2;
    add_timer_on(&s.t, 1);
    ASSERT_TRUE(h.run_until([&] { return s.started; }, host::now() + 20 * MS));
    // Returns 0 because the timer stopped being pending when its callback started. The call still
    // has to wait for that callback to finish.
    EXPECT_EQ(del_timer_sync(&s.t), 0);
    EXPECT_TRUE(s.finished) << "returned only after the callback finished";
  }
}

TEST(TimerWheel, DeadCpuTimersFireHereAtTheirOwnExpiry) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  h.run_for(2 * MS);
  fire_log log[3];
  timer_list t[3];
  // 4 and 9 are level 0 and 70 is level 1, so a granule of 8 jiffies bounds every lateness checked
  // below.
  const unsigned long deltas[3] = {4, 9, 70};
  unsigned long base = jiffies;
  for (int i = 0; i < 3; i++) {
    setup_timer(&t[i], log_fire, reinterpret_cast<unsigned long>(&log[i]));
    t[i].expires = base + deltas[i];
    add_timer_on(&t[i], 1);  // CPU 1 is possible but never came up
  }
  EXPECT_TRUE(host::catch_bug([] { timers_dead_cpu(0); }).has_value()) << "an online CPU";
  // Returns 0 and moves CPU 1's timers onto this CPU's wheel, each keeping its expiry.
  EXPECT_EQ(timers_dead_cpu(1), 0);
  ASSERT_TRUE(h.run_until([&] { return !log[2].at.empty(); }, host::now() + 200 * MS));
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(log[i].at.size(), 1u);
    EXPECT_EQ(log[i].cpu[0], 0u);
    EXPECT_GE(log[i].at[0], t[i].expires + 1);
    EXPECT_LE(log[i].at[0], t[i].expires + 8);
    // The moved timers' flags now name CPU 0.
    EXPECT_EQ(t[i].flags & TIMER_CPUMASK, 0u);
  }
}

TEST(TimerWheel, RoundJiffies) {
  struct round_case {
    const char *name;
    unsigned long now, j;
    int cpu;
    bool up, relative;
    unsigned long result;
  };
  // A second is 1000 jiffies, CPU 1 is shifted 3 jiffies earlier, and 250 past the second is where
  // rounding turns up. Across the wrap, jiffies 0xfffffc00 with j 0x200 (512 past second 0) rounds
  // up to 1000. A relative j is first added to jiffies: 4950 + 100 = 5050 rounds to 5000, returned
  // as 50.
  static constexpr round_case cases[] = {
      {"100 past a second, CPU 0", 0, 5100, 0, false, false, 5000},
      {"100 past a second, CPU 1: 3 before it", 0, 5100, 1, false, false, 4997},
      {"rounded value not in the future", 5000, 5100, 0, false, false, 5100},
      {"250 past rounds up", 0, 5250, 0, false, false, 6000},
      {"249 past rounds down", 0, 5249, 0, false, false, 5000},
      {"up always rounds up", 0, 5100, 0, true, false, 6000},
      {"up on CPU 1", 0, 5100, 1, true, false, 5997},
      {"relative", 4950, 100, 0, false, true, 50},
      {"relative up", 4950, 100, 0, true, true, 1050},
      {"across the wrap", 0xfffffc00, 0x200, 0, false, false, 1000},
  };
  // No harness runs here and the test writes jiffies directly, so it puts the old value back at
  // the end.
  unsigned long saved = jiffies;
  for (const round_case &c : cases) {
    SCOPED_TRACE(c.name);
    jiffies = c.now;
    unsigned long r = c.relative ? (c.up ? __round_jiffies_up_relative(c.j, c.cpu) : __round_jiffies_relative(c.j, c.cpu))
                                 : (c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu));
    EXPECT_EQ(r, c.result);
  }
  jiffies = saved;
}

TEST(TimerWheel, ScheduleTimeoutAndMsleep) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  // negative starts at 7 so that a 0 can only come from the call.
  long forever = 0, negative = 7, early = 0;
  unsigned long slept0 = 0, slept10 = 0;
  ktask *sleeper = h.spawn("forever", [&] {
    __set_current_state(TASK_INTERRUPTIBLE);
    // MAX_SCHEDULE_TIMEOUT sets no expiry. Only the wake_up_process below ends this sleep, and the
    // call then returns that same value.
    forever = schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    // A negative timeout is logged and returns 0 at once.
    negative = schedule_timeout_interruptible(-1);
    unsigned long s = jiffies;
    msleep(0);
    slept0 = jiffies - s;
    s = jiffies;
    msleep(10);
    slept10 = jiffies - s;
    early = schedule_timeout_interruptible(50);
  });
  // The state is set just before the first schedule_timeout, so this shows the task has reached
  // that sleep.
  ASSERT_TRUE(h.run_until([&] { return sleeper->t.state == TASK_INTERRUPTIBLE; }, host::now() + 10 * MS));
  h.run_for(5 * MS);
  EXPECT_EQ(forever, 0) << "still asleep";
  wake_up_process(&sleeper->t);
  ASSERT_TRUE(h.run_until([&] { return slept10 != 0; }, host::now() + 100 * MS));
  EXPECT_EQ(forever, MAX_SCHEDULE_TIMEOUT);
  EXPECT_EQ(negative, 0);
  // The -1 timeout appears in the log as 32-bit hex.
  EXPECT_TRUE(host::printk_contains("schedule_timeout: wrong timeout value ffffffff"));
  EXPECT_GE(slept0, 1u) << "msleep(0) still sleeps";
  EXPECT_GE(slept10, 10u);
  // The bound allows a few jiffies over the 10 asked for.
  EXPECT_LE(slept10, 13u);
  // slept10 is already set, so this waits for the 50-jiffy sleep.
  ASSERT_TRUE(h.run_until([&] { return sleeper->t.state == TASK_INTERRUPTIBLE; }, host::now() + 10 * MS));
  h.run_for(10 * MS);
  wake_up_process(&sleeper->t);
  ASSERT_TRUE(h.run_until([&] { return sleeper->released; }, host::now() + 10 * MS));
  // Woken about 10 ms into 50 jiffies, the call returns the jiffies still left.
  EXPECT_GT(early, 30) << "woken early: the rest is returned";
  EXPECT_LT(early, 50);
}

TEST(TimerWheel, UsleepRangeNeverReturnsBeforeTheMinimum) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  ktime_t slept = 0;
  ktask *k = h.spawn("usleep", [&] {
    ktime_t t0 = ktime_get();
    usleep_range(2500, 4000);
    slept = ktime_get() - t0;
  });
  ASSERT_TRUE(h.run_until([&] { return k->released; }, host::now() + 20 * MS));
  // ktime_get counts nanoseconds, so the 2500 microsecond minimum is 2500000.
  EXPECT_GE(slept, 2500000);
}

}  // namespace
