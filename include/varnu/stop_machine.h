// Per-CPU stopper threads ("migration/%u"), the only tasks of the highest
// scheduling class: work queued to one runs before anything else on its
// CPU.  stop_machine runs a function while every online CPU spins in its
// stopper with interrupts off.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

typedef int (*cpu_stop_fn_t)(void *arg);

// Counts the works of one request still to finish.
struct cpu_stop_done {
  atomic_t nr_todo;
  int ret;  // the last non-zero result of the works
  ::varnu::completion completion;
};

// One queued call; the caller keeps it alive until it has run.
struct cpu_stop_work {
  list_link list;
  cpu_stop_fn_t fn;
  void *arg;
  cpu_stop_done *done;
};

// Runs fn(arg) in cpu's stopper and waits: its result, or -ENOENT when the
// stopper is disabled (the CPU is going or gone).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues without waiting; false when the stopper is disabled.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf);
// Stops both CPUs together and runs fn on cpu1.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// Runs fn on every CPU of the mask through its stopper and waits.
int stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// The same, or -EAGAIN when another all-CPU stop is in progress.
int try_stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// Runs fn(data) with every online CPU stopped and interrupts off, on the
// CPUs of `cpus` (null: the first online CPU only); fn's result.
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
// The same from a CPU coming up and not yet active.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
// Disables and parks / enables and unparks a CPU's stopper (hot-plug).
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
// The early initcall: the threads, the boot CPU's stopper enabled.
int cpu_stop_init();

// Host tests: stops the threads and forgets every stopper.
void cpu_stop_reset_for_test();

}  // namespace varnu
