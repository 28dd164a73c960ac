// Time arithmetic: conversions between ticks of `jiffies`, milliseconds,
// microseconds, nanoseconds, user clock ticks and seconds-plus-fraction
// records, calendar dates to seconds, safe addition and file-time
// truncation; and the wall-clock system calls with the kernel's timezone.
#pragma once

#include <varnu/compiler.h>
#include <varnu/jiffies.h>
#include <varnu/ktime.h>
#include <varnu/syscalls.h>
#include <varnu/types.h>

#define __user  // marks a user-space address

namespace varnu {

struct timex;

// User clock ticks per second (`clock_t`).
constexpr int USER_HZ = 100;
// Nanoseconds of one tick.
constexpr unsigned long TICK_NSEC = 1000000ul;
// The largest timer offset in ticks.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffeul;
// The largest whole seconds converted to ticks (giving 1,073,741,000).
constexpr unsigned long MAX_SEC_IN_JIFFIES = 1073741ul;

// The timezone record of gettimeofday and settimeofday (8 bytes).
struct timezone {
  int tz_minuteswest;  // minutes west of Greenwich
  int tz_dsttime;      // daylight-saving kind (not interpreted)
};
static_assert(sizeof(timezone) == 8, "two 32-bit words");

// The kernel's timezone (zero at start); file systems that store local
// times and the persistent-clock update read it.
extern timezone sys_tz;
// 1 once the first timezone setting shifted the wall clock to local time.
extern int persistent_clock_is_local;

// --- Conversions (no state; any context) ---

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
// Rounded up; seconds of MAX_SEC_IN_JIFFIES or more give 1,073,741,000.
unsigned long timespec64_to_jiffies(const timespec64 *value);
unsigned long timeval_to_jiffies(const timeval *value);
void jiffies_to_timespec64(unsigned long j, timespec64 *value);
void jiffies_to_timeval(unsigned long j, timeval *value);
unsigned long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
// Nanoseconds to a record whose fraction is never negative.
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);
void set_normalized_timespec(timespec *ts, long sec, s64 nsec);
// Normalised sums that saturate instead of wrapping.
timespec timespec_add_safe(timespec lhs, timespec rhs);
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);
// Seconds since 1970-01-01 00:00:00 of a calendar date (month 1..12); hour
// 24 and second 60 roll over, nothing is range-checked.
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec);
// Cuts the fraction to a file system's time granularity (ns).
timespec timespec_trunc(timespec t, unsigned int gran);

__always_inline s64 timespec_to_ns(const timespec *ts) {
  return static_cast<s64>(ts->tv_sec) * NSEC_PER_SEC + ts->tv_nsec;
}
__always_inline bool timespec_valid(const timespec *ts) {
  return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}
__always_inline bool timeval_valid(const timeval *tv) {
  return tv->tv_sec >= 0 && static_cast<unsigned long>(tv->tv_usec) < static_cast<unsigned long>(USEC_PER_SEC);
}

// --- Setting the clock ---

// The common setter of settimeofday and of setting CLOCK_REALTIME: either
// may be null.  0 or a negative error.
int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz);

// Publishes sys_tz to the user-mapped time data (the processor port).
void update_vsyscall_tz();

// Host tests: the settimeofday first-call flag back to its start value,
// sys_tz and persistent_clock_is_local back to zero.
void time_reset_for_test();

extern "C" {
long sys_time(long __user *tloc);
long SyS_stime(long __user *tptr);
long SyS_gettimeofday(timeval __user *tv, timezone __user *tz);
long SyS_settimeofday(timeval __user *tv, timezone __user *tz);
long SyS_adjtimex(timex __user *txc_p);
long sys_stime(long __user *tptr);
long sys_gettimeofday(timeval __user *tv, timezone __user *tz);
long sys_settimeofday(timeval __user *tv, timezone __user *tz);
long sys_adjtimex(timex __user *txc_p);
}

}  // namespace varnu
