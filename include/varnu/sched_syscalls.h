// The scheduler's system calls (system-call linkage: varnu/syscalls.h).
// Each is reachable under both of its names: SyS_x, and sys_x, the name
// the system-call table gives it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/ktime.h>
#include <varnu/syscalls.h>
#include <varnu/types.h>

namespace varnu {

struct sched_param;
struct sched_attributes;

// membarrier commands.
constexpr int MEMBARRIER_CMD_QUERY = 0;
constexpr int MEMBARRIER_CMD_SHARED = 1;

extern "C" {
long SyS_nice(int increment);
long SyS_sched_setparam(int pid, sched_param __user *param);
long SyS_sched_getparam(int pid, sched_param __user *param);
long SyS_sched_setscheduler(int pid, int policy, sched_param __user *param);
long SyS_sched_getscheduler(int pid);
long sys_sched_yield();
long SyS_sched_get_priority_max(int policy);
long SyS_sched_get_priority_min(int policy);
long SyS_sched_rr_get_interval(int pid, timespec __user *interval);
long SyS_sched_setaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr);
long SyS_sched_getaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr);
long SyS_sched_setattr(int pid, sched_attributes __user *uattr, unsigned int flags);
long SyS_sched_getattr(int pid, sched_attributes __user *uattr, unsigned int size, unsigned int flags);
long SyS_membarrier(int cmd, int flags);
long sys_nice(int increment);
}

struct task_struct;
struct cpumask;
// The kernel halves of the affinity calls.
long sched_setaffinity(int pid, const cpumask *in_mask);
long sched_getaffinity(int pid, cpumask *mask);

}  // namespace varnu
