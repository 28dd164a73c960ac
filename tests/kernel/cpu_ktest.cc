// The second hardware thread through the hot-plug core, from process 1:
// cpu_down walks CPU 1 to "offline" (its per-CPU threads parked, its dead
// loop reached), cpu_up walks it back to "online" (active again, its
// hot-plug thread back), twice; the last online CPU stays.
#include "host/ktest.h"
#include "ktest/cpu1.h"

#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/kthread.h>
#include <varnu/smp.h>

namespace {

using namespace varnu;

KTEST(CpuHotplug, SecondCpuDownAndUpThroughEveryState) {
  if (!cpu_online(1)) KTEST_EXPECT_EQ(ktest_cpu1::start(), 0);
  cpuhp_state *st = cpuhp_get_state(1);
  KTEST_EXPECT_EQ(st->state, static_cast<unsigned>(CPUHP_ONLINE));
  KTEST_EXPECT_TRUE(st->thread != nullptr);
  for (int round = 0; round < 2; round++) {
    KTEST_EXPECT_EQ(ktest_cpu1::down(), 0);
    KTEST_EXPECT_EQ(st->state, static_cast<unsigned>(CPUHP_OFFLINE));
    KTEST_EXPECT_FALSE(cpu_online(1));
    KTEST_EXPECT_FALSE(cpu_active(1));
    KTEST_EXPECT_EQ(ktest_cpu1::start(), 0);
    KTEST_EXPECT_EQ(st->state, static_cast<unsigned>(CPUHP_ONLINE));
    KTEST_EXPECT_TRUE(cpu_online(1));
    KTEST_EXPECT_TRUE(cpu_active(1));
  }
  // The last online CPU cannot go.
  KTEST_EXPECT_EQ(ktest_cpu1::down(), 0);
  KTEST_EXPECT_EQ(cpu_down(0), -EBUSY);
  KTEST_EXPECT_TRUE(cpu_online(0));
  KTEST_EXPECT_EQ(ktest_cpu1::start(), 0);
}

}  // namespace
