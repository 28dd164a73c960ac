// Task work: callbacks run most recent first, work queued by a callback
// runs in the same call, cancelling takes the most recent match, an
// exiting task's final run closes the queue (-ESRCH afterwards), and a
// notify kicks a task running on the other CPU only when its flag was
// clear.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched/sched_harness.h"

#include <varnu/errno.h>
#include <varnu/sched/task.h>
#include <varnu/task_work.h>

namespace {

using namespace varnu;
using namespace varnu::test;

struct item {
  task_work w;
  char name;
};

std::string ran;
item *requeue;  // queued by the next callback that runs, once

void record(task_work *w) {
  ran += container_of(w, item, w)->name;
  if (requeue) {
    item *r = requeue;
    requeue = nullptr;
    EXPECT_EQ(task_work_add(current, &r->w, false), 0);
  }
}
void other(task_work *w) { ran += static_cast<char>(container_of(w, item, w)->name - 'a' + 'A'); }

item make(char name, void (*fn)(task_work *) = record) {
  item i{};
  i.name = name;
  init_task_work(&i.w, fn);
  return i;
}

struct TaskWork : ::testing::Test {
  host::machine m{1};
  sched_harness h{m, {.two_cpus = false, .tick = false, .stoppers = false}};
  void SetUp() override {
    ran.clear();
    requeue = nullptr;
  }
  void TearDown() override { current->flags &= ~PF_EXITING; }
};

TEST_F(TaskWork, RunsMostRecentFirstAndWhatCallbacksQueue) {
  item a = make('a'), b = make('b'), c = make('c'), d = make('d');
  for (item *i : {&a, &b, &c}) EXPECT_EQ(task_work_add(current, &i->w, false), 0);
  requeue = &d;  // queued by c while the chain runs
  task_work_run();
  EXPECT_EQ(ran, "cbad");
  EXPECT_EQ(current->task_works, nullptr);
  task_work_run();  // nothing left
  EXPECT_EQ(ran, "cbad");
}

TEST_F(TaskWork, CancelTakesTheMostRecentMatch) {
  item a = make('a'), b = make('b', other), c = make('c'), d = make('d', other);
  EXPECT_EQ(task_work_cancel(current, record), nullptr) << "empty queue";
  for (item *i : {&a, &b, &c, &d}) task_work_add(current, &i->w, false);
  struct row {
    void (*fn)(task_work *);
    task_work *expect;
  };
  const row rows[] = {{record, &c.w}, {other, &d.w}, {record, &a.w}, {record, nullptr}};
  for (const row &r : rows) EXPECT_EQ(task_work_cancel(current, r.fn), r.expect);
  task_work_run();
  EXPECT_EQ(ran, "B") << "only the one left runs";
  EXPECT_EQ(task_work_cancel(current, other), nullptr);
}

TEST_F(TaskWork, TheFinalRunOfAnExitingTaskClosesTheQueue) {
  item a = make('a'), b = make('b');
  task_work_add(current, &a.w, false);
  current->flags |= PF_EXITING;
  task_work_run();
  EXPECT_EQ(ran, "a");
  EXPECT_EQ(task_work_add(current, &b.w, true), -ESRCH) << "the caller must do the work itself";
  EXPECT_FALSE(test_tsk_thread_flag(current, TIF_NOTIFY_RESUME)) << "a refused add notifies nobody";
  EXPECT_EQ(task_work_cancel(current, record), nullptr);
  task_work_run();  // closed: nothing runs, nothing breaks
  EXPECT_EQ(ran, "a");
}

TEST(TaskWorkNotify, KicksARunningTaskOnlyWhenItsFlagWasClear) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  bool stop = false, running = false;
  ktask *k = h.spawn("busy", [&] {
    smp_store_release(&running, true);
    while (!smp_load_acquire(&stop)) cpu_relax();
  }, 1);
  ASSERT_TRUE(h.run_until([&] { return smp_load_acquire(&running); }, 10 * MS));
  item a = make('a'), b = make('b'), c = make('c');
  const u64 before = host::reschedule_messages(1);
  EXPECT_EQ(task_work_add(&k->t, &a.w, false), 0);
  EXPECT_EQ(host::reschedule_messages(1), before) << "no notify, no kick";
  EXPECT_FALSE(test_tsk_thread_flag(&k->t, TIF_NOTIFY_RESUME));
  EXPECT_EQ(task_work_add(&k->t, &b.w, true), 0);
  EXPECT_TRUE(test_tsk_thread_flag(&k->t, TIF_NOTIFY_RESUME));
  EXPECT_EQ(host::reschedule_messages(1), before + 1);
  EXPECT_EQ(task_work_add(&k->t, &c.w, true), 0);
  EXPECT_EQ(host::reschedule_messages(1), before + 1) << "the flag was already set";
  // The work is the busy task's own; take it back before it ends.
  EXPECT_EQ(task_work_cancel(&k->t, record), &c.w);
  EXPECT_EQ(task_work_cancel(&k->t, record), &b.w);
  EXPECT_EQ(task_work_cancel(&k->t, record), &a.w);
  smp_store_release(&stop, true);
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
}

}  // namespace
