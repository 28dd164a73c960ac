// Time values: `ktime` (signed 64-bit nanoseconds) and the
// seconds+nanoseconds records, with the conversions the time code and its
// callers share.
#pragma once

#include <varnu/compiler.h>
#include <varnu/math64.h>
#include <varnu/types.h>

namespace varnu {

typedef s64 ktime;
typedef s64 ktime_t;
constexpr ktime KTIME_MAX = 0x7fffffffffffffffLL;
// The largest whole seconds a `ktime` holds.
constexpr s64 KTIME_SEC_MAX = 9223372036LL;

constexpr long MSEC_PER_SEC = 1000L;
constexpr long USEC_PER_MSEC = 1000L;
constexpr long NSEC_PER_USEC = 1000L;
constexpr long NSEC_PER_MSEC = 1000000L;
constexpr long USEC_PER_SEC = 1000000L;
constexpr long NSEC_PER_SEC = 1000000000L;

// Seconds and nanoseconds; 64-bit seconds.
struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

// The 32-bit form (seconds in a long).
struct timespec {
  long tv_sec;
  long tv_nsec;
};

// Seconds and microseconds.
struct timeval {
  long tv_sec;
  long tv_usec;
};

// Seconds × 10^9 + nanoseconds; seconds of KTIME_SEC_MAX or more saturate.
__always_inline ktime ktime_set(s64 secs, unsigned long nsecs) {
  if (unlikely(secs >= KTIME_SEC_MAX)) return KTIME_MAX;
  return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}
__always_inline ktime timespec64_to_ktime(timespec64 ts) {
  return ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
}
__always_inline s64 timespec64_to_ns(const timespec64 *ts) {
  return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Brings nanoseconds into 0..999,999,999, carrying into the seconds.
__always_inline void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<long>(nsec);
}

__always_inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
  return r;
}
__always_inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
  return r;
}
// <0, 0, >0 as a is before, equal to or after b (seconds, then nanoseconds).
__always_inline int timespec64_compare(const timespec64 *a, const timespec64 *b) {
  if (a->tv_sec < b->tv_sec) return -1;
  if (a->tv_sec > b->tv_sec) return 1;
  return static_cast<int>(a->tv_nsec - b->tv_nsec);
}
// Seconds ≥ 0 and nanoseconds within 0..999,999,999.
__always_inline bool timespec64_valid(const timespec64 *ts) {
  return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}
// Valid and below KTIME_SEC_MAX seconds.
__always_inline bool timespec64_valid_strict(const timespec64 *ts) {
  return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

// Nanoseconds to seconds and nanoseconds (nanoseconds always ≥ 0).
timespec64 ns_to_timespec64(s64 nsec);
__always_inline timespec64 ktime_to_timespec64(ktime t) { return ns_to_timespec64(t); }

__always_inline timespec timespec64_to_timespec(timespec64 ts) {
  return timespec{static_cast<long>(ts.tv_sec), ts.tv_nsec};
}
__always_inline timespec64 timespec_to_timespec64(timespec ts) {
  return timespec64{static_cast<s64>(ts.tv_sec), ts.tv_nsec};
}

// Whole multiples of a divisor in a `ktime` (divisor > 0).
s64 __ktime_divns(ktime kt, s64 div);

}  // namespace varnu
