// Time arithmetic and the wall-clock system calls.  At 1000 Hz the
// conversions avoid run-time division by constants: identities for
// milliseconds, a multiplication for microseconds and fixed-point
// reciprocals for seconds plus a fraction.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/math64.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <varnu/uaccess.h>

namespace varnu {

timezone sys_tz;
int persistent_clock_is_local;

namespace {

// Cleared by the first settimeofday that carries a timezone.
bool firsttime = true;

// Seconds to ticks as (sec × SEC_CONVERSION) >> 22, nanoseconds as
// (nsec × NSEC_CONVERSION) >> (29 + 22): 1000 × 2^22 and 2^51 / 10^6
// rounded up.
constexpr u64 SEC_CONVERSION = 0xfa000000ull;
constexpr u64 NSEC_CONVERSION = 2251799814ull;
constexpr int SEC_JIFFIE_SC = 22;
constexpr int NSEC_JIFFIE_SC = 29 + SEC_JIFFIE_SC;

unsigned long sec_nsec_to_jiffies(u64 sec, s32 nsec) {
  if (sec >= MAX_SEC_IN_JIFFIES) return MAX_SEC_IN_JIFFIES * HZ;
  // Rounded up to the next tick (a wrapping 32-bit sum, widened with its sign).
  u64 n = static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(nsec) + (TICK_NSEC - 1))));
  return static_cast<unsigned long>(
      (sec * SEC_CONVERSION + ((n * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >> SEC_JIFFIE_SC);
}

}  // namespace

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j); }

unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * USEC_PER_MSEC); }

unsigned long __msecs_to_jiffies(unsigned int m) {
  // A negative value as a signed int means "infinite".
  if (static_cast<int>(m) < 0) return MAX_JIFFY_OFFSET;
  return m;
}

unsigned long __usecs_to_jiffies(unsigned int u) {
  // 0x3ffffffe × 1000, cut to 32 bits.
  constexpr unsigned int limit = static_cast<unsigned int>(MAX_JIFFY_OFFSET * USEC_PER_MSEC);
  if (u > limit) return MAX_JIFFY_OFFSET;
  return (u + (USEC_PER_MSEC - 1)) / USEC_PER_MSEC;
}

unsigned long timespec64_to_jiffies(const timespec64 *value) {
  u64 sec = static_cast<u64>(value->tv_sec);
  if (sec >= MAX_SEC_IN_JIFFIES) return MAX_SEC_IN_JIFFIES * HZ;
  return sec_nsec_to_jiffies(sec, static_cast<s32>(value->tv_nsec));
}

unsigned long timeval_to_jiffies(const timeval *value) {
  // The seconds are read as unsigned: a negative value caps.
  u64 sec = static_cast<unsigned long>(value->tv_sec);
  s32 nsec = static_cast<s32>(static_cast<u32>(value->tv_usec) * static_cast<u32>(NSEC_PER_USEC));
  return sec_nsec_to_jiffies(sec, nsec);
}

void jiffies_to_timespec64(unsigned long j, timespec64 *value) {
  u32 rem;
  value->tv_sec = static_cast<s64>(div_u64_rem(static_cast<u64>(j) * TICK_NSEC, NSEC_PER_SEC, &rem));
  value->tv_nsec = static_cast<long>(rem);
}

void jiffies_to_timeval(unsigned long j, timeval *value) {
  u32 rem;
  value->tv_sec = static_cast<long>(div_u64_rem(static_cast<u64>(j) * TICK_NSEC, NSEC_PER_SEC, &rem));
  value->tv_usec = static_cast<long>(rem / NSEC_PER_USEC);
}

unsigned long jiffies_to_clock_t(unsigned long x) {
  return static_cast<unsigned long>(div_u64(static_cast<u64>(x) * TICK_NSEC, NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x) {
  constexpr unsigned long factor = HZ / USER_HZ;
  if (x >= ~0ul / factor) return ~0ul;
  return x * factor;
}

u64 jiffies_64_to_clock_t(u64 x) { return div_u64(x * TICK_NSEC, NSEC_PER_SEC / USER_HZ); }

u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, NSEC_PER_SEC / HZ); }

unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }

timespec ns_to_timespec(s64 nsec) {
  timespec64 ts = ns_to_timespec64(nsec);
  return timespec{static_cast<long>(ts.tv_sec), ts.tv_nsec};
}

timeval ns_to_timeval(s64 nsec) {
  timespec ts = ns_to_timespec(nsec);
  return timeval{ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
}

void set_normalized_timespec(timespec *ts, long sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    sec = static_cast<long>(static_cast<unsigned long>(sec) + 1);
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    sec = static_cast<long>(static_cast<unsigned long>(sec) - 1);
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<long>(nsec);
}

timespec timespec_add_safe(timespec lhs, timespec rhs) {
  timespec res;
  long sec = static_cast<long>(static_cast<unsigned long>(lhs.tv_sec) + static_cast<unsigned long>(rhs.tv_sec));
  s32 nsec = static_cast<s32>(static_cast<u32>(lhs.tv_nsec) + static_cast<u32>(rhs.tv_nsec));
  set_normalized_timespec(&res, sec, nsec);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) res.tv_sec = 0x7fffffffl;
  return res;
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs) {
  timespec64 res;
  s64 sec = static_cast<s64>(static_cast<u64>(lhs.tv_sec) + static_cast<u64>(rhs.tv_sec));
  s32 nsec = static_cast<s32>(static_cast<u32>(lhs.tv_nsec) + static_cast<u32>(rhs.tv_nsec));
  // One second per step, with a wrapping carry.
  s64 ns = nsec;
  while (ns >= NSEC_PER_SEC) {
    ns -= NSEC_PER_SEC;
    sec = static_cast<s64>(static_cast<u64>(sec) + 1);
  }
  while (ns < 0) {
    ns += NSEC_PER_SEC;
    sec = static_cast<s64>(static_cast<u64>(sec) - 1);
  }
  res.tv_sec = sec;
  res.tv_nsec = static_cast<long>(ns);
  if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
    res.tv_sec = 0x7fffffffffffffffll;
    res.tv_nsec = 0;
  }
  return res;
}

s64 mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec) {
  unsigned int mon = mon0, year = year0;
  // March is the first month, so that the leap day comes last.
  mon -= 2;
  if (static_cast<int>(mon) <= 0) {
    mon += 12;
    year -= 1;
  }
  s64 days = static_cast<s64>(year / 4) - static_cast<s64>(year / 100) + static_cast<s64>(year / 400) +
             static_cast<s64>(367 * mon / 12) + static_cast<s64>(day) + static_cast<s64>(year) * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

timespec timespec_trunc(timespec t, unsigned int gran) {
  if (gran == 1) {
    // Nothing to cut.
  } else if (gran == static_cast<unsigned int>(NSEC_PER_SEC)) {
    t.tv_nsec = 0;
  } else if (gran > 1 && gran < static_cast<unsigned int>(NSEC_PER_SEC)) {
    t.tv_nsec -= static_cast<long>(static_cast<unsigned long>(t.tv_nsec) % gran);
  } else {
    WARN(1, "illegal file time granularity: %u", gran);
  }
  return t;
}

// --- The system calls --------------------------------------------------------------

long sys_time(long __user *tloc) {
  long i = static_cast<long>(get_seconds());
  if (tloc && put_user(i, tloc)) return -EFAULT;
  return i;
}

long SyS_stime(long __user *tptr) {
  long t;
  if (get_user(t, tptr)) return -EFAULT;
  timespec64 tv = {static_cast<s64>(t), 0};
  int err = cap_settime(&tv, nullptr);
  if (err) return err;
  // The setter's refusal (a time below the monotonic clock, a negative
  // one) is not reported: stime answers 0 once the caller may set time.
  do_settimeofday64(&tv);
  return 0;
}

long SyS_gettimeofday(timeval __user *tv, timezone __user *tz) {
  if (tv) {
    timeval ktv;
    do_gettimeofday(&ktv);
    if (copy_to_user(tv, &ktv, sizeof(ktv))) return -EFAULT;
  }
  if (tz) {
    timezone ktz = sys_tz;
    if (copy_to_user(tz, &ktz, sizeof(ktz))) return -EFAULT;
  }
  return 0;
}

int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz) {
  if (tv && !timespec64_valid(tv)) return -EINVAL;
  int error = cap_settime(tv, tz);
  if (error) return error;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60) return -EINVAL;
    // Two plain stores: a racing reader may see the new minutes with the
    // old daylight-saving kind.
    WRITE_ONCE(sys_tz.tz_minuteswest, tz->tz_minuteswest);
    WRITE_ONCE(sys_tz.tz_dsttime, tz->tz_dsttime);
    update_vsyscall_tz();
    if (firsttime) {
      firsttime = false;
      // The first timezone without a time: the persistent clock keeps
      // local time, so the wall clock moves by the zone's offset once.
      if (!tv && tz->tz_minuteswest) {
        persistent_clock_is_local = 1;
        timespec adjust = {static_cast<long>(tz->tz_minuteswest) * 60, 0};
        timekeeping_inject_offset(&adjust);
      }
    }
  }
  if (tv) return do_settimeofday64(tv);
  return 0;
}

long SyS_settimeofday(timeval __user *tv, timezone __user *tz) {
  timespec64 new_ts;
  timeval user_tv;
  timezone new_tz;
  if (tv) {
    if (copy_from_user(&user_tv, tv, sizeof(user_tv))) return -EFAULT;
    if (!timeval_valid(&user_tv)) return -EINVAL;
    new_ts.tv_sec = user_tv.tv_sec;
    new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
  }
  if (tz) {
    if (copy_from_user(&new_tz, tz, sizeof(new_tz))) return -EFAULT;
  }
  return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long SyS_adjtimex(timex __user *txc_p) {
  static_assert(sizeof(timex) == 128, "the user record");
  timex txc;
  if (copy_from_user(&txc, txc_p, sizeof(txc))) return -EFAULT;
  int ret = do_adjtimex(&txc);
  // Copied back also after an error, which then still stands.
  return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

// The system-call table's names.
long sys_stime(long __user *) __attribute__((alias("SyS_stime")));
long sys_gettimeofday(timeval __user *, timezone __user *) __attribute__((alias("SyS_gettimeofday")));
long sys_settimeofday(timeval __user *, timezone __user *) __attribute__((alias("SyS_settimeofday")));
long sys_adjtimex(timex __user *) __attribute__((alias("SyS_adjtimex")));

void time_reset_for_test() {
  firsttime = true;
  sys_tz = timezone{0, 0};
  persistent_clock_is_local = 0;
}

}  // namespace varnu
