// PLACEHOLDER for stop_machine (CPU stopper issue): see
// <varnu/stop_machine_placeholder.h>.
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/sched_placeholders.h>
#include <varnu/smp.h>
#include <varnu/stop_machine_placeholder.h>

namespace varnu {

namespace {

struct stop_call {
  int (*fn)(void *);
  void *data;
  int ret;
};

int run_irqs_off(void *arg) {
  auto *c = static_cast<stop_call *>(arg);
  unsigned long flags;
  local_irq_save(flags);
  c->ret = c->fn(c->data);
  local_irq_restore(flags);
  return c->ret;
}

void run_in_call(void *arg) {
  auto *c = static_cast<stop_call *>(arg);
  c->ret = c->fn(c->data);
  // Whatever this CPU ran goes through the scheduler, as after a stopper.
  set_tsk_need_resched(current);
}

}  // namespace

int stop_machine(int (*fn)(void *), void *data, const cpumask *cpus) {
  stop_call c{fn, data, 0};
  // The first CPU of the mask runs fn, or this CPU when the mask is null.
  const unsigned cpu = cpus ? cpumask_first(cpus) : raw_smp_processor_id();
  // On this CPU, fn simply runs with interrupts off.
  if (cpu == raw_smp_processor_id()) return run_irqs_off(&c);
  // Without the scheduler hook, a waiting cross-call runs fn on the target; a failed call's error
  // wins over fn's result.
  if (sched_placeholders.stop_one_cpu) return sched_placeholders.stop_one_cpu(cpu, run_irqs_off, &c);
  int err = smp_call_function_single(static_cast<int>(cpu), run_in_call, &c, 1);
  return err ? err : c.ret;
}

void stop_machine_park(int) {}
void stop_machine_unpark(int) {}

}  // namespace varnu
