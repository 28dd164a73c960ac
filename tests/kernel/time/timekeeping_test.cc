// Clock sources, the timekeeping core, the wall-time update and
// clock-source installation, start-up, suspend and resume, on a fake
// 27 MHz counter that the tests move by hand.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "drivers/base/dm_fixture.h"

#include <mips/thread_info.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernfs.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/time/ntp_internal.h"
#include "../../../kernel/time/tick_internal.h"
#include "../../../kernel/time/timekeeping_internal.h"

namespace varnu {

// The platform's persistent clock and the high-resolution timers' hooks,
// as this test program sees them.
varnu::timespec persistent_now;
int clock_was_set_calls, clock_was_set_delayed_calls;

void read_persistent_clock(varnu::timespec *ts) { *ts = persistent_now; }
void clock_was_set() { clock_was_set_calls++; }
void clock_was_set_delayed() { clock_was_set_delayed_calls++; }

// do_timer feeds the load average (kernel/sched/tick.cc), which reports
// through show_stack: link the scheduler's stand-ins (its weak one) before
// the trap code's, which would bring the whole trap path into this program.
void idle_thread_set_boot_cpu();
__attribute__((used)) void (*const link_sched_placeholders)() = idle_thread_set_boot_cpu;

}  // namespace varnu

namespace {

using namespace varnu;

// The fake counter: 27 MHz, 64 bits.
u64 counter;
bool counter_yields;
u64 counter_read(clocksource *) {
  if (counter_yields) host::yield();
  return counter;
}

clocksource make_wktmr() {
  clocksource cs{};
  cs.read = counter_read;
  cs.mask = CLOCKSOURCE_MASK(64);
  cs.name = "wktmr";
  cs.rating = 250;
  cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
  list_init(&cs.list);
  return cs;
}

clocksource wktmr;

constexpr u64 cycles_per_ms = 27000;
constexpr u64 nsec = 1000000000ULL;

// The monotonic nanoseconds n intervals give: 27,000 cycles at the
// multiplier 621,378,370 (shift 24) are 10,000 shifted ns short of 1 ms.
constexpr ktime ms_ns(u64 n) { return static_cast<ktime>((n * cycles_per_ms * 621378370ULL) >> 24); }

void fresh(varnu::timespec persistent = {0, 0}) {
  clocksource_reset_for_test();
  ntp_reset_for_test();
  timekeeping_reset_for_test();
  clocksource_jiffies.max_adjust = 0;
  clocksource_jiffies.max_idle_ns = clocksource_jiffies.max_cycles = 0;
  counter = 0;
  counter_yields = false;
  persistent_now = persistent;
  clock_was_set_calls = clock_was_set_delayed_calls = 0;
  wktmr = make_wktmr();
}

// Boot as start_kernel and the initcalls do: timekeeping on jiffies, the
// platform's source registered early, jiffies at core level, selection at
// file-system level.
void boot_on_wktmr(varnu::timespec persistent = {0, 0}) {
  fresh(persistent);
  timekeeping_init();
  clocksource_register_hz(&wktmr, 27000000);
  init_jiffies_clocksource();
  clocksource_done_booting();
}

void tick_for(u64 cycles) {
  counter += cycles;
  update_wall_time();
}

bool log_has(const std::string &text) { return host::printk_contains(text); }

TEST(ClockSource, DerivedValues) {
  fresh();
  host::printk_clear();
  struct {
    clocksource *cs;
    u32 freq, mult, shift, max_adjust;
    u64 max_cycles, max_idle_ns;
    const char *line;
  } const cases[] = {
      {&wktmr, 27000000, 621378370, 24, 68351620, 0x63a1e71a3ULL, 440795203123ULL,
       "clocksource: wktmr: mask: 0xffffffffffffffff max_cycles: 0x63a1e71a3, max_idle_ns: 440795203123 ns\n"},
      {&clocksource_jiffies, 0, 256000000, 8, 28160000, 0xffffffffULL, 1911260446275000ULL,
       "clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 1911260446275000 ns\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cs->name);
    __clocksource_register_scale(c.cs, 1, c.freq);
    EXPECT_EQ(c.cs->mult, c.mult);
    EXPECT_EQ(c.cs->shift, c.shift);
    EXPECT_EQ(c.cs->max_adjust, c.max_adjust);
    EXPECT_EQ(c.cs->max_cycles, c.max_cycles);
    EXPECT_EQ(c.cs->max_idle_ns, c.max_idle_ns);
    EXPECT_TRUE(log_has(c.line));
  }
  // A continuous source becomes valid for high resolution; jiffies not.
  EXPECT_TRUE(wktmr.flags & CLOCK_SOURCE_VALID_FOR_HRES);
  EXPECT_FALSE(clocksource_jiffies.flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

TEST(ClockSource, RefinedJiffiesMultiplier) {
  fresh();
  register_refined_jiffies(1193182);
  EXPECT_EQ(refined_jiffies.mult, 255961088u);
  EXPECT_EQ(refined_jiffies.rating, 2);
  EXPECT_STREQ(refined_jiffies.name, "refined-jiffies");
  clocksource_unregister(&refined_jiffies);
}

TEST(ClockSource, SelectionWaitsForBootThenSwitches) {
  fresh();
  timekeeping_init();
  host::printk_clear();
  clocksource_register_hz(&wktmr, 27000000);
  init_jiffies_clocksource();
  EXPECT_EQ(tk_core.tk.mono_read.clock, &clocksource_jiffies);
  EXPECT_FALSE(log_has("Switched"));
  clocksource_done_booting();
  EXPECT_TRUE(log_has("clocksource: Switched to clocksource wktmr\n"));
  const timekeeper &tk = tk_core.tk;
  EXPECT_EQ(tk.mono_read.clock, &wktmr);
  EXPECT_EQ(tk.cycles_per_tick, 27000u);
  EXPECT_EQ(tk.tick_remainder, 10000);
  EXPECT_EQ(tk.raw_ns_per_tick, 999999u);
  EXPECT_EQ(tk.error_shift, 8u);
  // The switch cleared NTP (a clock step) and was mirrored.
  EXPECT_TRUE(time_status & NTP_STA_UNSYNC);
  EXPECT_EQ(shadow_timekeeper.cycles_per_tick, 27000u);
  char buf[4096];
  ASSERT_GT(current_clocksource_show(buf), 0);
  EXPECT_STREQ(buf, "wktmr\n");
  ASSERT_GT(available_clocksource_show(buf), 0);
  EXPECT_STREQ(buf, "wktmr jiffies \n");
  // Installing the installed source again does nothing.
  u8 seq = tk.source_change_seq;
  EXPECT_EQ(timekeeping_notify(&wktmr), 0);
  EXPECT_EQ(tk.source_change_seq, seq);
}

TEST(ClockSource, JiffiesInstallationIsOneCyclePerTick) {
  fresh();
  timekeeping_init();
  EXPECT_EQ(tk_core.tk.cycles_per_tick, 1u);
  EXPECT_EQ(tk_core.tk.tick_remainder, 0);
}

TEST(ClockSource, EqualRatingGoesBehind) {
  boot_on_wktmr();
  clocksource second = make_wktmr();
  second.name = "second";
  clocksource_register_hz(&second, 27000000);
  char buf[4096];
  available_clocksource_show(buf);
  EXPECT_STREQ(buf, "wktmr second jiffies \n");
  current_clocksource_show(buf);
  EXPECT_STREQ(buf, "wktmr\n");
  EXPECT_EQ(clocksource_unregister(&second), 0);
}

TEST(ClockSource, SysfsOverrideAndUnbind) {
  boot_on_wktmr();
  char buf[4096];
  std::string n31(31, 'x'), n32(32, 'x');
  EXPECT_EQ(current_clocksource_store(n31.c_str(), 31), 31);  // remembered, matches nothing
  EXPECT_EQ(current_clocksource_store(n32.c_str(), 32), -EINVAL);
  EXPECT_EQ(current_clocksource_store("", 0), -EINVAL);
  current_clocksource_show(buf);
  EXPECT_STREQ(buf, "wktmr\n");
  // Periodic mode: the override takes jiffies.
  EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
  current_clocksource_show(buf);
  EXPECT_STREQ(buf, "jiffies\n");
  EXPECT_EQ(tk_core.tk.mono_read.clock, &clocksource_jiffies);
  EXPECT_EQ(current_clocksource_store("wktmr", 5), 5);
  EXPECT_EQ(tk_core.tk.mono_read.clock, &wktmr);

  EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
  // Unbinding the current source installs the next best first.
  EXPECT_EQ(unbind_clocksource_store("wktmr\n", 6), 6);
  current_clocksource_show(buf);
  EXPECT_STREQ(buf, "jiffies\n");
  available_clocksource_show(buf);
  EXPECT_STREQ(buf, "jiffies \n");
  // The only one left cannot go.
  EXPECT_EQ(unbind_clocksource_store("jiffies", 7), -EBUSY);
  available_clocksource_show(buf);
  EXPECT_STREQ(buf, "jiffies \n");
  // A second unregister of an unbound source is a no-op.
  EXPECT_EQ(clocksource_unregister(&wktmr), 0);
}

// The files of /sys/devices/system/clocksource/clocksource0 reach the
// selection code.
TEST(ClockSource, SysfsFilesOfTheSubsystem) {
  boot_on_wktmr();
  test::dm_env dm;
  ASSERT_EQ(init_clocksource_sysfs(), 0);
  const std::string dir = "devices/system/clocksource/clocksource0/";
  EXPECT_EQ(test::dm_env::link("bus/clocksource/devices/clocksource0"), "/devices/system/clocksource/clocksource0");
  const struct {
    const char *name;
    umode_t mode;
  } files[] = {{"current_clocksource", 0644}, {"unbind_clocksource", 0200}, {"available_clocksource", 0444}};
  for (const auto &f : files) {
    kernfs_node *kn = test::dm_env::at(dir + f.name);
    ASSERT_NE(kn, nullptr) << f.name;
    EXPECT_EQ(kn->mode & 0777, f.mode) << f.name;
  }
  EXPECT_EQ(test::dm_env::show(dir + "current_clocksource"), "wktmr\n");
  EXPECT_EQ(test::dm_env::show(dir + "available_clocksource"), "wktmr jiffies \n");
  EXPECT_EQ(test::dm_env::store(dir + "current_clocksource", "jiffies\n"), 8);
  EXPECT_EQ(test::dm_env::show(dir + "current_clocksource"), "jiffies\n");
  EXPECT_EQ(test::dm_env::store(dir + "unbind_clocksource", "nosuch"), -ENODEV);
  EXPECT_EQ(test::dm_env::store(dir + "unbind_clocksource", "jiffies\n"), 8);
  EXPECT_EQ(test::dm_env::show(dir + "current_clocksource"), "wktmr\n");
  clocksource_sysfs_reset_for_test();
}

TEST(ClockSource, OverridesInOneShotMode) {
  boot_on_wktmr();
  tick_cpu_device[0].mode = TICKDEV_MODE_ONESHOT;
  char buf[4096];
  available_clocksource_show(buf);
  EXPECT_STREQ(buf, "wktmr \n");
  host::printk_clear();
  EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
  EXPECT_TRUE(log_has("clocksource: Override clocksource jiffies is not currently HRT compatible - deferring\n"));
  EXPECT_EQ(tk_core.tk.mono_read.clock, &wktmr);
  // Unstable as well: reported and forgotten.
  clocksource_jiffies.flags |= CLOCK_SOURCE_UNSTABLE;
  EXPECT_EQ(current_clocksource_store("jiffies", 7), 7);
  EXPECT_TRUE(log_has("clocksource: Override clocksource jiffies is unstable and not HRT compatible - cannot "
                      "switch while in HRT/NOHZ mode\n"));
  clocksource_jiffies.flags &= ~CLOCK_SOURCE_UNSTABLE;
  // Back in periodic mode nothing is pending: the override was dropped.
  tick_reset_for_test();
  clocksource_change_rating(&wktmr, 250);
  EXPECT_EQ(tk_core.tk.mono_read.clock, &wktmr);
}

TEST(ClockSource, FailingEnableKeepsTheOldSource) {
  fresh();
  timekeeping_init();
  wktmr.enable = [](clocksource *) { return -EBUSY; };
  host::printk_clear();
  clocksource_register_hz(&wktmr, 27000000);
  clocksource_done_booting();
  EXPECT_EQ(tk_core.tk.mono_read.clock, &clocksource_jiffies);
  EXPECT_FALSE(log_has("Switched"));
}

TEST(ClockSource, BootOptions) {
  fresh();
  host::printk_clear();
  char pmtmr[] = "pmtmr";
  EXPECT_EQ(boot_override_clock(pmtmr), 1);
  EXPECT_TRUE(log_has("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n"));
  timekeeping_init();
  clocksource_register_hz(&wktmr, 27000000);
  clocksource_done_booting();  // acpi_pm matches nothing: the best is taken
  EXPECT_EQ(tk_core.tk.mono_read.clock, &wktmr);

  fresh();
  char other[] = "jiffies";
  host::printk_clear();
  EXPECT_EQ(boot_override_clock(other), 1);
  EXPECT_TRUE(log_has("clocksource: clock= boot option is deprecated - use clocksource=xyz\n"));
  timekeeping_init();
  clocksource_register_hz(&wktmr, 27000000);
  init_jiffies_clocksource();
  clocksource_done_booting();
  EXPECT_EQ(tk_core.tk.mono_read.clock, &clocksource_jiffies);
}

TEST(ClockSource, SysfsNames) {
  char dst[32];
  EXPECT_EQ(sysfs_get_uname("abc\n", dst, 4), 4);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(sysfs_get_uname("abc", dst, 3), 3);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(sysfs_get_uname("x", dst, 0), -EINVAL);
}

TEST(Jiffies, StartsFiveMinutesBeforeTheWrap) {
  EXPECT_EQ(INITIAL_JIFFIES, 0xfffb6c20ul);
  u64 saved = jiffies_64;
  jiffies_64 = 0x00000001fffffffeULL;
  EXPECT_EQ(jiffies, 0xfffffffeul);
  jiffies = 5;  // the low word only
  EXPECT_EQ(get_jiffies_64(), 0x0000000100000005ULL);
  do_timer(3);
  EXPECT_EQ(get_jiffies_64(), 0x0000000100000008ULL);
  jiffies_64 = saved;
}

TEST(Timekeeping, TicksAdvanceTheClocks) {
  boot_on_wktmr();
  ktime t0 = ktime_get();
  tick_for(cycles_per_ms);
  EXPECT_EQ(ktime_get() - t0, ms_ns(1));
  EXPECT_EQ(ms_ns(1), 999999);
  // Between updates the readers interpolate from the counter.
  counter += 13500;
  EXPECT_EQ(ktime_get() - t0, 1499999);
  // The coarse clock moves only at updates.
  timespec64 coarse = current_kernel_time64();
  EXPECT_EQ(coarse.tv_nsec, ms_ns(1));
  EXPECT_EQ(ktime_get_resolution_ns(), 37u);  // 621,378,370 >> 24
  // Less than one interval since the last update: nothing is published.
  u32 seq = tk_core.seq.sequence;
  tick_for(0);
  EXPECT_EQ(tk_core.seq.sequence, seq);
  // The raw clock loses the fraction of each interval.
  counter = 0;
  boot_on_wktmr();
  for (int i = 0; i < 1000; i++) tick_for(cycles_per_ms);
  timespec64 raw;
  getrawmonotonic64(&raw);
  EXPECT_EQ(raw.tv_sec, 0);
  EXPECT_EQ(raw.tv_nsec, 999999000);
  EXPECT_EQ(ktime_get(), ms_ns(1000));
  EXPECT_EQ(ktime_get(), 999999999);
  tick_for(cycles_per_ms);
  EXPECT_EQ(ktime_get_seconds(), 1);
}

std::vector<int> chunks;

TEST(Timekeeping, LongGapInPowerOfTwoChunks) {
  boot_on_wktmr();
  chunks.clear();
  timekeeping_set_accumulate_trace([](int shift) { chunks.push_back(shift); });
  tick_for(10000 * cycles_per_ms);
  timekeeping_set_accumulate_trace(nullptr);
  EXPECT_EQ(chunks, (std::vector<int>{11, 11, 11, 11, 10, 9, 8, 4}));
  EXPECT_EQ(ktime_get(), ms_ns(10000));
  EXPECT_EQ(tk_core.tk.wall_sec, 9u);
  EXPECT_EQ(tk_core.tk.mono_read.last_cycles, 10000 * cycles_per_ms);
}

TEST(Timekeeping, MultiplierSteeredWithinItsLimit) {
  boot_on_wktmr();
  // NTP asks for 0.9 ms per interval: the clock runs 10 % fast.
  tick_usec = 9000;
  ntp_clear();
  host::printk_clear();
  const u32 base = wktmr.mult, max = wktmr.max_adjust;
  u32 last = tk_core.tk.mono_read.mult;
  for (int i = 0; i < 3000; i++) {
    tick_for(cycles_per_ms);
    last = tk_core.tk.mono_read.mult;
    EXPECT_GT(last, base - max) << i;
  }
  // Settled on 90 % of the clock's own multiplier.
  EXPECT_NEAR(static_cast<double>(last), base * 0.9, 2.0);
  EXPECT_FALSE(log_has("more than 11%"));
  tick_usec = 10000;
  ntp_clear();
}

TEST(Timekeeping, NoSteeringBeforeJiffiesIsRegistered) {
  fresh();
  timekeeping_init();
  ASSERT_EQ(clocksource_jiffies.max_adjust, 0u);
  tick_usec = 9000;
  ntp_clear();
  u64 saved = jiffies_64;
  for (int i = 0; i < 100; i++) {
    jiffies_64++;
    update_wall_time();
    u32 mult = tk_core.tk.mono_read.mult;
    // Only the error-correction unit may apply.
    EXPECT_GE(mult, 256000000u - 1) << i;
    EXPECT_LE(mult, 256000000u + 1) << i;
  }
  jiffies_64 = saved;
  tick_usec = 10000;
  ntp_clear();
}

TEST(Timekeeping, SetTimeOfDayLimits) {
  boot_on_wktmr();
  tick_for(5 * cycles_per_ms);
  struct {
    s64 sec;
    long nsec;
    int ret;
  } const cases[] = {
      {9223372036LL, 0, -EINVAL}, {-1, 0, -EINVAL},       {100, 1000000000, -EINVAL},
      {100, -1, -EINVAL},         {9223372035LL, 0, 0},   {1000, 999999999, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sec);
    int calls = clock_was_set_calls;
    timespec64 ts = {c.sec, c.nsec};
    EXPECT_EQ(do_settimeofday64(&ts), c.ret);
    // Rejected before anything happens: no publication, no notification.
    EXPECT_EQ(clock_was_set_calls, calls + (c.ret ? 0 : 1));
    if (!c.ret) {
      timespec64 now;
      getnstimeofday64(&now);
      EXPECT_EQ(now.tv_sec, c.sec);
      EXPECT_EQ(now.tv_nsec, c.nsec);
    }
  }
  // Monotonic time never moved with the wall clock.
  EXPECT_EQ(ktime_get(), ms_ns(5));

  // Below the monotonic clock: refused, yet NTP is reset and the timers
  // are told.
  time_status = NTP_STA_PLL;
  int calls = clock_was_set_calls;
  // Just below: the new nanoseconds are smaller than the current ones.
  timespec64 low = {0, 1000};
  EXPECT_EQ(do_settimeofday64(&low), -EINVAL);
  EXPECT_EQ(clock_was_set_calls, calls + 1);
  EXPECT_TRUE(time_status & NTP_STA_UNSYNC);
}

TEST(Timekeeping, InjectOffset) {
  boot_on_wktmr({100, 0});
  ASSERT_TRUE(persistent_clock_exists);
  tick_for(cycles_per_ms);
  ktime mono = ktime_get(), real_off = tk_core.tk.real_offset;
  varnu::timespec back = {-5, 0};
  EXPECT_EQ(timekeeping_inject_offset(&back), 0);
  EXPECT_EQ(tk_core.tk.wall_sec, 95u);
  EXPECT_EQ(tk_core.tk.wall_to_mono.tv_sec, -95);
  EXPECT_EQ(ktime_get(), mono);
  EXPECT_EQ(tk_core.tk.real_offset, real_off - 5 * static_cast<ktime>(nsec));
  EXPECT_EQ(tk_core.tk.tai_clock_offset, real_off - 5 * static_cast<ktime>(nsec));
  varnu::timespec bad = {1, -1};
  EXPECT_EQ(timekeeping_inject_offset(&bad), -EINVAL);

  // Wall equal to monotonic (no persistent clock): refused.
  boot_on_wktmr();
  EXPECT_EQ(timekeeping_inject_offset(&back), -EINVAL);
  EXPECT_EQ(tk_core.tk.wall_sec, 0u);
}

TEST(Timekeeping, TaiOffsetAndBootTime) {
  boot_on_wktmr({1000, 0});
  tick_for(cycles_per_ms);
  u32 seq = tk_core.tk.clock_set_seq;
  timekeeping_set_tai_offset(37);
  EXPECT_EQ(tk_core.tk.clock_set_seq, seq + 1);
  EXPECT_EQ(ktime_get_with_offset(TK_OFFS_TAI) - ktime_get_with_offset(TK_OFFS_REAL), 37 * static_cast<ktime>(nsec));
  EXPECT_EQ(timekeeping_get_tai_offset(), 37);
  timespec64 boot;
  getboottime64(&boot);
  EXPECT_EQ(boot.tv_sec, 1000);
  EXPECT_EQ(boot.tv_nsec, 0);
  EXPECT_EQ(get_seconds(), 1000ul);
  EXPECT_EQ(ktime_get_real_seconds(), 1000);
  varnu::timeval tv;
  counter += 2700;  // 100 µs
  do_gettimeofday(&tv);
  EXPECT_EQ(tv.tv_sec, 1000);
  EXPECT_EQ(tv.tv_usec, (ms_ns(1) + 100000) / 1000);
}

TEST(Timekeeping, GetSecondsIsTheLowWord) {
  boot_on_wktmr();
  timespec64 ts = {0x100000005LL, 0};
  ASSERT_EQ(do_settimeofday64(&ts), 0);
  EXPECT_EQ(get_seconds(), 5ul);
  EXPECT_EQ(ktime_get_real_seconds(), 0x100000005LL);
}

TEST(Timekeeping, LeapSecondInsertion) {
  // Ten seconds before a UTC midnight.
  const s64 midnight = 86400LL * 17000;
  boot_on_wktmr({static_cast<long>(midnight - 10), 0});
  time_status = NTP_STA_PLL | NTP_STA_INS;
  host::printk_clear();
  ktime prev = ktime_get();
  int ms_in_last_second = 0;
  for (int ms = 0; ms < 12000; ms++) {
    tick_for(cycles_per_ms);
    ktime now = ktime_get();
    // Monotonic time never jumps.
    EXPECT_GE(now - prev, 999999) << ms;
    EXPECT_LE(now - prev, 1000000) << ms;
    prev = now;
    if (tk_core.tk.wall_sec == static_cast<u64>(midnight - 1)) ms_in_last_second++;
    if (ms == 1000) EXPECT_EQ(ntp_get_next_leap(), midnight * static_cast<ktime>(nsec));
    if (ms == 9000) {
      EXPECT_EQ(clock_was_set_delayed_calls, 0);
      EXPECT_EQ(tk_core.tk.tai_offset, 0);
    }
  }
  // 23:59:59 lasted two seconds (23:59:60 reads as 23:59:59).
  EXPECT_NEAR(ms_in_last_second, 2000, 1);
  EXPECT_EQ(clock_was_set_delayed_calls, 1);
  EXPECT_EQ(tk_core.tk.tai_offset, 1);
  EXPECT_EQ(tk_core.tk.wall_to_mono.tv_sec, -(midnight - 10) + 1);
  EXPECT_TRUE(log_has("Clock: inserting leap second 23:59:60 UTC\n"));
  EXPECT_EQ(tk_core.tk.wall_sec, static_cast<u64>(midnight));
  EXPECT_EQ(tk_core.tk.next_leap, KTIME_MAX);
}

TEST(Timekeeping, UpdateOffsetsSeesAPendingLeap) {
  boot_on_wktmr({100, 0});
  timekeeper &tk = tk_core.tk;
  tick_for(cycles_per_ms);
  u32 seq = 0;
  ktime real, boot, tai;
  ktime now = ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
  EXPECT_EQ(seq, tk.clock_set_seq);
  EXPECT_EQ(real, tk.real_offset);
  EXPECT_EQ(now, ms_ns(1));
  tk.next_leap = 500000;  // as if an insertion were due at 0.5 ms
  ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
  EXPECT_EQ(real, tk.real_offset - static_cast<ktime>(nsec));
  tk.next_leap = KTIME_MAX;
}

TEST(Timekeeping, StartUpWithInvalidPersistentClock) {
  host::printk_clear();
  boot_on_wktmr({-1, 0});
  EXPECT_TRUE(log_has("WARNING: Persistent clock returned invalid value!\n         Check your CMOS/BIOS settings.\n"));
  EXPECT_EQ(tk_core.tk.wall_sec, 0u);
  EXPECT_FALSE(persistent_clock_exists);
  EXPECT_EQ(tk_core.tk.wall_to_mono.tv_sec, 0);
}

TEST(Timekeeping, SuspendAndResume) {
  boot_on_wktmr({1000, 0});
  ktime mono = ktime_get(), real = ktime_get_real(), boottime = ktime_get_boottime();
  u64 fast = ktime_get_mono_fast_ns();
  EXPECT_EQ(fast, static_cast<u64>(mono));
  persistent_now = {1000, 0};
  host::printk_clear();
  EXPECT_EQ(timekeeping_suspend(), 0);
  counter += 5 * cycles_per_ms;  // the counter moves; the clocks may not
  EXPECT_EQ(ktime_get_mono_fast_ns(), fast);
  EXPECT_EQ(ktime_get_mono_fast_ns(), fast);
  timespec64 ts;
  EXPECT_EQ(__getnstimeofday64(&ts), -EAGAIN);
  // 5.2 seconds asleep by the persistent clock.
  persistent_now = {1005, 200000000};
  timekeeping_resume();
  EXPECT_TRUE(log_has("Suspended for 5.200 seconds\n"));
  EXPECT_EQ(sleep_time_bin[3], 1u);
  EXPECT_EQ(ktime_get(), mono);
  EXPECT_EQ(ktime_get_real() - real, 5200000000LL);
  EXPECT_EQ(ktime_get_boottime() - boottime, 5200000000LL);
  char buf[4096];
  tk_debug_show_sleep_time(buf, sizeof(buf));
  EXPECT_STREQ(buf,
               "      time (secs)        count\n"
               "------------------------------\n"
               "         4 - 8             1\n");
  EXPECT_EQ(__getnstimeofday64(&ts), 0);
}

TEST(Timekeeping, SuspendDriftCompensation) {
  boot_on_wktmr({1000, 0});
  // First suspend: wall − persistent = 0 (the reference starts at 0).
  persistent_now = {1000, 0};
  timekeeping_suspend();
  persistent_now = {1010, 0};
  timekeeping_resume();
  // Wall 1010; the persistent clock now lags by 1.5 s: compensated.
  persistent_now = {1008, 500000000};
  timekeeping_suspend();
  persistent_now = {1010, 500000000};  // 2 s asleep by the persistent clock
  timekeeping_resume();
  // The recorded suspend time was moved up by 1.5 s, so only 0.5 s counts.
  EXPECT_EQ(tk_core.tk.wall_sec, 1010u);
  EXPECT_EQ(tk_core.tk.mono_read.shifted_nsec >> 24, 500000000u);
}

TEST(Timekeeping, ReadersBeforeStartUpSeeZero) {
  fresh();
  EXPECT_EQ(ktime_get(), 0);
  EXPECT_EQ(ktime_get_mono_fast_ns(), 0u);
}

TEST(Timekeeping, SnapshotAndCrossTimestamp) {
  boot_on_wktmr({100, 0});
  tick_for(cycles_per_ms);
  time_snapshot hist;
  ktime_get_snapshot(&hist);
  EXPECT_EQ(hist.cycles, cycles_per_ms);
  EXPECT_EQ(hist.raw, 999999);
  tick_for(cycles_per_ms);
  counter += 1000;
  struct ctx_t {
    u64 cycles;
    clocksource *cs;
  } ctx = {cycles_per_ms * 2 + 500, &wktmr};
  auto get = [](ktime *dev, counter_value *cv, void *p) {
    auto *c = static_cast<ctx_t *>(p);
    *dev = 42;
    cv->cycles = c->cycles;
    cv->cs = c->cs;
    return 0;
  };
  system_crosststamp xt;
  ASSERT_EQ(get_device_system_crosststamp(get, &ctx, nullptr, &xt), 0);
  EXPECT_EQ(xt.device, 42);
  time_snapshot now;
  counter = ctx.cycles;
  ktime_get_snapshot(&now);
  EXPECT_EQ(xt.sys_realtime, now.real);
  EXPECT_EQ(xt.sys_monoraw, now.raw);
  counter += 1000;
  // Before the interval start with no history.
  ctx.cycles = cycles_per_ms + 100;
  EXPECT_EQ(get_device_system_crosststamp(get, &ctx, nullptr, &xt), -EINVAL);
  // With the history: interpolated between it and the interval start.
  ASSERT_EQ(get_device_system_crosststamp(get, &ctx, &hist, &xt), 0);
  EXPECT_GT(xt.sys_monoraw, hist.raw);
  EXPECT_LT(xt.sys_monoraw, 2 * 999999);
  ctx.cs = &clocksource_jiffies;
  EXPECT_EQ(get_device_system_crosststamp(get, &ctx, &hist, &xt), -ENODEV);
}

// Readers on CPU 1 race the tick and the clock setters on CPU 0; the
// counter read is a switch point, so readers land inside write sections.
TEST(Timekeeping, ReadersNeverSeeATornRecord) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    boot_on_wktmr({1000, 0});
    counter_yields = true;
    struct result {
      int bad = 0;
      int reads = 0;
      bool done = false;
    } r;
    thread_stack_head head{};
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) {
      auto *r = static_cast<result *>(p);
      ktime last = 0;
      u64 last_fast = 0;
      while (!READ_ONCE(r->done)) {
        ktime now = ktime_get();
        u64 fast = ktime_get_mono_fast_ns();
        timespec64 ts;
        ktime_get_ts64(&ts);
        if (now < last || fast < last_fast) r->bad++;
        // The same clock as a record: seconds and nanoseconds agree with
        // a ktime taken around it.
        ktime as_ktime = ts.tv_sec * 1000000000LL + ts.tv_nsec;
        if (as_ktime < now || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) r->bad++;
        last = now;
        last_fast = fast;
        r->reads++;
      }
    }, &r);
    for (int i = 0; i < 300; i++) {
      tick_for(cycles_per_ms + (i % 7));
      if (i % 50 == 0) {
        timespec64 ts = {2000 + i, 0};
        do_settimeofday64(&ts);
      }
      host::yield();
    }
    WRITE_ONCE(r.done, true);
    while (!host::cpu_halted(1)) host::yield_to(1);
    counter_yields = false;
    EXPECT_EQ(r.bad, 0) << "seed " << seed;
    EXPECT_GT(r.reads, 0);
  }
}

}  // namespace
