// Timer descriptors through the system calls on the simulated machine's
// clocks: creation checks, one-shot and periodic timers with lazily
// counted intervals, settime's old value and argument checks, gettime,
// poll, absolute real-time timers cancelled by a clock set, and the
// fdinfo text.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/anon_env.h"

#include <varnu/alarmtimer.h>
#include <varnu/fcntl.h>
#include <varnu/poll.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timerfd.h>

namespace varnu {
int alarmtimer_init();  // <varnu/posix-timers.h> clashes with the C library's clock names
}

namespace {

using namespace varnu;
using namespace varnu::test;

// The user's record: interval, then value, each seconds and nanoseconds.
struct uspec {
  struct {
    s32 tv_sec, tv_nsec;
  } it_interval, it_value;
};
static_assert(sizeof(uspec) == 16);
using itimerspec = uspec;
template <typename T>
varnu::itimerspec __user *uts(T a) {
  return reinterpret_cast<varnu::itimerspec __user *>(static_cast<uintptr_t>(a));
}
// Clock ids.
constexpr int REALTIME = 0, MONOTONIC = 1, BOOTTIME = 7, REALTIME_ALARM = 8, BOOTTIME_ALARM = 9;

// NEWV and OLDV sit 0x100 apart, well past the 16-byte record, so a new setting and the old value
// written back never overlap; BUF takes the 8-byte expiry count that rd reads.
constexpr u32 NEWV = UA + 0x1000, OLDV = UA + 0x1100, BUF = UA + 0x10000;
constexpr s64 MS_NS = 1000000, SEC_NS = 1000000000;

// Splits nanoseconds into whole seconds and the remainder, so for example 3 * SEC_NS + 5 becomes
// (3, 5) and 2 * SEC_NS becomes (2, 0).
itimerspec setting(s64 value_ns, s64 interval_ns) {
  itimerspec t;
  t.it_value = {static_cast<s32>(value_ns / SEC_NS), static_cast<s32>(value_ns % SEC_NS)};
  t.it_interval = {static_cast<s32>(interval_ns / SEC_NS), static_cast<s32>(interval_ns % SEC_NS)};
  return t;
}
// The setting is poked to NEWV first because the call copies it in from user memory; with want_old
// the previous setting lands at OLDV for old_value, otherwise a null pointer asks for none.
long settime(anon_env &e, int fd, int flags, const itimerspec &t, bool want_old = false) {
  e.us.poke(NEWV, &t, sizeof(t));
  return sys_timerfd_settime(fd, flags, uts(NEWV), want_old ? uts(OLDV) : uts(0));
}
itimerspec old_value(anon_env &e) {
  itimerspec t;
  e.us.peek(OLDV, &t, sizeof(t));
  return t;
}
template <typename T>
s64 ns(const T &t) { return static_cast<s64>(t.tv_sec) * SEC_NS + t.tv_nsec; }
// The alarm clocks' bases are set up at start-up.
struct timer_env : anon_env {
  // Each test builds its own environment, so alarmtimer_init runs once per test before any alarm
  // clock is used.
  explicit timer_env(bool two_cpus = true) : anon_env(1, two_cpus) { alarmtimer_init(); }
};

// The count is copied out only when exactly 8 bytes came back, so after an error *v keeps its old
// value; passing n = 4 exercises the size check.
long rd(anon_env &e, int fd, u64 *v, size_t n = 8) {
  long r = sys_read(static_cast<unsigned>(fd), uptr(BUF), n);
  if (r == 8) e.us.peek(BUF, v, 8);
  return r;
}

TEST(Timerfd, CreationChecks) {
  timer_env e;
  struct c {
    int clockid;
    int flags;
    bool privileged;
    long result;
  };
  // Each case names the clock, the creation flags, whether the call runs with the default
  // credentials or the unprivileged ones, and the expected result; the alarm clocks give -EPERM
  // without privilege and succeed with it.
  const c cases[] = {
      {MONOTONIC, 0, false, 0},
      {REALTIME, static_cast<int>(TFD_NONBLOCK | TFD_CLOEXEC), false, 0},
      {BOOTTIME, 0, false, 0},
      {2, 0, true, -EINVAL},  // a CPU-time clock
      {4, 0, true, -EINVAL},
      {MONOTONIC, 0x1, true, -EINVAL},
      {REALTIME_ALARM, 0, false, -EPERM},
      {BOOTTIME_ALARM, 0, false, -EPERM},
      {REALTIME_ALARM, 0, true, 0},
  };
  const cred *user = e.unprivileged();
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << "clock " << k.clockid << " flags " << k.flags);
    e.call(
        [&] {
          long fd = sys_timerfd_create(k.clockid, k.flags);
          // A successful case expects descriptor 0 because every such case closes it at the end,
          // leaving 0 as the lowest free number for the next one.
          ASSERT_EQ(fd, k.result ? k.result : 0);
          if (k.result) return;
          file *f = e.file_of(0);
          EXPECT_EQ(anon_env::dname(f), "anon_inode:[timerfd]");
          // Of the creation flags only O_NONBLOCK reaches the file flags; TFD_CLOEXEC becomes the
          // descriptor's close-on-exec bit instead.
          EXPECT_EQ(f->f_flags, O_RDWR | (static_cast<unsigned>(k.flags) & O_NONBLOCK));
          EXPECT_EQ(get_close_on_exec(0), (k.flags & TFD_CLOEXEC) != 0);
          EXPECT_EQ(anon_env::fdinfo(f), "clockid: " + std::to_string(k.clockid) +
                                             "\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
          e.close(0);
        },
        k.privileged ? nullptr : user);
  }
}

TEST(Timerfd, OneShotAndPeriodicExpiryCounts) {
  timer_env e;
  int fd = -1, nb = -1, al = -1;
  e.call([&] {
    fd = static_cast<int>(sys_timerfd_create(MONOTONIC, 0));
    nb = static_cast<int>(sys_timerfd_create(MONOTONIC, TFD_NONBLOCK));
    al = static_cast<int>(sys_timerfd_create(BOOTTIME_ALARM, TFD_NONBLOCK));
    EXPECT_EQ(settime(e, fd, 0, setting(10 * MS_NS, 0)), 0);
    EXPECT_EQ(settime(e, al, 0, setting(2 * MS_NS, 4 * MS_NS)), 0);
    EXPECT_EQ(settime(e, nb, 0, setting(1 * MS_NS, 1 * MS_NS)), 0);
    u64 v;
    // A buffer shorter than 8 bytes is refused even on the blocking descriptor, so this read
    // returns at once rather than sleeping.
    EXPECT_EQ(rd(e, fd, &v, 4), -EINVAL);
    EXPECT_EQ(rd(e, nb, &v), -EAGAIN) << "before the first expiry";
    EXPECT_EQ(e.file_of(fd)->f_op->poll(e.file_of(fd), nullptr), 0u);
  });
  // Simulated time runs 50 ms with no reader, so expiries pile up inside the three timers.
  e.w.h.run_for(50 * MS);
  e.call([&] {
    EXPECT_EQ(e.file_of(fd)->f_op->poll(e.file_of(fd), nullptr), POLLIN);
    u64 v = 0;
    EXPECT_EQ(rd(e, fd, &v), 8);
    EXPECT_EQ(v, 1u) << "one-shot";
    // The periodic timer fired once on its own; the read counts the rest.
    EXPECT_EQ(rd(e, nb, &v), 8);
    // With a 1 ms first expiry and a 1 ms period, 50 ms gives expiries at 1, 2, … 50 ms, about 50;
    // the range allows for where the run starts and stops between ticks.
    EXPECT_GE(v, 48u);
    EXPECT_LE(v, 51u);
    EXPECT_EQ(rd(e, al, &v), 8) << "an alarm: 2 ms, then every 4 ms";
    // Expiries at 2, 6, … 50 ms give 13 in 50 ms; the lower bound leaves room for the edges of the
    // run.
    EXPECT_GE(v, 11u);
    EXPECT_LE(v, 13u);
  });
  e.w.h.run_for(10 * MS);
  e.call([&] {
    u64 v = 0;
    EXPECT_EQ(rd(e, nb, &v), 8) << "the timer was restarted by the read";
    // The read reset the count, so 10 more ms of a 1 ms period gives about 10.
    EXPECT_GE(v, 9u);
    EXPECT_LE(v, 11u);
  });
  e.w.h.run_for(5 * MS);
  e.call([&] {
    EXPECT_EQ(sys_timerfd_gettime(nb, uts(OLDV)), 0);
    itimerspec t = old_value(e);
    EXPECT_EQ(ns(t.it_interval), MS_NS);
    EXPECT_GT(ns(t.it_value), 0);
    // The interval is unchanged, and the time to the next expiry is always inside one period, (0,
    // 1 ms].
    EXPECT_LE(ns(t.it_value), MS_NS);
    u64 v = 0;
    EXPECT_EQ(rd(e, nb, &v), 8);
    EXPECT_GE(v, 4u);
    EXPECT_LE(v, 6u);
    // gettime cannot write its result to this address, so it fails with -EFAULT.
    EXPECT_EQ(sys_timerfd_gettime(fd, uts(0x7ff00000)), -EFAULT);
  });
  // A blocking read sleeps until the expiry.
  long ret = 0;
  u64 got = 0;
  e.call([&] { EXPECT_EQ(settime(e, fd, 0, setting(20 * MS_NS, 0)), 0); });
  ktask *r = e.user("reader", [&] { ret = rd(e, fd, &got); });
  ASSERT_TRUE(e.settle(r));
  // Allowing 30 ms against the 20 ms one-shot expiry means the reader must be woken by the timer
  // for this to succeed.
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 30 * MS));
  EXPECT_EQ(ret, 8);
  EXPECT_EQ(got, 1u);
}

TEST(Timerfd, SettimeChecksOldValueAndDisarm) {
  timer_env e;
  e.call([&] {
    int fd = static_cast<int>(sys_timerfd_create(MONOTONIC, TFD_NONBLOCK));
    itimerspec bad = setting(MS_NS, 0);
    // A nanosecond field of a full second falls outside the accepted [0, 1e9) range.
    bad.it_value.tv_nsec = 1000000000;
    EXPECT_EQ(settime(e, fd, 0, bad), -EINVAL);
    bad = setting(MS_NS, 0);
    bad.it_interval.tv_sec = -1;
    EXPECT_EQ(settime(e, fd, 0, bad), -EINVAL);
    bad = setting(MS_NS, 0);
    bad.it_interval.tv_nsec = -1;
    EXPECT_EQ(settime(e, fd, 0, bad), -EINVAL) << "nanoseconds compare unsigned";
    EXPECT_EQ(settime(e, fd, 0x4, setting(MS_NS, 0)), -EINVAL);
    EXPECT_EQ(sys_timerfd_settime(fd, 0, uts(0x7ff00000), nullptr), -EFAULT);
    // Descriptor 40 is not open in this process.
    EXPECT_EQ(settime(e, 40, 0, setting(MS_NS, 0)), -EBADF);
    auto [pr, pw] = e.pipe();
    EXPECT_EQ(settime(e, pr, 0, setting(MS_NS, 0)), -EINVAL) << "not a timer descriptor";
    EXPECT_EQ(sys_timerfd_gettime(pw, uts(OLDV)), -EINVAL);

    // The timer was never armed, so the old value reported here is all zeros.
    EXPECT_EQ(settime(e, fd, 0, setting(3 * SEC_NS + 5, 2 * SEC_NS), true), 0);
    itimerspec old = old_value(e);
    EXPECT_EQ(ns(old.it_value), 0);
    EXPECT_EQ(ns(old.it_interval), 0);
    std::string info = anon_env::fdinfo(e.file_of(fd));
    // Everything before it_value is fixed text; the remaining value depends on elapsed time, so
    // only the interval is matched exactly.
    EXPECT_EQ(info.substr(0, info.find("it_value")), "clockid: 1\nticks: 0\nsettime flags: 00\n");
    EXPECT_NE(info.find("it_interval: (2, 0)\n"), std::string::npos) << info;
    // A zero value disarms and reports the previous setting.
    EXPECT_EQ(settime(e, fd, 0, setting(0, 0), true), 0);
    old = old_value(e);
    // Less than a second has run since arming, so the remaining time lies between 2 s and the 3 s
    // + 5 ns that was set.
    EXPECT_GT(ns(old.it_value), 2 * SEC_NS);
    EXPECT_LE(ns(old.it_value), 3 * SEC_NS + 5);
    EXPECT_EQ(ns(old.it_interval), 2 * SEC_NS);
    e.close(pr);
    e.close(pw);
  });
  e.w.h.run_for(10 * MS);
  e.call([&] {
    u64 v;
    // The descriptor made in the first lambda was number 0, the first free one, so the later
    // lambdas name it directly.
    EXPECT_EQ(rd(e, 0, &v), -EAGAIN) << "disarmed";
    EXPECT_EQ(sys_timerfd_gettime(0, uts(OLDV)), 0);
    itimerspec t = old_value(e);
    EXPECT_EQ(ns(t.it_value), 0);
    EXPECT_EQ(ns(t.it_interval), 0);
    // An absolute expiry already passed fires at once.
    EXPECT_EQ(settime(e, 0, TFD_TIMER_ABSTIME, setting(1, 0)), 0);
    EXPECT_NE(anon_env::fdinfo(e.file_of(0)).find("settime flags: 01\n"), std::string::npos);
  });
  e.w.h.run_for(1 * MS);
  e.call([&] {
    u64 v = 0;
    EXPECT_EQ(rd(e, 0, &v), 8);
    EXPECT_EQ(v, 1u);
  });
}

TEST(Timerfd, ClockSetCancelsAbsoluteRealTimeTimers) {
  // One CPU: setting the clock calls every CPU and waits for them.
  timer_env e(false);
  int fd = -1, plain = -1;
  e.call([&] {
    fd = static_cast<int>(sys_timerfd_create(REALTIME, 0));
    plain = static_cast<int>(sys_timerfd_create(REALTIME, TFD_NONBLOCK));
    // An hour ahead, so neither timer expires during the test; only the clock set can end the
    // blocking read.
    s64 far = ktime_get_real() + 3600 * SEC_NS;
    EXPECT_EQ(settime(e, fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, setting(far, 0)), 0);
    EXPECT_EQ(settime(e, plain, TFD_TIMER_ABSTIME, setting(far, 0)), 0);
    EXPECT_NE(anon_env::fdinfo(e.file_of(fd)).find("settime flags: 03\n"), std::string::npos);
  });
  long ret = 0;
  u64 v = 0;
  ktask *r = e.user("reader", [&] { ret = rd(e, fd, &v); });
  ASSERT_TRUE(e.settle(r));
  e.call([&] {
    // Moving the real-time clock forward 100 s still leaves the expiry in the future, so the woken
    // read can only be the cancel.
    timespec64 now = ns_to_timespec64(ktime_get_real() + 100 * SEC_NS);
    EXPECT_EQ(do_settimeofday64(&now), 0);
  });
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, -ECANCELED);
  e.call([&] {
    u64 x;
    EXPECT_EQ(rd(e, plain, &x), -EAGAIN) << "only cancel-on-set timers hear of it";
  });
  // Reported once: the next read sleeps again.
  r = e.user("reader", [&] { ret = rd(e, fd, &v); });
  // The cancel was reported once, so this second reader blocks until the re-arm below.
  ASSERT_TRUE(e.settle(r));
  e.call([&] {
    // Re-arming without the flag takes the timer off the cancel list.
    EXPECT_EQ(settime(e, fd, 0, setting(MS_NS, 0)), 0);
  });
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 8);
  // The re-armed 1 ms one-shot expiry counts 1, and the earlier cancel is no longer reported.
  EXPECT_EQ(v, 1u);
}

}  // namespace
