// epoll sets through the system calls, with eventfd counters as watched
// files: the checks of epoll_ctl, level-triggered, edge-triggered and
// one-shot items, the stored records, the nesting limits (loops, depth and
// wake-up paths), blocked waiters woken by a write, a time-out or a signal,
// polling a set, the release of a watched file, the per-user limit, and a
// watched queue that is freed under the set.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/anon_env.h"

#include <varnu/eventfd.h>
#include <varnu/eventpoll.h>
#include <varnu/fcntl.h>
#include <varnu/poll.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using varnu::sigset_t;

// These are three user scratch areas: EV holds the event given to epoll_ctl, OUT receives the
// records from epoll_wait, and BUF carries eventfd values.
constexpr u32 EV = UA + 0x1000, OUT = UA + 0x2000, BUF = UA + 0x10000;

// Every test builds a fresh epoll state and runs with a per-user watch limit of 1000. The
// destructor puts the previous limit back.
struct epoll_env : anon_env {
  epoll_env() {
    EXPECT_TRUE(w.in_task([] { ASSERT_EQ(eventpoll_init(), 0); }));
    saved_ = max_user_watches;
    max_user_watches = 1000;
  }
  ~epoll_env() {
    max_user_watches = saved_;
    // The sets and items go with the descriptors, before the caches.
    call([this] {
      for (unsigned fd = 0; fd < 64; fd++)
        if (file_of(static_cast<int>(fd))) close(static_cast<int>(fd));
    });
    // The grace period and the 10 ms run let deferred releases of sets and items finish before
    // eventpoll_reset_for_test.
    host::rcu_grace_period();
    w.h.run_for(10 * MS);
    eventpoll_reset_for_test();
  }
  // The limit in force before the test, restored in the destructor.
  long saved_;
};

// The middle field of the event is zeroed. The record is copied to EV, and only the user pointer
// reaches the kernel.
long ctl(anon_env &e, int epfd, int op, int fd, unsigned events, u64 data = 0) {
  epoll_event ev{events, 0, data};
  e.us.poke(EV, &ev, sizeof(ev));
  return sys_epoll_ctl(epfd, op, fd, uptr<epoll_event>(EV));
}

// One stored record, reduced to its events and data and compared as a pair. operator<< prints both
// in hexadecimal for failure messages.
struct rec {
  unsigned events;
  u64 data;
  bool operator==(const rec &o) const { return events == o.events && data == o.data; }
};
std::ostream &operator<<(std::ostream &os, const rec &r) {
  return os << "{" << std::hex << r.events << ", " << r.data << "}";
}

// epoll_wait into OUT; the records stored (checks the gaps were kept).
std::vector<rec> wait(anon_env &e, int epfd, int maxevents = 8, int timeout = 0, long *ret = nullptr) {
  // OUT is prefilled with 0xee for 8 records of 16 bytes. A gap still reading 0xeeeeeeee proves
  // the kernel wrote only events and data.
  std::vector<unsigned char> fill(16 * 8, 0xee);
  e.us.poke(OUT, fill.data(), fill.size());
  long r = sys_epoll_wait(epfd, uptr<epoll_event>(OUT), maxevents, timeout);
  // On an error, r is negative, so the loop stores nothing and the result is empty; ret lets the
  // caller see the code.
  if (ret) *ret = r;
  std::vector<rec> v;
  for (long i = 0; i < r; i++) {
    epoll_event ev;
    // Records lie 16 bytes apart in OUT.
    e.us.peek(OUT + 16 * static_cast<u32>(i), &ev, sizeof(ev));
    EXPECT_EQ(ev.__gap, 0xeeeeeeeeu) << "bytes 4 to 7 of a record are left alone";
    v.push_back({ev.events, ev.data});
  }
  return v;
}

// Both helpers move 8 bytes through BUF. efd_read discards the value it reads.
long efd_write(anon_env &e, int fd, u64 v) {
  e.us.poke(BUF, &v, 8);
  return sys_write(static_cast<unsigned>(fd), uptr(BUF), 8);
}
long efd_read(int fd) { return sys_read(static_cast<unsigned>(fd), uptr(BUF), 8); }

TEST(Epoll, CtlChecksAndFdinfo) {
  epoll_env e;
  e.call([&] {
    // epoll_create1 accepts only EPOLL_CLOEXEC among these flags, and epoll_create needs a size
    // above 0.
    EXPECT_EQ(sys_epoll_create1(O_NONBLOCK), -EINVAL);
    EXPECT_EQ(sys_epoll_create(0), -EINVAL);
    int ep = static_cast<int>(sys_epoll_create1(EPOLL_CLOEXEC));
    ASSERT_GE(ep, 0);
    EXPECT_EQ(anon_env::dname(e.file_of(ep)), "anon_inode:[eventpoll]");
    EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(ep)));
    int a = static_cast<int>(sys_eventfd2(0, 0));
    // A second set, used as a target where EPOLLEXCLUSIVE is not allowed.
    int other = static_cast<int>(sys_epoll_create(1));
    struct c {
      const char *what;
      int epfd, op, fd;
      unsigned events;
      long result;
    };
    // The rows share one set and one file, so their order matters. "add twice" relies on "add",
    // and the final three rows see the item already deleted.
    const c cases[] = {
        {"add", ep, EPOLL_CTL_ADD, a, POLLIN, 0},
        {"add twice", ep, EPOLL_CTL_ADD, a, POLLIN, -EEXIST},
        {"modify", ep, EPOLL_CTL_MOD, a, POLLIN | POLLOUT, 0},
        {"modify with exclusive", ep, EPOLL_CTL_MOD, a, POLLIN | EPOLLEXCLUSIVE, -EINVAL},
        {"a set in itself", ep, EPOLL_CTL_ADD, ep, POLLIN, -EINVAL},
        {"not a set", a, EPOLL_CTL_ADD, ep, POLLIN, -EINVAL},
        {"closed target", ep, EPOLL_CTL_ADD, 40, POLLIN, -EBADF},
        {"closed set", 40, EPOLL_CTL_ADD, a, POLLIN, -EBADF},
        {"bad op", ep, 4, a, POLLIN, -EINVAL},
        {"exclusive with priority data", ep, EPOLL_CTL_ADD, other, POLLIN | POLLPRI | EPOLLEXCLUSIVE, -EINVAL},
        {"exclusive on a set", ep, EPOLL_CTL_ADD, other, POLLIN | EPOLLEXCLUSIVE, -EINVAL},
        {"delete", ep, EPOLL_CTL_DEL, a, 0, 0},
        {"delete again", ep, EPOLL_CTL_DEL, a, 0, -ENOENT},
        {"modify unregistered", ep, EPOLL_CTL_MOD, a, POLLIN, -ENOENT},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      // Every row passes data 7.
      EXPECT_EQ(ctl(e, k.epfd, k.op, k.fd, k.events, 7), k.result);
    }
    // An event pointer into unmapped memory fails with -EFAULT.
    EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, a, uptr<epoll_event>(0x7ff00000)), -EFAULT);

    // The same file under two numbers is two items; error and hang-up are
    // always added.
    int a2 = static_cast<int>(sys_dup(static_cast<unsigned>(a)));
    // a and a2 are one file under two numbers, so these are two separate items. Their events
    // differ, and both lines show it.
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, a, POLLIN | EPOLLET, 0x1122334455667788ULL), 0);
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, a2, POLLOUT, 5), 0);
    char line1[80], line2[80];
    snprintf(line1, sizeof(line1), "tfd: %8d events: %8x data: %16llx\n", a, 0x80000019u, 0x1122334455667788ULL);
    snprintf(line2, sizeof(line2), "tfd: %8d events: %8x data: %16llx\n", a2, 0x1cu, 5ULL);
    // a was numbered before its duplicate a2, so its line comes first.
    EXPECT_EQ(anon_env::fdinfo(e.file_of(ep)), std::string(line1) + line2) << "in (file, number) order";

    // Without the capability the wake-up bit is dropped silently.
    int b = static_cast<int>(sys_eventfd2(0, 0));
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, b, POLLIN | EPOLLWAKEUP), 0);
    e.close(b);
    e.close(other);
  });
  e.call(
      [&] {
        int ep = static_cast<int>(sys_epoll_create1(0));
        int b = static_cast<int>(sys_eventfd2(0, 0));
        EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, b, POLLIN | EPOLLWAKEUP), 0);
        // In this call the EPOLLWAKEUP bit is kept, and the stored events include it.
        EXPECT_NE(anon_env::fdinfo(e.file_of(ep)).find("events: 20000019"), std::string::npos)
            << "the privileged keep it";
        e.close(b);
        e.close(ep);
      },
      nullptr);
  e.call(
      [&] {
        int ep = static_cast<int>(sys_epoll_create1(0));
        int b = static_cast<int>(sys_eventfd2(0, 0));
        EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, b, POLLIN | EPOLLWAKEUP), 0);
        // In the unprivileged call the stored events lack the wake-up bit.
        EXPECT_NE(anon_env::fdinfo(e.file_of(ep)).find("events:       19"), std::string::npos);
        // With a limit of 1 and b already watched, a second item is over the limit. At 0, deleting
        // still works, but re-adding b does not.
        max_user_watches = 1;
        int c2 = static_cast<int>(sys_eventfd2(0, 0));
        EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, c2, POLLIN), -ENOSPC) << "the user's limit";
        max_user_watches = 0;
        EXPECT_EQ(ctl(e, ep, EPOLL_CTL_DEL, b, 0), 0);
        EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, b, POLLIN), -ENOSPC);
        max_user_watches = 1000;
        e.close(c2);
        e.close(b);
        e.close(ep);
      },
      e.unprivileged());
}

TEST(Epoll, LevelEdgeAndOneShotItems) {
  epoll_env e;
  e.call([&] {
    int ep = static_cast<int>(sys_epoll_create1(0));
    // All three counters start at 1, so every item is ready at once.
    int lt = static_cast<int>(sys_eventfd2(1, 0));
    int et = static_cast<int>(sys_eventfd2(1, 0));
    int os = static_cast<int>(sys_eventfd2(1, 0));
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, lt, POLLIN, 1), 0);
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, et, POLLIN | EPOLLET, 2), 0);
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, os, POLLIN | EPOLLONESHOT, 3), 0);
    EXPECT_EQ(wait(e, ep), (std::vector<rec>{{POLLIN, 1}, {POLLIN, 2}, {POLLIN, 3}}));
    // The edge-triggered item waits for a new event, and the one-shot item is disabled after its
    // first report.
    EXPECT_EQ(wait(e, ep), (std::vector<rec>{{POLLIN, 1}})) << "only the level-triggered item again";
    // A new event: the edge-triggered item is reported once more; the
    // one-shot item stays disabled.
    EXPECT_EQ(efd_write(e, et, 1), 8);
    // Writing to both counters gives the edge-triggered item a new event. The one-shot item stays
    // silent until EPOLL_CTL_MOD re-arms it.
    EXPECT_EQ(efd_write(e, os, 1), 8);
    EXPECT_EQ(wait(e, ep), (std::vector<rec>{{POLLIN, 1}, {POLLIN, 2}}));
    // Re-arming the one-shot item with data 4 while its counter is ready queues it again.
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_MOD, os, POLLIN | EPOLLONESHOT, 4), 0);
    EXPECT_EQ(wait(e, ep, 1), (std::vector<rec>{{POLLIN, 1}})) << "maxevents 1";
    std::vector<rec> v = wait(e, ep);
    // The re-armed item left over from the limited wait comes before the level-triggered item,
    // which was queued again after its report.
    EXPECT_EQ(v, (std::vector<rec>{{POLLIN, 4}, {POLLIN, 1}}));
    // A level-triggered item that is no longer ready drops out.
    EXPECT_EQ(efd_read(lt), 8);
    long r = -1;
    EXPECT_EQ(wait(e, ep, 8, 0, &r), std::vector<rec>{});
    EXPECT_EQ(r, 0) << "a zero timeout returns at once";
    // Zero records and 134217728 records are both refused. An output area running past mapped
    // memory gives -EFAULT, lt is not a set, and 40 is closed.
    EXPECT_EQ(sys_epoll_wait(ep, uptr<epoll_event>(OUT), 0, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(ep, uptr<epoll_event>(OUT), 134217728, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(ep, uptr<epoll_event>(0x7ffffff0), 2, 0), -EFAULT);
    EXPECT_EQ(sys_epoll_wait(lt, uptr<epoll_event>(OUT), 1, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(40, uptr<epoll_event>(OUT), 1, 0), -EBADF);
    // A signal-set size of 8 is refused. With size 16 the unmapped mask pointer gives -EFAULT.
    EXPECT_EQ(sys_epoll_pwait(ep, uptr<epoll_event>(OUT), 1, 0, uptr<sigset_t>(UA), 8), -EINVAL);
    EXPECT_EQ(sys_epoll_pwait(ep, uptr<epoll_event>(OUT), 1, 0, uptr<sigset_t>(0x7ff00000), 16), -EFAULT);
    // Error and hang-up come unasked: a saturated counter reports an error.
    eventfd_ctx *ctx = eventfd_ctx_fdget(lt);
    // A saturated counter reports POLLERR without POLLOUT. With only POLLOUT asked for, the record
    // carries POLLERR alone.
    eventfd_signal(ctx, ~0ULL);
    eventfd_ctx_put(ctx);
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_MOD, lt, POLLOUT, 9), 0);
    EXPECT_EQ(wait(e, ep), (std::vector<rec>{{POLLERR, 9}}));
  });
}

TEST(Epoll, NestingLimits) {
  epoll_env e;
  e.call([&] {
    int a = static_cast<int>(sys_epoll_create1(0));
    int b = static_cast<int>(sys_epoll_create1(0));
    // b already watches a, so a watching b would close a loop.
    EXPECT_EQ(ctl(e, b, EPOLL_CTL_ADD, a, POLLIN), 0);
    EXPECT_EQ(ctl(e, a, EPOLL_CTL_ADD, b, POLLIN), -ELOOP);
    e.close(a);
    e.close(b);

    // Six empty sets can be chained; a seventh on top is too deep.
    int s[7];
    for (int &x : s) x = static_cast<int>(sys_epoll_create1(0));
    // s[1] to s[5] each watch the set below, giving a chain of six sets. s[6] on top would make
    // seven.
    for (int i = 1; i < 6; i++) EXPECT_EQ(ctl(e, s[i], EPOLL_CTL_ADD, s[i - 1], POLLIN), 0) << i;
    EXPECT_EQ(ctl(e, s[6], EPOLL_CTL_ADD, s[5], POLLIN), -ELOOP);
    for (int x : s) e.close(x);

    // Above a watched file, five sets; a sixth gives the file too long a
    // wake-up path.
    int f = static_cast<int>(sys_eventfd2(1, 0));
    for (int &x : s) x = static_cast<int>(sys_epoll_create1(0));
    EXPECT_EQ(ctl(e, s[0], EPOLL_CTL_ADD, f, POLLIN, 77), 0);
    // s[i] watches s[i-1] with data i, giving five sets above f.
    for (int i = 1; i < 5; i++) EXPECT_EQ(ctl(e, s[i], EPOLL_CTL_ADD, s[i - 1], POLLIN, static_cast<u64>(i)), 0) << i;
    EXPECT_EQ(ctl(e, s[5], EPOLL_CTL_ADD, s[4], POLLIN), -EINVAL);
    // The readiness travels up the chain.
    EXPECT_EQ(wait(e, s[4]), (std::vector<rec>{{POLLIN, 4}}));
    EXPECT_EQ(wait(e, s[0]), (std::vector<rec>{{POLLIN, 77}}));
    file *top = e.file_of(s[4]);
    // A set that has ready items polls as readable with POLLIN and POLLRDNORM.
    EXPECT_EQ(top->f_op->poll(top, nullptr), POLLIN | POLLRDNORM);
    for (int x : s) e.close(x);
    e.close(f);
  });
}

TEST(Epoll, BlockedWaitersWakeOnEventsTimeoutsAndSignals) {
  epoll_env e;
  int ep = -1, a = -1, inner = -1;
  e.call([&] {
    ep = static_cast<int>(sys_epoll_create1(0));
    inner = static_cast<int>(sys_epoll_create1(0));
    a = static_cast<int>(sys_eventfd2(0, 0));
    // ep watches inner and inner watches a. With a at 0 nothing is ready, so the waiter blocks.
    EXPECT_EQ(ctl(e, inner, EPOLL_CTL_ADD, a, POLLIN, 5), 0);
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, inner, POLLIN, 6), 0);
  });
  long ret = 0;
  std::vector<rec> got;
  // A timeout of -1 waits without limit. The one record is ep's item for inner, with data 6.
  ktask *w = e.user("waiter", [&] { got = wait(e, ep, 4, -1, &ret); });
  ASSERT_TRUE(e.settle(w));
  e.call([&] { EXPECT_EQ(efd_write(e, a, 1), 8); });
  ASSERT_TRUE(e.w.h.run_until([&] { return w->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(got, (std::vector<rec>{{POLLIN, 6}})) << "woken through the inner set";
  // Emptying a again means the next wait finds nothing ready and must run out its 30 ms.
  e.call([&] { EXPECT_EQ(efd_read(a), 8); });

  u64 start = host::now();
  w = e.user("waiter", [&] { got = wait(e, ep, 4, 30, &ret); });
  ASSERT_TRUE(e.w.h.run_until([&] { return w->finished; }, host::now() + 100 * MS));
  EXPECT_EQ(ret, 0);
  EXPECT_GE(host::now() - start, 30 * MS);

  // SIGHUP gets a handler address, and its arrival ends the wait below with -EINTR.
  e.fs.sh.action[SIGHUP - 1].handler = reinterpret_cast<void (*)(int)>(0x400000);
  bool restore = false;
  w = e.user("waiter", [&] {
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR2);
    e.us.poke(UA, &m, sizeof(m));
    // SIGUSR2 is blocked only for the wait. After -EINTR, TIF_RESTORE_SIGMASK is set so the old
    // mask returns at delivery; the bit is cleared here as it is read.
    ret = sys_epoll_pwait(ep, uptr<epoll_event>(OUT), 4, -1, uptr<sigset_t>(UA), 16);
    restore = test_and_clear_bit(TIF_RESTORE_SIGMASK, &current_thread_info()->flags);
    EXPECT_TRUE(sigismember(&current->blocked, SIGUSR2)) << "the temporary mask stays until delivery";
  });
  ASSERT_TRUE(e.settle(w));
  e.call([&] { ASSERT_EQ(send_sig_info(SIGHUP, SEND_SIG_PRIV, &w->t), 0); });
  ASSERT_TRUE(e.w.h.run_until([&] { return w->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, -EINTR);
  EXPECT_TRUE(restore);
}

TEST(Epoll, FinalReleaseOfAWatchedFileRemovesItsItems) {
  epoll_env e;
  e.call([&] {
    int ep = static_cast<int>(sys_epoll_create1(0));
    int ep2 = static_cast<int>(sys_epoll_create1(0));
    int a = static_cast<int>(sys_eventfd2(1, 0));
    // The same file is watched by two sets, with data 1 and 2. The dup keeps the file open after a
    // is closed.
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, a, POLLIN, 1), 0);
    EXPECT_EQ(ctl(e, ep2, EPOLL_CTL_ADD, a, POLLIN, 2), 0);
    int dup = static_cast<int>(sys_dup(static_cast<unsigned>(a)));
    e.close(a);
    EXPECT_EQ(wait(e, ep), (std::vector<rec>{{POLLIN, 1}})) << "another descriptor keeps the file";
    // Closing the last descriptor releases the file. Its items leave both sets, their fdinfo
    // becomes empty and the user's watch count returns to 0.
    e.close(dup);
    EXPECT_EQ(wait(e, ep), std::vector<rec>{}) << "the ready item went with the file";
    EXPECT_EQ(anon_env::fdinfo(e.file_of(ep)), "");
    EXPECT_EQ(anon_env::fdinfo(e.file_of(ep2)), "");
    EXPECT_EQ(atomic_read(&current_user()->epoll_watches), 0);

    // A watched queue that is freed unhooks the item; deleting it later
    // does not touch the queue.
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, SIGUSR1);
    e.us.poke(UA, &m, sizeof(m));
    // A descriptor of -1 asks for a new signalfd for SIGUSR1. Adding it to ep hooks ep's item on
    // the signalfd queue of the task's signal handlers.
    int sfd = static_cast<int>(sys_signalfd4(-1, uptr<sigset_t>(UA), 16, 0));
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_ADD, sfd, POLLIN, 3), 0);
    EXPECT_TRUE(waitqueue_active(&current->sighand->signalfd_wqh));
    // signalfd_cleanup empties that queue while the item still exists. The later EPOLL_CTL_DEL
    // must succeed without touching the queue.
    signalfd_cleanup(current->sighand);
    EXPECT_FALSE(waitqueue_active(&current->sighand->signalfd_wqh)) << "the item left the queue";
    EXPECT_EQ(wait(e, ep), std::vector<rec>{});
    EXPECT_EQ(ctl(e, ep, EPOLL_CTL_DEL, sfd, 0), 0);
    e.close(sfd);
    e.close(ep);
    e.close(ep2);
  });
}

}  // namespace
