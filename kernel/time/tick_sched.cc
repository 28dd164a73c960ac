// The tick in high-resolution mode: once a CPU's device serves the
// high-resolution timers, a per-CPU timer emulates the 1000 Hz tick.  The
// `jiffies` CPU advances `jiffies` by the whole periods that passed (so a
// late tick accounts the missed ones in one step); every CPU does its
// per-tick work.
#include <mips/register_frame.h>
#include <mips/smp.h>
#include <varnu/cpumask.h>
#include <varnu/hrtimer.h>
#include <varnu/irq.h>
#include <varnu/jiffies.h>
#include <varnu/timekeeping.h>

#include "hrtimer_internal.h"
#include "tick_internal.h"

namespace varnu {

ktime last_jiffies_update;

namespace {

void tick_do_update_jiffies64(ktime now) {
  // Quick check without the lock: most CPUs' ticks find nothing to do.
  if (now - READ_ONCE(last_jiffies_update) < tick_period) return;
  write_seqlock(&jiffies_lock);
  ktime delta = now - last_jiffies_update;
  if (delta < tick_period) {
    write_sequnlock(&jiffies_lock);
    return;
  }
  delta -= tick_period;
  last_jiffies_update += tick_period;
  unsigned long ticks = 1;
  if (delta >= tick_period) {
    s64 missed = __ktime_divns(delta, tick_period);
    ticks += static_cast<unsigned long>(missed);
    last_jiffies_update += tick_period * missed;
  }
  do_timer(ticks);
  tick_next_period = last_jiffies_update + tick_period;
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

}  // namespace

tick_sched *tick_get_tick_sched(int cpu) { return &tick_cpu_sched[cpu]; }

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

hrtimer_restart tick_sched_timer(hrtimer *timer) {
  ktime now = ktime_get();
  int cpu = static_cast<int>(raw_smp_processor_id());
  if (tick_do_timer_cpu == cpu) tick_do_update_jiffies64(now);
  register_frame *regs = get_irq_regs();
  if (regs) update_process_times(user_mode(regs));
  hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

void tick_setup_sched_timer() {
  int cpu = static_cast<int>(raw_smp_processor_id());
  tick_sched *ts = &tick_cpu_sched[cpu];
  ktime now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;

  // Every CPU's emulated tick follows the periodic tick's phase.
  write_seqlock(&jiffies_lock);
  if (last_jiffies_update == 0) last_jiffies_update = tick_next_period;
  ktime expires = last_jiffies_update;
  write_sequnlock(&jiffies_lock);
  hrtimer_set_expires(&ts->sched_timer, expires);

  if (sched_skew_tick) {
    s64 offset = __ktime_divns(tick_period >> 1, static_cast<s64>(cpumask_weight(cpu_possible_mask)));
    offset *= cpu;
    hrtimer_set_expires(&ts->sched_timer, expires + offset);
  }
  hrtimer_forward(&ts->sched_timer, now, tick_period);
  hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
}

void tick_cancel_sched_timer(int cpu) {
  tick_sched *ts = &tick_cpu_sched[cpu];
  if (ts->sched_timer.base) hrtimer_cancel(&ts->sched_timer);
  *ts = tick_sched{};
}

}  // namespace varnu
