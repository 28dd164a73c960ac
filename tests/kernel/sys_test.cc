// Process groups and sessions (setpgid's error table, setsid, getpgid and
// getsid) over families built by hand; the niceness rules of
// setpriority/getpriority; the resource-limit rules of
// setrlimit/getrlimit/prlimit64; getrusage and sysinfo records; times,
// umask and getcpu.
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "exit_family.h"

#include <varnu/capability.h>
#include <varnu/mmzone.h>
#include <varnu/resource.h>
#include <varnu/sys.h>
#include <varnu/sys_placeholders.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;

// A session led by init (1); leader L (10) heads process group 10 in it,
// with children: C (11, fresh), X (12, has executed a program), F (13, in
// a session of its own), and a thread T (14) of C; O (20) is init's child.
struct session_test : ::testing::Test {
  family fam;
  proc *init, *L, *C, *X, *F, *O;
  void SetUp() override {
    init = fam.init();
    init->t.session_leader = 1;
    // L is init's child and, as the head of group 10, takes no arguments other than those shown.
    L = fam.process(10, init, SIGCHLD, true);
    C = fam.process(11, L);
    X = fam.process(12, L);
    F = fam.process(13, L);
    fam.thread(14, C);
    O = fam.process(20, init);
    // C and F are marked as never having executed a program. X is not, so setpgid on X gives
    // -EACCES.
    C->t.flags |= PF_FORKNOEXEC;
    F->t.flags |= PF_FORKNOEXEC;
    // F moves to a session of its own.
    change_pid(&F->t, PIDTYPE_SID, F->pidrec());
    change_pid(&F->t, PIDTYPE_PGID, F->pidrec());
  }
  static int pgrp_of(proc *p) { return pid_nr(task_pgrp(&p->t)); }
  static int sid_of(proc *p) { return pid_nr(task_session(&p->t)); }
};

TEST_F(session_test, SetpgidTable) {
  struct row {
    const char *what;
    proc *as;
    int pid, pgid;
    long result;
    proc *target;  // whose group is checked afterwards
    int group_after;
  };
  // The rows run in order and share state: C goes into group 11, back to 10, stays there through
  // the two refused moves, and finally moves itself into 11 with pid 0 and pgid 0.
  const row rows[] = {
      {"negative group", L, 0, -5, -EINVAL, L, 10},
      {"no such process", L, 99, 0, -ESRCH, L, 10},
      {"neither the caller nor its child", L, 20, 0, -ESRCH, O, 1},
      {"a thread, not a leader", L, 14, 0, -EINVAL, C, 10},
      {"a child that executed a program", L, 12, 0, -EACCES, X, 10},
      {"a child in another session", L, 13, 0, -EPERM, F, 13},
      {"a session leader", init, 0, 0, -EPERM, init, 1},
      {"a child into a group of its own", L, 11, 0, 0, C, 11},
      {"back into the caller's group", L, 11, 10, 0, C, 10},
      {"into a group that does not exist", L, 11, 77, -EPERM, C, 10},
      {"into a group of another session", L, 11, 13, -EPERM, C, 10},
      {"the caller itself, pid 0", C, 0, 0, 0, C, 11},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // family::as runs the call as the given process, so the caller is the `as` column of the row.
    EXPECT_EQ(family::as(r.as, [&] { return SyS_setpgid(r.pid, r.pgid); }), r.result);
    EXPECT_EQ(pgrp_of(r.target), r.group_after);
  }
}

TEST_F(session_test, SetsidAndTheGroupQueries) {
  // A group leader cannot start a session: its group would be split.
  EXPECT_EQ(family::as(L, [] { return sys_setsid(); }), -EPERM);
  // A fresh child can; it leads the new session and group of its own id.
  EXPECT_EQ(family::as(C, [] { return sys_setsid(); }), 11);
  // Each test gets a fresh fixture, so C starts here in group 10 of init's session.
  EXPECT_EQ(sid_of(C), 11);
  EXPECT_EQ(pgrp_of(C), 11);
  EXPECT_TRUE(C->t.session_leader);
  EXPECT_EQ(family::as(C, [] { return sys_setsid(); }), -EPERM) << "already a session leader";
  // Its thread sees the group and session through its leader.
  EXPECT_EQ(family::as(L, [] { return SyS_getpgid(14); }), 11);
  EXPECT_EQ(family::as(L, [] { return sys_getsid(14); }), 11);
  // X was not touched, so it stays in init's session 1 and L's group 10.
  EXPECT_EQ(family::as(X, [] { return sys_getsid(0); }), 1);
  EXPECT_EQ(family::as(X, [] { return sys_getpgrp(); }), 10);
  EXPECT_EQ(family::as(X, [] { return SyS_getpgid(99); }), -ESRCH);
  EXPECT_EQ(family::as(C, [] { return sys_getpid(); }), 11);
  EXPECT_EQ(family::as(C, [] { return sys_getppid(); }), 10);
}

// --- Resource limits ---------------------------------------------------------------

struct limit_test : ::testing::Test {
  family fam;
  proc *init, *P, *Q;
  user_space us;
  // Only one page from U is mapped, so U + 0x2000 is the faulting address the tests use.
  static constexpr u32 U = 0x10000;
  // A copy of init_cred that the tests change freely, setting capabilities and uids on it.
  cred acting = init_cred;

  void SetUp() override {
    init = fam.init();
    P = fam.process(10, init);
    Q = fam.process(11, init);
    for (proc *p : {P, Q})
      for (auto &r : p->sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    us.map(U, 4096);
    // P acts with the fixture's acting credentials; every other process keeps init_cred.
    P->t.cred = P->t.real_cred = &acting;
  }
  // Points P back at init_cred, so nothing still refers to acting after the test.
  void TearDown() override { P->t.cred = P->t.real_cred = &init_cred; }
  template <typename F>
  long as_p(F fn) {
    user_thread_scope s(us);
    return family::as(P, fn);
  }
  template <typename T>
  T __user *u(u32 off = 0) {
    return reinterpret_cast<T __user *>(uintptr_t{U + off});
  }
};

TEST_F(limit_test, SetrlimitRules) {
  struct row {
    const char *what;
    int resource;
    u32 cur, max;
    bool privileged;
    long result;
    u32 cur_after, max_after;
  };
  // The resource 2 rows share state: the first row lowers infinity to 100/200, and each later row
  // is checked against that. Current 0 for resource 0 comes back as 1. Resource 5 accepts a
  // maximum of exactly 1048576, but 2000000 is refused even with capabilities.
  const row rows[] = {
      {"lower both", 2, 100, 200, false, 0, 100, 200},
      {"current above maximum", 2, 10, 5, true, -EINVAL, 100, 200},
      {"raise the maximum without CAP_SYS_RESOURCE", 2, 100, 300, false, -EPERM, 100, 200},
      {"raise the maximum with it", 2, 100, 300, true, 0, 100, 300},
      {"CPU current 0 is stored as 1", 0, 0, 10, false, 0, 1, 10},
      {"NOFILE above nr_open even privileged", 5, 10, 2000000, true, -EPERM, RLIM_INFINITY, RLIM_INFINITY},
      {"NOFILE at nr_open", 5, 10, 1048576, true, 0, 10, 1048576},
      {"no such limit", 16, 1, 1, true, -EINVAL, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row sets its own privilege; this one field is all that changes between rows.
    acting.cap_effective = r.privileged ? CAP_FULL_SET : __cap_empty_set;
    const struct rlimit v = {r.cur, r.max};
    us.poke(U, &v, sizeof v);
    EXPECT_EQ(as_p([&] { return SyS_setrlimit(static_cast<unsigned>(r.resource), u<struct rlimit>()); }),
              r.result);
    // An out-of-range resource has no slot to check, so only its result is compared.
    if (r.resource < RLIM_NLIMITS) {
      EXPECT_EQ(P->sig.rlim[r.resource].rlim_cur, r.cur_after);
      EXPECT_EQ(P->sig.rlim[r.resource].rlim_max, r.max_after);
      // getrlimit reads back what is stored.
      EXPECT_EQ(as_p([&] { return sys_getrlimit(static_cast<unsigned>(r.resource), u<struct rlimit>(8)); }), 0);
      struct rlimit got;
      us.peek(U + 8, &got, sizeof got);
      EXPECT_EQ(got.rlim_cur, r.cur_after);
      EXPECT_EQ(got.rlim_max, r.max_after);
    }
  }
  // U + 0x2000 lies outside the mapped page, so both directions fault.
  EXPECT_EQ(as_p([&] { return SyS_setrlimit(2, u<struct rlimit>(0x2000)); }), -EFAULT);
  EXPECT_EQ(as_p([&] { return sys_getrlimit(2, u<struct rlimit>(0x2000)); }), -EFAULT);
}

TEST_F(limit_test, Prlimit64ConvertsAndChecksTheTarget) {
  acting.cap_effective = CAP_FULL_SET;
  struct row {
    const char *what;
    u64 cur, max;
    u32 stored_cur, stored_max;
    u64 read_cur, read_max;
  };
  // The 64-bit values are stored in 32-bit slots. 2^40 is too large and becomes RLIM_INFINITY,
  // which reads back as RLIM64_INFINITY. 0x80000000 and 0xFFFFFFFE fit and survive the round trip.
  const row rows[] = {
      {"2^40 is infinity", 1ULL << 40, RLIM64_INFINITY, RLIM_INFINITY, RLIM_INFINITY, RLIM64_INFINITY,
       RLIM64_INFINITY},
      {"0x80000000 kept as it is", 0x80000000ULL, 0xFFFFFFFEULL, 0x80000000u, 0xFFFFFFFEu, 0x80000000ULL,
       0xFFFFFFFEULL},
      {"small values", 5, 7, 5, 7, 5, 7},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const rlimit64 nw = {r.cur, r.max};
    us.poke(U, &nw, sizeof nw);
    // Another process (same ids: root's), new and old in one call.
    EXPECT_EQ(as_p([&] { return sys_prlimit64(11, 3, u<rlimit64>(), u<rlimit64>(16)); }), 0);
    EXPECT_EQ(Q->sig.rlim[3].rlim_cur, r.stored_cur);
    EXPECT_EQ(Q->sig.rlim[3].rlim_max, r.stored_max);
    // With no new value the call only reads, here into U+32.
    EXPECT_EQ(as_p([&] { return sys_prlimit64(11, 3, nullptr, u<rlimit64>(32)); }), 0);
    rlimit64 got;
    us.peek(U + 32, &got, sizeof got);
    EXPECT_EQ(got.rlim_cur, r.read_cur);
    EXPECT_EQ(got.rlim_max, r.read_max);
  }
  // The old 32-bit read reports values above 0x7FFFFFFF as 0x7FFFFFFF.
  P->sig.rlim[4] = {0x80000000u, RLIM_INFINITY};
  EXPECT_EQ(as_p([&] { return SyS_old_getrlimit(4, u<struct rlimit>()); }), 0);
  struct rlimit old;
  us.peek(U, &old, sizeof old);
  EXPECT_EQ(old.rlim_cur, 0x7FFFFFFFu);
  EXPECT_EQ(old.rlim_max, 0x7FFFFFFFu);
  EXPECT_EQ(as_p([&] { return SyS_old_getrlimit(16, u<struct rlimit>()); }), -EINVAL);
  // Errors: no such process; another user's process without privilege.
  EXPECT_EQ(as_p([&] { return sys_prlimit64(99, 3, nullptr, u<rlimit64>()); }), -ESRCH);
  // P drops all capabilities and becomes user 1000, while Q stays root's, so changing Q's limits
  // is refused but reading its own is allowed.
  acting.cap_effective = __cap_empty_set;
  acting.uid = acting.euid = acting.suid = KUIDT_INIT(1000);
  EXPECT_EQ(as_p([&] { return sys_prlimit64(11, 3, nullptr, u<rlimit64>()); }), -EPERM);
  EXPECT_EQ(as_p([&] { return sys_prlimit64(0, 3, nullptr, u<rlimit64>()); }), 0) << "the caller itself";
  // Only the uids are restored; the capabilities stay empty until the fixture is rebuilt.
  acting.uid = acting.euid = acting.suid = GLOBAL_ROOT_UID;
}

// --- Usage and figures --------------------------------------------------------------

TEST_F(limit_test, GetrusageRecords) {
  EXPECT_EQ(as_p([&] { return SyS_getrusage(2, u<varnu::rusage>()); }), -EINVAL);
  // -2 is the "both" selector, which the table refuses here along with 2.
  EXPECT_EQ(as_p([&] { return SyS_getrusage(-2, u<varnu::rusage>()); }), -EINVAL) << "both is for wait only";
  // Before any child was reaped the children's record is all zero.
  const std::vector<u8> ones(72, 0xFF);
  us.poke(U, ones.data(), ones.size());
  EXPECT_EQ(as_p([&] { return SyS_getrusage(RUSAGE_CHILDREN, u<varnu::rusage>()); }), 0);
  varnu::rusage r;
  us.peek(U, &r, sizeof r);
  const varnu::rusage zero{};
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
  // Self: the group's dead-thread totals and the live thread's counts.
  P->sig.utime = 2500;  // jiffies: 2.5 s
  P->sig.stime = 1;
  // The group's 3 voluntary switches plus the thread's 4 give the expected 7.
  P->sig.nvcsw = 3;
  P->t.voluntary_switches = 4;
  P->t.min_flt = 6;
  // 10 pages are expected back as 40 KiB, that is 4 KiB per page.
  P->sig.maxrss = 10;  // pages
  // A children's time that would push ru_utime to 3 s if it leaked into the self record.
  P->sig.cutime = 999;
  EXPECT_EQ(as_p([&] { return SyS_getrusage(RUSAGE_SELF, u<varnu::rusage>()); }), 0);
  us.peek(U, &r, sizeof r);
  EXPECT_EQ(r.ru_utime.tv_sec, 2);
  EXPECT_EQ(r.ru_utime.tv_usec, 500000);
  EXPECT_EQ(r.ru_stime.tv_usec, 1000);
  EXPECT_EQ(r.ru_nvcsw, 7);
  EXPECT_EQ(r.ru_minflt, 6);
  EXPECT_EQ(r.ru_maxrss, 40) << "KiB";
  EXPECT_EQ(as_p([&] { return SyS_getrusage(RUSAGE_CHILDREN, u<varnu::rusage>(0x2000)); }), -EFAULT);
}

TEST_F(limit_test, SysinfoInBytesWhenItFits) {
  // totalram_pages is a global; it is restored after the rows.
  const unsigned long saved = totalram_pages;
  struct row {
    const char *what;
    unsigned long pages;
    u32 unit, total;
  };
  // 65536 pages of 4 KiB are 256 MiB, which fits in a u32, so mem_unit is 1 and the total is in
  // bytes. 2^20 pages are 4 GiB, which does not fit, so the total stays in 4096-byte pages.
  const row rows[] = {
      {"256 MiB: bytes", 65536, 1, 256u << 20},
      {"4 GiB does not fit: pages", 1u << 20, 4096, 1u << 20},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    totalram_pages = r.pages;
    EXPECT_EQ(as_p([&] { return SyS_sysinfo(u<varnu::sysinfo>()); }), 0);
    varnu::sysinfo si;
    us.peek(U, &si, sizeof si);
    EXPECT_EQ(si.mem_unit, r.unit);
    EXPECT_EQ(si.totalram, r.total);
    EXPECT_EQ(si.totalswap, 0u);
    // The process count reported is nr_threads.
    EXPECT_EQ(si.procs, nr_threads);
  }
  totalram_pages = saved;
  EXPECT_EQ(as_p([&] { return SyS_sysinfo(u<varnu::sysinfo>(0x2000)); }), -EFAULT);
}

TEST_F(limit_test, TimesUmaskGetcpu) {
  // 1234 jiffies become 123 clock ticks and 50 become 5, that is one tick per 10 jiffies.
  P->sig.utime = 1234;  // jiffies
  P->sig.cstime = 50;
  EXPECT_GE(as_p([&] { return SyS_times(u<tms>()); }), 0);
  tms t;
  us.peek(U, &t, sizeof t);
  EXPECT_EQ(t.tms_utime, 123);
  EXPECT_EQ(t.tms_cstime, 5);
  EXPECT_EQ(as_p([&] { return SyS_times(u<tms>(0x2000)); }), -EFAULT);
  // A null buffer is accepted, and the call still returns a non-negative value.
  EXPECT_GE(as_p([&] { return SyS_times(nullptr); }), 0);

  // Static, so the capture-less lambda below can reach it and still convert to the placeholder's
  // function pointer.
  static int mask = 022;
  sys_placeholders.umask_xchg = [](task_struct *, int m) { return std::exchange(mask, m); };
  EXPECT_EQ(as_p([] { return SyS_umask(07777); }), 022);
  // The second call returns 0777, not 07777: the value stored by the first call was masked to the
  // permission bits.
  EXPECT_EQ(as_p([] { return SyS_umask(0); }), 0777);
  // Clears the placeholder so later tests do not use this lambda.
  sys_placeholders.umask_xchg = nullptr;

  EXPECT_EQ(as_p([] { return sys_getcpu(nullptr, nullptr, nullptr); }), 0);
  // 7s are written first, so the zeros the call writes, CPU 0 and node 0, are visible.
  const u32 junk[2] = {7, 7};
  us.poke(U, junk, sizeof junk);
  EXPECT_EQ(as_p([&] { return sys_getcpu(u<unsigned>(), u<unsigned>(4), nullptr); }), 0);
  u32 got[2];
  us.peek(U, got, sizeof got);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(as_p([&] { return sys_getcpu(u<unsigned>(0x2000), u<unsigned>(4), nullptr); }), -EFAULT);
}


// --- Priorities -----------------------------------------------------------------------

// P (10) and R (12) act as user 1000 without CAP_SYS_NICE and with
// RLIMIT_NICE 0; init, Q (11) and S (13) are root's; all are in process
// group 1.
TEST_F(limit_test, SetAndGetPriority) {
  // R uses acting, so it is user 1000's like P; S keeps root's credentials.
  proc *R = fam.process(12, P), *S = fam.process(13, P);
  R->t.cred = R->t.real_cred = &acting;
  for (proc *p : {init, P, Q, R, S}) {
    // Every process starts at the default priority, nice 0.
    p->t.prio = p->t.base_prio = p->t.nice_prio = DEFAULT_PRIO;
    p->t.policy = SCHED_NORMAL;
  }
  acting.cap_effective = __cap_empty_set;
  acting.uid = acting.euid = acting.suid = KUIDT_INIT(1000);
  struct row {
    const char *what;
    int which, who, nice;
    long result;
  };
  // The rows run in order. The PRIO_USER 1000 row sets P and R to 15; the last row then raises P
  // to 19, since 100 is clamped. -100 is clamped to -20, and that value is refused.
  const row rows[] = {
      {"a bad which", 3, 0, 0, -EINVAL},
      {"lower than now without the right: clamped to -20, refused", PRIO_PROCESS, 0, -100, -EACCES},
      {"no such process", PRIO_PROCESS, 99, 5, -ESRCH},
      {"another user's process", PRIO_PROCESS, 11, 5, -EPERM},
      {"a group with another user's members", PRIO_PGRP, 0, 10, -EPERM},
      {"the user's own processes", PRIO_USER, 1000, 15, 0},
      {"a user without processes or record", PRIO_USER, 4242, 15, -ESRCH},
      {"raise: clamped to 19", PRIO_PROCESS, 0, 100, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(as_p([&] { return SyS_setpriority(r.which, r.who, r.nice); }), r.result);
  }
  // The refused members are untouched; the caller's own are reniced.
  EXPECT_EQ(task_nice(&P->t), 19);
  EXPECT_EQ(task_nice(&R->t), 15);
  EXPECT_EQ(task_nice(&Q->t), 0);
  EXPECT_EQ(task_nice(&S->t), 0);
  // getpriority: 20 - the most favoured nice of the matches.
  set_user_nice(&Q->t, -20);
  struct get {
    int which, who;
    long result;
  };
  // 20 minus the most favoured nice: P at 19 gives 1; Q and group 1 at -20 give 40. User 1000 has
  // P at 19 and R at 15, so the answer is 20 - 15 = 5.
  const get gets[] = {{PRIO_PROCESS, 0, 1},  {PRIO_PROCESS, 11, 40}, {PRIO_PGRP, 0, 40},
                      {PRIO_USER, 1000, 5}, {PRIO_PROCESS, 99, -ESRCH}, {-1, 0, -EINVAL}};
  for (const get &g : gets) EXPECT_EQ(as_p([&] { return sys_getpriority(g.which, g.who); }), g.result);
  // Restores root's uids; the capabilities stay empty.
  acting.uid = acting.euid = acting.suid = GLOBAL_ROOT_UID;
}

}  // namespace
