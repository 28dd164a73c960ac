// Helpers shared by the sending, delivery and system-call halves of the
// signal code.
#pragma once

#include <varnu/signal.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/jiffies.h>
#include <varnu/string.h>

namespace varnu {

// The handler value of sig in t's table.
inline unsigned long sig_handler(const task_struct *t, int sig) {
  return sa_handler_value(&t->sighand->action[sig - 1]);
}
inline bool sig_handler_ignored(unsigned long handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}
inline bool sig_user_handler(unsigned long handler) { return handler > SIG_KTHREAD; }

// Some signal of `signal` is not in `blocked`.
inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked) {
  unsigned long ready = 0;
  for (int i = 0; i < NSIG_WORDS; i++) ready |= signal->sig[i] & ~blocked->sig[i];
  return ready != 0;
}

inline bool task_is_stopped_or_traced(const task_struct *t) {
  return READ_ONCE(t->state) & (__TASK_STOPPED | __TASK_TRACED);
}

// Copies a record: the whole of it for a user-made code (negative), else
// the part the kernel fills (the rest zeroed).
inline void copy_siginfo(siginfo *to, const siginfo *from) {
  if (from->si_code < 0) {
    memcpy(to, from, sizeof(*to));
  } else {
    memcpy(to, from, SI_KERNEL_COPY);
    memset(reinterpret_cast<char *>(to) + SI_KERNEL_COPY, 0, sizeof(*to) - SI_KERNEL_COPY);
  }
}

// Jiffies of CPU time as clock ticks of 100 per second.
inline long cputime_to_clock_t(u64 j) { return static_cast<long>(j / (HZ / 100)); }

// Every thread of p's group.
#define for_each_thread(p, t) for (task_struct * t : list_entries(&(p)->signal->thread_head, task_struct, thread_node))

void signalfd_notify(task_struct *tsk, int sig);
void ptrace_trap_notify(task_struct *t);
bool task_participate_group_stop(task_struct *task);
void signal_set_stop_flags(signal_state *sig, unsigned flags);
bool sig_ignored(task_struct *t, int sig, bool force);

}  // namespace varnu
