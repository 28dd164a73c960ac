// After a step of the real-time, boot-time or TAI offset, every CPU
// re-reads its clock offsets so that absolute timers on those clocks move
// with the clock, and reprograms its device.
#include <varnu/hrtimer.h>
#include <varnu/smp.h>
#include <varnu/timekeeping.h>
#include <varnu/timerfd.h>
#include <varnu/workqueue.h>

#include "hrtimer_internal.h"

namespace varnu {

namespace {

void clock_was_set_work(work_item *) { clock_was_set(); }

work_item hrtimer_work = __WORK_INITIALIZER(hrtimer_work, clock_was_set_work);

}  // namespace

void clock_was_set() {
  on_each_cpu(retrigger_next_event, nullptr, 1);
  timerfd_clock_was_set();
}

// From contexts that cannot wait for the other CPU: done from a worker.
void clock_was_set_delayed() { queue_work(system_wq, &hrtimer_work); }

}  // namespace varnu
