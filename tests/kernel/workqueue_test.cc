// Work items on real worker pools: queued at most once at a time, never run
// concurrently with themselves (a second instance goes to the pool where
// the first still runs), cancelled, flushed item by item and by colour
// generations, drained; workqueues with clamped limits, ordered ones, the
// system workqueues and their workers; concurrency management and the
// rescuer.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "wq_harness.h"

#include <varnu/smp.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// A work item that records its runs.
struct item {
  work_item work;
  std::vector<int> *log = nullptr;
  int id = 0;
  int runs = 0;
  int requeue = 0;  // times it queues itself again (on `wq`, CPU `requeue_cpu`)
  int requeue_cpu = WORK_CPU_UNBOUND;
  workqueue *wq = nullptr;
  const bool *gate = nullptr;  // blocks (sleeping) until *gate, on its first run
  int spin = 0;                // switch points inside the function
  bool running = false;
  int overlaps = 0;  // runs that started while another instance ran
  std::vector<task_struct *> ran_on;
  std::vector<unsigned> cpus;
  unsigned long started_at = 0;
  int finished = 0;
};

// Items of all kinds running at once, and the most seen.
int g_running, g_max_running;

void item_fn(work_item *w) {
  item *it = container_of(w, item, work);
  if (it->running) it->overlaps++;
  it->running = true;
  g_max_running = std::max(g_max_running, ++g_running);
  it->runs++;
  it->ran_on.push_back(current);
  it->cpus.push_back(raw_smp_processor_id());
  it->started_at = jiffies;
  if (it->log) it->log->push_back(it->id);
  if (it->requeue > 0) {
    it->requeue--;
    EXPECT_TRUE(queue_work_on(it->requeue_cpu, it->wq, w));
  }
  for (int i = 0; i < it->spin; i++) host::yield();
  if (it->gate && it->runs == 1) wq_harness::task_wait([it] { return READ_ONCE(*it->gate); });
  g_running--;
  it->finished++;
  it->running = false;
}

void init_item(item *it, int id = 0, std::vector<int> *log = nullptr) {
  it->id = id;
  it->log = log;
  INIT_WORK(&it->work, item_fn);
}

// Runs fn as a kernel task (on `cpu` when >= 0) until it returns.
bool run_task(wq_harness &w, std::function<void()> fn, int cpu = -1, u64 ms = 5000) {
  ktask *k = w.h.spawn("test", std::move(fn), cpu);
  return w.run_until([k] { return k->finished; }, ms);
}

// Making a workqueue may make threads (a rescuer, an unbound pool's
// first worker), which sleeps: it runs as a kernel task.
#define make_wq(w, ...)                                                    \
  ({                                                                        \
    workqueue *made_ = nullptr;                                             \
    EXPECT_TRUE(run_task(w, [&] { made_ = alloc_workqueue(__VA_ARGS__); })); \
    made_;                                                                  \
  })
#define make_ordered(w, ...)                                                        \
  ({                                                                                 \
    workqueue *made_ = nullptr;                                                      \
    EXPECT_TRUE(run_task(w, [&] { made_ = alloc_ordered_workqueue(__VA_ARGS__); })); \
    made_;                                                                           \
  })

void destroy(wq_harness &w, workqueue *wq) {
  ASSERT_TRUE(run_task(w, [wq] { destroy_workqueue(wq); }));
}

TEST(Workqueue, BootMakesTheSystemWorkqueuesAndTheirWorkers) {
  host::machine m(1);
  wq_harness w(m);
  EXPECT_EQ(w.thread_names(), (std::vector<std::string>{"kworker/0:0", "kworker/0:0H", "kworker/1:0", "kworker/1:0H",
                                                        "kworker/u4:0"}));
  struct {
    workqueue *wq;
    const char *name;
    unsigned flags;
    int max_active;
  } const cases[] = {
      {system_wq, "events", 0, 256},
      {system_highpri_wq, "events_highpri", WQ_HIGHPRI, 256},
      {system_long_wq, "events_long", 0, 256},
      {system_unbound_wq, "events_unbound", WQ_UNBOUND, 512},
      {system_freezable_wq, "events_freezable", WQ_FREEZABLE, 256},
      {system_power_efficient_wq, "events_power_efficient", WQ_POWER_EFFICIENT, 256},
      {system_freezable_power_efficient_wq, "events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT,
       256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.wq, nullptr);
    // The name field keeps 23 characters.
    EXPECT_EQ(std::string(c.wq->name), std::string(c.name).substr(0, WQ_NAME_LEN - 1));
    EXPECT_EQ(c.wq->flags, c.flags);
    EXPECT_EQ(c.wq->saved_max_active, c.max_active);
  }
  // Pool identifiers: CPU 0 normal and high, CPU 1 normal and high, then
  // the unbound pool of events_unbound.
  EXPECT_EQ(cpu_worker_pools[0][0].id, 0);
  EXPECT_EQ(cpu_worker_pools[0][1].id, 1);
  EXPECT_EQ(cpu_worker_pools[1][0].id, 2);
  EXPECT_EQ(cpu_worker_pools[1][1].id, 3);
  EXPECT_EQ(system_unbound_wq->dfl_pwq->pool->id, 4);
  EXPECT_EQ(cpu_worker_pools[1][1].attrs->nice, -20);

  // A work item runs on a worker of the queueing CPU's pool.
  item it;
  init_item(&it);
  EXPECT_EQ(it.work.data, WORK_STRUCT_NO_POOL);
  EXPECT_TRUE(queue_work(system_wq, &it.work));
  ASSERT_TRUE(w.run_until([&] { return it.runs == 1; }));
  EXPECT_STREQ(it.ran_on[0]->comm, "kworker/0:0");
  EXPECT_EQ(it.ran_on[0]->flags & PF_WQ_WORKER, PF_WQ_WORKER);
  // Off-queue form: the last pool's identifier, nothing pending.
  EXPECT_EQ(it.work.data, 0u << WORK_OFFQ_POOL_SHIFT);
  ASSERT_TRUE(w.run_until([&] { return !work_busy(&it.work); }));
}

TEST(Workqueue, QueueOnceRunInOrderCancel) {
  host::machine m(1);
  wq_harness w(m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}});
  std::vector<int> log;
  item a, b, c;
  init_item(&a, 1, &log);
  init_item(&b, 2, &log);
  init_item(&c, 3, &log);
  EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &a.work));
  EXPECT_FALSE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &a.work)) << "already pending";
  EXPECT_TRUE(queue_work(system_wq, &b.work));
  EXPECT_TRUE(queue_work(system_wq, &c.work));
  EXPECT_TRUE(work_pending(&b.work));
  EXPECT_EQ(work_busy(&b.work), unsigned(WORK_BUSY_PENDING));
  EXPECT_TRUE(cancel_work(&b.work));
  EXPECT_FALSE(work_pending(&b.work));
  EXPECT_FALSE(cancel_work(&b.work)) << "idle";
  EXPECT_TRUE(log.empty()) << "never in the caller";
  ASSERT_TRUE(w.run_until([&] { return log.size() == 2; }));
  w.h.run_for(3 * MS);
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  EXPECT_FALSE(work_pending(&a.work));

  // Queued again from its own function: it runs again after returning.
  log.clear();
  a.requeue = 2;
  a.wq = system_wq;
  EXPECT_TRUE(queue_work(system_wq, &a.work));
  ASSERT_TRUE(w.run_until([&] { return log.size() == 3 && !work_busy(&a.work); }));
  EXPECT_EQ(a.overlaps, 0);
}

TEST(Workqueue, CancelSyncWaitsOutTheRunningFunction) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    wq_harness w(m);
    item it;
    init_item(&it);
    it.spin = 40;
    // Queued from CPU 1, whose pool runs it; cancelled from CPU 0.
    w.h.spawn("queue", [&] { EXPECT_TRUE(queue_work(system_wq, &it.work)); }, 1);
    ASSERT_TRUE(w.run_until([&] { return it.runs == 1; })) << host::seed_line(seed);
    bool result = true, finished_first = false;
    ASSERT_TRUE(run_task(w, [&] {
      result = cancel_work_sync(&it.work);
      finished_first = !it.running;
    }, 0));
    EXPECT_FALSE(result) << "running, not pending";
    EXPECT_TRUE(finished_first) << "returned only after the function finished";
    EXPECT_EQ(it.work.data, WORK_STRUCT_NO_POOL);
    EXPECT_EQ(it.cpus, (std::vector<unsigned>{1}));
  }
}

// An item queued again while it runs goes to the pool where it runs and
// runs there after the first instance, on the same worker (collision),
// whichever CPU the second queueing asked for.
TEST(Workqueue, SecondInstanceRunsAfterTheFirstOnItsPool) {
  struct {
    const char *what;
    bool from_inside;
    int cpu;
  } const cases[] = {
      {"self-requeue asking for the other CPU", true, 1},
      {"queued again from outside on the same CPU", false, 0},
      {"queued again from outside on the other CPU", false, 1},
  };
  for (const auto &c : cases) {
    for (u32 seed : host::seeds(2)) {
      SCOPED_TRACE(c.what);
      host::machine m(seed);
      wq_harness w(m);
      bool gate = false;
      item it;
      init_item(&it);
      it.gate = &gate;
      it.wq = system_wq;
      if (c.from_inside) {
        it.requeue = 1;
        it.requeue_cpu = c.cpu;
      }
      EXPECT_TRUE(queue_work_on(0, system_wq, &it.work));
      ASSERT_TRUE(w.run_until([&] { return it.runs == 1; }));
      if (!c.from_inside) {
        EXPECT_TRUE(queue_work_on(c.cpu, system_wq, &it.work));
        EXPECT_EQ(work_busy(&it.work), unsigned(WORK_BUSY_PENDING | WORK_BUSY_RUNNING));
      }
      // The first instance sleeps: other workers run meanwhile, not it.
      w.h.run_for(5 * MS);
      EXPECT_EQ(it.runs, 1) << host::seed_line(seed);
      gate = true;
      ASSERT_TRUE(w.run_until([&] { return it.runs == 2 && !work_busy(&it.work); }));
      EXPECT_EQ(it.overlaps, 0);
      EXPECT_EQ(it.cpus, (std::vector<unsigned>{0, 0}));
      EXPECT_EQ(it.ran_on[0], it.ran_on[1]) << "the same worker";
      EXPECT_EQ(get_work_pool_id(&it.work), cpu_worker_pools[0][0].id);
    }
  }
}

// A worker blocking in an item makes the pool wake another for the next
// item; one that does not block keeps the pool to one running worker.
TEST(Workqueue, BlockingItemWakesASecondWorker) {
  host::machine m(3);
  wq_harness w(m);
  bool gate = false;
  item a, b;
  init_item(&a, 1);
  init_item(&b, 2);
  a.gate = &gate;
  EXPECT_TRUE(queue_work_on(0, system_wq, &a.work));
  EXPECT_TRUE(queue_work_on(0, system_wq, &b.work));
  ASSERT_TRUE(w.run_until([&] { return b.runs == 1; }));
  EXPECT_EQ(a.runs, 1);
  EXPECT_TRUE(a.running) << "b ran while a slept";
  EXPECT_NE(a.ran_on[0], b.ran_on[0]);
  EXPECT_EQ(b.cpus[0], 0u);
  EXPECT_EQ(std::string(b.ran_on[0]->comm).rfind("kworker/0:", 0), 0u);
  gate = true;
  ASSERT_TRUE(w.run_until([&] { return !a.running; }));
  EXPECT_GE(cpu_worker_pools[0][0].nr_workers, 2);
}

// When no worker can be made, a reclaim workqueue's rescuer runs its items
// once the mayday timer fires (10 jiffies after the manager started).
TEST(Workqueue, RescuerMakesProgressWhenWorkersCannotBeCreated) {
  host::machine m(5);
  wq_harness w(m);
  workqueue *wq = make_wq(w, "reclaim", WQ_MEM_RECLAIM, 0);
  ASSERT_NE(wq, nullptr);
  EXPECT_EQ(w.thread_names().back(), "reclaim");
  w.fail_create(true);
  item it;
  init_item(&it);
  unsigned long queued_at = jiffies;
  EXPECT_TRUE(queue_work_on(1, wq, &it.work));
  ASSERT_TRUE(w.run_until([&] { return it.runs == 1; }, 500));
  EXPECT_STREQ(it.ran_on[0]->comm, "reclaim");
  EXPECT_GE(it.started_at - queued_at, 10u);
  EXPECT_LT(it.started_at - queued_at, 1000u);
  w.fail_create(false);
  destroy(w, wq);
}

TEST(Workqueue, ConcurrentCancelSyncSecondWaitsForTheFirst) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    wq_harness w(m);
    bool gate = false;
    item it;
    init_item(&it);
    it.gate = &gate;
    EXPECT_TRUE(queue_work_on(0, system_wq, &it.work));
    ASSERT_TRUE(w.run_until([&] { return it.runs == 1; }));
    EXPECT_TRUE(queue_work_on(0, system_wq, &it.work)) << "pending again while it runs";
    bool ra = false, rb = true, b_early = true;
    ktask *a = w.h.spawn("cancel-a", [&] { ra = cancel_work_sync(&it.work); }, 0);
    ASSERT_TRUE(w.run_until([&] { return (it.work.data & (WORK_STRUCT_PWQ | WORK_OFFQ_CANCELING)) == WORK_OFFQ_CANCELING; }));
    ktask *b = w.h.spawn("cancel-b", [&] {
      rb = cancel_work_sync(&it.work);
      // Only once the first cancel is over (the two may then return in
      // either order: they run on different CPUs).
      b_early = (it.work.data & WORK_OFFQ_CANCELING) != 0;
    }, 1);
    w.h.run_for(5 * MS);
    EXPECT_FALSE(a->finished || b->finished) << "both wait for the running instance";
    gate = true;
    ASSERT_TRUE(w.run_until([&] { return a->finished && b->finished; })) << host::seed_line(seed);
    EXPECT_TRUE(ra) << "the first took the pending instance";
    EXPECT_FALSE(rb) << "the second found the item idle";
    EXPECT_FALSE(b_early) << "the second returned while the first still cancelled";
    EXPECT_EQ(it.runs, 1);
    EXPECT_EQ(it.work.data, WORK_STRUCT_NO_POOL);
  }
}

// More flushers than colours: each returns only once every item queued
// before its call finished; those beyond the colour space wait on the
// overflow list and are all released.
TEST(Workqueue, FlushColoursWithMoreFlushersThanColours) {
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    wq_harness w(m);
    workqueue *wq = make_wq(w, "flushers", 0, 0);
    ASSERT_NE(wq, nullptr);
    constexpr int N = 20;
    bool gate = false;
    item items[N];
    int entered = 0;
    std::vector<int> queue_order;
    std::vector<int> seen_missing(N, -1);
    std::vector<ktask *> flushers;
    for (int i = 0; i < N; i++) {
      init_item(&items[i], i);
      items[i].gate = &gate;
      flushers.push_back(w.h.spawn("flusher", [&, i] {
        EXPECT_TRUE(queue_work(wq, &items[i].work));
        queue_order.push_back(i);
        size_t before = queue_order.size();
        entered++;
        flush_workqueue(wq);
        // Every item queued before the call has finished.
        int missing = 0;
        for (size_t j = 0; j < before; j++)
          if (items[queue_order[j]].finished != 1) missing++;
        seen_missing[i] = missing;
      }, i % 2));
    }
    ASSERT_TRUE(w.run_until([&] { return entered == N; }));
    w.h.run_for(5 * MS);
    EXPECT_GE(wq->work_color, 0);
    EXPECT_FALSE(list_empty(&wq->flusher_overflow)) << "some flushers overflowed";
    for (ktask *f : flushers) EXPECT_FALSE(f->finished);
    gate = true;
    ASSERT_TRUE(w.run_until([&] { return std::all_of(flushers.begin(), flushers.end(),
                                                     [](ktask *f) { return f->finished; }); }))
        << host::seed_line(seed);
    for (int i = 0; i < N; i++) EXPECT_EQ(seen_missing[i], 0) << "flusher " << i;
    EXPECT_EQ(wq->flush_color, wq->work_color);
    EXPECT_EQ(wq->first_flusher, nullptr);
    destroy(w, wq);
  }
}

TEST(Workqueue, DrainWaitsForChainedItemsAndDropsOutsideOnes) {
  host::machine m(2);
  wq_harness w(m);
  workqueue *wq = make_wq(w, "drained", 0, 0);
  ASSERT_NE(wq, nullptr);
  bool gate = false;
  item self, outside;
  init_item(&self, 1);
  init_item(&outside, 2);
  self.gate = &gate;
  self.wq = wq;
  self.requeue = 2;
  EXPECT_TRUE(queue_work_on(0, wq, &self.work));
  ASSERT_TRUE(w.run_until([&] { return self.runs == 1; }));
  ktask *d = w.h.spawn("drain", [&] { drain_workqueue(wq); }, 1);
  ASSERT_TRUE(w.run_until([&] { return (wq->flags & __WQ_DRAINING) != 0; }));
  // Outside queueing during a drain: reported, dropped, left pending.
  EXPECT_TRUE(queue_work_on(0, wq, &outside.work));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  gate = true;
  ASSERT_TRUE(w.run_until([&] { return d->finished; }));
  EXPECT_EQ(self.runs, 3) << "three generations";
  EXPECT_FALSE(work_pending(&self.work));
  EXPECT_EQ(outside.runs, 0);
  EXPECT_TRUE(work_pending(&outside.work));
  EXPECT_EQ(wq->flags & __WQ_DRAINING, 0u);
  destroy(w, wq);
}

TEST(Workqueue, ActiveLimitIsClampedWithAMessage) {
  host::machine m(1);
  wq_harness w(m);
  struct {
    unsigned flags;
    int asked, want;
    bool message;
  } const cases[] = {
      {0, 0, 256, false},   {0, 1000, 512, true},         {0, -5, 1, true},  {0, 1, 1, false},
      {0, 512, 512, false}, {WQ_UNBOUND, 1000, 512, true}, {WQ_UNBOUND, 0, 256, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " asked " << c.asked);
    host::printk_clear();
    workqueue *wq = make_wq(w, "clamp", c.flags, c.asked);
    ASSERT_NE(wq, nullptr);
    EXPECT_EQ(wq->saved_max_active, c.want);
    std::string msg = "workqueue: max_active " + std::to_string(c.asked) +
                      " requested for clamp is out of range, clamping between 1 and 512";
    EXPECT_EQ(host::printk_contains(msg), c.message);
    destroy(w, wq);
  }
  workqueue *wq = make_wq(w, "%s-%d", 0, 0, "a-name-well-over-the-limit", 7);
  ASSERT_NE(wq, nullptr);
  EXPECT_STREQ(wq->name, "a-name-well-over-the-li");
  // A later change is clamped the same way.
  workqueue_set_max_active(wq, 600);
  EXPECT_EQ(wq->saved_max_active, 512);
  EXPECT_EQ(per_cpu_ptr(wq->cpu_pwqs, 0)->max_active, 512);
  destroy(w, wq);
}

TEST(Workqueue, OrderedWorkqueueRunsOneItemAtATimeInOrder) {
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    wq_harness w(m);
    workqueue *wq = make_ordered(w, "ordered", 0);
    ASSERT_NE(wq, nullptr);
    EXPECT_EQ(wq->saved_max_active, 1);
    constexpr int N = 8;
    std::vector<int> log;
    item items[N];
    g_running = g_max_running = 0;
    for (int i = 0; i < N; i++) {
      init_item(&items[i], i, &log);
      items[i].spin = 10 + 5 * (i % 3);
    }
    // Queued from both CPUs in turn.
    ktask *q = w.h.spawn("queue", [&] {
      for (int i = 0; i < N; i += 2) {
        EXPECT_TRUE(queue_work_on(0, wq, &items[i].work));
        host::yield();
      }
    }, 0);
    ASSERT_TRUE(w.run_until([&] { return q->finished; }));
    ktask *q1 = w.h.spawn("queue1", [&] {
      for (int i = 1; i < N; i += 2) EXPECT_TRUE(queue_work_on(1, wq, &items[i].work));
    }, 1);
    ASSERT_TRUE(w.run_until([&] { return q1->finished && items[N - 1].finished == 1; }));
    EXPECT_EQ(g_max_running, 1);
    // Queueing order: evens were all queued before the odds.
    EXPECT_EQ(log, (std::vector<int>{0, 2, 4, 6, 1, 3, 5, 7})) << host::seed_line(seed);
    destroy(w, wq);
  }
  // Its limit is fixed, and it cannot be registered in sysfs.
  host::machine m(1);
  wq_harness w(m);
  workqueue *wq = make_ordered(w, "ordered", 0);
  ASSERT_NE(wq, nullptr);
  workqueue_set_max_active(wq, 4);
  EXPECT_EQ(host::take_warnings().size(), 1u) << "refused";
  EXPECT_EQ(wq->saved_max_active, 1);
  destroy(w, wq);
  EXPECT_EQ(make_ordered(w, "ordered-sysfs", WQ_SYSFS), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

TEST(Workqueue, CancellingAnInactiveItemKeepsTheActiveCount) {
  host::machine m(4);
  wq_harness w(m);
  workqueue *wq = make_wq(w, "one", 0, 1);
  ASSERT_NE(wq, nullptr);
  bool gate = false;
  item a, b;
  init_item(&a, 1);
  init_item(&b, 2);
  a.gate = &gate;
  EXPECT_TRUE(queue_work_on(0, wq, &a.work));
  ASSERT_TRUE(w.run_until([&] { return a.runs == 1; }));
  EXPECT_TRUE(queue_work_on(0, wq, &b.work));
  pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, 0);
  EXPECT_TRUE(b.work.data & WORK_STRUCT_INACTIVE);
  EXPECT_TRUE(workqueue_congested(0, wq));
  EXPECT_EQ(pwq->nr_active, 1);
  EXPECT_TRUE(cancel_work(&b.work));
  EXPECT_EQ(pwq->nr_active, 1);
  EXPECT_TRUE(list_empty(&pwq->delayed_works));
  EXPECT_FALSE(workqueue_congested(0, wq));
  gate = true;
  ASSERT_TRUE(w.run_until([&] { return !a.running; }));
  w.h.run_for(5 * MS);
  EXPECT_EQ(b.runs, 0);
  EXPECT_EQ(pwq->nr_active, 0);
  destroy(w, wq);
}

struct dwork_rec {
  delayed_work dw;
  int runs = 0;
  unsigned long ran_at = 0;
};
void dwork_fn(work_item *w) {
  dwork_rec *r = container_of(to_delayed_work(w), dwork_rec, dw);
  r->runs++;
  r->ran_at = jiffies;
}

TEST(Workqueue, ModDelayedWorkQueuesOrRearms) {
  host::machine m(1);
  wq_harness w(m);
  dwork_rec r;
  INIT_DELAYED_WORK(&r.dw, dwork_fn);
  unsigned long t0 = jiffies;
  EXPECT_FALSE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &r.dw, 50)) << "idle: queued";
  EXPECT_TRUE(delayed_work_pending(&r.dw));
  EXPECT_TRUE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &r.dw, 5)) << "armed: re-armed";
  ASSERT_TRUE(w.run_until([&] { return r.runs == 1; }));
  EXPECT_GE(r.ran_at - t0, 5u);
  EXPECT_LT(r.ran_at - t0, 50u);
  // Delay 0: queued at once, no timer.
  EXPECT_FALSE(mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &r.dw, 0));
  EXPECT_FALSE(timer_pending(&r.dw.timer));
  EXPECT_TRUE(r.dw.work.data & WORK_STRUCT_PWQ);
  ASSERT_TRUE(w.run_until([&] { return r.runs == 2; }));
  // Cancelled while armed: never runs.
  EXPECT_TRUE(queue_delayed_work(system_wq, &r.dw, 10));
  EXPECT_FALSE(queue_delayed_work(system_wq, &r.dw, 10));
  bool cancelled = false;
  ASSERT_TRUE(run_task(w, [&] { cancelled = cancel_delayed_work_sync(&r.dw); }));
  EXPECT_TRUE(cancelled);
  w.h.run_for(20 * MS);
  EXPECT_EQ(r.runs, 2);
}

TEST(Workqueue, FlushWorkWaitsForThatItemOnly) {
  host::machine m(6);
  wq_harness w(m);
  workqueue *wq = make_wq(w, "serial", 0, 1);
  ASSERT_NE(wq, nullptr);
  std::vector<int> log;
  item never, items[5];
  init_item(&never);
  for (int i = 0; i < 5; i++) {
    init_item(&items[i], i, &log);
    items[i].spin = 5;
  }
  bool flushed = true;
  ASSERT_TRUE(run_task(w, [&] { flushed = flush_work(&never.work); }));
  EXPECT_FALSE(flushed) << "never queued";
  bool ret = false;
  std::vector<int> at_return;
  ASSERT_TRUE(run_task(w, [&] {
    for (int i = 0; i < 4; i++) queue_work_on(0, wq, &items[i].work);
    ret = flush_work(&items[3].work);
    at_return = log;
    queue_work_on(0, wq, &items[4].work);
  }, 0));
  EXPECT_TRUE(ret);
  EXPECT_EQ(at_return, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(w.run_until([&] { return items[4].runs == 1; }));
  destroy(w, wq);
}

TEST(Workqueue, ExecuteInProcessContext) {
  host::machine m(1);
  wq_harness w(m);
  static int runs;
  static bool in_worker;
  runs = 0;
  auto fn = [](work_item *) {
    runs++;
    in_worker = current->flags & PF_WQ_WORKER;
  };
  execute_work ew;
  int r = -1;
  ASSERT_TRUE(run_task(w, [&] { r = execute_in_process_context(fn, &ew); }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(in_worker);
  // From a timer callback (soft interrupt): queued.
  static execute_work ew2;
  static int r2;
  r2 = -1;
  timer_list t;
  setup_timer(&t, [](unsigned long f) {
    r2 = execute_in_process_context(reinterpret_cast<work_func_t>(f), &ew2);
  }, reinterpret_cast<unsigned long>(+fn));
  mod_timer(&t, jiffies + 2);
  ASSERT_TRUE(w.run_until([&] { return runs == 2; }));
  EXPECT_EQ(r2, 1);
  EXPECT_TRUE(in_worker);
  // work_on_cpu runs on a worker of that CPU.
  long res = 0;
  ASSERT_TRUE(run_task(w, [&] {
    res = work_on_cpu(1, [](void *arg) -> long { return static_cast<long>(raw_smp_processor_id()) + *static_cast<long *>(arg); }, &res);
  }, 0));
  EXPECT_EQ(res, 1);
}

}  // namespace

namespace {

// Freezing holds back new items of freezable workqueues; busy stays true
// while one still runs; thawing runs the held items in queueing order.
TEST(Workqueue, FreezingHoldsFreezableItemsUntilThawed) {
  host::machine m(2);
  wq_harness w(m);
  bool gate = false;
  std::vector<int> log;
  item running, held[3], other;
  init_item(&running, 9);
  running.gate = &gate;
  for (int i = 0; i < 3; i++) init_item(&held[i], i, &log);
  init_item(&other, 7);
  EXPECT_TRUE(queue_work_on(0, system_freezable_wq, &running.work));
  ASSERT_TRUE(w.run_until([&] { return running.runs == 1; }));
  bool busy = false;
  ASSERT_TRUE(run_task(w, [&] {
    freeze_workqueues_begin();
    busy = freeze_workqueues_busy();
  }));
  EXPECT_TRUE(busy) << "an item still runs";
  for (auto &h : held) EXPECT_TRUE(queue_work_on(1, system_freezable_wq, &h.work));
  EXPECT_TRUE(queue_work_on(1, system_wq, &other.work));
  gate = true;
  ASSERT_TRUE(w.run_until([&] { return running.finished == 1 && other.finished == 1; }));
  w.h.run_for(5 * MS);
  EXPECT_TRUE(log.empty()) << "held while frozen";
  ASSERT_TRUE(run_task(w, [&] { busy = freeze_workqueues_busy(); }));
  EXPECT_FALSE(busy);
  ASSERT_TRUE(run_task(w, [] { thaw_workqueues(); }));
  ASSERT_TRUE(w.run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
}

// Unbound workqueues with equal attributes share a pool; other attributes
// get a pool of their own, with workers at the pool's nice value; the
// global unbound mask moves every non-ordered unbound workqueue.
TEST(Workqueue, UnboundAttributesChoosePools) {
  host::machine m(3);
  wq_harness w(m);
  workqueue *a = make_wq(w, "ua", WQ_UNBOUND, 0);
  workqueue *b = make_wq(w, "ub", WQ_UNBOUND, 0);
  workqueue *o = make_ordered(w, "uo", 0);
  ASSERT_TRUE(a && b && o);
  EXPECT_EQ(a->dfl_pwq->pool, b->dfl_pwq->pool);
  EXPECT_EQ(a->dfl_pwq->pool, system_unbound_wq->dfl_pwq->pool);
  EXPECT_EQ(o->dfl_pwq->pool, a->dfl_pwq->pool) << "no-NUMA does not split pools";

  workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
  ASSERT_NE(attrs, nullptr);
  attrs->nice = -20;
  int r = -1;
  ASSERT_TRUE(run_task(w, [&] { r = apply_workqueue_attrs(b, attrs); }));
  EXPECT_EQ(r, 0);
  worker_pool *hp = b->dfl_pwq->pool;
  EXPECT_NE(hp, a->dfl_pwq->pool);
  EXPECT_EQ(hp->attrs->nice, -20);
  EXPECT_NE(std::find(w.thread_names().begin(), w.thread_names().end(), "kworker/u" + std::to_string(hp->id) + ":0"),
            w.thread_names().end());
  item it;
  init_item(&it);
  EXPECT_TRUE(queue_work(b, &it.work));
  ASSERT_TRUE(w.run_until([&] { return it.finished == 1; }));
  EXPECT_EQ(task_nice(it.ran_on[0]), -20);
  ASSERT_TRUE(run_task(w, [&] { r = apply_workqueue_attrs(o, attrs); }));
  EXPECT_EQ(r, -EINVAL) << "an ordered workqueue keeps its attributes";
  EXPECT_EQ(host::take_warnings().size(), 1u);
  free_workqueue_attrs(attrs);

  const cpumask none{{0}}, cpu1{{2}};
  EXPECT_EQ(workqueue_set_unbound_cpumask(&none), -EINVAL);
  ASSERT_TRUE(run_task(w, [&] { r = workqueue_set_unbound_cpumask(&cpu1); }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(a->dfl_pwq->pool->attrs->cpus.bits[0], 2ul);
  EXPECT_EQ(system_unbound_wq->dfl_pwq->pool->attrs->cpus.bits[0], 2ul);
  EXPECT_EQ(o->dfl_pwq->pool->attrs->cpus.bits[0], 3ul) << "ordered ones keep their pools";
  item it2;
  init_item(&it2);
  EXPECT_TRUE(queue_work_on(0, a, &it2.work));
  ASSERT_TRUE(w.run_until([&] { return it2.finished == 1; }));
  EXPECT_EQ(it2.cpus[0], 1u);
  for (workqueue *wq : {a, b, o}) destroy(w, wq);
}

}  // namespace

// A function run in task context on the chosen CPU through its bound
// worker, the caller sleeping until the result is back; a CPU that is not
// online is refused.
TEST(Workqueue, SmpCallOnCpuRunsOnThatCpuAndReturnsTheResult) {
  host::machine m(1);
  wq_harness w(m);
  static int ran_cpu;
  static task_struct *ran_in;
  ran_cpu = -1;
  ran_in = nullptr;
  int ret = 0, bad = 0, far = 0;
  ASSERT_TRUE(w.in_task([&] {
    static int value = 41;
    ret = smp_call_on_cpu(
        1,
        [](void *p) {
          ran_cpu = static_cast<int>(raw_smp_processor_id());
          ran_in = current;
          return *static_cast<int *>(p) + 1;
        },
        &value, false);
    bad = smp_call_on_cpu(nr_cpu_ids, [](void *) { return 0; }, nullptr, false);
    far = smp_call_on_cpu(~0u, [](void *) { return 0; }, nullptr, true);
  }));
  EXPECT_EQ(ret, 42);
  EXPECT_EQ(ran_cpu, 1);
  ASSERT_NE(ran_in, nullptr);
  EXPECT_STREQ(ran_in->comm, "kworker/1:0");
  EXPECT_EQ(bad, -ENXIO);
  EXPECT_EQ(far, -ENXIO);
}
