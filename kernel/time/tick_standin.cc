// PLACEHOLDER for the interrupt core's side of the tick (the `irq` branch:
// the timer wheel's update_process_times, the interrupted register frame,
// the affinity check of interrupt lines).  Weak so that the real ones
// replace them.  Until the timer wheel exists, a tick runs the
// high-resolution-timer stand-in's due timers and the scheduler's tick.
#include <asm/current.h>
#include <asm/register_frame.h>
#include <varnu/hrtimer.h>
#include <varnu/sched.h>

#include "tick_internal.h"

namespace varnu {

__weak register_frame *get_irq_regs() { return nullptr; }

__weak bool irq_can_set_affinity(unsigned int) { return true; }

__weak void update_process_times(int user_tick) {
  account_process_tick(current, user_tick);
  hrtimer_run_queues();
  scheduler_tick();
}

}  // namespace varnu
