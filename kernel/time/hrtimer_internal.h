// Shared by the high-resolution timer files and the tick emulation.
#pragma once

#include <varnu/hrtimer.h>

namespace varnu {

// Refreshes this CPU's clock offsets and reprograms its device (high
// resolution only).  Runs on each CPU after a clock step.
void retrigger_next_event(void *arg);

// The tick emulation of high-resolution mode.
int tick_init_highres();
void tick_setup_sched_timer();
void tick_cancel_sched_timer(int cpu);

}  // namespace varnu
