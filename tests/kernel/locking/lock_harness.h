// Helpers for the sleeping-lock tests: the real scheduler on the host
// port's two simulated CPUs (tests/kernel/sched/sched_harness.h), plus
// "has this task gone to sleep" and gates that hold a task at a scripted
// point until the test body opens them.
#pragma once

#include <vector>

#include "../sched/sched_harness.h"

#include <varnu/completion.h>

namespace varnu::test {

// The task sleeps (not running, off its CPU).
inline bool asleep(const ktask *k) { return READ_ONCE(k->t.state) != TASK_RUNNING && !READ_ONCE(k->t.on_cpu); }

// A point in a task's script that the test body opens.
struct gate {
  completion c;
  gate() { init_completion(&c); }
  void wait() { wait_for_completion(&c); }
  void open() { complete(&c); }
};

// Makes p a real-time task, so that it runs before every fair task queued
// on its CPU: that fixes who runs first after a wake-up.
inline void make_fifo(task_struct *p, int prio = 50) {
  sched_param sp{prio};
  EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
}

// Runs until every task of the test has finished.
inline void finish_all(sched_harness &h, u64 limit = 200 * MS) { ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, limit)); }

}  // namespace varnu::test
