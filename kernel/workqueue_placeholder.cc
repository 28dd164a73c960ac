// PLACEHOLDER for delayed work on the system workqueues (see
// include/varnu/workqueue_placeholder.h); the workqueue issue deletes this
// file.
#include <varnu/jiffies.h>
#include <varnu/workqueue_placeholder.h>

namespace varnu {

namespace {
workqueue power_efficient_wq = {"events_power_efficient"};
}  // namespace

workqueue *system_power_efficient_wq = &power_efficient_wq;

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
