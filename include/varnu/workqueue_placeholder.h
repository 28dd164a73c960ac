// PLACEHOLDER for work items and delayed work on the system workqueues
// (the workqueue issue replaces this header and
// kernel/workqueue_placeholder.cc with the real work items, worker pools
// and system workqueues).  There are no worker threads yet: a delayed work
// item is a timer of the timer wheel whose callback calls the work function
// directly, in the TIMER softirq of the CPU that armed it.  A delay of 0
// means the next tick.  Plain work items wait on one list that a single
// timer drains at the next tick, in queueing order.  Only what sleepable
// RCU and the interrupt affinity notifier need is here: two workqueue
// handles, queue_work_on / cancel_work_sync, queue_delayed_work_on /
// cancel_delayed_work_sync and the pending tests.  Work functions run here
// with softirqs being served and interrupts enabled; they must not sleep
// (the real workqueue allows it).
#pragma once

#include <varnu/bitops.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct work_item;
typedef void (*work_func_t)(work_item *work);

struct work_item {
  unsigned long data;  // bit WORK_STRUCT_PENDING_BIT: queued (plain items)
  list_link entry;     // on the pending list while queued
  work_func_t func;
};

constexpr unsigned long WORK_STRUCT_PENDING_BIT = 0;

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

extern workqueue *system_wq;
extern workqueue *system_power_efficient_wq;

#define __WORK_INITIALIZER(n, f) \
  { .data = 0, .entry = LIST_LINK_INIT((n).entry), .func = (f) }

void INIT_WORK(work_item *work, work_func_t func);
// True if queued, false if it was pending already.  The work runs at the
// next tick (cpu and wq are recorded nowhere: there is one list).
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
// True if it was pending; on return it is neither pending nor running.
// Must not be called from the work function itself.
bool cancel_work_sync(work_item *work);
inline bool work_pending(const work_item *work) { return test_bit(WORK_STRUCT_PENDING_BIT, &work->data); }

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
