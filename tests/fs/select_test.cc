// select, pselect6, poll and ppoll over pipes, called by user threads on
// two simulated CPUs with virtual time: the timeout helpers and the slack,
// descriptor sets and records, bad descriptors, sleeping until an event or
// the end time, the remaining time written back, signals and restarts,
// temporary signal masks, the stack and allocated copies of the user's
// sets and records, and registrations beyond the inline entries.
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/pipe_env.h"

#include <varnu/hrtimer_placeholders.h>
#include <varnu/poll.h>
#include <varnu/timekeeping.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// User addresses for the three sets, the timeval, the signal mask, the pselect6 argument and the
// poll records. Each set is 64 words (256 bytes), so the 0x100 spacing holds them exactly. PFD
// leaves room for 543 eight-byte records.
constexpr u32 IN = UA + 0x100, OUT = UA + 0x200, EX = UA + 0x300, TV = UA + 0x400, MASK = UA + 0x500,
              SIGARG = UA + 0x600, PFD = UA + 0x2000;

// The user timeval as written at TV: 32-bit seconds and microseconds.
struct user_tv {
  s32 sec, usec;
};
// An 8-byte poll record; the sizes in records() and revents() rely on it.
struct user_pollfd {
  s32 fd;
  u16 events, revents;
};

// Helpers over the pipe_env's user space for building and reading back sets, the timeval and poll
// records.
class sel {
 public:
  explicit sel(pipe_env &e) : e_(e) {}
  // A descriptor set at `at` (64 words).
  void set(u32 at, std::initializer_list<int> fds) {
    std::vector<u32> words(64, 0);
    // Descriptor fd is bit fd % 32 of word fd / 32; for example, fd 33 sets bit 1 of word 1.
    for (int fd : fds) words[static_cast<unsigned>(fd) / 32] |= 1u << (fd % 32);
    e_.us.poke(at, words.data(), words.size() * 4);
  }
  // Reads a set back after select has rewritten it, listing the set descriptors below n.
  std::vector<int> get(u32 at, int n) {
    std::vector<u32> words(64, 0);
    e_.us.peek(at, words.data(), words.size() * 4);
    std::vector<int> fds;
    for (int fd = 0; fd < n; fd++)
      if (words[static_cast<unsigned>(fd) / 32] >> (fd % 32) & 1) fds.push_back(fd);
    return fds;
  }
  void tv(s32 sec, s32 usec) {
    user_tv t = {sec, usec};
    e_.us.poke(TV, &t, sizeof(t));
  }
  user_tv tv() {
    user_tv t;
    e_.us.peek(TV, &t, sizeof(t));
    return t;
  }
  // A false flag passes a null pointer for that set. timeout = false passes no timeval at all, so
  // the wait has no end time.
  long select(int n, bool in, bool out, bool ex, bool timeout = true) {
    return sys_select(n, in ? uptr<unsigned long>(IN) : nullptr, out ? uptr<unsigned long>(OUT) : nullptr,
                      ex ? uptr<unsigned long>(EX) : nullptr, timeout ? uptr<varnu::timeval>(TV) : nullptr);
  }
  void records(const std::vector<user_pollfd> &v, u32 at = PFD) { e_.us.poke(at, v.data(), v.size() * 8); }
  // Returns only the revents field of each of the first n records.
  std::vector<u16> revents(size_t n, u32 at = PFD) {
    std::vector<user_pollfd> v(n);
    e_.us.peek(at, v.data(), n * 8);
    std::vector<u16> r;
    for (auto &p : v) r.push_back(p.revents);
    return r;
  }

 private:
  pipe_env &e_;
};

TEST(Poll, TimeoutEndAndSlack) {
  pipe_env e(1, false);
  e.w.h.run_for(5 * MS);
  e.call([&] {
    timespec64 now;
    ktime_get_ts64(&now);
    struct to_case {
      s64 sec, nsec;
      int ret;
      s64 end_ns;  // from now; -1: zero end time
    };
    // A negative second count, nsec of 10^9 and a negative nsec are refused. Zero time gives a
    // zero end time. Otherwise end = now + timeout; for example, 1 s 500000000 ns ends 1500000000
    // ns after now.
    const to_case cases[] = {{-1, 0, -EINVAL, 0},           {0, 1000000000, -EINVAL, 0},
                             {0, -1, -EINVAL, 0},           {0, 0, 0, -1},
                             {1, 500000000, 0, 1500000000}, {0, 1, 0, 1}};
    for (const to_case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.sec << " s " << c.nsec << " ns");
      // end is prefilled, so the zero case proves the fields were written.
      timespec64 end = {123, 456};
      EXPECT_EQ(poll_select_set_timeout(&end, c.sec, c.nsec), c.ret);
      if (c.ret) continue;
      if (c.end_ns < 0) {
        EXPECT_EQ(end.tv_sec, 0);
        EXPECT_EQ(end.tv_nsec, 0);
      } else {
        EXPECT_EQ(timespec64_to_ns(&end) - timespec64_to_ns(&now), c.end_ns);
      }
    }
    timespec64 end;
    // 2^62 seconds overflows a nanosecond count; the end must still come after now.
    EXPECT_EQ(poll_select_set_timeout(&end, s64(1) << 62, 0), 0);
    EXPECT_GT(end.tv_sec, now.tv_sec) << "saturates instead of wrapping";

    struct slack_case {
      int nice;
      int prio;
      u64 timer_slack;
      s64 remaining_ns;
      u64 slack;
    };
    // The expected slack follows these rows. With nice 10 it is remaining / 200, so 2 s gives 10
    // ms and 19 s gives 95 ms, capped at 100 ms for 30 s. At default nice it is remaining / 1000,
    // so 99.5 s gives 99.5 ms, capped at 100 ms for 200 s. prio 50 or a past end gives 0. A larger
    // task timer slack wins: 10 ms / 1000 = 10000 ns, below 50000 ns.
    const slack_case slacks[] = {
        {10, DEFAULT_PRIO + 10, 0, s64{2} * NSEC_PER_SEC, 10 * MS},
        {10, DEFAULT_PRIO + 10, 0, s64{30} * NSEC_PER_SEC, 100 * MS},
        {10, DEFAULT_PRIO + 10, 0, s64{19} * NSEC_PER_SEC, 95 * MS},
        {0, DEFAULT_PRIO, 0, s64{2} * NSEC_PER_SEC, 2 * MS},
        {0, DEFAULT_PRIO, 0, s64{99} * NSEC_PER_SEC + 500000000, 99500000},
        {0, DEFAULT_PRIO, 0, s64{200} * NSEC_PER_SEC, 100 * MS},
        {0, 50, 0, s64{2} * NSEC_PER_SEC, 0},
        {0, DEFAULT_PRIO, 0, -5000000, 0},
        {0, DEFAULT_PRIO, 50000, 10 * MS, 50000},
    };
    task_struct *t = current;
    // The loop changes the calling task's priorities, which are restored afterwards.
    int saved_prio = t->prio, saved_nice = t->nice_prio;
    for (const slack_case &c : slacks) {
      SCOPED_TRACE(testing::Message() << "nice " << c.nice << " prio " << c.prio << " remaining " << c.remaining_ns);
      t->nice_prio = DEFAULT_PRIO + c.nice;
      t->prio = c.prio;
      t->timer_slack_ns = c.timer_slack;
      timespec64 at;
      // The end time lies remaining_ns after now, normalized so nsec stays below a second.
      set_normalized_timespec64(&at, now.tv_sec, now.tv_nsec + c.remaining_ns);
      EXPECT_EQ(select_estimate_accuracy(&at), c.slack);
    }
    t->prio = saved_prio;
    t->nice_prio = saved_nice;
    t->timer_slack_ns = 0;
  });
}

TEST(Select, ReadyDescriptorsAndBadSets) {
  pipe_env e;
  sel s(e);
  e.call([&] {
    auto [r, w] = e.pipe();
    auto [r2, w2] = e.pipe();
    // n is one above the last descriptor opened, so the sets cover all four.
    int n = w2 + 1;
    s.set(IN, {r, r2});
    s.set(OUT, {w});
    s.set(EX, {r});
    s.tv(0, 0);
    // Both pipes are empty and nothing has an exception condition, so only w is ready. Every set
    // is rewritten to hold only its ready descriptors.
    EXPECT_EQ(s.select(n, true, true, true), 1);
    EXPECT_EQ(s.get(IN, n), std::vector<int>{});
    EXPECT_EQ(s.get(OUT, n), std::vector<int>{w});
    EXPECT_EQ(s.get(EX, n), std::vector<int>{});

    // r2 becomes readable.
    EXPECT_EQ(e.write(w2, "data"), 4);
    s.set(IN, {r, r2});
    s.set(OUT, {w, r});
    EXPECT_EQ(s.select(n, true, true, false), 2);
    EXPECT_EQ(s.get(IN, n), std::vector<int>{r2});
    EXPECT_EQ(s.get(OUT, n), std::vector<int>{w}) << "a read end is never writable";

    // A closed descriptor in any set: -EBADF; beyond n it is not looked at.
    s.set(IN, {r, 10});
    // Descriptor 10 is not open, and n = 11 includes it.
    EXPECT_EQ(s.select(11, true, false, false), -EBADF);
    s.set(IN, {r2, 10});
    // n = 10 stops below bit 10, so only r2 counts.
    EXPECT_EQ(s.select(10, true, false, false), 1);
    s.set(EX, {r, 20});
    EXPECT_EQ(s.select(32, false, false, true), -EBADF);
    EXPECT_EQ(s.select(-1, false, false, false), -EINVAL);
    // n = 0 with a zero timeout returns 0 at once.
    EXPECT_EQ(s.select(0, false, false, false), 0) << "nothing to wait for, no time";
    s.tv(0, -1);
    EXPECT_EQ(s.select(n, false, false, false), -EINVAL);
    s.tv(-1, 0);
    EXPECT_EQ(s.select(n, false, false, false), -EINVAL);
    s.tv(0, 1000000);  // a whole second in microseconds is accepted
    s.set(IN, {r2});
    EXPECT_EQ(s.select(n, true, false, false), 1);
    // An unmapped address for the read set.
    EXPECT_EQ(sys_select(n, uptr<unsigned long>(0x90000000), nullptr, nullptr, nullptr), -EFAULT);

    // Above 320 descriptors the sets are allocated.
    ASSERT_EQ(sys_dup2(static_cast<unsigned>(r2), 400), 400);
    // 13 words are 416 bits, enough for descriptor 400 with n = 401.
    std::vector<u32> words(13, 0);
    words[400 / 32] = 1u << (400 % 32);
    e.us.poke(IN, words.data(), words.size() * 4);
    s.tv(0, 0);
    // The first allocation fails, so the first call returns -ENOMEM and the next one succeeds.
    host::fail_allocations(0, 1);
    EXPECT_EQ(s.select(401, true, false, false), -ENOMEM);
    EXPECT_EQ(s.select(401, true, false, false), 1);
    EXPECT_EQ(s.get(IN, 401), std::vector<int>{400});
    EXPECT_EQ(s.select(100000, true, false, false), 1) << "n is lowered to the table's size";
    for (int fd : {r, w, r2, w2, 400}) e.close(fd);
  });
}

TEST(Select, SleepsUntilAnEventOrTheEnd) {
  pipe_env e;
  sel s(e);
  int r = -1, w = -1;
  e.call([&] { std::tie(r, w) = e.pipe(); });
  e.w.h.run_for(3 * MS);

  long ret = 0;
  u64 start = host::now(), end = 0;
  s.set(IN, {r});
  // A 50 ms timeout.
  s.tv(0, 50000);
  ktask *k = e.user("select", [&] {
    ret = s.select(r + 1, true, false, false);
    end = host::now();
  }, 0);
  // The selecting task settles first; the write comes 10 ms later, from the second task.
  ASSERT_TRUE(e.settle(k));
  e.w.h.run_for(10 * MS);
  e.user("writer", [&] { e.write(w, "x"); }, 1);
  ASSERT_TRUE(e.w.h.run_until([&] { return k->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 1);
  // The wait ends 10 to 12 ms after start, when the write comes, not after 50 ms.
  EXPECT_GE(end - start, 10 * MS);
  EXPECT_LE(end - start, 12 * MS);
  user_tv left = s.tv();
  EXPECT_EQ(left.sec, 0);
  // 50 ms minus the 10 to 12 ms spent leaves 38000 to 40000 µs.
  EXPECT_GE(left.usec, 38000) << "the remaining time is written back";
  EXPECT_LE(left.usec, 40000);

  // Nothing happens: the end time.
  e.call([&] {
    std::string got;
    // Drains the byte so r is not readable for the next select.
    e.read(r, &got, 10);
    s.set(IN, {r});
    s.tv(0, 30000);
    u64 t0 = host::now();
    // Nothing arrives within 30 ms, so select returns 0 and zeroes the timeval.
    EXPECT_EQ(s.select(r + 1, true, false, false), 0);
    EXPECT_GE(host::now() - t0, 30 * MS);
    EXPECT_LE(host::now() - t0, 32 * MS);
    user_tv t = s.tv();
    EXPECT_EQ(t.sec, 0);
    EXPECT_EQ(t.usec, 0);
    // Sticky timeouts: left as given.
    current->personality |= 0x4000000;
    s.tv(0, 5000);
    // With that personality bit set, the timeval keeps its 5000 µs after the timeout.
    EXPECT_EQ(s.select(r + 1, true, false, false), 0);
    t = s.tv();
    EXPECT_EQ(t.usec, 5000);
    current->personality = 0;
    e.close(r);
    e.close(w);
  });
}

TEST(Select, SignalsEndTheWait) {
  pipe_env e(1, false);
  sel s(e);
  struct c {
    const char *what;
    bool timeout;
    bool readonly_tv;
    long ret;
  };
  // A signal ends each wait. The result is -ERESTARTNOHAND when the remaining time can be written
  // back or there is none, and -EINTR when the timeval's page is read-only.
  const c cases[] = {
      {"no timeout: restart unless a handler ran", false, false, -ERESTARTNOHAND},
      {"a timeout to write back", true, false, -ERESTARTNOHAND},
      {"the timeout cannot be written back: no restart", true, true, -EINTR},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // Ten seconds is far beyond the 10 ms run_until limit, so only the signal can end the wait.
    s.tv(10, 0);
    // Makes the page that holds TV read-only for the third case.
    if (k.readonly_tv) e.us.protect(TV & ~4095u, 4096, host::user_read);
    long ret = 0;
    // With n = 0 and no sets, only the timeout or the signal can end the call.
    ktask *t = e.user("select", [&] { ret = s.select(0, false, false, false, k.timeout); });
    ASSERT_TRUE(e.settle(t));
    e.w.h.signal(&t->t);
    wake_up_process(&t->t);
    ASSERT_TRUE(e.w.h.run_until([&] { return t->finished; }, host::now() + 10 * MS));
    EXPECT_EQ(ret, k.ret);
    // Restores write access before the next case.
    e.us.protect(TV & ~4095u, 4096, host::user_rw);
  }
}

TEST(Poll, RecordsNvalAndMasks) {
  pipe_env e;
  sel s(e);
  e.call([&] {
    auto [r, w] = e.pipe();
    auto [r2, w2] = e.pipe();
    EXPECT_EQ(e.write(w2, "x"), 1);
    s.records({{r, POLLIN, 0xffff},
               {-1, POLLIN, 0xffff},
               {99, POLLIN, 0},
               {w, POLLIN | POLLOUT, 0},
               {r2, POLLOUT, 0},
               {r2, POLLIN | POLLPRI, 0}});
    // Three records have non-zero revents: fd 99 (POLLNVAL), w (POLLOUT) and the second r2 record
    // (POLLIN). The fd -1 record gets 0, written over the 0xffff.
    EXPECT_EQ(sys_poll(uptr<pollfd>(PFD), 6, 0), 3);
    EXPECT_EQ(s.revents(6), (std::vector<u16>{0, 0, POLLNVAL, POLLOUT, 0, POLLIN}));

    // Hang-ups and errors are reported unasked.
    e.close(w2);
    // With both ends of these pipes gone on the other side, r2 reports POLLHUP though it asked for
    // nothing, and w reports POLLERR instead of the POLLIN it asked for.
    e.close(r);
    s.records({{r2, 0, 0}, {w, POLLIN, 0}});
    EXPECT_EQ(sys_poll(uptr<pollfd>(PFD), 2, 0), 2);
    EXPECT_EQ(s.revents(2), (std::vector<u16>{POLLHUP, POLLERR}));

    EXPECT_EQ(sys_poll(uptr<pollfd>(0x90000000), 1, 0), -EFAULT);
    // A descriptor limit of 4 makes 5 records too many.
    e.fs.sig.rlim[RLIMIT_NOFILE].rlim_cur = 4;
    EXPECT_EQ(sys_poll(uptr<pollfd>(PFD), 5, 0), -EINVAL) << "more records than the descriptor limit";
    e.fs.sig.rlim[RLIMIT_NOFILE].rlim_cur = RLIM_INFINITY;

    // 31 records fit the stack; each further chunk holds 511.
    std::vector<user_pollfd> many(543, user_pollfd{-1, POLLIN, 0xffff});
    // Descriptor 200 is not open, so this record gets POLLNVAL.
    many[542].fd = 200;
    s.records(many);
    struct chunk_case {
      unsigned nfds;
      unsigned long fail_after;  // successful allocations before the refused one
      long ret;
    };
    // 31 records need no allocation. 32 need a chunk, which is refused. 542 = 31 + 511 fill one
    // chunk, allocated before the refusal. 543 need a second chunk: refused after one success,
    // given after two.
    for (const chunk_case &c : {chunk_case{31, 0, 0}, chunk_case{32, 0, -ENOMEM}, chunk_case{542, 1, 0},
                                chunk_case{543, 1, -ENOMEM}, chunk_case{543, 2, 1}}) {
      SCOPED_TRACE(c.nfds);
      host::fail_allocations(c.fail_after, 1);
      EXPECT_EQ(sys_poll(uptr<pollfd>(PFD), c.nfds, 0), c.ret);
      host::stop_failing_allocations();
    }
    auto rev = s.revents(543);
    EXPECT_EQ(rev[0], 0) << "written back";
    EXPECT_EQ(rev[542], POLLNVAL);
    e.close(r2);
    e.close(w);
  });
}

// An interrupted poll resumes through the restart record with the same
// absolute end time.
TEST(Poll, RestartKeepsTheEndTime) {
  pipe_env e(1, false);
  sel s(e);
  int r = -1, w = -1;
  e.call([&] { std::tie(r, w) = e.pipe(); });
  e.w.h.run_for(5 * MS);
  // A 30 ms timeout, then no timeout (-1).
  for (int timeout : {30, -1}) {
    SCOPED_TRACE(timeout);
    s.records({{r, POLLIN, 0}});
    long first = 0, again = 0;
    restart_block saved{};
    u64 start = 0, end = 0;
    bool interrupted = false;
    ktask *t = e.user("poll", [&] {
      start = host::now();
      first = sys_poll(uptr<pollfd>(PFD), 1, timeout);
      restart_block *rb = current_restart_block();
      saved = *rb;
      // Clears the pending signal so the restart function, called directly here, is not ended by
      // the same signal.
      clear_tsk_thread_flag(current, TIF_SIGPENDING);
      interrupted = true;
      again = rb->fn(rb);
      end = host::now();
    });
    ASSERT_TRUE(e.settle(t));
    // 10 ms pass before the signal interrupts the first wait.
    e.w.h.run_for(10 * MS);
    e.w.h.signal(&t->t);
    wake_up_process(&t->t);
    ASSERT_TRUE(e.w.h.run_until([&] { return interrupted; }, host::now() + 10 * MS));
    EXPECT_EQ(first, -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(saved.fn, do_restart_poll);
    EXPECT_EQ(saved.poll.ufds, uptr<void>(PFD));
    EXPECT_EQ(saved.poll.nfds, 1);
    EXPECT_EQ(saved.poll.has_timeout, timeout >= 0 ? 1 : 0);
    if (timeout >= 0) {
      // The saved end time is absolute: start + 30 ms, not 30 ms from the interruption.
      EXPECT_EQ(static_cast<u64>(saved.poll.tv_sec) * NSEC_PER_SEC + static_cast<u64>(saved.poll.tv_nsec),
                start + 30 * MS);
      ASSERT_TRUE(e.w.h.run_until([&] { return t->finished; }, host::now() + 100 * MS));
      EXPECT_EQ(again, 0);
      // The restarted wait ends near start + 30 ms rather than 30 ms after the restart.
      EXPECT_GE(end, start + 30 * MS) << "the first end time holds";
      EXPECT_LE(end, start + 32 * MS);
    } else {
      // Without a timeout, the restarted poll waits until the write and returns 1.
      ASSERT_TRUE(e.settle(t));
      e.call([&] { e.write(w, "x"); });
      ASSERT_TRUE(e.w.h.run_until([&] { return t->finished; }, host::now() + 10 * MS));
      EXPECT_EQ(again, 1);
      e.call([&] {
        std::string got;
        e.read(r, &got, 10);
      });
    }
  }
  e.call([&] {
    e.close(r);
    e.close(w);
  });
}

TEST(Poll, TemporarySignalMasks) {
  pipe_env e(1, false);
  sel s(e);
  int r = -1, w = -1;
  e.call([&] { std::tie(r, w) = e.pipe(); });
  varnu::sigset_t mask{};
  sigaddset(&mask, SIGUSR1);
  // SIGKILL and SIGSTOP are requested, but expected holds SIGUSR1 alone.
  sigaddset(&mask, SIGKILL);
  sigaddset(&mask, SIGSTOP);
  e.us.poke(MASK, &mask, sizeof(mask));
  varnu::sigset_t expected{};
  sigaddset(&expected, SIGUSR1);
  s.records({{w, POLLOUT, 0}});
  e.call([&] {
    // A mask size of 8 is refused, and an unmapped mask address faults.
    EXPECT_EQ(sys_ppoll(uptr<pollfd>(PFD), 1, nullptr, uptr<void>(MASK), 8), -EINVAL);
    EXPECT_EQ(sys_ppoll(uptr<pollfd>(PFD), 1, nullptr, uptr<void>(0x90000000), 16), -EFAULT);
    // w is writable at once, and the old empty mask is back when the call returns.
    EXPECT_EQ(sys_ppoll(uptr<pollfd>(PFD), 1, nullptr, uptr<void>(MASK), 16), 1);
    EXPECT_TRUE(sigisemptyset(&current->blocked)) << "restored at once";
    // The pselect6 argument: the mask's user address, then its size.
    u32 arg[2] = {MASK, 8};
    e.us.poke(SIGARG, arg, 8);
    s.set(OUT, {w});
    EXPECT_EQ(sys_pselect6(w + 1, nullptr, uptr<unsigned long>(OUT), nullptr, nullptr, uptr<void>(SIGARG)),
              -EINVAL);
    arg[1] = 16;
    e.us.poke(SIGARG, arg, 8);
    EXPECT_EQ(sys_pselect6(w + 1, nullptr, uptr<unsigned long>(OUT), nullptr, nullptr, uptr<void>(SIGARG)), 1);
    EXPECT_TRUE(sigisemptyset(&current->blocked));
    EXPECT_EQ(sys_pselect6(w + 1, nullptr, uptr<unsigned long>(OUT), nullptr, nullptr, uptr<void>(0x90000000)),
              -EFAULT);
  });

  // Interrupted: the mask stays until the handler ran, the old one saved.
  for (bool pselect : {false, true}) {
    SCOPED_TRACE(pselect ? "pselect6" : "ppoll");
    s.records({{r, POLLIN, 0}});
    s.set(IN, {r});
    long ret = 0;
    varnu::sigset_t blocked{}, saved{};
    bool restore = false;
    ktask *t = e.user("waiter", [&] {
      ret = pselect ? sys_pselect6(r + 1, uptr<unsigned long>(IN), nullptr, nullptr, nullptr, uptr<void>(SIGARG))
                    : sys_ppoll(uptr<pollfd>(PFD), 1, nullptr, uptr<void>(MASK), 16);
      blocked = current->blocked;
      saved = current->saved_sigmask;
      // Reads and clears the restore-mask flag, and empties blocked so the next case starts clean.
      restore = test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
      sigemptyset(&current->blocked);
    });
    ASSERT_TRUE(e.settle(t));
    // While the task waits, its blocked set is the requested mask minus SIGKILL and SIGSTOP.
    EXPECT_TRUE(sigequalsets(&t->t.blocked, &expected)) << "SIGKILL and SIGSTOP cannot be blocked";
    e.w.h.signal(&t->t);
    wake_up_process(&t->t);
    ASSERT_TRUE(e.w.h.run_until([&] { return t->finished; }, host::now() + 10 * MS));
    EXPECT_EQ(ret, -ERESTARTNOHAND);
    EXPECT_TRUE(sigequalsets(&blocked, &expected));
    // The saved mask is the task's original blocked set, which was empty.
    EXPECT_TRUE(sigisemptyset(&saved));
    EXPECT_TRUE(restore);
  }
  e.call([&] {
    e.close(r);
    e.close(w);
  });
}

// More registrations than the inline entries go to entry pages; a wake-up
// through one of those still ends the wait.  A page that cannot be had
// ends the call with -ENOMEM when nothing is ready.
TEST(Poll, RegistrationsBeyondTheInlineEntries) {
  pipe_env e(1, false);
  sel s(e);
  constexpr int PIPES = 20;
  std::vector<std::pair<int, int>> pipes;
  e.call([&] {
    // Twenty read ends give twenty registrations, more than the inline entries.
    for (int i = 0; i < PIPES; i++) pipes.push_back(e.pipe(0, UA + 8 * static_cast<u32>(i)));
  });
  std::vector<user_pollfd> recs;
  for (auto &p : pipes) recs.push_back({p.first, POLLIN, 0});
  s.records(recs);
  e.call([&] {
    // With the first allocation refused and nothing ready, the 10 ms poll ends with -ENOMEM.
    host::fail_allocations(0, 1);
    EXPECT_EQ(sys_poll(uptr<pollfd>(PFD), PIPES, 10), -ENOMEM);
    host::stop_failing_allocations();
  });
  long ret = 0;
  ktask *t = e.user("poll", [&] { ret = sys_poll(uptr<pollfd>(PFD), PIPES, -1); });
  ASSERT_TRUE(e.settle(t));
  // Writes to the last pipe, whose registration comes after the inline entries.
  e.call([&] { e.write(pipes.back().second, "x"); });
  ASSERT_TRUE(e.w.h.run_until([&] { return t->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(s.revents(PIPES).back(), POLLIN);
  e.call([&] {
    for (auto &p : pipes) {
      e.close(p.first);
      e.close(p.second);
    }
  });
}

// A registration ignores wake-ups whose events it was not asked for.
TEST(Poll, WakeUpsCarryTheirEvents) {
  pipe_env e(1, false);
  e.call([&] {
    auto [r, w] = e.pipe();
    file *f = e.file_of(r);
    long refs = atomic_read(&f->f_count);
    waitqueue_head wq;
    init_waitqueue_head(&wq);
    poll_wait_queues t;
    poll_initwait(&t);
    // The registration asks only for POLLIN.
    t.pt._key = POLLIN;
    poll_wait(f, &wq, &t.pt);
    EXPECT_EQ(atomic_read(&f->f_count), refs + 1) << "the registration holds the file";
    struct c {
      unsigned long key;
      int triggered;
    };
    // A POLLOUT wake-up is ignored. POLLIN | POLLRDNORM and a zero key both trigger.
    for (const c &k : {c{POLLOUT, 0}, c{POLLIN | POLLRDNORM, 1}, c{0, 1}}) {
      SCOPED_TRACE(k.key);
      t.triggered = 0;
      __wake_up(&wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(k.key));
      EXPECT_EQ(t.triggered, k.triggered);
    }
    ktime never = KTIME_MAX;
    // triggered is still set from the last wake-up, so the call returns -EINTR without sleeping
    // and clears it.
    EXPECT_EQ(poll_schedule_timeout(&t, TASK_INTERRUPTIBLE, &never, 0), -EINTR) << "no sleep once triggered";
    EXPECT_EQ(t.triggered, 0);
    // Removes the registration from wq and drops the file reference it held.
    poll_freewait(&t);
    EXPECT_FALSE(waitqueue_active(&wq));
    EXPECT_EQ(atomic_read(&f->f_count), refs);
    e.close(r);
    e.close(w);
  });
}

}  // namespace
