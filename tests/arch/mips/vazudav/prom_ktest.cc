// The platform start-up on the simulated board, run with 64 MiB of RAM
// (the firmware's DRAM0_SIZE says 64): the RAM-size probe and the
// wrap-around check against real aliasing memory, the chip's system type,
// the settings from the firmware and the wake-up timer.
#include "host/ktest.h"

#include <mips/bootinfo.h>
#include <mips/processor.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

KTEST(PlatformOnTarget, RamProbeAgreesWithTheFirmware) {
  KTEST_EXPECT_NE(zzr_dram0_size_mb, 0u);
  unsigned long d0 = 0, d1 = 0;
  board_get_ram_size(&d0, &d1);
  KTEST_EXPECT_EQ(d0, zzr_dram0_size_mb > 256 ? 256 : zzr_dram0_size_mb);
}

KTEST(PlatformOnTarget, WrapProbeSeesAliasing) {
  u32 size = static_cast<u32>(zzr_dram0_size_mb << 20);
  if (size > 0x08000000) return;  // nothing aliases below 256 MiB
  KTEST_EXPECT_TRUE(zzr_wrap_probe(0, size));
  KTEST_EXPECT_TRUE(zzr_wrap_probe(0x1000, size + 0x1000));
  KTEST_EXPECT_FALSE(zzr_wrap_probe(0, size / 2));
  KTEST_EXPECT_FALSE(zzr_wrap_probe(0, 0x1000));
}

KTEST(PlatformOnTarget, SettingsFromTheFirmware) {
  KTEST_EXPECT_EQ(memcmp(get_system_type(), "ZZR7362B0 STB platform", 23), 0);
  KTEST_EXPECT_EQ(memcmp(zzr_cfe_boardname, "BOARDSIM", 9), 0);
  KTEST_EXPECT_EQ(zzr_early_uart, ZZR_UART0);
  KTEST_EXPECT_EQ(boot_mem_map.entry_count, 1);
  KTEST_EXPECT_EQ(boot_mem_map.map[0].addr, 0u);
  KTEST_EXPECT_EQ(boot_mem_map.map[0].size, static_cast<u32>(zzr_dram0_size_mb << 20));
}

KTEST(PlatformOnTarget, WakeUpTimerRuns) {
  wktmr_time t;
  wktmr_read(&t);
  KTEST_EXPECT_LT(t.pre, 27000001u);
  u32 e = 0;
  for (int i = 0; i < 1000 && !e; i++) e = wktmr_elapsed(&t);
  KTEST_EXPECT_GT(e, 0u);
}

}  // namespace
