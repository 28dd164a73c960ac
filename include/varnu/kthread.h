// PLACEHOLDER: kernel threads (kernel-services issue, not built yet): the
// names the interrupt core (its handler threads) and RCU (its grace-period
// threads) use to create and stop kernel threads.
// Creation goes through a hook that host tests set (the host port runs
// the thread as a fiber); unset, creation fails with -ENOMEM, so threaded
// handlers are refused until the real kernel-thread layer lands.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// A stopped thread that will run threadfn(data) once woken, named by the
// format; ERR_PTR on failure.
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
    __attribute__((format(printf, 4, 5)));
#define kthread_create(threadfn, data, namefmt, ...) \
  ::varnu::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// Asks the thread to stop, wakes it and waits for its function's result.
int kthread_stop(task_struct *k);
bool kthread_should_stop();

struct kthread_placeholder_hooks {
  // name is the formatted thread name.
  task_struct *(*create)(int (*threadfn)(void *data), void *data, const char *name);
  int (*stop)(task_struct *k);
  bool (*should_stop)();
};
extern kthread_placeholder_hooks kthread_placeholders;

}  // namespace varnu
