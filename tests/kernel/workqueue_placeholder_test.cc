// Plain work items: queued at most once at a time, run in queueing order
// after the caller, taken back by cancel_work_sync, which also waits out
// a function running on the other CPU; an item that queues itself again
// runs once per round, not in a loop.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"

#include <varnu/workqueue_placeholder.h>

namespace {

using namespace varnu;
using namespace varnu::test;

struct rec_work {
  work_item work;
  std::vector<int> *log;
  int id;
  int requeue = 0;  // times it queues itself again
  int spin = 0;     // switch points inside the function
  bool started = false, finished = false;
};

void rec_fn(work_item *w) {
  rec_work *r = container_of(w, rec_work, work);
  r->started = true;
  r->log->push_back(r->id);
  for (int i = 0; i < r->spin; i++) host::yield();
  if (r->requeue > 0) {
    r->requeue--;
    EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_wq, w));
  }
  r->finished = true;
}

TEST(WorkItems, QueueOnceRunInOrderCancel) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  std::vector<int> log;
  rec_work a{.log = &log, .id = 1}, b{.log = &log, .id = 2}, c{.log = &log, .id = 3};
  for (rec_work *r : {&a, &b, &c}) INIT_WORK(&r->work, rec_fn);
  EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &a.work));
  EXPECT_FALSE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &a.work)) << "already pending";
  EXPECT_TRUE(queue_work(system_wq, &b.work));
  EXPECT_TRUE(queue_work(system_wq, &c.work));
  EXPECT_TRUE(work_pending(&b.work));
  EXPECT_TRUE(cancel_work_sync(&b.work));
  EXPECT_FALSE(work_pending(&b.work));
  EXPECT_FALSE(cancel_work_sync(&b.work)) << "idle";
  EXPECT_TRUE(log.empty()) << "never in the caller";
  ASSERT_TRUE(h.run_until([&] { return log.size() == 2; }, host::now() + 10 * MS));
  h.run_for(3 * MS);
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  EXPECT_FALSE(work_pending(&a.work));

  // Queued again from its own function: once per round, not in a loop.
  log.clear();
  a.requeue = 2;
  EXPECT_TRUE(queue_work(system_wq, &a.work));
  ASSERT_TRUE(h.run_until([&] { return log.size() == 1; }, host::now() + 10 * MS));
  EXPECT_TRUE(work_pending(&a.work));
  ASSERT_TRUE(h.run_until([&] { return log.size() == 3; }, host::now() + 10 * MS));
  EXPECT_FALSE(work_pending(&a.work));
}

TEST(WorkItems, CancelSyncWaitsOutTheRunningFunction) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    std::vector<int> log;
    rec_work w{.log = &log, .id = 1, .spin = 40};
    INIT_WORK(&w.work, rec_fn);
    // Queued from CPU 1, whose tick runs it; cancelled from CPU 0.
    h.spawn("queue", [&] { EXPECT_TRUE(queue_work(system_wq, &w.work)); }, 1);
    ASSERT_TRUE(h.run_until([&] { return w.started; }, host::now() + 20 * MS));
    EXPECT_FALSE(cancel_work_sync(&w.work)) << "running, not pending";
    EXPECT_TRUE(w.finished) << "returned only after the function finished";
    ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 20 * MS));
  }
}

}  // namespace
