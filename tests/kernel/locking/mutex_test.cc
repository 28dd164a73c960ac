// Mutexes on the real scheduler: the lock word through the fast and slow
// paths, the steal between release and wake-up, the hand-off to a head
// waiter that has slept once, interruptible and killable exits,
// atomic_dec_and_mutex_lock, the wound/wait stamp rule, and mutual
// exclusion under seeded interleavings on both simulated CPUs.
#include <gtest/gtest.h>

#include "host/test.h"

#include "lock_harness.h"

#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/ww_mutex.h>

namespace {

using namespace varnu;
using namespace varnu::test;

unsigned long tw(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

std::vector<task_struct *> queue_of(mutex *m) {
  std::vector<task_struct *> v;
  for (mutex_wait_entry *w : list_entries(&m->waiters_list, mutex_wait_entry, list)) v.push_back(w->task);
  return v;
}

TEST(Mutex, UncontendedWordsAndTrylock) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  DEFINE_MUTEX(lk);
  mutex_lock(&lk);
  EXPECT_EQ(lk.owner, tw(current));
  EXPECT_TRUE(mutex_is_locked(&lk));
  mutex_unlock(&lk);
  EXPECT_EQ(lk.owner, 0u) << "no waiters: the owner word goes back to 0";
  EXPECT_EQ(mutex_trylock(&lk), 1);
  EXPECT_EQ(lk.owner, tw(current));
  // Held by another task: trylock fails and changes nothing.
  int r = -1;
  ktask *k = h.spawn("try", [&] { r = mutex_trylock(&lk); });
  finish_all(h);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lk.owner, tw(current));
  mutex_unlock(&lk);
  EXPECT_EQ(lk.owner, 0u);
  // A pending signal does not matter while the mutex is free.
  h.signal(current);
  EXPECT_EQ(mutex_lock_interruptible(&lk), 0);
  mutex_unlock(&lk);
  h.signal(current, true);
  EXPECT_EQ(mutex_lock_killable(&lk), 0);
  mutex_unlock(&lk);
  h.clear_signal(current);
  (void)k;
}

// The releaser frees the mutex before it wakes the head waiter, so a
// third task can take it in between; the waiter that woke and found it
// held asks for a hand-off, and the next unlock passes the mutex straight
// to it, so nobody can take it in between.
TEST(Mutex, StealThenHandOff) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  DEFINE_MUTEX(lk);
  gate c_go, c_release;
  unsigned long word_at_steal = 0, word_after_handoff = 0;
  int stole = -1, second_try = -1;
  bool b_has_it = false;
  std::vector<int> order;

  // The test body is the first holder.
  mutex_lock(&lk);
  ktask *b = h.spawn("B", [&] {
    mutex_lock(&lk);
    b_has_it = true;
    order.push_back(2);
    mutex_unlock(&lk);
  }, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(b); }, 10 * MS));
  EXPECT_EQ(lk.owner, tw(current) | MUTEX_HAS_WAITERS);
  EXPECT_EQ(queue_of(&lk), std::vector<task_struct *>{&b->t});

  // C is real-time, so it runs before B once both are woken on CPU 0.
  ktask *c = h.spawn("C", [&] {
    c_go.wait();
    word_at_steal = lk.owner;
    stole = mutex_trylock(&lk);
    order.push_back(1);
    c_release.wait();  // B runs now, finds C holding it and sleeps again
    mutex_unlock(&lk);
    word_after_handoff = lk.owner;
    second_try = mutex_trylock(&lk);
  }, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(c); }, 10 * MS));
  make_fifo(&c->t);

  // Release (B is woken) and let C go before either runs.
  mutex_unlock(&lk);
  c_go.open();
  ASSERT_TRUE(h.run_until([&] { return stole != -1 && asleep(b) && asleep(c); }, 10 * MS));
  EXPECT_EQ(word_at_steal, MUTEX_HAS_WAITERS) << "free, with the waiters flag, between release and wake-up";
  EXPECT_EQ(stole, 1);
  EXPECT_FALSE(b_has_it);
  // B woke once and found C holding it: it is the head and asked for a hand-off.
  EXPECT_EQ(lk.owner, tw(&c->t) | MUTEX_HAS_WAITERS | MUTEX_HANDOFF);
  EXPECT_EQ(queue_of(&lk), std::vector<task_struct *>{&b->t});

  c_release.open();
  finish_all(h);
  EXPECT_EQ(word_after_handoff, tw(&b->t) | MUTEX_HAS_WAITERS) << "handed to B, never free";
  EXPECT_EQ(second_try, 0);
  EXPECT_TRUE(b_has_it);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(lk.owner, 0u) << "B took it with an empty list and cleared both flags";
}

// Interruptible and killable waits leave cleanly: -EINTR, the entry gone,
// the flags left for the next unlock, which wakes nobody.
TEST(Mutex, InterruptibleAndKillableExits) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  DEFINE_MUTEX(lk);
  mutex_lock(&lk);

  // A signal already pending: -EINTR without sleeping.
  int r1 = 1;
  ktask *a = h.spawn("pending", [&] { r1 = mutex_lock_interruptible(&lk); }, 1, false);
  h.signal(&a->t);
  wake_up_new_task(&a->t);
  ASSERT_TRUE(h.run_until([&] { return a->finished; }, 10 * MS));
  EXPECT_EQ(r1, -EINTR);
  EXPECT_TRUE(list_empty(&lk.waiters_list));
  EXPECT_EQ(lk.owner, tw(current) | MUTEX_HAS_WAITERS) << "the flag is left behind";

  // Killable: an ordinary signal does not end the wait, SIGKILL does.
  int r2 = 1;
  ktask *k = h.spawn("killable", [&] { r2 = mutex_lock_killable(&lk); }, 1);
  ASSERT_TRUE(h.run_until([&] { return asleep(k); }, 10 * MS));
  h.signal(&k->t);
  wake_up_state(&k->t, TASK_INTERRUPTIBLE);
  h.run_for(2 * MS);
  EXPECT_TRUE(asleep(k));
  EXPECT_EQ(r2, 1);
  h.signal(&k->t, true);
  wake_up_state(&k->t, TASK_WAKEKILL);
  ASSERT_TRUE(h.run_until([&] { return k->finished; }, 10 * MS));
  EXPECT_EQ(r2, -EINTR);
  EXPECT_TRUE(list_empty(&lk.waiters_list));

  // Interruptible, asleep, then signalled.
  int r3 = 1;
  ktask *i = h.spawn("intr", [&] { r3 = mutex_lock_interruptible(&lk); }, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(i); }, 10 * MS));
  h.signal(&i->t);
  wake_up_state(&i->t, TASK_INTERRUPTIBLE);
  ASSERT_TRUE(h.run_until([&] { return i->finished; }, 10 * MS));
  EXPECT_EQ(r3, -EINTR);

  // The next unlock takes the slow path, finds the list empty, frees the
  // mutex and wakes nobody.
  mutex_unlock(&lk);
  EXPECT_EQ(lk.owner & ~MUTEX_FLAGS, 0u);
  EXPECT_EQ(mutex_trylock(&lk), 1);
  mutex_unlock(&lk);
  finish_all(h);
}

// The head waiter leaves on a signal after asking for a hand-off; the
// hand-off then goes to the next waiter, which takes the mutex although a
// signal is pending for it by then (the lock word is tested before the
// signal).
TEST(Mutex, HandOffPassesToTheNextWaiterAndBeatsItsSignal) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  DEFINE_MUTEX(lk);
  gate hold;
  int r_head = 1, r_second = 1;
  ktask *holder = h.spawn("holder", [&] {
    mutex_lock(&lk);
    hold.wait();
    mutex_unlock(&lk);
  });
  ASSERT_TRUE(h.run_until([&] { return asleep(holder); }, 10 * MS));
  ktask *w1 = h.spawn("w1", [&] { r_head = mutex_lock_interruptible(&lk); });
  ASSERT_TRUE(h.run_until([&] { return asleep(w1); }, 10 * MS));
  ktask *w2 = h.spawn("w2", [&] {
    r_second = mutex_lock_interruptible(&lk);
    if (r_second == 0) mutex_unlock(&lk);
  });
  ASSERT_TRUE(h.run_until([&] { return asleep(w2); }, 10 * MS));
  // w1 wakes spuriously once, becomes head and asks for the hand-off.
  wake_up_process(&w1->t);
  ASSERT_TRUE(h.run_until([&] { return asleep(w1); }, 10 * MS));
  ASSERT_EQ(lk.owner, tw(&holder->t) | MUTEX_HAS_WAITERS | MUTEX_HANDOFF);
  // w1 leaves on a signal; w2 is now first, without its head flag.
  h.signal(&w1->t);
  wake_up_process(&w1->t);
  ASSERT_TRUE(h.run_until([&] { return w1->finished; }, 10 * MS));
  EXPECT_EQ(r_head, -EINTR);
  // The holder hands the mutex to w2 and w2 has a signal pending by then.
  h.signal(&w2->t);
  hold.open();
  finish_all(h);
  EXPECT_EQ(r_second, 0) << "handed the mutex: it takes it";
  EXPECT_EQ(lk.owner & ~MUTEX_FLAGS, 0u) << "and released it";
  h.clear_signal(&w2->t);
}

struct dec_case {
  int start;
  int ret;
  int after;
  bool held;
};
constexpr dec_case dec_cases[] = {
    {5, 0, 4, false},
    {2, 0, 1, false},
    {1, 1, 0, true},
    {0, 0, -1, false},
};

TEST(Mutex, AtomicDecAndMutexLock) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  for (const dec_case &c : dec_cases) {
    SCOPED_TRACE(c.start);
    DEFINE_MUTEX(lk);
    atomic_t cnt = ATOMIC_INIT(c.start);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &lk), c.ret);
    EXPECT_EQ(atomic_read(&cnt), c.after);
    EXPECT_EQ(lk.owner, c.held ? tw(current) : 0u);
    if (c.held) mutex_unlock(&lk);
  }
  // A counter of 1 with the mutex held elsewhere: waits for the mutex,
  // then decrements under it.
  DEFINE_MUTEX(lk);
  atomic_t cnt = ATOMIC_INIT(1);
  mutex_lock(&lk);
  int r = -1;
  ktask *k = h.spawn("dec", [&] {
    r = atomic_dec_and_mutex_lock(&cnt, &lk);
    if (r) mutex_unlock(&lk);
  });
  ASSERT_TRUE(h.run_until([&] { return asleep(k); }, 10 * MS));
  EXPECT_EQ(atomic_read(&cnt), 1);
  atomic_inc(&cnt);  // another user took a reference meanwhile
  mutex_unlock(&lk);
  finish_all(h);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(atomic_read(&cnt), 1);
}

// The wound/wait stamp rule: a context that holds nothing waits whatever
// the stamps; one that holds ww mutexes backs off from an older holder
// context, or an equally old one at a lower address.
struct ww_case {
  const char *what;
  u32 holder_stamp;
  u32 stamp;
  s32 acquired;
  bool holder_lower;  // the holder's context sits at the lower address
  int expect;         // -EDEADLK, or 0 after waiting for the holder
};
constexpr ww_case ww_cases[] = {
    {"holds nothing, holder older", 1, 9, 0, true, 0},
    {"holder older", 1, 9, 1, true, -EDEADLK},
    {"holder older, higher address", 1, 9, 2, false, -EDEADLK},
    {"holder younger", 9, 1, 1, true, 0},
    {"equal stamps, holder lower", 5, 5, 1, true, -EDEADLK},
    {"equal stamps, holder higher", 5, 5, 1, false, 0},
    {"holder older across the wrap", 0xfffffff0u, 3, 1, true, -EDEADLK},
    {"holder younger across the wrap", 3, 0xfffffff0u, 1, true, 0},
};

TEST(WwMutex, StampRule) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  for (const ww_case &c : ww_cases) {
    SCOPED_TRACE(c.what);
    DEFINE_WW_MUTEX(lk);
    ww_context ctx[2] = {};
    ww_context *holder = c.holder_lower ? &ctx[0] : &ctx[1];
    ww_context *mine = c.holder_lower ? &ctx[1] : &ctx[0];
    holder->stamp = c.holder_stamp;
    mine->stamp = c.stamp;
    mine->acquired = c.acquired;
    ASSERT_EQ(__ww_mutex_lock(&lk, holder), 0);
    EXPECT_EQ(holder->acquired, 1);
    EXPECT_EQ(lk.ctx, holder);
    EXPECT_EQ(__ww_mutex_lock(&lk, holder), -EALREADY);
    int r = 1;
    ktask *k = h.spawn("ww", [&] {
      r = __ww_mutex_lock(&lk, mine);
      if (r == 0) ww_mutex_unlock(&lk);
    }, 1);
    if (c.expect == 0) {
      ASSERT_TRUE(h.run_until([&] { return asleep(k); }, 10 * MS));
      EXPECT_EQ(r, 1);
    } else {
      // Backs off while the holder still holds it.
      ASSERT_TRUE(h.run_until([&] { return k->finished; }, 10 * MS));
    }
    ww_mutex_unlock(&lk);
    EXPECT_EQ(holder->acquired, 0);
    ASSERT_TRUE(h.run_until([&] { return k->finished; }, 10 * MS));
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(mine->acquired, c.acquired) << "taken and released, or never taken";
    EXPECT_EQ(lk.ctx, nullptr);
    EXPECT_EQ(lk.base.owner & ~MUTEX_FLAGS, 0u);
  }
}

// Waiting contexts re-evaluate the stamp rule when a holder context takes
// the mutex: every waiter is woken, not only the head, and the younger
// ones that hold something back off.
TEST(WwMutex, WaitersRecheckAgainstANewHolder) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  DEFINE_WW_MUTEX(lk);
  ww_context young[2] = {{nullptr, 20, 1}, {nullptr, 21, 1}};
  ww_context old{nullptr, 10, 0};
  int r[2] = {1, 1};
  mutex_lock(&lk.base);  // held without a context: everybody waits
  ktask *y[2];
  for (int i = 0; i < 2; i++) {
    y[i] = h.spawn("young", [&, i] { r[i] = __ww_mutex_lock_interruptible(&lk, &young[i]); });
    ASSERT_TRUE(h.run_until([&] { return asleep(y[i]); }, 10 * MS));
  }
  // Release (wakes the head only) and take it at once with the old context.
  mutex_unlock(&lk.base);
  ASSERT_EQ(__ww_mutex_lock(&lk, &old), 0);
  EXPECT_EQ(lk.ctx, &old);
  ASSERT_TRUE(h.run_until([&] { return y[0]->finished && y[1]->finished; }, 10 * MS));
  EXPECT_EQ(r[0], -EDEADLK);
  EXPECT_EQ(r[1], -EDEADLK);
  EXPECT_EQ(young[0].acquired, 1);
  EXPECT_EQ(young[1].acquired, 1);
  EXPECT_TRUE(list_empty(&lk.base.waiters_list));
  ww_mutex_unlock(&lk);
  EXPECT_EQ(old.acquired, 0);
  EXPECT_EQ(lk.base.owner & ~MUTEX_FLAGS, 0u);
}

// Mutual exclusion and the final word under seeded interleavings: tasks on
// both CPUs take one mutex in turn, some with interruptible waits that are
// signalled now and then.
TEST(Mutex, ContentionAcrossTwoCpus) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    DEFINE_MUTEX(lk);
    int inside = 0, max_inside = 0, total = 0, interrupted = 0;
    constexpr int ROUNDS = 40;
    std::vector<ktask *> ks;
    for (int t = 0; t < 4; t++) {
      ks.push_back(h.spawn("worker", [&, t] {
        for (int i = 0; i < ROUNDS; i++) {
          if (t == 3) {
            if (mutex_lock_interruptible(&lk)) {
              interrupted++;
              h.clear_signal(current);
              continue;
            }
          } else {
            mutex_lock(&lk);
          }
          inside++;
          if (inside > max_inside) max_inside = inside;
          for (int s = 0; s < (i % 3); s++) cond_resched();
          if (i % 5 == 0) {
            // Sleep while holding it, so that the others queue.
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
          }
          total++;
          inside--;
          mutex_unlock(&lk);
        }
      }, t % 2));
    }
    h.on_tick = [&] {
      if (host::this_cpu() == 0 && (jiffies % 3) == 0 && !ks[3]->finished) h.signal(&ks[3]->t);
    };
    finish_all(h, 2000 * MS);
    h.on_tick = nullptr;
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total + interrupted, 4 * ROUNDS);
    EXPECT_EQ(lk.owner & ~MUTEX_FLAGS, 0u);
    EXPECT_TRUE(list_empty(&lk.waiters_list));
  }
}

}  // namespace
