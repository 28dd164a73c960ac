// The run queues and the schedule loop, start-up, the idle and stop
// classes and the special scheduling calls, on the host port's two
// simulated CPUs.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

#include <varnu/diagnostics.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Checks the scheduler's start-up state, a task's run, block and wake cycle, and calling
// schedule() in atomic context. Each test builds a seeded host::machine and a sched_harness on it,
// moves simulated time forward with run_for or run_until, and then reads run-queue and task
// fields. The test body itself runs as CPU 0's idle task, which is why current is checked as
// swapper/0.
TEST(SchedCore, StartUpLeavesSwapperIdleOnEachCpu) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  rq *rq0 = cpu_rq(0), *rq1 = cpu_rq(1);
  EXPECT_EQ(rq0->curr, current);
  EXPECT_EQ(rq0->idle, current);
  EXPECT_EQ(current->sched_class, &idle_sched_class);
  EXPECT_STREQ(current->comm, "swapper/0");
  EXPECT_TRUE(current->flags & PF_IDLE);
  EXPECT_EQ(current->allowed_count, 1);
  EXPECT_EQ(rq1->idle, h.idle(1));
  EXPECT_STREQ(h.idle(1)->comm, "swapper/1");
  EXPECT_EQ(scheduler_running, 1);
  EXPECT_EQ(rq0->nr_running, 0u);
  EXPECT_EQ(rq0->online, 1);
  EXPECT_EQ(rq1->online, 1);
  // Both queues start at the floor just below the wrap.
  EXPECT_EQ(rq0->cfs.min_vruntime, 0xfffffffffff00000ull);
  // With two CPUs online the latency is 12 ms, twice the 6 ms seen with one CPU online.
  EXPECT_EQ(sysctl_sched_latency, 12000000u);
  // CPU 1 sits in its idle loop's wait.
  h.run_for(1 * MS);
  EXPECT_TRUE(host::cpu_waiting(1));
  EXPECT_EQ(rq1->curr, h.idle(1));
}

TEST(SchedCore, ACreatedTaskRunsBlocksAndTheCpuGoesIdle) {
  // Each seed gives the simulated machine a different interleaving.
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    sched_harness h(m);
    bool ran = false, resumed = false;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    bool cond = false;
    ktask *k = h.spawn("worker", [&] {
      ran = true;
      wait_event(wq, READ_ONCE(cond));
      resumed = true;
    }, 1);
    // Waits until the worker has run and blocked, leaving CPU 1 back on its idle task and waiting.
    EXPECT_TRUE(h.run_until([&] { return ran && cpu_rq(1)->curr == h.idle(1) && host::cpu_waiting(1); }, 50 * MS));
    EXPECT_EQ(k->t.state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(k->t.queued, 0);
    EXPECT_EQ(cpu_rq(1)->nr_running, 0u);
    // The condition must be set before the wake-up, or the woken wait_event would find it false
    // and sleep again.
    WRITE_ONCE(cond, true);
    wake_up(&wq);
    EXPECT_TRUE(h.run_until([&] { return k->released; }, 100 * MS));
    EXPECT_TRUE(resumed);
    EXPECT_GE(k->t.voluntary_switches, 1u);
  }
}

TEST(SchedCore, SchedulingWhileAtomicIsReportedAndSurvived) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false});
  bool back = false;
  int count_after = -1;
  ktask *k = h.spawn("atomic", [&] {
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    schedule();
    count_after = preempt_count();
    back = true;
  });
  EXPECT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_TRUE(back);
  // schedule() is expected to return with the preempt count back at zero.
  EXPECT_EQ(count_after, 0);
  char want[80];
  // The report names the task's comm and pid and prints the preempt count.
  snprintf(want, sizeof want, "BUG: scheduling while atomic: atomic/%d/0x00000200\n", k->t.pid);
  EXPECT_TRUE(host::printk_contains(want)) << host::printk_raw();
}

}  // namespace
