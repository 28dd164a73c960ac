// The NTP state the timekeeping code and its tests share.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Leap states.
enum : int { LEAP_OK = 0, LEAP_INS = 1, LEAP_DEL = 2, LEAP_OOP = 3, LEAP_WAIT = 4 };
// Status bits.
constexpr int NTP_STA_PLL = 0x0001;
constexpr int NTP_STA_INS = 0x0010;
constexpr int NTP_STA_DEL = 0x0020;
constexpr int NTP_STA_UNSYNC = 0x0040;

extern int time_state;
extern int time_status;
// ppm × 2^32 (scaled frequency correction).
extern s64 time_freq;
// µs per user tick.
extern long tick_usec;
// ns per kernel tick (from the last frequency update).
extern unsigned long tick_nsec;
// ns per second × 2^32, from "ntp_tick_adj=".
extern s64 ntp_tick_adj;

}  // namespace varnu
