// PLACEHOLDER for the high-resolution timers' side of a clock step (the
// next wave's high-resolution-timer issue): there are no clock bases whose
// offsets could be re-read yet, so these do nothing.  Weak so that the
// real timers (and tests that watch the calls) replace them.
#include <varnu/timekeeping.h>

namespace varnu {

__weak void clock_was_set() {}
__weak void clock_was_set_delayed() {}
__weak void hrtimers_resume() {}

}  // namespace varnu
