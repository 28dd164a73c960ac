// Wait queues, bit waits and simple wait queues.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// Entries whose callbacks only record the call: the walk, the budget and
// the order without any task involved.
struct fake_entry {
  // Embedded so fake_wake can recover the whole fake_entry from the entry pointer with
  // container_of.
  wait_entry e;
  int answer;  // the callback's result
  // Shared by every entry in one case; each callback appends its id, giving the order of calls.
  std::vector<int> *log;
  int id;
};

// Has the wake function signature but ignores mode, sync and key; its return value decides whether
// an exclusive entry uses up the budget.
int fake_wake(wait_entry *e, unsigned, int, void *) {
  fake_entry *f = container_of(e, fake_entry, e);
  f->log->push_back(f->id);
  return f->answer;
}

struct budget_case {
  const char *what;
  const char *queue;  // per entry: 'n' non-exclusive, 'x' exclusive, 'z' exclusive answering 0; in queueing order
  int budget;
  std::vector<int> woken;  // ids in the order called
};

// The expected orders show add_wait_queue putting entries at the head and add_wait_queue_exclusive
// at the tail. For "nnxx" the list reads 1,0,2,3, and budget 1 stops after the first exclusive
// entry that answers 1.
TEST(WaitQueue, ExclusiveBudget) {
  const budget_case cases[] = {
      {"budget 1: both non-exclusive and the first exclusive", "nnxx", 1, {1, 0, 2}},
      {"budget 2", "nnxx", 2, {1, 0, 2, 3}},
      {"budget 0 wakes all", "xnxn", 0, {3, 1, 0, 2}},
      {"an exclusive waiter already running does not use the budget", "zxx", 1, {0, 1}},
      {"only non-exclusive", "nn", 1, {1, 0}},
  };
  for (const budget_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> log;
    // Sized up front and never resized, so no entry moves while it is linked into the queue.
    std::vector<fake_entry> entries(std::string(c.queue).size());
    DECLARE_WAIT_QUEUE_HEAD(wq);
    for (size_t i = 0; i < entries.size(); i++) {
      fake_entry &f = entries[i];
      // Flags 0, no private data, the recording callback, and a self-linked node; 'z' entries
      // answer 0 and all the others answer 1.
      f = {{0, nullptr, fake_wake, LIST_LINK_INIT(f.e.task_list)}, c.queue[i] == 'z' ? 0 : 1, &log,
           static_cast<int>(i)};
      if (c.queue[i] == 'n')
        add_wait_queue(&wq, &f.e);
      else
        add_wait_queue_exclusive(&wq, &f.e);
    }
    // The budget goes in as the count of exclusive entries to wake; 0 means no limit.
    __wake_up(&wq, TASK_NORMAL, c.budget, nullptr);
    EXPECT_EQ(log, c.woken);
  }
}

TEST(WaitQueue, PrepareAndFinish) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  bool done = false;
  ktask *k = h.spawn("w", [&] {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    wait_entry a, b;
    init_wait_entry(&a, 0);
    init_wait_entry(&b, 0);
    // Non-exclusive prepares add at the head, so after a then b the head's next is b and its prev
    // is a.
    prepare_to_wait(&wq, &a, TASK_UNINTERRUPTIBLE);
    prepare_to_wait(&wq, &b, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(wq.task_list.next, &b.task_list);
    prepare_to_wait(&wq, &a, TASK_UNINTERRUPTIBLE);  // already queued: not moved
    EXPECT_EQ(wq.task_list.next, &b.task_list);
    EXPECT_EQ(wq.task_list.prev, &a.task_list);
    // prepare_to_wait sets the caller's state; finish_wait puts back TASK_RUNNING and unlinks each
    // entry.
    EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
    finish_wait(&wq, &a);
    finish_wait(&wq, &b);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&wq.task_list));
    // An unlinked entry is left pointing at itself.
    EXPECT_EQ(a.task_list.next, &a.task_list);

    // A pending signal ends an interruptible wait before it starts, and
    // leaves the entry unlinked; an uninterruptible one ignores it.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    // Requeues a so the interruptible call below has something to unlink.
    prepare_to_wait(&wq, &a, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_INTERRUPTIBLE), -ERESTARTSYS);
    EXPECT_EQ(a.task_list.next, &a.task_list);
    // The uninterruptible call ignores the pending signal, queues a again and returns 0.
    EXPECT_EQ(prepare_to_wait_event(&wq, &a, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_FALSE(list_empty(&wq.task_list));
    // Killable: only SIGKILL counts.
    EXPECT_EQ(prepare_to_wait_event(&wq, &b, TASK_KILLABLE), 0);
    finish_wait(&wq, &a);
    finish_wait(&wq, &b);
    // Cleared so the task does not finish with a signal still pending.
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    done = true;
  });
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_TRUE(done);
}

TEST(WaitQueue, SignalsEndInterruptibleAndKillableWaits) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  DECLARE_WAIT_QUEUE_HEAD(wq);
  long r_int = 1, r_kill = 1;
  // The condition is always false, so only a signal can end either wait.
  ktask *a = h.spawn("int", [&] { r_int = wait_event_interruptible(wq, false); });
  ktask *b = h.spawn("kill", [&] { r_kill = wait_event_killable(wq, false); });
  // Both tasks must be asleep in their own states before any signal is sent.
  ASSERT_TRUE(h.run_until([&] { return a->t.state == TASK_INTERRUPTIBLE && b->t.state == TASK_KILLABLE; }, 10 * MS));
  // A plain signal wakes the interruptible sleeper only.
  h.signal(&a->t);
  h.signal(&b->t);
  wake_up_state(&a->t, TASK_INTERRUPTIBLE);
  // TASK_KILLABLE is not covered by a TASK_INTERRUPTIBLE wake-up, so b stays asleep.
  wake_up_state(&b->t, TASK_INTERRUPTIBLE);
  ASSERT_TRUE(h.run_until([&] { return a->released; }, 10 * MS));
  EXPECT_EQ(r_int, -ERESTARTSYS);
  EXPECT_EQ(b->t.state, TASK_KILLABLE);
  // With its second argument true, and a wake-up on TASK_WAKEKILL, the signal ends the killable
  // wait with -ERESTARTSYS.
  h.signal(&b->t, true);
  wake_up_state(&b->t, TASK_WAKEKILL);
  ASSERT_TRUE(h.run_until([&] { return b->released; }, 10 * MS));
  EXPECT_EQ(r_kill, -ERESTARTSYS);
  // Leaves no pending signal on either task.
  h.clear_signal(&a->t);
  h.clear_signal(&b->t);
}

TEST(WaitQueue, WaitWokenKeepsAnEarlyWakeUp) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  long left = 0;
  unsigned flags_after = 1;
  ktask *k = h.spawn("woken", [&] {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    wait_entry w;
    init_wait_entry(&w, 0);
    // This wake function marks the entry WQ_FLAG_WOKEN, which wait_woken checks before it sleeps.
    w.func = woken_wake_function;
    add_wait_queue(&wq, &w);
    // The wake-up comes between the condition test and the sleep.
    wake_up(&wq);
    // The flag from the early wake-up makes wait_woken return at once with all 50 jiffies left,
    // clearing the flag as it goes.
    left = wait_woken(&w, TASK_INTERRUPTIBLE, 50);
    flags_after = w.flags;
    remove_wait_queue(&wq, &w);
  });
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_EQ(left, 50);
  EXPECT_EQ(flags_after & WQ_FLAG_WOKEN, 0u);
}

// --- Bit waits -----------------------------------------------------------------------

// Two words whose (word, bit) keys land in the same hashed queue.
struct colliding {
  unsigned long *a;
  unsigned long *b;
};

// Tries every pair of words with bit 3 and returns the first pair sharing a queue, or two nulls if
// none does.
colliding find_colliding(unsigned long *words, int n) {
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (bit_waitqueue(&words[i], 3) == bit_waitqueue(&words[j], 3)) return {&words[i], &words[j]};
  return {nullptr, nullptr};
}

TEST(BitWait, TheHashAndKeyFiltering) {
  // The queue index: (word << 5 | bit) * 0x61c88647, top 8 bits.
  unsigned long w = 0;
  // Key for bit 7; bit 0's key is the same value with its low five bits cleared, so the pointer
  // difference is the difference of the two hashed indices. Only the low 32 bits of the address
  // take part.
  u32 val = (static_cast<u32>(reinterpret_cast<uintptr_t>(&w)) << 5) | 7;
  waitqueue_head *q0 = bit_waitqueue(&w, 0);
  waitqueue_head *q7 = bit_waitqueue(&w, 7);
  EXPECT_EQ(q7 - q0, static_cast<long>((val * 0x61c88647u) >> 24) -
                         static_cast<long>(((val & ~31u) * 0x61c88647u) >> 24));

  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  // Static and zeroed, so the addresses stay fixed while the tasks wait on them.
  static unsigned long words[300];
  colliding c = find_colliding(words, 300);
  ASSERT_NE(c.a, nullptr);
  *c.a = *c.b = 1ul << 3;
  int got[2] = {};
  // The +1 turns a return of 0 into 1, telling a finished wait apart from the initial 0.
  ktask *ka = h.spawn("a", [&] { got[0] = out_of_line_wait_on_bit(c.a, 3, bit_wait, TASK_UNINTERRUPTIBLE) + 1; });
  ktask *kb = h.spawn("b", [&] { got[1] = out_of_line_wait_on_bit(c.b, 3, bit_wait, TASK_UNINTERRUPTIBLE) + 1; });
  // Nonzero state and off CPU means each task is really asleep on the shared queue.
  ASSERT_TRUE(h.run_until([&] { return ka->t.state && kb->t.state && !ka->t.on_cpu && !kb->t.on_cpu; }, 10 * MS));
  // Clearing and waking a's bit wakes a only.
  clear_bit(3, c.a);
  // Orders the clear before the wake-up, so the woken waiter sees the bit cleared.
  smp_mb();
  // Both entries share one queue, but only a's entry matches the key (c.a, 3).
  wake_up_bit(c.a, 3);
  ASSERT_TRUE(h.run_until([&] { return ka->released; }, 10 * MS));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(kb->t.state, TASK_UNINTERRUPTIBLE);
  // A wake-up while the bit is set again does not wake b either.
  wake_up_bit(c.b, 3);
  h.run_for(1 * MS);
  EXPECT_EQ(kb->t.state, TASK_UNINTERRUPTIBLE);
  clear_bit(3, c.b);
  smp_mb();
  wake_up_bit(c.b, 3);
  ASSERT_TRUE(h.run_until([&] { return kb->released; }, 10 * MS));
  EXPECT_EQ(got[1], 1);
}

// Clears the bit itself, then reports failure with -EINTR.
int failing_action(wait_bit_key *key, int) {
  // The owner lets go while the action "fails".
  clear_bit(static_cast<unsigned long>(key->bit_nr), static_cast<unsigned long *>(key->flags));
  return -EINTR;
}

TEST(BitWait, LockTakesTheBitEvenAfterAFailedAction) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  // Bit 0 starts set, so the lock call has to wait and run the action.
  static unsigned long word = 1;
  int r = 1;
  ktask *k = h.spawn("lock", [&] { r = out_of_line_wait_on_bit_lock(&word, 0, failing_action, TASK_UNINTERRUPTIBLE); });
  ASSERT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  // The action's -EINTR is not returned: after the bit was cleared the call takes it and returns
  // 0, leaving no entry on the queue.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(word & 1, 1u) << "the caller owns the bit";
  EXPECT_TRUE(list_empty(&bit_waitqueue(&word, 0)->task_list));
}

TEST(BitWait, TimeoutAndAtomicCounter) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  static unsigned long word = 1;
  static atomic_t counter = ATOMIC_INIT(2);
  int r_timeout = 1, r_atomic = 1;
  unsigned long started = 0, ended = 0;
  ktask *a = h.spawn("timeout", [&] {
    started = jiffies;
    // Bit 0 is never cleared, so the wait runs out its 5 jiffies; the tick is on so jiffies
    // advance.
    r_timeout = out_of_line_wait_on_bit_timeout(&word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 5);
    ended = jiffies;
  });
  ktask *b = h.spawn("atomic", [&] {
    // The non-capturing lambda converts to the action pointer; it sleeps once and asks the wait to
    // go on.
    r_atomic = out_of_line_wait_on_atomic_t(&counter, [](atomic_t *) {
      schedule();
      return 0;
    }, TASK_UNINTERRUPTIBLE);
  });
  ASSERT_TRUE(h.run_until([&] { return a->released; }, 50 * MS));
  EXPECT_EQ(r_timeout, -EAGAIN);
  EXPECT_GE(ended - started, 5u);
  // Counter 2 to 1: the wake-up below finds it nonzero, so b sleeps on.
  atomic_dec(&counter);
  wake_up_atomic_t(&counter);  // not 0 yet: stays asleep
  h.run_for(2 * MS);
  EXPECT_FALSE(b->released);
  // Now 0, so this wake-up lets b return 0.
  atomic_dec(&counter);
  wake_up_atomic_t(&counter);
  ASSERT_TRUE(h.run_until([&] { return b->released; }, 10 * MS));
  EXPECT_EQ(r_atomic, 0);
}

// --- Simple wait queues -----------------------------------------------------------------

TEST(SimpleWait, LastQueuedWakesFirstAndAllWakesAll) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  swait_queue_head q = __SWAIT_QUEUE_HEAD_INITIALIZER(q);
  std::vector<int> order;
  ktask *k[3];
  bool go[3] = {};
  for (int i = 0; i < 3; i++) {
    // i is captured by value so each task checks its own go flag; the loop sleeps again after any
    // wake-up that arrives before that flag is set.
    k[i] = h.spawn("s", [&, i] {
      DECLARE_SWAITQUEUE(w);
      for (;;) {
        prepare_to_swait(&q, &w, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(go[i])) break;
        schedule();
      }
      finish_swait(&q, &w);
      order.push_back(i);
    });
    // Each task is asleep before the next is spawned, so the queue holds them in spawn order.
    ASSERT_TRUE(h.run_until([&] { return k[i]->t.state == TASK_UNINTERRUPTIBLE && !k[i]->t.on_cpu; }, 10 * MS));
  }
  go[2] = true;
  swake_up(&q);  // the one that queued last
  ASSERT_TRUE(h.run_until([&] { return k[2]->released; }, 10 * MS));
  // Only task 2's flag was set, so had swake_up woken any other task it would have gone back to
  // sleep and task 2 would not have finished.
  EXPECT_EQ(order, std::vector<int>{2});
  go[0] = go[1] = true;
  swake_up_all(&q);
  ASSERT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released; }, 10 * MS));
  EXPECT_EQ(order.size(), 3u);
  // After every finish_swait the queue is empty.
  EXPECT_FALSE(swait_active(&q));
}

}  // namespace
