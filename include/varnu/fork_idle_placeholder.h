// PLACEHOLDER: fork_idle, the fork branch's copy of the boot task for
// another CPU's idle task (kernel/fork.cc builds it; this header and
// kernel/fork_idle_placeholder.cc go then).  Until then it asks a hook a
// test or an in-image record sets, and fails with -ENOMEM without one.
#pragma once

namespace varnu {

struct task_struct;

// A new idle task for `cpu` (made ready by init_idle), or an error pointer.
task_struct *fork_idle(int cpu);
extern task_struct *(*fork_idle_placeholder)(int cpu);

}  // namespace varnu
