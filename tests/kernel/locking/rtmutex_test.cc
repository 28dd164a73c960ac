// Priority-inheritance mutexes on the real scheduler: boosting an owner
// and dropping the boost, boosting along a chain and undoing it when the
// waiter gives up, the grant order, deadlock detection and the chain
// limit, the timed and interruptible waits, and the trylock rules.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "lock_harness.h"

#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/rtmutex.h>
#include <varnu/timekeeping.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// The priority of an ordinary task; the tests compare prio and base_prio with it to show that a
// boost has ended.
constexpr int NORMAL = DEFAULT_PRIO;

// A real-time task of kernel priority 99 - rt (lower is more urgent).
int rt_kprio(int rt) { return MAX_RT_PRIO - 1 - rt; }

// Each test gets a fresh, initialised rt_mutex, and an owner word of 0 means it is free, which
// every test checks at its end.
struct rt_lock {
  rt_mutex m;
  rt_lock() { __rt_mutex_init(&m, "test"); }
};

// One simulated CPU with the tick on, built fresh for each TEST_F, so the order of running after a
// wake-up depends only on priorities.
struct RtMutex : ::testing::Test {
  host::machine m{1};
  sched_harness h{m, {.two_cpus = false, .tick = true, .stoppers = false}};

  // The limit is given as host::now() plus 50 ms. A false result means k never slept in that time,
  // and the ASSERT fails.
  bool wait_asleep(ktask *k) { return h.run_until([&] { return asleep(k); }, host::now() + 50 * MS); }
};

// The owner takes the lock while it is free and parks at the gate. A FIFO 89 waiter then blocks on
// it and boosts the owner. owner_prio_after is read inside the owner right after its unlock, so it
// shows that the boost is dropped within rt_mutex_unlock.
TEST_F(RtMutex, OwnerRunsAtTheWaitersPriorityUntilItUnlocks) {
  rt_lock l;
  gate release;
  int owner_prio_after = -1, waiter_ret = -1;
  ktask *o = h.spawn("owner", [&] {
    rt_mutex_lock(&l.m);
    release.wait();
    rt_mutex_unlock(&l.m);
    owner_prio_after = current->prio;
  });
  ASSERT_TRUE(wait_asleep(o));
  EXPECT_EQ(rt_mutex_owner(&l.m), &o->t);
  // Uncontended, the word is the bare task pointer: RT_WAITERS_FLAG appears only once a waiter
  // queues.
  EXPECT_EQ(l.m.owner, reinterpret_cast<unsigned long>(&o->t)) << "uncontended: no waiters flag";
  ktask *w = h.spawn("waiter", [&] {
    rt_mutex_lock(&l.m);
    waiter_ret = 0;
    EXPECT_EQ(rt_mutex_owner(&l.m), current);
    rt_mutex_unlock(&l.m);
  }, -1, false);
  // The waiter was spawned stopped, so it becomes FIFO before its first run and queues at kernel
  // priority 99 - 89 = 10.
  make_fifo(&w->t, 89);
  wake_up_new_task(&w->t);
  ASSERT_TRUE(wait_asleep(w));
  EXPECT_EQ(w->t.prio, rt_kprio(89));
  EXPECT_EQ(o->t.prio, rt_kprio(89)) << "boosted to the waiter's priority";
  // Only the effective prio is raised; base_prio stays NORMAL.
  EXPECT_EQ(o->t.base_prio, NORMAL);
  EXPECT_EQ(rt_mutex_get_top_task(&o->t), &w->t);
  EXPECT_EQ(rt_mutex_next_owner(&l.m), &w->t);
  EXPECT_TRUE(l.m.owner & RT_WAITERS_FLAG);
  release.open();
  finish_all(h);
  EXPECT_EQ(owner_prio_after, NORMAL) << "the boost ends with the unlock";
  EXPECT_EQ(waiter_ret, 0);
  EXPECT_EQ(l.m.owner, 0u);
  EXPECT_EQ(rt_mutex_get_top_task(&o->t), nullptr);
}

// A waits for L1 held by B, which waits for L2 held by C: C runs at A's
// priority.  When A gives up (a signal), B and C drop back.
TEST_F(RtMutex, ChainBoostAndUndoOnSignal) {
  rt_lock l1, l2;
  gate c_release;
  int a_ret = 1, b_ret = 1;
  ktask *c = h.spawn("C", [&] {
    rt_mutex_lock(&l2.m);
    c_release.wait();
    rt_mutex_unlock(&l2.m);
  });
  ASSERT_TRUE(wait_asleep(c));
  ktask *b = h.spawn("B", [&] {
    rt_mutex_lock(&l1.m);
    // B waits interruptibly on L2 but is never signalled; only A is.
    b_ret = rt_mutex_lock_interruptible(&l2.m);
    if (!b_ret) rt_mutex_unlock(&l2.m);
    rt_mutex_unlock(&l1.m);
  });
  ASSERT_TRUE(wait_asleep(b));
  EXPECT_EQ(c->t.prio, NORMAL);
  ktask *a = h.spawn("A", [&] {
    a_ret = rt_mutex_lock_interruptible(&l1.m);
    if (!a_ret) rt_mutex_unlock(&l1.m);
  }, -1, false);
  make_fifo(&a->t, 94);
  wake_up_new_task(&a->t);
  ASSERT_TRUE(wait_asleep(a));
  EXPECT_EQ(b->t.prio, rt_kprio(94));
  EXPECT_EQ(c->t.prio, rt_kprio(94)) << "the boost travels along the chain";

  // The signal alone would not end A's sleep, so it is also woken. A then dequeues from L1, and
  // the priorities of B and C are recomputed down the chain.
  h.signal(&a->t);
  wake_up_process(&a->t);
  ASSERT_TRUE(h.run_until([&] { return a->finished; }, host::now() + 50 * MS));
  EXPECT_EQ(a_ret, -EINTR);
  EXPECT_EQ(b->t.prio, NORMAL);
  EXPECT_EQ(c->t.prio, NORMAL);
  EXPECT_EQ(rt_mutex_next_owner(&l1.m), nullptr);
  EXPECT_EQ(rt_mutex_owner(&l1.m), &b->t);
  h.clear_signal(&a->t);
  c_release.open();
  finish_all(h);
  EXPECT_EQ(b_ret, 0);
  EXPECT_EQ(l1.m.owner, 0u);
  EXPECT_EQ(l2.m.owner, 0u);
}

TEST_F(RtMutex, GrantOrderIsPriorityThenArrival) {
  rt_lock l;
  gate release;
  std::vector<std::string> order;
  ktask *o = h.spawn("owner", [&] {
    rt_mutex_lock(&l.m);
    release.wait();
    rt_mutex_unlock(&l.m);
  });
  ASSERT_TRUE(wait_asleep(o));
  struct waiter_kind {
    const char *name;
    int rt;  // 0: a normal task
  };
  // Arrival order mixes normal and FIFO tasks. Grants go by priority first (r60), then by arrival
  // among equals (r50 before r50b), and normal tasks keep their order of arrival. Each waiter must
  // be asleep before the next is spawned so that its place in the queue is fixed.
  const waiter_kind kinds[] = {{"n1", 0}, {"n2", 0}, {"r50", 50}, {"n3", 0}, {"r60", 60}, {"r50b", 50}};
  for (const auto &s : kinds) {
    ktask *k = h.spawn(s.name, [&, name = std::string(s.name)] {
      rt_mutex_lock(&l.m);
      order.push_back(name);
      rt_mutex_unlock(&l.m);
    }, -1, false);
    if (s.rt) make_fifo(&k->t, s.rt);
    wake_up_new_task(&k->t);
    ASSERT_TRUE(wait_asleep(k)) << s.name;
  }
  // The owner runs at the most urgent waiter's priority, FIFO 60.
  EXPECT_EQ(o->t.prio, rt_kprio(60));
  release.open();
  finish_all(h);
  EXPECT_EQ(order, (std::vector<std::string>{"r60", "r50", "r50b", "n1", "n2", "n3"}));
}

// X holds L1 and waits for L2; Y holds L2 and asks for L1: the full walk
// finds the cycle.  The chain limit makes every walk fail, with one
// message per limit value.
TEST_F(RtMutex, DeadlockDetectionAndTheChainLimit) {
  rt_lock l1, l2;
  gate y_go, y_go2;
  int x_ret = 1, self_ret = 1;
  std::vector<int> y_rets;
  ktask *x = nullptr;
  ktask *y = h.spawn("Y", [&] {
    rt_mutex_lock(&l2.m);
    // Y already owns L2, and asking again returns -EDEADLK without sleeping.
    self_ret = rt_mutex_timed_futex_lock(&l2.m, nullptr);
    y_go.wait();
    // With the depth at 1024 the walk goes Y to L1, owned by X, which waits for L2, owned by Y,
    // and finds the cycle.
    y_rets.push_back(rt_mutex_timed_futex_lock(&l1.m, nullptr));
    // At depth 0 every walk stops at its limit. The second call at this depth prints no second
    // message.
    max_lock_depth = 0;
    y_rets.push_back(rt_mutex_timed_futex_lock(&l1.m, nullptr));
    y_rets.push_back(rt_mutex_timed_futex_lock(&l1.m, nullptr));
    // At depth 1 the cycle back to Y is found before the limit, so no depth 1 message is printed.
    max_lock_depth = 1;
    y_rets.push_back(rt_mutex_timed_futex_lock(&l1.m, nullptr));
    // max_lock_depth is a global, so it is set back before Y goes on.
    max_lock_depth = 1024;
    y_go2.wait();
    rt_mutex_unlock(&l2.m);
  });
  ASSERT_TRUE(wait_asleep(y));
  EXPECT_EQ(self_ret, -EDEADLK) << "the owner asking again";
  x = h.spawn("X", [&] {
    rt_mutex_lock(&l1.m);
    x_ret = rt_mutex_timed_futex_lock(&l2.m, nullptr);
    if (!x_ret) rt_mutex_unlock(&l2.m);
    rt_mutex_unlock(&l1.m);
  });
  ASSERT_TRUE(wait_asleep(x));
  // The log is cleared so that only the messages from Y's four calls are searched.
  host::printk_clear();
  y_go.open();
  ASSERT_TRUE(h.run_until([&] { return y_rets.size() == 4; }, host::now() + 50 * MS));
  EXPECT_EQ(y_rets, (std::vector<int>{-EDEADLK, -EDEADLK, -EDEADLK, -EDEADLK}));
  std::string log = host::printk_raw();
  const std::string m0 = "Maximum lock depth 0 reached task: Y (" + std::to_string(y->t.pid) + ")";
  const std::string m1 = "Maximum lock depth 1 reached task: Y (" + std::to_string(y->t.pid) + ")";
  EXPECT_NE(log.find(m0), std::string::npos) << log;
  EXPECT_EQ(log.find(m0), log.rfind(m0)) << "once per limit value: " << log;
  EXPECT_EQ(log.find(m1), std::string::npos) << "depth 1 finds the cycle first: " << log;
  EXPECT_EQ(rt_mutex_owner(&l1.m), &x->t);
  EXPECT_EQ(rt_mutex_next_owner(&l1.m), nullptr) << "nothing left queued";
  y_go2.open();
  finish_all(h);
  EXPECT_EQ(x_ret, 0);
  EXPECT_EQ(l1.m.owner, 0u);
  EXPECT_EQ(l2.m.owner, 0u);
}

TEST_F(RtMutex, TimedLockExpiresAndTheExpiryWinsOverASignal) {
  rt_lock l;
  gate release;
  ktask *o = h.spawn("owner", [&] {
    rt_mutex_lock(&l.m);
    release.wait();
    rt_mutex_unlock(&l.m);
  });
  ASSERT_TRUE(wait_asleep(o));
  for (bool with_signal : {false, true}) {
    SCOPED_TRACE(with_signal ? "signal pending too" : "expiry alone");
    int ret = 1;
    bool signalled = false;
    ktask *w = h.spawn("timed", [&] {
      hrtimer_sleeper to;
      hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
      hrtimer_init_sleeper(&to, current);
      // The absolute expiry is 5 ms after now, well inside the 50 ms run limit.
      hrtimer_set_expires(&to.timer, ktime_get() + static_cast<s64>(5 * MS));
      ret = rt_mutex_timed_lock(&l.m, &to);
    }, -1, false);
    make_fifo(&w->t, 70);
    wake_up_new_task(&w->t);
    ASSERT_TRUE(wait_asleep(w));
    EXPECT_EQ(o->t.prio, rt_kprio(70));
    if (with_signal) {
      // Pending without a wake-up: the expiry finds both.
      h.signal(&w->t);
      signalled = true;
    }
    ASSERT_TRUE(h.run_until([&] { return w->finished; }, host::now() + 50 * MS));
    EXPECT_EQ(ret, -ETIMEDOUT);
    // On expiry the waiter is dequeued and the owner drops to NORMAL.
    EXPECT_EQ(o->t.prio, NORMAL) << "the waiter's boost went with it";
    if (signalled) h.clear_signal(&w->t);
  }
  release.open();
  finish_all(h);
  EXPECT_EQ(l.m.owner, 0u);
}

// Released to a sleeping real-time waiter: a task less urgent than that
// waiter cannot take it, a more urgent one can.
TEST_F(RtMutex, TrylockAfterReleaseToASleepingWaiter) {
  rt_lock l;
  gate release;
  int weak_try = -1, strong_try = -1;
  unsigned long word_between = 0;
  ktask *o = h.spawn("owner", [&] {
    rt_mutex_lock(&l.m);
    release.wait();
    DEFINE_WAKE_Q(wq);
    // The lock is released, but the top waiter's wake-up goes into wq rather than happening now.
    // Until wake_up_q runs, the word holds only RT_WAITERS_FLAG.
    EXPECT_TRUE(rt_mutex_futex_unlock(&l.m, &wq));
    word_between = l.m.owner;
    // The owner is a normal task, less urgent than the FIFO 50 waiter, so it cannot take the lock.
    weak_try = rt_mutex_trylock(&l.m);
    // At FIFO 60 the owner is more urgent than the waiter and takes the lock. It releases it
    // before the wake-up is delivered.
    make_fifo(current, 60);
    strong_try = rt_mutex_trylock(&l.m);
    if (strong_try) rt_mutex_unlock(&l.m);
    // The wake-up is delivered only after both trylocks, so the waiter cannot run in between them.
    wake_up_q(&wq);
  });
  ASSERT_TRUE(wait_asleep(o));
  bool got = false;
  ktask *w = h.spawn("waiter", [&] {
    rt_mutex_lock(&l.m);
    got = true;
    rt_mutex_unlock(&l.m);
  }, -1, false);
  make_fifo(&w->t, 50);
  wake_up_new_task(&w->t);
  ASSERT_TRUE(wait_asleep(w));
  release.open();
  finish_all(h);
  EXPECT_EQ(word_between, RT_WAITERS_FLAG) << "between owners";
  EXPECT_EQ(weak_try, 0);
  EXPECT_EQ(strong_try, 1);
  EXPECT_TRUE(got);
  EXPECT_EQ(l.m.owner, 0u);
}

TEST_F(RtMutex, TrylockFromASoftirqWarnsOnce) {
  rt_lock l;
  // Adding SOFTIRQ_OFFSET makes the test body look like softirq context. There, trylock refuses
  // both times and warns only on the first.
  current_thread_info()->preempt_count += SOFTIRQ_OFFSET;
  EXPECT_EQ(rt_mutex_trylock(&l.m), 0);
  EXPECT_EQ(rt_mutex_trylock(&l.m), 0);
  // The count is restored so that the rest of the test runs in task context again.
  current_thread_info()->preempt_count -= SOFTIRQ_OFFSET;
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(l.m.owner, 0u);
}

}  // namespace
