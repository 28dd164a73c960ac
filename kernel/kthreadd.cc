// kthreadd and the first code of every kernel thread, apart from the rest
// of the kernel thread code: only these fork, so programs that use the
// thread calls without making threads do not link the task copy.
#include <varnu/kthread.h>

#include <mips/cmpxchg.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/signal.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

void __kthread_parkme(struct kthread *self);

namespace {

// PLACEHOLDER (exit): until do_exit stores the exit code and completes
// vfork_done (through the release of the task's address-space tie), a
// kernel thread's end does both before do_exit.
[[noreturn]] void kthread_exit(long code) {
  current->exit_code = static_cast<int>(code);
  completion *vfork = xchg(&current->vfork_done, static_cast<completion *>(nullptr));
  if (vfork) complete(vfork);
  do_exit(code);
  __builtin_unreachable();
}

// The first code of every kernel thread.
int kthread(void *arg) {
  auto *create = static_cast<kthread_create_request *>(arg);
  int (*threadfn)(void *) = create->threadfn;
  void *data = create->data;
  auto *self = static_cast<struct kthread *>(kzalloc(sizeof(struct kthread), GFP_KERNEL));
  set_kthread_struct(self);

  completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
  if (!done) {
    // The creator was killed and left the request to us.
    kfree(create);
    kthread_exit(-EINTR);
  }
  if (!self) {
    create->result = static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    complete(done);
    kthread_exit(-ENOMEM);
  }
  self->flags = 0;
  self->data = data;
  init_completion(&self->exited);
  init_completion(&self->parked);
  current->vfork_done = &self->exited;

  // From here on the creator owns a sleeping thread.
  __set_current_state(TASK_UNINTERRUPTIBLE);
  create->result = current;
  complete(done);
  schedule();

  int ret = -EINTR;
  if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
    __kthread_parkme(self);
    ret = threadfn(data);
  }
  kthread_exit(ret);
}

void create_kthread(kthread_create_request *create) {
  long pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid >= 0) return;
  completion *done = xchg(&create->done, static_cast<completion *>(nullptr));
  if (!done) {
    kfree(create);
    return;
  }
  create->result = static_cast<task_struct *>(ERR_PTR(pid));
  complete(done);
}

}  // namespace

int kthreadd(void *) {
  task_struct *tsk = current;
  strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
  ignore_signals(tsk);
  cpumask all;
  cpumask_clear(&all);
  cpumask_setall(&all);
  set_cpus_allowed_ptr(tsk, &all);
  // One memory node: every node is already allowed.
  current->flags |= PF_NOFREEZE;

  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_create_list)) schedule();
    __set_current_state(TASK_RUNNING);

    spin_lock(&kthread_create_lock);
    while (!list_empty(&kthread_create_list)) {
      auto *create = list_first_entry(&kthread_create_list, kthread_create_request, list);
      list_del_init(&create->list);
      spin_unlock(&kthread_create_lock);
      create_kthread(create);
      spin_lock(&kthread_create_lock);
    }
    spin_unlock(&kthread_create_lock);
  }
}

}  // namespace varnu
