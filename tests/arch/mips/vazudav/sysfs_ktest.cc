// The platform's attribute files as a program finds them: the chip's id
// and revision of the simulator's default chip, the CPU clock divider
// changed and read back through its file (a bad divider refused), and
// the files of the reserved media-memory regions.
#include "host/ktest.h"
#include "ktest/sysfs_file.h"

#include <mips/bmem.h>
#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace {

using namespace varnu;
using varnu::ktest::sysfs_read;
using varnu::ktest::sysfs_write;

constexpr const char *DIV = "devices/platform/vazudav/cpu_div";

KTEST(VazudavSysfs, ChipFiles) {
  static char buf[256];
  KTEST_EXPECT_EQ(sysfs_read("devices/platform/vazudav/chip_id", buf, sizeof(buf)), 5);
  KTEST_EXPECT_EQ(strcmp(buf, "7362\n"), 0);
  KTEST_EXPECT_EQ(sysfs_read("devices/platform/vazudav/chip_rev", buf, sizeof(buf)), 3);
  KTEST_EXPECT_EQ(strcmp(buf, "B0\n"), 0);
  // Fifteen words of the core register block, the last one ending the line.
  ssize_t n = sysfs_read("devices/platform/vazudav/bmips4380_core_regs", buf, sizeof(buf));
  KTEST_EXPECT_EQ(n, 15 * 11);
  KTEST_EXPECT_EQ(strncmp(buf, "0x", 2), 0);
  KTEST_EXPECT_EQ(buf[n > 0 ? n - 1 : 0], '\n');
}

KTEST(VazudavSysfs, CpuDividerThroughItsFile) {
  static char buf[16];
  static char khz[32];
  KTEST_EXPECT_EQ(sysfs_read(DIV, buf, sizeof(buf)), 2);
  KTEST_EXPECT_EQ(strcmp(buf, "1\n"), 0);
  KTEST_EXPECT_EQ(sysfs_write(DIV, "3"), -EINVAL);
  KTEST_EXPECT_EQ(sysfs_write(DIV, "x"), -EINVAL);
  KTEST_EXPECT_EQ(cpu_div, 1);
  // Every CPU runs the speed change; the file and the clock follow.
  KTEST_EXPECT_EQ(sysfs_write(DIV, "4\n"), 2);
  KTEST_EXPECT_EQ(cpu_div, 4);
  sysfs_read(DIV, buf, sizeof(buf));
  KTEST_EXPECT_EQ(strcmp(buf, "4\n"), 0);
  static char want[32];
  snprintf(want, sizeof(want), "%lu\n", zzr_cpu_khz / 4);
  sysfs_read("devices/platform/vazudav/cpu_khz", khz, sizeof(khz));
  KTEST_EXPECT_EQ(strcmp(khz, want), 0);
  KTEST_EXPECT_EQ(sysfs_write(DIV, "1"), 1);
  sysfs_read(DIV, buf, sizeof(buf));
  KTEST_EXPECT_EQ(strcmp(buf, "1\n"), 0);
}

KTEST(VazudavSysfs, ReservedMemoryFiles) {
  static char path[64], buf[64], want[64];
  unsigned long addr, size;
  int n = 0;
  for (; n < static_cast<int>(MAX_BMEM_REGIONS) && !bmem_region_info(n, &addr, &size); n++) {
    snprintf(path, sizeof(path), "devices/platform/vazudav/bmem.%d", n);
    snprintf(want, sizeof(want), "0x%08lx 0x%08lx\n", addr, size);
    KTEST_EXPECT_EQ(sysfs_read(path, buf, sizeof(buf)), 22);
    KTEST_EXPECT_EQ(strcmp(buf, want), 0);
  }
  // No file past the last region.
  snprintf(path, sizeof(path), "devices/platform/vazudav/bmem.%d", n);
  KTEST_EXPECT_EQ(sysfs_read(path, buf, sizeof(buf)), -ENOENT);
}

}  // namespace
