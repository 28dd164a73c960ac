// PLACEHOLDER for NTP clock adjustment (the next wave's NTP issue builds
// adjtimex, the phase and frequency loops and the persistent-clock sync):
// the hooks the timekeeping code calls, following the NTP rules for a
// clock nobody adjusts.  The tick length stays nominal (1 ms per interval,
// × 2^32); leap seconds follow the status bits, which only host tests set
// until adjtimex exists.
#include <varnu/printk.h>
#include <varnu/timekeeping.h>

#include "ntp_internal.h"

namespace varnu {

namespace {

constexpr s64 leap_none = 0x7fffffffffffffffLL;
constexpr s64 secs_per_day = 86400;

u64 tick_length;
u64 tick_length_base;
s64 ntp_next_leap_sec = leap_none;
int time_adjust;
s64 time_offset;
long time_maxerror = 16000000;
long time_esterror = 16000000;
long time_constant = 2;

void ntp_update_frequency() {
  // Builds the length of one second in nanoseconds × 2^32, then divides by 1000 for one 1 ms
  // interval. With the defaults, tick_usec 10000 × 100000 gives 1000000000 ns, so the base is
  // 1000000 × 2^32 before ntp_tick_adj and time_freq are added.
  u64 second_length = static_cast<u64>(static_cast<u32>(tick_usec * 100000)) << 32;
  second_length += static_cast<u64>(ntp_tick_adj);
  second_length += static_cast<u64>(time_freq);
  u64 new_base = second_length / 1000;
  // Moves tick_length by the change in base only, so any per-second correction that
  // second_overflow added on top of the old base is kept.
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

// Floor remainder, so negative times still map into 0..86399: -1 gives 86399.
s64 rem_day(s64 secs) {
  s64 r = secs % secs_per_day;
  return r < 0 ? r + secs_per_day : r;
}

}  // namespace

int time_state;
int time_status = NTP_STA_UNSYNC;
s64 time_freq;
long tick_usec = 10000;
s64 ntp_tick_adj;

void ntp_clear() {
  time_adjust = 0;
  time_status |= NTP_STA_UNSYNC;
  time_maxerror = 16000000;
  time_esterror = 16000000;
  ntp_update_frequency();
  tick_length = tick_length_base;
  time_offset = 0;
  ntp_next_leap_sec = leap_none;
}

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return tick_length; }

ktime ntp_get_next_leap() {
  if (time_state == LEAP_INS && (time_status & NTP_STA_INS)) return ktime_set(ntp_next_leap_sec, 0);
  return KTIME_MAX;
}

int second_overflow(s64 secs) {
  int leap = 0;
  switch (time_state) {
    case LEAP_OK:
      if (time_status & NTP_STA_INS) {
        time_state = LEAP_INS;
        // Insertion is armed for the next midnight: secs = 5 × 86400 + 100 gives 6 × 86400.
        ntp_next_leap_sec = secs + secs_per_day - rem_day(secs);
      } else if (time_status & NTP_STA_DEL) {
        time_state = LEAP_DEL;
        // Deletion is armed one second before midnight: with the same secs, rem_day(secs + 1) is
        // 101, giving 6 × 86400 - 1.
        ntp_next_leap_sec = secs + secs_per_day - rem_day(secs + 1);
      }
      break;
    case LEAP_INS:
      if (!(time_status & NTP_STA_INS)) {
        ntp_next_leap_sec = leap_none;
        time_state = LEAP_OK;
      } else if (secs == ntp_next_leap_sec) {
        // The return value is the whole-second step for this second: -1 on insertion, 1 on
        // deletion, 0 otherwise.
        leap = -1;
        time_state = LEAP_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case LEAP_DEL:
      if (!(time_status & NTP_STA_DEL)) {
        ntp_next_leap_sec = leap_none;
        time_state = LEAP_OK;
      } else if (secs == ntp_next_leap_sec) {
        leap = 1;
        ntp_next_leap_sec = leap_none;
        time_state = LEAP_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case LEAP_OOP:
      ntp_next_leap_sec = leap_none;
      time_state = LEAP_WAIT;
      break;
    case LEAP_WAIT:
      // Stays in LEAP_WAIT until both status bits are cleared, so a bit left set does not arm
      // another leap for the next day.
      if (!(time_status & (NTP_STA_INS | NTP_STA_DEL))) time_state = LEAP_OK;
      break;
  }

  // The error bound grows by 500 each second and is capped at 16000000. Reaching the cap marks the
  // clock unsynchronised.
  time_maxerror += 500;
  if (time_maxerror > 16000000) {
    time_maxerror = 16000000;
    time_status |= NTP_STA_UNSYNC;
  }

  tick_length = tick_length_base;
  // Takes 1/2^(time_constant + 2) of the remaining offset each second, which is 1/16 with the
  // default 2. Negative offsets are shifted as magnitudes, so both signs round toward zero.
  s64 delta = time_offset < 0 ? -((-time_offset) >> (time_constant + 2)) : time_offset >> (time_constant + 2);
  time_offset -= delta;
  tick_length += static_cast<u64>(delta);

  // At most 500 units of time_adjust are applied per second. For example, 1200 leaves 700, then
  // 200, and the third call applies those 200 and reaches 0.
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

void ntp_reset_for_test() {
  time_state = LEAP_OK;
  time_status = NTP_STA_UNSYNC;
  time_freq = 0;
  tick_usec = 10000;
  ntp_tick_adj = 0;
  // Zeroing both values first lets ntp_update_frequency inside ntp_clear rebuild tick_length from
  // nothing.
  tick_length = tick_length_base = 0;
  time_constant = 2;
  ntp_clear();
}

}  // namespace varnu
