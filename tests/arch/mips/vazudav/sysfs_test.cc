// The platform's attribute files on the real driver model: the device's
// directory and file modes, the emulation counters, the chip id and
// revision from the family register, the CPU clock divider's refusals and
// the clock it shows, the standby settings, and one file per reserved
// media-memory region.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/base/dm_fixture.h"
#include "host/mmio.h"
#include "host/standins.h"

#include <mips/bmem.h>
#include <mips/cacheflush.h>
#include <mips/time.h>
#include <mips/unaligned.h>
#include <mips/vazudav.h>
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/kernfs.h>

namespace varnu {
// The cache set-up's record (processor cache code, target-only): fixed
// values the files must show.
void zzr_get_cache_info(zzr_cache_info *info) { *info = {3, 1, 1}; }
}  // namespace varnu

namespace {

using namespace varnu;
using test::dm_env;

// Prefix joined to each file name by show, store and mode, so every check addresses a file inside
// the device's own directory.
const std::string DIR = "devices/platform/vazudav/";

// Each test creates the device itself with zzr_pdev_init. SetUp resets the globals the files read:
// no reserved region, divider 1 and a 750000 kHz clock. TearDown resets the device and zeroes the
// same globals, so no test sees another's values.
class VazudavSysfs : public ::testing::Test {
 protected:
  dm_env env;
  // A 0x400-byte register bank behind the window at 0x10404000; ChipIdAndRevision writes reg(0),
  // and the chip files read back what it wrote.
  host::register_bank regs{0x400};
  host::mmio_window win{0x10404000, 0x400, &regs};
  void SetUp() override {
    memset(bmem_regions, 0, sizeof(bmem_regions));
    n_bmem_regions = 0;
    cpu_div = 1;
    // The clock cpu_khz shows at divider 1; at divider 4 it shows 750000 / 4 = 187500.
    zzr_cpu_khz = 750000;
    // Zero means no adjusted clock. Once it is nonzero it becomes the base instead, so 600000 / 4
    // = 150000.
    zzr_adj_cpu_khz = 0;
  }
  void TearDown() override {
    // Resets the device state left by zzr_pdev_init, so the next test can create the device again.
    zzr_pdev_reset_for_test();
    memset(bmem_regions, 0, sizeof(bmem_regions));
    n_bmem_regions = 0;
    cpu_div = 1;
    zzr_cpu_khz = zzr_adj_cpu_khz = 0;
  }
  static std::string show(const char *name) { return dm_env::show(DIR + name); }
  static ssize_t store(const char *name, const std::string &text) { return dm_env::store(DIR + name, text); }
  // Keeps only the permission bits. A missing node gives 0, which no listed file expects, so an
  // absent file fails its check.
  static umode_t mode(const char *name) {
    kernfs_node *kn = dm_env::at(DIR + name);
    return kn ? kn->mode & 0777 : 0;
  }
};

TEST_F(VazudavSysfs, TheDeviceAndItsFiles) {
  ASSERT_EQ(zzr_pdev_init(), 0);
  EXPECT_TRUE(dm_env::exists("devices/platform/vazudav"));
  EXPECT_EQ(dm_env::link("bus/platform/devices/vazudav"), "/devices/platform/vazudav");
  const struct {
    const char *name;
    umode_t mode;
  } files[] = {{"unaligned_fp_count", 0444}, {"rdhwr_count", 0444}, {"chip_id", 0444},         {"chip_rev", 0444},        {"ocap_partition", 0444},
               {"cfe_boardname", 0444},   {"cache_max_writeback", 0444}, {"cache_max_writethrough", 0444},
               {"cache_prefetch_enabled", 0444}, {"cpu_name", 0444}, {"cp0_config_regs", 0444},
               {"cpu_khz", 0444},         {"cp0_zzr_regs", 0444},    {"bmips4380_core_regs", 0444},
               {"cpu_div", 0644},         {"standby_flags", 0644},   {"standby_timeout", 0644},
               {"halt_mode", 0644}};
  // The streamed name tells which file had the wrong mode.
  for (const auto &f : files) EXPECT_EQ(mode(f.name), f.mode) << f.name;
  // These three values come from the fixed record {3, 1, 1} that zzr_get_cache_info returns above.
  EXPECT_EQ(show("cache_max_writeback"), "3\n");
  EXPECT_EQ(show("cache_max_writethrough"), "1\n");
  EXPECT_EQ(show("cache_prefetch_enabled"), "1\n");
  // No reserved region: no region file.
  EXPECT_FALSE(dm_env::exists(DIR + "bmem.0"));
}

// The emulation's counters as they stand, signed decimal.
TEST_F(VazudavSysfs, EmulationCounters) {
  ASSERT_EQ(zzr_pdev_init(), 0);
  // The counters are globals shared with other tests, so they are saved here and put back at the
  // end.
  const int fp = atomic_read(&zzr_unaligned_fp_count), rdhwr = atomic_read(&zzr_rdhwr_count);
  atomic_set(&zzr_unaligned_fp_count, 7);
  atomic_set(&zzr_rdhwr_count, 123456);
  EXPECT_EQ(show("unaligned_fp_count"), "7\n");
  EXPECT_EQ(show("rdhwr_count"), "123456\n");
  // Each read formats the current value, so the increment shows at once.
  atomic_inc(&zzr_rdhwr_count);
  EXPECT_EQ(show("rdhwr_count"), "123457\n");
  atomic_set(&zzr_unaligned_fp_count, fp);
  atomic_set(&zzr_rdhwr_count, rdhwr);
}

TEST_F(VazudavSysfs, ChipIdAndRevision) {
  ASSERT_EQ(zzr_pdev_init(), 0);
  const struct {
    u32 family;
    const char *id, *rev;
  } cases[] = {
      {0x73620011, "7362\n", "B1\n"},
      {0x73620010, "7362\n", "B0\n"},
      {0x07362500, "73625\n", "A0\n"},  // below 0x10000000: the id from bit 8
      {0x000076ff, "0076\n", "19F\n"},
  };
  // Traced for the first rows: the id is the top 16 bits in hex, with at least four digits (0x76
  // prints as 0076). For 0x73620011 the low byte 0x11 gives B1: the high nibble counts letters
  // from A and the low nibble is the digit. 0x10 gives B0 and 0x00 gives A0.
  for (const auto &c : cases) {
    // Labels any failure with the family value, because every case runs through the same two
    // checks.
    SCOPED_TRACE(c.family);
    regs.reg(0) = c.family;
    EXPECT_EQ(show("chip_id"), c.id);
    EXPECT_EQ(show("chip_rev"), c.rev);
  }
}

TEST_F(VazudavSysfs, CpuDividerRefusalsAndTheClock) {
  ASSERT_EQ(zzr_pdev_init(), 0);
  EXPECT_EQ(show("cpu_div"), "1\n");
  // Each text is refused with -EINVAL, and the next check shows that the divider is still 1.
  for (const char *bad : {"3", "x", "", "16"}) EXPECT_EQ(store("cpu_div", bad), -EINVAL) << bad;
  EXPECT_EQ(cpu_div, 1);
  EXPECT_EQ(show("cpu_khz"), "750000\n");
  // Set directly rather than stored; the cpu_div file and cpu_khz both read this global.
  cpu_div = 4;
  EXPECT_EQ(show("cpu_div"), "4\n");
  EXPECT_EQ(show("cpu_khz"), "187500\n");
  zzr_adj_cpu_khz = 600000;  // the clock as set, once the divider was used
  EXPECT_EQ(show("cpu_khz"), "150000\n");
}

TEST_F(VazudavSysfs, StandbySettings) {
  ASSERT_EQ(zzr_pdev_init(), 0);
  unsigned long flags = zzr_pm_standby_flags, timeout = zzr_pm_standby_timeout;
  int halt = zzr_pm_halt_mode;
  // A store returns the bytes it consumed, newline included (3 for "21\n"). The value reads back
  // as 0x21, so the text is taken as hex.
  EXPECT_EQ(store("standby_flags", "21\n"), 3);
  EXPECT_EQ(show("standby_flags"), "0x21\n");
  EXPECT_EQ(store("standby_timeout", "30"), 2);
  EXPECT_EQ(show("standby_timeout"), "30\n");
  // A nonzero mode such as 5 reads back as 1.
  EXPECT_EQ(store("halt_mode", "5"), 1);
  EXPECT_EQ(show("halt_mode"), "1\n");
  EXPECT_EQ(store("halt_mode", "0"), 1);
  EXPECT_EQ(show("halt_mode"), "0\n");
  // Non-numeric text is refused by all three files, and the halt mode keeps its last value, 0.
  for (const char *file : {"standby_flags", "standby_timeout", "halt_mode"})
    EXPECT_EQ(store(file, "zz"), -EINVAL) << file;
  EXPECT_EQ(show("halt_mode"), "0\n");
  zzr_pm_standby_flags = flags;
  zzr_pm_standby_timeout = timeout;
  zzr_pm_halt_mode = halt;
}

TEST_F(VazudavSysfs, OneFilePerReservedRegion) {
  // Regions must be in place before zzr_pdev_init, which makes one file per counted region. Each
  // file shows the first two fields as 0x plus eight hex digits.
  bmem_regions[0] = {0x10000000, 0x00400000, 1};
  bmem_regions[1] = {0x20000000, 0x01000000, 1};
  // Only n_bmem_regions entries get files, so there is no bmem.2.
  n_bmem_regions = 2;
  ASSERT_EQ(zzr_pdev_init(), 0);
  EXPECT_EQ(mode("bmem.0"), 0444);
  EXPECT_EQ(show("bmem.0"), "0x10000000 0x00400000\n");
  EXPECT_EQ(show("bmem.1"), "0x20000000 0x01000000\n");
  EXPECT_FALSE(dm_env::exists(DIR + "bmem.2"));
}

}  // namespace
