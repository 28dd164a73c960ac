// PLACEHOLDER for plain and delayed work on the system workqueues (see
// include/varnu/workqueue_placeholder.h); the workqueue issue deletes this
// file.
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <asm/processor.h>
#include <varnu/spinlock.h>
#include <varnu/workqueue_placeholder.h>

namespace varnu {

namespace {
workqueue events_wq = {"events"};
workqueue power_efficient_wq = {"events_power_efficient"};

// Queued plain items in queueing order, the count of them, the item whose
// function is running (cancel_work_sync waits it out) and the timer that
// drains the list; all under work_lock.
DEFINE_SPINLOCK(work_lock);
list_link work_list = LIST_LINK_INIT(work_list);
unsigned int work_queued;
work_item *work_running;
timer_list work_timer;

void run_work_list(unsigned long) {
  unsigned long flags;
  spin_lock_irqsave(&work_lock, flags);
  // Only what was queued before this tick: an item that queues itself again
  // waits for the next one.
  for (unsigned int n = work_queued; n; n--) {
    work_item *work = list_first_entry(&work_list, work_item, entry);
    list_del_init(&work->entry);
    work_queued--;
    clear_bit(WORK_STRUCT_PENDING_BIT, &work->data);
    work_running = work;
    spin_unlock_irqrestore(&work_lock, flags);
    // The function may free the item: it is not touched afterwards.
    work->func(work);
    spin_lock_irqsave(&work_lock, flags);
    work_running = nullptr;
  }
  if (work_queued && !timer_pending(&work_timer)) mod_timer(&work_timer, jiffies + 1);
  spin_unlock_irqrestore(&work_lock, flags);
}
}  // namespace

workqueue *system_wq = &events_wq;
workqueue *system_power_efficient_wq = &power_efficient_wq;

void INIT_WORK(work_item *work, work_func_t func) {
  work->data = 0;
  list_init(&work->entry);
  work->func = func;
}

bool queue_work_on(int, workqueue *, work_item *work) {
  unsigned long flags;
  spin_lock_irqsave(&work_lock, flags);
  const bool queued = !test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data);
  if (queued) {
    list_add_tail(&work->entry, &work_list);
    work_queued++;
    if (work_timer.function != run_work_list) setup_timer(&work_timer, run_work_list, 0);
    if (!timer_pending(&work_timer)) mod_timer(&work_timer, jiffies + 1);
  }
  spin_unlock_irqrestore(&work_lock, flags);
  return queued;
}

bool cancel_work_sync(work_item *work) {
  unsigned long flags;
  spin_lock_irqsave(&work_lock, flags);
  const bool pending = test_bit(WORK_STRUCT_PENDING_BIT, &work->data);
  if (pending) {
    list_del_init(&work->entry);
    work_queued--;
    clear_bit(WORK_STRUCT_PENDING_BIT, &work->data);
  }
  while (work_running == work) {
    spin_unlock_irqrestore(&work_lock, flags);
    cpu_relax();
    spin_lock_irqsave(&work_lock, flags);
  }
  spin_unlock_irqrestore(&work_lock, flags);
  return pending;
}

void delayed_work_timer_fn(unsigned long data) {
  delayed_work *dwork = reinterpret_cast<delayed_work *>(data);
  dwork->work.func(&dwork->work);
}

void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func) {
  dwork->work.data = 0;
  dwork->work.func = func;
  setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork));
  dwork->wq = nullptr;
  dwork->cpu = WORK_CPU_UNBOUND;
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  if (timer_pending(&dwork->timer)) return false;
  // A statically defined item gets its timer here, before its first use.
  if (dwork->timer.function != delayed_work_timer_fn)
    setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork));
  dwork->wq = wq;
  dwork->cpu = cpu;
  return mod_timer(&dwork->timer, jiffies + (delay ? delay : 1)) == 0;
}

bool cancel_delayed_work_sync(delayed_work *dwork) {
  if (dwork->timer.function != delayed_work_timer_fn) return false;
  return del_timer_sync(&dwork->timer) != 0;
}

bool delayed_work_pending(const delayed_work *dwork) { return timer_pending(&dwork->timer); }

}  // namespace varnu
