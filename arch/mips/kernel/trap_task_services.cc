// target-only
// The trap handlers' view of the task's floating-point use: the task flag
// that says its floating-point context holds live values (set on first use,
// cleared at exec).  Without it every coprocessor-1 trap would start the
// registers afresh.
#include <mips/trap_services.h>
#include <varnu/sched.h>

namespace varnu {

bool trap_task_used_math(task_struct *task) { return task->flags & PF_USED_MATH; }
void trap_set_task_used_math(task_struct *task) { task->flags |= PF_USED_MATH; }

}  // namespace varnu
