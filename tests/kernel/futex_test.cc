// Futexes through the system call, as user threads call it: the waiters
// are tasks of the real scheduler on two simulated CPUs, the futex words
// live in a user-memory model, time is virtual.  Covers the argument
// errors, wake order and counts, bitsets, wake-op, requeue, timeouts and
// signal restarts, the robust-list walk at exit and the clear-child-tid
// wake, and lost wake-ups under seeded interleavings.
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/pid_env.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/futex.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/mm_struct.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

namespace {

using namespace varnu;
using namespace varnu::test;

constexpr u32 UA = 0x10000;  // eight pages of user memory
// The user pages span [UA, UA + PAGES * 4096). The tests use addresses outside that range
// (0x300000, 0x400000, 0x500000, 0x600000) as unmapped words, heads or timeouts, so that accesses
// to them fault.
constexpr u32 PAGES = 8;
// Commands without this flag are shared. BitsetsAndKeysChooseTheWaiters shows that a shared and a
// private waiter on the same word are keyed apart, so a wake of one kind never reaches the other.
constexpr int PRIV = FUTEX_FLAG_PRIVATE;

// A timeout as user space writes it: two signed 32-bit words, seconds then nanoseconds, poked at
// TS and TS + 4 by the tests.
struct user_ts {
  s32 sec, nsec;
};

// Owns a simulated machine, the scheduler harness, a user-memory model and a 16-bucket futex
// table. The constructor installs the table in __futex_data and the destructor takes it back, so
// only one environment may be alive at a time.
class futex_env {
 public:
  // The seed picks the machine's interleaving. Tests that depend on queue or arrival order pass
  // two_cpus = false, so that waiters run and sleep strictly one after another.
  explicit futex_env(u32 seed = 1, bool two_cpus = true)
      : m(seed), h(m, {.two_cpus = two_cpus, .tick = true, .stoppers = false}), table(16) {
    us.map(UA, PAGES * 4096);
    // Each bucket is set up by hand: zero waiters, an initialized lock and an empty priority list.
    // This gives the same empty state that FutexInit checks for a table built by futex_init.
    for (futex_bucket &b : table) {
      atomic_set(&b.waiters, 0);
      spin_lock_init(&b.lock);
      plist_anchor_init(&b.chain);
    }
    // The vector's storage becomes the global table with a hash size of 16. The vector must not be
    // resized afterwards, or the global pointer would dangle.
    __futex_data = {table.data(), table.size()};
    // With this flag at 0, the PI commands and the robust-list calls return -ENOSYS (see
    // CommandsNeedingCompareExchange).
    futex_cmpxchg_enabled = 1;
    // Starts both counts at 1. The destructor checks that mm_count is back at 1, which proves
    // every reference taken while building a key was dropped.
    atomic_set(&mm.mm_count, 1);
    atomic_set(&mm.mm_users, 1);
    // Activation is per CPU. This call covers the current CPU, and the task spawned on CPU 1 below
    // covers the second one, waited for within 10 ms of virtual time.
    us.activate();
    if (two_cpus) {
      ktask *k = h.spawn("activate", [this] { us.activate(); }, 1);
      EXPECT_TRUE(h.run_until([k] { return k->finished; }, host::now() + 10 * MS));
    }
  }
  // Runs after every test body, so the key-reference check covers each test, including ones whose
  // assertions failed early.
  ~futex_env() {
    EXPECT_EQ(atomic_read(&mm.mm_count), 1) << "key references balanced";
    __futex_data = {};
    futex_cmpxchg_enabled = 0;
  }

  // A user thread of the process (its address space and user memory).
  // (The user space is active on both CPUs for the whole test: a scope
  // per thread would give it back when the first thread ends.)
  ktask *user(const char *name, std::function<void()> fn, bool wake = true, int cpu = -1) {
    // Raises access_limit so the user accessors accept user addresses, and sets current->mm to the
    // environment's mm for fn. Both are restored afterwards. The cpu value -1 leaves placement to
    // the harness. With wake = false the task is left unstarted, so a fixture can give it a thread
    // id before calling wake_up_new_task.
    return h.spawn(
        name,
        [this, fn] {
          unsigned long saved = current_thread_info()->access_limit;
          current_thread_info()->access_limit = USER_ACCESS_LIMIT;
          current->mm = &mm;
          fn();
          current->mm = nullptr;
          current_thread_info()->access_limit = saved;
        },
        cpu, wake);
  }
  // Runs fn as a user thread to its end.
  void call(std::function<void()> fn) {
    // The ASSERT only leaves call(), not the test, so a caller that times out is reported but the
    // test goes on.
    ktask *k = user("caller", std::move(fn));
    ASSERT_TRUE(h.run_until([k] { return k->finished; }, host::now() + 1000 * MS));
  }

  // Reads straight from the memory model rather than through the kernel's user accessors, so it
  // works from any task and never faults.
  u32 word(u32 a) {
    u32 v;
    us.peek(a, &v, 4);
    return v;
  }
  void set(u32 a, u32 v) { us.poke(a, &v, 4); }

  // Tasks queued in the table (or about to queue).
  int queued() {
    // Sums the per-bucket waiter counts. A task raises its bucket's count before it is on the
    // chain, so the sum also counts tasks that are still about to queue.
    int n = 0;
    for (futex_bucket &b : table) n += atomic_read(&b.waiters);
    return n;
  }
  // Both tests are needed. A task sets TASK_INTERRUPTIBLE before it stops running, so the state
  // alone would also match a task still on the way to sleep.
  static bool asleep(ktask *k) { return READ_ONCE(k->t.state) == TASK_INTERRUPTIBLE && !k->t.queued; }
  // Waits until n tasks sleep in the table.
  bool settle(const std::vector<ktask *> &ks) {
    return h.run_until(
        [&] {
          for (ktask *k : ks)
            if (!asleep(k)) return false;
          return queued() == static_cast<int>(ks.size());
        },
        host::now() + 100 * MS);
  }

  // m must be declared before h: members are built in declaration order, and h is constructed from
  // m.
  host::machine m;
  sched_harness h;
  host::user_space us;
  mm_struct mm{};
  std::vector<futex_bucket> table;
};

// Widens a 32-bit test address to a user pointer. An address of 0 gives a null pointer, which
// sys() uses to mean no timeout or no second word.
template <typename T = u32>
T __user *up(u32 a) {
  return reinterpret_cast<T __user *>(static_cast<uintptr_t>(a));
}

// Argument order matches SyS_futex. The fourth slot is a timespec pointer, but requeue and wake-op
// read it as a second count (nr_requeue, nr_wake2), so tests pass plain numbers there.
long sys(u32 uaddr, int op, u32 val, u32 utime_or_val2 = 0, u32 uaddr2 = 0, u32 val3 = 0) {
  return SyS_futex(up(uaddr), op, val, up<varnu::timespec>(utime_or_val2), up(uaddr2), val3);
}

// --- Arguments ---

TEST(Futex, ArgumentErrors) {
  futex_env e;
  constexpr u32 W = UA, TS = UA + 64;
  // The word holds 7, so any WAIT case passing 7 would sleep forever unless it fails in argument
  // checks. Each such case therefore expects an error from its timeout, alignment or bitset.
  e.set(W, 7);
  struct arg_case {
    const char *what;
    u32 uaddr;
    int op;
    u32 val;
    user_ts ts;  // written at TS when utime is TS
    u32 utime;
    u32 val3;
    long ret;
  };
  // Each case passes W + 4 as the second address. The realtime flag is refused for WAKE and
  // REQUEUE, but plain WAIT accepts it and reaches the value comparison (8 differs from 7). The
  // negative-nanosecond case passes bitset ~0 so the timeout, not a zero bitset, is what fails.
  // WAKE never reads its timeout slot, so an unmapped one still gives 0.
  const arg_case cases[] = {
      {"misaligned word", W + 2, FUTEX_CMD_WAIT | PRIV, 7, {}, 0, 0, -EINVAL},
      {"kernel address", 0x80000000u, FUTEX_CMD_WAIT | PRIV, 7, {}, 0, 0, -EFAULT},
      {"unmapped word", 0x400000, FUTEX_CMD_WAIT | PRIV, 7, {}, 0, 0, -EFAULT},
      {"unmapped shared word", 0x400000, FUTEX_CMD_WAKE, 1, {}, 0, 0, -EFAULT},
      {"value differs", W, FUTEX_CMD_WAIT | PRIV, 8, {}, 0, 0, -EWOULDBLOCK},
      {"value differs, shared", W, FUTEX_CMD_WAIT, 8, {}, 0, 0, -EWOULDBLOCK},
      {"wait with bitset 0", W, FUTEX_CMD_WAIT_BITSET | PRIV, 7, {}, 0, 0, -EINVAL},
      {"wake with bitset 0", W, FUTEX_CMD_WAKE_BITSET | PRIV, 1, {}, 0, 0, -EINVAL},
      {"wake without waiters", W, FUTEX_CMD_WAKE | PRIV, 1, {}, 0, 0, 0},
      {"command 2", W, 2, 0, {}, 0, 0, -ENOSYS},
      {"command 13", W, 13, 0, {}, 0, 0, -ENOSYS},
      {"wake with the realtime flag", W, FUTEX_CMD_WAKE | FUTEX_FLAG_REALTIME, 1, {}, 0, 0, -ENOSYS},
      {"requeue with the realtime flag", W, FUTEX_CMD_REQUEUE | FUTEX_FLAG_REALTIME, 1, {}, 0, 0, -ENOSYS},
      {"wait with the realtime flag is accepted", W, FUTEX_CMD_WAIT | FUTEX_FLAG_REALTIME | PRIV, 8, {}, 0, 0,
       -EWOULDBLOCK},
      {"timeout of a whole second of nanoseconds", W, FUTEX_CMD_WAIT | PRIV, 7, {0, 1000000000}, TS, 0, -EINVAL},
      {"negative seconds", W, FUTEX_CMD_WAIT | PRIV, 7, {-1, 0}, TS, 0, -EINVAL},
      {"negative nanoseconds", W, FUTEX_CMD_WAIT_BITSET | PRIV, 7, {0, -1}, TS, ~0u, -EINVAL},
      {"unmapped timeout", W, FUTEX_CMD_WAIT | PRIV, 7, {}, 0x400000, 0, -EFAULT},
      {"timeout ignored by wake", W, FUTEX_CMD_WAKE | PRIV, 1, {}, 0x400000, 0, 0},
      {"wake-op operation 5", W, FUTEX_CMD_WAKE_OP | PRIV, 1, {}, 0, 5u << 28, -ENOSYS},
  };
  e.call([&] {
    for (const arg_case &c : cases) {
      SCOPED_TRACE(c.what);
      // The timeout words are written even when utime is 0, which is harmless because a null
      // pointer is passed then.
      e.set(TS, static_cast<u32>(c.ts.sec));
      e.set(TS + 4, static_cast<u32>(c.ts.nsec));
      EXPECT_EQ(sys(c.uaddr, c.op, c.val, c.utime, W + 4, c.val3), c.ret);
    }
    // The robust-list registration wants the 12-byte head.
    EXPECT_EQ(SyS_set_robust_list(up<robust_list_head>(UA), 24), -EINVAL);
    EXPECT_EQ(SyS_set_robust_list(up<robust_list_head>(UA), 12), 0);
    EXPECT_EQ(current->robust_list, up<robust_list_head>(UA));
    // Drops the registration before the caller task ends, so nothing walks this address as a
    // robust list later.
    current->robust_list = nullptr;
  });
  // None of the cases wrote the word, including the wake-op case, which is refused for its
  // operation 5 and so leaves it unchanged.
  EXPECT_EQ(e.word(W), 7u) << "nothing changed the word";
}

TEST(Futex, CommandsNeedingCompareExchange) {
  futex_env e;
  e.call([&] {
    // The flag is cleared only inside the caller and set back before it returns. Every listed PI
    // command and both robust-list calls report -ENOSYS while it is 0.
    futex_cmpxchg_enabled = 0;
    for (int cmd : {FUTEX_CMD_LOCK_PI, FUTEX_CMD_UNLOCK_PI, FUTEX_CMD_TRYLOCK_PI, FUTEX_CMD_WAIT_REQUEUE_PI,
                    FUTEX_CMD_CMP_REQUEUE_PI})
      EXPECT_EQ(sys(UA, cmd | PRIV, 0), -ENOSYS) << cmd;
    EXPECT_EQ(SyS_set_robust_list(up<robust_list_head>(UA), 12), -ENOSYS);
    // Pid 0 means the calling task itself.
    EXPECT_EQ(sys_get_robust_list(0, up<robust_list_head *>(UA), up<size_t>(UA + 4)), -ENOSYS);
    futex_cmpxchg_enabled = 1;
  });
}

// --- Wait and wake ---

TEST(Futex, WakeOrderFollowsPriorityThenArrival) {
  futex_env e(1, false);
  constexpr u32 W = UA;
  std::vector<std::string> woken;
  std::vector<ktask *> ks;
  // Settling after every spawn makes arrival order equal spawn order, which the expected wake
  // order relies on.
  auto waiter = [&](const char *name, int rt) {
    ks.push_back(e.user(name, [&, name, rt] {
      if (rt) {
        // The last waiter gets real-time priority 10. The bucket's chain is a priority list, so it
        // is woken first even though it queued last.
        varnu::sched_param p{rt};
        ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &p), 0);
      }
      EXPECT_EQ(sys(W, FUTEX_CMD_WAIT | PRIV, 0), 0);
      woken.push_back(name);
    }));
    ASSERT_TRUE(e.settle(ks));
  };
  waiter("first", 0);
  waiter("second", 0);
  waiter("third", 0);
  waiter("late real-time", 10);
  long r1 = -1, r2 = -1, r3 = -1;
  e.call([&] { r1 = sys(W, FUTEX_CMD_WAKE | PRIV, 1); });
  // Asks for 0 wakes but r2 is expected to be 1: a count of 0 is treated as 1.
  e.call([&] { r2 = sys(W, FUTEX_CMD_WAKE | PRIV, 0); });  // a count of 0 still wakes one
  // Asks for 10, but only the two remaining waiters can be woken, so r3 is 2.
  e.call([&] { r3 = sys(W, FUTEX_CMD_WAKE | PRIV, 10); });
  ASSERT_TRUE(e.h.run_until([&] { return woken.size() == 4; }, host::now() + 100 * MS));
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 1);
  EXPECT_EQ(r3, 2);
  EXPECT_EQ(woken, (std::vector<std::string>{"late real-time", "first", "second", "third"}));
  EXPECT_EQ(e.queued(), 0);
}

TEST(Futex, BitsetsAndKeysChooseTheWaiters) {
  futex_env e;
  // OTHER lies in the second page, so it gets a key of its own that the W wakes never match.
  constexpr u32 W = UA, OTHER = UA + 4096 + 8;
  int done = 0;
  std::vector<ktask *> ks;
  // The fourth waiter is the only shared one (op 0) and accepts any bitset. Every other waiter is
  // private.
  struct { u32 mask; int op; u32 addr; } waiters[] = {
      {0x1, PRIV, W}, {0x2, PRIV, W}, {0x3, PRIV, W}, {FUTEX_BITSET_MATCH_ANY, 0, W}, {0x1, PRIV, OTHER}};
  for (auto &w : waiters) {
    ks.push_back(e.user("w", [&, w] {
      EXPECT_EQ(sys(w.addr, FUTEX_CMD_WAIT_BITSET | w.op, 0, 0, 0, w.mask), 0);
      done++;
    }));
    ASSERT_TRUE(e.settle(ks));
  }
  long bit0 = -1, shared = -1, rest = -1, other = -1;
  // Wakes waiters whose mask ANDed with 0x1 is nonzero: 0x1 and 0x3. That gives 2, because 0x2
  // fails the AND and the shared waiter has a different key.
  e.call([&] { bit0 = sys(W, FUTEX_CMD_WAKE_BITSET | PRIV, 10, 0, 0, 0x1); });
  EXPECT_EQ(bit0, 2) << "masks 0x1 and 0x3, not 0x2, nor the shared waiter, nor another word";
  e.call([&] { shared = sys(W, FUTEX_CMD_WAKE, 10); });
  EXPECT_EQ(shared, 1) << "a shared wake reaches only the shared waiter";
  // The plain wake matches any bitset, so it reaches the remaining private waiter with mask 0x2.
  e.call([&] { rest = sys(W, FUTEX_CMD_WAKE | PRIV, 10); });
  e.call([&] { other = sys(OTHER, FUTEX_CMD_WAKE | PRIV, 10); });
  EXPECT_EQ(rest, 1);
  EXPECT_EQ(other, 1);
  ASSERT_TRUE(e.h.run_until([&] { return done == 5; }, host::now() + 100 * MS));
}

// Wait/wake in a loop on both CPUs: a waiter never sleeps through a wake
// that followed its read of the word.
TEST(Futex, NoLostWakeUps) {
  // Three seeds give three interleavings of the two tasks across the two CPUs.
  for (u32 seed : host::seeds(3)) {
    SCOPED_TRACE(seed);
    futex_env e(seed);
    constexpr u32 W = UA;
    constexpr int ROUNDS = 20;
    int seen = 0;
    // Reads the word and then passes the value it saw to WAIT. If the waker changed the word in
    // between, WAIT returns -EWOULDBLOCK and the loop reads again. A wake issued after the read
    // must either show up as that mismatch or wake the sleeper.
    ktask *waiter = e.user("waiter", [&] {
      for (u32 want = 1; want <= ROUNDS; want++) {
        for (;;) {
          u32 v = e.word(W);
          if (v >= want) break;
          long r = sys(W, FUTEX_CMD_WAIT | PRIV, v);
          ASSERT_TRUE(r == 0 || r == -EWOULDBLOCK) << r;
        }
        seen++;
      }
    });
    ktask *waker = e.user("waker", [&] {
      for (u32 i = 1; i <= ROUNDS; i++) {
        u32 __user *w = up(W);
        // The waker runs on CPU 1 and stores through the kernel's put_user before each wake.
        ASSERT_EQ(put_user(i, w), 0);
        EXPECT_GE(sys(W, FUTEX_CMD_WAKE | PRIV, 1), 0);
        // Yielding every third round varies how stores and wakes interleave with the waiter.
        if (i % 3 == 0) yield();
      }
    }, true, 1);
    // A lost wake leaves the waiter asleep forever, which shows up here as the 2000 ms limit
    // passing.
    ASSERT_TRUE(e.h.run_until([&] { return waiter->finished && waker->finished; }, host::now() + 2000 * MS))
        << "the waiter slept through a wake";
    EXPECT_EQ(seen, ROUNDS);
    EXPECT_EQ(e.queued(), 0);
  }
}

// --- Timeouts and signals ---

TEST(Futex, Timeouts) {
  futex_env e(1, false);
  constexpr u32 W = UA, TS = UA + 64;
  // Moves the clock past 20 ms, so the absolute deadline of 5 ms in the third case is already in
  // the past.
  e.h.run_for(20 * MS);
  struct to_case {
    const char *what;
    int op;
    user_ts ts;
    u64 min_ns, max_ns;  // time spent in the call
  };
  const to_case cases[] = {
      {"relative 10 ms", FUTEX_CMD_WAIT | PRIV, {0, 10000000}, 10 * MS, 12 * MS},
      {"relative 10 ms, shared", FUTEX_CMD_WAIT, {0, 10000000}, 10 * MS, 12 * MS},
      {"absolute, already past", FUTEX_CMD_WAIT_BITSET | PRIV, {0, 5000000}, 0, 1 * MS},
  };
  for (const to_case &c : cases) {
    SCOPED_TRACE(c.what);
    e.set(TS, static_cast<u32>(c.ts.sec));
    e.set(TS + 4, static_cast<u32>(c.ts.nsec));
    long r = 0;
    u64 spent = 0;
    e.call([&] {
      u64 t0 = host::now();
      // Value 0 matches the word, so the call sleeps until the timeout. The bitset argument
      // matters only to the bitset case.
      r = sys(W, c.op, 0, TS, 0, FUTEX_BITSET_MATCH_ANY);
      spent = host::now() - t0;
    });
    EXPECT_EQ(r, -ETIMEDOUT);
    EXPECT_GE(spent, c.min_ns);
    EXPECT_LE(spent, c.max_ns);
  }
  // An absolute wait in the future ends at its expiry.
  u64 expiry = host::now() + 15 * MS;
  // Splits the absolute deadline into seconds and nanoseconds. For example, an expiry of
  // 65,000,000 ns gives sec 0 and nsec 65,000,000.
  e.set(TS, static_cast<u32>(expiry / 1000000000));
  e.set(TS + 4, static_cast<u32>(expiry % 1000000000));
  long r = 0;
  u64 end = 0;
  e.call([&] {
    // Any nonzero bitset is valid for a wait. 0xf0 is used here only to show it need not be
    // MATCH_ANY.
    r = sys(W, FUTEX_CMD_WAIT_BITSET | PRIV, 0, TS, 0, 0xf0);
    end = host::now();
  });
  EXPECT_EQ(r, -ETIMEDOUT);
  EXPECT_GE(end, expiry);
  EXPECT_LE(end, expiry + 2 * MS);
}

// The plain wait's relative timeout with the realtime flag runs on the
// realtime clock: made absolute from that clock's time, not from
// monotonic time, so it neither ends at once nor waits too long.
TEST(Futex, RealtimeRelativeWaitRunsOnTheRealtimeClock) {
  futex_env e(1, false);
  constexpr u32 W = UA, TS = UA + 64;
  e.set(TS, 0);
  e.set(TS + 4, 10000000);
  long r = 0;
  u64 spent = 0;
  e.call([&] {
    // Moves the wall clock to 1,000,000 s, far from monotonic time. If the deadline were built
    // from one clock and checked against the other, the call would end at once or wait about
    // 1,000,000 s.
    timespec64 wall{1000000, 0};  // the wall clock far ahead of monotonic time
    ASSERT_EQ(do_settimeofday64(&wall), 0);
    u64 t0 = host::now();
    r = sys(W, FUTEX_CMD_WAIT | FUTEX_FLAG_REALTIME | PRIV, 0, TS);
    spent = host::now() - t0;
  });
  EXPECT_EQ(r, -ETIMEDOUT);
  EXPECT_GE(spent, 10 * MS) << "not at once";
  EXPECT_LE(spent, 12 * MS);
}

TEST(Futex, SignalsRestartTheWait) {
  futex_env e(1, false);
  constexpr u32 W = UA, TS = UA + 64;
  e.h.run_for(5 * MS);
  // Without a timeout: restart the call.
  long plain = 0;
  ktask *k = e.user("plain", [&] { plain = sys(W, FUTEX_CMD_WAIT | PRIV, 0); });
  ASSERT_TRUE(e.settle({k}));
  // The pending signal alone does not end the sleep. The explicit wake makes the waiter run, find
  // the signal and return -ERESTARTSYS.
  e.h.signal(&k->t);
  wake_up_process(&k->t);
  ASSERT_TRUE(e.h.run_until([&] { return k->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(plain, -ERESTARTSYS);
  // The interrupted waiter must leave the table as it returns.
  EXPECT_EQ(e.queued(), 0);

  // With one: restart through the record, with the same absolute expiry.
  e.set(TS, 0);
  e.set(TS + 4, 30000000);
  long timed = 0, restarted = 0;
  u64 start = 0, end = 0;
  // Copied right after the interrupted call returns, before the restart function runs, so the
  // record as the wait left it can be checked.
  restart_block saved{};
  bool interrupted = false;
  ktask *t = e.user("timed", [&] {
    start = host::now();
    timed = sys(W, FUTEX_CMD_WAIT | PRIV, 0, TS);
    restart_block *rb = current_restart_block();
    saved = *rb;
    // Without clearing the pending flag, the restarted wait would find the signal again and return
    // at once.
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    interrupted = true;
    restarted = rb->fn(rb);
    end = host::now();
  });
  ASSERT_TRUE(e.settle({t}));
  // The signal arrives 10 ms into the 30 ms wait. The record stores the absolute deadline start +
  // 30 ms, so the restart must end there, not 30 ms after the signal.
  e.h.run_for(10 * MS);
  e.h.signal(&t->t);
  wake_up_process(&t->t);
  ASSERT_TRUE(e.h.run_until([&] { return interrupted; }, host::now() + 10 * MS));
  EXPECT_EQ(timed, -ERESTART_RESTARTBLOCK);
  EXPECT_EQ(saved.futex.uaddr, up(W));
  EXPECT_EQ(saved.futex.val, 0u);
  EXPECT_EQ(saved.futex.bitset, FUTEX_BITSET_MATCH_ANY);
  EXPECT_EQ(saved.futex.flags, FLAGS_HAS_TIMEOUT);
  EXPECT_EQ(saved.futex.time, start + 30 * MS);
  ASSERT_TRUE(e.h.run_until([&] { return t->finished; }, host::now() + 100 * MS));
  EXPECT_EQ(restarted, -ETIMEDOUT);
  EXPECT_GE(end, start + 30 * MS) << "the restarted wait keeps the first expiry";
  EXPECT_LE(end, start + 32 * MS);
}

// --- Wake-op ---

TEST(Futex, WakeOp) {
  constexpr u32 A1 = UA, A2 = UA + 4096;
  // Packs the wake-op word: bit 31 is the shift flag, bits 28 to 30 the operation, 24 to 27 the
  // comparison, 12 to 23 the operand and 0 to 11 the comparison argument. The two 12-bit fields
  // are masked, so negative values keep only their low 12 bits.
  auto enc = [](u32 op, u32 cmp, s32 oparg, s32 cmparg, bool shift = false) {
    return (shift ? 0x80000000u : 0) | (op << 28) | (cmp << 24) | ((static_cast<u32>(oparg) & 0xfff) << 12) |
           (static_cast<u32>(cmparg) & 0xfff);
  };
  struct op_case {
    const char *what;
    u32 encoded;
    u32 before, after;
    long ret;  // woken at both addresses (one waiter each), or the error
  };
  // The comparison tests the old value of the second word. Negative case: operand -2 becomes
  // 0xffe, and 0xfffffffe + (-2) = 0xfffffffc, so the 12-bit fields are sign-extended. The old -2
  // < -1 holds, so both waiters wake and the result is 2. In the shift case, 1 << (33 mod 32) = 2.
  // An unknown comparison still changes the word (4 becomes 5) but returns -ENOSYS, while an
  // unknown operation changes nothing.
  const op_case cases[] = {
      {"add 1, old 0 > 0 is false", enc(FUTEX_OP_ADD, FUTEX_OP_CMP_GT, 1, 0), 0, 1, 1},
      {"add 1, old 5 > 0 is true", enc(FUTEX_OP_ADD, FUTEX_OP_CMP_GT, 1, 0), 5, 6, 2},
      {"set with shift: 1 << (33 mod 32)", enc(FUTEX_OP_SET, FUTEX_OP_CMP_EQ, 33, 9, true), 9, 2, 2},
      {"or", enc(FUTEX_OP_OR, FUTEX_OP_CMP_NE, 0x30, 3), 3, 0x33, 1},
      {"and-not", enc(FUTEX_OP_ANDN, FUTEX_OP_CMP_LE, 0x0f, 0xff), 0xff, 0xf0, 2},
      {"xor", enc(FUTEX_OP_XOR, FUTEX_OP_CMP_GE, 0x5, 0x6), 0x5, 0, 1},
      {"negative operand and argument", enc(FUTEX_OP_ADD, FUTEX_OP_CMP_LT, -2, -1), 0xfffffffeu, 0xfffffffcu, 2},
      {"comparison 7 fails after the change", enc(FUTEX_OP_ADD, 7, 1, 0), 4, 5, -ENOSYS},
      {"operation 6 changes nothing", enc(6, FUTEX_OP_CMP_EQ, 1, 0), 4, 4, -ENOSYS},
  };
  for (const op_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh environment per case, so leftovers from one case cannot reach the next.
    futex_env e;
    e.set(A1, 0);
    e.set(A2, c.before);
    int done = 0;
    ktask *w1 = e.user("w1", [&] {
      EXPECT_EQ(sys(A1, FUTEX_CMD_WAIT | PRIV, 0), 0);
      done++;
    });
    ktask *w2 = e.user("w2", [&] {
      // w2 waits with the value it expects at A2 before the operation.
      EXPECT_EQ(sys(A2, FUTEX_CMD_WAIT | PRIV, c.before), 0);
      done++;
    });
    ASSERT_TRUE(e.settle({w1, w2}));
    long r = 0;
    // Wakes 1 at A1 (val) and at most 1 at A2 (the count in the timeout slot), with the encoded
    // operation applied to A2.
    e.call([&] { r = sys(A1, FUTEX_CMD_WAKE_OP | PRIV, 1, 1, A2, c.encoded); });
    EXPECT_EQ(r, c.ret);
    EXPECT_EQ(e.word(A2), c.after);
    // Whoever is left goes now.
    e.call([&] {
      sys(A1, FUTEX_CMD_WAKE | PRIV, 1);
      sys(A2, FUTEX_CMD_WAKE | PRIV, 1);
    });
    ASSERT_TRUE(e.h.run_until([&] { return done == 2; }, host::now() + 100 * MS));
  }
}

TEST(Futex, WakeOpResolvesAFaultOnTheSecondWord) {
  futex_env e;
  constexpr u32 A1 = UA, A2 = 0x300000;
  int faults = 0;
  // Maps only A2's page, and only on a fault. Any other page, such as 0x500000, stays unmapped, so
  // the second call ends in -EFAULT.
  e.us.set_fault_handler([&](u32 addr, bool) {
    if ((addr & ~0xfffu) != A2) return false;
    faults++;
    e.us.map(A2, 4096);
    return true;
  });
  long r = 0, bad = 0;
  e.call([&] {
    // Operation ADD with operand 1, and comparison and argument fields of 0. There are no waiters,
    // so the result is 0, and the word changes only once the fault has been resolved.
    r = sys(A1, FUTEX_CMD_WAKE_OP | PRIV, 1, 1, A2, (FUTEX_OP_ADD << 28) | (1 << 12));
    bad = sys(A1, FUTEX_CMD_WAKE_OP | PRIV, 1, 1, 0x500000, (FUTEX_OP_ADD << 28) | (1 << 12));
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(faults, 1) << "the fault is taken once, outside the bucket locks";
  EXPECT_EQ(e.word(A2), 1u);
  EXPECT_EQ(bad, -EFAULT);
}

// --- Requeue ---

TEST(Futex, RequeueMovesWaiters) {
  constexpr u32 A = UA, B = UA + 4096;
  struct rq_case {
    const char *what;
    int cmd;
    int nr_wake, nr_requeue;
    // Only CMP_REQUEUE compares this value with A's word. REQUEUE ignores it.
    u32 expect;  // compared with A's word (5)
    long ret;
    int woken, moved;
  };
  // The expected return is woken plus moved, for example 1 + 4 = 5 and 2 + 1 = 3. When the
  // expected value differs, no waiter is touched.
  const rq_case cases[] = {
      {"wake 1, move the other 4", FUTEX_CMD_REQUEUE, 1, 10, 0, 5, 1, 4},
      {"wake none, move at most 2", FUTEX_CMD_REQUEUE, 0, 2, 0, 2, 0, 2},
      {"wake 2, move at most 1", FUTEX_CMD_CMP_REQUEUE, 2, 1, 5, 3, 2, 1},
      {"expected value differs", FUTEX_CMD_CMP_REQUEUE, 1, 10, 6, -EAGAIN, 0, 0},
  };
  for (const rq_case &c : cases) {
    SCOPED_TRACE(c.what);
    futex_env e(1, false);
    e.set(A, 5);
    int done = 0;
    std::vector<ktask *> ks;
    for (int i = 0; i < 5; i++) {
      ks.push_back(e.user("w", [&] {
        EXPECT_EQ(sys(A, FUTEX_CMD_WAIT | PRIV, 5), 0);
        done++;
      }));
      ASSERT_TRUE(e.settle(ks));
    }
    long r = 0, left_a = 0, left_b = 0;
    // The wake count goes in val and the requeue limit in the timeout slot. B is the target and
    // c.expect is the value compared.
    e.call([&] { r = sys(A, c.cmd | PRIV, static_cast<u32>(c.nr_wake), static_cast<u32>(c.nr_requeue), B, c.expect); });
    EXPECT_EQ(r, c.ret);
    ASSERT_TRUE(e.h.run_until([&] { return done == c.woken; }, host::now() + 50 * MS));
    // A wake at B counts the waiters that were moved there, and a wake at A counts the ones never
    // touched.
    e.call([&] {
      left_b = sys(B, FUTEX_CMD_WAKE | PRIV, 10);
      left_a = sys(A, FUTEX_CMD_WAKE | PRIV, 10);
    });
    EXPECT_EQ(left_b, c.moved);
    EXPECT_EQ(left_a, 5 - c.woken - c.moved);
    ASSERT_TRUE(e.h.run_until([&] { return done == 5; }, host::now() + 50 * MS));
  }
}

// --- Robust lists ---

struct robust_fixture {
  futex_env e;
  host::pid_env pids;
  static constexpr u32 HEAD = UA;
  // The lock word of an entry at address E is at E + OFF (E + 4), which is where the tests write
  // each entry's owner.
  static constexpr s32 OFF = 4;  // the word follows each entry's next pointer

  // Lays out a list at HEAD with the given entries (addresses), the last
  // one linking back to the head.
  void list(const std::vector<u32> &entries, u32 pending = 0) {
    u32 first = entries.empty() ? HEAD : entries[0];
    e.set(HEAD, first);
    e.set(HEAD + 4, static_cast<u32>(OFF));
    e.set(HEAD + 8, pending);
    for (size_t i = 0; i < entries.size(); i++)
      e.set(entries[i] & ~1u, i + 1 < entries.size() ? entries[i + 1] : HEAD);
  }
  // A thread with id `tid` that exits walking its list.
  ktask *dying(int tid, std::function<void()> before = [] {}) {
    // Created unstarted so that the task holds thread id tid before it runs. The walk only touches
    // words whose owner field equals that id.
    ktask *k = e.user(
        "dying",
        [this, before] {
          before();
          current->robust_list = up<robust_list_head>(HEAD);
          exit_robust_list(current);
          current->robust_list = nullptr;
        },
        false);
    EXPECT_EQ(pids.give(&k->t, tid), tid);
    wake_up_new_task(&k->t);
    return k;
  }
};

TEST(Futex, RobustListMarksHeldLocksAndWakesOneWaiter) {
  robust_fixture f;
  futex_env &e = f.e;
  constexpr int TID = 300;
  constexpr u32 E1 = UA + 0x100, E2 = UA + 0x200, E3 = UA + 0x300, PEND = UA + 0x400;
  // E2 is a PI entry, and PEND is registered as the pending entry.
  f.list({E1, E2 | 1, E3}, PEND);
  e.set(E1 + 4, TID | FUTEX_WORD_WAITERS);  // held, with waiters
  e.set(E2 + 4, TID);                       // held (a PI entry), no waiters
  e.set(E3 + 4, 301 | FUTEX_WORD_WAITERS);  // someone else's
  e.set(PEND + 4, TID | FUTEX_WORD_OWNER_DIED);
  int woken = 0;
  std::vector<ktask *> ks;
  for (int i = 0; i < 2; i++) {
    ks.push_back(e.user("waiter", [&] {
      // Shared waits on E1's word with its exact value, so the waiters sleep until the walk or a
      // later wake reaches them.
      EXPECT_EQ(sys(E1 + 4, FUTEX_CMD_WAIT, TID | FUTEX_WORD_WAITERS), 0);
      woken++;
    }));
    ASSERT_TRUE(e.settle(ks));
  }
  ktask *k = f.dying(TID);
  ASSERT_TRUE(e.h.run_until([&] { return k->finished && woken == 1; }, host::now() + 50 * MS));
  // The extra 5 ms shows the second waiter staying asleep: only one waiter is woken per dead lock.
  e.h.run_for(5 * MS);
  EXPECT_EQ(woken, 1) << "one waiter per dead lock";
  EXPECT_EQ(e.word(E1 + 4), FUTEX_WORD_OWNER_DIED | FUTEX_WORD_WAITERS);
  EXPECT_EQ(e.word(E2 + 4), FUTEX_WORD_OWNER_DIED);
  EXPECT_EQ(e.word(E3 + 4), 301 | FUTEX_WORD_WAITERS) << "a lock it does not hold";
  EXPECT_EQ(e.word(PEND + 4), FUTEX_WORD_OWNER_DIED) << "the pending entry, owner-died bit already set";
  e.call([&] { EXPECT_EQ(sys(E1 + 4, FUTEX_CMD_WAKE, 1), 1); });
  ASSERT_TRUE(e.h.run_until([&] { return woken == 2; }, host::now() + 50 * MS));
}

TEST(Futex, RobustListWalkIsBounded) {
  robust_fixture f;
  futex_env &e = f.e;
  constexpr int TID = 310;
  // 3000 entries of 8 bytes from the second page on; the pending entry in
  // the first page.
  constexpr u32 BASE = UA + 4096, PEND = UA + 0x800;
  constexpr int N = 3000;
  static_assert(BASE + N * 8 <= UA + PAGES * 4096, "fits");
  struct walk_case {
    const char *what;
    bool circular;  // the last entry leads back to the first, not the head
  };
  int tid = TID;
  // Each case uses a new thread id (311, then 312). The loop at 672 rewrites every owner word,
  // which undoes the marks left by the first case.
  for (walk_case c : {walk_case{"3000 entries", false}, walk_case{"a circle without the head", true}}) {
    SCOPED_TRACE(c.what);
    tid++;
    std::vector<u32> entries;
    for (int i = 0; i < N; i++) entries.push_back(BASE + 8 * i);
    f.list(entries, PEND);
    // The last entry links back to BASE instead of the head, so only the walk's limit can end the
    // walk.
    if (c.circular) e.set(entries.back(), BASE);
    for (u32 a : entries) e.set(a + 4, tid);
    e.set(PEND + 4, tid);
    ktask *k = f.dying(tid);
    ASSERT_TRUE(e.h.run_until([&] { return k->finished; }, host::now() + 500 * MS));
    int marked = 0;
    for (int i = 0; i < N; i++) marked += e.word(entries[i] + 4) == FUTEX_WORD_OWNER_DIED;
    // Exactly ROBUST_LIST_LIMIT entries are marked, and they are the first ones. The entry at
    // index ROBUST_LIST_LIMIT keeps its owner.
    EXPECT_EQ(marked, ROBUST_LIST_LIMIT);
    EXPECT_EQ(e.word(entries[ROBUST_LIST_LIMIT - 1] + 4), FUTEX_WORD_OWNER_DIED);
    EXPECT_EQ(e.word(entries[ROBUST_LIST_LIMIT] + 4), static_cast<u32>(tid));
    EXPECT_EQ(e.word(PEND + 4), FUTEX_WORD_OWNER_DIED) << "the pending entry after the cut";
  }
}

TEST(Futex, RobustListStopsAtAnUnreadableEntry) {
  robust_fixture f;
  futex_env &e = f.e;
  constexpr int TID = 320;
  constexpr u32 E1 = UA + 0x100, E2 = UA + 0x200;
  f.list({E1, E2});
  // E1's next pointer now points at an unmapped page. E1 itself is marked, and the walk stops when
  // reading the next link fails, so E2 is never reached.
  e.set(E1, 0x600000);  // E1 leads nowhere
  e.set(E1 + 4, TID);
  e.set(E2 + 4, TID);
  ktask *k = f.dying(TID);
  ASSERT_TRUE(e.h.run_until([&] { return k->finished; }, host::now() + 50 * MS));
  EXPECT_EQ(e.word(E1 + 4), FUTEX_WORD_OWNER_DIED) << "the entry read before the bad pointer";
  EXPECT_EQ(e.word(E2 + 4), static_cast<u32>(TID));
}

TEST(Futex, GetRobustList) {
  robust_fixture f;
  futex_env &e = f.e;
  // A task always passes the access check on itself.
  constexpr u32 OUT = UA + 0x100;
  long self = 1, missing = 1, fault = 1;
  ktask *k = e.user(
      "target",
      [&] {
        current->robust_list = up<robust_list_head>(UA + 0x40);
        // Pid 0 reports the caller's own registration: the head pointer at OUT and the length, 12,
        // at OUT + 4.
        self = sys_get_robust_list(0, up<robust_list_head *>(OUT), up<size_t>(OUT + 4));
        // No task has id 4000, hence -ESRCH. The next call fails with -EFAULT because its
        // destination for the head is unmapped.
        missing = sys_get_robust_list(4000, up<robust_list_head *>(OUT), up<size_t>(OUT + 4));
        fault = sys_get_robust_list(0, up<robust_list_head *>(0x500000), up<size_t>(OUT + 4));
        current->robust_list = nullptr;
      },
      false);
  ASSERT_EQ(f.pids.give(&k->t, 330), 330);
  wake_up_new_task(&k->t);
  ASSERT_TRUE(e.h.run_until([&] { return k->finished; }, host::now() + 50 * MS));
  EXPECT_EQ(self, 0);
  EXPECT_EQ(e.word(OUT), UA + 0x40);
  EXPECT_EQ(e.word(OUT + 4), 12u);
  EXPECT_EQ(missing, -ESRCH);
  EXPECT_EQ(fault, -EFAULT);
}


// --- Priority-inheritance futexes ---

struct pi_fixture {
  futex_env e{1, false};
  host::pid_env pids;
  static constexpr u32 W = UA;

  // A user thread with thread id tid; its spare state goes with it.
  ktask *thread(int tid, std::function<void()> fn) {
    // After fn, frees any spare PI state the code left cached on the task. PF_KTHREAD is cleared
    // because a PI lock whose owner is a kernel thread is refused with -EPERM. The pi_state_list
    // is initialized before start for exit_pi_state_list.
    ktask *k = e.user(
        "pi",
        [fn] {
          fn();
          kfree(current->pi_state_cache);
          current->pi_state_cache = nullptr;
        },
        false);
    EXPECT_EQ(pids.give(&k->t, tid), tid);
    k->t.flags &= ~PF_KTHREAD;  // a user thread
    list_init(&k->t.pi_state_list);
    wake_up_new_task(&k->t);
    return k;
  }
  bool run(ktask *k) { return e.h.run_until([k] { return k->finished; }, host::now() + 100 * MS); }
};

TEST(FutexPi, WordTransitionsWithoutContention) {
  pi_fixture f;
  constexpr u32 ME = 500, KTHREAD = 501, W = pi_fixture::W;
  // A kernel thread with a thread id.
  ktask *kt = f.e.h.spawn("kthread", [] {}, -1, false);
  ASSERT_EQ(f.pids.give(&kt->t, KTHREAD), static_cast<int>(KTHREAD));
  struct pi_case {
    const char *what;
    int cmd;
    u32 before;
    long ret;
    u32 after;
  };
  // When the owner lookup fails (no task, or a kernel thread), the word still ends with the
  // waiters bit set. An unlock by its owner succeeds with no kernel waiters and clears the word,
  // whatever waiters or owner-died bits it held.
  const pi_case cases[] = {
      {"lock a free futex", FUTEX_CMD_LOCK_PI, 0, 0, ME},
      {"lock keeps the owner-died bit", FUTEX_CMD_LOCK_PI, FUTEX_WORD_OWNER_DIED, 0, ME | FUTEX_WORD_OWNER_DIED},
      {"trylock a free futex", FUTEX_CMD_TRYLOCK_PI, 0, 0, ME},
      {"lock what the caller holds", FUTEX_CMD_LOCK_PI, ME, -EDEADLK, ME},
      {"owner that does not exist", FUTEX_CMD_LOCK_PI, 4000, -ESRCH, 4000 | FUTEX_WORD_WAITERS},
      {"owner is a kernel thread", FUTEX_CMD_LOCK_PI, KTHREAD, -EPERM, KTHREAD | FUTEX_WORD_WAITERS},
      {"unlock by another thread", FUTEX_CMD_UNLOCK_PI, 4000, -EPERM, 4000},
      {"unlock without waiters clears the waiters bit", FUTEX_CMD_UNLOCK_PI, ME | FUTEX_WORD_WAITERS, 0, 0},
      {"unlock clears the owner-died bit", FUTEX_CMD_UNLOCK_PI, ME | FUTEX_WORD_OWNER_DIED, 0, 0},
  };
  ktask *k = f.thread(ME, [&] {
    for (const pi_case &c : cases) {
      SCOPED_TRACE(c.what);
      f.e.set(W, c.before);
      EXPECT_EQ(sys(W, c.cmd | PRIV, 0), c.ret);
      EXPECT_EQ(f.e.word(W), c.after);
    }
  });
  ASSERT_TRUE(f.run(k));
  EXPECT_EQ(f.e.queued(), 0);
}

TEST(FutexPi, ContendedLockIsHandedToTheWaiter) {
  pi_fixture f;
  constexpr u32 A = 510, B = 511, W = pi_fixture::W;
  bool a_locked = false, a_unlock = false;
  long b_lock = 1, b_try = 1, a_ret = 1;
  u32 seen_by_b = 0;
  ktask *a = f.thread(A, [&] {
    a_ret = sys(W, FUTEX_CMD_LOCK_PI | PRIV, 0);
    a_locked = true;
    while (!a_unlock) schedule_timeout_uninterruptible(1);
    a_ret = sys(W, FUTEX_CMD_UNLOCK_PI | PRIV, 0);
  });
  ASSERT_TRUE(f.e.h.run_until([&] { return a_locked; }, host::now() + 10 * MS));
  EXPECT_EQ(f.e.word(W), A);
  ktask *b = f.thread(B, [&] {
    // The trylock fails without sleeping, after which the plain lock blocks behind A.
    b_try = sys(W, FUTEX_CMD_TRYLOCK_PI | PRIV, 0);
    b_lock = sys(W, FUTEX_CMD_LOCK_PI | PRIV, 0);
    seen_by_b = f.e.word(W);
    EXPECT_EQ(sys(W, FUTEX_CMD_UNLOCK_PI | PRIV, 0), 0);
  });
  ASSERT_TRUE(f.e.settle({b}));
  EXPECT_EQ(b_try, -EWOULDBLOCK) << "trylock does not sleep";
  // The waiters bit set by B's lock means the word no longer equals A alone. A's unlock therefore
  // has to go through the kernel, as the streamed message says.
  EXPECT_EQ(f.e.word(W), A | FUTEX_WORD_WAITERS) << "the owner must unlock through the kernel";
  a_unlock = true;
  ASSERT_TRUE(f.run(a) && f.run(b));
  EXPECT_EQ(a_ret, 0);
  EXPECT_EQ(b_lock, 0);
  // The unlock handed the lock to B directly: B wakes as owner with its own id and the waiters bit
  // already in the word.
  EXPECT_EQ(seen_by_b, B | FUTEX_WORD_WAITERS) << "the waiter's id written by the unlock";
  EXPECT_EQ(f.e.word(W), 0u);
  EXPECT_EQ(f.e.queued(), 0);
}

TEST(FutexPi, OwnerExitHandsTheLockOver) {
  pi_fixture f;
  constexpr u32 A = 520, B = 521, W = pi_fixture::W;
  bool a_locked = false, a_exit = false;
  long b_lock = 1;
  u32 seen_by_b = 0;
  ktask *a = f.thread(A, [&] {
    EXPECT_EQ(sys(W, FUTEX_CMD_LOCK_PI | PRIV, 0), 0);
    a_locked = true;
    while (!a_exit) schedule_timeout_uninterruptible(1);
    // PF_EXITING is set only around exit_pi_state_list, to stand in for an exit of thread A.
    current->flags |= PF_EXITING;
    exit_pi_state_list(current);
    current->flags &= ~PF_EXITING;
  });
  ASSERT_TRUE(f.e.h.run_until([&] { return a_locked; }, host::now() + 10 * MS));
  ktask *b = f.thread(B, [&] {
    b_lock = sys(W, FUTEX_CMD_LOCK_PI | PRIV, 0);
    seen_by_b = f.e.word(W);
    EXPECT_EQ(sys(W, FUTEX_CMD_UNLOCK_PI | PRIV, 0), 0);
  });
  ASSERT_TRUE(f.e.settle({b}));
  a_exit = true;
  ASSERT_TRUE(f.run(a) && f.run(b));
  EXPECT_EQ(b_lock, 0);
  // B inherits the lock from the exited owner, so the word carries the owner-died bit as well as
  // B's id and the waiters bit.
  EXPECT_EQ(seen_by_b, B | FUTEX_WORD_WAITERS | FUTEX_WORD_OWNER_DIED) << "the heir fixes the word";
  EXPECT_TRUE(list_empty(&a->t.pi_state_list));
  EXPECT_EQ(f.e.word(W), 0u);
}

TEST(FutexPi, ConditionBroadcastRequeuesOntoTheMutex) {
  pi_fixture f;
  constexpr u32 C = UA + 0x100, M = UA + 0x200;
  std::vector<u32> order;
  std::vector<ktask *> ks;
  // Settling after each spawn queues 530, 531 and 532 on C in that order.
  for (u32 tid : {530u, 531u, 532u}) {
    ks.push_back(f.thread(static_cast<int>(tid), [&, tid] {
      // Returns 0 only once the thread owns M. The check after it confirms that M's owner field
      // holds this thread's id.
      EXPECT_EQ(sys(C, FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, 0, M), 0);
      EXPECT_EQ(f.e.word(M) & FUTEX_WORD_TID_MASK, tid) << "woken as the owner";
      order.push_back(tid);
      EXPECT_EQ(sys(M, FUTEX_CMD_UNLOCK_PI | PRIV, 0), 0);
    }));
    ASSERT_TRUE(f.e.settle(ks));
  }
  long r = 0, plain = 0;
  ktask *b = f.thread(539, [&] {
    plain = sys(C, FUTEX_CMD_WAKE | PRIV, 1);
    // Wakes 1 and requeues up to 0x7fffffff, with 0 as C's expected value. One waiter takes M at
    // once and the other two wait on it, giving 3.
    r = sys(C, FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 0x7fffffff, M, 0);
  });
  ASSERT_TRUE(f.run(b));
  EXPECT_EQ(plain, -EINVAL) << "a plain wake refuses requeue-PI waiters";
  EXPECT_EQ(r, 3) << "one took the mutex, two queued on it";
  for (ktask *k : ks) ASSERT_TRUE(f.run(k));
  // Each unlock of M hands it to the next requeued waiter, in their arrival order.
  EXPECT_EQ(order, (std::vector<u32>{530, 531, 532})) << "handed over one at a time";
  EXPECT_EQ(f.e.word(M), 0u);
  EXPECT_EQ(f.e.queued(), 0);
}

TEST(FutexPi, RequeuePiErrors) {
  pi_fixture f;
  constexpr u32 C = UA + 0x100, M = UA + 0x200, TS = UA + 0x300;
  // The clock passes 20 ms, so the absolute deadline of 5 ms written below is already past.
  f.e.h.run_for(20 * MS);
  f.e.set(TS, 0);
  f.e.set(TS + 4, 5000000);  // 5 ms after the clock's origin: past
  ktask *k = f.thread(540, [&] {
    // CMP_REQUEUE_PI refuses a wake count other than 1 and refuses the same word as source and
    // target.
    EXPECT_EQ(sys(C, FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 2, 1, M, 0), -EINVAL) << "wake count 2";
    EXPECT_EQ(sys(C, FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, C, 0), -EINVAL) << "one address";
    EXPECT_EQ(sys(C, FUTEX_CMD_CMP_REQUEUE_PI | PRIV, 1, 1, M, 9), -EAGAIN) << "expected value differs";
    EXPECT_EQ(sys(C, FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, 0, C), -EINVAL) << "one address";
    // Value 1 differs from C's word, so the wait fails before queueing.
    EXPECT_EQ(sys(C, FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 1, 0, M), -EWOULDBLOCK);
    // An absolute deadline already past ends the wait with -ETIMEDOUT before any requeue, and the
    // check at 893 shows it leaves nothing queued.
    EXPECT_EQ(sys(C, FUTEX_CMD_WAIT_REQUEUE_PI | PRIV, 0, TS, M), -ETIMEDOUT) << "timed out before any requeue";
  });
  ASSERT_TRUE(f.run(k));
  EXPECT_EQ(f.e.queued(), 0);
}

}  // namespace
