// Counting semaphores on the real scheduler: counting, down_trylock's
// reversed result, grants in arrival order, time-outs, signals, and a
// release from an interrupt handler on the other CPU.
#include <gtest/gtest.h>

#include "host/test.h"

#include "lock_harness.h"

#include <varnu/errno.h>
#include <varnu/semaphore.h>

namespace {

using namespace varnu;
using namespace varnu::test;

size_t waiters(counting_semaphore *s) {
  size_t n = 0;
  for (semaphore_wait_entry *w : list_entries(&s->waiters_list, semaphore_wait_entry, list)) {
    (void)w;
    n++;
  }
  return n;
}

// down_trylock: 0 = taken, 1 = none free (the reverse of the mutex's).
struct try_case {
  unsigned count;
  int ret;
  unsigned after;
};
constexpr try_case try_cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 0, 1}, {0x80000000u, 0, 0x7fffffffu}};

TEST(Semaphore, TrylockReversedResult) {
  for (const try_case &c : try_cases) {
    SCOPED_TRACE(c.count);
    counting_semaphore s;
    sema_init(&s, 0);
    s.count = c.count;
    EXPECT_EQ(down_trylock(&s), c.ret);
    EXPECT_EQ(s.count, c.after);
  }
}

TEST(Semaphore, CountTwoLetsTwoThrough) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  counting_semaphore s = __SEMAPHORE_INITIALIZER(s, 2);
  int passed = 0;
  std::vector<ktask *> ks;
  for (int i = 0; i < 3; i++) ks.push_back(h.spawn("down", [&] {
    down(&s);
    passed++;
  }, i % 2));
  ASSERT_TRUE(h.run_until([&] { return passed == 2 && waiters(&s) == 1; }, 10 * MS));
  h.run_for(2 * MS);
  EXPECT_EQ(passed, 2);
  EXPECT_EQ(s.count, 0u);
  // A release with a sleeper queued grants it directly: count stays 0 and
  // a trylock at that moment fails.
  up(&s);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(waiters(&s), 0u);
  EXPECT_EQ(down_trylock(&s), 1);
  finish_all(h);
  EXPECT_EQ(passed, 3);
  up(&s);
  up(&s);
  up(&s);
  EXPECT_EQ(s.count, 3u);
}

TEST(Semaphore, GrantsInArrivalOrder) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    DEFINE_SEMAPHORE(s);
    ASSERT_EQ(down_trylock(&s), 0);
    std::vector<int> order;
    ktask *k[3];
    for (int i = 0; i < 3; i++) {
      k[i] = h.spawn("sleeper", [&, i] {
        down(&s);
        order.push_back(i);
        up(&s);
      }, (i + 1) % 2);
      ASSERT_TRUE(h.run_until([&] { return asleep(k[i]); }, 10 * MS));
    }
    EXPECT_EQ(waiters(&s), 3u);
    // A later arrival cannot take a unit released for a sleeper.
    up(&s);
    EXPECT_EQ(down_trylock(&s), 1);
    finish_all(h);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.count, 1u);
  }
}

TEST(Semaphore, TimeoutsAndSignals) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  counting_semaphore s = __SEMAPHORE_INITIALIZER(s, 0);
  int r_zero = 1, r_free = 1, r_expired = 1, r_pending_free = 1, r_pending = 1;
  unsigned long slept = 0, jiffies_before = 0, jiffies_after = 0;
  ktask *k = h.spawn("timed", [&] {
    jiffies_before = jiffies;
    r_zero = down_timeout(&s, 0);  // -ETIME, no sleep
    jiffies_after = jiffies;
    unsigned long start = jiffies;
    r_expired = down_timeout(&s, 5);
    slept = jiffies - start;
    up(&s);
    r_free = down_timeout(&s, 0);  // a unit: 0 whatever the time-out
  });
  finish_all(h);
  EXPECT_EQ(r_zero, -ETIME);
  EXPECT_EQ(jiffies_after, jiffies_before);
  EXPECT_EQ(r_expired, -ETIME);
  EXPECT_GE(slept, 5u);
  EXPECT_LE(slept, 7u);
  EXPECT_EQ(r_free, 0);
  EXPECT_TRUE(list_empty(&s.waiters_list));

  // A signal already pending: 0 with a unit free, -EINTR without one.
  ktask *p = h.spawn("pending", [&] {
    up(&s);
    r_pending_free = down_interruptible(&s);
    r_pending = down_interruptible(&s);  // nobody would ever wake it
  }, -1, false);
  h.signal(&p->t);
  wake_up_new_task(&p->t);
  finish_all(h);
  EXPECT_EQ(r_pending_free, 0);
  EXPECT_EQ(r_pending, -EINTR);
  EXPECT_EQ(s.count, 0u);

  // Killable: sleeps on through an ordinary signal, leaves on SIGKILL.
  int r_kill = 1;
  ktask *q = h.spawn("killable", [&] { r_kill = down_killable(&s); });
  ASSERT_TRUE(h.run_until([&] { return asleep(q); }, 10 * MS));
  h.signal(&q->t);
  wake_up_state(&q->t, TASK_INTERRUPTIBLE);
  h.run_for(2 * MS);
  EXPECT_TRUE(asleep(q));
  h.signal(&q->t, true);
  wake_up_state(&q->t, TASK_WAKEKILL);
  finish_all(h);
  EXPECT_EQ(r_kill, -EINTR);
  EXPECT_TRUE(list_empty(&s.waiters_list));
  EXPECT_EQ(s.count, 0u);
  (void)k;
}

// A grant that lands together with a signal still counts as taken.
TEST(Semaphore, GrantBeatsSignal) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  counting_semaphore s = __SEMAPHORE_INITIALIZER(s, 0);
  int r = 1;
  ktask *k = h.spawn("w", [&] { r = down_interruptible(&s); });
  ASSERT_TRUE(h.run_until([&] { return asleep(k); }, 10 * MS));
  h.signal(&k->t);
  up(&s);  // grants and wakes before the task runs
  finish_all(h);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(s.count, 0u);
}

// up() from CPU 0's timer interrupt wakes a sleeper on CPU 1.
TEST(Semaphore, UpFromAnInterruptHandler) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    counting_semaphore s = __SEMAPHORE_INITIALIZER(s, 0);
    int r = 1, ups = 0;
    ktask *k = h.spawn("w", [&] { r = down_timeout(&s, 1000); }, 1);
    ASSERT_TRUE(h.run_until([&] { return asleep(k); }, 10 * MS));
    h.on_tick = [&] {
      if (host::this_cpu() == 0 && ups == 0) {
        EXPECT_TRUE(in_irq());
        ups++;
        up(&s);
      }
    };
    finish_all(h);
    h.on_tick = nullptr;
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s.count, 0u);
  }
}

}  // namespace
