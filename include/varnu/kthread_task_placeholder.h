// PLACEHOLDER: what kernel threads need of neighbours not built yet, with
// the names their owners will give them.  Each goes when its owner lands.
//   - power management: the task freezer (never freezing yet).
// Kernel threads are forked (<varnu/sched/task.h>: kernel_thread, the
// clone and task flags).
#pragma once

#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/types.h>

namespace varnu {

// Ends the current task (kernel/exit.cc; <varnu/sched/exit.h> holds the
// exit calls, which host tests including the C library's wait macros can't
// take).
[[noreturn]] void do_exit(long code);


inline bool freezing(task_struct *) { return false; }
inline bool __refrigerator(bool) { return false; }
inline bool try_to_freeze() { return false; }
inline void set_freezable() { current->flags &= ~PF_NOFREEZE; }

// Copies size bytes from a kernel address that may not be mapped: 0 or
// -EFAULT (mm/maccess.cc; declared with the others in <varnu/mm_fault.h>).
long probe_kernel_read(void *dst, const void *src, size_t size);

}  // namespace varnu
