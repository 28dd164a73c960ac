// PLACEHOLDER definitions for the task copy's neighbours (see
// fork_placeholders.h), and a service of the interval-timer code that
// fork names: weak, so that their owners' definitions replace
// them at link time.
#include <varnu/compiler.h>
#include <varnu/hrtimer.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>

#include "fork_placeholders.h"

namespace varnu {

fork_placeholder_hooks fork_placeholders;

// The interval-timer code sends SIGALRM from here; no task can arm the
// timer before it exists.
__weak hrtimer_restart it_real_fn(hrtimer *) { return HRTIMER_NORESTART; }

}  // namespace varnu
