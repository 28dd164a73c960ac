// Test stand-in for the processor's current-thread record: just the
// access limit the user-access layer checks, and the count that disables
// page faults.
#pragma once

namespace varnu {

constexpr unsigned long USER_ACCESS_LIMIT = 0x80000000UL;
constexpr unsigned long KERNEL_ACCESS_LIMIT = 0;

struct thread_stack_head {
  unsigned long access_limit;
  int preempt_count;
};

inline thread_stack_head fake_thread = {USER_ACCESS_LIMIT, 0};
inline thread_stack_head *current_thread_info() { return &fake_thread; }

}  // namespace varnu
