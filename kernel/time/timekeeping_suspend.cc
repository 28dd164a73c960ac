// Timekeeping across system sleep: suspend freezes the clocks (the fast
// readers return the suspend instant), resume injects the sleep into wall
// and boot time (never into monotonic time) and keeps a histogram of
// sleep lengths.  Apart from the core so that reading the clocks does not
// bring in the tick and clock-event code.
#include <varnu/bitops.h>
#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include "timekeeping_internal.h"

namespace varnu {

// Histogram of sleep lengths: bin n counts sleeps whose whole seconds have their highest set bit
// at position n. So bin 0 holds sleeps under one second and bin 3 those of 4 to 7 seconds, and bin
// 31 also takes every longer sleep.
u32 sleep_time_bin[32];

namespace {

// Persistent-clock reading taken at suspend, shifted by timekeeping_suspend to keep the earlier
// wall-to-persistent offset; resume subtracts it from the new reading when the clock source gives
// no sleep length.
timespec64 timekeeping_suspend_time;
// Wall time minus persistent time as recorded at the last suspend whose offset moved by two
// seconds or more; zero until then.
timespec64 old_delta;
// Set by timekeeping_resume only when it found a sleep length and handed it to inject_sleeptime.
bool sleeptime_injected;
// Counter value sampled by halt_fast_timekeeper; the frozen fast readers get it on every read, so
// their time stops at the suspend instant.
u64 cycles_at_suspend;
// Scratch read base that gets the frozen read function before it is passed to
// update_fast_timekeeper.
clock_read_base tkr_dummy;

u64 dummy_clock_read(clocksource *) { return cycles_at_suspend; }

// (a × mul) >> shift with a 96-bit intermediate product (shift ≤ 32).
u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned shift) {
  // Splits a into 32-bit halves. The high half's product would be shifted up by 32 and down by
  // shift, hence left by 32 - shift; e.g. a = 2^32 + 10, mul 5, shift 2 gives 12 + 5 × 2^30.
  u32 ah = static_cast<u32>(a >> 32), al = static_cast<u32>(a);
  u64 ret = (static_cast<u64>(al) * mul) >> shift;
  if (ah) ret += (static_cast<u64>(ah) * mul) << (32 - shift);
  return ret;
}

__always_inline timespec64 coarse_wall(const timekeeper *tk) {
  // Whole wall seconds plus the nanoseconds that shifted_nsec keeps left-shifted by shift; the
  // sub-nanosecond bits are dropped.
  return timespec64{static_cast<s64>(tk->wall_sec), static_cast<long>(tk->mono_read.shifted_nsec >> tk->mono_read.shift)};
}

void carry_seconds(timekeeper *tk) {
  // One second in the same shifted units. The loop carries any number of whole seconds: at shift
  // 8, a value worth 1.2 s leaves 0.2 s and adds one to wall_sec.
  u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->mono_read.shift;
  while (tk->mono_read.shifted_nsec >= nsecps) {
    tk->mono_read.shifted_nsec -= nsecps;
    tk->wall_sec++;
  }
}

__always_inline void write_lock_tk(unsigned long *flags) {
  // The seqcount write section sits inside the spinlock with interrupts off, so readers of tk_core
  // retry instead of using a half-updated timekeeper.
  spin_lock_irqsave(&timekeeper_lock, *flags);
  write_seqcount_begin(&tk_core.seq);
}

__always_inline void write_unlock_tk(unsigned long flags) {
  write_seqcount_end(&tk_core.seq);
  spin_unlock_irqrestore(&timekeeper_lock, flags);
}

}  // namespace

void tk_debug_account_sleep_time(const timespec64 *t) {
  // fls gives the 1-based position of the highest set bit, 0 for 0 s, so a 5-second sleep lands in
  // bin 3. A value whose 32-bit cut has the top bit set gives 32, clamped to the last bin.
  int bin = fls(static_cast<unsigned>(static_cast<s32>(t->tv_sec)));
  if (bin > 31) bin = 31;
  sleep_time_bin[bin]++;
  // Milliseconds are the nanoseconds divided down, e.g. 5.0421 s prints as 5.042.
  printk_deferred(KERN_INFO "Suspended for %lld.%03lu seconds\n", static_cast<long long>(t->tv_sec),
                  static_cast<unsigned long>(t->tv_nsec / NSEC_PER_MSEC));
}

int tk_debug_show_sleep_time(char *buf, size_t size) {
  size_t len = 0;
  // Adds each scnprintf result, ignoring non-positive ones, and clamps len to size so that buf +
  // len and size - len stay in bounds.
  auto put = [&](int n) {
    if (n > 0) len += static_cast<size_t>(n);
    if (len > size) len = size;
  };
  put(scnprintf(buf + len, size - len, "      time (secs)        count\n"));
  put(scnprintf(buf + len, size - len, "------------------------------\n"));
  for (unsigned bin = 0; bin < 32; bin++) {
    if (sleep_time_bin[bin] == 0) continue;
    // Bin 0 prints as 0 - 1 and bin n as 2^(n-1) - 2^n with the upper bound exclusive; e.g. bin 3
    // prints 4 - 8. Empty bins print no row.
    put(scnprintf(buf + len, size - len, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u,
                  1u << bin, sleep_time_bin[bin]));
  }
  return static_cast<int>(len);
}

namespace {

// The histogram straight into the sequential file's buffer; a full buffer
// counts as overflowed, so that the file retries with a larger one.
int tk_debug_sleep_time_show(seq_file *s, void *) {
  size_t room = s->size - s->count;
  size_t len = static_cast<size_t>(tk_debug_show_sleep_time(s->buf + s->count, room));
  // scnprintf leaves the last byte of room for the terminator, so len + 1 == room means the text
  // may have been cut off.
  s->count = len + 1 >= room ? s->size : s->count + len;
  return 0;
}

int tk_debug_sleep_time_open(inode *ino, file *f) { return single_open(f, tk_debug_sleep_time_show, nullptr); }

const file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};

}  // namespace

int tk_debug_sleep_time_init() {
  // The file is mode 0444 at the debugfs root; any failure to create it is reported as -ENOMEM.
  if (!debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops)) {
    pr_err("Failed to create sleep_time debug file\n");
    return -ENOMEM;
  }
  return 0;
}
late_initcall(tk_debug_sleep_time_init);

namespace {

void halt_fast_timekeeper(timekeeper *tk) {
  // The counter is sampled before the frozen read function goes in, so update_fast_timekeeper gets
  // a base whose every reading equals cycles_at_suspend. The raw base reuses that same sample.
  tkr_dummy = tk->mono_read;
  cycles_at_suspend = tk->mono_read.read(tk->mono_read.clock);
  tkr_dummy.read = dummy_clock_read;
  update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);
  tkr_dummy = tk->raw_read;
  tkr_dummy.read = dummy_clock_read;
  update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

void inject_sleeptime(timekeeper *tk, const timespec64 *delta) {
  // An invalid delta changes nothing: no clock moves and the histogram is not touched.
  if (!timespec64_valid_strict(delta)) {
    printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
    return;
  }
  // Wall time moves forward by delta and wall_to_mono moves back by it, so monotonic time, their
  // sum, stays as it was. boot_offset grows by delta so boot time includes the sleep.
  tk->wall_sec += static_cast<u64>(delta->tv_sec);
  tk->mono_read.shifted_nsec += static_cast<u64>(delta->tv_nsec) << tk->mono_read.shift;
  carry_seconds(tk);
  tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
  tk->boot_offset += timespec64_to_ktime(*delta);
  tk_debug_account_sleep_time(delta);
}

}  // namespace

int timekeeping_suspend() {
  timekeeper *tk = &tk_core.tk;
  unsigned long flags;
  read_persistent_clock64(&timekeeping_suspend_time);
  // A reading of zero means no persistent clock this time; persistent_clock_exists, once set,
  // stays set.
  if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec) persistent_clock_exists = true;

  write_lock_tk(&flags);
  // Accumulates the counter up to now while the clocks still run, before timekeeping_suspended
  // freezes them.
  timekeeping_forward_now(tk);
  timekeeping_suspended = 1;
  if (persistent_clock_exists) {
    // delta is wall minus persistent time. If it moved less than 2 s from old_delta, the suspend
    // time is shifted by that drift, which makes it wall time minus old_delta; e.g. old_delta
    // 100.3 s and delta 100.8 s add 0.5 s. Otherwise the new offset is recorded.
    timespec64 delta = timespec64_sub(coarse_wall(tk), timekeeping_suspend_time);
    timespec64 delta_delta = timespec64_sub(delta, old_delta);
    if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
      old_delta = delta;
    else
      timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
  }
  // Publishes the forwarded state before the fast readers are frozen on it.
  timekeeping_update(tk, TK_MIRROR);
  halt_fast_timekeeper(tk);
  write_unlock_tk(flags);

  // Tick, clock source and clock-event devices are suspended after the lock is dropped. Resume
  // brings the devices back in reverse order before it reads the counter.
  tick_suspend();
  clocksource_suspend();
  clockevents_suspend();
  return 0;
}

void timekeeping_resume() {
  timekeeper *tk = &tk_core.tk;
  clocksource *clock = tk->mono_read.clock;
  unsigned long flags;
  timespec64 ts_new, ts_delta = {0, 0};
  sleeptime_injected = false;
  // Taken before the devices resume; used only when the clock source gives no sleep length.
  read_persistent_clock64(&ts_new);

  clockevents_resume();
  clocksource_resume();

  write_lock_tk(&flags);
  u64 cycle_now = tk->mono_read.read(clock);
  // A clock source that kept counting through suspend is preferred: its cycles since the last
  // accumulation give the sleep. A counter now at or below last_cycles falls back to the
  // persistent clock.
  if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk->mono_read.last_cycles) {
    u64 delta = (cycle_now - tk->mono_read.last_cycles) & tk->mono_read.mask;
    // e.g. 3,000,000 cycles with mult 5120 and shift 10 give 15,000,000 ns, 15 ms.
    u64 nsec = mul_u64_u32_shr(delta, clock->mult, clock->shift);
    ts_delta = ns_to_timespec64(static_cast<s64>(nsec));
    sleeptime_injected = true;
  } else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
    ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
    sleeptime_injected = true;
  }
  if (sleeptime_injected) inject_sleeptime(tk, &ts_delta);

  // Both bases restart from the current counter so the next accumulation does not count the sleep
  // a second time.
  tk->mono_read.last_cycles = cycle_now;
  tk->raw_read.last_cycles = cycle_now;
  tk->accumulated_error = 0;
  timekeeping_suspended = 0;
  // TK_CLOCK_WAS_SET marks the jump in time for timekeeping_update.
  timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);

  // Ticks and hrtimers resume only after the new time is published and the lock is dropped.
  tick_resume();
  hrtimers_resume();
}

void timekeeping_suspend_reset_for_test() {
  // Restores the histogram and the suspend state to their boot values.
  memset(sleep_time_bin, 0, sizeof(sleep_time_bin));
  timekeeping_suspend_time = old_delta = timespec64{0, 0};
  sleeptime_injected = false;
  cycles_at_suspend = 0;
}

}  // namespace varnu
