// The current task: the owner of the thread record the current-thread
// register points at.
#pragma once

#include <mips/thread_info.h>

namespace varnu {

__always_inline task_struct *get_current() { return current_thread_info()->task; }

}  // namespace varnu

#define current (::varnu::get_current())
