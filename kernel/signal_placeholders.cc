// PLACEHOLDER definitions of the services signal delivery calls (see
// signal_placeholders.h).  Each goes when its owner lands.
#include <varnu/compiler.h>
#include <varnu/sched.h>

#include "signal_placeholders.h"

namespace varnu {

// Nothing freezes yet: the freezable sleep is a plain one.
__weak void try_to_freeze() {}
__weak void freezable_schedule() { schedule(); }
// No core is written.
__weak void do_coredump(const siginfo *) {}
// No interval or POSIX timer re-arms through its signal yet.
__weak void itimer_real_forward(signal_state *) {}
__weak void do_schedule_next_timer(siginfo *) {}
__weak void print_user_registers() {}

}  // namespace varnu
