// Kernel threads and kthread workers.
//
// Creation is a hand-over between three parties: the creator queues a
// request and waits, kthreadd forks the child, the child reports itself
// and sleeps until its creator wakes it.  The request's `done` pointer is
// taken by exactly one party with an atomic exchange: whoever finds it
// NULL knows the creator gave up and frees the request.
#include <varnu/kthread.h>

#include <mips/cmpxchg.h>
#include <varnu/signal.h>
#include <mips/trap_services.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// Pending creation requests, which kthreadd takes from this list; the list is changed only under
// kthread_create_lock.
list_link kthread_create_list = LIST_LINK_INIT(kthread_create_list);
DEFINE_SPINLOCK(kthread_create_lock);
// Null until kthreadd runs; creation checks it before queueing anything.
task_struct *kthreadd_task;

// Declared early so that code earlier in the file can call it; defined in the control section.
void __kthread_parkme(struct kthread *self);

namespace {

// Clears and then sets every bit, leaving a mask with all CPUs allowed.
void all_cpus(cpumask *m) {
  cpumask_clear(m);
  cpumask_setall(m);
}

// A flag of a thread's record; a task without a record (an idle task,
// kthreadd, a thread still being set up) has none set.
bool kthread_flag(task_struct *k, unsigned bit) {
  // to_kthread can return null, and then no flag reads as set.
  struct kthread *kt = to_kthread(k);
  return kt && test_bit(bit, &kt->flags);
}

// The task must already be inactive in `state`; otherwise the mask is left unchanged and a warning
// names the task.
void __kthread_bind_mask(task_struct *p, const cpumask *mask, long state) {
  // It must not run while its CPUs change under it.
  if (!wait_task_inactive(p, state)) {
    WARN(1, "kthread: %s is not inactive, not bound\n", p->comm);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  do_set_cpus_allowed(p, mask);
  p->flags |= PF_NO_SETAFFINITY;
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

// Builds a mask that holds only `cpu` and binds to it.
void __kthread_bind(task_struct *p, unsigned int cpu, long state) {
  cpumask m;
  cpumask_clear(&m);
  cpumask_set_cpu(cpu, &m);
  __kthread_bind_mask(p, &m, state);
}

}  // namespace

// --- The record ----------------------------------------------------------------------

// to_kthread: kthread_record.cc.

void set_kthread_struct(struct kthread *kt) { current->kthread_rec = kt; }

// free_kthread_struct is in kthread_record.cc: freeing a task needs only it.

void *kthread_data(task_struct *k) { return to_kthread(k)->data; }

void *kthread_probe_data(task_struct *k) {
  struct kthread *kt = to_kthread(k);
  // data stays null unless the probe copies the field in.
  void *data = nullptr;
  // The record may be gone or never have been: no dereference here.
  auto addr = reinterpret_cast<unsigned long>(kt) + offsetof(struct kthread, data);
  probe_kernel_read(&data, reinterpret_cast<const void *>(addr), sizeof(data));
  return data;
}

// Always -1, which gives no node preference.
int tsk_fork_get_node(task_struct *) { return -1; }

// --- Creation ---------------------------------------------------------------------------

task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
                                      va_list args) {
  // PLACEHOLDER (fork): until kthreadd runs (the target has no
  // kernel_thread yet) nobody could take the request.
  if (!READ_ONCE(kthreadd_task)) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  // The completion that `done` points at lives on this stack frame; the exchange on a kill keeps
  // anyone from completing it once the frame is gone.
  auto *create = static_cast<kthread_create_request *>(kmalloc(sizeof(kthread_create_request), GFP_KERNEL));
  if (!create) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  completion done;
  init_completion(&done);
  create->threadfn = threadfn;
  create->data = data;
  create->node = node;
  create->result = nullptr;
  create->done = &done;

  // The request is queued under the lock before kthreadd is woken, so kthreadd finds it when it
  // looks.
  spin_lock(&kthread_create_lock);
  list_add_tail(&create->list, &kthread_create_list);
  spin_unlock(&kthread_create_lock);
  wake_up_process(kthreadd_task);

  // Only a fatal signal ends this wait early; any other outcome goes on with the result the other
  // side filled in.
  if (unlikely(wait_for_completion_killable(&done))) {
    // Killed: if nobody took the request yet, kthreadd or the child
    // frees it; otherwise the other side completes `done` shortly.
    if (xchg(&create->done, static_cast<completion *>(nullptr))) return static_cast<task_struct *>(ERR_PTR(-EINTR));
    wait_for_completion(&done);
  }
  // The result may be an error pointer; then no name or scheduling is applied.
  task_struct *task = create->result;
  if (!IS_ERR(task)) {
    // The creator formats the name from its own va_list only once the child exists.
    vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
    // Not what the thread that asked for it runs with.
    sched_param param{};
    // The new thread starts with normal scheduling and all CPUs allowed, whatever the creating
    // thread used.
    sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
    cpumask all;
    all_cpus(&all);
    set_cpus_allowed_ptr(task, &all);
  }
  // On success and after a late completion alike, the creator frees the request.
  kfree(create);
  return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
  va_end(args);
  return task;
}

void kthread_bind_mask(task_struct *p, const cpumask *mask) { __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE); }

void kthread_bind(task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt) {
  // cpu is passed as the format's argument, so namefmt can hold a conversion for the CPU number;
  // node 0 is used.
  task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
  if (IS_ERR(p)) return p;
  // The thread is bound while it still sleeps from creation; the recorded cpu and the per-CPU flag
  // let kthread_unpark bind it again.
  kthread_bind(p, cpu);
  struct kthread *kt = to_kthread(p);
  kt->cpu = cpu;
  set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
  return p;
}

// kthreadd and the first code of every kernel thread: kthreadd.cc.

// --- Control ------------------------------------------------------------------------------

// kthread_should_stop and kthread_should_park: kthread_record.cc.

bool kthread_freezable_should_stop(bool *was_frozen) {
  bool frozen = false;
  // Freezing is done before the stop check, so a thread thawed with a stop pending sees it at
  // once.
  if (unlikely(freezing(current))) frozen = __refrigerator(true);
  if (was_frozen) *was_frozen = frozen;
  return kthread_should_stop();
}

void __kthread_parkme(struct kthread *self) {
  for (;;) {
    // The state is set before the flag is tested, so an unpark wake-up between the test and
    // schedule() is not lost.
    set_current_state(TASK_PARKED);
    if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags)) break;
    // test_and_set completes `parked` only on the first pass; later wake-ups of a parked thread do
    // not complete it again.
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->parked);
    schedule();
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

void kthread_parkme() {
  struct kthread *self = to_kthread(current);
  if (self) __kthread_parkme(self);
}

// A thread already parked is left alone. A thread parking itself only gets the flag and must call
// kthread_parkme; any other thread is woken and awaited until it reports parked.
int kthread_park(task_struct *k) {
  struct kthread *kt = to_kthread(k);
  if (WARN_ON(k->flags & PF_EXITING)) return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &kt->flags)) {
    set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    if (k != current) {
      wake_up_process(k);
      wait_for_completion(&kt->parked);
    }
  }
  return 0;
}

void kthread_unpark(task_struct *k) {
  struct kthread *kt = to_kthread(k);
  // SHOULD_PARK is cleared first, so a thread woken in __kthread_parkme leaves its loop.
  clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
  if (!test_and_clear_bit(KTHREAD_IS_PARKED, &kt->flags)) return;
  // Its CPU may have gone and come back while it was parked.
  if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags)) __kthread_bind(k, kt->cpu, TASK_PARKED);
  wake_up_state(k, TASK_PARKED);
}

// The extra reference keeps k's task_struct valid for reading exit_code after it exits. Unparking
// wakes a parked thread so that it can see the stop flag.
int kthread_stop(task_struct *k) {
  get_task_struct(k);
  struct kthread *kt = to_kthread(k);
  set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
  kthread_unpark(k);
  wake_up_process(k);
  wait_for_completion(&kt->exited);
  int ret = k->exit_code;
  put_task_struct(k);
  return ret;
}

// --- Kthread workers ----------------------------------------------------------------------

namespace {

// A barrier item: completes `done` when the worker reaches it.
struct kthread_flush_barrier {
  // Queued like any other item, so it runs only after every item ahead of it.
  kthread_work work;
  completion done;
};

void kthread_flush_work_fn(kthread_work *work) { complete(&container_of(work, kthread_flush_barrier, work)->done); }

// Barriers are recognised only by their function pointer.
bool is_flush_barrier(const kthread_work *work) { return work->func == kthread_flush_work_fn; }

void kthread_insert_work_sanity_check(kthread_worker *worker, kthread_work *work) {
  // Each item may be on at most one list, and it stays with the first worker it was queued on.
  WARN_ON_ONCE(!list_empty(&work->node));
  WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Lock held.
void kthread_insert_work(kthread_worker *worker, kthread_work *work, list_link *pos) {
  kthread_insert_work_sanity_check(worker, work);
  list_add_tail(&work->node, pos);
  work->worker = worker;
  // Only an idle worker that has a task is woken; a busy worker finds the item when its loop next
  // checks the list.
  if (!worker->current_work && likely(worker->task)) wake_up_process(worker->task);
}

// Flush barriers queued right behind a delayed item wait for that item:
// they follow it when it leaves the delayed list (lock held).  Left
// behind they would never run.
void move_trailing_barriers(kthread_worker *worker, list_link *next) {
  // Starts at the entry that followed the removed item and stops at the first entry that is not a
  // barrier; each barrier goes to the tail of work_list.
  while (next != &worker->delayed_work_list) {
    kthread_work *b = list_entry(next, kthread_work, node);
    if (!is_flush_barrier(b)) break;
    next = next->next;
    list_del_init(&b->node);
    kthread_insert_work(worker, b, &worker->work_list);
  }
}

// An item on either list, or one being cancelled, cannot be queued again.
bool queuing_blocked(kthread_work *work) { return !list_empty(&work->node) || work->canceling; }

void __kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  timer_list *timer = &dwork->timer;
  kthread_work *work = &dwork->work;
  WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn ||
               timer->data != reinterpret_cast<unsigned long>(dwork));
  // With no delay the item skips the delayed list and the timer and goes straight to work_list.
  if (!delay) {
    kthread_insert_work(worker, work, &worker->work_list);
    return;
  }
  kthread_insert_work_sanity_check(worker, work);
  // Delayed items are added at the head of the delayed list; the timer fires at jiffies + delay.
  list_add(&work->node, &worker->delayed_work_list);
  work->worker = worker;
  timer->expires = jiffies + delay;
  add_timer(timer);
}

// Takes a pending item off its worker (lock held; dropped meanwhile for
// a delayed item's timer); true if it was pending.
bool __kthread_cancel_work(kthread_work *work, bool is_dwork, unsigned long *flags) {
  kthread_worker *worker = work->worker;
  if (is_dwork) {
    auto *dwork = container_of(work, kthread_delayed_work, work);
    // The lock is dropped because the timer callback takes it; while it is dropped, `canceling`
    // blocks any re-queue.
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, *flags);
    del_timer_sync(&dwork->timer);
    spin_lock_irqsave(&worker->lock, *flags);
    work->canceling--;
  }
  // An item on neither list was not pending, so it is not counted as cancelled.
  if (list_empty(&work->node)) return false;
  list_link *next = work->node.next;
  list_del_init(&work->node);
  if (is_dwork) move_trailing_barriers(worker, next);
  return true;
}

bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork) {
  kthread_worker *worker = work->worker;
  if (!worker) return false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  WARN_ON_ONCE(work->worker != worker);
  bool ret = __kthread_cancel_work(work, is_dwork, &flags);
  // An item that is running is waited for through kthread_flush_work, with queuing blocked for the
  // whole wait.
  if (worker->current_work == work) {
    // Running: nobody may queue it again until it returned.
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, flags);
    kthread_flush_work(work);
    spin_lock_irqsave(&worker->lock, flags);
    work->canceling--;
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

// The worker is set up before its thread exists. flags and task are stored, and any binding done,
// before the first wake-up, so kthread_worker_fn sees them from its start.
kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char *namefmt, va_list args) {
  auto *worker = static_cast<kthread_worker *>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
  if (!worker) return static_cast<kthread_worker *>(ERR_PTR(-ENOMEM));
  kthread_init_worker(worker);
  task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, -1, namefmt, args);
  if (IS_ERR(task)) {
    kfree(worker);
    return ERR_CAST<kthread_worker>(task);
  }
  if (cpu >= 0) kthread_bind(task, static_cast<unsigned>(cpu));
  worker->flags = flags;
  worker->task = task;
  wake_up_process(task);
  return worker;
}

}  // namespace

// The name and key arguments are not used.
void __kthread_init_worker(kthread_worker *worker, const char *, void *) {
  memset(worker, 0, sizeof(*worker));
  spin_lock_init(&worker->lock);
  list_init(&worker->work_list);
  list_init(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr) {
  auto *worker = static_cast<kthread_worker *>(worker_ptr);
  WARN_ON(worker->task && worker->task != current);
  worker->task = current;
  if (worker->flags & KTW_FREEZABLE) set_freezable();

  for (;;) {
    // The state is set before the checks, so a wake-up from kthread_insert_work between the check
    // and schedule() is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    // The stop check comes before the list, so items still queued at stop are not run;
    // kthread_destroy_worker flushes first.
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      spin_lock_irq(&worker->lock);
      worker->task = nullptr;
      spin_unlock_irq(&worker->lock);
      return 0;
    }
    kthread_work *work = nullptr;
    spin_lock_irq(&worker->lock);
    if (!list_empty(&worker->work_list)) {
      work = list_first_entry(&worker->work_list, kthread_work, node);
      list_del_init(&work->node);
    }
    // current_work is null while idle, which kthread_insert_work uses to decide whether to wake
    // the worker.
    worker->current_work = work;
    spin_unlock_irq(&worker->lock);

    if (work) {
      __set_current_state(TASK_RUNNING);
      work->func(work);
    } else if (!freezing(current)) {
      schedule();
    }
    try_to_freeze();
  }
}

kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
  va_end(args);
  return worker;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
  va_end(args);
  return worker;
}

bool kthread_queue_work(kthread_worker *worker, kthread_work *work) {
  bool ret = false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  if (!queuing_blocked(work)) {
    kthread_insert_work(worker, work, &worker->work_list);
    ret = true;
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

void kthread_delayed_work_timer_fn(unsigned long data) {
  auto *dwork = reinterpret_cast<kthread_delayed_work *>(data);
  kthread_work *work = &dwork->work;
  kthread_worker *worker = work->worker;
  if (WARN_ON_ONCE(!worker)) return;
  // Interrupts are off in this timer's callback.
  spin_lock(&worker->lock);
  WARN_ON_ONCE(work->worker != worker);
  WARN_ON_ONCE(list_empty(&work->node));
  list_link *next = work->node.next;
  list_del_init(&work->node);
  // The timer moves the item from the delayed list to the tail of work_list, and the barriers
  // queued behind it move along with it.
  kthread_insert_work(worker, work, &worker->work_list);
  move_trailing_barriers(worker, next);
  spin_unlock(&worker->lock);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  bool ret = false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  if (!queuing_blocked(&dwork->work)) {
    __kthread_queue_delayed_work(worker, dwork, delay);
    ret = true;
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

// A pending item is cancelled and queued again with the new delay; an item with no worker is
// simply queued. Returns whether the item was pending, and false without queueing when a cancel is
// in progress.
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay) {
  kthread_work *work = &dwork->work;
  bool ret = false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  if (work->worker) {
    WARN_ON_ONCE(work->worker != worker);
    if (work->canceling) {
      spin_unlock_irqrestore(&worker->lock, flags);
      return false;
    }
    ret = __kthread_cancel_work(work, true, &flags);
  }
  __kthread_queue_delayed_work(worker, dwork, delay);
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

void kthread_flush_work(kthread_work *work) {
  kthread_worker *worker = work->worker;
  if (!worker) return;
  kthread_flush_barrier fwork;
  kthread_init_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);

  spin_lock_irq(&worker->lock);
  WARN_ON_ONCE(work->worker != worker);
  bool noop = false;
  // A queued item gets the barrier right behind it; a running item gets it at the head of
  // work_list so that it runs next. In any other case there is nothing to wait for.
  if (!list_empty(&work->node))
    kthread_insert_work(worker, &fwork.work, work->node.next);
  else if (worker->current_work == work)
    kthread_insert_work(worker, &fwork.work, worker->work_list.next);
  else
    noop = true;
  spin_unlock_irq(&worker->lock);
  // The barrier lives on this stack, so returning only after its completion keeps it from being
  // freed while it is still queued.
  if (!noop) wait_for_completion(&fwork.done);
}

void kthread_flush_worker(kthread_worker *worker) {
  kthread_flush_barrier fwork;
  kthread_init_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  // A fresh barrier is on no list, so queueing it succeeds; it goes at the tail and completes
  // after every item queued before it.
  kthread_queue_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work *work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork) {
  return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(kthread_worker *worker) {
  task_struct *task = worker->task;
  if (WARN_ON(!task)) return;
  // Items already queued run before the thread is stopped; anything left on the list afterwards
  // sets off the warning.
  kthread_flush_worker(worker);
  kthread_stop(task);
  WARN_ON(!list_empty(&worker->work_list));
  kfree(worker);
}

}  // namespace varnu
