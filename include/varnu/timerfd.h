// Timer descriptors: a high-resolution timer (or an alarm) delivered as a
// file that becomes readable when the timer expires.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct itimerspec;

// Creation flags.
constexpr unsigned TFD_NONBLOCK = 0x80;
constexpr unsigned TFD_CLOEXEC = 0x80000;
// settime flags.
constexpr unsigned TFD_TIMER_ABSTIME = 0x1;
constexpr unsigned TFD_TIMER_CANCEL_ON_SET = 0x2;

// The real-time clock was set: cancel-on-set timers report it.
void timerfd_clock_was_set();

extern "C" {
long sys_timerfd_create(int clockid, int flags);
long SyS_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const itimerspec __user *utmr, itimerspec __user *otmr);
long SyS_timerfd_settime(int ufd, int flags, const itimerspec __user *utmr, itimerspec __user *otmr);
long sys_timerfd_gettime(int ufd, itimerspec __user *otmr);
long SyS_timerfd_gettime(int ufd, itimerspec __user *otmr);
}

}  // namespace varnu
