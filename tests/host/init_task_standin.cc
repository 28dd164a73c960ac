// PLACEHOLDER (fork: the boot task): the host has no boot stack of its own
// for `init_task`; this zeroed record stands in where exit and wait walk up
// to it (its empty lists are set up on first use by the tests that need
// them).  The fork code's init_task replaces it.
#include <varnu/sched.h>
#include <varnu/start_kernel.h>

namespace varnu {

task_struct init_task;

}  // namespace varnu
