// PLACEHOLDER definitions of the neighbours' services that exit, wait and
// the address-space lifetime call (include/varnu/exit_placeholders.h): each does
// the conservative default noted in the header.  Each goes when its owner
// lands.
#include <varnu/exit_placeholders.h>
#include <varnu/pid.h>
#include <varnu/sched/task.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/start_kernel.h>
#include <varnu/uaccess.h>

namespace varnu {

// What a task leaves at exit.
void cgroup_exit(task_struct *) {}
void exit_sem(task_struct *) {}
void exit_shm(task_struct *) {}
void disassociate_ctty(int) {}
void exit_io_context(task_struct *) {}
void exit_oom_victim() {}
void dirty_throttle_leaks_add(int) {}
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st) {
  *ut = p->signal->utime;
  *st = p->signal->stime;
}

// Asynchronous I/O, the swap list.
void exit_aio(mm_struct *) {}
spinlock mmlist_lock = __SPIN_LOCK_UNLOCKED;

}  // namespace varnu
