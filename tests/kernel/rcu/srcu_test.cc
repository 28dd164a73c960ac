// Sleepable RCU: start values and the counter wrap, reader counts that move
// between CPUs, grace periods that wait for sleeping readers (and only for
// those that started before), call_srcu order, batching and srcu_barrier,
// the expedited and normal waits, and the failure paths of set-up and
// clean-up.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include "../sched/sched_harness.h"
#include "../wq_harness.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/percpu.h>
#include <varnu/rcutree.h>
#include <varnu/srcu.h>

DEFINE_SRCU(srcu_test_public);
DEFINE_STATIC_SRCU(srcu_test_wrap);

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::sched_harness;
using varnu::test::wq_harness;

constexpr u64 US = 1000;

unsigned long lock_count(srcu_struct *sp, unsigned cpu, int idx) { return per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]; }
unsigned long seq_count(srcu_struct *sp, unsigned cpu, int idx) { return per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]; }

bool idle(srcu_struct *sp) {
  return !sp->running && sp->batch_queue.head == nullptr && sp->batch_check0.head == nullptr &&
         sp->batch_check1.head == nullptr && sp->batch_done.head == nullptr && !delayed_work_pending(&sp->work);
}

// A domain set up for one test and freed after it.
struct domain {
  srcu_struct s{};
  domain() { EXPECT_EQ(init_srcu_struct(&s), 0); }
  ~domain() { cleanup_srcu_struct(&s); }
};

// Static domains start 300 grace periods before the counter wraps; a
// dynamically set up one starts at 0.  A wait on an idle domain without
// readers flips once, does all the work in the waiter (it never sleeps:
// there is no scheduler here) and leaves the domain idle.
TEST(Srcu, StartValuesAndTheIdleWait) {
  domain d;
  struct {
    const char *name;
    srcu_struct *sp;
    unsigned long start;
  } const cases[] = {
      {"init_srcu_struct", &d.s, 0},
      {"DEFINE_SRCU", &srcu_test_public, 0xFFFFFED4ul},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(srcu_batches_completed(c.sp), c.start);
    EXPECT_TRUE(idle(c.sp));
    synchronize_srcu(c.sp);
    EXPECT_EQ(srcu_batches_completed(c.sp), c.start + 1);
    synchronize_srcu_expedited(c.sp);
    srcu_barrier(c.sp);
    EXPECT_EQ(srcu_batches_completed(c.sp), c.start + 3);
    EXPECT_TRUE(idle(c.sp));
  }
}

// The counter wraps from 0xFFFFFFFF to 0 and readers keep alternating
// between the two indexes; each reader is counted on the index it got.
TEST(Srcu, CounterWrapKeepsTheIndexesAlternating) {
  srcu_struct *sp = &srcu_test_wrap;
  ASSERT_EQ(srcu_batches_completed(sp), 0xFFFFFED4ul);
  for (int k = 0; k < 302; k++) {
    unsigned long c = srcu_batches_completed(sp);
    ASSERT_EQ(c, 0xFFFFFED4ul + k);
    unsigned long before = seq_count(sp, 0, static_cast<int>(c & 1));
    int idx = srcu_read_lock(sp);
    ASSERT_EQ(idx, static_cast<int>(c & 1)) << k;
    EXPECT_EQ(lock_count(sp, 0, idx), 1ul);
    EXPECT_EQ(seq_count(sp, 0, idx), before + 1);
    srcu_read_unlock(sp, idx);
    synchronize_srcu(sp);
  }
  EXPECT_EQ(srcu_batches_completed(sp), 2ul);
}

// Second CPU helper for tests without a scheduler.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// A reader that enters on CPU 0 and leaves on CPU 1 leaves lock counts of
// +1 and -1; the sums reach zero and a wait passes at once.
TEST(Srcu, ReaderThatMovesBetweenCpus) {
  host::machine m(1);
  domain d;
  int idx = srcu_read_lock(&d.s);
  second_cpu cpu1(m, [&] { srcu_read_unlock(&d.s, idx); });
  cpu1.join();
  EXPECT_EQ(lock_count(&d.s, 0, idx), 1ul);
  EXPECT_EQ(lock_count(&d.s, 1, idx), static_cast<unsigned long>(-1));
  EXPECT_EQ(seq_count(&d.s, 0, idx), 1ul);
  EXPECT_EQ(seq_count(&d.s, 1, idx), 0ul);
  synchronize_srcu(&d.s);  // would sleep (and fail: no scheduler) if the sums did not cancel
  EXPECT_EQ(srcu_batches_completed(&d.s), 1ul);
}

// A grace period never ends while a reader that started before it is
// inside, even when that reader sleeps; a reader that entered after the
// flip does not hold it up.  Nested and both-index readers: the early
// reader nests a second section on the same index, and a reader that
// entered after the flip (the other index) holds its section until after
// the wait returned.
TEST(Srcu, GracePeriodWaitsForSleepingReadersThatStartedBefore) {
  for (u32 seed : host::seeds(4)) {
    for (bool expedited : {false, true}) {
      SCOPED_TRACE(expedited ? "expedited" : "normal");
      host::machine m(seed);
      wq_harness wqh(m, {.sched = {.two_cpus = true, .tick = true, .stoppers = false}});  // process_srcu runs on a workqueue
      sched_harness &h = wqh.h;
      domain d;
      bool early_in = false, early_out = false, late_in = false, writer_done = false;
      bool early_out_at_return = false, late_in_at_return = false;
      int early_idx = -1, late_idx = -1;
      unsigned long start = srcu_batches_completed(&d.s);

      h.spawn("early reader", [&] {
        early_idx = srcu_read_lock(&d.s);
        int nested = srcu_read_lock(&d.s);
        EXPECT_EQ(nested, early_idx);
        early_in = true;
        schedule_timeout_uninterruptible(3);
        srcu_read_unlock(&d.s, nested);
        schedule_timeout_uninterruptible(3);
        early_out = true;
        srcu_read_unlock(&d.s, early_idx);
      }, 1);
      h.spawn("late reader", [&] {
        while (srcu_batches_completed(&d.s) == start) schedule_timeout_uninterruptible(1);
        late_idx = srcu_read_lock(&d.s);
        late_in = true;
        while (!READ_ONCE(writer_done)) schedule_timeout_uninterruptible(1);
        srcu_read_unlock(&d.s, late_idx);
      }, 1);
      h.spawn("writer", [&] {
        while (!READ_ONCE(early_in)) schedule_timeout_uninterruptible(1);
        if (expedited)
          synchronize_srcu_expedited(&d.s);
        else
          synchronize_srcu(&d.s);
        early_out_at_return = early_out;
        late_in_at_return = late_in;
        writer_done = true;
      }, 0);
      ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 500 * MS)) << host::seed_line(seed);
      EXPECT_TRUE(early_out_at_return) << host::seed_line(seed);
      EXPECT_TRUE(late_in_at_return) << host::seed_line(seed);
      EXPECT_NE(early_idx, late_idx) << host::seed_line(seed);
      EXPECT_EQ(srcu_batches_completed(&d.s), start + 1) << host::seed_line(seed);
      ASSERT_TRUE(h.run_until([&] { return idle(&d.s); }, host::now() + 10 * MS));
    }
  }
}

struct numbered_cb {
  rcu_callback head{};
  int n = 0;
  std::vector<int> *ran = nullptr;
  static void func(rcu_callback *h) {
    numbered_cb *c = container_of(h, numbered_cb, head);
    c->ran->push_back(c->n);
  }
};

// Callbacks queued from both CPUs while a reader sleeps inside run only
// after it left, in queue order, at most 10 per step of the work item;
// srcu_barrier returns once every one of them ran, and the domain goes
// idle afterwards.
TEST(Srcu, CallbacksRunInOrderAfterTheReadersAndBarrierWaitsForAll) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    wq_harness wqh(m, {.sched = {.two_cpus = true, .tick = true, .stoppers = false}});  // process_srcu runs on a workqueue
      sched_harness &h = wqh.h;
    domain d;
    constexpr int N = 25;
    std::vector<numbered_cb> cbs(N);
    std::vector<int> ran;
    for (int i = 0; i < N; i++) {
      cbs[i].n = i;
      cbs[i].ran = &ran;
    }
    bool reader_in = false, queued = false;
    size_t ran_while_reader_inside = 99;
    size_t ran_at_barrier_return = 0;
    std::vector<size_t> per_tick;
    int order_errors = 0;

    h.spawn("reader", [&] {
      int idx = srcu_read_lock(&d.s);
      reader_in = true;
      while (!READ_ONCE(queued)) schedule_timeout_uninterruptible(1);
      schedule_timeout_uninterruptible(5);
      ran_while_reader_inside = ran.size();
      srcu_read_unlock(&d.s, idx);
    }, 1);
    h.spawn("queuer", [&] {
      while (!READ_ONCE(reader_in)) schedule_timeout_uninterruptible(1);
      // Interrupts off as call_srcu's callers in interrupt handlers have them.
      for (int i = 0; i < N; i++) {
        unsigned long flags;
        local_irq_save(flags);
        call_srcu(&d.s, &cbs[i].head, numbered_cb::func);
        local_irq_restore(flags);
        if (i % 7 == 0) cond_resched();
      }
      queued = true;
      srcu_barrier(&d.s);
      ran_at_barrier_return = ran.size();
    }, 0);
    unsigned long last_jiffy = jiffies;
    size_t last_count = 0;
    ASSERT_TRUE(h.run_until([&] {
      if (jiffies != last_jiffy) {
        per_tick.push_back(ran.size() - last_count);
        last_count = ran.size();
        last_jiffy = jiffies;
      }
      return h.all_finished();
    }, 500 * MS)) << host::seed_line(seed);
    EXPECT_EQ(ran_while_reader_inside, 0u) << host::seed_line(seed);
    EXPECT_EQ(ran_at_barrier_return, static_cast<size_t>(N)) << host::seed_line(seed);
    ASSERT_EQ(ran.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; i++) order_errors += ran[i] != i;
    EXPECT_EQ(order_errors, 0) << host::seed_line(seed);
    for (size_t n : per_tick) EXPECT_LE(n, 10u) << "at most 10 callbacks per processing step";
    ASSERT_TRUE(h.run_until([&] { return idle(&d.s); }, host::now() + 10 * MS));
  }
}

// A reader leaves 20 µs after the wait began.  The expedited wait polls
// 12 times 5 µs apart and sees it go without sleeping; the normal one polls
// twice and leaves the rest to the work item, which sees it at a tick.  rcu_expedited
// turns normal waits expedited unless rcu_normal is set too.
TEST(Srcu, ExpeditedWaitPollsLongerBeforeSleeping) {
  struct {
    const char *name;
    bool call_expedited;
    int rcu_expedited, rcu_normal;
    bool fast;
  } const cases[] = {
      {"synchronize_srcu", false, 0, 0, false},
      {"synchronize_srcu_expedited", true, 0, 0, true},
      {"synchronize_srcu, rcu_expedited", false, 1, 0, true},
      {"synchronize_srcu, rcu_expedited and rcu_normal", false, 1, 1, false},
      {"synchronize_srcu_expedited, rcu_normal", true, 0, 1, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::machine m(7);
    wq_harness wqh(m, {.sched = {.two_cpus = true, .tick = true, .stoppers = false}});  // process_srcu runs on a workqueue
      sched_harness &h = wqh.h;
    domain d;
    rcu_expedited = c.rcu_expedited;
    rcu_normal = c.rcu_normal;
    bool reader_in = false, waiting = false, handed_to_work = false;
    u64 waited = 0;
    u64 leave_at = 0;
    h.spawn("reader", [&] {
      int idx = srcu_read_lock(&d.s);
      reader_in = true;
      while (!READ_ONCE(waiting)) cpu_relax();
      while (host::now() < leave_at) cpu_relax();
      handed_to_work = delayed_work_pending(&d.s.work);
      srcu_read_unlock(&d.s, idx);
    }, 1);
    h.spawn("writer", [&] {
      while (!READ_ONCE(reader_in)) cond_resched();
      u64 t0 = host::now();
      leave_at = t0 + 20 * US;
      waiting = true;
      if (c.call_expedited)
        synchronize_srcu_expedited(&d.s);
      else
        synchronize_srcu(&d.s);
      waited = host::now() - t0;
    }, 0);
    ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 100 * MS));
    EXPECT_GE(waited, 20 * US);
    EXPECT_EQ(handed_to_work, !c.fast);
    if (c.fast) EXPECT_LT(waited, 100 * US);
    rcu_expedited = rcu_normal = 0;
    ASSERT_TRUE(h.run_until([&] { return idle(&d.s); }, host::now() + 10 * MS));
  }
}

// Set-up fails cleanly without memory for the counters; clean-up with a
// reader inside warns and keeps them (a leak, not a use after free).
TEST(Srcu, InitFailureAndCleanupWithAReaderInside) {
  srcu_struct s{};
  host::fail_allocations(0);
  EXPECT_EQ(init_srcu_struct(&s), -ENOMEM);
  EXPECT_EQ(s.per_cpu_ref, nullptr);

  ASSERT_EQ(init_srcu_struct(&s), 0);
  int idx = srcu_read_lock(&s);
  cleanup_srcu_struct(&s);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  ASSERT_NE(s.per_cpu_ref, nullptr);
  EXPECT_EQ(lock_count(&s, 0, idx), 1ul);
  srcu_read_unlock(&s, idx);
  cleanup_srcu_struct(&s);
  EXPECT_TRUE(host::take_warnings().empty());
  EXPECT_EQ(s.per_cpu_ref, nullptr);
}

}  // namespace
