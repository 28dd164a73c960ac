// Time arithmetic and the wall-clock system calls: the conversion table
// with its rounding and saturation, calendar dates against the host C
// library's timegm, and time/stime/gettimeofday/settimeofday/adjtimex as a
// user program calls them (arguments in user memory, with and without the
// right to set the time).
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64  // 64-bit time_t from the C library, for dates past 2038
#include <time.h>
#include <cstring>
#include <random>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "time_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>

// The clock discipline's request for a CMOS-clock sync from a worker
// lands here (see the .cmake file next to this test): no workqueues.
extern "C" void __wrap__ZN5varnu21ntp_notify_cmos_timerEv() {}

namespace {

using namespace varnu;
using timex = varnu::timex;  // not the C library's
using vtz = varnu::timezone;  // nor these
using vtimespec = varnu::timespec;
using vtimeval = varnu::timeval;

// --- Conversions ----------------------------------------------------------------------

TEST(TimeConversion, TicksFromSecondsAndFractions) {
  struct {
    s64 sec;
    long nsec;
    unsigned long ticks;
  } const cases[] = {
      {1073740, 999999999, 1073740000ul + 1000},  // rounded up into the next second
      {1073741, 0, 1073741000ul},                 // the cap
      {1073741, 999999999, 1073741000ul},         // capped: the fraction is ignored
      {0x100000000ll, 0, 1073741000ul},           // any upper word caps
      {0, 1, 1},
      {0, 0, 0},
      {0, 1000000, 1},
      {0, 1000001, 2},
      {12, 345678901, 12346},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.nsec << " ns");
    timespec64 ts{c.sec, c.nsec};
    EXPECT_EQ(timespec64_to_jiffies(&ts), c.ticks);
  }
  // The microsecond form: negative seconds read as unsigned and cap.
  struct {
    long sec, usec;
    unsigned long ticks;
  } const tv_cases[] = {
      {-1, 0, 1073741000ul}, {0, 1, 1}, {0, 1000, 1}, {0, 1001, 2}, {2, 500, 2001}, {0, 999999, 1000},
  };
  for (const auto &c : tv_cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.usec << " us");
    vtimeval tv{c.sec, c.usec};
    EXPECT_EQ(timeval_to_jiffies(&tv), c.ticks);
  }
}

TEST(TimeConversion, ScalarUnits) {
  // Every rounding rule and saturation point the conversions promise.
  EXPECT_EQ(__usecs_to_jiffies(0), 0ul);
  EXPECT_EQ(__usecs_to_jiffies(1), 1ul);
  EXPECT_EQ(__usecs_to_jiffies(1000), 1ul);
  EXPECT_EQ(__usecs_to_jiffies(1001), 2ul);
  EXPECT_EQ(__usecs_to_jiffies(0xfffff830u), 4294966ul);
  EXPECT_EQ(__usecs_to_jiffies(0xfffff831u), MAX_JIFFY_OFFSET);
  EXPECT_EQ(__msecs_to_jiffies(0x7fffffffu), 0x7ffffffful);
  EXPECT_EQ(__msecs_to_jiffies(0x80000000u), MAX_JIFFY_OFFSET);
  EXPECT_EQ(msecs_to_jiffies(25), 25ul);
  EXPECT_EQ(jiffies_to_msecs(0xfffffffful), 0xffffffffu);
  EXPECT_EQ(jiffies_to_usecs(4294968ul), 704u);  // 4,294,968,000 modulo 2^32
  EXPECT_EQ(clock_t_to_jiffies(429496728ul), 4294967280ul);
  EXPECT_EQ(clock_t_to_jiffies(429496729ul), 0xfffffffful);
  EXPECT_EQ(jiffies_to_clock_t(19), 1ul);
  EXPECT_EQ(jiffies_to_clock_t(0xfffffffful), 429496729ul);
  EXPECT_EQ(jiffies_64_to_clock_t(0x100000000ull * 10), 0x100000000ull);
  // The product wraps modulo 2^64 before the division.
  EXPECT_EQ(jiffies_64_to_clock_t(18446744073709ull), 18446744073709ull * 1000000ull / 10000000ull);
  EXPECT_EQ(jiffies_64_to_clock_t(18446744073710ull), (18446744073710ull * 1000000ull) / 10000000ull);
  EXPECT_EQ(nsec_to_clock_t(19999999), 1ull);
  EXPECT_EQ(nsecs_to_jiffies64(0x10000000000000ull), 0x10000000000000ull / 1000000);
  EXPECT_EQ(nsecs_to_jiffies(5000000000000000ull), static_cast<unsigned long>(5000000000ull));  // low word
  EXPECT_EQ(nsecs_to_jiffies(999999), 0ul);
}

TEST(TimeConversion, RecordsFromTicksAndNanoseconds) {
  timespec64 ts;
  jiffies_to_timespec64(0xfffffffful, &ts);
  EXPECT_EQ(ts.tv_sec, 4294967);
  EXPECT_EQ(ts.tv_nsec, 295000000);
  vtimeval tv;
  jiffies_to_timeval(1999, &tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 999000);

  struct {
    s64 ns;
    long sec, nsec, usec;
  } const cases[] = {
      {0, 0, 0, 0},
      {-1, -1, 999999999, 999999},
      {-1000000000, -1, 0, 0},
      {-1000000001, -2, 999999999, 999999},
      {1999999999, 1, 999999999, 999999},
      {0x7fffffffll * 1000000000 + 5, 0x7fffffff, 5, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ns);
    vtimespec t = ns_to_timespec(c.ns);
    EXPECT_EQ(t.tv_sec, c.sec);
    EXPECT_EQ(t.tv_nsec, c.nsec);
    vtimeval v = ns_to_timeval(c.ns);
    EXPECT_EQ(v.tv_sec, c.sec);
    EXPECT_EQ(v.tv_usec, c.usec);
  }
}

TEST(TimeConversion, NormalisationAndSafeAddition) {
  vtimespec t;
  set_normalized_timespec(&t, 5, 3000000001ll);
  EXPECT_EQ(t.tv_sec, 8);
  EXPECT_EQ(t.tv_nsec, 1);
  set_normalized_timespec(&t, 5, -1);
  EXPECT_EQ(t.tv_sec, 4);
  EXPECT_EQ(t.tv_nsec, 999999999);

  struct {
    vtimespec a, b, sum;
  } const cases[] = {
      {{0x7fffffff, 0}, {1, 5}, {0x7fffffff, 5}},             // seconds wrapped: saturate, keep the fraction
      {{0x7ffffffe, 600000000}, {0, 600000000}, {0x7fffffff, 200000000}},  // the carry just fits
      {{0x7fffffff, 600000000}, {0, 600000000}, {0x7fffffff, 200000000}},  // the carry wraps
      {{1, 999999999}, {2, 1}, {4, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.tv_sec << "+" << c.b.tv_sec);
    vtimespec r = timespec_add_safe(c.a, c.b);
    EXPECT_EQ(r.tv_sec, c.sum.tv_sec);
    EXPECT_EQ(r.tv_nsec, c.sum.tv_nsec);
  }
  constexpr s64 max64 = 0x7fffffffffffffffll;
  timespec64 r = timespec64_add_safe({max64, 0}, {1, 0});
  EXPECT_EQ(r.tv_sec, max64);
  EXPECT_EQ(r.tv_nsec, 0);
  r = timespec64_add_safe({max64, 999999999}, {0, 1});
  EXPECT_EQ(r.tv_sec, max64);
  EXPECT_EQ(r.tv_nsec, 0);
  r = timespec64_add_safe({10, 500000000}, {3, 600000000});
  EXPECT_EQ(r.tv_sec, 14);
  EXPECT_EQ(r.tv_nsec, 100000000);
}

TEST(TimeConversion, FileTimeTruncation) {
  struct {
    unsigned gran;
    long nsec;
    bool warns;
  } const cases[] = {
      {1, 123456789, false},          {1000, 123456000, false}, {1000000000, 0, false},
      {999999999, 0, false},          {100000000, 100000000, false},  {0, 123456789, true},     {1000000001, 123456789, true},
      {2, 123456788, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gran);
    host::printk_clear();
    vtimespec t = timespec_trunc({77, 123456789}, c.gran);
    EXPECT_EQ(t.tv_sec, 77);
    EXPECT_EQ(t.tv_nsec, c.nsec);
    EXPECT_EQ(host::take_warnings().size(), c.warns ? 1u : 0u);
    if (c.warns)
      EXPECT_TRUE(host::printk_contains("illegal file time granularity: " + std::to_string(c.gran)));
  }
}

// --- Calendar dates, with the host C library's timegm as the oracle ----------------

s64 host_timegm(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(mon) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(min);
  tm.tm_sec = static_cast<int>(sec);
  static_assert(sizeof(time_t) == 8, "the oracle needs 64-bit times");
  return static_cast<s64>(timegm(&tm));
}

TEST(TimeCalendar, MktimeAgreesWithTimegm) {
  struct {
    unsigned y, mo, d, h, mi, s;
    s64 expect;  // -1: only the oracle
  } const cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {1999, 12, 31, 24, 0, 0, 946684800},  // hour 24 rolls into the next day
      {2000, 2, 29, 12, 0, 0, -1},          // a leap day of a year divisible by 400
      {2100, 2, 28, 23, 59, 60, -1},        // 2100 is no leap year: second 60 rolls into March
      {2100, 3, 1, 0, 0, 0, -1},
      {2038, 1, 19, 3, 14, 7, 0x7fffffff},
      {2038, 1, 19, 3, 14, 8, 0x80000000ll},
      {2106, 2, 7, 6, 28, 16, 0x100000000ll},
      {1969, 12, 31, 23, 59, 59, -1},
      {1900, 3, 1, 0, 0, 0, -1},
      {2400, 2, 29, 0, 0, 0, -1},
      {2024, 1, 31, 0, 0, 0, -1},
      {2024, 2, 1, 0, 0, 0, -1},
      {9999, 12, 31, 23, 59, 59, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s);
    s64 got = mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(got, host_timegm(c.y, c.mo, c.d, c.h, c.mi, c.s));
    if (c.expect != -1) EXPECT_EQ(got, c.expect);
  }
  // Seeded random dates from 1 AD to 9999 AD, every field in range.
  std::mt19937 rng(0x7146);
  for (int i = 0; i < 20000; i++) {
    unsigned y = 1 + rng() % 9999, mo = 1 + rng() % 12, d = 1 + rng() % 28, h = rng() % 24, mi = rng() % 60,
             s = rng() % 60;
    s64 got = mktime64(y, mo, d, h, mi, s);
    s64 want = host_timegm(y, mo, d, h, mi, s);
    if (got != want) {
      ADD_FAILURE() << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s << " gives " << got
                    << ", timegm " << want;
      break;
    }
  }
}

// --- The system calls -----------------------------------------------------------------

constexpr u32 UADDR = 0x10000;
constexpr u32 RO_PAGE = 0x11000;
constexpr u32 NOWHERE = 0x20000;

struct TimeCalls : ::testing::Test {
  host::machine m{1};
  host::user_space us;
  task_struct self{};
  task_struct *saved_task = nullptr;
  cred user{};

  void SetUp() override {
    us.map(UADDR, 4096);
    us.map(RO_PAGE, 4096, host::user_read);
    saved_task = host::boot_head(0)->task;
    self.real_cred = self.cred = &init_cred;
    strcpy(self.comm, "caller");
    host::boot_head(0)->task = &self;
    // System calls run with interrupts on (a clock step calls every CPU).
    local_irq_enable();
  }
  void TearDown() override {
    local_irq_disable();
    host::boot_head(0)->task = saved_task;
  }
  void unprivileged() {
    user = init_cred;
    cap_lower(user.cap_effective, CAP_SYS_TIME);
    self.cred = &user;
  }
  template <typename T>
  T __user *uptr(u32 addr) {
    return reinterpret_cast<T __user *>(static_cast<uintptr_t>(addr));
  }
  template <typename T>
  T *kptr(u32 addr) {
    return reinterpret_cast<T *>(us.resolve(addr, true));
  }
  timespec64 wall() {
    timespec64 ts;
    getnstimeofday64(&ts);
    return ts;
  }
  void set_wall(s64 sec, long nsec) {
    timespec64 ts{sec, nsec};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
  }
};

TEST_F(TimeCalls, TimeAndGettimeofdayReadTheWallClock) {
  set_wall(1234567, 890123456);
  host::user_thread_scope s(us);
  EXPECT_EQ(sys_time(nullptr), 1234567);
  EXPECT_EQ(sys_time(uptr<long>(UADDR)), 1234567);
  EXPECT_EQ(*kptr<long>(UADDR), 1234567);
  // The clock is read even when the word cannot be stored.
  EXPECT_EQ(sys_time(uptr<long>(RO_PAGE)), -EFAULT);

  *kptr<vtz>(UADDR + 16) = {99, 99};
  sys_tz = {-60, 1};
  EXPECT_EQ(SyS_gettimeofday(uptr<vtimeval>(UADDR), uptr<vtz>(UADDR + 16)), 0);
  EXPECT_EQ(kptr<vtimeval>(UADDR)->tv_sec, 1234567);
  EXPECT_EQ(kptr<vtimeval>(UADDR)->tv_usec, 890123);
  EXPECT_EQ(kptr<vtz>(UADDR + 16)->tz_minuteswest, -60);
  EXPECT_EQ(kptr<vtz>(UADDR + 16)->tz_dsttime, 1);
  EXPECT_EQ(SyS_gettimeofday(nullptr, nullptr), 0);
  // The time may already be written when the zone copy fails.
  kptr<vtimeval>(UADDR)->tv_sec = 0;
  EXPECT_EQ(sys_gettimeofday(uptr<vtimeval>(UADDR), uptr<vtz>(RO_PAGE)), -EFAULT);
  EXPECT_EQ(kptr<vtimeval>(UADDR)->tv_sec, 1234567);
  EXPECT_EQ(SyS_gettimeofday(uptr<vtimeval>(NOWHERE), nullptr), -EFAULT);
}

TEST_F(TimeCalls, SettimeofdayChecksInOrder) {
  set_wall(5000, 0);
  struct {
    const char *name;
    bool privileged;
    long sec, usec;  // sec -2: no time pointer
    int minuteswest;  // 9999: no zone pointer
    int ret;
  } const cases[] = {
      {"both null, privileged", true, -2, 0, 9999, 0},
      {"both null, unprivileged", false, -2, 0, 9999, -EPERM},
      {"usec 1000000 before the permission check", false, 100, 1000000, 9999, -EINVAL},
      {"usec -1 before the permission check", false, 100, -1, 9999, -EINVAL},
      {"negative seconds", true, -1, 0, 9999, -EINVAL},
      {"zone out of range, unprivileged: permission first", false, -2, 0, 901, -EPERM},
      {"zone 901", true, -2, 0, 901, -EINVAL},
      {"zone -901", true, -2, 0, -901, -EINVAL},
      {"time below the monotonic clock: the setter refuses", true, 0, 0, 9999, -EINVAL},
      {"time unprivileged", false, 7000, 5, 9999, -EPERM},
  };
  host::user_thread_scope s(us);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::set_time(host::now() + 1000);  // the monotonic clock is above 0
    self.cred = &init_cred;
    if (!c.privileged) unprivileged();
    *kptr<vtimeval>(UADDR) = {c.sec, c.usec};
    *kptr<vtz>(UADDR + 16) = {c.minuteswest, 0};
    timespec64 before = wall();
    long r = SyS_settimeofday(c.sec == -2 ? nullptr : uptr<vtimeval>(UADDR),
                              c.minuteswest == 9999 ? nullptr : uptr<vtz>(UADDR + 16));
    EXPECT_EQ(r, c.ret);
    // Nothing changed: zone, first-call state, clock.
    EXPECT_EQ(sys_tz.tz_minuteswest, 0);
    EXPECT_EQ(wall().tv_sec, before.tv_sec);
    EXPECT_EQ(persistent_clock_is_local, 0);
  }
  self.cred = &init_cred;
  // Unreadable records: -EFAULT, nothing changed.
  EXPECT_EQ(SyS_settimeofday(uptr<vtimeval>(NOWHERE), nullptr), -EFAULT);
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(NOWHERE)), -EFAULT);
  // A valid time sets the clock with microsecond precision.
  *kptr<vtimeval>(UADDR) = {7000, 5};
  EXPECT_EQ(sys_settimeofday(uptr<vtimeval>(UADDR), nullptr), 0);
  EXPECT_EQ(wall().tv_sec, 7000);
  EXPECT_EQ(wall().tv_nsec, 5000);
}

TEST_F(TimeCalls, FirstZoneOnlySettingWarpsTheClockOnce) {
  set_wall(100000, 0);
  host::user_thread_scope s(us);
  *kptr<vtz>(UADDR) = {60, 3};
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 103600);
  EXPECT_EQ(persistent_clock_is_local, 1);
  EXPECT_EQ(sys_tz.tz_minuteswest, 60);
  EXPECT_EQ(sys_tz.tz_dsttime, 3);
  // The second identical call only stores the zone.
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 103600);
}

TEST_F(TimeCalls, FirstZoneWithATimeOrZeroOffsetDoesNotWarp) {
  set_wall(100000, 0);
  host::user_thread_scope s(us);
  // Zone 0 first: the flag goes, no warp; a later zone never warps.
  *kptr<vtz>(UADDR) = {0, 0};
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(UADDR)), 0);
  *kptr<vtz>(UADDR) = {120, 0};
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 100000);
  EXPECT_EQ(sys_tz.tz_minuteswest, 120);
  EXPECT_EQ(persistent_clock_is_local, 0);

  time_reset_for_test();
  // Time and zone together: stored and set, no warp.
  *kptr<vtimeval>(UADDR + 16) = {200000, 0};
  EXPECT_EQ(SyS_settimeofday(uptr<vtimeval>(UADDR + 16), uptr<vtz>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 200000);
  *kptr<vtz>(UADDR) = {60, 0};
  EXPECT_EQ(SyS_settimeofday(nullptr, uptr<vtz>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 200000);
}

TEST_F(TimeCalls, Stime) {
  set_wall(5000, 0);
  host::user_thread_scope s(us);
  *kptr<long>(UADDR) = 86400;
  EXPECT_EQ(sys_stime(uptr<long>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 86400);
  EXPECT_EQ(wall().tv_nsec, 0);
  // A negative time is refused by the setter, and stime still answers 0.
  *kptr<long>(UADDR) = -5;
  EXPECT_EQ(SyS_stime(uptr<long>(UADDR)), 0);
  EXPECT_EQ(wall().tv_sec, 86400);
  EXPECT_EQ(SyS_stime(uptr<long>(NOWHERE)), -EFAULT);
  unprivileged();
  *kptr<long>(UADDR) = 90000;
  EXPECT_EQ(SyS_stime(uptr<long>(UADDR)), -EPERM);
  EXPECT_EQ(wall().tv_sec, 86400);
}

TEST_F(TimeCalls, AdjtimexMovesTheRecordBothWays) {
  host::user_thread_scope s(us);
  timex *k = kptr<timex>(UADDR);
  *k = timex{};
  k->modes = ADJ_TICK;
  k->tick = 10001;
  timex copy = *k;
  int expect = do_adjtimex(&copy);
  // Reset the tick the kernel copy just set and go through the call.
  timex reset{};
  reset.modes = ADJ_TICK;
  reset.tick = 10000;
  do_adjtimex(&reset);
  EXPECT_EQ(SyS_adjtimex(uptr<timex>(UADDR)), expect);
  EXPECT_EQ(k->tick, 10001);
  EXPECT_EQ(k->status, copy.status);
  // An error is passed through after the record was copied back.
  unprivileged();
  k->modes = ADJ_TICK;
  k->tick = 10000;
  k->maxerror = 12345;
  EXPECT_EQ(sys_adjtimex(uptr<timex>(UADDR)), -EPERM);
  EXPECT_EQ(k->tick, 10000);
  self.cred = &init_cred;
  // A record that cannot be read, or written back after the change.
  EXPECT_EQ(SyS_adjtimex(uptr<timex>(NOWHERE)), -EFAULT);
  timex *ro = reinterpret_cast<timex *>(us.resolve(RO_PAGE, false));
  *ro = timex{};
  ro->modes = ADJ_TICK;
  ro->tick = 10002;
  EXPECT_EQ(SyS_adjtimex(uptr<timex>(RO_PAGE)), -EFAULT);
  timex now{};
  do_adjtimex(&now);
  EXPECT_EQ(now.tick, 10002) << "the adjustment took effect";
}

}  // namespace
