// PLACEHOLDER: the per-CPU and parking side of kernel threads (the
// kernel-thread branch builds the real one in <varnu/kthread.h> and
// kernel/kthread.cc; this header and kernel/kthread_park_placeholder.cc then
// go).  Declared with the names and forms that layer gives them, so the
// per-CPU thread and hot-plug code call them unchanged.  Until then the
// parking requests of a thread live in a small table keyed by its task
// (there is no kthread record yet), and creation goes through
// kthread_create_on_node, i.e. the kthread_placeholders hook.
#pragma once

#include <varnu/kthread.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// kthread_create_on_node with the CPU number as the name's one argument,
// bound to that CPU; unparking binds it there again.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt);
// Restricts a created, not yet woken thread to one CPU.
void kthread_bind(task_struct *p, unsigned int cpu);
// Asks the thread to park and waits until it has: 0, or -ENOSYS for an
// exiting task.
int kthread_park(task_struct *k);
// Lets a parked thread go on.
void kthread_unpark(task_struct *k);
// The calling thread parks itself while parking is requested.
void kthread_parkme();
bool kthread_should_park();
// Host tests: forget every thread's parking state.
void kthread_park_placeholder_reset();

}  // namespace varnu
