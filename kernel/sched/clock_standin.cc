// target-only
// PLACEHOLDER for the clock-source based scheduler clock (the
// interrupts-and-time issue): the jiffies fall-back, 1 ms resolution.
// The host port supplies its virtual time instead.
#include <varnu/jiffies.h>
#include <varnu/sched.h>

namespace varnu {

u64 sched_clock() { return (static_cast<u64>(jiffies) + 300000ULL) * 1000000ULL; }

}  // namespace varnu
