// Host port: the processor services the scheduler calls, on the simulated
// machine: the reschedule message (the software-interrupt bit of the
// target CPU in Cause, as the platform's message operation sets it), the
// idle step (the wait instruction, host::cpu_wait), the dead loop, and the
// scheduler clock (virtual time).
#include "host/machine.h"
#include "host/standins.h"

#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

namespace varnu::host {

namespace {
std::function<void(bool woke)> idle_hook;
u64 ipis[2];
}

void set_idle_hook(std::function<void(bool woke)> fn) { idle_hook = std::move(fn); }

u64 reschedule_messages(unsigned cpu) { return cpu < 2 ? ipis[cpu] : 0; }

void sched_port_reset() {
  idle_hook = nullptr;
  ipis[0] = ipis[1] = 0;
}

}  // namespace varnu::host

namespace varnu {

void smp_send_reschedule(int cpu) {
  if (cpu < 0 || cpu > 1) host::fatal("smp_send_reschedule(%d)", cpu);
  host::ipis[cpu]++;
  set_c0_cause(0x100u << cpu);
}

// With interrupts disabled on entry: waits for an interrupt, then enables
// interrupts (which takes it).  A stalled machine (nothing can happen
// before the time limit) is reported to the idle hook on CPU 0.
void arch_cpu_idle() {
  bool woke = host::cpu_wait();
  if (host::idle_hook) host::idle_hook(woke);
  else if (!woke)
    host::fatal("the idle loop of CPU %u waits on a stalled machine (host::set_idle_hook)", host::this_cpu());
  arch_local_irq_enable();
}

// Weak: a test that takes a CPU down gives its own dead loop.
__attribute__((weak)) void arch_cpu_idle_dead() { host::fatal("CPU %u left its idle loop for good", host::this_cpu()); }

// The call-function message of the processor port (target code): by
// default nothing is sent, as when only one CPU runs; tests that deliver
// messages define their own.
__attribute__((weak)) void arch_send_call_function_single_ipi(int) {}
__attribute__((weak)) void arch_send_call_function_ipi_mask(const cpumask *) {}

}  // namespace varnu
