// The clock-source and clock-event files as a program finds them once
// start-up has switched to the wake-up timer: the current and available
// sources, the per-CPU tick devices, and the refusals of the unbind files.
#include "host/ktest.h"
#include "ktest/sysfs_file.h"

#include <varnu/errno.h>
#include <varnu/string.h>

namespace {

using namespace varnu;
using varnu::ktest::sysfs_read;
using varnu::ktest::sysfs_write;

constexpr const char *CS = "devices/system/clocksource/clocksource0/";

KTEST(TimeSysfs, ClockSourceFiles) {
  static char buf[128];
  static char path[128];
  auto at = [](const char *dir, const char *name) {
    strscpy(path, dir, sizeof(path));
    strlcat(path, name, sizeof(path));
    return path;
  };
  KTEST_EXPECT_EQ(sysfs_read(at(CS, "current_clocksource"), buf, sizeof(buf)), 6);
  KTEST_EXPECT_EQ(strcmp(buf, "wktmr\n"), 0);
  // Every listed source a blank apart, in rating order; only the
  // wake-up timer once the tick runs one-shot (jiffies cannot).
  ssize_t n = sysfs_read(at(CS, "available_clocksource"), buf, sizeof(buf));
  KTEST_EXPECT_GT(n, 0);
  KTEST_EXPECT_TRUE(!strcmp(buf, "wktmr jiffies \n") || !strcmp(buf, "wktmr \n"));
  // The unbind file only takes writes; unknown and over-long names.
  KTEST_EXPECT_EQ(sysfs_read(at(CS, "unbind_clocksource"), buf, sizeof(buf)), -EACCES);
  KTEST_EXPECT_EQ(sysfs_write(at(CS, "unbind_clocksource"), "nosuch\n"), -ENODEV);
  KTEST_EXPECT_EQ(sysfs_write(at(CS, "unbind_clocksource"), "0123456789012345678901234567890123"), -EINVAL);
  // Naming the current source again keeps it.
  KTEST_EXPECT_EQ(sysfs_write(at(CS, "current_clocksource"), "wktmr\n"), 6);
  sysfs_read(at(CS, "current_clocksource"), buf, sizeof(buf));
  KTEST_EXPECT_EQ(strcmp(buf, "wktmr\n"), 0);
}

KTEST(TimeSysfs, ClockEventFilesPerCpu) {
  static char buf[64];
  static const char *const dirs[] = {"devices/system/clockevents/clockevent0/",
                                     "devices/system/clockevents/clockevent1/"};
  static char path[128];
  for (const char *dir : dirs) {
    strscpy(path, dir, sizeof(path));
    strlcat(path, "current_device", sizeof(path));
    KTEST_EXPECT_EQ(sysfs_read(path, buf, sizeof(buf)), 5);
    KTEST_EXPECT_EQ(strcmp(buf, "MIPS\n"), 0);
    strscpy(path, dir, sizeof(path));
    strlcat(path, "unbind_device", sizeof(path));
    // The only device of each CPU cannot be replaced.
    KTEST_EXPECT_EQ(sysfs_write(path, "MIPS\n"), -EBUSY);
    KTEST_EXPECT_EQ(sysfs_write(path, "nosuch"), -ENODEV);
    KTEST_EXPECT_EQ(sysfs_write(path, "0123456789012345678901234567890\n1"), -EINVAL);
  }
  strscpy(path, dirs[0], sizeof(path));
  strlcat(path, "current_device", sizeof(path));
  KTEST_EXPECT_EQ(sysfs_write(path, "MIPS"), -EACCES);
}

}  // namespace
