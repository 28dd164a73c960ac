// The scheduler clock: nanoseconds since boot from a free-running counter,
// lock-free for readers in any context (`sched_clock` itself is declared
// with the scheduler's interfaces in <varnu/sched.h>).
#pragma once

#include <varnu/types.h>

namespace varnu {

u64 sched_clock();
// Binds the scheduler clock to a counter of `bits` bits at `rate` Hz
// (boot only, interrupts off); a slower counter than the current one is
// ignored.
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
void sched_clock_postinit();
int sched_clock_syscore_init();
void update_sched_clock();
int sched_clock_suspend();
void sched_clock_resume();

// Host port: run the scheduler clock on `read` with the given conversion
// and epoch 0, silently (every test starts on the virtual time).
void sched_clock_set_for_test(u64 (*read)(), u32 mult, u32 shift, u64 mask);
// Host tests: back to the state before sched_clock_postinit.
void sched_clock_reset_for_test();

}  // namespace varnu
