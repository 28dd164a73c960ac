// Shared by the task copy (fork.cc) and the freeing of a task
// (put_task.cc), which live apart so that code that only drops task
// references does not bring in the copy and the processor's thread set-up.
#pragma once

#include <varnu/slab.h>

namespace varnu {

struct signal_state;

extern kmem_cache *task_struct_cachep;
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;

constexpr unsigned THREAD_STACK_ORDER = 1;  // two pages, 8 KiB
constexpr long THREAD_STACK_KB = 8;

// Adds kb to the kernel-stack counter of the stack's zone.
void account_kernel_stack(void *stack, long kb);
void free_signal_struct(signal_state *sig);
void put_signal_struct(signal_state *sig);

}  // namespace varnu
