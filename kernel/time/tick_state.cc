// The tick devices of the CPUs and the questions about their mode that
// the clock-source and timekeeping code ask (apart from the tick handlers
// so that those callers do not bring the tick in).
#include <mips/smp.h>
#include <varnu/irqflags.h>
#include <varnu/timekeeping.h>

#include "tick_internal.h"

namespace varnu {

namespace {

__always_inline unsigned this_cpu() { return raw_smp_processor_id(); }

}  // namespace

tick_device tick_cpu_device[NR_CPUS];
tick_sched tick_cpu_sched[NR_CPUS];

tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

bool tick_oneshot_mode_active() {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = tick_cpu_device[this_cpu()].mode == TICKDEV_MODE_ONESHOT;
  local_irq_restore(flags);
  return ret;
}

bool tick_is_oneshot_available() {
  clock_event_device *dev = tick_cpu_device[this_cpu()].evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

void tick_oneshot_notify() {
  __atomic_fetch_or(&tick_cpu_sched[this_cpu()].check_clocks, 1ul, __ATOMIC_SEQ_CST);
}

void tick_clock_notify() {
  for_each_possible_cpu(cpu) __atomic_fetch_or(&tick_cpu_sched[cpu].check_clocks, 1ul, __ATOMIC_SEQ_CST);
}

// The idle-tick mode is always inactive here, so allow only tells the
// high-resolution switch to go ahead.
int tick_check_oneshot_change(int allow) {
  tick_sched *ts = &tick_cpu_sched[this_cpu()];
  if (!(__atomic_fetch_and(&ts->check_clocks, ~1ul, __ATOMIC_SEQ_CST) & 1)) return 0;
  if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available()) return 0;
  return allow ? 0 : 1;
}

}  // namespace varnu
