// target-only
// PLACEHOLDER for services the kernel registries call on the target before
// their owners land:
// - synchronize_sched (the RCU issue): until the second processor and RCU
//   exist nothing can still be walking a notifier chain when its block is
//   removed, so a full barrier is a whole grace period.
#include <asm/barrier.h>
#include <varnu/rcupdate.h>

namespace varnu {

void synchronize_sched() { smp_mb(); }

}  // namespace varnu
