// The timekeeping core: the `timekeeper` record, its readers and setters,
// the wall-time update driven by the tick, clock-source installation, and
// start-up, suspend and resume.
//
// One writer at a time holds `timekeeper_lock` (interrupts off) and opens
// the write section of `tk_core`; readers retry on its sequence count, or
// use the two latches, which never make them wait.  The tick accumulates
// on `shadow_timekeeper` outside the write section and only copies the
// result over the published record inside it.
#include <varnu/stop_machine.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/device.h>
#include <varnu/init.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>

#include "timekeeping_internal.h"

namespace varnu {

namespace {

// Until timekeeping_init installs a clock source the readers see time 0
// instead of calling through a null read operation.
u64 no_clock_read(clocksource *) { return 0; }

// Null clock, the zero-returning read, and every other field zero, so cycles_to_ns gives (0 × 0 +
// 0) >> 0 = 0 and the latches, tk_core and the shadow all read as time 0 until a clock source is
// installed.
constexpr clock_read_base unset_read_base = {nullptr, no_clock_read, 0, 0, 0, 0, 0, 0};

// 1,000,000 ns: one accumulation interval (a tick at 1000 per second).
constexpr u64 interval_nsec = 1000000;
// NTP lengths are nanoseconds × 2^32.
constexpr u32 ntp_scale_shift = 32;

// Called by timekeeping_update on every publication, with 1 when TK_CLOCK_WAS_SET was asked and 0
// otherwise; registration and calls happen under timekeeper_lock.
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);


// One-shot flags: the mult-limit message and the mult-overflow warning each print once until
// timekeeping_reset_for_test clears them.
bool adjust_limit_reported;
bool mult_overflow_reported;

// The mask makes a wrapped counter still give the forward distance: mask 0xffff, last 0xfff0, now
// 0x0010 gives delta 0x20. shifted_nsec is added before the shift so its sub-nanosecond bits take
// part: mult 4, shift 2, shifted_nsec 8, delta 10 gives (40 + 8) >> 2 = 12.
__always_inline u64 cycles_to_ns_at(const clock_read_base *b, u64 cycles) {
  u64 delta = (cycles - b->last_cycles) & b->mask;
  return (delta * b->mult + b->shifted_nsec) >> b->shift;
}

// Reads the counter through the read pointer held in the base itself, so the clocksource object is
// not consulted for it.
__always_inline u64 cycles_to_ns(const clock_read_base *b) { return cycles_to_ns_at(b, b->read(b->clock)); }

// Adds nanoseconds (any amount) to a normalised time.
void timespec64_add_ns(timespec64 *ts, u64 ns) {
  // tv_nsec must be non-negative, since it is widened to u64 before the add: 900,000,000 +
  // 1,200,000,000 = 2.1e9 gives two more seconds and 100,000,000 ns.
  u64 rem;
  ts->tv_sec += iter_div_u64_rem(static_cast<u64>(ts->tv_nsec) + ns, NSEC_PER_SEC, &rem);
  ts->tv_nsec = static_cast<long>(rem);
}

// (a × mul) / div with a 96-bit intermediate product; the quotient must
// fit in 64 bits.
u64 mul_u64_u32_div(u64 a, u32 mul, u32 div) {
  // The 96-bit product is built as t_hi:t_lo from the two 32-bit halves of a; the carry is
  // detected by t_lo wrapping below lo.
  u64 lo = static_cast<u64>(static_cast<u32>(a)) * mul;
  u64 mid = (a >> 32) * mul;
  u64 t_lo = lo + (mid << 32);
  u64 t_hi = (mid >> 32) + (t_lo < lo ? 1 : 0);
  // Schoolbook division in base 2^32: each remainder is carried into the next 32-bit digit. Only
  // the remainder of t_hi is kept, so its quotient digit is dropped. Example a 10, mul 3, div 4:
  // t_lo 30, t_hi 0, q1 0, result 30 / 4 = 7.
  u64 r = t_hi % div;
  u64 n1 = (r << 32) | (t_lo >> 32);
  u64 q1 = n1 / div;
  r = n1 % div;
  u64 n0 = (r << 32) | (t_lo & 0xffffffffULL);
  return (q1 << 32) + n0 / div;
}

// Wall time as of the last accumulation, with no counter read. The sub-second part is the integer
// part of shifted_nsec.
__always_inline timespec64 coarse_wall(const timekeeper *tk) {
  return timespec64{static_cast<s64>(tk->wall_sec), static_cast<long>(tk->mono_read.shifted_nsec >> tk->mono_read.shift)};
}

// Lock first, then open the sequence count; interrupts stay off so the tick on this processor
// cannot try to take the same lock inside the section. write_unlock_tk closes in the reverse
// order.
__always_inline void write_lock_tk(unsigned long *flags) {
  spin_lock_irqsave(&timekeeper_lock, *flags);
  write_seqcount_begin(&tk_core.seq);
}

__always_inline void write_unlock_tk(unsigned long flags) {
  write_seqcount_end(&tk_core.seq);
  spin_unlock_irqrestore(&timekeeper_lock, flags);
}

// Whole seconds in shifted_nsec move into wall_sec (no leap handling).
void carry_seconds(timekeeper *tk) {
  // Example with shift 8: one second is 1e9 << 8 shifted units, and each one removed adds 1 to
  // wall_sec. Called by timekeeping_forward_now and timekeeping_inject_offset, where
  // second_overflow must not run.
  u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->mono_read.shift;
  while (tk->mono_read.shifted_nsec >= nsecps) {
    tk->mono_read.shifted_nsec -= nsecps;
    tk->wall_sec++;
  }
}

}  // namespace

// The published record. Readers retry on its sequence count, and every writer changes it only
// between write_seqcount_begin and write_seqcount_end.
tk_core_record tk_core = {SEQCNT_ZERO(tk_core.seq), {unset_read_base, unset_read_base}};
// The working copy that update_wall_time accumulates into. Setters that change tk_core.tk directly
// pass TK_MIRROR so the shadow is overwritten with their result before the next tick uses it.
timekeeper shadow_timekeeper = {unset_read_base, unset_read_base};
DEFINE_SPINLOCK(timekeeper_lock);
// Each latch holds two copies of a read base plus a sequence count; update_fast_timekeeper keeps
// one copy stable while the other is written.
tk_fast tk_fast_mono = {SEQCNT_ZERO(tk_fast_mono.seq), {unset_read_base, unset_read_base}};
tk_fast tk_fast_raw = {SEQCNT_ZERO(tk_fast_raw.seq), {unset_read_base, unset_read_base}};
// When non-zero, update_wall_time does nothing and several readers warn.
int timekeeping_suspended;
// Set by timekeeping_init only when the persistent clock gave a valid, non-zero time.
bool persistent_clock_exists;

namespace {

// A tk_offsets value indexes this table: entry 0 is the real offset, 1 the boot offset, 2 the TAI
// offset. The readers dereference it inside their retry loops.
ktime *const offsets[3] = {&tk_core.tk.real_offset, &tk_core.tk.boot_offset,
                           &tk_core.tk.tai_clock_offset};

}  // namespace

// ---------------------------------------------------------------------------
// Publication.

void update_fast_timekeeper(const clock_read_base *base, tk_fast *latch) {
  // Latch order: the first increment makes the count odd, so fast_read (which picks base[seq & 1])
  // reads copy 1 while copy 0 is written. The second increment makes it even, and readers move to
  // copy 0 while copy 1 is refreshed. A reader therefore never reads the copy being written.
  clock_read_base *copy = latch->base;
  raw_write_seqcount_latch(&latch->seq);
  copy[0] = *base;
  raw_write_seqcount_latch(&latch->seq);
  copy[1] = copy[0];
}

void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm) {
  timespec64 tmp;
  set_normalized_timespec64(&tmp, -tk->wall_to_mono.tv_sec, -static_cast<s64>(tk->wall_to_mono.tv_nsec));
  // real_offset must always be the negation of wall_to_mono; the warning fires once if some writer
  // changed one without the other.
  WARN_ON_ONCE(tk->real_offset != timespec64_to_ktime(tmp));
  // Real time is monotonic time plus real_offset. Example: wtm {-100, 0} gives real_offset +100 s.
  // The TAI offset is kept as real_offset plus tai_offset whole seconds.
  tk->wall_to_mono = wtm;
  set_normalized_timespec64(&tmp, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
  tk->real_offset = timespec64_to_ktime(tmp);
  tk->tai_clock_offset = tk->real_offset + static_cast<s64>(tk->tai_offset) * NSEC_PER_SEC;
}

void timekeeping_update(timekeeper *tk, unsigned action) {
  if (action & TK_CLEAR_NTP) {
    tk->accumulated_error = 0;
    ntp_clear();
  }
  // NTP reports the next leap in real time. Subtracting real_offset turns it into monotonic time,
  // which ktime_get_update_offsets_now compares with its own monotonic reading. KTIME_MAX, meaning
  // no leap, is left as is.
  tk->next_leap = ntp_get_next_leap();
  if (tk->next_leap != KTIME_MAX) tk->next_leap -= tk->real_offset;

  // mono_read.base is monotonic time at the start of the current wall second; readers add
  // shifted_nsec plus the cycles since last_cycles. raw_read.base is raw_clock_time, since
  // raw_read.shifted_nsec stays 0.
  u64 mono_secs = tk->wall_sec + static_cast<u64>(tk->wall_to_mono.tv_sec);
  tk->mono_read.base = static_cast<ktime>(mono_secs * static_cast<u64>(NSEC_PER_SEC) +
                                          static_cast<u64>(tk->wall_to_mono.tv_nsec));
  tk->raw_read.base = timespec64_to_ktime(tk->raw_clock_time);
  // mono_sec counts whole monotonic seconds at the last accumulation. A carry is possible:
  // wtm.tv_nsec 600,000,000 plus 500,000,000 coarse ns is 1.1e9, which adds one second.
  u64 nsec = static_cast<u64>(tk->wall_to_mono.tv_nsec) + (tk->mono_read.shifted_nsec >> tk->mono_read.shift);
  if (nsec >= static_cast<u64>(NSEC_PER_SEC)) mono_secs++;
  tk->mono_sec = static_cast<u32>(mono_secs);

  // The vsyscall data, the notifier chain and both latches all see the record in its final state
  // for this update.
  update_vsyscall(tk);
  raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);

  update_fast_timekeeper(&tk->mono_read, &tk_fast_mono);
  update_fast_timekeeper(&tk->raw_read, &tk_fast_raw);

  // Readers such as ktime_get_update_offsets_now and the crosststamp history compare clock_set_seq
  // to tell that the offsets changed.
  if (action & TK_CLOCK_WAS_SET) tk->clock_set_seq++;
  // TK_MIRROR copies tk_core.tk whatever tk is, so it is only useful when tk is the published
  // record.
  if (action & TK_MIRROR) memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(shadow_timekeeper));
}

void timekeeping_forward_now(timekeeper *tk) {
  // Brings last_cycles up to the current counter and folds the elapsed cycles into the wall and
  // raw times. Later changes to wall_sec, the offsets or the clock source then start from the
  // present instant rather than rescaling time already elapsed. Callers hold the write lock.
  u64 now = tk->mono_read.read(tk->mono_read.clock);
  u64 delta = (now - tk->mono_read.last_cycles) & tk->mono_read.mask;
  tk->mono_read.last_cycles = now;
  tk->raw_read.last_cycles = now;
  tk->mono_read.shifted_nsec += delta * tk->mono_read.mult;
  carry_seconds(tk);
  // The raw sub-nanosecond bits are dropped here, since raw time is kept as a whole-nanosecond
  // timespec.
  timespec64_add_ns(&tk->raw_clock_time, (delta * tk->raw_read.mult) >> tk->raw_read.shift);
}

// ---------------------------------------------------------------------------
// Readers.

ktime ktime_get() {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  ktime base;
  u64 nsecs;
  // Warns, but still reads, if called while suspended.
  WARN_ON(timekeeping_suspended);
  // The base and the cycles-since-base must come from the same version of the record, or a
  // concurrent tick could make the sum jump by a whole accumulation.
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->mono_read.base;
    nsecs = cycles_to_ns(&tk->mono_read);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + static_cast<ktime>(nsecs);
}

ktime ktime_get_with_offset(tk_offsets offs) {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  ktime base;
  u64 nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // The offset is read inside the loop, so it matches the base it is added to.
    base = tk->mono_read.base + *offsets[offs];
    nsecs = cycles_to_ns(&tk->mono_read);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + static_cast<ktime>(nsecs);
}

// Converts a monotonic time the caller already has, using the current offset and no counter read.
ktime ktime_mono_to_any(ktime tmono, tk_offsets offs) {
  u32 seq;
  ktime off;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    off = *offsets[offs];
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return tmono + off;
}

ktime ktime_get_raw() {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  ktime base;
  u64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->raw_read.base;
    nsecs = cycles_to_ns(&tk->raw_read);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + static_cast<ktime>(nsecs);
}

void ktime_get_ts64(timespec64 *ts) {
  timekeeper *tk = &tk_core.tk;
  timespec64 tomono;
  u32 seq;
  u64 nsec;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // nsec can exceed a second when the tick is late. timespec64_add_ns normalises any amount,
    // together with wall_to_mono's nanoseconds.
    ts->tv_sec = static_cast<s64>(tk->wall_sec);
    nsec = cycles_to_ns(&tk->mono_read);
    tomono = tk->wall_to_mono;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  ts->tv_sec += tomono.tv_sec;
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsec + static_cast<u64>(tomono.tv_nsec));
}

s64 ktime_get_seconds() {
  WARN_ON(timekeeping_suspended);
  // A single 32-bit load needs no retry. The value is only as fresh as the last
  // timekeeping_update.
  return READ_ONCE(tk_core.tk.mono_sec);
}

s64 ktime_get_real_seconds() {
  u32 seq;
  u64 secs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // wall_sec is 64 bits wide, so it is read under the count.
    secs = tk_core.tk.wall_sec;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return static_cast<s64>(secs);
}

s64 __ktime_get_real_seconds() { return static_cast<s64>(tk_core.tk.wall_sec); }

unsigned long get_seconds() {
  // Loads only one 32-bit word of wall_sec, which needs no retry.
  return static_cast<unsigned long>(READ_ONCE(*reinterpret_cast<const u32 *>(&tk_core.tk.wall_sec)));
}

int __getnstimeofday64(timespec64 *ts) {
  // Fills ts even while suspended and then returns -EAGAIN, so callers get a value plus the
  // status.
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  u64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ts->tv_sec = static_cast<s64>(tk->wall_sec);
    nsecs = cycles_to_ns(&tk->mono_read);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsecs);
  return unlikely(timekeeping_suspended) ? -EAGAIN : 0;
}

void getnstimeofday64(timespec64 *ts) { WARN_ON(__getnstimeofday64(ts)); }

void do_gettimeofday(timeval *tv) {
  timespec64 now;
  getnstimeofday64(&now);
  tv->tv_sec = static_cast<long>(now.tv_sec);
  // Truncates, so 999,999 ns becomes 999 µs.
  tv->tv_usec = now.tv_nsec / 1000;
}

// Tick-granular wall time from the last accumulation, with no counter read.
timespec64 current_kernel_time64() {
  u32 seq;
  timespec64 now;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = coarse_wall(&tk_core.tk);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return now;
}

timespec __current_kernel_time() { return timespec64_to_timespec(coarse_wall(&tk_core.tk)); }

// Coarse monotonic time: the coarse wall time plus wall_to_mono, normalised after the loop so the
// loop stays short.
timespec64 get_monotonic_coarse64() {
  u32 seq;
  timespec64 now, mono, ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = coarse_wall(&tk_core.tk);
    mono = tk_core.tk.wall_to_mono;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  set_normalized_timespec64(&ret, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
  return ret;
}

void getrawmonotonic64(timespec64 *ts) {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  u64 nsecs;
  timespec64 raw;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    raw = tk->raw_clock_time;
    nsecs = cycles_to_ns(&tk->raw_read);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  *ts = raw;
  timespec64_add_ns(ts, nsecs);
}

// Read under the sequence count: the two 64-bit offsets could otherwise be
// seen half-updated on this 32-bit processor.
void getboottime64(timespec64 *ts) {
  u32 seq;
  ktime t;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // Boot-clock zero in wall time: real = mono + real_offset and boot = mono + boot_offset, so
    // real_offset - boot_offset is the wall time at which the boot clock read 0.
    t = tk_core.tk.real_offset - tk_core.tk.boot_offset;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  *ts = ktime_to_timespec64(t);
}

u32 ktime_get_resolution_ns() {
  u32 seq, nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // Nanoseconds per counter cycle, rounded down. Example: mult 3 << 20 with shift 20 gives 3,
    // and a counter faster than 1 GHz gives 0.
    nsecs = tk_core.tk.mono_read.mult >> tk_core.tk.mono_read.shift;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return nsecs;
}

s32 timekeeping_get_tai_offset() {
  u32 seq;
  s32 ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk_core.tk.tai_offset;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

int timekeeping_valid_for_hres() {
  u32 seq;
  int ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    clocksource *cs = tk_core.tk.mono_read.clock;
    // Before any clock source is installed the clock pointer is null, and the result is 0.
    ret = cs && (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

u64 timekeeping_max_deferment() {
  u32 seq;
  u64 ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    clocksource *cs = tk_core.tk.mono_read.clock;
    // Gives 0 when no clock source is installed.
    ret = cs ? cs->max_idle_ns : 0;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

// The caller keeps *cwsseq between calls. The three offsets are copied only when clock_set_seq has
// moved, so an unchanged clock costs just the counter read.
ktime ktime_get_update_offsets_now(u32 *cwsseq, ktime *offs_real, ktime *offs_boot, ktime *offs_tai) {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  ktime now;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk->mono_read.base + static_cast<ktime>(cycles_to_ns(&tk->mono_read));
    if (*cwsseq != tk->clock_set_seq) {
      *cwsseq = tk->clock_set_seq;
      *offs_real = tk->real_offset;
      *offs_boot = tk->boot_offset;
      *offs_tai = tk->tai_clock_offset;
    }
    // Once monotonic now reaches the pending leap, the real offset is reported one second smaller
    // before the tick applies the leap. next_leap holds KTIME_MAX when no leap is pending, so the
    // test then never fires.
    if (unlikely(now >= tk->next_leap)) *offs_real = tk->real_offset - NSEC_PER_SEC;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return now;
}

namespace {

u64 fast_read(tk_fast *tkf) {
  u32 seq;
  u64 now;
  do {
    // raw_read_seqcount does not wait for an even count; an odd count just selects copy 1. The
    // loop repeats only if a latch write happened during the read, so a reader interrupting the
    // writer still finishes.
    seq = raw_read_seqcount(&tkf->seq);
    const clock_read_base *b = &tkf->base[seq & 1];
    now = static_cast<u64>(b->base) + cycles_to_ns(b);
  } while (read_seqcount_retry(&tkf->seq, seq));
  return now;
}

}  // namespace

u64 ktime_get_mono_fast_ns() { return fast_read(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return fast_read(&tk_fast_raw); }
// The boot offset is read without protection: these readers may run
// inside a write section, where waiting on the sequence would never end.
u64 ktime_get_boot_fast_ns() { return ktime_get_mono_fast_ns() + static_cast<u64>(tk_core.tk.boot_offset); }

void ktime_get_snapshot(time_snapshot *snap) {
  timekeeper *tk = &tk_core.tk;
  u32 seq;
  WARN_ON_ONCE(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // One counter read is used for both the real and the raw times, so they describe the same
    // instant. The two sequence numbers let a later crosststamp check that this snapshot is still
    // usable as history.
    u64 now = tk->mono_read.read(tk->mono_read.clock);
    snap->cycles = now;
    snap->real = tk->mono_read.base + tk->real_offset + static_cast<ktime>(cycles_to_ns_at(&tk->mono_read, now));
    snap->raw = tk->raw_read.base + static_cast<ktime>(cycles_to_ns_at(&tk->raw_read, now));
    snap->clock_set_seq = tk->clock_set_seq;
    snap->source_change_seq = tk->source_change_seq;
  } while (read_seqcount_retry(&tk_core.seq, seq));
}

namespace {

// *v × m / d without a 64-bit overflow, or -EOVERFLOW.
int scale64_check_overflow(u64 m, u64 d, u64 *v) {
  u64 tmp = *v, rem;
  // Writes v = tmp × d + rem and requires that both tmp × m and rem × m fit in 64 bits, judged by
  // bit lengths. Example: m = 3 has bit length 2, so tmp and rem may have at most 62 bits.
  tmp = div64_u64_rem(tmp, d, &rem);
  if ((64 - fls64(m)) < fls64(tmp) || (64 - fls64(m)) < fls64(rem)) return -EOVERFLOW;
  *v = tmp * m + div64_u64(rem * m, d);
  return 0;
}

// start < x < now, also across a counter wrap.
bool cycle_between(u64 before, u64 test, u64 after) {
  // Strict bounds: a test value equal to either end counts as outside.
  if (test > before && test < after) return true;
  if (test < before && before > after) return true;
  return false;
}

}  // namespace

int get_device_system_crosststamp(int (*get_time)(ktime *device, counter_value *cv, void *ctx), void *ctx,
                                  time_snapshot *history, system_crosststamp *xtstamp) {
  timekeeper *tk = &tk_core.tk;
  counter_value cv;
  u32 seq, clock_was_set_seq = 0;
  u8 cs_was_changed_seq = 0;
  bool do_interp = false;
  u64 start = 0;
  ktime real, raw;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    // get_time may fail, and its error is returned as is. Its counter value must come from the
    // clock source now installed, or the result is -ENODEV.
    int ret = get_time(&xtstamp->device, &cv, ctx);
    if (ret) return ret;
    if (cv.cs != tk->mono_read.clock) return -ENODEV;
    u64 now = tk->mono_read.read(tk->mono_read.clock);
    start = tk->mono_read.last_cycles;
    u64 point;
    // A counter value since the last accumulation is converted directly. An older one is converted
    // at last_cycles (start) instead, and the sequence numbers are saved to match against the
    // history later.
    if (cycle_between(start, cv.cycles, now)) {
      do_interp = false;
      point = cv.cycles;
    } else {
      clock_was_set_seq = tk->clock_set_seq;
      cs_was_changed_seq = tk->source_change_seq;
      do_interp = true;
      point = start;
    }
    real = tk->mono_read.base + tk->real_offset + static_cast<ktime>(cycles_to_ns_at(&tk->mono_read, point));
    raw = tk->raw_read.base + static_cast<ktime>(cycles_to_ns_at(&tk->raw_read, point));
  } while (read_seqcount_retry(&tk_core.seq, seq));
  xtstamp->sys_realtime = real;
  xtstamp->sys_monoraw = raw;
  if (!do_interp) return 0;

  // Interpolation needs a history snapshot taken before the counter value and under the same clock
  // source. Otherwise the result is -EINVAL, though sys_realtime and sys_monoraw already hold the
  // times at start.
  if (!history || !cycle_between(history->cycles, cv.cycles, start) ||
      history->source_change_seq != cs_was_changed_seq)
    return -EINVAL;
  // The system time at start is moved back by partial/total of the span since history. Example:
  // history 1000, cv 1600, start 2000 gives partial 400 and total 1000, so 40% of the difference
  // is subtracted. With cv 1200, partial 800 > 500, so the code works forward from history with
  // 200/1000 instead.
  u64 partial = start - cv.cycles;
  u64 total = start - history->cycles;
  // With a zero span the times at start are returned unchanged.
  if (!partial || !total) return 0;
  bool forward = partial > total / 2;
  if (forward) partial = total - partial;

  u64 corr_raw = static_cast<u64>(xtstamp->sys_monoraw - history->raw);
  int ret = scale64_check_overflow(partial, total, &corr_raw);
  if (ret) return ret;
  u64 corr_real;
  // If the clock was set since the history was taken, the real-time difference no longer reflects
  // elapsed time. The real correction is then derived from the raw one, scaled by the mono mult
  // over the raw mult.
  if (history->clock_set_seq == clock_was_set_seq) {
    corr_real = static_cast<u64>(xtstamp->sys_realtime - history->real);
    ret = scale64_check_overflow(partial, total, &corr_real);
    if (ret) return ret;
  } else {
    corr_real = mul_u64_u32_div(corr_raw, tk->mono_read.mult, tk->raw_read.mult);
  }
  if (forward) {
    xtstamp->sys_monoraw = history->raw + static_cast<ktime>(corr_raw);
    xtstamp->sys_realtime = history->real + static_cast<ktime>(corr_real);
  } else {
    xtstamp->sys_monoraw -= static_cast<ktime>(corr_raw);
    xtstamp->sys_realtime -= static_cast<ktime>(corr_real);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Setters.

int do_settimeofday64(const timespec64 *ts) {
  timekeeper *tk = &tk_core.tk;
  unsigned long flags;
  int ret = 0;
  // Rejects non-normalised or out-of-range times before the lock is taken.
  if (!timespec64_valid_strict(ts)) return -EINVAL;

  write_lock_tk(&flags);
  // Elapsed cycles are folded in first, so they are credited to the old wall time.
  timekeeping_forward_now(tk);
  timespec64 xt = coarse_wall(tk);
  // Normalised before the comparison: compared seconds first, an
  // unnormalised difference (new nanoseconds below the current ones) would
  // let a time below the monotonic clock through and make wall_to_mono
  // positive.
  timespec64 delta = timespec64_sub(*ts, xt);
  // Rejects a wall time below monotonic time. Example: wall 1000 s and mono 100 s give wtm -900.
  // Setting 50 s gives delta -950, and -900 > -950 is refused. Setting 200 s gives delta -800,
  // which is accepted, and the new wtm is -100.
  if (timespec64_compare(&tk->wall_to_mono, &delta) > 0) {
    ret = -EINVAL;
  } else {
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, delta));
    tk->wall_sec = static_cast<u64>(ts->tv_sec);
    tk->mono_read.shifted_nsec = static_cast<u64>(ts->tv_nsec) << tk->mono_read.shift;
  }
  // Runs on failure too: NTP state is cleared, the shadow is refreshed and clock_set_seq advances
  // either way. clock_was_set is called after the lock is dropped.
  timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);
  clock_was_set();
  return ret;
}

int timekeeping_inject_offset(const timespec *ts) {
  timekeeper *tk = &tk_core.tk;
  unsigned long flags;
  int ret = 0;
  // The unsigned cast makes negative nanoseconds fail the check too; negative offsets are
  // expressed through tv_sec, as {-2, 500,000,000} for -1.5 s.
  if (static_cast<unsigned long>(ts->tv_nsec) >= static_cast<unsigned long>(NSEC_PER_SEC)) return -EINVAL;
  timespec64 ts64 = timespec_to_timespec64(*ts);

  write_lock_tk(&flags);
  timekeeping_forward_now(tk);
  timespec64 tmp;
  timespec64 xt = coarse_wall(tk);
  set_normalized_timespec64(&tmp, xt.tv_sec + ts64.tv_sec, static_cast<s64>(xt.tv_nsec) + ts64.tv_nsec);
  // The same monotonic-floor rule as do_settimeofday64, plus the shifted wall time must stay
  // valid.
  if (timespec64_compare(&tk->wall_to_mono, &ts64) > 0 || !timespec64_valid_strict(&tmp)) {
    ret = -EINVAL;
  } else {
    // A negative tv_sec, cast to u64, wraps and subtracts. The nanoseconds can push shifted_nsec
    // past a second, which carry_seconds moves into wall_sec.
    tk->wall_sec += static_cast<u64>(ts64.tv_sec);
    tk->mono_read.shifted_nsec += static_cast<u64>(ts64.tv_nsec) << tk->mono_read.shift;
    carry_seconds(tk);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts64));
  }
  timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);
  clock_was_set();
  return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset) {
  timekeeper *tk = &tk_core.tk;
  unsigned long flags;
  write_lock_tk(&flags);
  tk->tai_offset = tai_offset;
  // The change is made in tk_core directly, so TK_MIRROR is needed for the shadow to keep it at
  // the next tick.
  tk->tai_clock_offset = tk->real_offset + static_cast<s64>(tai_offset) * NSEC_PER_SEC;
  timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);
  clock_was_set();
}

// The adjtimex entry: checks the record, steps the clock if asked, then
// runs the NTP update under the timekeeper lock.
int do_adjtimex(timex *txc) {
  timekeeper *tk = &tk_core.tk;
  int ret = ntp_validate_timex(txc);
  if (ret) return ret;
  if (txc->modes & ADJ_SETOFFSET) {
    // Without ADJ_NANO the offset's fraction is in microseconds and is scaled to nanoseconds.
    timespec delta{txc->time.tv_sec, txc->time.tv_usec};
    if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= 1000;
    ret = timekeeping_inject_offset(&delta);
    if (ret) return ret;
  }
  timespec64 ts;
  // The wall time handed to __do_adjtimex is read before the timekeeper lock is taken.
  getnstimeofday64(&ts);

  unsigned long flags;
  write_lock_tk(&flags);
  s32 orig_tai = tk->tai_offset;
  s32 tai = orig_tai;
  ret = __do_adjtimex(txc, &ts, &tai);
  if (tai != orig_tai) {
    tk->tai_offset = tai;
    tk->tai_clock_offset = tk->real_offset + static_cast<s64>(tai) * NSEC_PER_SEC;
    // The full update runs only when NTP changed the TAI offset. clock_was_set for that case waits
    // until the lock is dropped.
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  }
  ktime leap = ntp_get_next_leap();
  // Re-derived because __do_adjtimex may have scheduled or cancelled a leap. It uses the same
  // real-to-monotonic conversion as timekeeping_update.
  tk->next_leap = leap == KTIME_MAX ? KTIME_MAX : leap - tk->real_offset;
  write_unlock_tk(flags);

  if (tai != orig_tai) clock_was_set();
  ntp_notify_cmos_timer();
  return ret;
}

int pvclock_gtod_register_notifier(notifier *nb) {
  unsigned long flags;
  spin_lock_irqsave(&timekeeper_lock, flags);
  int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  // The whole chain is called at once with 1, so the new notifier starts from the current record.
  // Holding the lock keeps an update from running in between.
  raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.tk);
  spin_unlock_irqrestore(&timekeeper_lock, flags);
  return ret;
}

int pvclock_gtod_unregister_notifier(notifier *nb) {
  unsigned long flags;
  spin_lock_irqsave(&timekeeper_lock, flags);
  int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
  spin_unlock_irqrestore(&timekeeper_lock, flags);
  return ret;
}

// ---------------------------------------------------------------------------
// The wall-time update and clock-source installation.

void tk_setup_internals(timekeeper *tk, clocksource *cs) {
  // Advancing this makes any crosststamp history taken under the previous source fail its check.
  ++tk->source_change_seq;
  clocksource *old = tk->mono_read.clock;
  u32 old_shift = tk->mono_read.shift;

  tk->mono_read.clock = cs;
  tk->mono_read.read = cs->read;
  tk->mono_read.mask = cs->mask;
  // The new counter's current value becomes the accumulation start. The caller has already folded
  // in time from the old counter.
  tk->mono_read.last_cycles = tk->mono_read.read(cs);
  tk->raw_read.clock = cs;
  tk->raw_read.read = cs->read;
  tk->raw_read.mask = cs->mask;
  tk->raw_read.last_cycles = tk->mono_read.last_cycles;

  // cycles_per_tick is one interval in counter cycles, rounded to nearest and at least 1. Example:
  // shift 10, mult 1,024,000 gives ntpinterval 1,024,000,000 and 1000 cycles, with remainder 0 and
  // raw_ns_per_tick 1,000,000.
  u64 ntpinterval = interval_nsec << cs->shift;
  u64 cycles = div_u64(ntpinterval + cs->mult / 2, cs->mult);
  if (cycles == 0) cycles = 1;
  tk->cycles_per_tick = cycles;
  tk->shifted_ns_per_tick = cycles * cs->mult;
  tk->tick_remainder = static_cast<s64>(ntpinterval - tk->shifted_ns_per_tick);
  tk->raw_ns_per_tick = static_cast<u32>((cycles * cs->mult) >> cs->shift);

  // The pending sub-second time is rescaled to the new shift, and low bits are lost when the shift
  // shrinks. On first installation it is left unscaled, since the caller sets it afterwards.
  if (old) {
    if (cs->shift < old_shift)
      tk->mono_read.shifted_nsec >>= old_shift - cs->shift;
    else
      tk->mono_read.shifted_nsec <<= cs->shift - old_shift;
  }
  tk->raw_read.shifted_nsec = 0;
  tk->mono_read.shift = cs->shift;
  tk->raw_read.shift = cs->shift;

  tk->accumulated_error = 0;
  // error_shift turns shifted nanoseconds into NTP units of ns × 2^32, so cs->shift must not
  // exceed 32. The cached tick length starts at the nominal interval in those units.
  tk->error_shift = ntp_scale_shift - cs->shift;
  tk->tick_length_cached = ntpinterval << tk->error_shift;

  // mult returns to the clock's nominal value, so any earlier NTP steering and the error bump are
  // dropped.
  tk->mono_read.mult = cs->mult;
  tk->raw_read.mult = cs->mult;
  tk->error_mult_active = 0;
}

int change_clocksource(void *data) {
  timekeeper *tk = &tk_core.tk;
  clocksource *cs = static_cast<clocksource *>(data);
  unsigned long flags;
  write_lock_tk(&flags);
  // Runs with all other processors stopped. Elapsed time is credited to the old clock before the
  // switch.
  timekeeping_forward_now(tk);
  // If ownership is not obtained, or enable fails, the old source stays installed. The old source
  // is disabled and released only after the new one is set up.
  if (clocksource_try_get_owner(cs)) {
    if (!cs->enable || cs->enable(cs) == 0) {
      clocksource *old = tk->mono_read.clock;
      tk_setup_internals(tk, cs);
      if (old) {
        if (old->disable) old->disable(old);
        clocksource_put_owner(old);
      }
    } else {
      clocksource_put_owner(cs);
    }
  }
  // Runs whether or not the switch happened, clearing NTP state and mirroring to the shadow.
  timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);
  return 0;
}

int timekeeping_notify(clocksource *cs) {
  timekeeper *tk = &tk_core.tk;
  // Returns 0 at once when the source is already installed. Otherwise success is judged afterwards
  // by whether the installed source is cs.
  if (tk->mono_read.clock == cs) return 0;
  stop_machine(change_clocksource, cs, nullptr);
  tick_clock_notify();
  return tk->mono_read.clock == cs ? 0 : -1;
}

namespace {

#ifdef VARNU_HOST
// Host tests watch the chunks the update accumulates in.
void (*accumulate_trace)(int shift);
#endif

// Carries whole seconds into wall_sec, applying leap seconds; returns
// TK_CLOCK_WAS_SET if one was applied.
unsigned accumulate_nsecs_to_secs(timekeeper *tk) {
  // second_overflow is called once per carried second. A non-zero result moves wall_sec by that
  // amount and wall_to_mono the other way, so monotonic time does not move. Example: leap -1 takes
  // wall_sec back one, adds 1 s to wtm and adds 1 to tai_offset.
  u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->mono_read.shift;
  unsigned clock_set = 0;
  while (tk->mono_read.shifted_nsec >= nsecps) {
    tk->mono_read.shifted_nsec -= nsecps;
    tk->wall_sec++;
    int leap = second_overflow(static_cast<s64>(tk->wall_sec));
    if (unlikely(leap)) {
      tk->wall_sec += static_cast<u64>(static_cast<s64>(leap));
      timespec64 ts = {tk->wall_to_mono.tv_sec - leap, tk->wall_to_mono.tv_nsec};
      tk_set_wall_to_mono(tk, ts);
      tk->tai_offset -= leap;
      tk->tai_clock_offset = tk->real_offset + static_cast<s64>(tk->tai_offset) * NSEC_PER_SEC;
      clock_set = TK_CLOCK_WAS_SET;
    }
  }
  return clock_set;
}

u64 accumulate(timekeeper *tk, u64 offset, int shift, unsigned *clock_set) {
  // One chunk is 2^shift ticks. Example: cycles_per_tick 1000 and shift 3 give 8000 cycles. A
  // smaller offset consumes nothing, and the caller lowers the shift.
  u64 chunk = tk->cycles_per_tick << shift;
  if (offset < chunk) return offset;
#ifdef VARNU_HOST
  if (accumulate_trace) accumulate_trace(shift);
#endif
  offset -= chunk;
  tk->mono_read.last_cycles += chunk;
  tk->raw_read.last_cycles += chunk;
  tk->mono_read.shifted_nsec += tk->shifted_ns_per_tick << shift;
  *clock_set |= accumulate_nsecs_to_secs(tk);

  // Raw time advances by the nominal nanoseconds per tick times 2^shift, normalised into
  // raw_clock_time.
  u64 r = (static_cast<u64>(tk->raw_ns_per_tick) << shift) + static_cast<u64>(tk->raw_clock_time.tv_nsec);
  if (r >= static_cast<u64>(NSEC_PER_SEC)) {
    u32 rem;
    tk->raw_clock_time.tv_sec += static_cast<s64>(div_u64_rem(r, NSEC_PER_SEC, &rem));
    tk->raw_clock_time.tv_nsec = static_cast<long>(rem);
  } else {
    tk->raw_clock_time.tv_nsec = static_cast<long>(r);
  }

  // The error gains NTP's ideal length for these ticks minus what was actually added, both in NTP
  // units. Positive means the clock accumulated less than NTP asked for. It stays 0 while mult is
  // nominal and NTP asks for the nominal interval.
  tk->accumulated_error += static_cast<s64>(tk->tick_length_cached << shift);
  tk->accumulated_error -=
      static_cast<s64>((tk->shifted_ns_per_tick + static_cast<u64>(tk->tick_remainder)) << (tk->error_shift + shift));
  return offset;
}

void apply_mult_adjust(timekeeper *tk, bool negative, s64 offset, int scale) {
  // offset is the cycles not yet accumulated. Readers will multiply them by the new mult, so
  // shifted_nsec drops by offset × adjustment to keep the current time from jumping. Example: a +1
  // adjustment with 300 pending cycles takes 300 off shifted_nsec.
  s64 mult_adj = 1;
  s64 interval = static_cast<s64>(tk->cycles_per_tick);
  if (negative) {
    mult_adj = -mult_adj;
    interval = -interval;
    offset = -offset;
  }
  // Shifts are done on the unsigned forms, since negative values may be shifted.
  mult_adj = static_cast<s64>(static_cast<u64>(mult_adj) << scale);
  interval = static_cast<s64>(static_cast<u64>(interval) << scale);
  offset = static_cast<s64>(static_cast<u64>(offset) << scale);
  // A mult that would pass 32 bits is refused, with a warning printed once.
  if (mult_adj > 0 && static_cast<u64>(tk->mono_read.mult) + static_cast<u64>(mult_adj) > 0xffffffffULL) {
    if (!mult_overflow_reported) {
      mult_overflow_reported = true;
      WARN_ON(1);
    }
    return;
  }
  tk->mono_read.mult += static_cast<u32>(mult_adj);
  tk->shifted_ns_per_tick += static_cast<u64>(interval);
  tk->mono_read.shifted_nsec -= static_cast<u64>(offset);
  // The error term is corrected by what the new mult will add per tick, minus the pending-cycle
  // part just taken from shifted_nsec.
  tk->accumulated_error -= static_cast<s64>(static_cast<u64>(interval - offset) << tk->error_shift);
}

void freq_adjust(timekeeper *tk, s64 offset) {
  s64 interval = static_cast<s64>(tk->cycles_per_tick);
  s64 xinterval = static_cast<s64>(tk->shifted_ns_per_tick);
  // The one-unit error bump from timekeeping_adjust is excluded, so only the frequency part is
  // compared.
  if (tk->error_mult_active) xinterval -= static_cast<s64>(tk->cycles_per_tick);
  clocksource *clock = tk->mono_read.clock;
  u32 base = clock->mult, max = clock->max_adjust, cur = tk->mono_read.mult;

  tk->tick_length_cached = ntp_tick_length();
  // The difference between NTP's tick length and the current per-tick accumulation, in shifted
  // nanoseconds. Within [0, cycles_per_tick], mult is right to within one unit and is left alone.
  s64 tick_error = static_cast<s64>(ntp_tick_length() >> tk->error_shift) - (xinterval + tk->tick_remainder);
  if (tick_error >= 0 && tick_error <= interval) return;

  bool negative = tick_error < 0;
  // mult stays strictly inside the clock's base ± max_adjust.
  if (negative && (cur - 1) <= (base - max)) return;
  if (!negative && (cur + 1) >= (base + max)) return;

  int scale = 0;
  if (negative) tick_error = -tick_error;
  // The step doubles while the error exceeds one unit's effect, within the limits. Example:
  // interval 1000 and error 5000 give scale 3 (error 625 at the end), so mult moves by 8.
  while (tick_error > interval) {
    u32 adj = 1u << (scale + 1);
    if (negative && (cur - adj) <= (base - max)) break;
    if (!negative && (cur + adj) >= (base + max)) break;
    scale++;
    tick_error >>= 1;
  }
  apply_mult_adjust(tk, negative, offset, scale);
}

void timekeeping_adjust(timekeeper *tk, s64 offset) {
  freq_adjust(tk, offset);
  // One unit of mult is added while the error is positive and removed once it drops to zero or
  // below. error_mult_active records that the extra unit is present.
  if (!tk->error_mult_active && tk->accumulated_error > 0) {
    tk->error_mult_active = 1;
    apply_mult_adjust(tk, false, offset, 0);
  } else if (tk->error_mult_active && tk->accumulated_error <= 0) {
    apply_mult_adjust(tk, true, offset, 0);
    tk->error_mult_active = 0;
  }

  clocksource *clock = tk->mono_read.clock;
  s32 diff = static_cast<s32>(tk->mono_read.mult - clock->mult);
  if (clock->max_adjust && (diff < 0 ? -static_cast<s64>(diff) : diff) > static_cast<s64>(clock->max_adjust) &&
      !adjust_limit_reported) {
    adjust_limit_reported = true;
    printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
           static_cast<long>(tk->mono_read.mult), static_cast<long>(clock->mult + clock->max_adjust));
  }

  // The adjustment can take shifted_nsec below zero. It is clamped to 0 and the shortfall is added
  // to the error, so later ticks make it up.
  if (unlikely(static_cast<s64>(tk->mono_read.shifted_nsec) < 0)) {
    s64 neg = -static_cast<s64>(tk->mono_read.shifted_nsec);
    tk->mono_read.shifted_nsec = 0;
    tk->accumulated_error += static_cast<s64>(static_cast<u64>(neg) << tk->error_shift);
  }
}

// Floor of log2: 1000 gives 9 and 9000 gives 13.
int ilog2_u64(u64 v) { return fls64(v) - 1; }

}  // namespace

void update_wall_time() {
  timekeeper *real_tk = &tk_core.tk;
  timekeeper *tk = &shadow_timekeeper;
  unsigned clock_set = 0;
  unsigned long flags;

  // Accumulation works on the shadow under the spinlock alone, so readers wait only during the
  // final copy into tk_core.
  spin_lock_irqsave(&timekeeper_lock, flags);
  if (unlikely(timekeeping_suspended)) goto out;

  {
    u64 offset = (tk->mono_read.read(tk->mono_read.clock) - tk->mono_read.last_cycles) & tk->mono_read.mask;
    // Less than one tick of cycles leaves everything unchanged.
    if (offset < real_tk->cycles_per_tick) goto out;

    // Example: cycles_per_tick 1000 and offset 9000 give shift 4. The 16000-cycle chunk is too
    // large, so shift drops to 3 and 8000 are consumed. Shifts 2 and 1 then consume nothing, and
    // shift 0 consumes the last 1000.
    int shift = ilog2_u64(offset) - ilog2_u64(tk->cycles_per_tick);
    if (shift < 0) shift = 0;
    u64 tick_length = ntp_tick_length();
    // Caps the shift so that the tick length shifted left in accumulate stays below 2^63. A zero
    // tick length allows 63.
    int maxshift = tick_length ? 62 - ilog2_u64(tick_length) : 63;
    if (shift > maxshift) shift = maxshift;
    while (offset >= tk->cycles_per_tick) {
      offset = accumulate(tk, offset, shift, &clock_set);
      if (offset < tk->cycles_per_tick << shift) shift--;
    }

    // The leftover cycles are the pending offset that any mult change must compensate for.
    timekeeping_adjust(tk, static_cast<s64>(offset));
    // Carried again because the adjustment can change shifted_nsec.
    clock_set |= accumulate_nsecs_to_secs(tk);

    // Publication: the shadow is updated, and then the whole record is copied over tk_core inside
    // the write section, so readers see either the old record or the new one.
    write_seqcount_begin(&tk_core.seq);
    timekeeping_update(tk, clock_set);
    memcpy(real_tk, tk, sizeof(*tk));
    write_seqcount_end(&tk_core.seq);
  }
out:
  spin_unlock_irqrestore(&timekeeper_lock, flags);
  // Leap seconds are reported only after the lock is released.
  if (clock_set) clock_was_set_delayed();
}

// ---------------------------------------------------------------------------
// Start-up, suspend and resume.

void read_persistent_clock64(timespec64 *ts) {
  // Zero-initialised, so if the platform leaves it unset the result is time 0, which
  // timekeeping_init treats as having no persistent clock.
  timespec ts32 = {0, 0};
  read_persistent_clock(&ts32);
  *ts = timespec_to_timespec64(ts32);
}

// A zero boot time makes timekeeping_start take the current wall time as boot time, so monotonic
// time starts at 0.
void read_boot_clock64(timespec64 *ts) { *ts = timespec64{0, 0}; }

namespace {

// timekeeping_init from its fourth step on, with the given clock source.
void timekeeping_start(clocksource *clock, timespec64 now, timespec64 boot) {
  timekeeper *tk = &tk_core.tk;
  unsigned long flags;
  write_lock_tk(&flags);
  // NTP state is reset and the clock enabled before tk_setup_internals reads the counter. The
  // enable result is not checked.
  ntp_init();
  if (clock->enable) clock->enable(clock);
  tk_setup_internals(tk, clock);
  tk->wall_sec = static_cast<u64>(now.tv_sec);
  tk->mono_read.shifted_nsec = static_cast<u64>(now.tv_nsec) << tk->mono_read.shift;
  tk->raw_clock_time = timespec64{0, 0};
  // Example: now {1000, 0} with a zero boot time gives wtm {-1000, 0}, so monotonic time reads 0
  // at start.
  if (boot.tv_sec == 0 && boot.tv_nsec == 0) boot = coarse_wall(tk);
  timespec64 wtm;
  set_normalized_timespec64(&wtm, -boot.tv_sec, -static_cast<s64>(boot.tv_nsec));
  tk_set_wall_to_mono(tk, wtm);
  // TK_MIRROR makes the shadow start identical to the published record.
  timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  write_unlock_tk(flags);
}

}  // namespace

void timekeeping_init() {
  timespec64 now, boot;
  read_persistent_clock64(&now);
  // An invalid persistent time falls back to 0; only a valid, non-zero one sets
  // persistent_clock_exists.
  if (!timespec64_valid_strict(&now)) {
    printk(KERN_WARNING
           "WARNING: Persistent clock returned invalid value!\n"
           "         Check your CMOS/BIOS settings.\n");
    now = timespec64{0, 0};
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_exists = true;
  }
  read_boot_clock64(&boot);
  if (!timespec64_valid_strict(&boot)) {
    printk(KERN_WARNING
           "WARNING: Boot clock returned invalid value!\n"
           "         Check your CMOS/BIOS settings.\n");
    boot = timespec64{0, 0};
  }
  // The remaining steps run under the write lock in timekeeping_start, using the default clock
  // source.
  timekeeping_start(clocksource_default_clock(), now, boot);
}

namespace {
// Timekeeping stops last at a system suspend and resumes first.
syscore_ops timekeeping_syscore_ops = {.suspend = timekeeping_suspend, .resume = timekeeping_resume};
}  // namespace

int timekeeping_init_ops() {
  register_syscore_ops(&timekeeping_syscore_ops);
  return 0;
}
device_initcall(timekeeping_init_ops);

// ---------------------------------------------------------------------------
// Host tests.

void timekeeping_reset_for_test() {
  // Returns every global this code owns to its pre-init state, including the one-shot warnings,
  // the notifier chain and the latches. The suspend hook runs only when it is provided.
  memset(&tk_core, 0, sizeof(tk_core));
  tk_core.tk.mono_read = unset_read_base;
  tk_core.tk.raw_read = unset_read_base;
  shadow_timekeeper = tk_core.tk;
  tk_fast_mono = tk_fast{SEQCNT_ZERO(x), {unset_read_base, unset_read_base}};
  tk_fast_raw = tk_fast_mono;
  spin_lock_init(&timekeeper_lock);
  timekeeping_suspended = 0;
  persistent_clock_exists = false;
  if (timekeeping_suspend_reset_for_test) timekeeping_suspend_reset_for_test();
  adjust_limit_reported = mult_overflow_reported = false;
  RAW_INIT_NOTIFIER_HEAD(&pvclock_gtod_chain);
#ifdef VARNU_HOST
  accumulate_trace = nullptr;
#endif
}

void timekeeping_init_for_test(clocksource *cs) {
  timekeeping_reset_for_test();
  // Zero wall and boot times give wall 0 and monotonic 0 on the given clock source.
  timekeeping_start(cs, timespec64{0, 0}, timespec64{0, 0});
}

#ifdef VARNU_HOST
// Installs or clears (with null) the hook that accumulate calls with each shift it consumes a
// chunk at.
void timekeeping_set_accumulate_trace(void (*fn)(int shift)) { accumulate_trace = fn; }
#endif

}  // namespace varnu
