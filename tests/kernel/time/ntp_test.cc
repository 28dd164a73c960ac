// The clock discipline: adjtimex's checks and mode rules, the tick length
// each second gets from the user tick, the frequency, the phase and the
// adjtime slew, and the leap-second state machine at a UTC midnight.
#include <gtest/gtest.h>

#include "host/test.h"

#include "time_undefs.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/sched_placeholders.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>

#include "../../../kernel/time/ntp_internal.h"

namespace {

using namespace varnu;
using timex = varnu::timex;  // not the C library's

constexpr u64 base_len = 1000000ULL << 32;  // 1 ms per interval, × 2^32
constexpr s64 day = 86400;

struct Ntp : ::testing::Test {
  host::machine m{1};
  timespec64 now{day * 17000 + 100, 0};
  s32 tai = 0;
  // The caller: a task acting with the boot credentials.
  task_struct self{};
  task_struct *saved_task = nullptr;
  void SetUp() override {
    ntp_reset_for_test();
    sched_placeholders = sched_placeholder_hooks{};
    saved_task = host::boot_head(0)->task;
    self.real_cred = self.cred = &init_cred;
    host::boot_head(0)->task = &self;
  }
  void TearDown() override {
    host::boot_head(0)->task = saved_task;
    sched_placeholders = sched_placeholder_hooks{};
    ntp_reset_for_test();
  }
  int adj(timex &t) {
    int r = ntp_validate_timex(&t);
    return r ? r : __do_adjtimex(&t, &now, &tai);
  }
  int adj(u32 modes, void (*fill)(timex &) = nullptr) {
    timex t{};
    t.modes = modes;
    if (fill) fill(t);
    return adj(t);
  }
  timex read() {
    timex t{};
    adj(t);
    return t;
  }
};

TEST_F(Ntp, ClearedStateAndTheBootAdjustment) {
  EXPECT_EQ(ntp_tick_length(), base_len);
  EXPECT_EQ(tick_nsec, 1000000ul);
  timex t = read();
  EXPECT_EQ(t.status, STA_UNSYNC);
  EXPECT_EQ(t.maxerror, 16000000);
  EXPECT_EQ(t.tolerance, 32768000);
  EXPECT_EQ(t.precision, 1);
  EXPECT_EQ(t.tick, 10000);
  EXPECT_EQ(t.constant, 2);
  // "ntp_tick_adj=1000": every second 1000 ns (1 ppm) longer.
  char v[] = "1000";
  EXPECT_EQ(ntp_tick_adj_setup(v), 1);
  ntp_clear();
  EXPECT_EQ(ntp_tick_length() * 1000, (1000000000ULL << 32) + (1000ULL << 32));
  char bad[] = "12x";
  ntp_tick_adj = 0;
  EXPECT_EQ(ntp_tick_adj_setup(bad), -EINVAL);
  EXPECT_EQ(ntp_tick_adj, 0);
}

TEST_F(Ntp, ValidationAndPermissions) {
  struct val_case {
    const char *name;
    u32 modes;
    s32 tick, frac;
    bool privileged;
    int ret;
  };
  static constexpr val_case cases[] = {
      {"read needs nothing", 0, 0, 0, false, 0},
      {"any mode needs the capability", ADJ_MAXERROR, 0, 0, false, -EPERM},
      {"adjtime alone", ADJ_ADJTIME, 0, 0, true, -EINVAL},
      {"adjtime slew", ADJ_OFFSET_SINGLESHOT, 0, 0, true, 0},
      {"adjtime slew unprivileged", ADJ_OFFSET_SINGLESHOT, 0, 0, false, -EPERM},
      {"adjtime read unprivileged", ADJ_OFFSET_SS_READ, 0, 0, false, 0},
      {"tick 8999", ADJ_TICK, 8999, 0, true, -EINVAL},
      {"tick 9000", ADJ_TICK, 9000, 0, true, 0},
      {"tick 11000", ADJ_TICK, 11000, 0, true, 0},
      {"tick 11001", ADJ_TICK, 11001, 0, true, -EINVAL},
      {"step µs 999999", ADJ_SETOFFSET, 0, 999999, true, 0},
      {"step µs 1000000", ADJ_SETOFFSET, 0, 1000000, true, -EINVAL},
      {"step ns 999999999", ADJ_SETOFFSET | ADJ_NANO, 0, 999999999, true, 0},
      {"step ns negative (unsigned)", ADJ_SETOFFSET | ADJ_NANO, 0, -1, true, -EINVAL},
  };
  // The caller acts with the boot credentials, less the system-time
  // capability for the unprivileged cases.
  cred acting = init_cred;
  for (const val_case &c : cases) {
    SCOPED_TRACE(c.name);
    acting.cap_effective = init_cred.cap_effective;
    if (!c.privileged) cap_lower(acting.cap_effective, CAP_SYS_TIME);
    self.cred = &acting;
    timex t{};
    t.modes = c.modes;
    t.tick = c.tick;
    t.time.tv_usec = c.frac;
    EXPECT_EQ(ntp_validate_timex(&t), c.ret);
  }
  self.cred = &init_cred;
}

TEST_F(Ntp, AdjtimeSlewRunsInFiveHundredMicrosecondSteps) {
  timex t{};
  t.modes = ADJ_OFFSET_SINGLESHOT;
  t.offset = 1200;
  adj(t);
  EXPECT_EQ(t.offset, 0) << "the previous slew";
  timex r{};
  r.modes = ADJ_OFFSET_SS_READ;
  adj(r);
  EXPECT_EQ(r.offset, 1200) << "reading leaves it";
  const u64 expect[] = {base_len + (500ULL << 32), base_len + (500ULL << 32), base_len + (200ULL << 32), base_len};
  for (u64 e : expect) {
    second_overflow(now.tv_sec++);
    EXPECT_EQ(ntp_tick_length(), e);
  }
  // A negative slew.
  t.offset = -700;
  adj(t);
  second_overflow(now.tv_sec++);
  EXPECT_EQ(ntp_tick_length(), base_len - (500ULL << 32));
  second_overflow(now.tv_sec++);
  EXPECT_EQ(ntp_tick_length(), base_len - (200ULL << 32));
}

TEST_F(Ntp, FrequencyConstantAndTickRules) {
  struct mode_case {
    const char *name;
    u32 modes;
    s32 freq, constant, tick;
    s32 out_freq, out_constant, out_tick;
  };
  static constexpr mode_case cases[] = {
      {"600 ppm clamped to 500", ADJ_FREQUENCY, 600 * 65536, 0, 0, 32768000, 2, 10000},
      {"-600 ppm clamped", ADJ_FREQUENCY, -600 * 65536, 0, 0, -32768000, 2, 10000},
      {"10 ppm", ADJ_FREQUENCY, 10 * 65536, 0, 0, 655360, 2, 10000},
      {"constant 8 in µs mode: 12 clamped to 10", ADJ_TIMECONST, 0, 8, 0, 0, 10, 10000},
      {"constant -3 in µs mode: 1", ADJ_TIMECONST, 0, -3, 0, 0, 1, 10000},
      {"constant -3 in ns mode: 0", ADJ_TIMECONST | ADJ_NANO, 0, -3, 0, 0, 0, 10000},
      {"tick 9000", ADJ_TICK, 0, 0, 9000, 0, 2, 9000},
  };
  for (const mode_case &c : cases) {
    SCOPED_TRACE(c.name);
    ntp_reset_for_test();
    timex t{};
    t.modes = c.modes;
    t.freq = c.freq;
    t.constant = c.constant;
    t.tick = c.tick;
    EXPECT_EQ(adj(t), TIME_ERROR) << "unsynchronised";
    EXPECT_EQ(t.freq, c.out_freq);
    EXPECT_EQ(t.constant, c.out_constant);
    EXPECT_EQ(t.tick, c.out_tick);
  }
  // The frequency and user tick make the interval length at once.
  ntp_reset_for_test();
  adj(ADJ_FREQUENCY, [](timex &t) { t.freq = 10 * 65536; });
  EXPECT_EQ(ntp_tick_length(), base_len + ((10000ULL << 32) / 1000));
  adj(ADJ_TICK, [](timex &t) { t.tick = 9000; });
  EXPECT_EQ(ntp_tick_length(), (static_cast<u64>(900000000u) << 32) / 1000 + ((10000ULL << 32) / 1000));
  // ntp_clear keeps the frequency, drops the slew and desynchronises.
  adj(ADJ_OFFSET_SINGLESHOT, [](timex &t) { t.offset = 5000; });
  ntp_clear();
  second_overflow(now.tv_sec);
  EXPECT_EQ(time_freq, 10LL * 1000 << 32);
  timex r = read();
  EXPECT_TRUE(r.status & STA_UNSYNC);
  EXPECT_EQ(r.maxerror, 16000000) << "the maximum error stays at its bound";
}

TEST_F(Ntp, PhaseOffsetSlewsAndStatusRules) {
  // Ignored while the phase-locked loop is off.
  adj(ADJ_OFFSET, [](timex &t) { t.offset = 400; });
  EXPECT_EQ(read().offset, 0);
  // Loop on, nanosecond mode, 100 µs offset.
  adj(ADJ_STATUS | ADJ_NANO, [](timex &t) { t.status = STA_PLL; });
  now.tv_sec += 4;
  adj(ADJ_OFFSET, [](timex &t) { t.offset = 100000; });
  timex r = read();
  EXPECT_EQ(r.offset, 100000);
  // The phase drains into the tick length by 1/16 (constant 2) a second.
  second_overflow(now.tv_sec++);
  s64 phase = ((100000LL << 32) / 1000) >> 4;
  EXPECT_EQ(ntp_tick_length(), (((1000000000ULL << 32) + static_cast<u64>(time_freq)) / 1000) + static_cast<u64>(phase));
  // Turning the loop off through the status mode resets the status and
  // drops nanosecond mode.
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_INS; });
  r = read();
  EXPECT_EQ(r.status, STA_INS) << "reset to unsynchronised, then the new bits replace it";
  EXPECT_EQ(time_state, TIME_OK);
  // Microsecond mode clamps to ±1 s before scaling.
  adj(ADJ_STATUS | ADJ_MICRO, [](timex &t) { t.status = STA_PLL; });
  adj(ADJ_OFFSET, [](timex &t) { t.offset = 3000000; });
  EXPECT_EQ(read().offset, 500000) << "clamped to 0.5 s";
}

TEST_F(Ntp, LeapInsertionAndDeletionAtMidnight) {
  host::printk_clear();
  const s64 midnight = day * 17001;
  // Insertion armed 10 s before midnight.
  now.tv_sec = midnight - 10;
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL | STA_INS; });
  EXPECT_EQ(second_overflow(now.tv_sec), 0);
  EXPECT_EQ(time_state, TIME_INS);
  EXPECT_EQ(ntp_get_next_leap(), ktime_set(midnight, 0));
  // Read at midnight before the tick applies it: one second back, TAI + 1.
  now.tv_sec = midnight;
  tai = 36;
  timex r = read();
  EXPECT_EQ(r.tai, 37);
  EXPECT_EQ(r.time.tv_sec, static_cast<s32>(midnight - 1));
  EXPECT_EQ(time_state, TIME_INS);
  for (s64 s = midnight - 9; s < midnight; s++) EXPECT_EQ(second_overflow(s), 0);
  EXPECT_EQ(second_overflow(midnight), -1);
  EXPECT_TRUE(host::printk_contains("Clock: inserting leap second 23:59:60 UTC"));
  EXPECT_EQ(time_state, TIME_OOP);
  EXPECT_EQ(second_overflow(midnight + 1), 0);
  EXPECT_EQ(time_state, TIME_WAIT);
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL; });
  second_overflow(midnight + 2);
  EXPECT_EQ(time_state, TIME_OK);

  // Deletion: 23:59:59 is skipped (the second after 23:59:58 is 00:00).
  const s64 next = midnight + day;
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL | STA_DEL; });
  second_overflow(next - 100);
  EXPECT_EQ(time_state, TIME_DEL);
  EXPECT_EQ(second_overflow(next - 2), 0);
  EXPECT_EQ(second_overflow(next - 1), 1);
  EXPECT_TRUE(host::printk_contains("Clock: deleting leap second 23:59:59 UTC"));
  EXPECT_EQ(time_state, TIME_WAIT);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
  // A request cleared before midnight disarms it.
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL; });
  second_overflow(next + 5);
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL | STA_INS; });
  second_overflow(next + 6);
  EXPECT_EQ(time_state, TIME_INS);
  adj(ADJ_STATUS, [](timex &t) { t.status = STA_PLL; });
  second_overflow(next + 7);
  EXPECT_EQ(time_state, TIME_OK);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
}

}  // namespace
