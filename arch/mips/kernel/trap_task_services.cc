// target-only
// The trap handlers' view of the task: its name and pid for the reports,
// its trap record, whether a fatal signal is pending, whether an address
// lies in one of its memory areas, and the floating-point use flag (set on
// first use, cleared at exec; without it every coprocessor-1 trap would
// start the registers afresh).
#include <mips/trap_services.h>
#include <varnu/mm_struct.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>

namespace varnu {

const char *trap_task_comm(task_struct *task) { return task->comm; }
int trap_task_pid(task_struct *task) { return task->pid; }
void trap_set_last_trap_code(task_struct *task, u32 code) { task->thread.last_trap_code = code; }
u32 trap_last_trap_code(task_struct *task) { return static_cast<u32>(task->thread.last_trap_code); }
bool trap_fatal_signal_pending(task_struct *task) { return fatal_signal_pending(task); }

bool trap_address_mapped(task_struct *task, u32 addr) {
  mm_struct *mm = task->mm;
  if (!mm) return false;
  down_read(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, addr);
  const bool mapped = vma && vma->start <= addr;
  up_read(&mm->mmap_sem);
  return mapped;
}

bool trap_task_used_math(task_struct *task) { return task->flags & PF_USED_MATH; }
void trap_set_task_used_math(task_struct *task) { task->flags |= PF_USED_MATH; }

}  // namespace varnu
