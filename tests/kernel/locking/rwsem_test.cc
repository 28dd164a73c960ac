// Reader-writer semaphores and per-CPU reader-writer semaphores on the
// real scheduler: queueing behind waiters, grants, downgrade, the killed
// writer that grants the readers behind it, the trylocks, and a per-CPU
// reader that enters on one CPU and leaves on the other.
#include <gtest/gtest.h>

#include "host/test.h"

#include "lock_harness.h"

#include <varnu/errno.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/rwsem.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// The queue as (task, 'r'/'w') pairs.
std::vector<std::pair<task_struct *, char>> queue_of(rwsem *s) {
  std::vector<std::pair<task_struct *, char>> v;
  for (rwsem_wait_entry *w : list_entries(&s->waiters_list, rwsem_wait_entry, list))
    v.emplace_back(w->task, w->type == rwsem_waiting::for_read ? 'r' : 'w');
  return v;
}

// A task that takes the semaphore, reports, waits at a gate, releases.
struct holder {
  ktask *k = nullptr;
  gate release;
  bool has = false;
  int ret = 1;
};

ktask *reader(sched_harness &h, rwsem *s, holder &x, int cpu = 0) {
  x.k = h.spawn("reader", [s, &x] {
    down_read(s);
    x.has = true;
    x.release.wait();
    up_read(s);
  }, cpu);
  return x.k;
}

ktask *writer(sched_harness &h, rwsem *s, holder &x, bool killable = false, int cpu = 0) {
  x.k = h.spawn("writer", [s, &x, killable] {
    if (killable) {
      x.ret = down_write_killable(s);
      if (x.ret) return;
    } else {
      down_write(s);
      x.ret = 0;
    }
    x.has = true;
    x.release.wait();
    up_write(s);
  }, cpu);
  return x.k;
}

// Readers hold it; a writer W and then a reader R queue (R sleeps although
// only readers hold it); the last reader out wakes W, which takes it; W's
// release grants R.
TEST(Rwsem, ReaderQueuesBehindAWriter) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  DECLARE_RWSEM(s);
  down_read(&s);
  down_read(&s);
  EXPECT_EQ(s.activity, 2);
  holder w, r;
  writer(h, &s, w, false, 1);
  ASSERT_TRUE(h.run_until([&] { return asleep(w.k); }, 10 * MS));
  reader(h, &s, r, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(r.k); }, 10 * MS));
  EXPECT_EQ(queue_of(&s), (std::vector<std::pair<task_struct *, char>>{{&w.k->t, 'w'}, {&r.k->t, 'r'}}));
  EXPECT_EQ(down_read_trylock(&s), 0) << "a waiter is queued";
  up_read(&s);
  h.run_for(2 * MS);
  EXPECT_FALSE(w.has);
  up_read(&s);
  ASSERT_TRUE(h.run_until([&] { return w.has; }, 10 * MS));
  EXPECT_EQ(s.activity, -1);
  EXPECT_FALSE(r.has);
  w.release.open();
  ASSERT_TRUE(h.run_until([&] { return r.has; }, 10 * MS));
  EXPECT_EQ(s.activity, 1);
  EXPECT_TRUE(list_empty(&s.waiters_list));
  r.release.open();
  finish_all(h);
  EXPECT_EQ(s.activity, 0);
}

// up_write with R1, R2, W2, R3 queued grants R1 and R2 only.
TEST(Rwsem, UpWriteGrantsTheReadersAtTheFront) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  DECLARE_RWSEM(s);
  down_write(&s);
  holder r1, r2, w2, r3;
  reader(h, &s, r1, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(r1.k); }, 10 * MS));
  reader(h, &s, r2, 1);
  ASSERT_TRUE(h.run_until([&] { return asleep(r2.k); }, 10 * MS));
  writer(h, &s, w2, false, 0);
  ASSERT_TRUE(h.run_until([&] { return asleep(w2.k); }, 10 * MS));
  reader(h, &s, r3, 1);
  ASSERT_TRUE(h.run_until([&] { return asleep(r3.k); }, 10 * MS));
  up_write(&s);
  EXPECT_EQ(s.activity, 2) << "counted by the granter";
  EXPECT_EQ(queue_of(&s), (std::vector<std::pair<task_struct *, char>>{{&w2.k->t, 'w'}, {&r3.k->t, 'r'}}));
  ASSERT_TRUE(h.run_until([&] { return r1.has && r2.has; }, 10 * MS));
  h.run_for(2 * MS);
  EXPECT_FALSE(w2.has);
  EXPECT_FALSE(r3.has);
  r1.release.open();
  r2.release.open();
  ASSERT_TRUE(h.run_until([&] { return w2.has; }, 10 * MS));
  w2.release.open();
  ASSERT_TRUE(h.run_until([&] { return r3.has; }, 10 * MS));
  r3.release.open();
  finish_all(h);
  EXPECT_EQ(s.activity, 0);
}

TEST(Rwsem, Downgrade) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  // A writer at the head: nobody is woken, activity 1.
  {
    DECLARE_RWSEM(s);
    down_write(&s);
    holder w;
    writer(h, &s, w, false, 1);
    ASSERT_TRUE(h.run_until([&] { return asleep(w.k); }, 10 * MS));
    downgrade_write(&s);
    EXPECT_EQ(s.activity, 1);
    h.run_for(2 * MS);
    EXPECT_TRUE(asleep(w.k));
    up_read(&s);
    ASSERT_TRUE(h.run_until([&] { return w.has; }, 10 * MS));
    w.release.open();
    finish_all(h);
    EXPECT_EQ(s.activity, 0);
  }
  // Readers at the head are granted alongside: never a moment free, so the
  // writer behind them cannot slip in.
  {
    DECLARE_RWSEM(s);
    down_write(&s);
    holder r, w;
    reader(h, &s, r, 0);
    ASSERT_TRUE(h.run_until([&] { return asleep(r.k); }, 10 * MS));
    writer(h, &s, w, false, 1);
    ASSERT_TRUE(h.run_until([&] { return asleep(w.k); }, 10 * MS));
    downgrade_write(&s);
    EXPECT_EQ(s.activity, 2);
    ASSERT_TRUE(h.run_until([&] { return r.has; }, 10 * MS));
    EXPECT_FALSE(w.has);
    up_read(&s);
    r.release.open();
    ASSERT_TRUE(h.run_until([&] { return w.has; }, 10 * MS));
    w.release.open();
    finish_all(h);
    EXPECT_EQ(s.activity, 0);
  }
}

// down_write_killable: an ordinary signal does not end the wait; SIGKILL
// does.  A killed writer queued ahead of readers grants them when readers
// hold the semaphore, and nothing when a writer holds it.
TEST(Rwsem, KilledWriter) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  for (bool readers_hold : {true, false}) {
    SCOPED_TRACE(readers_hold ? "readers hold it" : "a writer holds it");
    DECLARE_RWSEM(s);
    if (readers_hold)
      down_read(&s);
    else
      down_write(&s);
    holder w, r;
    writer(h, &s, w, true, 1);
    ASSERT_TRUE(h.run_until([&] { return asleep(w.k); }, 10 * MS));
    reader(h, &s, r, 0);
    ASSERT_TRUE(h.run_until([&] { return asleep(r.k); }, 10 * MS));
    h.signal(&w.k->t);
    wake_up_state(&w.k->t, TASK_INTERRUPTIBLE);
    h.run_for(2 * MS);
    EXPECT_TRUE(asleep(w.k)) << "an ordinary signal";
    h.signal(&w.k->t, true);
    wake_up_state(&w.k->t, TASK_WAKEKILL);
    ASSERT_TRUE(h.run_until([&] { return w.k->finished; }, 10 * MS));
    EXPECT_EQ(w.ret, -EINTR);
    if (readers_hold) {
      ASSERT_TRUE(h.run_until([&] { return r.has; }, 10 * MS));
      EXPECT_EQ(s.activity, 2);
      up_read(&s);
    } else {
      h.run_for(2 * MS);
      EXPECT_FALSE(r.has);
      EXPECT_EQ(s.activity, -1);
      EXPECT_EQ(queue_of(&s).size(), 1u);
      up_write(&s);
      ASSERT_TRUE(h.run_until([&] { return r.has; }, 10 * MS));
    }
    r.release.open();
    finish_all(h);
    EXPECT_EQ(s.activity, 0);
  }
  // SIGKILL already pending and the semaphore held: -EINTR at once.
  DECLARE_RWSEM(s);
  down_read(&s);
  int ret = 1;
  ktask *k = h.spawn("killed", [&] { ret = down_write_killable(&s); }, 1, false);
  h.signal(&k->t, true);
  wake_up_new_task(&k->t);
  finish_all(h);
  EXPECT_EQ(ret, -EINTR);
  EXPECT_TRUE(list_empty(&s.waiters_list));
  up_read(&s);
}

// A writer arriving while the semaphore is free takes it even though a
// woken writer has not run yet; the woken one sleeps again at the head.
TEST(Rwsem, WriterTakesAFreeSemaphoreAheadOfAWokenOne) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  DECLARE_RWSEM(s);
  down_write(&s);
  holder w1, r;
  writer(h, &s, w1);
  ASSERT_TRUE(h.run_until([&] { return asleep(w1.k); }, 10 * MS));
  reader(h, &s, r);
  ASSERT_TRUE(h.run_until([&] { return asleep(r.k); }, 10 * MS));
  up_write(&s);  // wakes W1, grants nothing
  EXPECT_EQ(s.activity, 0);
  EXPECT_EQ(down_read_trylock(&s), 0) << "waiters are queued";
  EXPECT_EQ(down_write_trylock(&s), 1) << "free: queued waiters do not matter";
  h.run_for(2 * MS);
  EXPECT_TRUE(asleep(w1.k));
  EXPECT_EQ(queue_of(&s), (std::vector<std::pair<task_struct *, char>>{{&w1.k->t, 'w'}, {&r.k->t, 'r'}}));
  EXPECT_NE(rwsem_is_locked(&s), 0);
  up_write(&s);
  ASSERT_TRUE(h.run_until([&] { return w1.has; }, 10 * MS));
  w1.release.open();
  ASSERT_TRUE(h.run_until([&] { return r.has; }, 10 * MS));
  r.release.open();
  finish_all(h);
  EXPECT_EQ(s.activity, 0);
  EXPECT_EQ(rwsem_is_locked(&s), 0);
  // Busy wait lock: reported locked without looking at activity.
  spin_lock(&s.waiters_lock);
  EXPECT_NE(rwsem_is_locked(&s), 0);
  spin_unlock(&s.waiters_lock);
}

// Readers and writers on both CPUs: never a writer together with anyone.
TEST(Rwsem, ExclusionAcrossTwoCpus) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    DECLARE_RWSEM(s);
    int readers = 0, writers = 0, bad = 0, done = 0;
    constexpr int ROUNDS = 30;
    for (int t = 0; t < 5; t++) {
      h.spawn("rw", [&, t] {
        for (int i = 0; i < ROUNDS; i++) {
          bool w = (t + i) % 3 == 0;
          if (w) {
            down_write(&s);
            writers++;
            if (writers != 1 || readers) bad++;
          } else {
            down_read(&s);
            readers++;
            if (writers) bad++;
          }
          if (i % 4 == 0) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_timeout(1);
          } else {
            cond_resched();
          }
          if (w) {
            writers--;
            if (i % 2)
              up_write(&s);
            else {
              downgrade_write(&s);
              readers++;
              cond_resched();
              readers--;
              up_read(&s);
            }
          } else {
            readers--;
            up_read(&s);
          }
          done++;
        }
      }, t % 2);
    }
    finish_all(h, 5000 * MS);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(done, 5 * ROUNDS);
    EXPECT_EQ(s.activity, 0);
    EXPECT_TRUE(list_empty(&s.waiters_list));
  }
}

int count_on(percpu_rwsem *s, unsigned cpu) { return *per_cpu_ptr(s->reader_counts, cpu); }

// A reader entering on CPU 0 and leaving on CPU 1 leaves +1 and -1; the
// writer's sum is 0 and it goes straight in.
TEST(PercpuRwsem, ReaderMovesBetweenCpus) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = true});
  percpu_rwsem s;
  ASSERT_EQ(percpu_init_rwsem(&s), 0);
  gate moved;
  unsigned entered_on = 9, left_on = 9;
  ktask *r = h.spawn("reader", [&] {
    percpu_down_read(&s);
    entered_on = smp_processor_id();
    sched_harness::pin(current, 1);
    left_on = smp_processor_id();
    percpu_up_read(&s);
  }, 0);
  finish_all(h);
  EXPECT_EQ(entered_on, 0u);
  EXPECT_EQ(left_on, 1u);
  EXPECT_EQ(count_on(&s, 0), 1);
  EXPECT_EQ(count_on(&s, 1), -1);
  bool wrote = false;
  h.spawn("writer", [&] {
    percpu_down_write(&s);
    wrote = true;
    percpu_up_write(&s);
  }, 1);
  finish_all(h);
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(rcu_sync_is_idle(&s.reader_sync)) << "idle again only after a grace period";
  host::rcu_grace_period();
  EXPECT_TRUE(rcu_sync_is_idle(&s.reader_sync));
  percpu_free_rwsem(&s);
  EXPECT_EQ(s.reader_counts, nullptr);
  percpu_free_rwsem(&s);  // a second call does nothing
  (void)r;
  (void)moved;
}

// The writer waits for a fast-path reader to leave; readers arriving while
// it holds the semaphore wait for it (try mode fails with the counters
// unchanged); after it leaves, readers pass without slow_sem until the
// grace period returns them to the fast path.
TEST(PercpuRwsem, WriterExcludesReaders) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    percpu_rwsem s;
    ASSERT_EQ(percpu_init_rwsem(&s), 0);
    gate r1_leave, w_leave;
    bool w_has = false, r2_has = false;
    int try_ret = -1, c0 = 0, c1 = 0;
    ktask *r1 = h.spawn("r1", [&] {
      percpu_down_read(&s);
      r1_leave.wait();
      percpu_up_read(&s);
    }, 0);
    ASSERT_TRUE(h.run_until([&] { return asleep(r1); }, 10 * MS));
    ktask *w = h.spawn("w", [&] {
      percpu_down_write(&s);
      w_has = true;
      w_leave.wait();
      percpu_up_write(&s);
    }, 1);
    ASSERT_TRUE(h.run_until([&] { return asleep(w) && READ_ONCE(s.readers_blocked) == 1; }, 10 * MS));
    EXPECT_FALSE(w_has);
    r1_leave.open();
    ASSERT_TRUE(h.run_until([&] { return w_has && asleep(w); }, 10 * MS));
    // Try mode while the writer holds it.
    h.spawn("try", [&] {
      c0 = count_on(&s, 0);
      c1 = count_on(&s, 1);
      try_ret = percpu_down_read_trylock(&s);
    }, 0);
    ktask *r2 = h.spawn("r2", [&] {
      percpu_down_read(&s);
      r2_has = true;
      percpu_up_read(&s);
    }, 0);
    ASSERT_TRUE(h.run_until([&] { return try_ret != -1 && asleep(r2); }, 10 * MS));
    EXPECT_EQ(try_ret, 0);
    EXPECT_EQ(count_on(&s, 0), c0);
    EXPECT_EQ(count_on(&s, 1), c1);
    EXPECT_FALSE(r2_has);
    w_leave.open();
    finish_all(h);
    EXPECT_TRUE(r2_has);
    EXPECT_EQ(count_on(&s, 0) + count_on(&s, 1), 0);
    EXPECT_EQ(s.readers_blocked, 0);
    percpu_free_rwsem(&s);  // waits for the pending callback
    EXPECT_EQ(host::rcu_callbacks_pending(), 0u);
  }
}

// Readers and two writers on both CPUs, with grace periods ending on the
// tick: a writer is never inside together with anyone, and every reader
// and writer gets through, on the fast path and on the slow one.
TEST(PercpuRwsem, ExclusionAcrossTwoCpus) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    percpu_rwsem s;
    ASSERT_EQ(percpu_init_rwsem(&s), 0);
    int readers = 0, writers = 0, bad = 0, reads = 0, writes = 0;
    constexpr int ROUNDS = 20;
    for (int t = 0; t < 5; t++) {
      bool w = t < 2;
      h.spawn(w ? "writer" : "reader", [&, w, t] {
        for (int i = 0; i < ROUNDS; i++) {
          if (w) {
            percpu_down_write(&s);
            writers++;
            if (writers != 1 || readers) bad++;
            if (i % 3 == 0) {
              set_current_state(TASK_UNINTERRUPTIBLE);
              schedule_timeout(1);
            }
            writers--;
            writes++;
            percpu_up_write(&s);
          } else {
            percpu_down_read(&s);
            readers++;
            if (writers) bad++;
            if ((i + t) % 4 == 0) {
              set_current_state(TASK_UNINTERRUPTIBLE);
              schedule_timeout(1);
            } else {
              cond_resched();
            }
            readers--;
            reads++;
            percpu_up_read(&s);
          }
          cond_resched();
        }
      }, t % 2);
    }
    h.on_tick = [] {
      if (host::this_cpu() == 0 && jiffies % 4 == 0) host::rcu_grace_period();
    };
    finish_all(h, 5000 * MS);
    h.on_tick = nullptr;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(reads, 3 * ROUNDS);
    EXPECT_EQ(writes, 2 * ROUNDS);
    EXPECT_EQ(count_on(&s, 0) + count_on(&s, 1), 0);
    percpu_free_rwsem(&s);
    EXPECT_EQ(host::rcu_callbacks_pending(), 0u);
  }
}

TEST(PercpuRwsem, InitFailsWithoutMemory) {
  percpu_rwsem s{};
  host::fail_allocations(0);
  EXPECT_EQ(percpu_init_rwsem(&s), -ENOMEM);
  EXPECT_EQ(s.reader_counts, nullptr);
  percpu_free_rwsem(&s);
}

}  // namespace
