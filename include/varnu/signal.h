// Signals: the signal-information record, queued-signal records, the
// signal classes, and the operations that send, deliver and manage
// signals, with their system calls.
#pragma once

#include <mips/signal.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/sigset.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // a user-space address
#endif

namespace varnu {

struct task_struct;
struct pid;
struct cred;
struct user_account;
struct restart_block;
struct timespec;

// --- The signal-information record ------------------------------------------

// A value word of a queued signal.
union sigval {
  int sival_int;
  u32 sival_ptr;
};

// 128 bytes, the same layout in the kernel and in user space.  The union
// at offset 12 is selected by the code's class (upper 16 bits inside the
// kernel); members are grouped here by offset.
struct siginfo {
  int si_signo;  // 0
  int si_code;   // 4
  int si_errno;  // 8
  union {        // 12
    int si_pid;
    int si_tid;  // timer id
    u32 si_addr;
    long si_band;
    u32 si_call_addr;
  };
  union {  // 16
    u32 si_uid;
    int si_overrun;
    s16 si_addr_lsb;
    int si_fd;
    int si_syscall;
  };
  union {  // 20
    sigval si_value;
    int si_status;
    u32 si_lower;
    u32 si_pkey;
    u32 si_arch;
  };
  union {  // 24
    int si_sys_private;  // a timer's: non-zero when it needs re-arming
    long si_utime;
    u32 si_upper;
  };
  long si_stime;  // 28
  int _pad[24];
};
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, si_code) == 4);
static_assert(__builtin_offsetof(siginfo, si_errno) == 8);
static_assert(__builtin_offsetof(siginfo, si_pid) == 12);
static_assert(__builtin_offsetof(siginfo, si_addr) == 12);
static_assert(__builtin_offsetof(siginfo, si_uid) == 16);
static_assert(__builtin_offsetof(siginfo, si_addr_lsb) == 16);
static_assert(__builtin_offsetof(siginfo, si_value) == 20);
static_assert(__builtin_offsetof(siginfo, si_status) == 20);
static_assert(__builtin_offsetof(siginfo, si_sys_private) == 24);
static_assert(__builtin_offsetof(siginfo, si_utime) == 24);
static_assert(__builtin_offsetof(siginfo, si_stime) == 28);

// Bytes copied for a kernel-made record (the header and the child member,
// the largest the kernel fills); a negative code copies the whole record.
constexpr unsigned SI_KERNEL_COPY = 32;

// Code classes (upper 16 bits of the code inside the kernel).
constexpr int __SI_MASK = static_cast<int>(0xffff0000u);
constexpr int __SI_KILL = 0;
constexpr int __SI_TIMER = 0x10000;
constexpr int __SI_POLL = 0x20000;
constexpr int __SI_FAULT = 0x30000;
constexpr int __SI_CHLD = 0x40000;
constexpr int __SI_RT = 0x50000;
constexpr int __SI_MESGQ = 0x60000;
constexpr int __SI_SYS = 0x70000;
constexpr int __SI_CODE(int cls, int code) { return cls | (code & 0xffff); }

// Codes of this subsystem.
constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int SI_TIMER = __SI_CODE(__SI_TIMER, -3);  // 0x1FFFD
constexpr int SI_MESGQ = -4;
constexpr int SI_TKILL = -6;
static_assert(SI_TIMER == 0x1FFFD);

// Special values accepted in place of a record by every send.
#define SEND_SIG_NOINFO (static_cast<::varnu::siginfo *>(nullptr))
#define SEND_SIG_PRIV (reinterpret_cast<::varnu::siginfo *>(1))
#define SEND_SIG_FORCED (reinterpret_cast<::varnu::siginfo *>(2))
inline bool is_si_special(const siginfo *info) { return reinterpret_cast<unsigned long>(info) <= 2; }
// The sender acts for a user program (none, or a record with a code <= 0).
inline bool si_fromuser(const siginfo *info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// --- Queued signals -------------------------------------------------------------

constexpr int SIGQUEUE_PREALLOC = 1;  // owned by a POSIX timer, not freed on dequeue

struct sigqueue {
  list_link list;
  int flags;
  siginfo info;
  user_account *user;  // charged: pending count and a reference
};

// --- Handlers and action flags ---------------------------------------------------

constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;
constexpr unsigned long SIG_KTHREAD = 2;  // a kernel thread's: left pending to be tested
inline unsigned long sa_handler_value(const k_sigaction *ka) { return reinterpret_cast<unsigned long>(ka->handler); }
inline void sa_set_handler(k_sigaction *ka, unsigned long h) { ka->handler = reinterpret_cast<void (*)(int)>(h); }

constexpr unsigned SA_NOCLDSTOP = 0x1;
constexpr unsigned SA_NOCLDWAIT = 0x10000;
constexpr unsigned SA_NODEFER = 0x40000000;
constexpr unsigned SA_RESETHAND = 0x80000000;

// Alternate-stack flags.
constexpr unsigned SS_ONSTACK = 1;
constexpr unsigned SS_DISABLE = 2;
constexpr unsigned SS_AUTODISARM = 0x80000000;
constexpr unsigned long MINSIGSTKSZ = 2048;

// Mask operations.
constexpr int SIG_BLOCK = 1;
constexpr int SIG_UNBLOCK = 2;
constexpr int SIG_SETMASK = 3;

// --- Signal classes ------------------------------------------------------------------

namespace sigclass {
constexpr unsigned long bit(int sig) { return 1UL << (sig - 1); }
constexpr unsigned long KERNEL_ONLY = bit(SIGKILL) | bit(SIGSTOP);
constexpr unsigned long STOP = bit(SIGSTOP) | bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU);
constexpr unsigned long IGNORE = bit(SIGCHLD) | bit(SIGWINCH) | bit(SIGURG) | bit(SIGCONT);
constexpr unsigned long COREDUMP = bit(SIGQUIT) | bit(SIGILL) | bit(SIGTRAP) | bit(SIGABRT) | bit(SIGEMT) |
                                   bit(SIGFPE) | bit(SIGBUS) | bit(SIGSEGV) | bit(SIGSYS) | bit(SIGXCPU) |
                                   bit(SIGXFSZ);
constexpr unsigned long SYNCHRONOUS =
    bit(SIGILL) | bit(SIGTRAP) | bit(SIGFPE) | bit(SIGBUS) | bit(SIGSEGV) | bit(SIGSYS);
constexpr bool in(int sig, unsigned long cls) { return sig > 0 && sig < FIRST_RT_SIGNAL && (cls & bit(sig)); }
}  // namespace sigclass

constexpr bool sig_kernel_only(int sig) { return sigclass::in(sig, sigclass::KERNEL_ONLY); }
constexpr bool sig_kernel_stop(int sig) { return sigclass::in(sig, sigclass::STOP); }
constexpr bool sig_kernel_ignore(int sig) { return sigclass::in(sig, sigclass::IGNORE); }
constexpr bool sig_kernel_coredump(int sig) { return sigclass::in(sig, sigclass::COREDUMP); }
constexpr bool sig_synchronous(int sig) { return sigclass::in(sig, sigclass::SYNCHRONOUS); }

// The handler is the default and the default does something (neither ignore nor stop).
bool sig_fatal(task_struct *t, int sig);

// --- Job-control word ------------------------------------------------------------------

constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;
constexpr unsigned long JOBCTL_STOP_DEQUEUED = 1UL << 16;
constexpr unsigned long JOBCTL_STOP_PENDING = 1UL << 17;
constexpr unsigned long JOBCTL_STOP_CONSUME = 1UL << 18;
// JOBCTL_TRAP_STOP (bit 19) is in <varnu/sched/task.h>.
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 1UL << 20;
constexpr unsigned long JOBCTL_TRAPPING = 1UL << 21;
// JOBCTL_LISTENING (bit 22) is in <varnu/sched/signal.h>.
constexpr unsigned long JOBCTL_TRAP_MASK = (1UL << 19) | JOBCTL_TRAP_NOTIFY;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

bool task_set_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(task_struct *task);
void task_clear_jobctl_pending(task_struct *task, unsigned long mask);

// --- What get_signal hands to the frame code ----------------------------------------

struct ksignal {
  k_sigaction ka;
  siginfo info;
  int sig;
};

// --- Queue records and pending sets ----------------------------------------------------

void signals_init();
// Host tests: forget the queue-record cache (destroyed).
void signals_reset_for_test();
sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t flags, int override_rlimit);
void __sigqueue_free(sigqueue *q);
void flush_sigqueue(sigpending *queue);
int flush_sigqueue_mask(const sigset_t *mask, sigpending *s);
void flush_signals(task_struct *t);
void flush_itimer_signals();
void ignore_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
int unhandled_signal(task_struct *tsk, int sig);
void kernel_sigaction(int sig, unsigned long handler);

// --- Waking and the pending flag ----------------------------------------------------------

void signal_wake_up_state(task_struct *t, unsigned int state);
void signal_wake_up(task_struct *t, bool resume);
void ptrace_signal_wake_up(task_struct *t, bool resume);
int recalc_sigpending_tsk(task_struct *t);
// recalc_sigpending: <varnu/sched/signal.h>.
void recalc_sigpending_and_wake(task_struct *t);

// --- Sending -------------------------------------------------------------------------------

bool prepare_signal(int sig, task_struct *p, bool force);
int __send_signal(int sig, siginfo *info, task_struct *t, int group);
void complete_signal(int sig, task_struct *p, int group);
int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group);
int send_sig_info(int sig, siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
int __group_send_sig_info(int sig, siginfo *info, task_struct *p);
int check_kill_permission(int sig, siginfo *info, task_struct *t);
int group_send_sig_info(int sig, siginfo *info, task_struct *p);
int kill_pid_info(int sig, siginfo *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
int kill_proc_info(int sig, siginfo *info, int pid);
int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp);
int kill_pgrp(pid *pgrp, int sig, int priv);
int kill_pid_info_as_cred(int sig, siginfo *info, pid *pid, const cred *cred, u32 secid);
int do_send_specific(int tgid, int pid, int sig, siginfo *info);
int do_tkill(int tgid, int pid, int sig);
int force_sig_info(int sig, siginfo *info, task_struct *t);
int force_sig(int sig, task_struct *p);
int force_sigsegv(int sig, task_struct *p);
int zap_other_threads(task_struct *p);
sighand_table *__lock_task_sighand(task_struct *tsk, unsigned long *flags);
inline sighand_table *lock_task_sighand(task_struct *tsk, unsigned long *flags) {
  return __lock_task_sighand(tsk, flags);
}
void unlock_task_sighand(task_struct *tsk, unsigned long *flags);

// POSIX timers' preallocated records.
sigqueue *sigqueue_alloc();
void sigqueue_free(sigqueue *q);
int send_sigqueue(sigqueue *q, task_struct *t, int group);

// --- Delivery and job control ---------------------------------------------------------------

bool get_signal(ksignal *ksig);
int dequeue_signal(task_struct *tsk, sigset_t *mask, siginfo *info);
int next_signal(sigpending *pending, sigset_t *mask);
void signal_setup_done(int failed, ksignal *ksig, int stepping);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void __set_task_blocked(task_struct *tsk, const sigset_t *newset);
// exit_signals, do_notify_parent: <varnu/sched/signal.h>.
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);
void ptrace_notify(int exit_code);
struct vm_area_struct;
const char *arch_vma_name(vm_area_struct *vma);

// --- System-call helpers --------------------------------------------------------------------

int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int do_sigtimedwait(const sigset_t *which, siginfo *info, const timespec *ts);
int do_sigaltstack(const void __user *uss, void __user *uoss, unsigned long sp);
int restore_altstack(const void __user *uss);
int __save_altstack(void __user *uss, unsigned long sp);
long do_no_restart_syscall(restart_block *param);
int copy_siginfo_to_user(siginfo __user *to, const siginfo *from);
// The processor's hook when an action changes (nothing on this processor).
inline void sigaction_compat_abi(k_sigaction *, k_sigaction *) {}

// The user stack pointer saved at system-call entry (sigaltstack's test).
unsigned long current_user_stack_pointer();

extern "C" {
long sys_kill(int pid, int sig);
long sys_tkill(int pid, int sig);
long sys_tgkill(int tgid, int pid, int sig);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo __user *uinfo);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo __user *uinfo);
long sys_rt_sigaction(int sig, const k_sigaction __user *act, k_sigaction __user *oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize);
long sys_sigprocmask(int how, u32 __user *nset, u32 __user *oset);
long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
long sys_sigpending(u32 __user *uset);
long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo, const void __user *uts,
                         size_t sigsetsize);
long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize);
long sys_pause();
long sys_sigaltstack(const void __user *uss, void __user *uoss);
long sys_sgetmask();
long sys_ssetmask(int newmask);
long sys_restart_syscall();
// The names the system-call wrappers go by.
long SyS_kill(int pid, int sig);
long SyS_tkill(int pid, int sig);
long SyS_rt_sigqueueinfo(int pid, int sig, siginfo __user *uinfo);
long SyS_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize);
long SyS_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
long SyS_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo, const void __user *uts,
                         size_t sigsetsize);
long SyS_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize);
}

}  // namespace varnu
