// Task records for in-image records, made as fork makes them from the
// current task (the records play the part of kernel-thread creation until
// the kernel-thread layer exists).
#pragma once

#include <mips/switch_to.h>
#include <mips/thread_cpu_state.h>
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu::ktest {

struct alignas(THREAD_SIZE) kthread {
  thread_union stack;
  task_struct task;
};

// A copy of the current task on its own stack, with no address space and
// nothing queued or blocked; the caller makes it a thread or an idle task.
inline void copy_current_task(kthread &k) {
  varnu::memset(&k, 0, sizeof(k));
  arch_dup_task_struct(&k.task, current);
  k.stack.head = *current_thread_info();
  k.stack.head.task = &k.task;
  k.stack.head.flags = 0;
  k.stack.head.preempt_count = 0;
  k.task.stack = &k.stack;
  k.task.flags = PF_KTHREAD;
  atomic_set(&k.task.usage, 2);
  k.task.pi_lock = __SPIN_LOCK_UNLOCKED;
  k.task.reported_split.lock = __SPIN_LOCK_UNLOCKED;
  k.task.wake_q.next = nullptr;
  k.task.pi_blocked_waiter = nullptr;
  k.task.plug = nullptr;
  k.task.mm = nullptr;
}

// A kernel thread that starts in fn(arg) once woken; pinned to `cpu`
// unless it is negative.
inline void make_kernel_thread(kthread &k, unsigned long fn, unsigned long arg, const char *name, int cpu = -1) {
  copy_current_task(k);
  strncpy(k.task.comm, name, sizeof(k.task.comm) - 1);
  sched_fork(0, &k.task);
  if (cpu >= 0) {
    cpumask_clear(&k.task.cpus_allowed);
    cpumask_set_cpu(static_cast<unsigned>(cpu), &k.task.cpus_allowed);
    k.task.allowed_count = 1;
  }
  copy_thread(0, fn, arg, &k.task);
}

}  // namespace varnu::ktest
