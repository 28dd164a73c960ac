// Freeing a task: the last reference of a dead task drops its credentials
// and its share of the thread group's signal state, then its kernel stack
// and its descriptor go back; handler tables and signal states go with
// their last references.
#include <mips/thread_info.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/gfp.h>
#include <varnu/kthread.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signalfd.h>
#include <varnu/sched_placeholders.h>
#include <varnu/slab.h>
#include <varnu/vmstat.h>

#include "fork_internal.h"
#include "fork_placeholders.h"

namespace varnu {

kmem_cache *task_struct_cachep;
kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;

void account_kernel_stack(void *stack, long kb) {
  zone *z = page_zone(virt_to_page(stack));
  // A zone without per-CPU counters is one the memory code has not set
  // up (the host tests' default memory map): nothing to count in.
  if (likely(z->pageset)) mod_zone_page_state(z, NR_KERNEL_STACK_KB, kb);
}


void free_task(task_struct *tsk) {
  if (tsk->state == TASK_DEAD) {
    account_kernel_stack(tsk->stack, -THREAD_STACK_KB);
    arch_release_thread_stack(tsk->stack);
    free_pages(reinterpret_cast<unsigned long>(tsk->stack), THREAD_STACK_ORDER);
    tsk->stack = nullptr;
  } else {
    WARN_ON(1);
  }
  // PLACEHOLDER put_seccomp_filter: no filter exists before the
  // secure-computing issue.
  if (tsk->flags & PF_KTHREAD) free_kthread_struct(tsk);
  kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(task_struct *tsk) {
  // Test scaffolding that made a task without fork frees it itself.
  if (sched_placeholders.put_task_struct && sched_placeholders.put_task_struct(tsk)) return;
  // PLACEHOLDER: the warning for a task without an exit state comes with
  // the exit issue's field.
  WARN_ON(atomic_read(&tsk->usage));
  WARN_ON(tsk == current);
  // PLACEHOLDER cgroup_free (control-group issue).
  exit_creds(tsk);
  put_signal_struct(tsk->signal);
  free_task(tsk);
}

void __cleanup_sighand(sighand_table *sighand) {
  if (atomic_dec_and_test(&sighand->count)) {
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

void free_signal_struct(signal_state *sig) {
  // PLACEHOLDER: an out-of-memory victim's address space (oom_mm) is
  // dropped here with mmdrop_async once the OOM killer records one.
  kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(signal_state *sig) {
  if (atomic_dec_and_test(&sig->sigcnt)) free_signal_struct(sig);
}

}  // namespace varnu
