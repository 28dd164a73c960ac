// Clock sources: free-running counters that the timekeeping code reads to
// measure elapsed time.  Registration derives a multiplier and shift that
// turn cycles into nanoseconds without division, and the longest time the
// counter may go unread; the best-rated usable source is selected and
// installed into the timekeeper once booting has finished.
#pragma once

#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;

constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr unsigned long CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr unsigned long CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr unsigned long CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;

// 2^bits - 1 (all ones for 64 bits).
constexpr u64 CLOCKSOURCE_MASK(unsigned bits) { return bits < 64 ? (1ULL << bits) - 1 : ~0ULL; }

// Longest name (with its terminator) accepted through sysfs.
constexpr unsigned CS_NAME_LEN = 32;

struct clocksource {
  u64 (*read)(clocksource *cs);
  u64 mask;
  u32 mult;
  u32 shift;
  u64 max_idle_ns;
  u32 max_adjust;
  u8 vdso_mode;
  u64 max_cycles;
  const char *name;
  list_link list;
  int rating;
  int (*enable)(clocksource *cs);
  void (*disable)(clocksource *cs);
  unsigned long flags;
  void (*suspend)(clocksource *cs);
  void (*resume)(clocksource *cs);
  module *owner;
};

// Cycles to nanoseconds: (cycles × mult) >> shift.
__always_inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
  return static_cast<s64>((cycles * mult) >> shift);
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource *cs, u32 khz) {
  return __clocksource_register_scale(cs, 1000, khz);
}
// Registers with the source's own mult and shift.
inline int __clocksource_register(clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

void clocksource_change_rating(clocksource *cs, int rating);
int clocksource_unregister(clocksource *cs);
void clocksource_suspend();
void clocksource_resume();
void clocksource_mark_unstable(clocksource *cs);
void clocksource_touch_watchdog();
clocksource *clocksource_default_clock();
int register_refined_jiffies(long cycles_per_second);

// Copies a name written through sysfs (one trailing newline dropped);
// returns cnt, or -EINVAL for 0 or ≥ 32 bytes.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

// The clock-source files of /sys/devices/system/clocksource/clocksource0:
// the bodies of their show and store operations (`buf` is one page).
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

int boot_override_clocksource(char *str);
int boot_override_clock(char *str);

// Initcalls.
int init_jiffies_clocksource();
int clocksource_done_booting();
int init_clocksource_sysfs();
// Tests: takes the subsystem and its device out of sysfs again.
void clocksource_sysfs_reset_for_test();

// The jiffies clock source and its refined variant.
extern clocksource clocksource_jiffies;
extern clocksource refined_jiffies;

// Host tests: forget every registration and the selection state.
void clocksource_reset_for_test();

}  // namespace varnu
