// PLACEHOLDER: the CPU stopper's stop_machine (interrupts-and-time issue,
// the "migration/%u" threads), declared with its own names until that
// issue builds it (kernel/stop_machine_placeholder.cc; both go then).
#pragma once

#include <varnu/cpumask.h>

namespace varnu {

// Runs fn(data) on the CPUs of the mask while every online CPU is held
// with interrupts disabled; fn's result.  The stand-in supports one CPU in
// the mask: it runs fn there with interrupts disabled, in that CPU's
// stopper task when the scheduler's stop_one_cpu hook serves one, else in
// a cross-CPU call (the other CPU waits for it), or directly on this CPU.
int stop_machine(int (*fn)(void *), void *data, const cpumask *cpus);
// Park and unpark a CPU's stopper thread: nothing to do without one.
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);

}  // namespace varnu
