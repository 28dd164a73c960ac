// The identity, process-group and session calls, times, umask, getcpu
// and prctl.
#pragma once

#include <varnu/types.h>
#include <varnu/uidgid.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct task_struct;

// The four clock-tick counts of times() (100 per second).
struct tms {
  s32 tms_utime;
  s32 tms_stime;
  s32 tms_cutime;
  s32 tms_cstime;
};
static_assert(sizeof(tms) == 16);
constexpr unsigned USER_HZ = 100;

// prctl options handled here.
enum : int {
  PR_SET_PDEATHSIG = 1,
  PR_GET_PDEATHSIG = 2,
  PR_GET_DUMPABLE = 3,
  PR_SET_DUMPABLE = 4,
  PR_GET_TIMING = 13,
  PR_SET_TIMING = 14,
  PR_SET_NAME = 15,
  PR_GET_NAME = 16,
  PR_GET_SECCOMP = 21,
  PR_SET_SECCOMP = 22,
  PR_SET_TIMERSLACK = 29,
  PR_GET_TIMERSLACK = 30,
  PR_MCE_KILL = 33,
  PR_MCE_KILL_GET = 34,
  PR_SET_MM = 35,
  PR_SET_CHILD_SUBREAPER = 36,
  PR_GET_CHILD_SUBREAPER = 37,
  PR_SET_NO_NEW_PRIVS = 38,
  PR_GET_NO_NEW_PRIVS = 39,
  PR_SET_THP_DISABLE = 41,
  PR_GET_THP_DISABLE = 42,
  PR_SET_FP_MODE = 45,
  PR_GET_FP_MODE = 46,
};
// PR_SET_MM options.
enum : int {
  PR_SET_MM_START_CODE = 1,
  PR_SET_MM_END_CODE = 2,
  PR_SET_MM_START_DATA = 3,
  PR_SET_MM_END_DATA = 4,
  PR_SET_MM_START_STACK = 5,
  PR_SET_MM_START_BRK = 6,
  PR_SET_MM_BRK = 7,
  PR_SET_MM_ARG_START = 8,
  PR_SET_MM_ARG_END = 9,
  PR_SET_MM_ENV_START = 10,
  PR_SET_MM_ENV_END = 11,
  PR_SET_MM_AUXV = 12,
  PR_SET_MM_EXE_FILE = 13,
  PR_SET_MM_MAP = 14,
  PR_SET_MM_MAP_SIZE = 15,
};
// Process flags of the machine-check kill policy.
constexpr unsigned PF_MCE_PROCESS = 0x00000080;
constexpr unsigned PF_MCE_EARLY = 0x08000000;
// The saved auxiliary vector: 44 words.
constexpr int AT_VECTOR_WORDS = 44;

// The capability module's parts of the identity and prctl calls.
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// Secure computing's prctl.
long prctl_set_seccomp(unsigned long op, char __user *filter);
// A task's command name, set and read under its task lock.
void __set_task_comm(task_struct *tsk, const char *buf, bool exec);
char *get_task_comm(char *buf, task_struct *tsk);
// Detaches the caller's controlling terminal (setsid).
void proc_clear_tty(task_struct *p);

extern "C" {
long SyS_setuid(uid_t uid);
long SyS_setreuid(uid_t ruid, uid_t euid);
long SyS_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long SyS_setfsuid(uid_t uid);
long sys_setuid(uid_t uid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_setfsuid(uid_t uid);
long sys_setgid(gid_t gid);
long SyS_setregid(gid_t rgid, gid_t egid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_setfsgid(gid_t gid);
long SyS_getresuid(uid_t __user *ruid, uid_t __user *euid, uid_t __user *suid);
long SyS_getresgid(gid_t __user *rgid, gid_t __user *egid, gid_t __user *sgid);
long sys_getresuid(uid_t __user *ruid, uid_t __user *euid, uid_t __user *suid);
long sys_getresgid(gid_t __user *rgid, gid_t __user *egid, gid_t __user *sgid);
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_getpid();
long sys_gettid();
long sys_getppid();
long SyS_setpgid(int pid, int pgid);
long sys_setpgid(int pid, int pgid);
long SyS_getpgid(int pid);
long sys_getpgid(int pid);
long sys_getsid(int pid);
long sys_getpgrp();
long sys_setsid();
long SyS_times(tms __user *tbuf);
long sys_times(tms __user *tbuf);
long SyS_umask(int mask);
long sys_umask(int mask);
long sys_getcpu(unsigned __user *cpu, unsigned __user *node, void __user *unused);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

}  // namespace varnu
