// The user-mode helper.  A request is queued on the unbound system
// workqueue; the worker forks a kernel thread that takes full kernel
// credentials (narrowed by the helper capability masks) and executes the
// program.  The caller's completion pointer is handed between the waiter
// and the helper side by atomic exchange only: whoever takes it off second
// owns the request and frees it.
#include <mips/cmpxchg.h>
#include <varnu/atomic.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/umh.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "umh_internal.h"

namespace varnu {

namespace {

int usermodehelper_disabled = UMH_DISABLED;
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers;
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// How long disabling waits for the helpers still being started.
constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

void call_usermodehelper_freeinfo(umh_request *info) {
  if (info->cleanup) info->cleanup(info);
  kfree(info);
}

void umh_complete(umh_request *info) {
  completion *comp = xchg(&info->complete, static_cast<completion *>(nullptr));
  // Still set: the waiter frees the request.  Taken already: the waiter
  // gave up (or nobody waits), so the request is ours to free.
  if (comp)
    complete(comp);
  else
    call_usermodehelper_freeinfo(info);
}

// The helper process: resets what it inherited from the worker, takes the
// kernel's credentials and becomes the program.
int call_usermodehelper_exec_async(void *data) {
  auto *info = static_cast<umh_request *>(data);
  int retval;

  spin_lock_irq(&current->sighand->siglock);
  flush_signal_handlers(current, 1);
  spin_unlock_irq(&current->sighand->siglock);

  set_user_nice(current, 0);

  retval = -ENOMEM;
  cred *new_cred = prepare_kernel_cred(nullptr);
  if (new_cred) {
    umh_narrow_caps(new_cred);
    if (info->init) {
      retval = info->init(info, new_cred);
      if (retval) {
        abort_creds(new_cred);
        new_cred = nullptr;
      }
    }
    if (new_cred) {
      commit_creds(new_cred);
      retval = do_execve(getname_kernel(info->path), reinterpret_cast<const char *const *>(info->argv),
                         reinterpret_cast<const char *const *>(info->envp));
    }
  }

  info->retval = retval;
  // A waiter for the exit learns the status from the worker, which reaps.
  if (!(info->wait & UMH_WAIT_PROC)) umh_complete(info);
  if (!retval) return 0;  // into the new program
  do_exit(0);
}

// Waits for the helper process as its parent: the wait status is the
// result.
void call_usermodehelper_exec_sync(umh_request *info) {
  // The worker's SIGCHLD is ignored, which would reap the child at once.
  kernel_sigaction(SIGCHLD, SIG_DFL);
  const int pid = kernel_thread(call_usermodehelper_exec_async, info, SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
  } else {
    int ret = -ECHILD;
    sys_wait4(pid, reinterpret_cast<int __user *>(&ret), 0, nullptr);
    // A failed exec already stored its error and exited with status 0.
    if (ret) info->retval = ret;
  }
  kernel_sigaction(SIGCHLD, SIG_IGN);
  umh_complete(info);
}

void call_usermodehelper_exec_work(work_item *work) {
  auto *info = container_of(work, umh_request, work);
  if (info->wait & UMH_WAIT_PROC) {
    call_usermodehelper_exec_sync(info);
    return;
  }
  // The program becomes a child of the worker's parent, which reaps it;
  // the worker does not wait.
  const int pid = kernel_thread(call_usermodehelper_exec_async, info, CLONE_PARENT | SIGCHLD);
  if (pid < 0) {
    info->retval = pid;
    umh_complete(info);
  }
}

void helper_lock() {
  atomic_inc(&running_helpers);
  smp_mb__after_atomic();
}

void helper_unlock() {
  if (atomic_dec_and_test(&running_helpers)) wake_up(&running_helpers_waitq);
}

}  // namespace

int usermodehelper_read_trylock() {
  wait_entry wait;
  init_wait_entry(&wait, 0);
  int ret = 0;

  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
    if (!usermodehelper_disabled) break;
    if (usermodehelper_disabled == UMH_DISABLED) ret = -EAGAIN;
    up_read(&umhelper_sem);
    if (ret) break;
    schedule();
    try_to_freeze();
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
  if (timeout < 0) return -EINVAL;
  wait_entry wait;
  init_wait_entry(&wait, 0);

  down_read(&umhelper_sem);
  for (;;) {
    prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (!usermodehelper_disabled) break;
    up_read(&umhelper_sem);
    timeout = schedule_timeout(timeout);
    if (!timeout) break;
    down_read(&umhelper_sem);
  }
  finish_wait(&usermodehelper_disabled_waitq, &wait);
  return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(umh_disable_depth depth) {
  down_write(&umhelper_sem);
  usermodehelper_disabled = depth;
  wake_up(&usermodehelper_disabled_waitq);
  up_write(&umhelper_sem);
}

int __usermodehelper_disable(umh_disable_depth depth) {
  if (!depth) return -EINVAL;

  down_write(&umhelper_sem);
  usermodehelper_disabled = depth;
  up_write(&umhelper_sem);

  // Helpers already past the level check may still be starting; from here
  // on no new one passes it.
  const long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
                                       RUNNING_HELPERS_TIMEOUT);
  if (left) return 0;

  __usermodehelper_set_disable_depth(UMH_ENABLED);
  return -EAGAIN;
}

umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                       int (*init)(umh_request *info, cred *new_cred),
                                       void (*cleanup)(umh_request *info), void *data) {
  auto *info = static_cast<umh_request *>(kzalloc(sizeof(umh_request), gfp_mask));
  if (!info) return nullptr;
  INIT_WORK(&info->work, call_usermodehelper_exec_work);
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  info->cleanup = cleanup;
  info->init = init;
  info->data = data;
  return info;
}

int call_usermodehelper_exec(umh_request *info, int wait) {
  DECLARE_COMPLETION(done);
  int retval = 0;

  if (!info->path) {
    call_usermodehelper_freeinfo(info);
    return -EINVAL;
  }
  helper_lock();
  if (usermodehelper_disabled) {
    retval = -EBUSY;
    goto out;
  }

  info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
  info->wait = wait;
  queue_work(system_unbound_wq, &info->work);

  // Not waiting: the helper side frees the request once the program runs.
  if (wait == UMH_NO_WAIT) goto unlock;

  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (!retval) goto wait_done;
    // Killed.  If the helper has not finished yet it now owns the request;
    // if it already took the completion it is about to signal it.
    if (xchg(&info->complete, static_cast<completion *>(nullptr))) goto unlock;
  }
  wait_for_completion(&done);
wait_done:
  retval = info->retval;
out:
  call_usermodehelper_freeinfo(info);
unlock:
  helper_unlock();
  return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  const gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
  umh_request *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
  if (!info) return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

}  // namespace varnu
