// target-only
// PLACEHOLDER for synchronize_sched (RCU): until grace periods exist it is
// only a full barrier, which suffices while nothing that uses it runs on
// the second processor.
#include <asm/barrier.h>
#include <varnu/rcupdate.h>

namespace varnu {

void synchronize_sched() { smp_mb(); }

}  // namespace varnu
