// target-only
// The processor's hook before a dead task's kernel stack goes back to the
// page allocator: nothing to release on this processor.
#include <varnu/sched/task.h>

namespace varnu {

void arch_release_thread_stack(void *) {}

}  // namespace varnu
