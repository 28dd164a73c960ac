// The CPU stoppers on the scheduler harness: stop_machine's early form,
// every CPU held with interrupts off while the function runs on the active
// ones, the function's result, a parked stopper refusing work, the
// all-CPU stops serialised, and the stop of one or two CPUs running in the
// "migration/N" threads.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/smp.h>
#include <varnu/stop_machine.h>

namespace {

using namespace varnu;
using namespace varnu::test;

struct seen {
  int runs = 0;
  unsigned cpus = 0;          // CPUs that ran the function
  bool irqs_on = false;       // it ran with interrupts enabled somewhere
  bool other_irqs_on = false; // the other CPU had interrupts enabled meanwhile
  int try_stop = 1;           // try_stop_cpus from inside the stop
  std::string comm;
};
seen s;

int record(void *ret) {
  const unsigned cpu = smp_processor_id();
  s.runs++;
  s.cpus |= 1u << cpu;
  if (!irqs_disabled()) s.irqs_on = true;
  if (host::cp0_get(1 - cpu, 12, 0) & 1) s.other_irqs_on = true;
  s.comm = current->comm;
  return *static_cast<int *>(ret) + static_cast<int>(cpu);
}

int nothing(void *) { return 0; }

int try_inside(void *) {
  s.try_stop = try_stop_cpus(cpu_online_mask, nothing, nullptr);
  return 0;
}

// Two CPUs, kthreadd, and the stoppers made by cpu_stop_init (CPU 1's
// enabled as its idle loop would on coming online).
struct StopMachine : testing::Test {
  host::machine m{1};
  sched_harness h{m, {.two_cpus = true, .tick = true, .stoppers = false}};

  void SetUp() override {
    sched_placeholders.stop_one_cpu = nullptr;
    s = {};
    h.start_kthreadd();
  }
  void start_stoppers() {
    ASSERT_TRUE(h.in_task([] {
      EXPECT_EQ(cpu_stop_init(), 0);
      stop_machine_unpark(1);
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(h.in_task([] { cpu_stop_reset_for_test(); }));
  }
};

TEST_F(StopMachine, BeforeTheThreadsRunsHereWithInterruptsOff) {
  // One CPU online, as early in the boot.
  cpumask_clear_cpu(1, &__cpu_online_mask);
  int base = 40;
  EXPECT_EQ(stop_machine(record, &base, nullptr), 40);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.cpus, 1u);
  EXPECT_FALSE(s.irqs_on);
  EXPECT_FALSE(irqs_disabled());
  cpumask_set_cpu(1, &__cpu_online_mask);
}

TEST_F(StopMachine, EveryCpuHeldWithInterruptsOffWhileTheFunctionRuns) {
  start_stoppers();
  cpumask one, both;
  cpumask_clear(&one);
  cpumask_set_cpu(1, &one);
  cpumask_copy(&both, cpu_online_mask);
  struct tcase {
    const cpumask *active;
    int runs;
    unsigned cpus;
    int ret;  // 10 + the CPU that ran last (the last non-zero result)
  } cases[] = {{nullptr, 1, 1u, 10}, {&one, 1, 2u, 11}, {&both, 2, 3u, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cpus);
    s = {};
    int ret = 0;
    ASSERT_TRUE(h.in_task([&] {
      int base = 10;
      ret = stop_machine(record, &base, c.active);
    }));
    EXPECT_EQ(s.runs, c.runs);
    EXPECT_EQ(s.cpus, c.cpus);
    EXPECT_FALSE(s.irqs_on);
    EXPECT_FALSE(s.other_irqs_on);
    if (c.ret >= 0)
      EXPECT_EQ(ret, c.ret);
    else
      EXPECT_TRUE(ret == 10 || ret == 11) << ret;
  }
}

TEST_F(StopMachine, ParkedStopperRefusesAndAllCpuStopsAreSerialised) {
  start_stoppers();
  int base = 5, ret = 0;
  ASSERT_TRUE(h.in_task([&] { stop_machine_park(1); }));
  ASSERT_TRUE(h.in_task([&] { ret = stop_one_cpu(1, record, &base); }));
  EXPECT_EQ(ret, -ENOENT);
  EXPECT_EQ(s.runs, 0);
  ASSERT_TRUE(h.in_task([&] { ret = stop_two_cpus(0, 1, record, &base); }));
  EXPECT_EQ(ret, -ENOENT);
  EXPECT_EQ(s.runs, 0);
  // Back: the stop runs in CPU 1's stopper thread.
  ASSERT_TRUE(h.in_task([&] {
    stop_machine_unpark(1);
    ret = stop_one_cpu(1, record, &base);
  }));
  EXPECT_EQ(ret, 6);
  EXPECT_EQ(s.comm, "migration/1");
  // Two CPUs stopped together: the function runs on the first one named.
  s = {};
  ASSERT_TRUE(h.in_task([&] { ret = stop_two_cpus(1, 0, record, &base); }));
  EXPECT_EQ(ret, 6);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.cpus, 2u);
  EXPECT_FALSE(s.other_irqs_on);
  // While an all-CPU stop runs, another cannot start.
  ASSERT_TRUE(h.in_task([&] { ret = stop_machine(try_inside, nullptr, nullptr); }));
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(s.try_stop, -EAGAIN);
}

}  // namespace
