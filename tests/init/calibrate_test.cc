// Delay-loop calibration on the host port, against a fake tick source: the
// tick counter advances every virtual millisecond and the delay loop takes
// a fixed virtual time per pass, so the measurement must find the passes per
// tick to its 8 bits of precision.  Also the preset ("lpj="), the reuse of
// a processor's own value and the one printed line.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <mips/thread_info.h>
#include <varnu/calibrate.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>

extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;

constexpr u64 TICK_NS = 1000000;  // HZ = 1000
u64 true_lpj;                      // passes of the delay loop per tick
u64 passes;

void tick() {
  jiffies++;
  host::at(host::now() + TICK_NS, tick);
}

}  // namespace

// The processor's delay loop: loops + 1 passes, taking their virtual time.
extern "C" void __delay(unsigned long loops) {
  u64 n = static_cast<u64>(loops) + 1;
  passes += n;
  varnu::host::set_time(varnu::host::now() + (n * TICK_NS + true_lpj - 1) / true_lpj);
}

namespace {

class Calibrate : public testing::Test {
 protected:
  void SetUp() override {
    loops_per_jiffy = 0;
    for (unsigned c = 0; c < NR_CPUS; c++) per_cpu(cpu_loops_per_jiffy, c) = 0;
    preset_lpj = 0;
    calibration_printed = false;
    jiffies = 0;
    passes = 0;
    host::printk_clear();
  }
  void TearDown() override { SetUp(); }
  // A tick every millisecond from 0.5 ms on, `lpj` passes per tick.
  void start_ticks(u64 lpj) {
    true_lpj = lpj;
    host::set_time_limit(10ull * 1000 * TICK_NS);
    host::at(TICK_NS / 2, tick);
  }
  int lpj_option(const char *value) {
    std::string v(value);
    for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++)
      if (!strcmp(r->name, "lpj=")) return r->handler(v.data());
    ADD_FAILURE() << "lpj= is not linked";
    return -1;
  }
};

TEST_F(Calibrate, MeasurementConvergesOnThePassesPerTick) {
  for (u64 lpj : {250000ull, 1234567ull, 50000ull, 3000000ull}) {
    SCOPED_TRACE(lpj);
    SetUp();
    host::machine m(1);
    start_ticks(lpj);
    calibrate_delay();
    // Never more than fits in a tick, and within 8 bits of precision (with
    // a pass or two of the tick edge's slack).
    u64 got = loops_per_jiffy;
    EXPECT_LE(got, lpj);
    EXPECT_GE(got, lpj - lpj / 128);
    EXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 0), got);
    // A few dozen ticks at most.
    EXPECT_LT(jiffies, 60u);
    ASSERT_FALSE(host::printk_log().empty());
    EXPECT_EQ(host::printk_log()[0].text.rfind("Calibrating delay loop... ", 0), 0u);
  }
}

TEST_F(Calibrate, PresetPrintsItsBogoMips) {
  struct {
    const char *value;
    unsigned long lpj;
    const char *bogomips;
  } cases[] = {
      {"2500000", 2500000, "5000.00 BogoMIPS (lpj=2500000)\n"},
      {"0x12d687", 1234567, "2469.13 BogoMIPS (lpj=1234567)\n"},
      {"499", 499, "0.99 BogoMIPS (lpj=499)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    SetUp();
    EXPECT_EQ(lpj_option(c.value), 1);  // consumed
    EXPECT_EQ(preset_lpj, c.lpj);
    calibrate_delay();
    EXPECT_EQ(loops_per_jiffy, c.lpj);
    EXPECT_EQ(host::printk_raw(),
              std::string(KERN_INFO "Calibrating delay loop (skipped) preset value.. " KERN_CONT) + c.bogomips);
  }
}

TEST_F(Calibrate, SecondCalibrationPrintsNothingAndEachProcessorKeepsItsValue) {
  preset_lpj = 2500000;
  calibrate_delay();
  host::printk_clear();
  // The same processor again: its own value, silently.
  preset_lpj = 1000;
  calibrate_delay();
  EXPECT_EQ(loops_per_jiffy, 2500000u);
  EXPECT_EQ(host::printk_raw(), "");
  // The second processor gets its own value and prints nothing.
  host::machine m(1);
  static thread_stack_head head1;
  head1 = {};
  head1.cpu = 1;
  m.start_cpu(1, &head1, [](void *) { calibrate_delay(); }, nullptr);
  while (!host::cpu_halted(1)) host::yield_to(1);
  EXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 1), 1000u);
  EXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 0), 2500000u);
  EXPECT_EQ(loops_per_jiffy, 1000u);  // whoever calibrated last
  EXPECT_EQ(host::printk_raw(), "");
}

TEST_F(Calibrate, AlreadyCalibratedProcessorOnFirstPrint) {
  per_cpu(cpu_loops_per_jiffy, 0) = 777;
  calibrate_delay();
  EXPECT_EQ(host::printk_raw(),
            KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU" KERN_CONT "1.55 BogoMIPS (lpj=777)\n");
}

}  // namespace
