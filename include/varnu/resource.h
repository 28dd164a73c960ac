// Resource limits, resource usage, priorities and system figures: the
// user-visible records and the calls that read and change them.  The 16
// limits of a thread group live in its signal_state (`rlim`); the
// subsystems that enforce a limit read it there.
#pragma once

#include <varnu/compiler.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct task_struct;

// The limits by number (this processor's numbering); RLIMIT_CPU,
// RLIMIT_NPROC, RLIMIT_SIGPENDING and RLIM_NLIMITS are in sched/signal.h.
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_NOFILE = 5;
constexpr int RLIMIT_AS = 6;
constexpr int RLIMIT_RSS = 7;
constexpr int RLIMIT_MEMLOCK = 9;
constexpr int RLIMIT_LOCKS = 10;
constexpr int RLIMIT_MSGQUEUE = 12;
constexpr int RLIMIT_NICE = 13;
constexpr int RLIMIT_RTPRIO = 14;
constexpr int RLIMIT_RTTIME = 15;

// The boot task's limits, which every process inherits (fork_init then
// sets the process and pending-signal limits from memory): the stack 8 MiB
// (hard: none), no core files (hard: none), 1,024 open files (hard 4,096),
// 64 KiB of locked memory, no raising of niceness or real-time priority
// without privilege, everything else unlimited.
constexpr rlimit INIT_RLIMITS[RLIM_NLIMITS] = {
    {RLIM_INFINITY, RLIM_INFINITY},  // CPU
    {RLIM_INFINITY, RLIM_INFINITY},  // FSIZE
    {RLIM_INFINITY, RLIM_INFINITY},  // DATA
    {8u << 20, RLIM_INFINITY},       // STACK
    {0, RLIM_INFINITY},              // CORE
    {1024, 4096},                    // NOFILE
    {RLIM_INFINITY, RLIM_INFINITY},  // AS
    {RLIM_INFINITY, RLIM_INFINITY},  // RSS
    {0, 0},                          // NPROC: fork_init
    {64u << 10, 64u << 10},          // MEMLOCK
    {RLIM_INFINITY, RLIM_INFINITY},  // LOCKS
    {0, 0},                          // SIGPENDING: fork_init
    {RLIM_INFINITY, RLIM_INFINITY},  // MSGQUEUE
    {0, 0},                          // NICE
    {0, 0},                          // RTPRIO
    {RLIM_INFINITY, RLIM_INFINITY},  // RTTIME
};

// The 64-bit pair of prlimit64 (16 bytes); infinity is all ones.
struct rlimit64 {
  u64 rlim_cur;
  u64 rlim_max;
};
static_assert(sizeof(rlimit64) == 16);
constexpr u64 RLIM64_INFINITY = ~0ULL;

// The upper bound of RLIMIT_NOFILE's maximum (the "nr_open" sysctl).
extern int sysctl_nr_open;

// A task's current (soft) and maximum limits (single words: no lock).
inline u32 task_rlimit(const task_struct *task, int limit) { return READ_ONCE(task->signal->rlim[limit].rlim_cur); }
inline u32 task_rlimit_max(const task_struct *task, int limit) {
  return READ_ONCE(task->signal->rlim[limit].rlim_max);
}

// Resource usage (72 bytes).
struct timeval32 {
  s32 tv_sec;
  s32 tv_usec;
};
struct rusage {
  timeval32 ru_utime;
  timeval32 ru_stime;
  s32 ru_maxrss;  // KiB
  s32 ru_ixrss;
  s32 ru_idrss;
  s32 ru_isrss;
  s32 ru_minflt;
  s32 ru_majflt;
  s32 ru_nswap;
  s32 ru_inblock;
  s32 ru_oublock;
  s32 ru_msgsnd;
  s32 ru_msgrcv;
  s32 ru_nsignals;
  s32 ru_nvcsw;
  s32 ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);
static_assert(__builtin_offsetof(rusage, ru_maxrss) == 16);
static_assert(__builtin_offsetof(rusage, ru_nivcsw) == 68);

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;
constexpr int RUSAGE_THREAD = 1;

// System figures (64 bytes).
struct sysinfo {
  s32 uptime;
  u32 loads[3];
  u32 totalram;
  u32 freeram;
  u32 sharedram;
  u32 bufferram;
  u32 totalswap;
  u32 freeswap;
  u16 procs;
  u16 pad;
  u32 totalhigh;
  u32 freehigh;
  u32 mem_unit;
  char _f[8];
};
static_assert(sizeof(sysinfo) == 64);
static_assert(__builtin_offsetof(sysinfo, procs) == 40);
static_assert(__builtin_offsetof(sysinfo, mem_unit) == 52);

// Memory and swap figures in pages (the memory code's reports).
void si_meminfo(sysinfo *val);
void si_swapinfo(sysinfo *val);

constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

// Reads and/or changes a limit of tsk's group (kernel copies); 0 or an error.
int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim);
// Fills the user record for p by who (RUSAGE_*); 0 or -EFAULT.
int getrusage(task_struct *p, int who, rusage __user *ru);
// The same into a kernel record.
void k_getrusage(task_struct *p, int who, rusage *r);
// Re-arms the process CPU-time limit (seconds) (the CPU-timer code).
void update_rlimit_cpu(task_struct *task, unsigned long rlim_new);

extern "C" {
long SyS_setpriority(int which, int who, int niceval);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_getrlimit(unsigned int resource, rlimit __user *rlim);
long SyS_setrlimit(unsigned int resource, rlimit __user *rlim);
long sys_setrlimit(unsigned int resource, rlimit __user *rlim);
long SyS_old_getrlimit(unsigned int resource, rlimit __user *rlim);
long sys_old_getrlimit(unsigned int resource, rlimit __user *rlim);
long sys_prlimit64(int pid, unsigned int resource, const rlimit64 __user *new_rlim, rlimit64 __user *old_rlim);
long SyS_getrusage(int who, rusage __user *ru);
long sys_getrusage(int who, rusage __user *ru);
long SyS_sysinfo(sysinfo __user *info);
long sys_sysinfo(sysinfo __user *info);
}

}  // namespace varnu
