// The clock-adjustment record of adjtimex and clock_adjtime, and its mode,
// status and state values (every word 32-bit on this processor).
#pragma once

#include <varnu/capability.h>  // CAP_SYS_TIME

#include <varnu/ktime.h>
#include <varnu/types.h>

namespace varnu {

// Every word is 32-bit, so the offsets follow by counting: modes at 0, offset at 4, freq at 8,
// then 4 bytes per field up to time at 36. Its two words take 8 bytes, which puts tick at 44 and
// tai at 80.
struct timex {
  u32 modes;
  s32 offset;
  // For example, 65536 stands for 1 ppm and -32768 for -0.5 ppm.
  s32 freq;  // ppm × 2^16
  s32 maxerror;
  s32 esterror;
  s32 status;
  s32 constant;
  s32 precision;
  s32 tolerance;
  struct {
    s32 tv_sec;
    s32 tv_usec;  // ns in nanosecond mode
  } time;
  s32 tick;
  s32 ppsfreq;
  s32 jitter;
  s32 shift;
  s32 stabil;
  s32 jitcnt;
  s32 calcnt;
  s32 errcnt;
  s32 stbcnt;
  s32 tai;
  // Pads the record to 128 bytes: tai ends at 84, and 11 more words add 44.
  s32 reserved[11];
};
// These checks fail the build if a field is added, removed, reordered or resized.
static_assert(sizeof(timex) == 128, "timex is 128 bytes");
static_assert(__builtin_offsetof(timex, time) == 36, "timex.time");
static_assert(__builtin_offsetof(timex, tick) == 44, "timex.tick");
static_assert(__builtin_offsetof(timex, tai) == 80, "timex.tai");

// Mode bits.
constexpr u32 ADJ_OFFSET = 0x0001;
constexpr u32 ADJ_FREQUENCY = 0x0002;
constexpr u32 ADJ_MAXERROR = 0x0004;
constexpr u32 ADJ_ESTERROR = 0x0008;
constexpr u32 ADJ_STATUS = 0x0010;
constexpr u32 ADJ_TIMECONST = 0x0020;
constexpr u32 ADJ_TAI = 0x0080;
constexpr u32 ADJ_SETOFFSET = 0x0100;
constexpr u32 ADJ_MICRO = 0x1000;
constexpr u32 ADJ_NANO = 0x2000;
constexpr u32 ADJ_TICK = 0x4000;
constexpr u32 ADJ_ADJTIME = 0x8000;
// These are combinations, not single bits: 0x8001 is ADJ_ADJTIME with ADJ_OFFSET, and 0xa001 adds
// 0x2000 to that. ADJ_OFFSET_READONLY has the same value as ADJ_NANO, so these modes can be told
// apart only by comparing the whole modes word.
constexpr u32 ADJ_OFFSET_SINGLESHOT = 0x8001;
constexpr u32 ADJ_OFFSET_READONLY = 0x2000;
constexpr u32 ADJ_OFFSET_SS_READ = 0xa001;

// Status bits.
constexpr int STA_PLL = 0x0001;
constexpr int STA_PPSFREQ = 0x0002;
constexpr int STA_PPSTIME = 0x0004;
constexpr int STA_FLL = 0x0008;
constexpr int STA_INS = 0x0010;
constexpr int STA_DEL = 0x0020;
constexpr int STA_UNSYNC = 0x0040;
constexpr int STA_FREQHOLD = 0x0080;
constexpr int STA_PPSSIGNAL = 0x0100;
constexpr int STA_PPSJITTER = 0x0200;
constexpr int STA_PPSWANDER = 0x0400;
constexpr int STA_PPSERROR = 0x0800;
constexpr int STA_CLOCKERR = 0x1000;
constexpr int STA_NANO = 0x2000;
constexpr int STA_MODE = 0x4000;
constexpr int STA_CLK = 0x8000;
// The mask spans the eight bits from STA_PPSSIGNAL (0x0100) to STA_CLK (0x8000).
constexpr int STA_RONLY = 0xff00;  // kept across a status write

// Leap-second states.
constexpr int TIME_OK = 0;
constexpr int TIME_INS = 1;
constexpr int TIME_DEL = 2;
constexpr int TIME_OOP = 3;
constexpr int TIME_WAIT = 4;
constexpr int TIME_ERROR = 5;

int do_adjtimex(timex *txc);
int ntp_validate_timex(const timex *txc);
int __do_adjtimex(timex *txc, const timespec64 *ts, s32 *time_tai);
void ntp_notify_cmos_timer();
int update_persistent_clock64(timespec64 now);
int ntp_tick_adj_setup(char *str);

}  // namespace varnu
