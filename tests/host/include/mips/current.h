// Host port: the current task, from the running simulated CPU's current
// thread record (never from the stack pointer).
#pragma once

#include <mips/thread_info.h>

namespace varnu {

__always_inline task_struct *get_current() { return current_thread_info()->task; }

}  // namespace varnu

#define current (::varnu::get_current())
