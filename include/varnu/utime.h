// The time-stamp calls: utime, utimes, futimesat and utimensat.
#pragma once

#include <varnu/ktime.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // a user-space address
#endif

namespace varnu {

// Nanosecond values meaning "now" and "leave unchanged".
constexpr long UTIME_NOW = (1l << 30) - 1;
constexpr long UTIME_OMIT = (1l << 30) - 2;

long do_utimes(int dfd, const char __user *name, timespec *times, int flags);

extern "C" {
long sys_utime(const char __user *name, const void __user *times);
long sys_utimes(const char __user *name, const void __user *utimes);
long sys_futimesat(int dfd, const char __user *name, const void __user *utimes);
long sys_utimensat(int dfd, const char __user *name, const void __user *utimes, int flags);
}

}  // namespace varnu
