// Clock-event devices: registration, conversion between nanoseconds and
// device ticks, state changes through the device's callbacks, programming
// of the next event within the device's limits, hand-over to and from the
// tick layer, unbinding and CPU death.
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/math64.h>
#include <varnu/sleeping_locks.h>
#include <varnu/smp.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "tick_internal.h"
#include "timekeeping_internal.h"

namespace varnu {

namespace {

// Every registered device, whether in use by the tick layer or detached.
list_link clockevent_devices = LIST_LINK_INIT(clockevent_devices);
// Devices the tick layer gave back in clockevents_exchange_device; they wait here until
// clockevents_notify_released offers them again.
list_link clockevents_released = LIST_LINK_INIT(clockevents_released);
// Serialises unbinding from clockevents_unbind_device and from the sysfs store.
DEFINE_MUTEX(clockevents_mutex);

// Entry N holds only CPU N, for CPUs 0 and 1; it is given to a device registered without a
// cpumask.
cpumask single_cpu_masks[NR_CPUS] = {{{1ul}}, {{2ul}}};

// Nothing to drop, since clockevents_try_get_owner always succeeds.
void ced_put_owner(clock_event_device *) {}

}  // namespace

// PLACEHOLDER for the module references of a device (module loader,
// kernel-services issue): no module exists yet, so every owner is the
// image itself and a reference can always be taken.
bool clockevents_try_get_owner(clock_event_device *) { return true; }

// Guards both device lists and the tick layer calls made while they change.
DEFINE_SPINLOCK(clockevents_lock);

// Converts ticks to ns as (latch << shift) / mult, rounding up by adding mult - 1. With shift 4
// and mult 32 (2 ticks per ns), latch 5001 gives (80016 + 31) / 32 = 2501. For a maximum with mult
// > 1 << shift the rounding is skipped (80016 / 32 = 2500) so the result never exceeds the
// device's range. If the shift overflows, the result saturates. Results are never below 1000 ns.
u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax) {
  // A zero mult would divide by zero, so it is forced to 1 with a warning.
  if (unlikely(!evt->mult)) {
    evt->mult = 1;
    WARN_ON(1);
  }
  u64 clc = static_cast<u64>(latch) << evt->shift;
  u64 rnd = static_cast<u64>(evt->mult) - 1;
  if ((clc >> evt->shift) != static_cast<u64>(latch)) {
    clc = ~0ULL;
  } else if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift))) {
    clc += rnd;
  }
  clc = div_u64(clc, evt->mult);
  return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

// Only calls the device's callback and never records the state. A missing callback counts as
// success, except for ONESHOT_STOPPED, which needs one and is allowed only from ONESHOT.
int __clockevents_switch_state(clock_event_device *dev, clock_event_state state) {
  if (dev->features & CLOCK_EVT_FEAT_DUMMY) return 0;
  switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
      return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
      if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC)) return -ENOSYS;
      return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
      if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return -ENOSYS;
      return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
      if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
        return -EINVAL;
      return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
    default:
      return -ENOSYS;
  }
}

// The new state is recorded only after the callback succeeds; on failure the old state silently
// remains.
void clockevents_switch_state(clock_event_device *dev, clock_event_state state) {
  if (clockevent_get_state(dev) == state) return;
  if (__clockevents_switch_state(dev, state)) return;
  clockevent_set_state(dev, state);
  if (clockevent_state_oneshot(dev) && unlikely(!dev->mult)) {
    dev->mult = 1;
    WARN_ON(1);
  }
}

void clockevents_shutdown(clock_event_device *dev) {
  clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
  // KTIME_MAX marks that no event is pending.
  dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clock_event_device *dev) { return dev->tick_resume ? dev->tick_resume(dev) : 0; }

// Tried once: there is no loop that raises the minimum.
int clockevents_program_min_delta(clock_event_device *dev) {
  // next_event is set even for a shut-down device, so the requested time is kept.
  u64 delta = dev->min_delta_ns;
  dev->next_event = ktime_get() + static_cast<ktime>(delta);
  if (clockevent_state_shutdown(dev)) return 0;
  dev->retries++;
  // ns to ticks: (ns * mult) >> shift, the inverse of cev_delta2ns.
  u64 clc = (delta * dev->mult) >> dev->shift;
  return dev->set_next_event(static_cast<unsigned long>(clc), dev);
}

// With force, an expiry in the past or a refusal by the device falls back to the minimum delta. A
// KTIME device takes the absolute time directly. Otherwise delta is clamped to [min_delta_ns,
// max_delta_ns].
int clockevents_program_event(clock_event_device *dev, ktime expires, bool force) {
  if (WARN_ON_ONCE(expires < 0)) return -ETIME;
  dev->next_event = expires;
  if (clockevent_state_shutdown(dev)) return 0;
  WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
  if (dev->features & CLOCK_EVT_FEAT_KTIME) return dev->set_next_ktime(expires, dev);

  s64 delta = expires - ktime_get();
  // Without force, a past expiry returns -ETIME, but next_event still holds it.
  if (delta <= 0) return force ? clockevents_program_min_delta(dev) : -ETIME;
  if (delta > static_cast<s64>(dev->max_delta_ns)) delta = static_cast<s64>(dev->max_delta_ns);
  if (delta < static_cast<s64>(dev->min_delta_ns)) delta = static_cast<s64>(dev->min_delta_ns);
  u64 clc = (static_cast<u64>(delta) * dev->mult) >> dev->shift;
  int rc = dev->set_next_event(static_cast<unsigned long>(clc), dev);
  return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

namespace {

// Offers the devices the tick layer gave back again: a newly installed
// device may have released one that suits another CPU.
void clockevents_notify_released() {
  // tick_check_new_device can release another device into clockevents_released, so the loop runs
  // until that list is empty. Each device is moved back to the main list first.
  while (!list_empty(&clockevents_released)) {
    clock_event_device *dev = list_first_entry(&clockevents_released, clock_event_device, list);
    list_del(&dev->list);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
  }
}

}  // namespace

void clockevents_register_device(clock_event_device *dev) {
  // Must be DETACHED before tick_check_new_device, because clockevents_exchange_device refuses a
  // new device in any other state.
  clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
  // Leaving the cpumask unset is valid only when a single CPU is possible.
  if (!dev->cpumask) {
    WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
    dev->cpumask = &single_cpu_masks[raw_smp_processor_id()];
  }
  unsigned long flags;
  spin_lock_irqsave(&clockevents_lock, flags);
  list_add(&dev->list, &clockevent_devices);
  tick_check_new_device(dev);
  clockevents_notify_released();
  spin_unlock_irqrestore(&clockevents_lock, flags);
}

// Only one-shot devices need the conversion. sec, the longest programmable span and at least 1,
// lets clocks_calc_mult_shift choose a mult and shift that do not overflow over the whole range.
void clockevents_config(clock_event_device *dev, u32 freq) {
  if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) return;
  u64 sec = div_u64(dev->max_delta_ticks, freq);
  if (!sec) sec = 1;
  clocks_calc_mult_shift(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC), freq, static_cast<u32>(sec));
  dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
  dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta) {
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevents_config(dev, freq);
  clockevents_register_device(dev);
}

// Interrupts stay off while mult changes, so a pending one-shot event is reprogrammed with the new
// factors, or periodic mode is entered again.
int clockevents_update_freq(clock_event_device *dev, u32 freq) {
  unsigned long flags;
  int ret = 0;
  local_irq_save(flags);
  clockevents_config(dev, freq);
  if (clockevent_state_oneshot(dev))
    ret = clockevents_program_event(dev, dev->next_event, false);
  else if (clockevent_state_periodic(dev))
    ret = __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
  local_irq_restore(flags);
  return ret;
}

// An event handler that ignores every event.
void clockevents_handle_noop(clock_event_device *) {}

// The old device is detached and parked on the released list. The new one must arrive detached and
// leaves shut down with no event pending.
void clockevents_exchange_device(clock_event_device *old, clock_event_device *newdev) {
  if (old) {
    ced_put_owner(old);
    clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
    list_del(&old->list);
    list_add(&old->list, &clockevents_released);
  }
  if (newdev) {
    BUG_ON(!clockevent_state_detached(newdev));
    clockevents_shutdown(newdev);
  }
}

// Suspends in reverse list order and resumes in forward order, skipping detached devices.
void clockevents_suspend() {
  for (clock_event_device *dev : list_entries_reverse(&clockevent_devices, clock_event_device, list))
    if (dev->suspend && !clockevent_state_detached(dev)) dev->suspend(dev);
}

void clockevents_resume() {
  for (clock_event_device *dev : list_entries(&clockevent_devices, clock_event_device, list))
    if (dev->resume && !clockevent_state_detached(dev)) dev->resume(dev);
}

namespace {

// A detached device is simply removed. One that this CPU's tick device uses returns -EAGAIN,
// meaning a replacement is needed. Any other is busy.
int __clockevents_try_unbind(clock_event_device *ced, int cpu) {
  if (clockevent_state_detached(ced)) {
    list_del_init(&ced->list);
    return 0;
  }
  return ced == tick_get_device(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

// Keeps the best detached candidate according to tick_check_replacement. On success ced leaves the
// list, and if none is found it returns -EBUSY.
int clockevents_replace(clock_event_device *ced) {
  clock_event_device *newdev = nullptr;
  for (clock_event_device *dev : list_entries(&clockevent_devices, clock_event_device, list)) {
    if (dev == ced || !clockevent_state_detached(dev)) continue;
    if (!tick_check_replacement(newdev, dev)) continue;
    if (!clockevents_try_get_owner(dev)) continue;
    if (newdev) ced_put_owner(newdev);
    newdev = dev;
  }
  if (newdev) {
    tick_install_replacement(newdev);
    list_del_init(&ced->list);
  }
  return newdev ? 0 : -EBUSY;
}

// Carries the result back from the cross-CPU call; it starts as -ENODEV.
struct ce_unbind {
  clock_event_device *ce;
  int res;
};

void __clockevents_unbind(void *arg) {
  ce_unbind *cu = static_cast<ce_unbind *>(arg);
  spin_lock(&clockevents_lock);
  // Runs on the target CPU, so the current CPU id is the one being unbound.
  int res = __clockevents_try_unbind(cu->ce, static_cast<int>(raw_smp_processor_id()));
  if (res == -EAGAIN) res = clockevents_replace(cu->ce);
  cu->res = res;
  spin_unlock(&clockevents_lock);
}

// Runs on the CPU itself: a device is programmed only by the CPU it serves.
int clockevents_unbind(clock_event_device *ced, int cpu) {
  ce_unbind cu = {ced, -ENODEV};
  // wait=1 keeps cu, which lives on this stack, valid until the remote function has finished.
  smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
  return cu.res;
}

}  // namespace

int clockevents_unbind_device(clock_event_device *ced, int cpu) {
  mutex_lock(&clockevents_mutex);
  int ret = clockevents_unbind(ced, cpu);
  mutex_unlock(&clockevents_mutex);
  return ret;
}

// The whole released list is dropped. Devices bound only to the dead CPU are removed and must
// already be detached.
void tick_cleanup_dead_cpu(int cpu) {
  unsigned long flags;
  spin_lock_irqsave(&clockevents_lock, flags);
  tick_shutdown(static_cast<unsigned>(cpu));
  for (clock_event_device *dev : list_entries_safe(&clockevents_released, clock_event_device, list))
    list_del(&dev->list);
  for (clock_event_device *dev : list_entries_safe(&clockevent_devices, clock_event_device, list)) {
    if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
      BUG_ON(!clockevent_state_detached(dev));
      list_del(&dev->list);
    }
  }
  spin_unlock_irqrestore(&clockevents_lock, flags);
}

ssize_t current_device_show(unsigned cpu, char *buf) {
  ssize_t count = 0;
  buf[0] = 0;
  spin_lock_irq(&clockevents_lock);
  tick_device *td = tick_get_device(static_cast<int>(cpu));
  // An empty string and a count of 0 are returned when the CPU has no tick device.
  if (td && td->evtdev) count = scnprintf(buf, 4096, "%s\n", td->evtdev->name);
  spin_unlock_irq(&clockevents_lock);
  return count;
}

// The spinlock is dropped before the cross-CPU unbind for -EAGAIN, while the mutex stays held. An
// unknown name gives -ENODEV, and success returns count.
ssize_t unbind_device_store(unsigned cpu, const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  ret = -ENODEV;
  clock_event_device *ce = nullptr;
  mutex_lock(&clockevents_mutex);
  spin_lock_irq(&clockevents_lock);
  for (clock_event_device *iter : list_entries(&clockevent_devices, clock_event_device, list)) {
    if (!strcmp(iter->name, name)) {
      ret = __clockevents_try_unbind(iter, static_cast<int>(cpu));
      ce = iter;
      break;
    }
  }
  spin_unlock_irq(&clockevents_lock);
  if (ret == -EAGAIN) ret = clockevents_unbind(ce, static_cast<int>(cpu));
  mutex_unlock(&clockevents_mutex);
  return ret ? ret : static_cast<ssize_t>(count);
}

// ---- /sys/devices/system/clockevents/clockevent<N> ---------------------------------------

namespace {

bus_type clockevents_subsys = {
    .name = "clockevents",
    .dev_name = "clockevent",
};

// One device per CPU, numbered by the CPU.
device tick_percpu_dev[NR_CPUS];

// Static records: nothing to free when the last reference goes.
void tick_percpu_dev_release(device *) {}

// dev->id is the CPU number, set in tick_init_sysfs.
ssize_t sysfs_show_current_tick_dev(device *dev, device_attribute *, char *buf) {
  return current_device_show(dev->id, buf);
}
ssize_t sysfs_unbind_tick_dev(device *dev, device_attribute *, const char *buf, size_t count) {
  return unbind_device_store(dev->id, buf, count);
}

device_attribute dev_attr_current_device = {{"current_device", 0444}, sysfs_show_current_tick_dev, nullptr};
// Write-only, with mode 0200.
device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, sysfs_unbind_tick_dev};

// Stops at the first error, and devices already registered stay registered.
int tick_init_sysfs() {
  for_each_possible_cpu(cpu) {
    device *dev = &tick_percpu_dev[cpu];
    dev->id = static_cast<u32>(cpu);
    dev->bus = &clockevents_subsys;
    dev->release = tick_percpu_dev_release;
    int err = device_register(dev);
    if (!err) err = device_create_file(dev, &dev_attr_current_device);
    if (!err) err = device_create_file(dev, &dev_attr_unbind_device);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int clockevents_init_sysfs() {
  // The subsystem must exist before the per-CPU devices are registered on its bus.
  int err = subsys_system_register(&clockevents_subsys, nullptr);
  if (!err) err = tick_init_sysfs();
  return err;
}
device_initcall(clockevents_init_sysfs);

// Only devices that were registered (p set) are unregistered. Each record is then cleared so it
// can be registered again.
void clockevents_sysfs_reset_for_test() {
  for (device &dev : tick_percpu_dev) {
    if (dev.p) device_unregister(&dev);
    dev = device{};
  }
  if (clockevents_subsys.p) bus_unregister(&clockevents_subsys);
  clockevents_subsys.dev_root = nullptr;
}

// list_del_init leaves every device's link empty, and the locks are reinitialised for the next
// test.
void clockevents_reset_for_test() {
  for (clock_event_device *dev : list_entries_safe(&clockevent_devices, clock_event_device, list))
    list_del_init(&dev->list);
  for (clock_event_device *dev : list_entries_safe(&clockevents_released, clock_event_device, list))
    list_del_init(&dev->list);
  mutex_init(&clockevents_mutex);
  spin_lock_init(&clockevents_lock);
}

}  // namespace varnu
