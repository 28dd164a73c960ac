// The initcall runs of the image: one test initcall in every run and level
// records when it ran; the record runs the pre-processor-start run and the
// levels as process 1 will (the test image's one run of them), and checks
// the order.  The image's own initcalls run with them.
#include "host/ktest.h"
#include "ktest/boot_initcalls.h"

#include <varnu/init.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

char order[16];
unsigned n_ran;

int note(char c) {
  if (n_ran < sizeof(order) - 1) order[n_ran++] = c;
  return 0;
}

int ktest_ic_early() { return note('e'); }
int ktest_ic_pure() { return note('0'); }
int ktest_ic_core() { return note('1'); }
int ktest_ic_postcore() { return note('2'); }
int ktest_ic_arch() { return note('3'); }
int ktest_ic_subsys() { return note('4'); }
int ktest_ic_fs() { return note('5'); }
int ktest_ic_rootfs() { return note('r'); }
int ktest_ic_device() { return note('6'); }
int ktest_ic_late() { return note('7'); }
int ktest_ic_late_sync() { return note('s'); }

// Registered out of order on purpose: the tables decide.
late_initcall_sync(ktest_ic_late_sync);
late_initcall(ktest_ic_late);
device_initcall(ktest_ic_device);
rootfs_initcall(ktest_ic_rootfs);
fs_initcall(ktest_ic_fs);
subsys_initcall(ktest_ic_subsys);
arch_initcall(ktest_ic_arch);
postcore_initcall(ktest_ic_postcore);
core_initcall(ktest_ic_core);
pure_initcall(ktest_ic_pure);
early_initcall(ktest_ic_early);

unsigned n_after_early;

// The run is shared with the other records that need the initcalls (the
// first of them runs it); what the test initcalls recorded is kept.
KTEST(InitcallLevels, RunInOrder) {
  ktest_boot_initcalls([] { n_after_early = n_ran; });
  order[n_ran] = 0;
  KTEST_EXPECT_EQ(n_after_early, 1u);
  KTEST_EXPECT_TRUE(strcmp(order, "e012345r67s") == 0);
  KTEST_EXPECT_EQ(n_ran, 11u);
}

}  // namespace
