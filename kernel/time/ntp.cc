// Clock discipline for a time daemon: once per wall second the length of
// the next thousand 1-ms accumulation intervals (`tick_length`, ns × 2^32)
// is computed from the user tick, the boot-time and daemon frequency
// corrections, the remaining phase offset and the old adjtime slew; leap
// seconds are inserted or deleted at the end of a UTC day; while the clock
// is synchronised the time is handed to the persistent clock every 659 s.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/capability.h>
#include <varnu/sched_placeholders.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <varnu/workqueue.h>

#include "ntp_internal.h"

namespace varnu {

namespace {

// This is the largest s64, so "no leap scheduled" compares above any real second and the leap
// check in __do_adjtimex never fires.
constexpr s64 leap_none = 0x7fffffffffffffffLL;
constexpr s64 secs_per_day = 86400;
constexpr long max_error_us = 16000000;
// time_freq is in ns per second scaled by 2^32, so 500000 ns/s is 500 ppm.
constexpr s64 max_freq_scaled = 500000LL << 32;  // 500 ppm
constexpr s64 max_phase = 500000000;             // ns
constexpr long max_time_constant = 10;
constexpr int intervals_per_sec = 1000;

// This is the phase still to slew, stored per 1-ms interval and scaled by 2^32. ntp_update_offset
// sets it to offset×2^32/1000.
s64 time_offset;
long time_constant = 2;
long time_maxerror = max_error_us;
long time_esterror = max_error_us;
s64 time_reftime;
// The adjtime slew still owed. second_overflow moves at most 500 of it per second by adding 500 ns
// to each of the 1000 intervals.
long time_adjust;
u64 tick_length;
u64 tick_length_base;
s64 ntp_next_leap_sec = leap_none;

void sync_cmos_clock(work_item *work);
delayed_work sync_cmos_work = __DELAYED_WORK_INITIALIZER(sync_cmos_work, sync_cmos_clock);

// The shift rounds toward zero, so negative values decay like positive ones: -5 shifted by 1 gives
// -2, not -3.
__always_inline s64 shift_right_toward_zero(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }

template <typename T>
__always_inline T clamp_to(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

void ntp_update_frequency() {
  // tick_usec 10000 times 100000 gives 10^9 ns, which is one second. Dividing by 1000 gives a base
  // of 1000000<<32, so tick_nsec is 1000000. The maximum tick of 11000 still fits in u32.
  u64 second_length = static_cast<u64>(static_cast<u32>(static_cast<u32>(tick_usec) * 100000u)) << 32;
  second_length += static_cast<u64>(ntp_tick_adj);
  second_length += static_cast<u64>(time_freq);
  u64 new_base = second_length / intervals_per_sec;
  tick_nsec = static_cast<unsigned long>(new_base >> 32);
  // The change applies at once, not at the next second.
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

// The remainder is made non-negative, so -10 gives 86390.
s64 rem_day(s64 secs) {
  s64 r = secs % secs_per_day;
  return r < 0 ? r + secs_per_day : r;
}

// The phase offset (ns, or µs in microsecond mode) the daemon measured:
// the frequency-locked contribution after long intervals, the
// phase-locked one always, and the phase left to slew.
void ntp_update_offset(long offset_in) {
  if (!(time_status & STA_PLL)) return;
  s64 offset = offset_in;
  // In microsecond mode the offset is clamped to ±1 s and converted to ns. In either mode it is
  // then limited to ±0.5 s.
  if (!(time_status & STA_NANO)) offset = clamp_to<s64>(offset, -USEC_PER_SEC, USEC_PER_SEC) * 1000;
  offset = clamp_to<s64>(offset, -max_phase, max_phase);

  s64 now = __ktime_get_real_seconds();
  s64 secs = now - time_reftime;
  // With secs at 0, neither frequency term below adds anything, so only the phase is updated.
  if (time_status & STA_FREQHOLD) secs = 0;
  time_reftime = now;

  s64 freq_adj = 0;
  time_status &= ~STA_MODE;
  // The frequency-locked term is used when at least 256 s have passed and either STA_FLL is set or
  // more than 2048 s have passed. STA_MODE reports that this happened.
  if (!(secs < 256 || (!(time_status & STA_FLL) && secs <= 2048))) {
    time_status |= STA_MODE;
    freq_adj = (offset * (1LL << 30)) / secs;
  }
  // The phase-locked term's interval is capped at 2^(time_constant+3), which is 32 s for constant
  // 2. Because time_constant is at most 10, the exponent on the next line stays non-negative.
  secs = secs < (1LL << (time_constant + 3)) ? secs : (1LL << (time_constant + 3));
  freq_adj += (offset * secs) * (1LL << (24 - 2 * time_constant));
  time_freq = clamp_to<s64>(freq_adj + time_freq, -max_freq_scaled, max_freq_scaled);
  time_offset = (offset * (1LL << 32)) / 1000;
}

void process_adj_status(const timex *txc) {
  // Switching PLL off drops any pending leap and marks the clock unsynchronised. Switching it on
  // starts the first offset interval now.
  if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
    time_state = TIME_OK;
    time_status = STA_UNSYNC;
    ntp_next_leap_sec = leap_none;
  }
  if (!(time_status & STA_PLL) && (txc->status & STA_PLL)) time_reftime = __ktime_get_real_seconds();
  // Read-only bits are kept and all other bits are taken from the caller.
  time_status &= STA_RONLY;
  time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(const timex *txc, s32 *time_tai) {
  // The order matters: status, units and time constant are applied before the offset is processed.
  // The frequency is then recomputed once, at the end.
  if (txc->modes & ADJ_STATUS) process_adj_status(txc);
  if (txc->modes & ADJ_NANO) time_status |= STA_NANO;
  if (txc->modes & ADJ_MICRO) time_status &= ~STA_NANO;
  if (txc->modes & ADJ_FREQUENCY)
    time_freq = clamp_to<s64>(static_cast<s64>(txc->freq) * 65536000, -max_freq_scaled, max_freq_scaled);
  if (txc->modes & ADJ_MAXERROR) time_maxerror = txc->maxerror;
  if (txc->modes & ADJ_ESTERROR) time_esterror = txc->esterror;
  if (txc->modes & ADJ_TIMECONST) {
    long c = txc->constant;
    // A time constant given in microsecond mode is raised by 4 before clamping to 0..10.
    if (!(time_status & STA_NANO)) c += 4;
    time_constant = clamp_to<long>(c, 0, max_time_constant);
  }
  // ADJ_TAI reuses the constant field, and only positive values are taken.
  if ((txc->modes & ADJ_TAI) && txc->constant > 0) *time_tai = txc->constant;
  if (txc->modes & ADJ_OFFSET) ntp_update_offset(txc->offset);
  if (txc->modes & ADJ_TICK) tick_usec = txc->tick;
  if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_update_frequency();
}

// Whole ticks, rounded up, so that the delay is never shorter.
unsigned long delay_to_jiffies(const timespec64 *ts) {
  // Any nonzero nanosecond part costs a whole tick: {1 s, 1 ns} gives HZ+1.
  return static_cast<unsigned long>(ts->tv_sec) * HZ +
         static_cast<unsigned long>((ts->tv_nsec + NSEC_PER_SEC / HZ - 1) / (NSEC_PER_SEC / HZ));
}

bool may_set_time() { return capable(CAP_SYS_TIME); }

void sync_cmos_clock(work_item *) {
  // While unsynchronised, the work does not requeue itself. Only ntp_notify_cmos_timer restarts
  // the chain.
  if (time_status & STA_UNSYNC) return;
  timespec64 now;
  getnstimeofday64(&now);
  // fail stays 1 outside the window, so the next attempt is scheduled within the same second
  // instead of 659 s later.
  int fail = 1;
  s64 from_half = static_cast<s64>(now.tv_nsec) - NSEC_PER_SEC / 2;
  if (from_half < 0) from_half = -from_half;
  // Within five ticks of the half second: the persistent clock keeps
  // whole seconds set at the half.
  if (from_half <= 5 * static_cast<s64>(tick_nsec)) fail = update_persistent_clock64(now);

  timespec64 next;
  // For now.tv_nsec 600000000 this gives -100500000, and adding 10^9 makes it 899500000.
  next.tv_nsec = 499500000 - now.tv_nsec;
  if (next.tv_nsec <= 0) next.tv_nsec += NSEC_PER_SEC;
  // Success, or -ENODEV, waits 659 s. Any other failure retries sooner.
  next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
  if (next.tv_nsec >= NSEC_PER_SEC) {
    next.tv_sec++;
    next.tv_nsec -= NSEC_PER_SEC;
  }
  queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, delay_to_jiffies(&next));
}

}  // namespace

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_freq;
long tick_usec = 10000;
unsigned long tick_nsec;
s64 ntp_tick_adj;

void ntp_clear() {
  time_adjust = 0;
  time_status |= STA_UNSYNC;
  time_maxerror = max_error_us;
  time_esterror = max_error_us;
  ntp_update_frequency();
  // After the base is recomputed, tick_length is reset to it, which drops any offset or adjtime
  // contribution.
  tick_length = tick_length_base;
  time_offset = 0;
  ntp_next_leap_sec = leap_none;
}

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return tick_length; }

ktime ntp_get_next_leap() {
  // A time is returned only while an insertion is armed. A deletion, or no leap, gives KTIME_MAX.
  if (time_state == TIME_INS && (time_status & STA_INS)) return ktime_set(ntp_next_leap_sec, 0);
  return KTIME_MAX;
}

// The function returns -1 when the insertion second is reached, 1 when the deletion second is
// reached, and 0 otherwise.
int second_overflow(s64 secs) {
  int leap = 0;
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS) {
        time_state = TIME_INS;
        // The insertion is aimed at the next midnight: secs 86398 gives 86400.
        ntp_next_leap_sec = secs + secs_per_day - rem_day(secs);
      } else if (time_status & STA_DEL) {
        time_state = TIME_DEL;
        // Using secs+1 targets the last second of the day: secs 86398 gives 86399, the second to
        // delete.
        ntp_next_leap_sec = secs + secs_per_day - rem_day(secs + 1);
      }
      break;
    case TIME_INS:
      // Clearing the request before the leap second cancels it.
      if (!(time_status & STA_INS)) {
        ntp_next_leap_sec = leap_none;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = -1;
        // ntp_next_leap_sec is kept through TIME_OOP so that __do_adjtimex can recognise the leap
        // second. It is cleared one second later.
        time_state = TIME_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(time_status & STA_DEL)) {
        ntp_next_leap_sec = leap_none;
        time_state = TIME_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = 1;
        ntp_next_leap_sec = leap_none;
        time_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      ntp_next_leap_sec = leap_none;
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      // TIME_WAIT lasts until both request bits are cleared.
      if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
      break;
  }

  // The error bound grows by 500 each second. Once it passes the limit, the clock is marked
  // unsynchronised, which also stops the persistent-clock updates.
  time_maxerror += 500;
  if (time_maxerror > max_error_us) {
    time_maxerror = max_error_us;
    time_status |= STA_UNSYNC;
  }

  tick_length = tick_length_base;
  // With time constant 2, the shift is 4, so 1/16 of the remaining phase moves into this second's
  // intervals.
  s64 delta = shift_right_toward_zero(time_offset, static_cast<int>(time_constant) + 2);
  time_offset -= delta;
  tick_length += static_cast<u64>(delta);

  // A slew of 1200 becomes 700, then 200, then 0 over three seconds.
  if (time_adjust > 500) {
    time_adjust -= 500;
    tick_length += 500ULL << 32;
  } else if (time_adjust < -500) {
    time_adjust += 500;
    tick_length -= 500ULL << 32;
  } else if (time_adjust) {
    tick_length += static_cast<u64>(static_cast<s64>(time_adjust)) << 32;
    time_adjust = 0;
  }
  return leap;
}

int ntp_validate_timex(const timex *txc) {
  if (txc->modes & ADJ_ADJTIME) {
    // adjtime calls need the single-shot offset bits besides ADJ_ADJTIME. Read-only calls need no
    // capability, and modes 0 is a pure read open to any caller.
    if (!(txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_ADJTIME)) return -EINVAL;
    if (!(txc->modes & ADJ_OFFSET_READONLY) && !may_set_time()) return -EPERM;
  } else {
    if (!txc->modes) return 0;
    if (!may_set_time()) return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!may_set_time()) return -EPERM;
    // The fraction is compared as unsigned, so negative values also fail the check.
    u32 frac = static_cast<u32>(txc->time.tv_usec);
    if (txc->modes & ADJ_NANO) {
      if (frac >= static_cast<u32>(NSEC_PER_SEC)) return -EINVAL;
    } else if (frac >= static_cast<u32>(USEC_PER_SEC)) {
      return -EINVAL;
    }
  }
  return 0;
}

int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai) {
  if (txc->modes & ADJ_ADJTIME) {
    // The previous slew is returned in offset, and the new one replaces it unless the call is
    // read-only.
    long save_adjust = time_adjust;
    if (!(txc->modes & ADJ_OFFSET_READONLY)) {
      time_adjust = txc->offset;
      ntp_update_frequency();
    }
    txc->offset = static_cast<s32>(save_adjust);
  } else {
    if (txc->modes) process_adjtimex_modes(txc, time_tai);
    // This reverses the scaling in ntp_update_offset: ×1000 and >>32 give ns, and dividing by 1000
    // gives µs in microsecond mode.
    s64 off = shift_right_toward_zero(time_offset * intervals_per_sec, 32);
    if (!(time_status & STA_NANO)) off /= 1000;
    txc->offset = static_cast<s32>(off);
  }

  int result = time_state;
  // Unsynchronised or clock-error status overrides the leap state in the result.
  if (time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;

  txc->freq = static_cast<s32>(shift_right_toward_zero((time_freq >> 19) * 34359739, 32));
  txc->maxerror = static_cast<s32>(time_maxerror);
  txc->esterror = static_cast<s32>(time_esterror);
  txc->status = time_status;
  txc->constant = static_cast<s32>(time_constant);
  txc->precision = 1;
  txc->tolerance = 32768000;  // 500 ppm × 2^16
  txc->tick = static_cast<s32>(tick_usec);
  txc->tai = *time_tai;
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
  txc->time.tv_sec = static_cast<s32>(ts->tv_sec);
  txc->time.tv_usec = static_cast<s32>(ts->tv_nsec);
  if (!(time_status & STA_NANO)) txc->time.tv_usec = static_cast<s32>(ts->tv_nsec / 1000);

  // The leap second is due but the tick that applies it has not run yet.
  if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
    // The result is reported as if the pending leap had already been applied: an insertion shows
    // TIME_OOP, TAI one higher and the seconds one lower. A deletion does the reverse.
    if (time_state == TIME_INS && (time_status & STA_INS)) {
      result = TIME_OOP;
      txc->tai++;
      txc->time.tv_sec--;
    }
    if (time_state == TIME_DEL && (time_status & STA_DEL)) {
      result = TIME_WAIT;
      txc->tai--;
      txc->time.tv_sec++;
    }
    if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec) result = TIME_WAIT;
  }
  return result;
}

// A zero delay restarts the sync chain immediately.
void ntp_notify_cmos_timer() { queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0); }

int update_persistent_clock64(timespec64 now) { return update_persistent_clock(timespec64_to_timespec(now)); }

int ntp_tick_adj_setup(char *str) {
  int v;
  int err = kstrtoint(str, 0, &v);
  if (err) return err;
  // The value uses the same 2^32 scaling as time_freq. 1 is returned on success, otherwise the
  // error from kstrtoint.
  ntp_tick_adj = static_cast<s64>(v) * (1LL << 32);
  return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

void ntp_reset_for_test() {
  // Any pending sync is cancelled first, so it cannot run while the state is being reset.
  cancel_delayed_work_sync(&sync_cmos_work);
  time_state = TIME_OK;
  time_status = STA_UNSYNC;
  time_freq = 0;
  tick_usec = 10000;
  ntp_tick_adj = 0;
  // Both tick lengths are zeroed before ntp_clear, so the difference applied by
  // ntp_update_frequency starts from zero.
  tick_length = tick_length_base = 0;
  time_constant = 2;
  time_reftime = 0;
  ntp_clear();
}

}  // namespace varnu
