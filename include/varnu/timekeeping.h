// Timekeeping: the wall, monotonic, boot, TAI and raw clocks, kept in one
// `timekeeper` record published behind a sequence count, advanced from the
// tick, set by the clock setters and carried over suspend.
#pragma once

#include <varnu/ktime.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct clocksource;
struct notifier;

// The counter-to-time conversion state of one clock.
struct clock_read_base {
  clocksource *clock;
  u64 (*read)(clocksource *cs);
  u64 mask;
  u64 last_cycles;
  u32 mult;
  u32 shift;
  u64 shifted_nsec;
  ktime base;
};

struct timekeeper {
  clock_read_base mono_read;
  clock_read_base raw_read;
  u64 wall_sec;
  u32 mono_sec;
  timespec64 wall_to_mono;
  ktime real_offset;
  ktime boot_offset;
  ktime tai_clock_offset;
  s32 tai_offset;
  u32 clock_set_seq;
  u8 source_change_seq;
  ktime next_leap;
  timespec64 raw_clock_time;
  // The accumulation of the wall-time update.
  u64 cycles_per_tick;
  u64 shifted_ns_per_tick;
  s64 tick_remainder;
  u32 raw_ns_per_tick;
  u64 tick_length_cached;
  s64 accumulated_error;
  u32 error_shift;
  u32 error_mult_active;
};

// The published record behind its sequence count.
struct tk_core_record {
  seqcount seq;
  timekeeper tk;
};

// A latch: readers use copy (sequence & 1).
struct tk_fast {
  seqcount seq;
  clock_read_base base[2];
};

// Publication actions.
enum timekeeping_action : unsigned {
  TK_CLEAR_NTP = 1,
  TK_MIRROR = 2,
  TK_CLOCK_WAS_SET = 4,
};

// Offset kinds of ktime_get_with_offset.
enum tk_offsets : int {
  TK_OFFS_REAL = 0,
  TK_OFFS_BOOT = 1,
  TK_OFFS_TAI = 2,
};

struct time_snapshot {
  u64 cycles;
  ktime real;
  ktime raw;
  u32 clock_set_seq;
  u8 source_change_seq;
};

struct counter_value {
  u64 cycles;
  clocksource *cs;
};

struct system_crosststamp {
  ktime device;
  ktime sys_realtime;
  ktime sys_monoraw;
};

extern tk_core_record tk_core;
extern timekeeper shadow_timekeeper;
extern spinlock timekeeper_lock;
extern tk_fast tk_fast_mono, tk_fast_raw;
extern int timekeeping_suspended;

// Readers.
ktime ktime_get();
ktime ktime_get_with_offset(tk_offsets offs);
ktime ktime_mono_to_any(ktime tmono, tk_offsets offs);
ktime ktime_get_raw();
void ktime_get_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
s64 __ktime_get_real_seconds();
unsigned long get_seconds();
int __getnstimeofday64(timespec64 *ts);
void getnstimeofday64(timespec64 *ts);
void do_gettimeofday(timeval *tv);
timespec64 current_kernel_time64();
timespec __current_kernel_time();
timespec64 get_monotonic_coarse64();
void getrawmonotonic64(timespec64 *ts);
void getboottime64(timespec64 *ts);
u32 ktime_get_resolution_ns();
s32 timekeeping_get_tai_offset();
int timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();
ktime ktime_get_update_offsets_now(u32 *cwsseq, ktime *offs_real, ktime *offs_boot, ktime *offs_tai);
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_boot_fast_ns();
void ktime_get_snapshot(time_snapshot *snap);
int get_device_system_crosststamp(int (*get_time)(ktime *device, counter_value *cv, void *ctx), void *ctx,
                                  time_snapshot *history, system_crosststamp *xtstamp);

__always_inline ktime ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
__always_inline ktime ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
__always_inline ktime ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
__always_inline u64 ktime_get_ns() { return static_cast<u64>(ktime_get()); }

// Writers: 0 or a negative error.
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(const timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
int pvclock_gtod_register_notifier(notifier *nb);
int pvclock_gtod_unregister_notifier(notifier *nb);

// Shared by the core, the wall-time update and start-up.
void timekeeping_update(timekeeper *tk, unsigned action);
void timekeeping_forward_now(timekeeper *tk);
void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm);
void update_fast_timekeeper(const clock_read_base *base, tk_fast *latch);

// The wall-time update and clock-source installation.
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
void update_wall_time();
int timekeeping_notify(clocksource *cs);
int change_clocksource(void *data);
void tk_setup_internals(timekeeper *tk, clocksource *cs);

// Start-up, suspend and resume.
void timekeeping_init();
void read_persistent_clock64(timespec64 *ts);
void read_boot_clock64(timespec64 *ts);
int timekeeping_init_ops();
int timekeeping_suspend();
void timekeeping_resume();
void tk_debug_account_sleep_time(const timespec64 *t);
int tk_debug_sleep_time_init();
// The sleep-length histogram: "sleep_time" as text (one page).
int tk_debug_show_sleep_time(char *buf, size_t size);
extern bool persistent_clock_exists;
extern u32 sleep_time_bin[32];

// The platform's side (processor port): the persistent clock (32-bit
// seconds; zero when there is none), the user-mapped time page.
void read_persistent_clock(timespec *ts);
void update_vsyscall(timekeeper *tk);
int update_persistent_clock(timespec now);

// NTP clock adjustment, as the timekeeping code calls it.
void ntp_clear();
void ntp_init();
u64 ntp_tick_length();
ktime ntp_get_next_leap();
int second_overflow(s64 secs);
// Host tests: NTP back to its start-up state.
void ntp_reset_for_test();

// Told after every clock step (high-resolution timers).
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();

// Host tests: forget everything (the record is all zero again).
void timekeeping_reset_for_test();
// Host port: install `cs` as at start-up, wall and monotonic time 0.
void timekeeping_init_for_test(clocksource *cs);

}  // namespace varnu
