// Tick devices: each CPU's clock-event device becomes its 1000 Hz tick.
// The first CPU to get a device advances `jiffies` and the wall clock; a
// one-shot-only device (the processor's count/compare timer) is re-armed
// one period ahead at every tick.  There is no dynamic tick and no
// broadcast device.
#include <mips/register_frame.h>
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/timekeeping.h>

#include "tick_internal.h"
#include "timekeeping_internal.h"

namespace varnu {

// Set by the skew_tick boot parameter. When nonzero, it staggers each CPU's emulated tick.
int sched_skew_tick;

namespace {

// Counts the CPUs that are frozen, guarded by tick_freeze_lock.
unsigned tick_freeze_depth;
DEFINE_SPINLOCK(tick_freeze_lock);

__always_inline unsigned this_cpu() { return raw_smp_processor_id(); }

// True when cpu is the mask's only member, which means the device is per-CPU.
__always_inline bool cpumask_is_only(const cpumask *m, unsigned cpu) {
  return cpumask_test_cpu(static_cast<int>(cpu), m) && cpumask_weight(m) == 1;
}

}  // namespace

// The CPU that advances jiffies. It stays TICK_DO_TIMER_BOOT until the first tick device is
// installed.
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime tick_next_period;
ktime tick_period;

void tick_periodic(int cpu) {
  // Only the jiffies CPU advances time, under the write side of jiffies_lock. tick_next_period
  // grows by one period per tick.
  if (tick_do_timer_cpu == cpu) {
    write_seqlock(&jiffies_lock);
    tick_next_period += tick_period;
    do_timer(1);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
  }
  register_frame *regs = get_irq_regs();
  // Without an interrupted frame, the tick counts as kernel time (0).
  update_process_times(regs ? user_mode(regs) : 0);
}

void tick_handle_periodic(clock_event_device *dev) {
  int cpu = static_cast<int>(this_cpu());
  // The deadline is taken before the tick's work, so re-arming follows the old phase rather than
  // the current time.
  ktime next = dev->next_event;
  tick_periodic(cpu);
  // Stops if the tick's work replaced the handler, so a device that has switched away is not
  // re-armed.
  if (dev->event_handler != tick_handle_periodic) return;
  if (!clockevent_state_oneshot(dev)) return;
  for (;;) {
    next += tick_period;
    // A nonzero result means the time has already passed. For example, with a deadline of 5 ms, a
    // 1 ms period and the time now 7.2 ms: 6 ms fails, 7 ms fails, 8 ms is armed.
    if (!clockevents_program_event(dev, next, false)) return;
    // Already past: replay the missed tick only when the clock source can
    // tell the time without the tick.
    if (timekeeping_valid_for_hres()) tick_periodic(cpu);
  }
}

void tick_setup_periodic(clock_event_device *dev, int) {
  // The handler is set even for a dummy device, which is never programmed.
  dev->event_handler = tick_handle_periodic;
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return;
  if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
    clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return;
  }
  ktime next;
  u32 seq;
  do {
    // tick_next_period is read under the seqlock so that a concurrent jiffies advance is not read
    // half-written.
    seq = read_seqbegin(&jiffies_lock);
    next = tick_next_period;
  } while (read_seqretry(&jiffies_lock, seq));
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  // Advances one period at a time until a deadline lies in the future.
  for (;;) {
    if (!clockevents_program_event(dev, next, false)) return;
    next += tick_period;
  }
}

void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime next_event) {
  newdev->event_handler = handler;
  clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
  // Forced, so an event carried over with a deadline already past still fires.
  clockevents_program_event(newdev, next_event, true);
}

namespace {

void tick_setup_device(tick_device *td, clock_event_device *newdev, int cpu, const cpumask *cpu_mask) {
  void (*handler)(clock_event_device *) = nullptr;
  ktime next_event = 0;
  // On the first device of a CPU, this CPU may take the jiffies duty. The period is NSEC_PER_SEC /
  // HZ, which is 1,000,000 ns at 1000 Hz.
  if (!td->evtdev) {
    if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
      tick_do_timer_cpu = cpu;
      tick_next_period = ktime_get();
      tick_period = NSEC_PER_SEC / HZ;
    }
    td->mode = TICKDEV_MODE_PERIODIC;
  } else {
    // On a replacement, the old handler and deadline move to the new device, and the old device is
    // given a handler that does nothing.
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevents_handle_noop;
  }
  td->evtdev = newdev;
  // (A device without an interrupt line has no affinity to set.)
  if (!cpumask_equal(newdev->cpumask, cpu_mask) && newdev->irq >= 0)
    irq_set_affinity(static_cast<unsigned>(newdev->irq), cpu_mask);
  // td->mode is kept across a replacement, so a CPU in one-shot mode stays in one-shot mode.
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(newdev, 0);
  else
    tick_setup_oneshot(newdev, handler, next_event);
}

// The device must cover this CPU. A per-CPU device is always acceptable. A shared device is
// acceptable only if its interrupt can be steered here and the current device is not per-CPU.
bool tick_check_percpu(clock_event_device *curdev, clock_event_device *newdev, unsigned cpu) {
  if (!cpumask_test_cpu(static_cast<int>(cpu), newdev->cpumask)) return false;
  if (cpumask_is_only(newdev->cpumask, cpu)) return true;
  if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned>(newdev->irq))) return false;
  if (curdev && cpumask_is_only(curdev->cpumask, cpu)) return false;
  return true;
}

bool tick_check_preferred(clock_event_device *curdev, clock_event_device *newdev) {
  // A device without one-shot support never displaces a one-shot device or a CPU already in
  // one-shot mode.
  if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT)) return false;
    if (tick_oneshot_mode_active()) return false;
  }
  // Otherwise a higher rating or a different cpumask wins, so an equal rating with the same mask
  // is refused.
  return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

}  // namespace

bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev) {
  if (!tick_check_percpu(curdev, newdev, this_cpu())) return false;
  return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(clock_event_device *newdev) {
  unsigned cpu = this_cpu();
  tick_device *td = &tick_cpu_device[cpu];
  clockevents_exchange_device(td->evtdev, newdev);
  cpumask mask;
  cpumask_clear(&mask);
  cpumask_set_cpu(cpu, &mask);
  tick_setup_device(td, newdev, static_cast<int>(cpu), &mask);
  // Sets the check-clocks bit, so this CPU may later switch to high-resolution mode.
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT) tick_oneshot_notify();
}

void tick_check_new_device(clock_event_device *newdev) {
  unsigned cpu = this_cpu();
  tick_device *td = &tick_cpu_device[cpu];
  clock_event_device *curdev = td->evtdev;
  if (!tick_check_percpu(curdev, newdev, cpu)) return;
  if (!tick_check_preferred(curdev, newdev)) return;
  // Runs on the CPU it offers the device to. Ownership is claimed only after both checks pass.
  if (!clockevents_try_get_owner(newdev)) return;
  tick_install_replacement(newdev);
}

int tick_broadcast_oneshot_control(int) {
  clock_event_device *dev = tick_cpu_device[this_cpu()].evtdev;
  // With no broadcast device, a device that stops in deep idle answers -EBUSY.
  return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

void tick_handover_do_timer() {
  if (tick_do_timer_cpu == static_cast<int>(this_cpu())) {
    unsigned cpu = cpumask_first(cpu_online_mask);
    // With no online CPU, nobody advances jiffies.
    tick_do_timer_cpu = cpu < nr_cpu_ids ? static_cast<int>(cpu) : TICK_DO_TIMER_NONE;
  }
}

void tick_shutdown(unsigned cpu) {
  tick_device *td = &tick_cpu_device[cpu];
  clock_event_device *dev = td->evtdev;
  // The mode is reset, so the next device on this CPU starts periodic.
  td->mode = TICKDEV_MODE_PERIODIC;
  if (dev) {
    // Marked detached without calling the device: its CPU is gone.
    clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
    // Passing a null replacement releases the device.
    clockevents_exchange_device(dev, nullptr);
    dev->event_handler = clockevents_handle_noop;
    td->evtdev = nullptr;
  }
}

void tick_suspend_local() {
  tick_device *td = &tick_cpu_device[this_cpu()];
  if (td->evtdev) clockevents_shutdown(td->evtdev);
}

void tick_resume_local() {
  tick_device *td = &tick_cpu_device[this_cpu()];
  clock_event_device *dev = td->evtdev;
  if (!dev) return;
  clockevents_tick_resume(dev);
  // Periodic mode re-arms from tick_next_period. One-shot mode fires at once.
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(dev, 0);
  else
    tick_resume_oneshot();
}

void tick_suspend() { tick_suspend_local(); }
void tick_resume() { tick_resume_local(); }

void tick_freeze() {
  spin_lock(&tick_freeze_lock);
  // With 4 CPUs online, the first three freezes suspend only their own tick, and the fourth
  // suspends timekeeping instead.
  tick_freeze_depth++;
  if (tick_freeze_depth == cpumask_weight(cpu_online_mask))
    timekeeping_suspend();
  else
    tick_suspend_local();
  spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze() {
  spin_lock(&tick_freeze_lock);
  // Mirrors tick_freeze: the first CPU to thaw resumes timekeeping, and the count drops after the
  // check.
  if (tick_freeze_depth == cpumask_weight(cpu_online_mask))
    timekeeping_resume();
  else
    tick_resume_local();
  tick_freeze_depth--;
  spin_unlock(&tick_freeze_lock);
}

// One-shot mode.

int tick_program_event(ktime expires, int force) {
  clock_event_device *dev = tick_cpu_device[this_cpu()].evtdev;
  // KTIME_MAX means no event is wanted, so the device is stopped instead of programmed.
  if (unlikely(expires == KTIME_MAX)) {
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
    return 0;
  }
  // A stopped device must return to one-shot state before it can be programmed.
  if (unlikely(clockevent_state_oneshot_stopped(dev))) clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot() {
  clock_event_device *dev = tick_cpu_device[this_cpu()].evtdev;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  // Forced at the current time, so the device fires immediately and its handler re-arms it.
  clockevents_program_event(dev, ktime_get(), true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device *)) {
  tick_device *td = &tick_cpu_device[this_cpu()];
  clock_event_device *dev = td->evtdev;
  // A dummy device is refused even if it claims one-shot support.
  if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
    printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
    if (!dev) {
      printk(KERN_CONT " no tick device\n");
    } else if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
      printk(KERN_CONT " %s is not functional.\n", dev->name);
    } else {
      printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
    }
    return -EINVAL;
  }
  // The device is switched but not programmed here. The caller arms it through the new handler's
  // timers.
  td->mode = TICKDEV_MODE_ONESHOT;
  dev->event_handler = handler;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return 0;
}

// Empty, because the tick never stops here.
void tick_irq_enter() {}
void tick_init() {}

int skew_tick(char *str) {
  // A missing value leaves the skew at its current setting.
  if (str) get_option(&str, &sched_skew_tick);
  return 0;
}
early_param("skew_tick", skew_tick);

void tick_reset_for_test() {
  for (unsigned i = 0; i < NR_CPUS; i++) {
    tick_cpu_device[i] = tick_device{};
    tick_cpu_sched[i] = tick_sched{};
  }
  tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
  tick_next_period = tick_period = 0;
  sched_skew_tick = 0;
  tick_freeze_depth = 0;
  // last_jiffies_update is cleared too, so a test restarts the high-resolution tick's phase.
  last_jiffies_update = 0;
}

}  // namespace varnu
