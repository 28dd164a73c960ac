// Signals over families built by hand: the default action of every signal,
// the dequeue order, queueing of realtime against classic signals, the
// pending-signal limit, the permission to signal, group stops with SIGCONT
// and the reports to the parent, and the signal system calls with their
// user-memory formats.
#include <climits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "exit_family.h"

#include "host/signal_undefs.h"

#include <varnu/register_frame.h>
#include <varnu/capability.h>
#include <varnu/signal.h>

namespace varnu {
// The stop sleeps of the tests return at once (a thread that stopped is
// then run again by the test as if SIGCONT had woken it).
int stop_sleeps;
// Stands in for the sleep a stopping thread takes: instead of blocking it counts the call and puts
// the current task back to running, so get_signal returns to the caller at once;
// GroupStopAndContinue reads the count to tell how many threads went to sleep in a stop.
void freezable_schedule() {
  stop_sleeps++;
  __set_current_state(TASK_RUNNING);
}
}  // namespace varnu

namespace {

using namespace varnu;
using namespace varnu::test;
// The kernel's names, not the C library's.
using varnu::CLD_CONTINUED;
using varnu::CLD_DUMPED;
using varnu::CLD_EXITED;
using varnu::CLD_KILLED;
using varnu::CLD_STOPPED;
using varnu::SI_KERNEL;
using varnu::SI_QUEUE;
using varnu::SI_TIMER;
using varnu::SI_TKILL;
using varnu::SI_USER;
using varnu::SS_DISABLE;
using varnu::SS_ONSTACK;
using varnu::siginfo;
using varnu::sigpending;
using varnu::sigqueue;
using varnu::sigset_t;
using host::user_space;
using host::user_thread_scope;

// Handler address installed wherever a signal should count as caught; read-back actions are
// compared against it.
constexpr unsigned long HANDLER = family::USER_HANDLER;
// Base of the user page that SetUp maps; offsets of 0x2000 or more fall outside its 0x1000 bytes,
// which the -EFAULT cases rely on.
constexpr u32 UMEM = 0x10000;  // one page of user memory

// Gives every signal a handler, so nothing sent is discarded at send time as ignored or acted on
// by a default action; each signal sent stays pending for the checks.
void catch_all(proc *p) {
  for (k_sigaction &ka : p->sh.action) sa_set_handler(&ka, HANDLER);
}

// The signals a thread would take next, in order, taking them.
std::vector<int> drain(proc *p) {
  // An empty mask excludes nothing, so each dequeue_signal call takes the next eligible signal
  // from the private or shared set until it returns 0.
  std::vector<int> got;
  family::as(p, [&] {
    sigset_t none;
    sigemptyset(&none);
    siginfo info;
    // The siglock is held across the whole loop, as dequeue_signal is called under it everywhere
    // in this file.
    spin_lock_irq(&current->sighand->siglock);
    while (int sig = dequeue_signal(current, &none, &info)) got.push_back(sig);
    spin_unlock_irq(&current->sighand->siglock);
  });
  return got;
}

// Counts queued records, not bits: a signal can be pending as a bit with no record, and a classic
// signal sent twice still has one record.
int records(sigpending *p, int sig) {
  int n = 0;
  for (sigqueue *q : list_entries(&p->list, sigqueue, list)) n += q->info.si_signo == sig;
  return n;
}

// SetUp clears stop_sleeps because it is a global shared by every test; each test gets a fresh
// family, user page and process 1.
struct signal_test : ::testing::Test {
  family fam;
  user_space us;
  proc *init = nullptr;

  void SetUp() override {
    stop_sleeps = 0;
    us.map(UMEM, 0x1000);
    init = fam.init();
  }
  // An RCU grace period at the end lets anything the test deferred to one complete before the
  // fixture's members are destroyed.
  void TearDown() override { host::rcu_grace_period(); }

  // Runs fn as p inside a user-thread scope over the mapped page, so the system calls'
  // user-pointer accesses reach UMEM; the result of fn is returned.
  template <typename F>
  auto as_user(proc *p, F fn) {
    user_thread_scope s(us);
    return family::as(p, fn);
  }
  // Offsets are relative to UMEM; offset 0 is where most tests poke their input structure.
  template <typename T>
  T __user *uptr(u32 off = 0) {
    return reinterpret_cast<T __user *>(uintptr_t{UMEM + off});
  }
  // Copies sizeof(T) raw bytes back from user memory, so padding and untouched fields come back as
  // they were poked.
  template <typename T>
  T peek(u32 off) {
    T v;
    us.peek(UMEM + off, &v, sizeof v);
    return v;
  }
  template <typename T>
  void poke(u32 off, const T &v) {
    us.poke(UMEM + off, &v, sizeof v);
  }
};

// --- Signal classes and default actions -------------------------------------------

TEST(signal_classes, DefaultActionOfEverySignal) {
  // Four default actions; the classification below checks core dump first, then stop, then ignore,
  // and treats the rest as terminate.
  enum act { term, core, stop, ign };
  // Indexed by signal number, so 33 entries make index 32 valid; every signal above 32 is expected
  // to terminate.
  const act expected[33] = {
      term,                                              // (0 unused)
      term, term, core, core, core, core, core, core,    // HUP INT QUIT ILL TRAP ABRT EMT FPE
      term, core, core, core, term, term, term, term,    // KILL BUS SEGV SYS PIPE ALRM TERM USR1
      term, ign,  term, ign,  ign,  term, stop, stop,    // USR2 CHLD PWR WINCH URG IO STOP TSTP
      ign,  stop, stop, term, term, core, core, term,    // CONT TTIN TTOU VTALRM PROF XCPU XFSZ 32
  };
  proc p{};
  for (int sig = 1; sig <= NSIGNALS; sig++) {
    SCOPED_TRACE(sig);
    act want = sig <= 32 ? expected[sig] : term;
    act got = sig_kernel_coredump(sig) ? core : sig_kernel_stop(sig) ? stop : sig_kernel_ignore(sig) ? ign : term;
    EXPECT_EQ(got, want);
    // sig_fatal reads the task's sighand, so the task is pointed at its own zero-initialised
    // action table before the check.
    p.t.sighand = &p.sh;
    // Only terminate and core-dump defaults count as fatal; stop and ignore do not.
    EXPECT_EQ(sig_fatal(&p.t, sig), want == term || want == core);
    EXPECT_EQ(sig_synchronous(sig), sig == SIGILL || sig == SIGTRAP || sig == SIGFPE || sig == SIGBUS ||
                                        sig == SIGSEGV || sig == SIGSYS);
  }
  // SIGTSTP is a stop signal like SIGSTOP, but only SIGKILL and SIGSTOP are reserved to the
  // kernel.
  EXPECT_TRUE(sig_kernel_only(SIGKILL) && sig_kernel_only(SIGSTOP) && !sig_kernel_only(SIGTSTP));
}

// --- Queueing and dequeueing -------------------------------------------------------------

TEST_F(signal_test, DequeueOrder) {
  // priv is sent to the thread, shared to the whole group; taken is the order drain must produce.
  struct order_case {
    const char *what;
    std::vector<int> priv, shared;  // sent in this order
    std::vector<int> taken;
  };
  // For example, SIGUSR1 then SIGSEGV comes back as SIGSEGV first, since synchronous signals go
  // ahead; 33, 32, SIGUSR2 comes back as SIGUSR2, 32, 33, because 32 sorts with the classic
  // signals of the first word.
  const order_case cases[] = {
      {"a fault before an earlier signal", {SIGUSR1, SIGSEGV}, {}, {SIGSEGV, SIGUSR1}},
      {"lowest number first", {SIGINT, SIGHUP}, {}, {SIGHUP, SIGINT}},
      {"realtime after classic", {40, SIGTERM}, {}, {SIGTERM, 40}},
      {"synchronous ones by number", {SIGBUS, SIGFPE, SIGUSR2, SIGILL}, {}, {SIGILL, SIGFPE, SIGBUS, SIGUSR2}},
      {"signal 32 is in the first word", {33, 32, SIGUSR2}, {}, {SIGUSR2, 32, 33}},
      {"realtime instances in arrival order", {40, 40, 35}, {}, {35, 40, 40}},
      {"private set before the shared one", {SIGUSR1}, {SIGHUP}, {SIGUSR1, SIGHUP}},
      {"a classic signal coalesces", {SIGUSR1, SIGUSR1}, {SIGUSR1}, {SIGUSR1, SIGUSR1}},
  };
  // Numbers start at 100 so each case gets a new process that cannot clash with process 1.
  int nr = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    proc *p = fam.process(nr++, init);
    catch_all(p);
    // Private sends go to the thread's pending set, group sends through do_send_sig_info with true
    // go to the shared one.
    for (int sig : c.priv) EXPECT_EQ(send_sig_info(sig, SEND_SIG_PRIV, &p->t), 0);
    for (int sig : c.shared) EXPECT_EQ(do_send_sig_info(sig, SEND_SIG_PRIV, &p->t, true), 0);
    EXPECT_TRUE(signal_pending(&p->t));
    EXPECT_EQ(drain(p), c.taken);
  }
}

TEST_F(signal_test, RealtimeQueuesClassicCoalesces) {
  proc *p = fam.process(10, init);
  catch_all(p);
  siginfo info{};
  // Two SI_QUEUE records with values 7 and 8 let the dequeue order of realtime instances be
  // checked.
  info.si_code = SI_QUEUE;
  for (int v : {7, 8}) {
    info.si_signo = 40;
    info.si_value.sival_int = v;
    ASSERT_EQ(send_sig_info(40, &info, &p->t), 0);
  }
  ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  // Realtime signal 40 keeps one record per send; the two SIGUSR1 sends coalesce into one.
  EXPECT_EQ(records(&p->t.pending, 40), 2);
  EXPECT_EQ(records(&p->t.pending, SIGUSR1), 1);
  family::as(p, [&] {
    sigset_t mask;
    // Every bit set but 40: the mask lists signals not to take, so only 40 may be dequeued and
    // SIGUSR1 stays for the drain.
    siginitsetinv(&mask, 0);
    sigdelset(&mask, 40);
    siginfo got;
    spin_lock_irq(&current->sighand->siglock);
    EXPECT_EQ(dequeue_signal(current, &mask, &got), 40);
    EXPECT_EQ(got.si_value.sival_int, 7) << "the older first";
    // The bit stays set while a second record for 40 remains queued.
    EXPECT_TRUE(sigismember(&current->pending.signal, 40)) << "the bit stays for the second";
    EXPECT_EQ(dequeue_signal(current, &mask, &got), 40);
    EXPECT_EQ(got.si_value.sival_int, 8);
    EXPECT_FALSE(sigismember(&current->pending.signal, 40));
    // Zero means no eligible signal is left.
    EXPECT_EQ(dequeue_signal(current, &mask, &got), 0);
    spin_unlock_irq(&current->sighand->siglock);
  });
  EXPECT_EQ(drain(p), std::vector<int>{SIGUSR1});
}

// RLIMIT_SIGPENDING binds realtime signals and user-made records only.
TEST_F(signal_test, PendingLimit) {
  // Process 10 is the sender so that si_pid of what it sends can be checked.
  proc *sender = fam.process(10, init);
  proc *p = fam.process(11, init);
  catch_all(p);
  // A limit of zero leaves no room for any charged record.
  p->sig.rlim[RLIMIT_SIGPENDING] = {0, 0};
  // Baseline charge of the user; every record made here must be given back by the end.
  const int charged = atomic_read(&root_user.sigpending);

  EXPECT_EQ(family::as(sender, [] { return sys_kill(11, SIGUSR1); }), 0);
  ASSERT_EQ(records(&p->t.signal->shared_pending, SIGUSR1), 1) << "a classic kill is queued with its information";

  siginfo info{};
  info.si_code = SI_QUEUE;
  info.si_value.sival_int = 5;
  // The siginfo sits at offset 0 for each later rt_sigqueueinfo call.
  poke(0, info);
  // A user-supplied record cannot be made within the limit, so the call fails with -EAGAIN and
  // nothing is queued.
  EXPECT_EQ(as_user(sender, [&] { return sys_rt_sigqueueinfo(11, 40, uptr<siginfo>()); }), -EAGAIN);
  EXPECT_FALSE(sigismember(&p->sig.shared_pending.signal, 40)) << "nothing queued";

  // A plain kill of realtime 41 still succeeds under the limit, as a bit without a record.
  EXPECT_EQ(family::as(sender, [] { return sys_kill(11, 41); }), 0);
  EXPECT_TRUE(sigismember(&p->sig.shared_pending.signal, 41)) << "delivered without information";
  EXPECT_EQ(records(&p->sig.shared_pending, 41), 0);

  // Room for one more record than the user holds now.
  const u32 room = static_cast<u32>(atomic_read(&root_user.sigpending)) + 1;
  // One above the current charge: if the user holds 1 record, the limit becomes 2, so signal 42
  // fits and 43 is refused.
  p->sig.rlim[RLIMIT_SIGPENDING] = {room, room};
  EXPECT_EQ(as_user(sender, [&] { return sys_rt_sigqueueinfo(11, 42, uptr<siginfo>()); }), 0);
  EXPECT_EQ(as_user(sender, [&] { return sys_rt_sigqueueinfo(11, 43, uptr<siginfo>()); }), -EAGAIN);

  family::as(p, [&] {
    sigset_t none;
    sigemptyset(&none);
    siginfo got;
    spin_lock_irq(&current->sighand->siglock);
    // SIGUSR1 comes first as the lowest number, with the sender's process number in its record.
    EXPECT_EQ(dequeue_signal(current, &none, &got), SIGUSR1);
    EXPECT_EQ(got.si_code, SI_USER);
    EXPECT_EQ(got.si_pid, 10);
    EXPECT_EQ(dequeue_signal(current, &none, &got), 41);
    EXPECT_EQ(got.si_code, SI_USER) << "a record made up for the bit";
    // The record made up for the bit-only 41 carries SI_USER and no sender.
    EXPECT_EQ(got.si_pid, 0);
    EXPECT_EQ(dequeue_signal(current, &none, &got), 42);
    EXPECT_EQ(got.si_code, SI_QUEUE);
    EXPECT_EQ(got.si_value.sival_int, 5);
    spin_unlock_irq(&current->sighand->siglock);
  });
  // Each dequeue released the charge of the record it took.
  EXPECT_EQ(atomic_read(&root_user.sigpending), charged) << "every charge given back";
}

// --- Permission ---------------------------------------------------------------------------

struct identity {
  // The account is a member of this object, so it lives only as long as the identity.
  user_account user{};
  cred c{};
  identity(u32 uid, u32 euid, u32 suid, bool cap_kill) {
    // A large starting count, so gets and puts during a test never bring it to zero.
    atomic_set(&user.__count, 1 << 20);
    user.uid = kuid_t{uid};
    // Starts from init_cred and overrides the three ids; effective capabilities are emptied, and
    // CAP_KILL, below 32, fits in word 0.
    c = init_cred;
    c.uid = kuid_t{uid};
    c.euid = kuid_t{euid};
    c.suid = kuid_t{suid};
    c.cap_effective = __cap_empty_set;
    if (cap_kill) c.cap_effective.cap[0] = 1u << CAP_KILL;
    // Records queued for a sender wearing this identity are charged to this account.
    c.user = &user;
  }
  // Both cred pointers refer to this object, so the identity must outlive every use of p in the
  // case.
  void wear(proc *p) { p->t.cred = p->t.real_cred = &c; }
};

TEST_F(signal_test, KillPermission) {
  struct perm_case {
    const char *what;
    u32 uid, euid;             // sender
    u32 t_uid, t_suid;         // target
    bool cap_kill, same_session;
    int sig;
    int result;
  };
  // A send is allowed when the sender's real or effective id equals the target's real or saved id,
  // e.g. euid 2000 against saved id 2000; otherwise only CAP_KILL, or SIGCONT within one session,
  // allows it; signal 0 is checked the same way, and out-of-range numbers give -EINVAL.
  const perm_case cases[] = {
      {"same user", 1000, 1000, 1000, 1000, false, false, SIGUSR1, 0},
      {"effective id is the saved id", 1, 2000, 3, 2000, false, false, SIGUSR1, 0},
      {"real id is the real id", 2000, 5, 2000, 7, false, false, SIGUSR1, 0},
      {"effective id is the real id", 5, 2000, 2000, 7, false, false, SIGUSR1, 0},
      {"real id is the saved id", 2000, 5, 6, 2000, false, false, SIGUSR1, 0},
      {"other user", 1000, 1000, 2000, 2000, false, false, SIGUSR1, -EPERM},
      {"other user, null signal", 1000, 1000, 2000, 2000, false, false, 0, -EPERM},
      {"other user with CAP_KILL", 1000, 1000, 2000, 2000, true, false, SIGUSR1, 0},
      {"SIGCONT in the session", 1000, 1000, 2000, 2000, false, true, SIGCONT, 0},
      {"SIGCONT from another session", 1000, 1000, 2000, 2000, false, false, SIGCONT, -EPERM},
      {"another signal in the session", 1000, 1000, 2000, 2000, false, true, SIGTERM, -EPERM},
      {"signal 129", 1000, 1000, 1000, 1000, false, false, 129, -EINVAL},
      {"negative signal", 1000, 1000, 1000, 1000, false, false, -1, -EINVAL},
  };
  int nr = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The sender's saved id equals its real id, and the target's effective id equals its real id,
    // so each case varies only the listed ids.
    identity s_id(c.uid, c.euid, c.uid, c.cap_kill), t_id(c.t_uid, c.t_uid, c.t_suid, false);
    proc *sender = fam.process(nr++, nullptr);  // a session of its own
    // With same_session the target is made a child of the sender and shares its session; otherwise
    // it gets a session of its own.
    proc *target = fam.process(nr++, c.same_session ? sender : nullptr);
    catch_all(target);
    s_id.wear(sender);
    t_id.wear(target);
    // The target took the second of the two numbers just used.
    const int target_nr = nr - 1;
    EXPECT_EQ(family::as(sender, [&] { return sys_kill(target_nr, c.sig); }), c.result);
    // The range check comes first, since 0, 129 and -1 are not valid positions for sigismember.
    bool queued = c.sig > 0 && c.sig <= NSIGNALS && sigismember(&target->sig.shared_pending.signal, c.sig);
    EXPECT_EQ(queued, c.result == 0 && c.sig != 0);
    // The records are charged to the identities, which end here.
    flush_sigqueue(&target->sig.shared_pending);
  }
}

// kill(-1) reports success when every target refused, and -ESRCH only
// when nobody but process 1 and the caller exists.
TEST_F(signal_test, KillEveryProcess) {
  identity me(1000, 1000, 1000, false), other(2000, 2000, 2000, false);
  proc *self = fam.process(10, init);
  proc *mate = fam.thread(11, self);
  me.wear(self);
  me.wear(mate);
  // Only process 1, the caller and the caller's own thread exist, so there is no target and the
  // call gives -ESRCH.
  EXPECT_EQ(family::as(self, [] { return sys_kill(-1, SIGUSR1); }), -ESRCH);
  proc *a = fam.process(20, init);
  proc *b = fam.process(21, init);
  other.wear(a);
  other.wear(b);
  // Both new processes belong to another user and refuse, yet the call reports success.
  EXPECT_EQ(family::as(self, [] { return sys_kill(-1, SIGUSR1); }), 0);
  // Nobody received it, process 1 and the caller included.
  for (proc *p : {a, b, init, self}) EXPECT_FALSE(sigismember(&p->sig.shared_pending.signal, SIGUSR1));
  EXPECT_EQ(family::as(self, [] { return sys_kill(INT_MIN, SIGUSR1); }), -ESRCH);
}

// --- What a send does to the target -------------------------------------------------------

TEST_F(signal_test, IgnoredBlockedAndUnkillable) {
  proc *p = fam.process(10, init);
  // Action slots are indexed by signal number minus one.
  sa_set_handler(&p->sh.action[SIGUSR1 - 1], SIG_IGN);
  EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  EXPECT_FALSE(sigismember(&p->t.pending.signal, SIGUSR1)) << "ignored: discarded at send";
  sigaddset(&p->t.blocked, SIGUSR1);
  EXPECT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  EXPECT_TRUE(sigismember(&p->t.pending.signal, SIGUSR1)) << "ignored but blocked: kept";
  sa_set_handler(&p->sh.action[SIGUSR2 - 1], SIG_IGN);
  p->t.ptrace = PT_PTRACED;
  EXPECT_EQ(send_sig_info(SIGUSR2, SEND_SIG_PRIV, &p->t), 0);
  EXPECT_TRUE(sigismember(&p->t.pending.signal, SIGUSR2)) << "a tracer sees ignored signals";
  p->t.ptrace = 0;

  // Process 1 takes only what it asked for, unless forced.
  init->sig.flags |= SIGNAL_UNKILLABLE;
  proc *killer = fam.process(11, init);
  EXPECT_EQ(family::as(killer, [] { return sys_kill(1, SIGKILL); }), 0);
  EXPECT_EQ(family::as(killer, [] { return sys_kill(1, SIGTERM); }), 0);
  EXPECT_TRUE(sigisemptyset(&init->sig.shared_pending.signal));
  // SEND_SIG_FORCED gets SIGKILL through the unkillable flag.
  EXPECT_EQ(do_send_sig_info(SIGKILL, SEND_SIG_FORCED, &init->t, true), 0);
  EXPECT_TRUE(sigismember(&init->sig.shared_pending.signal, SIGKILL));
  EXPECT_EQ(records(&init->sig.shared_pending, SIGKILL), 0) << "a forced send makes no record";
  // A fault forced on it is acted on: blocked and ignored are undone.
  sa_set_handler(&init->sh.action[SIGSEGV - 1], SIG_IGN);
  sigaddset(&init->t.blocked, SIGSEGV);
  // force_sig on a fault unblocks it, resets its action to default and clears SIGNAL_UNKILLABLE,
  // as the checks below show.
  EXPECT_EQ(force_sig(SIGSEGV, &init->t), 0);
  EXPECT_TRUE(sigismember(&init->t.pending.signal, SIGSEGV));
  EXPECT_FALSE(sigismember(&init->t.blocked, SIGSEGV));
  EXPECT_EQ(sa_handler_value(&init->sh.action[SIGSEGV - 1]), SIG_DFL);
  EXPECT_FALSE(init->sig.flags & SIGNAL_UNKILLABLE);
}

TEST_F(signal_test, ThreadChoiceAndGroupKill) {
  proc *leader = fam.process(10, init);
  proc *t2 = fam.thread(11, leader);
  proc *t3 = fam.thread(12, leader);
  catch_all(leader);
  proc *threads[] = {leader, t2, t3};

  // Blocked everywhere: queued, nobody woken.
  for (proc *t : threads) sigaddset(&t->t.blocked, SIGUSR1);
  // A group send with the signal blocked in every thread stays in the shared set and makes no
  // thread pending.
  ASSERT_EQ(do_send_sig_info(SIGUSR1, SEND_SIG_PRIV, &leader->t, true), 0);
  EXPECT_TRUE(sigismember(&leader->sig.shared_pending.signal, SIGUSR1));
  for (proc *t : threads) EXPECT_FALSE(signal_pending(&t->t));

  // One thread unblocks: it is the one woken.
  sigdelset(&t3->t.blocked, SIGUSR1);
  // SIGUSR2 is blocked nowhere, and the leader is the one marked pending.
  ASSERT_EQ(do_send_sig_info(SIGUSR2, SEND_SIG_PRIV, &leader->t, true), 0);  // leader takes USR2
  EXPECT_TRUE(signal_pending(&leader->t));
  EXPECT_FALSE(signal_pending(&t2->t));
  EXPECT_FALSE(signal_pending(&t3->t));
  // The leader blocks USR2 while it is pending: handed to the next thread.
  family::as(leader, [] {
    sigset_t set;
    siginitset(&set, sigbit(SIGUSR2));
    sigprocmask(SIG_BLOCK, &set, nullptr);
  });
  EXPECT_TRUE(signal_pending(&t2->t));
  EXPECT_FALSE(signal_pending(&t3->t));
  // t3 dequeues both shared signals: it has SIGUSR1 unblocked and never blocked SIGUSR2.
  EXPECT_EQ(drain(t3), (std::vector<int>{SIGUSR1, SIGUSR2}));

  // A core-dumping signal wakes one thread; a fatal one kills them all.
  for (k_sigaction &ka : leader->sh.action) sa_set_handler(&ka, SIG_DFL);
  // SIGQUIT's default dumps core, yet it starts no group exit and queues no SIGKILL in any thread.
  ASSERT_EQ(do_send_sig_info(SIGQUIT, SEND_SIG_PRIV, &leader->t, true), 0);
  EXPECT_FALSE(leader->sig.flags & SIGNAL_GROUP_EXIT);
  for (proc *t : threads) EXPECT_FALSE(sigismember(&t->t.pending.signal, SIGKILL));
  // SIGTERM's default terminates: the group exit flag is set with SIGTERM as exit code, and every
  // thread gets SIGKILL.
  ASSERT_EQ(do_send_sig_info(SIGTERM, SEND_SIG_PRIV, &leader->t, true), 0);
  EXPECT_EQ(leader->sig.flags, SIGNAL_GROUP_EXIT);
  EXPECT_EQ(leader->sig.group_exit_code, SIGTERM);
  for (proc *t : threads) {
    EXPECT_TRUE(sigismember(&t->t.pending.signal, SIGKILL));
    EXPECT_TRUE(signal_pending(&t->t));
  }
}

// --- Group stop, SIGCONT and the parent's reports --------------------------------------------

TEST_F(signal_test, GroupStopAndContinue) {
  proc *parent = fam.process(10, init, SIGCHLD, true);
  // With a handler for SIGCHLD the parent's reports stay queued for reports() to read.
  family::sigchld_action(&parent->sh, HANDLER);
  proc *leader = fam.process(20, parent);
  proc *t2 = fam.thread(21, leader);
  proc *t3 = fam.thread(22, leader);
  // A pending SIGCONT goes when a stop signal arrives.
  sigaddset(&t2->t.blocked, SIGCONT);
  ASSERT_EQ(send_sig_info(SIGCONT, SEND_SIG_PRIV, &t2->t), 0);
  ASSERT_TRUE(sigismember(&t2->t.pending.signal, SIGCONT));
  EXPECT_EQ(family::as(parent, [] { return sys_kill(20, SIGSTOP); }), 0);
  EXPECT_FALSE(sigismember(&t2->t.pending.signal, SIGCONT));

  // get_signal returns false when no signal is handed to a handler, which includes a stop it took.
  auto run = [](proc *p) {
    return family::as(p, [] {
      ksignal k;
      return get_signal(&k);
    });
  };
  // Collects the parent's SIGCHLD reports and flushes them, so each call sees only the new ones;
  // masking to 16 bits drops the class bits carried in si_code.
  auto reports = [&] {
    std::vector<std::pair<int, int>> r;  // (code, status)
    for (sigqueue *q : list_entries(&parent->sig.shared_pending.list, sigqueue, list))
      r.push_back({q->info.si_code & 0xffff, q->info.si_status});
    flush_sigqueue(&parent->sig.shared_pending);
    return r;
  };

  // The first thread to stop sleeps once and leaves a count of 2 for the other threads.
  EXPECT_FALSE(run(leader));
  EXPECT_EQ(stop_sleeps, 1);
  EXPECT_EQ(leader->sig.group_stop_count, 2);
  EXPECT_TRUE(t2->t.jobctl & JOBCTL_STOP_PENDING);
  EXPECT_TRUE(reports().empty()) << "not before the last thread stops";
  EXPECT_FALSE(run(t2));
  EXPECT_TRUE(reports().empty());
  // The third thread completes the stop: three sleeps in all, and one CLD_STOPPED report with
  // status SIGSTOP.
  EXPECT_FALSE(run(t3));
  EXPECT_EQ(stop_sleeps, 3);
  EXPECT_EQ(reports(), (std::vector<std::pair<int, int>>{{CLD_STOPPED, SIGSTOP}}));
  EXPECT_EQ(leader->sig.flags, SIGNAL_STOP_STOPPED);
  EXPECT_EQ(leader->sig.group_exit_code, SIGSTOP);

  // SIGCONT: stops pending anywhere go, the parent is told once.
  sigaddset(&t3->t.blocked, SIGTSTP);
  ASSERT_EQ(send_sig_info(SIGTSTP, SEND_SIG_PRIV, &t3->t), 0);
  EXPECT_EQ(family::as(parent, [] { return sys_kill(20, SIGCONT); }), 0);
  EXPECT_FALSE(sigismember(&t3->t.pending.signal, SIGTSTP));
  EXPECT_EQ(leader->sig.flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED);
  // The first thread to run after SIGCONT sends the single CLD_CONTINUED report.
  EXPECT_FALSE(run(t2));
  EXPECT_EQ(reports(), (std::vector<std::pair<int, int>>{{CLD_CONTINUED, SIGCONT}}));
  EXPECT_FALSE(run(t3));
  EXPECT_FALSE(run(leader));
  EXPECT_TRUE(reports().empty()) << "reported once";
  // No thread slept again after the continue.
  EXPECT_EQ(stop_sleeps, 3);

  // SIGCONT while a stop is in progress: the stop counts as done, then continued.
  EXPECT_EQ(family::as(parent, [] { return sys_kill(20, SIGSTOP); }), 0);
  // Only the leader stopped (the fourth sleep) before SIGCONT arrived.
  EXPECT_FALSE(run(leader));
  EXPECT_EQ(family::as(parent, [] { return sys_kill(20, SIGCONT); }), 0);
  // SIGCONT cleared the stop still pending on t2.
  EXPECT_FALSE(t2->t.jobctl & JOBCTL_STOP_PENDING);
  EXPECT_FALSE(run(t3));
  // The report is CLD_STOPPED with status 0 and no CLD_CONTINUED follows.
  EXPECT_EQ(reports(), (std::vector<std::pair<int, int>>{{CLD_STOPPED, 0}}));
  EXPECT_EQ(stop_sleeps, 4);

  // A parent asking not to hear of stops hears nothing.
  family::sigchld_action(&parent->sh, HANDLER, SA_NOCLDSTOP);
  EXPECT_EQ(family::as(parent, [] { return sys_kill(20, SIGSTOP); }), 0);
  for (proc *t : {leader, t2, t3}) EXPECT_FALSE(run(t));
  EXPECT_EQ(leader->sig.flags, SIGNAL_STOP_STOPPED);
  EXPECT_TRUE(reports().empty());
}

// SIGTSTP with a default handler does not stop an orphaned process group.
TEST_F(signal_test, OrphanedGroupIgnoresTerminalStops) {
  // A parentless process has its own session and group, which here counts as orphaned.
  proc *p = fam.process(10, nullptr);  // its own session and group: orphaned
  EXPECT_EQ(send_sig_info(SIGTSTP, SEND_SIG_PRIV, &p->t), 0);
  EXPECT_FALSE(family::as(p, [] {
    ksignal k;
    return get_signal(&k);
  }));
  // No thread slept and the group is not marked stopped.
  EXPECT_EQ(stop_sleeps, 0);
  EXPECT_FALSE(p->sig.flags & SIGNAL_STOP_STOPPED);
}

TEST_F(signal_test, HandlerDeliveryAndResetHandler) {
  proc *p = fam.process(10, init);
  sa_set_handler(&p->sh.action[SIGUSR1 - 1], HANDLER);
  // SA_RESETHAND makes the handler one-shot; SIGUSR2 in sa_mask is blocked while it runs.
  p->sh.action[SIGUSR1 - 1].sa_flags = SA_RESETHAND;
  sigaddset(&p->sh.action[SIGUSR1 - 1].sa_mask, SIGUSR2);
  ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  ksignal k;
  ASSERT_TRUE(family::as(p, [&] { return get_signal(&k); }));
  EXPECT_EQ(k.sig, SIGUSR1);
  EXPECT_EQ(sa_handler_value(&k.ka), HANDLER);
  // SEND_SIG_PRIV delivers with code SI_KERNEL.
  EXPECT_EQ(k.info.si_code, SI_KERNEL);
  EXPECT_EQ(sa_handler_value(&p->sh.action[SIGUSR1 - 1]), SIG_DFL) << "one-shot";
  // Success (0) blocks both the delivered signal and the action's sa_mask.
  family::as(p, [&] { signal_setup_done(0, &k, 0); });
  EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR2));
  // A frame that could not be built: SIGSEGV with the default action.
  sa_set_handler(&p->sh.action[SIGSEGV - 1], HANDLER);
  k.sig = SIGSEGV;
  // A failure (1) queues SIGSEGV and resets its handler to default.
  family::as(p, [&] { signal_setup_done(1, &k, 0); });
  EXPECT_TRUE(sigismember(&p->t.pending.signal, SIGSEGV));
  EXPECT_EQ(sa_handler_value(&p->sh.action[SIGSEGV - 1]), SIG_DFL);
}

TEST_F(signal_test, ExitReportAndAutoReap) {
  struct report_case {
    const char *what;
    unsigned long handler;
    unsigned flags;
    int exit_code;
    bool autoreap, queued;
    int code, status;
  };
  // The exit code's layout decides the report: 3 << 8 is 0x300, reported as CLD_EXITED with status
  // 3; a bare SIGKILL is CLD_KILLED; 0x80 with SIGSEGV is CLD_DUMPED.
  const report_case cases[] = {
      {"handler, exited", HANDLER, 0, 3 << 8, false, true, CLD_EXITED, 3},
      {"handler, killed", HANDLER, 0, SIGKILL, false, true, CLD_KILLED, SIGKILL},
      {"handler, dumped", HANDLER, 0, 0x80 | SIGSEGV, false, true, CLD_DUMPED, SIGSEGV},
      {"default: nothing queued", SIG_DFL, 0, 0, false, false, 0, 0},
      {"ignored: reaped at once", SIG_IGN, 0, 0, true, false, 0, 0},
      {"no-child-wait: reaped, still told", HANDLER, SA_NOCLDWAIT, 0, true, true, CLD_EXITED, 0},
  };
  int nr = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    proc *parent = fam.process(nr++, init);
    family::sigchld_action(&parent->sh, c.handler, c.flags);
    proc *child = fam.process(nr++, parent);
    child->t.exit_code = c.exit_code;
    // do_notify_parent is called with tasklist_lock read-held.
    read_lock(&tasklist_lock);
    bool autoreap = do_notify_parent(&child->t, SIGCHLD);
    read_unlock(&tasklist_lock);
    // Auto-reap is reported for an ignored SIGCHLD and for SA_NOCLDWAIT; only the latter still
    // queues a report.
    EXPECT_EQ(autoreap, c.autoreap);
    ASSERT_EQ(records(&parent->sig.shared_pending, SIGCHLD), c.queued ? 1 : 0);
    if (c.queued) {
      sigqueue *q = list_first_entry(&parent->sig.shared_pending.list, sigqueue, list);
      EXPECT_EQ(q->info.si_code, __SI_CHLD | c.code);
      EXPECT_EQ(q->info.si_status, c.status);
      // The sender is the child, which took the second number.
      EXPECT_EQ(q->info.si_pid, nr - 1);
    }
  }
}

TEST_F(signal_test, PreallocatedTimerRecord) {
  proc *p = fam.process(10, init);
  catch_all(p);
  const int charged = atomic_read(&root_user.sigpending);
  // Allocated as p, so the charge falls on the account compared at the end.
  sigqueue *q = family::as(p, [] { return sigqueue_alloc(); });
  ASSERT_NE(q, nullptr);
  memset(&q->info, 0, sizeof q->info);
  q->info.si_signo = 40;
  q->info.si_code = SI_TIMER;
  EXPECT_EQ(send_sigqueue(q, &p->t, 1), 0);
  // A send while the record is still queued adds no second entry; it raises si_overrun to 1.
  EXPECT_EQ(send_sigqueue(q, &p->t, 1), 0);
  EXPECT_EQ(q->info.si_overrun, 1) << "still queued: an overrun";
  EXPECT_EQ(drain(p), std::vector<int>{40});
  // Once dequeued, a new send starts again with overrun 0.
  EXPECT_EQ(send_sigqueue(q, &p->t, 1), 0);
  EXPECT_EQ(q->info.si_overrun, 0);
  family::as(p, [&] { sigqueue_free(q); });  // queued: freed by the dequeue
  EXPECT_EQ(drain(p), std::vector<int>{40});
  // Slot 39 is signal 40.
  sa_set_handler(&p->sh.action[39], SIG_IGN);
  q = family::as(p, [] { return sigqueue_alloc(); });
  memset(&q->info, 0, sizeof q->info);
  q->info.si_signo = 40;
  // Sending to an ignored signal returns 1 and queues nothing.
  EXPECT_EQ(send_sigqueue(q, &p->t, 0), 1) << "ignored";
  family::as(p, [&] { sigqueue_free(q); });
  EXPECT_EQ(atomic_read(&root_user.sigpending), charged);
}

// --- The system calls ------------------------------------------------------------------------

TEST_F(signal_test, ActionCalls) {
  proc *p = fam.process(10, init);
  k_sigaction act{};
  sa_set_handler(&act, HANDLER);
  sigfillset(&act.sa_mask);
  poke(0, act);
  // The new action is read from offset 0 and the old one written to offset 64; size is the byte
  // size of the signal set, 16 by default.
  auto sigaction = [&](int sig, bool set, size_t size = 16) {
    return as_user(p, [&] {
      return sys_rt_sigaction(sig, set ? uptr<k_sigaction>() : nullptr, uptr<k_sigaction>(64), size);
    });
  };
  // A size of 8 does not match the set size and gives -EINVAL.
  EXPECT_EQ(sigaction(SIGUSR1, true, 8), -EINVAL);
  EXPECT_EQ(sigaction(SIGKILL, true), -EINVAL);
  EXPECT_EQ(sigaction(SIGKILL, false), 0) << "reading SIGKILL's action is fine";
  // Signals 0 and 129 are outside the range.
  EXPECT_EQ(sigaction(0, false), -EINVAL);
  EXPECT_EQ(sigaction(129, false), -EINVAL);
  EXPECT_EQ(sigaction(SIGUSR1, true), 0);
  // sa_mask was all ones, but SIGKILL and SIGSTOP are stripped from it.
  EXPECT_FALSE(sigismember(&p->sh.action[SIGUSR1 - 1].sa_mask, SIGKILL));
  EXPECT_FALSE(sigismember(&p->sh.action[SIGUSR1 - 1].sa_mask, SIGSTOP));
  EXPECT_TRUE(sigismember(&p->sh.action[SIGUSR1 - 1].sa_mask, SIGUSR2));
  EXPECT_EQ(sigaction(SIGUSR1, false), 0);
  k_sigaction read_back = peek<k_sigaction>(64);
  EXPECT_EQ(sa_handler_value(&read_back), HANDLER);
  // A new action at offset 0x2000 lies past the mapped page and gives -EFAULT.
  EXPECT_EQ(as_user(p, [&] { return sys_rt_sigaction(SIGUSR1, uptr<k_sigaction>(0x2000), nullptr, 16); }), -EFAULT);

  // Back to default: a pending SIGCHLD goes even when blocked, SIGUSR1 stays.
  sa_set_handler(&p->sh.action[SIGCHLD - 1], HANDLER);
  sigaddset(&p->t.blocked, SIGCHLD);
  sigaddset(&p->t.blocked, SIGUSR1);
  ASSERT_EQ(send_sig_info(SIGCHLD, SEND_SIG_PRIV, &p->t), 0);
  ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &p->t), 0);
  // A zeroed action sets the handler back to default.
  poke(0, k_sigaction{});
  EXPECT_EQ(sigaction(SIGCHLD, true), 0);
  EXPECT_EQ(sigaction(SIGUSR1, true), 0);
  // SIGCHLD's default is to ignore, so its pending instance is discarded though blocked; SIGUSR1's
  // default terminates, so it stays.
  EXPECT_FALSE(sigismember(&p->t.pending.signal, SIGCHLD));
  EXPECT_TRUE(sigismember(&p->t.pending.signal, SIGUSR1));
}

TEST_F(signal_test, MaskAndPendingCalls) {
  proc *p = fam.process(10, init);
  catch_all(p);
  // The set is written to offset 0 and the old mask read back from offset 32.
  auto procmask = [&](int how, const sigset_t *set, size_t size = 16) {
    if (set) poke(0, *set);
    return as_user(p, [&] {
      return sys_rt_sigprocmask(how, set ? uptr<sigset_t>() : nullptr, uptr<sigset_t>(32), size);
    });
  };
  sigset_t s;
  // SIGKILL and SIGSTOP are asked for but never end up blocked.
  siginitset(&s, sigbit(SIGKILL) | sigbit(SIGSTOP) | sigbit(SIGUSR1));
  sigaddset(&s, 40);
  EXPECT_EQ(procmask(SIG_BLOCK, &s), 0);
  EXPECT_FALSE(sigismember(&p->t.blocked, SIGKILL));
  EXPECT_FALSE(sigismember(&p->t.blocked, SIGSTOP));
  EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&p->t.blocked, 40));
  const sigset_t before = p->t.blocked;
  // An unknown how of 4, or a size of 8, is refused and leaves the mask unchanged.
  EXPECT_EQ(procmask(4, &s), -EINVAL);
  EXPECT_EQ(procmask(SIG_BLOCK, &s, 8), -EINVAL);
  EXPECT_TRUE(sigequalsets(&p->t.blocked, &before)) << "nothing changed";
  // A null set only reports the current mask.
  EXPECT_EQ(procmask(SIG_BLOCK, nullptr), 0);
  sigset_t old = peek<sigset_t>(32);
  EXPECT_TRUE(sigequalsets(&old, &before));
  siginitset(&s, sigbit(SIGUSR1));
  EXPECT_EQ(procmask(SIG_UNBLOCK, &s), 0);
  EXPECT_FALSE(sigismember(&p->t.blocked, SIGUSR1));
  sigaddset(&s, SIGUSR2);
  // SIG_SETMASK replaces the whole mask, so 40 is dropped.
  EXPECT_EQ(procmask(SIG_SETMASK, &s), 0);
  EXPECT_FALSE(sigismember(&p->t.blocked, 40));

  // Pending: only blocked ones, and only as many bytes as asked.
  ASSERT_EQ(send_sig_info(SIGUSR2, SEND_SIG_PRIV, &p->t), 0);   // blocked
  ASSERT_EQ(send_sig_info(SIGHUP, SEND_SIG_PRIV, &p->t), 0);    // not blocked
  sigaddset(&p->t.blocked, 40);
  // The realtime 40 is sent to the group while blocked, so it must show in the pending result too.
  ASSERT_EQ(do_send_sig_info(40, SEND_SIG_PRIV, &p->t, true), 0);  // blocked, shared
  sigset_t ones;
  sigfillset(&ones);
  // All ones beforehand, so a partial write can be seen.
  poke(64, ones);
  // With 4 bytes only the first word is written; SIGHUP is pending but not blocked, so it is left
  // out.
  EXPECT_EQ(as_user(p, [&] { return sys_rt_sigpending(uptr<sigset_t>(64), 4); }), 0);
  sigset_t got = peek<sigset_t>(64);
  EXPECT_EQ(got.sig[0], sigbit(SIGUSR2));
  EXPECT_EQ(got.sig[1], ~0ul) << "only 4 bytes written";
  EXPECT_EQ(as_user(p, [&] { return sys_rt_sigpending(uptr<sigset_t>(64), 16); }), 0);
  got = peek<sigset_t>(64);
  EXPECT_EQ(got.sig[1], sigbit(40));
  // 17 bytes exceeds the set size.
  EXPECT_EQ(as_user(p, [&] { return sys_rt_sigpending(uptr<sigset_t>(64), 17); }), -EINVAL);

  // Old-style mask calls.
  EXPECT_EQ(family::as(p, [] { return sys_ssetmask(-1); }), static_cast<long>(sigbit(SIGUSR1) | sigbit(SIGUSR2)));
  EXPECT_FALSE(sigismember(&p->t.blocked, SIGKILL));
  EXPECT_FALSE(sigismember(&p->t.blocked, SIGSTOP));
  EXPECT_FALSE(sigismember(&p->t.blocked, 40)) << "words 2-4 cleared";
  EXPECT_EQ(family::as(p, [] { return sys_sgetmask(); }), static_cast<long>(~(sigbit(SIGKILL) | sigbit(SIGSTOP))));
  // A marker in word 2 shows the old-style call leaves the higher words alone.
  p->t.blocked.sig[2] = 5;
  u32 word = sigbit(SIGHUP);
  poke(0, word);
  // Word 0 becomes SIGHUP alone, and the previous word 0 is written at offset 4.
  EXPECT_EQ(as_user(p, [&] { return sys_sigprocmask(SIG_SETMASK, uptr<u32>(), uptr<u32>(4)); }), 0);
  EXPECT_EQ(p->t.blocked.sig[0], sigbit(SIGHUP));
  EXPECT_EQ(p->t.blocked.sig[2], 5u) << "words 2-4 kept";
  EXPECT_EQ(peek<u32>(4), ~(sigbit(SIGKILL) | sigbit(SIGSTOP)));
}

TEST_F(signal_test, TimedWait) {
  proc *p = fam.process(10, init);
  catch_all(p);
  sigset_t these;
  siginitset(&these, sigbit(SIGUSR1));
  poke(0, these);
  // The set is at offset 0, the two 32-bit timeout fields at 32, and the info is written at 128.
  auto wait = [&](s32 sec, s32 nsec, size_t size = 16) {
    s32 ts[2] = {sec, nsec};
    poke(32, ts);
    return as_user(p, [&] {
      return sys_rt_sigtimedwait(uptr<sigset_t>(), uptr<siginfo>(128), uptr<void>(32), size);
    });
  };
  // A zero timeout with nothing pending returns -EAGAIN at once; a nanosecond count of 10^9 or a
  // negative second is invalid.
  EXPECT_EQ(wait(0, 0), -EAGAIN) << "nothing pending, no wait";
  EXPECT_EQ(wait(0, 1000000000), -EINVAL);
  EXPECT_EQ(wait(-1, 0), -EINVAL);
  EXPECT_EQ(wait(0, 0, 8), -EINVAL);
  sigaddset(&p->t.blocked, SIGUSR1);
  proc *sender = fam.process(11, init);
  ASSERT_EQ(family::as(sender, [] { return sys_kill(10, SIGUSR1); }), 0);
  ASSERT_EQ(send_sig_info(SIGUSR2, SEND_SIG_PRIV, &p->t), 0);  // not wanted
  siginfo fill;
  // A fill byte in every field shows which fields the call writes.
  memset(&fill, 0x5a, sizeof fill);
  poke(128, fill);
  EXPECT_EQ(wait(1, 0), SIGUSR1);
  siginfo got = peek<siginfo>(128);
  EXPECT_EQ(got.si_signo, SIGUSR1);
  EXPECT_EQ(got.si_code, SI_USER);
  EXPECT_EQ(got.si_errno, 0);
  EXPECT_EQ(got.si_pid, 11);
  EXPECT_EQ(got.si_uid, 0u);
  EXPECT_EQ(got.si_status, 0x5a5a5a5a) << "fields of other classes untouched";
  // The unwanted SIGUSR2 stays pending.
  EXPECT_TRUE(sigismember(&p->t.pending.signal, SIGUSR2));
  // real_blocked is empty again once the call returns.
  EXPECT_TRUE(sigisemptyset(&p->t.real_blocked));
}

// A program may pretend to be the kernel, kill or tkill only towards itself.
TEST_F(signal_test, QueueInfoForgery) {
  struct forge_case {
    int code;
    bool self;
    long result;
  };
  // Towards another process, SI_USER, SI_KERNEL and SI_TKILL are refused while SI_QUEUE and other
  // negative codes pass; towards itself any code passes.
  const forge_case cases[] = {
      {SI_USER, false, -EPERM}, {SI_KERNEL, false, -EPERM}, {SI_TKILL, false, -EPERM}, {SI_QUEUE, false, 0},
      {-3, false, 0},           {SI_USER, true, 0},         {SI_TKILL, true, 0},
  };
  proc *p = fam.process(10, init);
  proc *other = fam.process(11, init);
  catch_all(p);
  catch_all(other);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    siginfo info{};
    info.si_code = c.code;
    poke(0, info);
    int target = c.self ? 10 : 11;
    EXPECT_EQ(as_user(p, [&] { return sys_rt_sigqueueinfo(target, 40, uptr<siginfo>()); }), c.result);
    EXPECT_EQ(as_user(p, [&] { return sys_rt_tgsigqueueinfo(target, target, 41, uptr<siginfo>()); }), c.result);
  }
  // A group id of 0 is invalid.
  EXPECT_EQ(as_user(p, [&] { return sys_rt_tgsigqueueinfo(0, 11, 40, uptr<siginfo>()); }), -EINVAL);
  EXPECT_EQ(as_user(p, [&] { return sys_rt_sigqueueinfo(11, 40, uptr<siginfo>(0x2000)); }), -EFAULT);
  // Thread 11 is not in group 10, so it is not found.
  EXPECT_EQ(as_user(p, [&] { return sys_tgkill(10, 11, SIGUSR1); }), -ESRCH) << "not of that group";
  EXPECT_EQ(as_user(p, [&] { return sys_tkill(0, SIGUSR1); }), -EINVAL);
  // tkill queues a private record with SI_TKILL and the sender's number, counted below.
  EXPECT_EQ(as_user(p, [&] { return sys_tkill(11, SIGUSR1); }), 0);
  int tkills = 0;
  for (sigqueue *q : list_entries(&other->t.pending.list, sigqueue, list))
    if (q->info.si_signo == SIGUSR1) tkills += q->info.si_code == SI_TKILL && q->info.si_pid == 10;
  EXPECT_EQ(tkills, 1);
}

TEST_F(signal_test, AlternateStack) {
  proc *p = fam.process(10, init);
  register_frame regs{};
  // The boot head's register frame is swapped for a local one, so sys_sigaltstack reads the stack
  // pointer from regs[29]; the old frame is restored at the end.
  thread_stack_head *head = host::boot_head(0);
  register_frame *saved = head->regs;
  head->regs = &regs;
  // Three 32-bit fields: stack base, size and flags.
  struct ss {
    u32 sp, size, flags;
  };
  // Sets the current stack pointer, writes the new stack at offset 0 and reads the old one at 16.
  auto altstack = [&](const ss *set, u32 sp) {
    regs.regs[29] = sp;
    if (set) poke(0, *set);
    return as_user(p, [&] { return sys_sigaltstack(set ? uptr<void>() : nullptr, uptr<void>(16)); });
  };
  struct stack_case {
    const char *what;
    ss set;
    long result;
  };
  // 2047 bytes is refused with -ENOMEM and 2048 is the smallest accepted; flags of 3 are invalid;
  // disabling accepts a size of 0.
  const stack_case cases[] = {
      {"too small", {0x20000, 2047, 0}, -ENOMEM},
      {"mode 3", {0x20000, 8192, 3}, -EINVAL},
      {"disable with size 0", {0, 0, SS_DISABLE}, 0},
      {"smallest", {0x20000, 2048, 0}, 0},
      {"auto-disarm with mode 0", {0x20000, 8192, SS_AUTODISARM}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(altstack(&c.set, 0x7fff0000), c.result);
  }
  EXPECT_EQ(altstack(nullptr, 0x7fff0000), 0);
  // The last case left SS_AUTODISARM set.
  EXPECT_EQ(peek<ss>(16).flags, SS_AUTODISARM);
  // Running on it: reported, and no change allowed (without auto-disarm).
  ss plain{0x20000, 8192, 0};
  ASSERT_EQ(altstack(&plain, 0x7fff0000), 0);
  // 0x21000 lies in the stack from 0x20000 to 0x22000 (base plus 8192), so the read back reports
  // SS_ONSTACK.
  EXPECT_EQ(altstack(nullptr, 0x21000), 0);
  EXPECT_EQ(peek<ss>(16).flags, SS_ONSTACK);
  // Changing the stack while on it without auto-disarm is refused with -EPERM.
  EXPECT_EQ(altstack(&plain, 0x21000), -EPERM);
  ss off{0, 0, SS_DISABLE};
  EXPECT_EQ(altstack(&off, 0x7fff0000), 0);
  EXPECT_EQ(altstack(nullptr, 0x21000), 0);
  EXPECT_EQ(peek<ss>(16).flags, SS_DISABLE);
  // A frame built on an auto-disarming stack disarms it.
  ss armed{0x20000, 8192, SS_AUTODISARM};
  ASSERT_EQ(altstack(&armed, 0x7fff0000), 0);
  // Saving the stack at offset 32 records its flags and size, then disables it, as the read back
  // at 16 shows.
  EXPECT_EQ(as_user(p, [&] { return __save_altstack(uptr<void>(32), 0x21000); }), 0);
  EXPECT_EQ(peek<ss>(32).flags, SS_AUTODISARM);
  EXPECT_EQ(peek<ss>(32).size, 8192u);
  EXPECT_EQ(altstack(nullptr, 0x21000), 0);
  EXPECT_EQ(peek<ss>(16).flags, SS_DISABLE) << "disarmed inside the handler";
  head->regs = saved;
}

}  // namespace
