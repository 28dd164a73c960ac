// PLACEHOLDER for work items and delayed work on the system workqueues
// (the workqueue issue replaces this header and
// kernel/workqueue_placeholder.cc with the real work items, worker pools
// and system workqueues).  There are no worker threads yet: a delayed work
// item is a timer of the timer wheel whose callback calls the work function
// directly, in the TIMER softirq of the CPU that armed it.  A delay of 0
// means the next tick.  Only what sleepable RCU needs is here: one
// workqueue handle, queue_delayed_work_on, cancel_delayed_work_sync and the
// pending test.  Work functions run here with softirqs being served and
// interrupts enabled; they must not sleep (the real workqueue allows it).
#pragma once

#include <varnu/kernel.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct work_item;
typedef void (*work_func_t)(work_item *work);

struct work_item {
  unsigned long data;
  work_func_t func;
};

struct workqueue {
  const char *name;
};

struct delayed_work {
  work_item work;
  timer_list timer;  // armed while pending; data word: this record
  workqueue *wq;
  int cpu;
};

// No CPU preference (one past the last CPU of this two-processor system).
constexpr int WORK_CPU_UNBOUND = 2;

extern workqueue *system_power_efficient_wq;

inline delayed_work *to_delayed_work(work_item *work) { return container_of(work, delayed_work, work); }

// A static delayed work item running `f`; the timer is set up when the item
// is first queued.
#define __DELAYED_WORK_INITIALIZER(n, f) \
  { .work = {.data = 0, .func = (f)}, .timer = {}, .wq = nullptr, .cpu = ::varnu::WORK_CPU_UNBOUND }

void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func);
// True if queued, false if it was pending already.  The work runs `delay`
// jiffies from now (at the next tick for 0).
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
// True if it was pending; on return it is neither pending nor running.
bool cancel_delayed_work_sync(delayed_work *dwork);
bool delayed_work_pending(const delayed_work *dwork);
void delayed_work_timer_fn(unsigned long data);

}  // namespace varnu
