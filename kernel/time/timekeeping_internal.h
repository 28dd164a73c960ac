// Shared between the clock-source layer and the timekeeping core.
#pragma once

#include <varnu/clocksource.h>

namespace varnu {

// A reference on the module that provides a clock source (or clock-event
// device); false when the module is going away.
bool clocksource_try_get_owner(clocksource *cs);
void clocksource_put_owner(clocksource *cs);

// Host tests: the suspend state back to boot (weak: resetting the clocks
// does not bring in the suspend code).
void timekeeping_suspend_reset_for_test() __attribute__((weak));

#ifdef VARNU_HOST
// Host tests: called with the shift of every chunk the wall-time update
// accumulates.
void timekeeping_set_accumulate_trace(void (*fn)(int shift));
#endif

}  // namespace varnu
