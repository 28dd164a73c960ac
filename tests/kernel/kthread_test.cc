// Kernel threads: the creation hand-over through kthreadd (and its
// failures), stop, park, unpark and bind; kthread workers: queueing order,
// flush and cancel ordering, delayed items.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched/sched_harness.h"

#include <varnu/kthread.h>
#include <varnu/kthread_task_placeholder.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// A thread function that counts its runs, parks when asked and returns
// `ret` once stopped.
struct loop_arg {
  // Counts entries into the function. A thread created by these tests enters it at most once.
  int runs = 0;
  int ret = 0;
  // ~0u until the function first runs and records its CPU.
  unsigned cpu = ~0u;
};
// The state is set to interruptible before stop and park are checked again. A wake-up that comes
// between that check and schedule() therefore sets the thread running, and the sleep ends instead
// of being lost. After a park, the loop goes back to check stop first. a->ret is what kthread_stop
// hands back to the stopper.
int stoppable_loop(void *p) {
  auto *a = static_cast<loop_arg *>(p);
  a->runs++;
  a->cpu = smp_processor_id();
  while (!kthread_should_stop()) {
    if (kthread_should_park()) {
      kthread_parkme();
      continue;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop() && !kthread_should_park()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return a->ret;
}

// Fixture with two CPUs and the tick on; kthreadd is started before each test. task runs fn as a
// harness task and fails the test if it does not end within limit. wait_for advances the harness
// until pred holds or limit passes.
class Kthread : public testing::Test {
 protected:
  host::machine m{1};
  sched_harness h{m, {.two_cpus = true, .tick = true, .stoppers = false}};
  void SetUp() override { h.start_kthreadd(); }
  // fn in a task (the test body must not sleep).
  void task(std::function<void()> fn, u64 limit = 100 * MS) { ASSERT_TRUE(h.in_task(std::move(fn), limit)); }
  bool wait_for(std::function<bool()> pred, u64 limit = 50 * MS) { return h.run_until(pred, host::now() + limit); }
};

// "worker/3-a-rath" is the formatted name cut to 15 characters: 7 for "worker/", 1 for "3", 1 for
// "-", and 6 of the long argument.
TEST_F(Kthread, CreatedThreadSleepsUntilWokenThenRunsAndStops) {
  loop_arg a{.ret = 42};
  task_struct *t = nullptr;
  task([&] { t = kthread_create(stoppable_loop, &a, "worker/%d-%s", 3, "a-rather-long-name"); });
  ASSERT_FALSE(IS_ERR_OR_NULL(t));
  h.run_for(5 * MS);
  EXPECT_EQ(a.runs, 0) << "nothing runs before the wake-up";
  EXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
  EXPECT_STREQ(t->comm, "worker/3-a-rath") << "15 characters at most";
  EXPECT_EQ(t->policy, static_cast<unsigned>(SCHED_NORMAL));
  // Bits 0 and 1 are CPUs 0 and 1, the two CPUs of this harness.
  EXPECT_EQ(t->cpus_allowed.bits[0] & 3, 3u) << "allowed everywhere";
  EXPECT_EQ(kthread_data(t), &a);
  EXPECT_EQ(kthread_probe_data(t), &a);
  EXPECT_EQ(t->vfork_done, &to_kthread(t)->exited);
  ktask *kd = h.find(kthreadd_task);
  EXPECT_STREQ(kd->t.comm, "kthreadd");
  EXPECT_TRUE(kd->t.flags & PF_NOFREEZE);

  wake_up_process(t);
  // After the wake-up the function runs once and goes to sleep in its loop as interruptible.
  ASSERT_TRUE(wait_for([&] { return a.runs == 1 && t->state == TASK_INTERRUPTIBLE; }));
  int ret = 0;
  // kthread_stop returns the thread function's result, here a.ret = 42.
  task([&] { ret = kthread_stop(t); });
  EXPECT_EQ(ret, 42);
  EXPECT_EQ(a.runs, 1);
  ASSERT_TRUE(wait_for([&] { return h.all_finished(); }));
}

// A thread stopped before it was ever woken never enters its function, and kthread_stop reports
// -EINTR instead of a return value.
TEST_F(Kthread, StopBeforeTheFirstWakeNeverRunsTheFunction) {
  loop_arg a{.ret = 7};
  task_struct *t = nullptr;
  int ret = 0;
  task([&] {
    t = kthread_create(stoppable_loop, &a, "never");
    ASSERT_FALSE(IS_ERR(t));
    ret = kthread_stop(t);
  });
  EXPECT_EQ(ret, -EINTR);
  EXPECT_EQ(a.runs, 0);
  ASSERT_TRUE(wait_for([&] { return h.all_finished(); }));
}

TEST_F(Kthread, ParkUnparkAndStop) {
  loop_arg a{.ret = 5};
  task_struct *t = nullptr;
  task([&] { t = kthread_create(stoppable_loop, &a, "parky"); });
  struct kthread *kt = to_kthread(t);

  // Parked before its first run: the function waits for the unpark.
  int r1 = -1, r2 = -1;
  // The thread is parked before its first run, from a task, since parking waits.
  task([&] {
    r1 = kthread_park(t);
    r2 = kthread_park(t);  // already parked: at once
  });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(t->state, TASK_PARKED);
  EXPECT_TRUE(test_bit(KTHREAD_IS_PARKED, &kt->flags));
  // A done count of zero means the first park consumed its completion and the second park did not
  // wait on it.
  EXPECT_EQ(kt->parked.done, 0u) << "waited once, for one parking";
  EXPECT_EQ(a.runs, 0);
  wake_up_process(t);  // an ordinary wake-up does not end the parking
  h.run_for(2 * MS);
  EXPECT_EQ(t->state, TASK_PARKED);
  EXPECT_EQ(a.runs, 0);

  // Unparking lets the function start for the first time, and it then sleeps in its loop.
  kthread_unpark(t);
  ASSERT_TRUE(wait_for([&] { return a.runs == 1 && t->state == TASK_INTERRUPTIBLE; }));
  EXPECT_FALSE(test_bit(KTHREAD_IS_PARKED, &kt->flags));

  // Unparking a thread that is not parked only clears the request.
  set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
  // The park request bit is set by hand while the thread is not parked. Unparking clears it and
  // leaves the thread's state alone.
  kthread_unpark(t);
  EXPECT_FALSE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags));
  EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);

  // Parked while running its loop, then stopped while parked.
  int ret = 0;
  // This time the thread is parked from inside its running loop. Stopping it while parked returns
  // a.ret = 5 with no second run of the function.
  task([&] {
    EXPECT_EQ(kthread_park(t), 0);
    EXPECT_EQ(t->state, TASK_PARKED);
    ret = kthread_stop(t);
  });
  EXPECT_EQ(ret, 5);
  EXPECT_EQ(a.runs, 1);
  ASSERT_TRUE(wait_for([&] { return h.all_finished(); }));
}

// PF_EXITING is set only around the park and cleared again so that kthread_stop can follow. The
// park is refused with -ENOSYS and one warning.
TEST_F(Kthread, ParkingAnExitingThreadIsRefused) {
  loop_arg a;
  task_struct *t = nullptr;
  int r = 0;
  task([&] {
    t = kthread_create(stoppable_loop, &a, "exiting");
    t->flags |= PF_EXITING;
    r = kthread_park(t);
    t->flags &= ~PF_EXITING;
  });
  EXPECT_EQ(r, -ENOSYS);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  task([&] { kthread_stop(t); });
}

// Binding before the first wake-up: CPU 1 becomes mask 2 (bit 1), and the mask {1} is CPU 0 alone.
// Both binds set PF_NO_SETAFFINITY.
TEST_F(Kthread, BindBeforeTheFirstWake) {
  loop_arg a1, a2;
  task_struct *t1 = nullptr, *t2 = nullptr;
  task([&] {
    t1 = kthread_create(stoppable_loop, &a1, "b1");
    t2 = kthread_create(stoppable_loop, &a2, "b2");
  });
  kthread_bind(t1, 1);
  const cpumask only0{{1}};
  kthread_bind_mask(t2, &only0);
  EXPECT_EQ(t1->cpus_allowed.bits[0], 2u);
  EXPECT_EQ(t2->cpus_allowed.bits[0], 1u);
  EXPECT_TRUE(t1->flags & PF_NO_SETAFFINITY);
  EXPECT_TRUE(t2->flags & PF_NO_SETAFFINITY);
  wake_up_process(t1);
  wake_up_process(t2);
  ASSERT_TRUE(wait_for([&] { return a1.runs == 1 && a2.runs == 1; }));
  // Each thread's first run happens on the CPU it was bound to.
  EXPECT_EQ(a1.cpu, 1u);
  EXPECT_EQ(a2.cpu, 0u);

  // A thread that is not asleep in the expected state is left as it was.
  ASSERT_TRUE(wait_for([&] { return t1->state == TASK_INTERRUPTIBLE; }));
  // t1 now sleeps interruptible, not in the state a bind expects. The bind warns once and t1 keeps
  // mask 2.
  task([&] { kthread_bind(t1, 0); });
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(t1->cpus_allowed.bits[0], 2u);
  task([&] {
    kthread_stop(t1);
    kthread_stop(t2);
  });
}

TEST_F(Kthread, PerCpuThreadIsBoundAgainWhenUnparked) {
  loop_arg a;
  task_struct *t = nullptr;
  // "cpuhp/%u" is filled with the thread's CPU, 1, and the thread is created already bound to that
  // CPU.
  task([&] { t = kthread_create_on_cpu(stoppable_loop, &a, 1, "cpuhp/%u"); });
  ASSERT_FALSE(IS_ERR(t));
  EXPECT_STREQ(t->comm, "cpuhp/1");
  struct kthread *kt = to_kthread(t);
  EXPECT_TRUE(test_bit(KTHREAD_IS_PER_CPU, &kt->flags));
  EXPECT_EQ(kt->cpu, 1u);
  EXPECT_EQ(t->cpus_allowed.bits[0], 2u);
  task([&] { kthread_park(t); });
  // While parked its CPU went away: the thread was moved off it.
  const cpumask only0{{1}};
  // Moves the parked thread to CPU 0 alone, as if CPU 1 had gone away.
  ASSERT_EQ(set_cpus_allowed_ptr(t, &only0), 0);
  // The unpark binds a per-CPU thread back to its own CPU, so it runs on CPU 1 with mask 2 again.
  kthread_unpark(t);
  ASSERT_TRUE(wait_for([&] { return a.runs == 1; }));
  EXPECT_EQ(t->cpus_allowed.bits[0], 2u);
  EXPECT_EQ(a.cpu, 1u);
  task([&] { kthread_stop(t); });
}

// Creation failures: each leaves nothing allocated (the harness counts
// kernel objects) and no half-made thread running.
struct create_case {
  // Label for SCOPED_TRACE.
  const char *name;
  long fork_error;       // kernel_thread fails with it
  bool fail_record;      // the child cannot allocate its record
  bool fail_request;     // the creator cannot allocate the request
  bool killed;           // the creator has SIGKILL pending
  long expect;           // the error
};
// The two killed cases give -EINTR whether the fork succeeds or fails; the cleanup is left to the
// child or to kthreadd respectively.
constexpr create_case create_cases[] = {
    {"request", 0, false, true, false, -ENOMEM},
    {"record", 0, true, false, false, -ENOMEM},
    {"fork", -EAGAIN, false, false, false, -EAGAIN},
    {"killed, child frees", 0, false, false, true, -EINTR},
    {"killed, kthreadd frees", -EAGAIN, false, false, true, -EINTR},
};

TEST_F(Kthread, CreationFailures) {
  for (const create_case &c : create_cases) {
    SCOPED_TRACE(c.name);
    h.fail_forks(c.fork_error != 0);
    // The hook refuses allocations by size alone. Any other allocation of the same size as the
    // record or the request also fails during that case.
    host::set_alloc_hook([&c](size_t size) {
      if (c.fail_record && size == sizeof(struct kthread)) return false;
      if (c.fail_request && size == sizeof(kthread_create_request)) return false;
      return true;
    });
    loop_arg a;
    task_struct *t = nullptr;
    task([&] {
      // SIGKILL is pending only during the creation call, so the creator's wait is interrupted and
      // later cases start without it.
      if (c.killed) h.signal(current, true);
      t = kthread_create(stoppable_loop, &a, "doomed");
      if (c.killed) h.clear_signal(current);
    });
    ASSERT_TRUE(IS_ERR(t));
    EXPECT_EQ(PTR_ERR(t), c.expect);
    // kthreadd and any child it forked finish their part.
    ASSERT_TRUE(wait_for([&] { return h.all_finished() && list_empty(&kthread_create_list); }));
    // An extra 2 ms would let a leftover child run its function; a.runs staying 0 shows that none
    // did.
    h.run_for(2 * MS);
    EXPECT_EQ(a.runs, 0);
    // The hook is cleared after each case, and fork failures are turned off only after the whole
    // loop.
    host::set_alloc_hook(nullptr);
  }
  h.fail_forks(false);
}

// A kernel-thread flag with an unreadable or null record gives null with no warning. A task that
// is not a kernel thread gives null plus one warning.
TEST(KthreadRecord, ProbeDataToleratesAnUnreadableRecord) {
  task_struct t{};
  t.flags = PF_KTHREAD;
  t.kthread_rec = reinterpret_cast<struct kthread *>(0x1000);
  EXPECT_EQ(kthread_probe_data(&t), nullptr);
  t.kthread_rec = nullptr;
  EXPECT_EQ(kthread_probe_data(&t), nullptr);
  EXPECT_TRUE(host::take_warnings().empty());
  // Not a kernel thread: a warning, then the same answer.
  t.flags = 0;
  EXPECT_EQ(kthread_probe_data(&t), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(tsk_fork_get_node(&t), -1);
}

// --- Kthread workers ------------------------------------------------------------------

struct logged_work {
  // log_fn logs "name+" on entry and "name-" on exit, stamping ran_at with jiffies on entry.
  // Between the two it sleeps for sleep_ms, passed unchanged to schedule_timeout_uninterruptible.
  kthread_delayed_work dw;
  std::vector<std::string> *log;
  const char *name;
  int sleep_ms = 0;
  unsigned long ran_at = 0;
};
void log_fn(kthread_work *w) {
  auto *lw = container_of(w, logged_work, dw.work);
  lw->log->push_back(std::string(lw->name) + "+");
  lw->ran_at = jiffies;
  if (lw->sleep_ms) schedule_timeout_uninterruptible(lw->sleep_ms);
  lw->log->push_back(std::string(lw->name) + "-");
}

// Each test gets a worker named "kworker/t", created in SetUp. TearDown destroys the worker and
// waits for every task to end.
class KthreadWorker : public Kthread {
 protected:
  std::vector<std::string> log;
  kthread_worker *w = nullptr;
  void SetUp() override {
    Kthread::SetUp();
    task([&] { w = kthread_create_worker(0, "kworker/%s", "t"); });
    ASSERT_FALSE(IS_ERR_OR_NULL(w));
  }
  void TearDown() override {
    task([&] { kthread_destroy_worker(w); });
    ASSERT_TRUE(wait_for([&] { return h.all_finished(); }));
  }
  // Returns the item uninitialised. init then runs on the caller's own copy, because an
  // initialised work holds pointers into itself that a copy would break.
  logged_work item(const char *name, int sleep_ms = 0) {
    logged_work lw{{}, &log, name, sleep_ms};
    return lw;
  }
  void init(logged_work &lw) { kthread_init_delayed_work(&lw.dw, log_fn); }
};

TEST_F(KthreadWorker, RunsItemsInQueueingOrderOnce) {
  EXPECT_STREQ(w->task->comm, "kworker/t");
  logged_work a = item("a"), b = item("b"), c = item("c");
  init(a), init(b), init(c);
  bool q[4] = {};
  task([&] {
    q[0] = kthread_queue_work(w, &a.dw.work);
    q[1] = kthread_queue_work(w, &b.dw.work);
    // A work already on the list is refused and is not added a second time.
    q[2] = kthread_queue_work(w, &a.dw.work);  // already queued
    q[3] = kthread_queue_work(w, &c.dw.work);
    kthread_flush_worker(w);
  }, 100 * MS);
  EXPECT_TRUE(q[0] && q[1] && !q[2] && q[3]);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  // Queueing records on the work the worker it was queued to.
  EXPECT_EQ(a.dw.work.worker, w);
}

TEST_F(KthreadWorker, FlushWaitsForTheItemOnly) {
  logged_work a = item("a", 3), b = item("b", 3), idle = item("idle");
  init(a), init(b), init(idle);
  std::vector<std::string> at_flush;
  task([&] {
    kthread_flush_work(&idle.dw.work);  // never queued: at once
    kthread_queue_work(w, &idle.dw.work);
    kthread_flush_work(&idle.dw.work);
    kthread_flush_work(&idle.dw.work);  // ran already: at once
    kthread_queue_work(w, &a.dw.work);
    kthread_queue_work(w, &b.dw.work);
    // Waits only until a has finished, not for b, which is queued behind it.
    kthread_flush_work(&a.dw.work);
    at_flush = log;
    kthread_flush_worker(w);
  });
  // b may have started meanwhile, but the flush did not wait for it.
  ASSERT_GE(at_flush.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(at_flush.begin(), at_flush.begin() + 4),
            (std::vector<std::string>{"idle+", "idle-", "a+", "a-"}));
  EXPECT_EQ(std::count(at_flush.begin(), at_flush.end(), "b-"), 0);
  // After the worker flush, all three items have both their entries.
  EXPECT_EQ(log.size(), 6u);
}

TEST_F(KthreadWorker, CancelPendingAndRunningItems) {
  logged_work a = item("a", 5), b = item("b");
  init(a), init(b);
  bool cancel_running = true, cancel_pending = false, requeue = true, cancel_idle = true;
  unsigned long cancel_done_at = 0;
  task([&] {
    kthread_queue_work(w, &a.dw.work);
    kthread_queue_work(w, &b.dw.work);
    while (log.empty()) schedule_timeout_uninterruptible(1);  // a runs now
    // Another task queues a while the cancel waits for it.
    h.spawn("requeue", [&] {
      // Waits 2 ticks so that this queue lands while the cancel of a is still waiting for a's
      // 5-tick sleep.
      schedule_timeout_uninterruptible(2);
      requeue = kthread_queue_work(w, &a.dw.work);
    });
    // b is still pending behind the running a, so the cancel takes it off the list, returns true,
    // and b never runs.
    cancel_pending = kthread_cancel_work_sync(&b.dw.work);
    // a is running, not pending: the cancel returns false after waiting for the function to
    // finish.
    cancel_running = kthread_cancel_work_sync(&a.dw.work);
    cancel_done_at = jiffies;
    // Nothing is pending any more, so there is nothing to cancel.
    cancel_idle = kthread_cancel_work_sync(&a.dw.work);
    kthread_flush_worker(w);
  });
  EXPECT_TRUE(cancel_pending);
  EXPECT_FALSE(cancel_running) << "it was running, not pending";
  EXPECT_FALSE(requeue) << "queueing is refused while the cancel waits";
  EXPECT_FALSE(cancel_idle);
  // a sleeps 5 ticks after stamping ran_at, so a cancel that waited for it ends no earlier than
  // ran_at + 5.
  EXPECT_GE(cancel_done_at, a.ran_at + 5) << "the cancel waited for the function";
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-"}));
}

TEST_F(KthreadWorker, DelayedItems) {
  logged_work now = item("now"), later = item("later"), moved = item("moved"), gone = item("gone");
  init(now), init(later), init(moved), init(gone);
  unsigned long start = 0;
  bool mod_pending = false, mod_idle = true, cancel_pending = false;
  task([&] {
    start = jiffies;
    // Delay 0: on the work list at once, no timer.
    EXPECT_TRUE(kthread_queue_delayed_work(w, &now.dw, 0));
    EXPECT_FALSE(timer_pending(&now.dw.timer));
    EXPECT_TRUE(kthread_queue_delayed_work(w, &later.dw, 10));
    EXPECT_FALSE(kthread_queue_delayed_work(w, &later.dw, 1)) << "already pending";
    EXPECT_TRUE(kthread_queue_delayed_work(w, &moved.dw, 5));
    // Re-arms the pending item with a 20-tick delay and returns true because it was pending.
    mod_pending = kthread_mod_delayed_work(w, &moved.dw, 20);
    // Returns false because gone was not pending, but it still queues gone with a 30-tick delay.
    // That is why the cancel just after it returns true.
    mod_idle = kthread_mod_delayed_work(w, &gone.dw, 30);
    cancel_pending = kthread_cancel_delayed_work_sync(&gone.dw);
    // Flushing a pending delayed item waits until it ran.
    kthread_flush_work(&moved.dw.work);
  });
  EXPECT_TRUE(mod_pending);
  EXPECT_FALSE(mod_idle) << "it was never queued";
  EXPECT_TRUE(cancel_pending);
  EXPECT_EQ(log, (std::vector<std::string>{"now+", "now-", "later+", "later-", "moved+", "moved-"}));
  // A zero delay runs the item within one tick of start.
  EXPECT_LE(now.ran_at, start + 1);
  EXPECT_GE(later.ran_at, start + 10);
  EXPECT_GE(moved.ran_at, start + 20) << "the new delay counts";
  EXPECT_FALSE(timer_pending(&gone.dw.timer));
}

// A flusher waits on an item due 50 ticks later. Cancelling it after 2 ticks lets the flusher
// return well inside 5 ms, without the function ever running.
TEST_F(KthreadWorker, CancellingADelayedItemReleasesItsFlusher) {
  logged_work d = item("d");
  init(d);
  bool flushed = false, cancelled = false;
  task([&] {
    EXPECT_TRUE(kthread_queue_delayed_work(w, &d.dw, 50));
    h.spawn("flusher", [&] {
      kthread_flush_work(&d.dw.work);
      flushed = true;
    });
    schedule_timeout_uninterruptible(2);
    cancelled = kthread_cancel_delayed_work_sync(&d.dw);
  });
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(wait_for([&] { return flushed; }, 5 * MS));
  EXPECT_TRUE(log.empty());
}

struct cpu_work {
  kthread_work work;
  unsigned cpu = ~0u;
};
// Records the CPU the work runs on.
void note_cpu(kthread_work *w) { container_of(w, cpu_work, work)->cpu = smp_processor_id(); }

// A worker bound to CPU 1 runs its item there. After that, kthread_run creates and wakes a thread
// in one call, the task polls until the function has run, and stopping the thread returns a.ret =
// 3.
TEST_F(Kthread, WorkerBoundToACpuAndKthreadRun) {
  cpu_work item;
  kthread_init_work(&item.work, note_cpu);
  loop_arg a{.ret = 3};
  int ret = 0;
  task([&] {
    kthread_worker *w = kthread_create_worker_on_cpu(1, 0, "kw/%d", 1);
    ASSERT_FALSE(IS_ERR(w));
    EXPECT_STREQ(w->task->comm, "kw/1");
    EXPECT_EQ(w->task->cpus_allowed.bits[0], 2u);
    kthread_queue_work(w, &item.work);
    kthread_flush_work(&item.work);
    kthread_destroy_worker(w);
    task_struct *t = kthread_run(stoppable_loop, &a, "run%s", "ning");
    ASSERT_FALSE(IS_ERR(t));
    while (!a.runs) schedule_timeout_uninterruptible(1);
    ret = kthread_stop(t);
  });
  EXPECT_EQ(item.cpu, 1u);
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(ret, 3);
  ASSERT_TRUE(wait_for([&] { return h.all_finished(); }));
}

}  // namespace
