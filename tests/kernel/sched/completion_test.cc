// Completions: counting, time-outs, signals, complete_all, and kernel
// threads handing a completion back and forth on one CPU and across the
// two simulated CPUs.
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

TEST(Completion, SignalsAreCounted) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  DECLARE_COMPLETION(c);
  EXPECT_FALSE(completion_done(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));  // done 0: the lock is not even taken
  EXPECT_EQ(c.wait.lock.slock, 0u);
  complete(&c);
  complete(&c);
  int passed = 0;
  bool third_slept = false;
  ktask *k = h.spawn("waiter", [&] {
    wait_for_completion(&c);
    passed++;
    wait_for_completion(&c);
    passed++;
    third_slept = c.done == 0;
    wait_for_completion(&c);
    passed++;
  });
  ASSERT_TRUE(h.run_until([&] { return passed == 2 && k->t.state == TASK_UNINTERRUPTIBLE; }, 10 * MS));
  EXPECT_TRUE(third_slept);
  EXPECT_FALSE(completion_done(&c)) << "every signal consumed";
  complete(&c);
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(c.done, 0u);
}

TEST(Completion, TimeOuts) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  DECLARE_COMPLETION(c);
  unsigned long r_given = 0, r_zero_given = 0, r_zero_none = 7, r_expired = 7;
  unsigned long slept_jiffies = 0;
  ktask *k = h.spawn("timed", [&] {
    complete(&c);
    r_given = wait_for_completion_timeout(&c, 30);  // a signal there: the time-out passed back
    complete(&c);
    r_zero_given = wait_for_completion_timeout(&c, 0);  // 1
    r_zero_none = wait_for_completion_timeout(&c, 0);   // 0, no sleep
    unsigned long start = jiffies;
    r_expired = wait_for_completion_timeout(&c, 5);
    slept_jiffies = jiffies - start;
  });
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 50 * MS));
  EXPECT_EQ(r_given, 30u);
  EXPECT_EQ(r_zero_given, 1u);
  EXPECT_EQ(r_zero_none, 0u);
  EXPECT_EQ(r_expired, 0u);
  EXPECT_GE(slept_jiffies, 5u);
  EXPECT_LE(slept_jiffies, 7u);
  EXPECT_EQ(c.done, 0u);
}

TEST(Completion, CompleteAllWakesEveryWaiter) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  DECLARE_COMPLETION(c);
  unsigned seen[3] = {};
  ktask *k[3];
  for (int i = 0; i < 3; i++) {
    k[i] = h.spawn("w", [&, i] {
      wait_for_completion(&c);
      seen[i] = c.done;
    }, i % 2);
  }
  ASSERT_TRUE(h.run_until([&] {
    for (ktask *t : k)
      if (t->t.state != TASK_UNINTERRUPTIBLE || t->t.on_cpu) return false;
    return true;
  }, 10 * MS));
  complete_all(&c);
  ASSERT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released && k[2]->released; }, 10 * MS));
  // Each consumed one signal.
  EXPECT_EQ(c.done, 0x7fffffffu - 3);
  // A waiter reads the count after its own signal and before or after the
  // others took theirs (the two CPUs interleave): never before its own,
  // and the last one sees every signal taken.
  unsigned last = 0x7fffffffu;
  for (unsigned v : seen) {
    EXPECT_GE(v, 0x7fffffffu - 3);
    EXPECT_LE(v, 0x7fffffffu - 1);
    last = v < last ? v : last;
  }
  EXPECT_EQ(last, 0x7fffffffu - 3);
  EXPECT_TRUE(completion_done(&c));
  EXPECT_TRUE(try_wait_for_completion(&c));
}

TEST(Completion, InterruptibleAndKillable) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  DECLARE_COMPLETION(c);
  int r_before = 1, r_given = 1, r_kill = 1;
  long r_timeout = 1;
  bool first = true;
  ktask *k = h.spawn("int", [&] {
    // A pending signal and no completion: -512 before sleeping.
    r_before = wait_for_completion_interruptible(&c);
    // With a completion signalled the count wins over the signal.
    complete(&c);
    r_given = wait_for_completion_interruptible(&c);
    r_timeout = wait_for_completion_interruptible_timeout(&c, 100);
    first = false;
  }, -1, false);
  h.signal(&k->t);
  wake_up_new_task(&k->t);
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_EQ(r_before, -ERESTARTSYS);
  EXPECT_EQ(r_given, 0);
  EXPECT_EQ(r_timeout, -ERESTARTSYS);
  EXPECT_EQ(c.done, 0u);

  ktask *q = h.spawn("kill", [&] { r_kill = wait_for_completion_killable(&c); });
  ASSERT_TRUE(h.run_until([&] { return q->t.state == TASK_KILLABLE && !q->t.on_cpu; }, 10 * MS));
  h.signal(&q->t);  // not fatal: keeps sleeping
  wake_up_state(&q->t, TASK_INTERRUPTIBLE);
  h.run_for(1 * MS);
  EXPECT_EQ(q->t.state, TASK_KILLABLE);
  h.signal(&q->t, true);
  wake_up_state(&q->t, TASK_WAKEKILL);
  ASSERT_TRUE(h.run_until([&] { return q->released; }, 10 * MS));
  EXPECT_EQ(r_kill, -ERESTARTSYS);
}

// Two kernel threads hand a completion back and forth, on one CPU and
// across the two.
TEST(Completion, PingPong) {
  for (u32 seed : host::seeds(4)) {
    for (int across = 0; across < 2; across++) {
      host::machine m(seed);
      sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
      DECLARE_COMPLETION(ping);
      DECLARE_COMPLETION(pong);
      constexpr int rounds = 200;
      int a_count = 0, b_count = 0;
      ktask *a = h.spawn("ping", [&] {
        for (int i = 0; i < rounds; i++) {
          complete(&ping);
          wait_for_completion(&pong);
          a_count++;
        }
      }, 0);
      ktask *b = h.spawn("pong", [&] {
        for (int i = 0; i < rounds; i++) {
          wait_for_completion(&ping);
          b_count++;
          complete(&pong);
        }
      }, across);
      ASSERT_TRUE(h.run_until([&] { return a->released && b->released; }, 100 * MS));
      EXPECT_EQ(a_count, rounds);
      EXPECT_EQ(b_count, rounds);
      EXPECT_EQ(ping.done, 0u);
      EXPECT_EQ(pong.done, 0u);
      if (across) EXPECT_GT(host::reschedule_messages(0) + host::reschedule_messages(1), 0u);
    }
  }
}

}  // namespace
