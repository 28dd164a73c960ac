// Process tracing on the host: the inspection check by ids, dump mode,
// capabilities and credential kind; attach, seize and TRACEME with their
// refusals and the links they make; detach, option and signal-mask
// requests; and what a tracer's exit does to its tracees.
#include <cstring>
#include <deque>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "exit_family.h"

#include <varnu/capability.h>
#include <varnu/mm_struct.h>
#include <varnu/ptrace.h>
#include <varnu/sched/mm.h>
#include <varnu/sched_placeholders.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;

// A user address that SetUp maps as one 0x1000-byte page; the tests use it, and offsets of 0x100
// into it, as user buffers that system calls copy from and into.
constexpr u32 UBUF = 0x10000;

// Credentials of a plain user: all ids `id` (the file-system ids too),
// no capabilities.
struct ids {
  // Every id defaults to 1000, so a designated initializer such as {.suid = 0} makes a caller or
  // target that differs from the plain user in that one id only.
  uid_t uid = 1000, euid = 1000, suid = 1000, fsuid = 1000;
  gid_t gid = 1000, egid = 1000, sgid = 1000, fsgid = 1000;
};

// The creds and mms deques are used because emplace_back on a deque keeps references to earlier
// elements valid, and tasks keep raw pointers into them for the whole test.
struct ptrace_test : ::testing::Test {
  family fam;
  user_space us;
  std::deque<cred> creds;
  std::deque<mm_struct> mms;
  proc *init = nullptr;
  proc *tracer = nullptr;  // pid 10, with a second thread 11
  proc *tracer_thread = nullptr;
  proc *target = nullptr;  // pid 20

  void SetUp() override {
    // The hook is replaced by one that neither frees nor touches the task, so dropping a task
    // reference during a test leaves the family's processes in place.
    sched_placeholders.put_task_struct = [](task_struct *) { return true; };  // the family owns them
    us.map(UBUF, 0x1000);
    init = fam.init();
    tracer = fam.process(10, init);
    tracer_thread = fam.thread(11, tracer);
    target = fam.process(20, init);
    // The attach and TRACEME paths may take this mutex; processes made later in a test, such as
    // the TRACEME child and the exit-test processes, initialise theirs in the same way.
    for (proc *p : {init, tracer, target}) mutex_init(&p->sig.cred_guard_mutex);
    set_ids(tracer, {});
    // The second thread shares the tracer's credential record here; a later set_ids on the tracer
    // replaces only the tracer's pointer, so the thread keeps the plain user's ids.
    tracer_thread->t.real_cred = tracer_thread->t.cred = tracer->t.cred;
    set_ids(target, {});
  }
  // Signal records queued by attach, KILL and send_sig_info are freed first; the grace period then
  // runs pending RCU callbacks while the put_task_struct hook is still installed.
  void TearDown() override {
    for (proc *p : {tracer, target, init}) {
      flush_sigqueue(&p->t.pending);
      flush_sigqueue(&p->sig.shared_pending);
    }
    host::rcu_grace_period();
    sched_placeholders.put_task_struct = nullptr;
  }

  // Gives p credentials of its own: the ids given, the capabilities in
  // `caps` effective and permitted (`extra_permitted` permitted only).
  cred *set_ids(proc *p, ids i, std::initializer_list<int> caps = {},
                std::initializer_list<int> extra_permitted = {}) {
    // Each call starts from a copy of init_cred; the high usage count keeps gets and puts during a
    // test from reaching zero on a record the deque owns.
    cred &c = creds.emplace_back(init_cred);
    atomic_set(&c.usage, 1000);
    c.uid = KUIDT_INIT(i.uid);
    c.euid = KUIDT_INIT(i.euid);
    c.suid = KUIDT_INIT(i.suid);
    c.fsuid = KUIDT_INIT(i.fsuid);
    c.gid = KGIDT_INIT(i.gid);
    c.egid = KGIDT_INIT(i.egid);
    c.sgid = KGIDT_INIT(i.sgid);
    c.fsgid = KGIDT_INIT(i.fsgid);
    // Both sets are cleared first, so none of init_cred's capabilities carry over into a test's
    // credentials.
    c.cap_effective = c.cap_permitted = __cap_empty_set;
    for (int cap : caps) {
      cap_raise(c.cap_effective, cap);
      cap_raise(c.cap_permitted, cap);
    }
    for (int cap : extra_permitted) cap_raise(c.cap_permitted, cap);
    // real_cred and cred point at one record, so checks on real ids and on file-system ids read
    // the same values.
    p->t.real_cred = p->t.cred = &c;
    return &c;
  }

  // An address space for p in dump mode `dumpable`.
  void give_mm(proc *p, int dumpable) {
    mm_struct &mm = mms.emplace_back();
    mm.user_ns = &init_user_ns;
    // The tests pass 0 (not dumpable), 1 (dumpable) and 2 (dumpable by root only, as the case
    // names say).
    set_dumpable(&mm, dumpable);
    p->t.mm = &mm;
  }

  long ptrace_as(proc *p, long request, long pid, unsigned long addr = 0, unsigned long data = 0) {
    // The scope routes user copies to `us`, so addresses like UBUF resolve inside the mapped page
    // while sys_ptrace runs as p.
    user_thread_scope s(us);
    return family::as(p, [&] { return sys_ptrace(request, pid, addr, data); });
  }

  static bool traces(proc *tr, proc *p) {
    // Walks the tracer's list of tracees through each task's ptrace_entry link.
    for (task_struct *t : list_entries(&tr->t.ptraced, task_struct, ptrace_entry))
      if (t == &p->t) return true;
    return false;
  }
};

// --- The access check ---------------------------------------------------------------

TEST_F(ptrace_test, AccessCheckByIdsDumpModeCapabilityAndCredentialKind) {
  constexpr unsigned RF = PTRACE_MODE_READ_FSCREDS, RR = PTRACE_MODE_READ_REALCREDS;
  constexpr unsigned AF = PTRACE_MODE_ATTACH_FSCREDS, AR = PTRACE_MODE_ATTACH_REALCREDS;
  constexpr unsigned NA = PTRACE_MODE_NOAUDIT;
  // A sentinel dump mode: the case leaves the target with no mm at all.
  constexpr int NO_MM = -1;
  struct {
    const char *what;
    ids caller;
    std::initializer_list<int> caller_caps;
    std::initializer_list<int> caller_permitted_only;
    ids target;
    std::initializer_list<int> target_caps;
    int dumpable;
    unsigned mode;
    int want;
  } cases[] = {
      {"same ids, user dumpable", {}, {}, {}, {}, {}, 1, RR, 0},
      {"same ids, attach", {}, {}, {}, {}, {}, 1, AF, 0},
      {"same ids, no memory", {}, {}, {}, {}, {}, NO_MM, RF, 0},
      {"another user", {}, {}, {}, {.uid = 2000, .euid = 2000, .suid = 2000}, {}, 1, RR, -EPERM},
      {"only the saved uid differs", {}, {}, {}, {.suid = 0}, {}, 1, RR, -EPERM},
      {"only the saved gid differs", {}, {}, {}, {.sgid = 0}, {}, 1, RR, -EPERM},
      {"another user, CAP_SYS_PTRACE", {}, {CAP_SYS_PTRACE}, {}, {.uid = 0, .euid = 0, .suid = 0}, {}, 1, RR, 0},
      {"another user, CAP_SYS_PTRACE, no audit", {}, {CAP_SYS_PTRACE}, {}, {.uid = 0}, {}, 1, RR | NA, 0},
      {"another user, no audit", {}, {}, {}, {.uid = 0}, {}, 1, RR | NA, -EPERM},
      {"not dumpable", {}, {}, {}, {}, {}, 0, RR, -EPERM},
      {"dumpable by root only", {}, {}, {}, {}, {}, 2, RR, -EPERM},
      {"not dumpable, no audit", {}, {}, {}, {}, {}, 0, RF | NA, -EPERM},
      {"not dumpable, CAP_SYS_PTRACE", {}, {CAP_SYS_PTRACE}, {}, {}, {}, 0, RR, 0},
      {"dumpable by root only, CAP_SYS_PTRACE", {}, {CAP_SYS_PTRACE}, {}, {}, {}, 2, AR, 0},
      // Which ids of the caller count.
      {"file-system ids match, FSCREDS", {.uid = 3000, .gid = 3000}, {}, {}, {}, {}, 1, RF, 0},
      {"file-system ids match, REALCREDS", {.uid = 3000, .gid = 3000}, {}, {}, {}, {}, 1, RR, -EPERM},
      {"real ids match, REALCREDS", {.fsuid = 3000, .fsgid = 3000}, {}, {}, {}, {}, 1, RR, 0},
      {"real ids match, FSCREDS", {.fsuid = 3000, .fsgid = 3000}, {}, {}, {}, {}, 1, AF, -EPERM},
      // The target's capabilities must be the caller's too: effective
      // ones for FSCREDS, permitted ones for REALCREDS.
      {"target holds a capability the caller lacks", {}, {}, {}, {}, {CAP_KILL}, 1, RR, -EPERM},
      {"caller holds it too", {}, {CAP_KILL}, {}, {}, {CAP_KILL}, 1, RF, 0},
      {"caller holds it permitted only, REALCREDS", {}, {}, {CAP_KILL}, {}, {CAP_KILL}, 1, RR, 0},
      {"caller holds it permitted only, FSCREDS", {}, {}, {CAP_KILL}, {}, {CAP_KILL}, 1, RF, -EPERM},
      {"target holds more, caller has CAP_SYS_PTRACE", {}, {CAP_SYS_PTRACE}, {}, {}, {CAP_KILL}, 1, RF, 0},
  };
  // Each case installs fresh credentials on both sides, and clears the target's mm before giving
  // it a new one, so nothing carries over from the previous case. For example, the caller {.uid =
  // 3000, .gid = 3000} keeps fsuid and fsgid at 1000. That matches the target under FSCREDS
  // (result 0) but not under REALCREDS (-EPERM).
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_ids(tracer, c.caller, c.caller_caps, c.caller_permitted_only);
    set_ids(target, c.target, c.target_caps);
    target->t.mm = nullptr;
    if (c.dumpable != NO_MM) give_mm(target, c.dumpable);
    // The errno form and the boolean wrapper are checked against the same case: the wrapper must
    // be true exactly when the errno form returns 0.
    EXPECT_EQ(family::as(tracer, [&] { return __ptrace_may_access(&target->t, c.mode); }), c.want);
    EXPECT_EQ(family::as(tracer, [&] { return ptrace_may_access(&target->t, c.mode); }), c.want == 0);
  }
  target->t.mm = nullptr;
}

TEST_F(ptrace_test, OwnGroupIsAlwaysAllowedButExactlyOneCredentialKindIsRequired) {
  // The other thread has root's view of nothing in common, and no memory
  // rule applies: a process may always look at itself.
  give_mm(tracer, 0);
  // The tracer now has an undumpable mm and uid, euid and suid that differ from each other and
  // from its thread's ids, so only the same-group rule can allow access.
  set_ids(tracer, {.uid = 1, .euid = 2, .suid = 3});
  tracer_thread->t.mm = tracer->t.mm;
  for (unsigned mode : {PTRACE_MODE_READ_FSCREDS, PTRACE_MODE_ATTACH_REALCREDS}) {
    EXPECT_EQ(family::as(tracer, [&] { return __ptrace_may_access(&tracer_thread->t, mode); }), 0);
    EXPECT_EQ(family::as(tracer, [&] { return __ptrace_may_access(&tracer->t, mode); }), 0);
  }
  // The first mode names no credential kind and the second names both; each must fail with -EPERM
  // and raise exactly one warning from kernel/ptrace.cc.
  for (unsigned mode : {PTRACE_MODE_READ, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(family::as(tracer, [&] { return __ptrace_may_access(&tracer->t, mode); }), -EPERM);
    // Taking the warnings drains them, so each iteration counts only its own.
    auto warnings = host::take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].file.find("kernel/ptrace.cc"), std::string::npos);
  }
  tracer->t.mm = tracer_thread->t.mm = nullptr;
}

// --- Attaching -------------------------------------------------------------------------

TEST_F(ptrace_test, AttachLinksTheTargetStopsItAndRefusesTheRest) {
  proc *kthread = fam.process(30, init);
  kthread->t.flags |= PF_KTHREAD;
  // With every id of init set to 0, the plain tracer fails the id check on pid 1, while init is
  // root when it tries the kernel thread.
  set_ids(init, {.uid = 0, .euid = 0, .suid = 0, .fsuid = 0, .gid = 0, .egid = 0, .sgid = 0, .fsgid = 0});

  EXPECT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 99), -ESRCH) << "no such process";
  EXPECT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 10), -EPERM) << "itself";
  EXPECT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 11), -EPERM) << "a thread of its own group";
  EXPECT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 1), -EPERM) << "init, root's";
  EXPECT_EQ(ptrace_as(init, PTRACE_ATTACH, 30), -EPERM) << "a kernel thread, even for root";
  EXPECT_EQ(ptrace_as(tracer, PTRACE_PEEKDATA, 20, 0, UBUF), -ESRCH) << "not traced";

  // A successful attach moves the target's parent to the tracer but keeps init as its real parent,
  // and it records the tracer's real credentials on the target.
  ASSERT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 20), 0);
  EXPECT_EQ(target->t.ptrace, PT_PTRACED);
  EXPECT_EQ(target->t.parent, &tracer->t);
  EXPECT_EQ(target->t.real_parent, &init->t);
  EXPECT_TRUE(traces(tracer, target));
  EXPECT_EQ(target->t.ptracer_cred, tracer->t.real_cred);
  EXPECT_TRUE(sigismember(&target->t.pending.signal, SIGSTOP)) << "ATTACH stops the target";

  EXPECT_EQ(ptrace_as(tracer, PTRACE_ATTACH, 20), -EPERM) << "twice";
  EXPECT_EQ(ptrace_as(init, PTRACE_ATTACH, 20), -EPERM) << "traced by another";
  EXPECT_EQ(ptrace_as(init, PTRACE_PEEKDATA, 20, 0, UBUF), -ESRCH) << "not the tracer";
  // PEEKDATA needs a stopped tracee; ATTACH only queues SIGSTOP, so the target is still running
  // here.
  EXPECT_EQ(ptrace_as(tracer, PTRACE_PEEKDATA, 20, 0, UBUF), -ESRCH) << "not stopped";
  // KILL needs no stop; the target is not stopped for us, so nothing wakes.
  EXPECT_EQ(ptrace_as(tracer, PTRACE_KILL, 20), 0);
  // KILL leaves SIGKILL as the target's exit code.
  EXPECT_EQ(target->t.exit_code, SIGKILL);

  // The tracer's other thread is not the tracer.
  EXPECT_EQ(ptrace_as(tracer_thread, PTRACE_PEEKDATA, 20, 0, UBUF), -ESRCH);

  // Detach: a signal beyond 128 is refused, then the links go.
  user_thread_scope s(us);
  // Detach validates its signal before unlinking anything: 129 gives -EIO and leaves the links in
  // place, then SIGUSR1 is accepted and stored as the exit code.
  EXPECT_EQ(family::as(tracer, [&] { return ptrace_request(&target->t, PTRACE_DETACH, 0, 129); }), -EIO);
  EXPECT_EQ(family::as(tracer, [&] { return ptrace_request(&target->t, PTRACE_DETACH, 0, SIGUSR1); }), 0);
  EXPECT_EQ(target->t.ptrace, 0u);
  EXPECT_EQ(target->t.parent, &init->t);
  EXPECT_FALSE(traces(tracer, target));
  EXPECT_EQ(target->t.ptracer_cred, nullptr);
  EXPECT_EQ(target->t.exit_code, SIGUSR1) << "the signal to go on with";
}

TEST_F(ptrace_test, SeizeChecksItsArgumentsAndDoesNotStop) {
  // Seize takes no address (4 gives -EIO) and refuses an unknown option bit (0x400000); neither
  // attempt links the target.
  EXPECT_EQ(ptrace_as(tracer, PTRACE_SEIZE, 20, 4, 0), -EIO);
  EXPECT_EQ(ptrace_as(tracer, PTRACE_SEIZE, 20, 0, 0x400000), -EIO);
  EXPECT_EQ(target->t.ptrace, 0u);
  // The 0x200000 bit, accepted here, appears as PT_SUSPEND_SECCOMP, while SETOPTIONS below refuses
  // the same bit with -EINVAL.
  ASSERT_EQ(ptrace_as(tracer, PTRACE_SEIZE, 20, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | 0x200000), 0);
  EXPECT_EQ(target->t.ptrace, PT_PTRACED | PT_SEIZED | PT_TRACESYSGOOD | PT_EXITKILL | PT_SUSPEND_SECCOMP);
  EXPECT_FALSE(sigismember(&target->t.pending.signal, SIGSTOP));

  // SETOPTIONS replaces every option bit; suspend-seccomp is seize's only.
  auto req = [&](long r, unsigned long addr, unsigned long data) {
    user_thread_scope s(us);
    return family::as(tracer, [&] { return ptrace_request(&target->t, r, addr, data); });
  };
  EXPECT_EQ(req(PTRACE_SETOPTIONS, 0, 0x200000), -EINVAL);
  EXPECT_EQ(req(PTRACE_SETOPTIONS, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT), 0);
  // The option bits are stored shifted left by 3 in t.ptrace, and TRACESYSGOOD and EXITKILL from
  // the seize are gone because SETOPTIONS replaces them.
  EXPECT_EQ(target->t.ptrace, PT_PTRACED | PT_SEIZED | (0x42u << 3));
  EXPECT_EQ(req(PTRACE_OLDSETOPTIONS, 0, 0), 0);
  EXPECT_EQ(target->t.ptrace, PT_PTRACED | PT_SEIZED);

  // Signal masks: 16 bytes exactly; SIGKILL and SIGSTOP never blocked.
  u32 set[4] = {~0u, 0, 0, 1};
  us.poke(UBUF, set, sizeof set);
  // A size of 8 is refused with -EINVAL before anything is copied; only the full 16 bytes are
  // accepted.
  EXPECT_EQ(req(PTRACE_SETSIGMASK, 8, UBUF), -EINVAL);
  EXPECT_EQ(req(PTRACE_SETSIGMASK, 16, UBUF), 0);
  EXPECT_FALSE(sigismember(&target->t.blocked, SIGKILL));
  EXPECT_FALSE(sigismember(&target->t.blocked, SIGSTOP));
  EXPECT_TRUE(sigismember(&target->t.blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&target->t.blocked, 97));
  EXPECT_EQ(req(PTRACE_GETSIGMASK, 16, UBUF + 0x100), 0);
  u32 out[4];
  us.peek(UBUF + 0x100, out, sizeof out);
  // Signal n is bit n - 1, so word 0 reads back as all ones except the SIGKILL and SIGSTOP bits,
  // which the kernel clears.
  EXPECT_EQ(out[0], ~0u & ~(1u << (SIGKILL - 1)) & ~(1u << (SIGSTOP - 1)));
  EXPECT_EQ(out[3], 1u);

  // No stop, no signal information; LISTEN only in a group-stop trap.
  EXPECT_EQ(req(PTRACE_GETSIGINFO, 0, UBUF), -EINVAL);
  EXPECT_EQ(req(PTRACE_LISTEN, 0, 0), -EIO);
  EXPECT_EQ(req(PTRACE_SINGLESTEP, 0, 0), -EIO);
  EXPECT_EQ(req(0x4242, 0, 0), -EIO) << "unknown request";
  EXPECT_EQ(req(PTRACE_SECCOMP_GET_FILTER, 0, 0), -EINVAL);
  EXPECT_EQ(req(PTRACE_CONT, 0, 129), -EIO);
  // INTERRUPT asks a seized tracee to trap.
  EXPECT_EQ(req(PTRACE_INTERRUPT, 0, 0), 0);
  // On a seized tracee, INTERRUPT only marks a trap stop pending in jobctl; nothing waits here for
  // the target to stop.
  EXPECT_TRUE(target->t.jobctl & JOBCTL_TRAP_STOP);
  // Clearing PT_SEIZED by hand makes the target look attached rather than seized, which INTERRUPT
  // refuses.
  target->t.ptrace &= ~PT_SEIZED;
  EXPECT_EQ(req(PTRACE_INTERRUPT, 0, 0), -EIO) << "not seized";
}

TEST_F(ptrace_test, TracemeLinksToTheParentOnceAndOnlyWhenAllowed) {
  proc *child = fam.process(40, tracer);
  mutex_init(&child->sig.cred_guard_mutex);
  // The child holds CAP_KILL as permitted only, and its parent lacks it entirely, so the
  // capability-subset rule refuses TRACEME.
  set_ids(child, {}, {}, {CAP_KILL});
  EXPECT_EQ(ptrace_as(child, PTRACE_TRACEME, 0), -EPERM) << "the parent lacks the child's capability";
  EXPECT_EQ(child->t.ptrace, 0u);

  set_ids(child, {});
  tracer->t.flags |= PF_EXITING;
  // TRACEME returns 0 while the parent is marked exiting, yet no link is made.
  EXPECT_EQ(ptrace_as(child, PTRACE_TRACEME, 0), 0) << "allowed, but the parent is going";
  EXPECT_EQ(child->t.ptrace, 0u);
  tracer->t.flags &= ~PF_EXITING;

  EXPECT_EQ(ptrace_as(child, PTRACE_TRACEME, 0), 0);
  EXPECT_EQ(child->t.ptrace, PT_PTRACED);
  EXPECT_EQ(child->t.parent, &tracer->t);
  EXPECT_TRUE(traces(tracer, child));
  EXPECT_EQ(ptrace_as(child, PTRACE_TRACEME, 0), -EPERM) << "twice";
  // Unlinking changes the tracer's list and the child's parent, so it is done under tasklist_lock
  // held for writing.
  write_lock_irq(&tasklist_lock);
  __ptrace_unlink(&child->t);
  write_unlock_irq(&tasklist_lock);
  EXPECT_FALSE(traces(tracer, child));
}

TEST_F(ptrace_test, PeekSiginfoCopiesQueuedRecordsFromTheOffset) {
  ASSERT_EQ(ptrace_as(tracer, PTRACE_SEIZE, 20), 0);
  // Two records on the thread's own queue (traced: no group exit).
  ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &target->t), 0);
  ASSERT_EQ(send_sig_info(SIGUSR2, SEND_SIG_PRIV, &target->t), 0);
  constexpr u32 ARGS = UBUF, OUT = UBUF + 0x100;
  auto peek = [&](u64 off, u32 flags, s32 nr) {
    // The argument fields are the offset, the flags and the count; flags 1 selects the shared
    // queue and any other set bit is refused.
    ptrace_peeksiginfo_args a{off, flags, nr};
    us.poke(ARGS, &a, sizeof a);
    user_thread_scope s(us);
    return family::as(tracer, [&] { return ptrace_request(&target->t, PTRACE_PEEKSIGINFO, ARGS, OUT); });
  };
  struct {
    u64 off;
    u32 flags;
    s32 nr;
    int want;
    int first_signo;
  } cases[] = {
      {0, 0, 3, 2, SIGUSR1},  // fewer records than asked for
      {1, 0, 3, 1, SIGUSR2},
      {2, 0, 1, 0, 0},        // past the end
      {0, 1, 2, 0, 0},        // the shared queue is empty
      {0, 2, 1, -EINVAL, 0},  // unknown flag
      {0, 0, -1, -EINVAL, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.off << " " << c.flags << " " << c.nr);
    int signo = 0;
    // The output word is reset to 0 before each call, so a case that copies nothing reads back 0.
    us.poke(OUT, &signo, sizeof signo);
    EXPECT_EQ(peek(c.off, c.flags, c.nr), c.want);
    us.peek(OUT, &signo, sizeof signo);
    EXPECT_EQ(signo, c.first_signo);
  }
  // A bad destination: nothing copied, -EFAULT.
  ptrace_peeksiginfo_args a{0, 0, 1};
  us.poke(ARGS, &a, sizeof a);
  user_thread_scope s(us);
  // The destination lies outside the mapped page, so the copy fails and the call returns -EFAULT.
  EXPECT_EQ(family::as(tracer, [&] { return ptrace_request(&target->t, PTRACE_PEEKSIGINFO, ARGS, 0x7ff00000); }),
            -EFAULT);
}

// --- The tracer's exit ------------------------------------------------------------------

TEST_F(ptrace_test, ExitingTracerKillsOnRequestAndHandsZombiesBack) {
  struct {
    const char *what;
    bool exit_kill;
    bool zombie;
    unsigned long init_sigchld;  // init's SIGCHLD handler
    bool want_kill, want_dead;
  } cases[] = {
      {"running, exit-kill", true, false, SIG_DFL, true, false},
      {"running", false, false, SIG_DFL, false, false},
      {"zombie, its parent waits", false, true, SIG_DFL, false, false},
      {"zombie, its parent ignores children", false, true, SIG_IGN, false, true},
  };
  // Each case makes a fresh process, numbered from pid 50 upward, so leftover links from earlier
  // cases cannot affect it.
  int nr = 50;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    proc *p = fam.process(nr++, init);
    mutex_init(&p->sig.cred_guard_mutex);
    set_ids(p, {});
    // init's SIGCHLD handler decides the zombie cases: with SIG_IGN the returned zombie is
    // released onto the dead list as EXIT_DEAD, while with SIG_DFL it stays a zombie for init to
    // wait on.
    family::sigchld_action(&init->sh, c.init_sigchld);
    ASSERT_EQ(ptrace_as(tracer, PTRACE_SEIZE, p->t.pid, 0, c.exit_kill ? PTRACE_O_EXITKILL : 0), 0);
    if (c.zombie) family::zombie(p, 0);
    list_link dead;
    list_init(&dead);
    write_lock_irq(&tasklist_lock);
    // exit_ptrace expects tasklist_lock held for writing and gathers the tasks to release on the
    // caller's `dead` list.
    family::as(tracer, [&] { exit_ptrace(&tracer->t, &dead); });
    write_unlock_irq(&tasklist_lock);
    EXPECT_TRUE(list_empty(&tracer->t.ptraced));
    EXPECT_EQ(p->t.ptrace, 0u);
    EXPECT_EQ(p->t.parent, &init->t);
    EXPECT_EQ(sigismember(&p->t.pending.signal, SIGKILL), c.want_kill);
    EXPECT_EQ(!list_empty(&dead), c.want_dead);
    EXPECT_EQ(p->t.exit_state, c.want_dead ? static_cast<int>(EXIT_DEAD) : c.zombie ? EXIT_ZOMBIE : 0);
    // The dead task is unlinked from the stack-local list before that list goes out of scope.
    if (c.want_dead) list_del_init(&p->t.ptrace_entry);
    flush_sigqueue(&p->t.pending);
    flush_sigqueue(&p->sig.shared_pending);
    // Any signal queued on init's shared queue during the case is flushed, so the next case starts
    // with an empty queue.
    flush_sigqueue(&init->sig.shared_pending);
  }
  family::sigchld_action(&init->sh, SIG_DFL);
}

}  // namespace
