// POSIX clocks and timers, interval timers and alarm timers as a process
// calls them: the clock-id table, timer ids, SIGEV_NONE and signalling
// timers with their overrun counts, getitimer/setitimer/alarm, CPU-time
// timers and limits fired by the tick, and the alarm clocks' refusals.
// Virtual time drives the high-resolution timers one tick at a time.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "../exit_family.h"

#include "time_undefs.h"

#include <varnu/irqflags.h>
#include <varnu/alarmtimer.h>
#include <varnu/capability.h>
#include <varnu/hrtimer.h>
#include <varnu/posix-timers.h>
#include <varnu/signal.h>
#include <varnu/tick.h>
#include <varnu/time.h>
#include <varnu/timex.h>

// The clock discipline's request for a CMOS-clock sync from a worker
// lands here (see the .cmake file next to this test): no workqueues.
extern "C" void __wrap__ZN5varnu21ntp_notify_cmos_timerEv() {}

namespace varnu {
// Declared here because SetUp calls it to clear the tick state before the high-resolution and
// POSIX timer state are reset.
void tick_reset_for_test();
}

namespace {

using namespace varnu;
using namespace varnu::test;
using vtimespec = varnu::timespec;
using vtimeval = varnu::timeval;
using vitimerspec = varnu::itimerspec;
using vitimerval = varnu::itimerval;
using vsigevent = varnu::sigevent;
using timex = varnu::timex;
using sigset_t = varnu::sigset_t;
// The C library's enumerators of the same names.
constexpr int SIGEV_SIGNAL = varnu::SIGEV_SIGNAL;
constexpr int SIGEV_NONE = varnu::SIGEV_NONE;
constexpr int SIGEV_THREAD_ID = varnu::SIGEV_THREAD_ID;
constexpr int SI_TIMER = varnu::SI_TIMER;
using alarm = varnu::alarm;  // not the C library's alarm()

// Nanoseconds in a millisecond: virtual time and ktime values count nanoseconds, so tick_at(2 *
// MS) runs the queues at 2,000,000 ns.
constexpr u64 MS = 1000000;
// Base of the one user page SetUp maps (4096 bytes). Every uptr/kptr offset is relative to it:
// 0x100 holds a sigevent, 0x200 a new timer id, and 0x300, 0x320 and 0x340 itimerspecs.
constexpr u32 UADDR = 0x10000;
// Lies outside the mapped page, so uptr(NOWHERE - UADDR) gives a user pointer whose copy fails,
// which is how the tests provoke -EFAULT.
constexpr u32 NOWHERE = 0x30000;

// One low-resolution queue run (what each tick does) at virtual time t.
void tick_at(u64 t) {
  // The clock moves first, so the queue run treats t as now and runs the callback of each timer
  // that expires at or before it.
  host::set_time(t);
  unsigned long flags;
  // Interrupts are off around the run, as they are in the tick that it models. The saved flags
  // restore whatever state the caller had.
  local_irq_save(flags);
  hrtimer_run_queues();
  local_irq_restore(flags);
}

// Every test acts as one process (pid 100) with one mapped user page. as() runs a call in that
// process's context, so the syscalls treat p as the caller.
struct Timers : ::testing::Test {
  host::machine m{1};
  family f;
  host::user_space us;
  proc *p = nullptr;

  // decltype(auto) passes fn's result through unchanged, void included, so a test can write
  // EXPECT_EQ(as(...), x) directly.
  template <typename F>
  decltype(auto) as(F fn) {
    host::user_thread_scope s(us);
    return family::as(p, fn);
  }
  void SetUp() override {
    // The resets come before the init calls, so each test starts with no timers left over from the
    // one before it.
    tick_reset_for_test();
    hrtimers_reset_for_test();
    posix_timers_reset_for_test();
    alarmtimer_init();
    init_posix_timers();
    init_posix_cpu_timers();
    // The test body runs with interrupts enabled, and TearDown disables them again.
    local_irq_enable();
    us.map(UADDR, 4096);
    // Process 100 with no parent; dress then gives it the timer fields that fork would set up.
    p = f.process(100, nullptr);
    dress(p);
  }
  // What fork gives a process for its timers.
  static void dress(proc *q) {
    // The process's POSIX timers are linked here; timer_create adds to this list and exit_itimers
    // empties it.
    list_init(&q->sig.posix_timers);
    // ITIMER_REAL and alarm() both arm this timer, and its expiry runs it_real_fn.
    q->sig.real_timer.function = it_real_fn;
    q->sig.leader_pid = q->pidrec();
    // The process-wide and per-thread CPU-timer lists both start empty, so run_posix_cpu_timers
    // finds nothing until a test arms something.
    for (list_link &l : q->sig.cpu_timers) list_init(&l);
    for (list_link &l : q->t.cpu_timers) list_init(&l);
    // Both limits start unlimited, so no limit fires unless a test lowers one, as
    // CpuLimitSendsXcpuEachSecondThenKill does.
    for (int r : {RLIMIT_CPU, 15}) q->sig.rlim[r] = {RLIM_INFINITY, RLIM_INFINITY};
    // This name appears in the setitimer warning that RealTimerFiresAndRearmsWhenTheSignalIsTaken
    // checks for.
    strcpy(q->t.comm, "prog");
    // Handled signals: queued without ending the process.
    for (int sig : {SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU}) sa_set_handler(&q->sh.action[sig - 1], 0x400000);
  }
  void TearDown() override {
    // Deletes every POSIX timer the test left behind, in the process's own context. The real timer
    // is not on that list, so it is cancelled separately.
    as([&] { exit_itimers(&p->sig); });
    hrtimer_cancel(&p->sig.real_timer);
    // Lets deferred frees of the deleted timers finish before the state reset below. Tests that
    // delete timers end with the same call.
    host::rcu_grace_period();
    posix_timers_reset_for_test();
    hrtimers_reset_for_test();
    local_irq_disable();
  }
  template <typename T>
  T __user *uptr(u32 off) {
    return reinterpret_cast<T __user *>(static_cast<uintptr_t>(UADDR + off));
  }
  template <typename T>
  T *kptr(u32 off) {
    return reinterpret_cast<T *>(us.resolve(UADDR + off, true));
  }
  bool pending(int sig) {
    // A timer signal can be queued either to the process or to one thread, so both pending sets
    // are checked.
    return sigismember(&p->sig.shared_pending.signal, sig) || sigismember(&p->t.pending.signal, sig);
  }
  // Takes sig from the process's queue as delivery does.
  siginfo take(int sig) {
    siginfo info{};
    as([&] {
      sigset_t mask;
      // Every signal except sig is masked, so dequeue_signal can only pick sig. The expectation
      // fails if sig was not queued.
      sigfillset(&mask);
      sigdelset(&mask, sig);
      spin_lock_irq(&p->sh.siglock);
      EXPECT_EQ(dequeue_signal(&p->t, &mask, &info), sig);
      spin_unlock_irq(&p->sh.siglock);
    });
    return info;
  }
  // timer_create with a sigevent (or none); the id, or the error.
  long create(int clock, const vsigevent *ev) {
    return as([&]() -> long {
      // A null ev passes a null sigevent pointer, which gives the default notification. On success
      // the new id is read back from 0x200; otherwise the negative error is returned.
      if (ev) *kptr<vsigevent>(0x100) = *ev;
      long r = SyS_timer_create(clock, ev ? uptr<vsigevent>(0x100) : nullptr, uptr<int>(0x200));
      return r ? r : *kptr<int>(0x200);
    });
  }
  long settime(int id, int flags, vitimerspec v, vitimerspec *old = nullptr) {
    return as([&]() -> long {
      *kptr<vitimerspec>(0x300) = v;
      // The old value is requested only when the caller gives somewhere to put it, so the no-old
      // path is tested too.
      long r = SyS_timer_settime(id, flags, uptr<vitimerspec>(0x300), old ? uptr<vitimerspec>(0x320) : nullptr);
      if (old) *old = *kptr<vitimerspec>(0x320);
      return r;
    });
  }
  vitimerspec gettime(int id, long *ret = nullptr) {
    return as([&] {
      *kptr<vitimerspec>(0x340) = {{-1, -1}, {-1, -1}};
      long r = sys_timer_gettime(id, uptr<vitimerspec>(0x340));
      if (ret) *ret = r;
      return *kptr<vitimerspec>(0x340);
    });
  }
};

// --- Clock ids -------------------------------------------------------------------

TEST_F(Timers, ClockIdTable) {
  struct {
    int id;
    long res_ret;
    // -1 means the expected resolution is hrtimer_resolution, read at run time.
    long res_ns;
    long sleep_ret;   // clock_nanosleep's refusal (1: not tried; 0: an absolute 0 returns at once)
    long create_ret;  // 0: a timer is made (and deleted again)
  } const cases[] = {
      {CLOCK_REALTIME, 0, -1, 1, 0},
      {CLOCK_MONOTONIC, 0, -1, 1, 0},
      {CLOCK_PROCESS_CPUTIME_ID, 0, 1, 0, 0},
      {CLOCK_THREAD_CPUTIME_ID, 0, 1, -EOPNOTSUPP, 0},
      {CLOCK_MONOTONIC_RAW, 0, -1, -EOPNOTSUPP, -EOPNOTSUPP},
      {CLOCK_REALTIME_COARSE, 0, 1000000, -EOPNOTSUPP, -EOPNOTSUPP},
      {CLOCK_MONOTONIC_COARSE, 0, 1000000, -EOPNOTSUPP, -EOPNOTSUPP},
      {CLOCK_BOOTTIME, 0, -1, 1, 0},
      {CLOCK_REALTIME_ALARM, -EINVAL, 0, -ENOTSUPP, -ENOTSUPP},
      {CLOCK_BOOTTIME_ALARM, -EINVAL, 0, -ENOTSUPP, -ENOTSUPP},
      {10, -EINVAL, 0, -EINVAL, -EINVAL},
      {CLOCK_TAI, 0, -1, 1, 0},
      {12, -EINVAL, 0, -EINVAL, -EINVAL},
      {15, -EINVAL, 0, -EINVAL, -EINVAL},
      {16, -EINVAL, 0, -EINVAL, -EINVAL},
      {-1, -EINVAL, 0, -EINVAL, -EINVAL},                      // which 3 of a CPU clock
      {-2, 0, 1, -EINVAL, 0},                                  // own thread's run time: no sleep on it
      {-6, 0, 1, 0, 0},                                        // own process's run time
      {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0, 1000000, 0, 0},
      {MAKE_PROCESS_CPUCLOCK(4242, CPUCLOCK_PROF), -EINVAL, 0, -EINVAL, -EINVAL},  // no such pid
      {-5, -EINVAL, 0, -EOPNOTSUPP, -EINVAL},                  // low bits 3: a descriptor's clock
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    as([&] {
      *kptr<vtimespec>(0) = {-1, -1};
      EXPECT_EQ(sys_clock_getres(c.id, uptr<vtimespec>(0)), c.res_ret);
      if (!c.res_ret) {
        EXPECT_EQ(kptr<vtimespec>(0)->tv_sec, 0);
        EXPECT_EQ(kptr<vtimespec>(0)->tv_nsec, c.res_ns == -1 ? static_cast<long>(hrtimer_resolution) : c.res_ns);
        // A null result pointer is accepted for any clock that getres accepts.
        EXPECT_EQ(sys_clock_getres(c.id, nullptr), 0);
        EXPECT_EQ(SyS_clock_gettime(c.id, uptr<vtimespec>(8)), 0);
        // The id is valid but the destination is unmapped, so the error comes from the copy-out
        // alone.
        EXPECT_EQ(SyS_clock_gettime(c.id, uptr<vtimespec>(NOWHERE - UADDR)), -EFAULT);
      } else {
        EXPECT_EQ(SyS_clock_gettime(c.id, uptr<vtimespec>(8)), c.res_ret);
      }
      *kptr<vtimespec>(16) = {0, 0};
      if (c.sleep_ret != 1)
        EXPECT_EQ(sys_clock_nanosleep(c.id, TIMER_ABSTIME, uptr<vtimespec>(16), nullptr), c.sleep_ret);
    });
    long id = create(c.id, nullptr);
    if (c.create_ret) {
      EXPECT_EQ(id, c.create_ret);
    } else {
      ASSERT_GE(id, 0);
      // Each timer made here is deleted straight away, so only the create path is under test.
      EXPECT_EQ(as([&] { return SyS_timer_delete(static_cast<int>(id)); }), 0);
    }
  }
  host::rcu_grace_period();
}

TEST_F(Timers, CpuClocksOfAnotherThread) {
  // Thread 101 belongs to the caller's process; process 102 and its thread 103 belong to a
  // different process.
  proc *t = f.thread(101, p);
  proc *other = f.process(102, nullptr);
  dress(other);
  proc *other_thread = f.thread(103, other);
  // One unit of utime reads back as 1,000,000 ns, so 7 becomes 7000000 below.
  t->t.utime = 7;
  struct {
    int id;
    long ret;
  } const cases[] = {
      {MAKE_THREAD_CPUCLOCK(101, CPUCLOCK_VIRT), 0},          // a thread of the caller's process
      {MAKE_PROCESS_CPUCLOCK(101, CPUCLOCK_VIRT), -EINVAL},   // not a process leader
      {MAKE_PROCESS_CPUCLOCK(102, CPUCLOCK_VIRT), 0},         // another process, by its leader
      {MAKE_THREAD_CPUCLOCK(103, CPUCLOCK_VIRT), -EINVAL},    // another process's thread
      {MAKE_PROCESS_CPUCLOCK(103, CPUCLOCK_VIRT), -EINVAL},
  };
  // gettime and getres give the same answer for each id, so both go through the same clock-id
  // checks.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    as([&] {
      EXPECT_EQ(SyS_clock_gettime(c.id, uptr<vtimespec>(0)), c.ret);
      EXPECT_EQ(sys_clock_getres(c.id, uptr<vtimespec>(8)), c.ret);
    });
  }
  as([&] { EXPECT_EQ(SyS_clock_gettime(MAKE_THREAD_CPUCLOCK(101, CPUCLOCK_VIRT), uptr<vtimespec>(0)), 0); });
  EXPECT_EQ(kptr<vtimespec>(0)->tv_nsec, 7000000);
  // The process clock sums its threads.
  p->t.utime = 2;
  as([&] { EXPECT_EQ(SyS_clock_gettime(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_VIRT), uptr<vtimespec>(0)), 0); });
  EXPECT_EQ(kptr<vtimespec>(0)->tv_nsec, 9000000);
  (void)other_thread;
}

TEST_F(Timers, ClockSetAndAdjust) {
  as([&] {
    *kptr<vtimespec>(0) = {5000, 7};
    // A monotonic clock cannot be set; only CLOCK_REALTIME accepts the value below.
    EXPECT_EQ(SyS_clock_settime(CLOCK_MONOTONIC, uptr<vtimespec>(0)), -EINVAL);
    EXPECT_EQ(SyS_clock_settime(-6, uptr<vtimespec>(0)), -EPERM);  // CPU clocks cannot be set
    EXPECT_EQ(SyS_clock_settime(CLOCK_REALTIME, uptr<vtimespec>(0)), 0);
    EXPECT_EQ(SyS_clock_gettime(CLOCK_REALTIME, uptr<vtimespec>(8)), 0);
    EXPECT_EQ(kptr<vtimespec>(8)->tv_sec, 5000);
    *kptr<vtimespec>(0) = {5000, 1000000000};
    EXPECT_EQ(SyS_clock_settime(CLOCK_REALTIME, uptr<vtimespec>(0)), -EINVAL);
    EXPECT_EQ(SyS_clock_settime(CLOCK_REALTIME, uptr<vtimespec>(NOWHERE - UADDR)), -EFAULT);
    EXPECT_EQ(sys_clock_adjtime(CLOCK_MONOTONIC, uptr<timex>(0x100)), -EOPNOTSUPP);
    *kptr<timex>(0x100) = timex{};
    EXPECT_GE(sys_clock_adjtime(CLOCK_REALTIME, uptr<timex>(0x100)), 0);
    EXPECT_EQ(kptr<timex>(0x100)->tick, 10000);
    // A copy of the boot credentials with CAP_SYS_TIME removed. The pointer is restored before the
    // lambda returns, because user goes out of scope with it.
    cred user = init_cred;
    cap_lower(user.cap_effective, CAP_SYS_TIME);
    p->t.cred = &user;
    *kptr<vtimespec>(0) = {6000, 0};
    EXPECT_EQ(SyS_clock_settime(CLOCK_REALTIME, uptr<vtimespec>(0)), -EPERM);
    p->t.cred = &init_cred;
  });
}

TEST_F(Timers, NanosleepChecksItsRequest) {
  // (Sleeping itself is the high-resolution timers'.)
  as([&] {
    *kptr<vtimespec>(8) = {0, 1000000000};
    // A relative request is still range-checked: a full second in tv_nsec is refused.
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uptr<vtimespec>(8), nullptr), -EINVAL);
    *kptr<vtimespec>(8) = {-1, 0};
    // Negative seconds are refused even for an absolute time.
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, uptr<vtimespec>(8), nullptr), -EINVAL);
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uptr<vtimespec>(NOWHERE - UADDR), nullptr), -EFAULT);
    // A CPU clock's absolute time already reached returns at once.
    *kptr<vtimespec>(8) = {0, 0};
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, uptr<vtimespec>(8), nullptr), 0);
  });
}

// --- Timers ------------------------------------------------------------------------

TEST_F(Timers, IdsAreSequentialPerProcessAndWrap) {
  // Ids start at 0 for each process and count up.
  EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), 0);
  EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), 1);
  // Another process counts from 0 too; its ids are not ours.
  proc *q = f.process(101, nullptr);
  dress(q);
  // Runs as process q directly, with its own user-space scope. It reuses the same page, so the id
  // is read from 0x200 as create() does.
  long other = family::as(q, [&] {
    host::user_thread_scope s(us);
    long r = SyS_timer_create(CLOCK_MONOTONIC, nullptr, uptr<int>(0x200));
    return r ? r : *kptr<int>(0x200);
  });
  EXPECT_EQ(other, 0);
  // Moves the counter to its largest value, so the next create hands out 0x7fffffff.
  p->sig.posix_timer_id = 0x7fffffff;
  EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), 0x7fffffff);
  // Wraps to 0 and 1, which are taken: 2.
  EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), 2);
  as([&] {
    EXPECT_EQ(SyS_timer_delete(1), 0);
    // A second delete of the same id finds nothing; negative and never-made ids fail the same way.
    EXPECT_EQ(SyS_timer_delete(1), -EINVAL);
    EXPECT_EQ(SyS_timer_delete(-1), -EINVAL);
    EXPECT_EQ(sys_timer_getoverrun(77), -EINVAL);
  });
  family::as(q, [&] { exit_itimers(&q->sig); });
  // Process 101's timer 0 is gone; ours still answers.
  EXPECT_EQ(as([&] { return sys_timer_getoverrun(0); }), 0);
  host::rcu_grace_period();
}

TEST_F(Timers, CreateChecksTheSigevent) {
  struct {
    const char *name;
    int signo, notify, tid;
    long ret;
  } const cases[] = {
      {"signal 0 with SIGEV_SIGNAL", 0, SIGEV_SIGNAL, 0, -EINVAL},
      {"signal 129", 129, SIGEV_SIGNAL, 0, -EINVAL},
      {"signal 128", 128, SIGEV_SIGNAL, 0, 0},
      {"SIGEV_NONE with signal 0", 0, SIGEV_NONE, 0, 0},
      {"unknown notify kind behaves as a signal", 14, 3, 0, 0},
      {"thread id of the caller", 14, SIGEV_SIGNAL | SIGEV_THREAD_ID, 100, 0},
      {"thread id with SIGEV_NONE", 14, SIGEV_NONE | SIGEV_THREAD_ID, 100, -EINVAL},
      {"thread id that does not exist", 14, SIGEV_SIGNAL | SIGEV_THREAD_ID, 999, -EINVAL},
  };
  // The timers made here are not deleted in the loop; TearDown's exit_itimers removes them.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vsigevent ev{};
    ev.sigev_signo = c.signo;
    ev.sigev_notify = c.notify;
    // 100 is p's own pid, so the first thread-id case names the caller.
    ev.sigev_notify_thread_id = c.tid;
    long id = create(CLOCK_MONOTONIC, &ev);
    if (c.ret)
      EXPECT_EQ(id, c.ret);
    else
      EXPECT_GE(id, 0);
  }
  as([&] {
    // Both user pointers are checked: an unreadable sigevent and an unwritable id destination each
    // give -EFAULT.
    EXPECT_EQ(SyS_timer_create(CLOCK_MONOTONIC, uptr<vsigevent>(NOWHERE - UADDR), uptr<int>(0x200)), -EFAULT);
    EXPECT_EQ(SyS_timer_create(CLOCK_MONOTONIC, nullptr, uptr<int>(NOWHERE - UADDR)), -EFAULT);
  });
  host::rcu_grace_period();
}

TEST_F(Timers, SignalWithoutSigeventCarriesTheIdAndOneShotReadsZeroAfter) {
  // Timer 0 is made first so that the timer under test has id 1. The id checks on the signal below
  // then cannot pass on zeroed fields.
  long id = create(CLOCK_MONOTONIC, nullptr);
  ASSERT_EQ(id, 0);
  id = create(CLOCK_MONOTONIC, nullptr);
  ASSERT_EQ(id, 1);
  // A 2 ms one-shot (interval 0), relative to the current virtual time.
  EXPECT_EQ(settime(1, 0, {{0, 0}, {0, static_cast<long>(2 * MS)}}), 0);
  vitimerspec g = gettime(1);
  EXPECT_EQ(g.it_value.tv_nsec, static_cast<long>(2 * MS));
  tick_at(1 * MS);
  EXPECT_FALSE(pending(SIGALRM));
  // It expires at exactly 2 ms. With no sigevent the timer sends SIGALRM, and both the timer id
  // and the value carry the id 1.
  tick_at(2 * MS);
  ASSERT_TRUE(pending(SIGALRM));
  siginfo info = take(SIGALRM);
  EXPECT_EQ(info.si_code, SI_TIMER);
  EXPECT_EQ(info.si_tid, 1);
  EXPECT_EQ(info.si_value.sival_int, 1);
  EXPECT_EQ(info.si_overrun, 0);
  g = gettime(1);
  EXPECT_EQ(g.it_value.tv_sec, 0);
  EXPECT_EQ(g.it_value.tv_nsec, 0);
  EXPECT_EQ(g.it_interval.tv_nsec, 0);
  // Settings: validity, disarm, flags beyond bit 0 ignored, old value.
  as([&] { EXPECT_EQ(SyS_timer_settime(1, 0, nullptr, nullptr), -EINVAL); });
  EXPECT_EQ(settime(1, 0, {{0, 0}, {0, 1000000000}}), -EINVAL);
  EXPECT_EQ(settime(1, 0, {{-1, 0}, {1, 0}}), -EINVAL);
  EXPECT_EQ(settime(7, 0, {{0, 0}, {1, 0}}), -EINVAL);
  // Bit 0 of 0x10 is clear, so the flags are read as relative; the other bits do not cause an
  // error.
  EXPECT_EQ(settime(1, 0x10, {{0, 0}, {1, 0}}), 0);  // relative
  vitimerspec old{};
  // Still at 2 ms virtual time, so the timer armed above for 1 s relative reads back exactly 1 s
  // when it is disarmed.
  EXPECT_EQ(settime(1, 0, {{0, 0}, {0, 0}}, &old), 0);
  EXPECT_EQ(old.it_value.tv_sec, 1);
  EXPECT_EQ(old.it_value.tv_nsec, 0);
  // 1100 ms is past the time the disarmed timer would have fired (1002 ms), so no signal proves
  // the disarm.
  tick_at(1100 * MS);
  EXPECT_FALSE(pending(SIGALRM)) << "disarmed";
  host::rcu_grace_period();
}

TEST_F(Timers, OverrunCountsIntervalsMissedWhileTheSignalWaits) {
  ASSERT_EQ(create(CLOCK_MONOTONIC, nullptr), 0);
  // Period 10 ms; the first expiry is at 10 ms.
  EXPECT_EQ(settime(0, 0, {{0, static_cast<long>(10 * MS)}, {0, static_cast<long>(10 * MS)}}), 0);
  // The signal stays queued (blocked) until 55 ms.
  for (u64 t = 1; t <= 55; t++) tick_at(t * MS);
  ASSERT_TRUE(pending(SIGALRM));
  // A pending periodic timer reads as moved forward: 5 ms to the next.
  vitimerspec g = gettime(0);
  EXPECT_EQ(g.it_value.tv_nsec, static_cast<long>(5 * MS));
  EXPECT_EQ(g.it_interval.tv_nsec, static_cast<long>(10 * MS));
  siginfo info = take(SIGALRM);
  EXPECT_EQ(info.si_overrun, 4);
  EXPECT_EQ(as([&] { return sys_timer_getoverrun(0); }), 4);
  // Re-armed at the next grid point (60 ms), taken at once: overrun 0.
  tick_at(59 * MS);
  EXPECT_FALSE(pending(SIGALRM));
  tick_at(60 * MS);
  ASSERT_TRUE(pending(SIGALRM));
  EXPECT_EQ(take(SIGALRM).si_overrun, 0);
  EXPECT_EQ(as([&] { return sys_timer_getoverrun(0); }), 0);
  as([&] { EXPECT_EQ(SyS_timer_delete(0), 0); });
  host::rcu_grace_period();
}

TEST_F(Timers, IgnoredSignalRearmsFromTheCallbackAndCountsOverruns) {
  sa_set_handler(&p->sh.action[SIGALRM - 1], SIG_IGN);
  ASSERT_EQ(create(CLOCK_MONOTONIC, nullptr), 0);
  // 300 µs interval: throttled to one expiry a tick.
  EXPECT_EQ(settime(0, 0, {{0, 300000}, {0, 300000}}), 0);
  for (u64 t = 1; t <= 5; t++) tick_at(t * MS);
  EXPECT_FALSE(pending(SIGALRM));
  // The handler address is put back so the next expiry queues a signal that carries the overruns
  // counted while the signal was ignored.
  sa_set_handler(&p->sh.action[SIGALRM - 1], 0x400000);
  tick_at(7 * MS);
  ASSERT_TRUE(pending(SIGALRM));
  siginfo info = take(SIGALRM);
  EXPECT_GT(info.si_overrun, 5) << "the ignored expiries are reported with the next signal";
  as([&] { EXPECT_EQ(SyS_timer_delete(0), 0); });
  host::rcu_grace_period();
}

TEST_F(Timers, SigevNoneTimerReadsItsExpiry) {
  vsigevent ev{};
  ev.sigev_notify = SIGEV_NONE;
  ASSERT_EQ(create(CLOCK_MONOTONIC, &ev), 0);
  ASSERT_EQ(create(CLOCK_MONOTONIC, &ev), 1);
  // Timer 0 expires at 1 + 3 = 4 ms. Timer 1 first expires at 3 ms and then every 2 ms.
  host::set_time(1 * MS);
  EXPECT_EQ(settime(0, 0, {{0, 0}, {0, static_cast<long>(3 * MS)}}), 0);
  EXPECT_EQ(settime(1, 0, {{0, static_cast<long>(2 * MS)}, {0, static_cast<long>(2 * MS)}}), 0);
  host::set_time(2 * MS);
  // Read at 2 ms: 4 - 2 = 2 ms remain.
  EXPECT_EQ(gettime(0).it_value.tv_nsec, static_cast<long>(2 * MS));
  // SIGEV_NONE timers expire without queueing any signal.
  tick_at(10 * MS);
  EXPECT_FALSE(pending(SIGALRM));
  // Past its expiry a one-shot reads zero; a periodic one keeps its grid.
  vitimerspec g = gettime(0);
  EXPECT_EQ(g.it_value.tv_sec, 0);
  EXPECT_EQ(g.it_value.tv_nsec, 0);
  g = gettime(1);
  EXPECT_EQ(g.it_value.tv_nsec, static_cast<long>(1 * MS));  // grid 3, 5, 7, 9, 11 ms
  EXPECT_EQ(as([&] { return sys_timer_getoverrun(1); }), 0);
  long r;
  // Id 5 was never created, so the call fails and returns the -1 fill.
  gettime(5, &r);
  EXPECT_EQ(r, -EINVAL);
  host::rcu_grace_period();
}

// --- Interval timers --------------------------------------------------------------

TEST_F(Timers, AlarmRoundsWhatIsLeft) {
  struct {
    // How much of alarm(10) is left when alarm(0) cancels it, and the whole seconds that alarm(0)
    // reports.
    u64 left_us;
    long ret;
  } const cases[] = {{2400000, 2}, {2500000, 3}, {200000, 1}, {999999, 1}, {1000000, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left_us);
    u64 t0 = host::now();
    as([&] { EXPECT_EQ(SyS_alarm(10), 0); });
    host::set_time(t0 + 10000000000ull - c.left_us * 1000);
    // The remainder rounds to nearest, with halves rounded up, and never to 0 while the alarm is
    // armed: 2.4 s gives 2, 2.5 s gives 3, and 0.2 s gives 1.
    EXPECT_EQ(as([&] { return SyS_alarm(0); }), c.ret);
    EXPECT_FALSE(hrtimer_active(&p->sig.real_timer));
  }
  // Above 0x7fffffff seconds: that many.
  as([&] { SyS_alarm(0xffffffffu); });
  vitimerval v;
  as([&] { EXPECT_EQ(do_getitimer(ITIMER_REAL, &v), 0); });
  EXPECT_EQ(v.it_value.tv_sec, 0x7fffffff);
  EXPECT_EQ(v.it_value.tv_usec, 0);
}

TEST_F(Timers, RealTimerFiresAndRearmsWhenTheSignalIsTaken) {
  as([&] {
    *kptr<vitimerval>(0) = {{1, 0}, {0, 999999}};
    EXPECT_EQ(SyS_setitimer(ITIMER_REAL, uptr<vitimerval>(0), uptr<vitimerval>(16)), 0);
    // No timer was armed before, so the old value is zero.
    EXPECT_EQ(kptr<vitimerval>(16)->it_value.tv_usec, 0);
    EXPECT_EQ(SyS_getitimer(ITIMER_REAL, uptr<vitimerval>(32)), 0);
    EXPECT_EQ(kptr<vitimerval>(32)->it_value.tv_usec, 999999);
    EXPECT_EQ(kptr<vitimerval>(32)->it_interval.tv_sec, 1);
  });
  tick_at(999 * MS);
  EXPECT_FALSE(pending(SIGALRM));
  // 999,999 µs is 999.999 ms, so the 999 ms run is too early and the 1000 ms run fires it.
  tick_at(1000 * MS);
  ASSERT_TRUE(pending(SIGALRM));
  // Fired, signal not taken: the timer is not active, value 0.
  as([&] { EXPECT_EQ(SyS_getitimer(ITIMER_REAL, uptr<vitimerval>(32)), 0); });
  EXPECT_EQ(kptr<vitimerval>(32)->it_value.tv_sec, 0);
  EXPECT_EQ(kptr<vitimerval>(32)->it_value.tv_usec, 0);
  // The signal is taken at 2500 ms. The re-arm lands on the first grid point after that: 999.999
  // ms + 2 × 1 s = 2999.999 ms.
  tick_at(2500 * MS);
  take(SIGALRM);
  // Re-armed on the grid after now: 999,999 µs + 2 s.
  EXPECT_EQ(hrtimer_get_expires(&p->sig.real_timer), static_cast<ktime>(2999999000ull));
  tick_at(3000 * MS);
  EXPECT_TRUE(pending(SIGALRM));
  take(SIGALRM);
  // Errors.
  as([&] {
    *kptr<vitimerval>(0) = {{0, 0}, {0, 1000000}};
    EXPECT_EQ(SyS_setitimer(ITIMER_REAL, uptr<vitimerval>(0), nullptr), -EINVAL);
    *kptr<vitimerval>(0) = {{0, 0}, {1, 0}};
    EXPECT_EQ(SyS_setitimer(3, uptr<vitimerval>(0), nullptr), -EINVAL);
    EXPECT_EQ(SyS_getitimer(3, uptr<vitimerval>(0)), -EINVAL);
    // getitimer has nowhere to write, so a null destination gives -EFAULT.
    EXPECT_EQ(SyS_getitimer(ITIMER_REAL, nullptr), -EFAULT);
    EXPECT_EQ(SyS_setitimer(ITIMER_REAL, uptr<vitimerval>(NOWHERE - UADDR), nullptr), -EFAULT);
    // A null new value disarms, with one warning per boot.
    host::printk_clear();
    // The null new value is accepted and disarms the timer; the process's comm ("prog") appears in
    // the warning.
    EXPECT_EQ(SyS_setitimer(ITIMER_REAL, nullptr, nullptr), 0);
    EXPECT_TRUE(host::printk_contains("prog calls setitimer() with new_value NULL pointer"));
    EXPECT_FALSE(hrtimer_active(&p->sig.real_timer));
  });
}

TEST_F(Timers, ProfTimerArmsAnExtraTickAndFiresFromTheTick) {
  as([&] {
    *kptr<vitimerval>(0) = {{0, 0}, {0, 2500}};
    EXPECT_EQ(SyS_setitimer(ITIMER_PROF, uptr<vitimerval>(0), nullptr), 0);
    EXPECT_EQ(SyS_getitimer(ITIMER_PROF, uptr<vitimerval>(32)), 0);
  });
  EXPECT_EQ(kptr<vitimerval>(32)->it_value.tv_sec, 0);
  EXPECT_EQ(kptr<vitimerval>(32)->it_value.tv_usec, 4000);
  // Four ticks of CPU time: SIGPROF on the fourth.
  for (int i = 1; i <= 4; i++) {
    SCOPED_TRACE(i);
    as([&] {
      unsigned long flags;
      local_irq_save(flags);
      // Each iteration charges one tick (1 ms) of user time and then runs the CPU timers, as the
      // tick would.
      account_user_time(&p->t, 1);
      run_posix_cpu_timers(&p->t);
      local_irq_restore(flags);
    });
    EXPECT_EQ(pending(SIGPROF), i == 4);
  }
  vitimerval v;
  as([&] { EXPECT_EQ(do_getitimer(ITIMER_PROF, &v), 0); });
  EXPECT_EQ(v.it_value.tv_usec, 0) << "one-shot: off";
}

TEST_F(Timers, CpuLimitSendsXcpuEachSecondThenKill) {
  // Soft limit 1 s, hard limit 3 s of CPU time.
  p->sig.rlim[RLIMIT_CPU] = {1, 3};
  // Tells the CPU-timer code about the new soft limit; without this call nothing would fire at 1
  // s.
  as([&] { update_rlimit_cpu(&p->t, 1); });
  std::vector<std::pair<int, int>> got;  // (ms of CPU time, signal)
  for (int ms = 1; ms <= 3000 && !pending(SIGKILL); ms++) {
    as([&] {
      unsigned long flags;
      local_irq_save(flags);
      account_system_time(&p->t, 0, 1);
      run_posix_cpu_timers(&p->t);
      local_irq_restore(flags);
    });
    if (pending(SIGXCPU)) {
      got.push_back({ms, SIGXCPU});
      // Taking SIGXCPU clears it, so the next second's SIGXCPU shows up as a new entry.
      take(SIGXCPU);
    }
    if (pending(SIGKILL)) got.push_back({ms, SIGKILL});
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1000, SIGXCPU}, {2000, SIGXCPU}, {3000, SIGKILL}}));
  // Each SIGXCPU raised the soft limit by one second: 1 → 2 → 3, which reaches the hard limit,
  // where SIGKILL comes instead.
  EXPECT_EQ(p->sig.rlim[RLIMIT_CPU].rlim_cur, 3u);
}

TEST_F(Timers, CpuClockTimerFiresByTheTickAndAbsolutePastFiresAtOnce) {
  const int prof = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF);
  ASSERT_EQ(create(prof, nullptr), 0);
  // 0.5 ms rounds up to one tick.
  EXPECT_EQ(settime(0, 0, {{0, 0}, {0, 500000}}), 0);
  vitimerspec g = gettime(0);
  EXPECT_EQ(g.it_value.tv_nsec, 1000000);
  as([&] {
    unsigned long flags;
    local_irq_save(flags);
    account_user_time(&p->t, 1);
    run_posix_cpu_timers(&p->t);
    local_irq_restore(flags);
  });
  ASSERT_TRUE(pending(SIGALRM));
  take(SIGALRM);
  // An absolute time already passed (CPU time is 1 ms now) fires from settime.
  EXPECT_EQ(settime(0, TIMER_ABSTIME, {{0, 0}, {0, 1000000}}), 0);
  EXPECT_TRUE(pending(SIGALRM));
  take(SIGALRM);
  // Periodic with a catch-up: 1 ms interval, 10 ticks pass before the
  // signal is taken.
  EXPECT_EQ(settime(0, 0, {{0, 1000000}, {0, 1000000}}), 0);
  // The first of the 11 ticks fires the timer. The other ten expiries pass while the signal is
  // pending, so they are reported as 10 overruns.
  for (int i = 0; i < 11; i++)
    as([&] {
      unsigned long flags;
      local_irq_save(flags);
      account_user_time(&p->t, 1);
      run_posix_cpu_timers(&p->t);
      local_irq_restore(flags);
    });
  ASSERT_TRUE(pending(SIGALRM));
  EXPECT_EQ(take(SIGALRM).si_overrun, 10);
  as([&] { EXPECT_EQ(SyS_timer_delete(0), 0); });
  host::rcu_grace_period();
}

// --- Alarm timers -------------------------------------------------------------------

TEST(AlarmTimer, ForwardTable) {
  // alarm_forward returns how many intervals it added and moves the expiry by that many. For
  // expiry 10 s, now 15 s and interval 2 s: 3 intervals, giving 16 s, a move of 6 s.
  struct {
    s64 expiry, now, interval;
    u64 ret;
    s64 moved;
  } const cases[] = {
      {10000000000ll, 15000000000ll, 2000000000ll, 3, 6000000000ll},
      {10000000000ll, 10000000000ll, 2000000000ll, 1, 2000000000ll},
      {10000000000ll, 9000000000ll, 2000000000ll, 0, 0},
      {10000000000ll, 14000000000ll, 2000000000ll, 3, 6000000000ll},  // exactly on the grid: strictly after
      {0, 1, 1, 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.now);
    alarm a{};
    a.node.expires = c.expiry;
    // When now is still before the expiry nothing is added (0); when now equals the expiry one
    // interval is added.
    EXPECT_EQ(alarm_forward(&a, c.now, c.interval), c.ret);
    EXPECT_EQ(a.node.expires - c.expiry, c.moved);
  }
}

// The same reset and init as Timers, without a process, for alarms driven straight by the queue
// runs.
struct AlarmFixture : ::testing::Test {
  host::machine m{1};
  void SetUp() override {
    tick_reset_for_test();
    hrtimers_reset_for_test();
    posix_timers_reset_for_test();
    alarmtimer_init();
    local_irq_enable();
  }
  void TearDown() override {
    posix_timers_reset_for_test();
    hrtimers_reset_for_test();
    local_irq_disable();
  }
};

// Virtual times at which periodic_alarm ran; each test clears it before arming.
std::vector<u64> alarm_fired;
alarmtimer_restart periodic_alarm(alarm *a, ktime) {
  alarm_fired.push_back(host::now());
  // The first two calls move the expiry 4 ms past now and restart; the third returns NORESTART and
  // stops.
  if (alarm_fired.size() >= 3) return ALARMTIMER_NORESTART;
  alarm_forward_now(a, 4 * MS);
  return ALARMTIMER_RESTART;
}

TEST_F(AlarmFixture, StartCancelAndRestartFromTheCallback) {
  alarm a;
  alarm_init(&a, ALARM_BOOTTIME, periodic_alarm);
  // An alarm that was never started has nothing to cancel, so cancel returns 0.
  EXPECT_EQ(alarm_cancel(&a), 0) << "never started";
  alarm_fired.clear();
  alarm_start_relative(&a, 2 * MS);
  EXPECT_EQ(a.state, ALARMTIMER_STATE_ENQUEUED);
  // Virtual time has not moved since the start, so the full 2 ms remain.
  EXPECT_EQ(alarm_expires_remaining(&a), static_cast<ktime>(2 * MS));
  for (u64 t = 1; t <= 20; t++) tick_at(t * MS);
  // Fires at 2 ms, is forwarded to 6 and then to 10, and stops after the third call.
  EXPECT_EQ(alarm_fired, (std::vector<u64>{2 * MS, 6 * MS, 10 * MS}));
  EXPECT_EQ(a.state, 0u);
  alarm_start(&a, 30 * MS);
  // A queued alarm is cancelled and returns 1; the 40 ms run below confirms it never fires.
  EXPECT_EQ(alarm_cancel(&a), 1);
  EXPECT_EQ(a.state, 0u);
  tick_at(40 * MS);
  EXPECT_EQ(alarm_fired.size(), 3u);
}

}  // namespace
