// Character-device regions: the dynamic-major order and its exhaustion,
// overlapping minor ranges, ranges split at major boundaries with their
// undo, exact unregistration, /proc/devices lines by slot, and the open
// path through the device-number map with its module requests.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/request_module_fake.h"

#include "fs/fs_fixture.h"

#include <varnu/cdev.h>
#include <varnu/seq_file.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// Collects every name handed to request_module_fake, in call order; the fixture clears it, and the
// open test clears it again before its second failed open.
std::vector<std::string> module_requests;
// The value request_module_fake returns: -ENOENT from the fixture constructor, then 1 in the open
// test to show that a non-failing request leads to a second, major-only request.
int request_result;
int driver_opens;

// Counts calls that reach the driver, so a test can tell that opening through def_chr_fops passed
// on to driver_fops.
int driver_open(inode *, file *) {
  driver_opens++;
  return 0;
}
// Uses files_env::release_counter as release, so fe.released counts final releases of files whose
// operations were swapped to these.
const file_operations driver_fops = {.open = driver_open, .release = files_env::release_counter};

// Each test starts from chrdev_init with no majors taken and ends with chrdev_reset_for_test. In
// between, module requests go to a lambda that records the name and returns request_result.
struct CharDev : ::testing::Test {
  fs_env env;
  files_env fe{env, S_IFCHR | 0600};
  CharDev() {
    chrdev_init();
    module_requests.clear();
    request_result = -ENOENT;
    driver_opens = 0;
    request_module_fake = [](const char *name) {
      module_requests.push_back(name);
      return request_result;
    };
    host::printk_clear();
  }
  ~CharDev() override { chrdev_reset_for_test(); }

  // Formats one slot of the /proc/devices listing into a zeroed 512-byte buffer and keeps only the
  // m.count bytes written, so an empty slot gives "".
  std::string show(long slot) {
    char buf[512] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    chrdev_show(&m, slot);
    return std::string(buf, m.count);
  }
  // Asks for one minor at 0 with a dynamic major and folds the outcome into one int: the major on
  // success or the negative error, so callers compare against values like 254 or -EBUSY.
  int dynamic(const char *name = "dyn") {
    varnu::dev_t d = 0;
    int r = alloc_chrdev_region(&d, 0, 1, name);
    return r ? r : static_cast<int>(MAJOR(d));
  }
  bool warned(const std::string &text) {
    for (const auto &r : host::printk_log())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }
};

// Majors come out 254, 253, 252 and then 251 down to 234: 21 allocations with no warning. 233 and
// everything below it are still granted, but each one logs the warning. Once 1 is taken, every
// major from 1 to 254 is in use, so the call fails and the warning names major 0.
TEST_F(CharDev, DynamicMajorsComeFromTheTopAndRunOut) {
  EXPECT_EQ(dynamic("first"), 254);
  EXPECT_EQ(dynamic("second"), 253);
  varnu::dev_t d = 0;
  EXPECT_EQ(alloc_chrdev_region(&d, 7, 3, "third"), 0);
  EXPECT_EQ(d, MKDEV(252, 7));
  EXPECT_EQ(show(254), "254 first\n");
  for (int m = 251; m >= 234; m--) ASSERT_EQ(dynamic(), m);
  EXPECT_FALSE(warned("goes below"));
  EXPECT_EQ(dynamic("low"), 233);
  EXPECT_TRUE(warned("CHRDEV \"low\" major number 233 goes below the dynamic allocation range"));
  for (int m = 232; m >= 1; m--) ASSERT_EQ(dynamic(), m);
  host::printk_clear();
  EXPECT_EQ(dynamic("none"), -EBUSY);
  EXPECT_TRUE(warned("CHRDEV \"none\" major number 0 goes below the dynamic allocation range"));
}

TEST_F(CharDev, FixedMajorsShareSlotsAndTheListingIsPerSlot) {
  ASSERT_EQ(register_chrdev_region(MKDEV(300, 0), 1, "big"), 0);
  ASSERT_EQ(register_chrdev_region(MKDEV(45, 0), 1, "small"), 0);
  // 300 % 255 = 45, so both majors share slot 45; the lower major is listed first, and majors are
  // right-aligned to three columns.
  EXPECT_EQ(show(45), " 45 small\n300 big\n") << "sorted by major in slot 300 % 255";
  EXPECT_EQ(show(255), "");
  EXPECT_EQ(dynamic(), 254) << "slot 45 is taken, the top is free";
  // Names are cut to 63 characters.
  ASSERT_EQ(register_chrdev_region(MKDEV(7, 0), 1, std::string(80, 'n').c_str()), 0);
  EXPECT_EQ(show(7), "  7 " + std::string(63, 'n') + "\n");
}

// One attempted registration, checked against "a" (major 10, minors 0-9) and "b" (major 10, minors
// 20-29), with its expected result.
struct overlap_case {
  const char *what;
  unsigned major, first, count;
  int result;
};
// The fourth case, minors 15-44, covers 20-29 entirely. The fifth, minor 25 alone, lies inside it.
constexpr overlap_case overlap_cases[] = {
    {"minors 5-14 over 0-9", 10, 5, 10, -EBUSY},
    {"minors 10-19 next to 0-9", 10, 10, 10, 0},
    {"minors 0-9 of another major", 11, 0, 10, 0},
    {"the same range again", 10, 0, 10, -EBUSY},
    {"a range that swallows 20-29", 10, 15, 30, -EBUSY},
    {"one minor inside 20-29", 10, 25, 1, -EBUSY},
    {"minors 30-39 after 20-29", 10, 30, 10, 0},
};

TEST_F(CharDev, OverlappingMinorRangesAreBusy) {
  ASSERT_EQ(register_chrdev_region(MKDEV(10, 0), 10, "a"), 0);
  ASSERT_EQ(register_chrdev_region(MKDEV(10, 20), 10, "b"), 0);
  for (const overlap_case &c : overlap_cases) {
    SCOPED_TRACE(c.what);
    const int r = register_chrdev_region(MKDEV(c.major, c.first), c.count, c.what);
    EXPECT_EQ(r, c.result);
    // A success is undone at once, so every case meets only "a" and "b" and the cases do not
    // affect one another.
    if (!r) unregister_chrdev_region(MKDEV(c.major, c.first), c.count);
  }
}

TEST_F(CharDev, RangesSplitAtMajorBoundariesAndUndoOnFailure) {
  // This count covers all 1 << 20 minors of major 10 and minors 0-9 of major 11, which is why
  // minor 9 of major 11 is busy and minor 10 is free.
  const unsigned n = (1u << 20) + 10;
  ASSERT_EQ(register_chrdev_region(MKDEV(10, 0), n, "wide"), 0);
  EXPECT_EQ(show(10), " 10 wide\n");
  EXPECT_EQ(show(11), " 11 wide\n");
  EXPECT_EQ(register_chrdev_region(MKDEV(11, 9), 1, "x"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(11, 10), 1, "x"), 0);
  unregister_chrdev_region(MKDEV(11, 10), 1);
  // A count that differs from the registration's removes nothing.
  unregister_chrdev_region(MKDEV(10, 0), n - 1);
  EXPECT_EQ(show(11), " 11 wide\n");
  // The exact first and count remove both pieces, so neither slot lists "wide" afterwards.
  unregister_chrdev_region(MKDEV(10, 0), n);
  EXPECT_EQ(show(10) + show(11), "");

  // The second piece fails: the first is given back.
  ASSERT_EQ(register_chrdev_region(MKDEV(21, 3), 1, "blocker"), 0);
  // Major 20 on its own would succeed. The piece for major 21, minors 0-9, hits "blocker" at minor
  // 3, so the whole call fails and the major-20 piece is removed again.
  EXPECT_EQ(register_chrdev_region(MKDEV(20, 0), n, "wide"), -EBUSY);
  EXPECT_EQ(show(20), "");
  EXPECT_EQ(show(21), " 21 blocker\n");
}

TEST_F(CharDev, OpeningThroughTheMapSwapsInTheDriverOperations) {
  // A major of 0 asks for a dynamic one and returns it (254 here). A fixed major returns 0 on
  // success.
  const int major = __register_chrdev(0, 0, 4, "drv", &driver_fops);
  ASSERT_EQ(major, 254);
  EXPECT_EQ(__register_chrdev(200, 0, 1, "fixed", &driver_fops), 0);

  fe.ino->i_rdev = MKDEV(major, 2);
  file *f = fe.open(&def_chr_fops, FMODE_READ);
  // def_chr_fops' open finds the cdev for MKDEV(254, 2), installs driver_fops in the file and
  // calls the driver's open. It also caches the cdev in the inode, registered at the region's
  // first minor.
  ASSERT_EQ(f->f_op->open(fe.ino, f), 0);
  EXPECT_EQ(f->f_op, &driver_fops);
  EXPECT_EQ(driver_opens, 1);
  ASSERT_NE(fe.ino->i_cdev, nullptr);
  EXPECT_EQ(fe.ino->i_cdev->dev, MKDEV(major, 0));
  file *g = fe.open(&def_chr_fops, FMODE_READ);
  ASSERT_EQ(chrdev_open(fe.ino, g), 0) << "the cached cdev";
  EXPECT_TRUE(module_requests.empty());

  // Unregistered: files already open keep the device; new opens find
  // nothing after asking for a module.
  __unregister_chrdev(major, 0, 4, "drv");
  fput(g);
  // Each release only happens once task_work_run runs the deferred work, which is why fe.released
  // is checked after it.
  task_work_run();
  EXPECT_EQ(fe.released, 1);
  fput(f);
  task_work_run();
  EXPECT_EQ(fe.released, 2);
  EXPECT_EQ(fe.ino->i_cdev, nullptr) << "the released cdev let go of the inode";
  file *h = fe.open(&def_chr_fops, FMODE_READ);
  EXPECT_EQ(chrdev_open(fe.ino, h), -ENXIO);
  // With the fake returning -ENOENT, only the major-and-minor name is requested before the open
  // fails with -ENXIO.
  EXPECT_EQ(module_requests, (std::vector<std::string>{"char-major-254-2"}));
  request_result = 1;
  module_requests.clear();
  EXPECT_EQ(chrdev_open(fe.ino, h), -ENXIO);
  // With a result of 1, the major-only name is requested as well. No driver registers, so the open
  // still fails with -ENXIO.
  EXPECT_EQ(module_requests, (std::vector<std::string>{"char-major-254-2", "char-major-254"}));
  fput(h);
  __unregister_chrdev(200, 0, 1, "fixed");
}

}  // namespace
