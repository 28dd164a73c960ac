// Clock sources: registration with the derived multiplier, shift and
// limits, the list ordered by rating, and selection of the source the
// timekeeper runs on.
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/sleeping_locks.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include "timekeeping_internal.h"

namespace varnu {

namespace {

// Kept in falling rating order by clocksource_enqueue, so the first entry that passes the filters
// in __clocksource_select is the best by rating.
list_link clocksource_list = LIST_LINK_INIT(clocksource_list);
// Held around every change of the list, curr_clocksource and override_name by registration, rating
// changes, the sysfs handlers and the boot options.
DEFINE_MUTEX(clocksource_mutex);
// Changes only after timekeeping_notify accepts a source with 0, or when clocksource_done_booting
// seeds it with the default clock.
clocksource *curr_clocksource;
// A name chosen by the clocksource= or clock= boot option or by writing current_clocksource; a
// zero first byte means no override.
char override_name[CS_NAME_LEN];
// Until clocksource_done_booting sets this, __clocksource_select returns at once, so early
// registrations are only queued.
int finished_booting;
// Limits the 11% overflow warning to one report for all sources.
bool overflow_reported;

// Walks from the head and stops at the first lower rating, so a source
// goes behind every one of equal or higher rating.
void clocksource_enqueue(clocksource *cs) {
  list_link *entry = &clocksource_list;
  for (clocksource *tmp : list_entries(&clocksource_list, clocksource, list)) {
    if (tmp->rating < cs->rating) break;
    entry = &tmp->list;
  }
  list_add(&cs->list, entry);
}

// Takes the first listed source that passes the filters; with skipcur the current one is passed
// over, which is how clocksource_unbind looks for a replacement. In one-shot tick mode only
// sources marked valid for high resolution qualify.
void __clocksource_select(bool skipcur) {
  bool oneshot = tick_oneshot_mode_active();
  if (!finished_booting || list_empty(&clocksource_list)) return;

  clocksource *best = nullptr;
  for (clocksource *cs : list_entries(&clocksource_list, clocksource, list)) {
    if (skipcur && cs == curr_clocksource) continue;
    if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
    best = cs;
    break;
  }
  if (!best) return;

  // An override that is valid replaces the rating choice. If it is not valid for high resolution
  // and also unstable, the name is cleared for good. If it is only not valid yet, the name is kept
  // so that a later selection retries it.
  if (override_name[0]) {
    for (clocksource *cs : list_entries(&clocksource_list, clocksource, list)) {
      if (skipcur && cs == curr_clocksource) continue;
      if (strcmp(cs->name, override_name) != 0) continue;
      if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
        if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
          printk(KERN_WARNING
                 "clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch "
                 "while in HRT/NOHZ mode\n",
                 cs->name);
          override_name[0] = 0;
        } else {
          printk(KERN_INFO "clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
                 cs->name);
        }
      } else {
        best = cs;
      }
      break;
    }
  }

  // If timekeeping refuses the switch, curr_clocksource keeps its old value.
  if (curr_clocksource != best && !timekeeping_notify(best)) {
    printk(KERN_INFO "clocksource: Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

// Runs with clocksource_mutex held. It returns -EBUSY when the source is current and no other
// qualifies, or timekeeping refused the switch. list_del_init leaves an empty link, so a later
// clocksource_unregister sees the source as gone.
int clocksource_unbind(clocksource *cs) {
  if (cs == curr_clocksource) {
    __clocksource_select(true);
    if (curr_clocksource == cs) return -EBUSY;
  }
  list_del_init(&cs->list);
  return 0;
}

}  // namespace

// PLACEHOLDER for the module references (module loader, kernel-services
// issue): no module exists yet, so every owner is the image itself and a
// reference can always be taken.
bool clocksource_try_get_owner(clocksource *) { return true; }
void clocksource_put_owner(clocksource *) {}

// sftacc is the number of bits mult may use so that maxsec*from cycles times mult still fits in 64
// bits. Example: from = to = 1000000000, maxsec = 600 gives tmp = 139 (8 bits), so sftacc = 24.
// Each step rounds to/from scaled by 2^sft, and the loop stops at sft = 23, giving mult 8388608
// and shift 23.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec) {
  u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    tmp = static_cast<u64>(to) << sft;
    tmp += from / 2;
    tmp = div_u64(tmp, from);
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = static_cast<u32>(tmp);
  *shift = sft;
}

// The cycle count is the largest that times mult+maxadj fits in 64 bits, capped by mask because
// the counter wraps there. It is converted with the smallest multiplier and halved for margin.
// Example: mult 8388608, maxadj 922746, mask 0xffffffff gives about 1.91e9 ns.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc) {
  u64 max_cycles = div64_u64(~0ULL, static_cast<u32>(mult + maxadj));
  if (max_cycles > mask) max_cycles = mask;
  u64 max_nsecs = (max_cycles * (mult - maxadj)) >> shift;
  if (max_cyc) *max_cyc = max_cycles;
  return max_nsecs >> 1;
}

namespace {

// 11% of mult, rounded down (8388608 gives 922746).
u32 clocksource_max_adjustment(const clocksource *cs) {
  return static_cast<u32>(div_u64(static_cast<u64>(cs->mult) * 11, 100));
}

}  // namespace

// freq counts in units of scale Hz, so to = NSEC_PER_SEC/scale, and sec*scale times freq is the
// cycle count in sec seconds. sec is the wrap time: at least 1, and at most 600 for counters wider
// than 32 bits. With freq 0 the caller's mult and shift stand and only the limits are derived.
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq) {
  if (freq) {
    u64 sec = div64_u64(cs->mask, freq);
    sec = div64_u64(sec, scale);
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
      sec = 600;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, static_cast<u32>(NSEC_PER_SEC) / scale,
                           static_cast<u32>(sec * scale));
  }
  cs->max_adjust = clocksource_max_adjustment(cs);
  // Halving mult and shift together keeps the cycles-to-ns ratio while making room for mult ±
  // max_adjust in 32 bits.
  while (freq && ((cs->mult + cs->max_adjust < cs->mult) || (cs->mult - cs->max_adjust > cs->mult))) {
    cs->mult >>= 1;
    cs->shift--;
    cs->max_adjust = clocksource_max_adjustment(cs);
  }
  // Only a caller-set mult (freq 0) can still overflow here.
  if (cs->mult + cs->max_adjust < cs->mult && !overflow_reported) {
    overflow_reported = true;
    WARN(1, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
  }
  cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->max_adjust, cs->mask, &cs->max_cycles);
  printk(KERN_INFO "clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
         static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
         static_cast<long long>(cs->max_idle_ns));
}

// Continuous sources are marked valid for high resolution before selection, so they qualify in
// one-shot mode. Always returns 0.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq) {
  __clocksource_update_freq_scale(cs, scale, freq);
  mutex_lock(&clocksource_mutex);
  clocksource_enqueue(cs);
  if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
  __clocksource_select(false);
  mutex_unlock(&clocksource_mutex);
  return 0;
}

// Removing and re-queuing keeps the list in rating order; the new rating may change the selected
// source.
void clocksource_change_rating(clocksource *cs, int rating) {
  mutex_lock(&clocksource_mutex);
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  __clocksource_select(false);
  mutex_unlock(&clocksource_mutex);
}

// A source whose link is empty, as after an unbind, is left alone and 0 is returned.
int clocksource_unregister(clocksource *cs) {
  int ret = 0;
  mutex_lock(&clocksource_mutex);
  if (!list_empty(&cs->list)) ret = clocksource_unbind(cs);
  mutex_unlock(&clocksource_mutex);
  return ret;
}

// Suspend runs from the lowest rating to the highest, and clocksource_resume runs in the opposite
// order; sources without the hook are skipped.
void clocksource_suspend() {
  for (clocksource *cs : list_entries_reverse(&clocksource_list, clocksource, list))
    if (cs->suspend) cs->suspend(cs);
}

void clocksource_resume() {
  for (clocksource *cs : list_entries(&clocksource_list, clocksource, list))
    if (cs->resume) cs->resume(cs);
}

// There is no clock-source watchdog.
void clocksource_mark_unstable(clocksource *) {}
void clocksource_touch_watchdog() {}

// cnt must be 1 to CS_NAME_LEN-1 so that dst[cnt] fits. One trailing newline is dropped, and the
// full cnt is returned so the whole write counts as consumed. Example: "tsc\n" with cnt 4 stores
// "tsc" and returns 4; "\n" stores an empty name.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt) {
  size_t ret = cnt;
  if (!cnt || cnt >= CS_NAME_LEN) return -EINVAL;
  if (buf[cnt - 1] == '\n') cnt--;
  if (cnt > 0) memcpy(dst, buf, cnt);
  dst[cnt] = 0;
  return static_cast<ssize_t>(ret);
}

namespace {

// The size of the buffer the show handlers may fill.
constexpr size_t page_size = 4096;

}  // namespace

ssize_t current_clocksource_show(char *buf) {
  mutex_lock(&clocksource_mutex);
  // Prints an empty line before any source is current.
  ssize_t count = scnprintf(buf, page_size, "%s\n", curr_clocksource ? curr_clocksource->name : "");
  mutex_unlock(&clocksource_mutex);
  return count;
}

ssize_t current_clocksource_store(const char *buf, size_t count) {
  mutex_lock(&clocksource_mutex);
  ssize_t ret = sysfs_get_uname(buf, override_name, count);
  // Writing an empty name clears the override, and selection falls back to rating order.
  if (ret >= 0) __clocksource_select(false);
  mutex_unlock(&clocksource_mutex);
  return ret;
}

// Prints the names that __clocksource_select could pick in the current tick mode, each followed by
// a space, and then a newline.
ssize_t available_clocksource_show(char *buf) {
  ssize_t count = 0;
  mutex_lock(&clocksource_mutex);
  for (clocksource *cs : list_entries(&clocksource_list, clocksource, list)) {
    if (tick_oneshot_mode_active() && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
    // room is clamped at zero and never passed negative once the page is full.
    ssize_t room = static_cast<ssize_t>(page_size) - count;
    count += scnprintf(buf + count, room > 0 ? static_cast<size_t>(room) : 0, "%s ", cs->name);
  }
  mutex_unlock(&clocksource_mutex);
  ssize_t room = static_cast<ssize_t>(page_size) - count;
  count += scnprintf(buf + count, room > 0 ? static_cast<size_t>(room) : 0, "\n");
  return count;
}

// Returns -ENODEV for an unknown name, the clocksource_unbind error such as -EBUSY, or count on
// success.
ssize_t unbind_clocksource_store(const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  ret = -ENODEV;
  mutex_lock(&clocksource_mutex);
  for (clocksource *cs : list_entries(&clocksource_list, clocksource, list)) {
    if (strcmp(cs->name, name) != 0) continue;
    ret = clocksource_unbind(cs);
    break;
  }
  mutex_unlock(&clocksource_mutex);
  return ret ? ret : static_cast<ssize_t>(count);
}

// A null str leaves the override as it was; returning 1 marks the option as handled.
int boot_override_clocksource(char *str) {
  mutex_lock(&clocksource_mutex);
  if (str) strlcpy(override_name, str, sizeof(override_name));
  mutex_unlock(&clocksource_mutex);
  return 1;
}
__setup("clocksource=", boot_override_clocksource);

// The old clock= option: "pmtmr" maps to acpi_pm, and any other value is passed on unchanged.
int boot_override_clock(char *str) {
  if (!strcmp(str, "pmtmr")) {
    printk(KERN_WARNING "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    return boot_override_clocksource(const_cast<char *>("acpi_pm"));
  }
  printk(KERN_WARNING "clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
  return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// Seeding curr_clocksource with the default clock makes the first selection switch away from it
// only when a better source is listed.
int clocksource_done_booting() {
  mutex_lock(&clocksource_mutex);
  curr_clocksource = clocksource_default_clock();
  finished_booting = 1;
  __clocksource_select(false);
  mutex_unlock(&clocksource_mutex);
  return 0;
}
fs_initcall(clocksource_done_booting);

// ---- /sys/devices/system/clocksource/clocksource0 --------------------------------------

namespace {

bus_type clocksource_subsys = {
    .name = "clocksource",
    .dev_name = "clocksource",
};

// A static record: nothing to free when the last reference goes.
void clocksource_device_release(device *) {}

device device_clocksource = {.bus = &clocksource_subsys, .id = 0, .release = clocksource_device_release};

ssize_t current_show(device *, device_attribute *, char *buf) { return current_clocksource_show(buf); }
ssize_t current_store(device *, device_attribute *, const char *buf, size_t count) {
  return current_clocksource_store(buf, count);
}
ssize_t unbind_store(device *, device_attribute *, const char *buf, size_t count) {
  return unbind_clocksource_store(buf, count);
}
ssize_t available_show(device *, device_attribute *, char *buf) { return available_clocksource_show(buf); }

// current_clocksource can be read and written, unbind_clocksource can only be written, and
// available_clocksource can only be read.
device_attribute dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_show, current_store};
device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr, unbind_store};
device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444}, available_show, nullptr};

}  // namespace

// Each step runs only if the ones before it succeeded; the first error is returned.
int init_clocksource_sysfs() {
  int error = subsys_system_register(&clocksource_subsys, nullptr);
  if (!error) error = device_register(&device_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
  return error;
}
device_initcall(init_clocksource_sysfs);

// Unregisters whatever is registered and rebuilds the device record with its bus and release hook,
// so init_clocksource_sysfs can run again.
void clocksource_sysfs_reset_for_test() {
  if (device_clocksource.p) device_unregister(&device_clocksource);
  if (clocksource_subsys.p) bus_unregister(&clocksource_subsys);
  clocksource_subsys.dev_root = nullptr;
  device_clocksource = device{};
  device_clocksource.bus = &clocksource_subsys;
  device_clocksource.release = clocksource_device_release;
}

void clocksource_reset_for_test() {
  // The safe walk is needed because list_del_init unlinks the entry being visited.
  for (clocksource *cs : list_entries_safe(&clocksource_list, clocksource, list)) list_del_init(&cs->list);
  mutex_init(&clocksource_mutex);
  curr_clocksource = nullptr;
  override_name[0] = 0;
  finished_booting = 0;
  overflow_reported = false;
}

}  // namespace varnu
