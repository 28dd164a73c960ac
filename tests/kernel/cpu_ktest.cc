// The second hardware thread through the hot-plug core's processor-side
// steps: the starting states and the first act of its idle loop on the way
// up, the dying CPU's report on the way down (the image cannot make the
// "cpuhp/1" thread yet, so the records drive the rest: ktest/cpu1.h).
#include "host/ktest.h"
#include "ktest/cpu1.h"

#include <asm/smp-ops.h>
#include <varnu/completion.h>
#include <varnu/cpuhotplug.h>
#include <varnu/smp.h>

namespace {

using namespace varnu;

KTEST(CpuHotplug, SecondCpuReachesItsIdleLoopAndReportsItsDeath) {
  if (cpu_online(1)) KTEST_EXPECT_EQ(ktest_cpu1::down(), 0);
  ktest_cpu1::prepare();
  cpuhp_state *st = cpuhp_get_state(1);
  KTEST_EXPECT_EQ(st->state, 0u);
  ktest_cpu1::start();
  KTEST_EXPECT_TRUE(cpu_online(1));
  // The idle loop's first act marks the state and completes the waiter.
  for (int i = 0; i < 1000 && !completion_done(&st->done); i++) ktest_cpu1::wait_us(10);
  KTEST_EXPECT_EQ(st->state, static_cast<unsigned>(CPUHP_AP_ONLINE_IDLE));
  KTEST_EXPECT_TRUE(try_wait_for_completion(&st->done));
  // Down: CPU 1 reports its death from its idle loop, and CPU 0 completes
  // the waiter by a cross-CPU call.
  KTEST_EXPECT_EQ(ktest_cpu1::down(), 0);
  for (int i = 0; i < 1000 && !completion_done(&st->done); i++) ktest_cpu1::wait_us(10);
  KTEST_EXPECT_TRUE(try_wait_for_completion(&st->done));
  KTEST_EXPECT_EQ(st->state, 0u);
  KTEST_EXPECT_FALSE(cpu_online(1));
}

}  // namespace
