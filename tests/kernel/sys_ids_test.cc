// The identity calls: the real/effective/saved/file-system transitions of
// the user- and group-id calls with and without the capability, the move
// to another user's record with its process-limit flag, and the getters'
// user-memory errors.
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"

#include <varnu/errno.h>
#include <varnu/resource.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sys.h>

#include "cred_fixture.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// The calls take their ids as u32, so an all-ones argument is the -1 that the saved, real or
// effective slot treats as "unchanged"; for setuid and setgid the table expects -EINVAL instead.
constexpr u32 NONE = 0xFFFFFFFFu;  // -1: leave unchanged

// The credential fixture's task with a thread group of its own (the
// identity calls read its process limit).
struct IdTest : CredTest {
  // The thread group the task points at through task.signal; it lives in the fixture, so it lasts
  // for the whole test.
  signal_state sig{};
  void SetUp() override {
    CredTest::SetUp();
    // Every limit starts infinite, so a move to another user never meets the process limit unless
    // a test lowers RLIMIT_NPROC itself.
    for (auto &r : sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    task.signal = &sig;
    // The task leads its own group, so it is the only thread the identity calls see.
    task.group_leader = &task;
  }

  // Acts with these ids (uids and gids alike) and, when privileged, the
  // set-id capabilities.
  void set_ids(u32 r, u32 e, u32 s, u32 fs, bool privileged) {
    // become sets the real id and the capabilities; the other three ids are then overwritten. The
    // same number goes into the uid and the gid of each kind, so one start row serves the user-id
    // and the group-id calls alike.
    become(r, privileged ? caps_of({CAP_SETUID, CAP_SETGID}) : __cap_empty_set);
    cred *n = prepare_creds();
    // ASSERT_NE in a void helper returns from set_ids only, so on failure the caller goes on with
    // the ids become left.
    ASSERT_NE(n, nullptr);
    n->euid = KUIDT_INIT(e), n->suid = KUIDT_INIT(s), n->fsuid = KUIDT_INIT(fs);
    n->egid = KGIDT_INIT(e), n->sgid = KGIDT_INIT(s), n->fsgid = KGIDT_INIT(fs);
    // The ids are filled in the prepared record before commit_creds makes it current, so the call
    // under test sees all four at once.
    commit_creds(n);
  }
  // The four ids in the order real, effective, saved, file-system; the defaulted == lets EXPECT_EQ
  // compare whole rows.
  struct ids {
    u32 r, e, s, fs;
    bool operator==(const ids &) const = default;
  };
  ids uids() const {
    const cred *c = current_cred();
    return {c->uid.val, c->euid.val, c->suid.val, c->fsuid.val};
  }
  ids gids() const {
    const cred *c = current_cred();
    return {c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val};
  }
};

// Lets a failed EXPECT_EQ print the four ids, such as {1000,5,5,5}, rather than raw bytes.
std::ostream &operator<<(std::ostream &o, const IdTest::ids &i) {
  return o << "{" << i.r << "," << i.e << "," << i.s << "," << i.fs << "}";
}

// All the group-id calls are listed after setgid; is_gid_call depends on this order.
enum class call { setuid, setreuid, setresuid, setfsuid, setgid, setregid, setresgid, setfsgid };

struct id_case {
  const char *what;
  IdTest::ids start;
  bool privileged;
  call c;
  u32 a, b, d;  // the call's arguments (unused ones ignored)
  long result;
  IdTest::ids after;
};

// Maps a table row onto its system call. Arguments the call does not take are dropped, so a row's
// unused b and d can hold anything.
long invoke(call c, u32 a, u32 b, u32 d) {
  switch (c) {
    case call::setuid: return SyS_setuid(a);
    case call::setreuid: return SyS_setreuid(a, b);
    case call::setresuid: return SyS_setresuid(a, b, d);
    case call::setfsuid: return SyS_setfsuid(a);
    case call::setgid: return sys_setgid(a);
    case call::setregid: return SyS_setregid(a, b);
    case call::setresgid: return sys_setresgid(a, b, d);
    case call::setfsgid: return sys_setfsgid(a);
  }
  // Reached only for a value outside the enum, where it yields 0.
  return 0;
}

bool is_gid_call(call c) { return c >= call::setgid; }

// The rule table: {start ids} --call--> result and {ids after} (real,
// effective, saved, file-system).
const id_case id_cases[] = {
    {"setuid to the real uid: effective and fs only", {1000, 0, 1000, 0}, false, call::setuid, 1000, 0, 0, 0,
     {1000, 1000, 1000, 1000}},
    {"setuid to a stranger", {1000, 0, 1000, 0}, false, call::setuid, 2000, 0, 0, -EPERM, {1000, 0, 1000, 0}},
    {"setuid to the saved uid", {1000, 1000, 5, 1000}, false, call::setuid, 5, 0, 0, 0, {1000, 5, 5, 5}},
    {"setuid with CAP_SETUID sets all four", {0, 0, 0, 0}, true, call::setuid, 1000, 0, 0, 0,
     {1000, 1000, 1000, 1000}},
    {"setuid(-1)", {0, 0, 0, 0}, true, call::setuid, NONE, 0, 0, -EINVAL, {0, 0, 0, 0}},
    {"setreuid(-1, -1) re-derives the fs uid", {1000, 1000, 1000, 7}, false, call::setreuid, NONE, NONE, 0, 0,
     {1000, 1000, 1000, 1000}},
    {"setreuid to a stranger real uid", {1000, 1000, 1000, 1000}, false, call::setreuid, 2000, NONE, 0, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setreuid effective to the saved: saved follows", {1000, 1000, 5, 1000}, false, call::setreuid, NONE, 5, 0, 0,
     {1000, 5, 5, 5}},
    {"setreuid effective back to the real: saved stays", {1000, 5, 5, 5}, false, call::setreuid, NONE, 1000, 0, 0,
     {1000, 1000, 5, 1000}},
    {"setreuid swap real and effective", {1000, 0, 0, 0}, false, call::setreuid, 0, 1000, 0, 0,
     {0, 1000, 1000, 1000}},
    {"setresuid to an id none of the three", {1000, 1000, 1000, 1000}, false, call::setresuid, NONE, 5, NONE, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setresuid effective to the saved", {1000, 1000, 5, 1000}, false, call::setresuid, NONE, 5, NONE, 0,
     {1000, 5, 5, 5}},
    {"setresuid with CAP_SETUID", {0, 0, 0, 0}, true, call::setresuid, 1, 2, 3, 0, {1, 2, 3, 2}},
    {"setfsuid(-1) reads", {1000, 1000, 1000, 1000}, false, call::setfsuid, NONE, 0, 0, 1000,
     {1000, 1000, 1000, 1000}},
    {"setfsuid to a stranger", {1000, 1000, 1000, 1000}, false, call::setfsuid, 4242, 0, 0, 1000,
     {1000, 1000, 1000, 1000}},
    {"setfsuid to the saved", {1000, 1000, 5, 1000}, false, call::setfsuid, 5, 0, 0, 1000, {1000, 1000, 5, 5}},
    {"setfsuid to a stranger with CAP_SETUID", {0, 0, 0, 0}, true, call::setfsuid, 4242, 0, 0, 0, {0, 0, 0, 4242}},
    {"setgid to the saved gid", {1000, 1000, 5, 1000}, false, call::setgid, 5, 0, 0, 0, {1000, 5, 5, 5}},
    {"setgid to a stranger", {1000, 1000, 1000, 1000}, false, call::setgid, 9, 0, 0, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setgid with CAP_SETGID", {0, 0, 0, 0}, true, call::setgid, 9, 0, 0, 0, {9, 9, 9, 9}},
    {"setgid(-1)", {0, 0, 0, 0}, true, call::setgid, NONE, 0, 0, -EINVAL, {0, 0, 0, 0}},
    {"setregid effective to the saved", {1000, 1000, 5, 1000}, false, call::setregid, NONE, 5, 0, 0,
     {1000, 5, 5, 5}},
    {"setregid to a stranger", {1000, 1000, 1000, 1000}, false, call::setregid, NONE, 9, 0, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setresgid to a stranger", {1000, 1000, 1000, 1000}, false, call::setresgid, 9, NONE, NONE, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setresgid with CAP_SETGID", {0, 0, 0, 0}, true, call::setresgid, 1, 2, 3, 0, {1, 2, 3, 2}},
    {"setfsgid to a stranger", {1000, 1000, 1000, 1000}, false, call::setfsgid, 9, 0, 0, 1000,
     {1000, 1000, 1000, 1000}},
    {"setfsgid to the real", {1000, 1000, 1000, 7}, false, call::setfsgid, 1000, 0, 0, 7, {1000, 1000, 1000, 1000}},
};

// Each row resets the ids with set_ids first, so no row depends on the one before it. setfsuid and
// setfsgid rows expect the old fs id, not an error: "setfsuid to a stranger" returns 1000 and
// leaves the ids as they were. With CAP_SETUID, setresuid(1, 2, 3) gives {1, 2, 3, 2}, because the
// fs id follows the new effective id.
TEST_F(IdTest, TransitionTable) {
  for (const id_case &k : id_cases) {
    SCOPED_TRACE(k.what);
    set_ids(k.start.r, k.start.e, k.start.s, k.start.fs, k.privileged);
    EXPECT_EQ(invoke(k.c, k.a, k.b, k.d), k.result);
    EXPECT_EQ(is_gid_call(k.c) ? gids() : uids(), k.after);
    // After a user-id call, the user record held by the credentials must be the one of the current
    // real uid, whether the call succeeded or failed.
    if (!is_gid_call(k.c)) EXPECT_EQ(current_cred()->user->uid.val, current_cred()->uid.val) << "the real uid's record";
  }
  // Back to root with the capabilities, so the next test starts from there.
  set_ids(0, 0, 0, 0, true);
}

// A change of real uid moves the process to the new user's record; a user
// already at the caller's process limit marks the task (the next exec
// refuses) but the call succeeds; root's record is never over.
TEST_F(IdTest, NewRealUserCountsAndMarksTheProcessLimit) {
  // With the limit at 2, a user with 1 other process is not marked after the move, while one with
  // 2 or 5 is.
  sig.rlim[RLIMIT_NPROC] = {2, 2};
  // The reference taken here keeps uid 3000's record alive across the rows; free_uid drops it at
  // the end.
  user_account *other = alloc_uid(KUIDT_INIT(3000));
  ASSERT_NE(other, nullptr);
  struct row {
    const char *what;
    int others;  // processes of uid 3000 besides this one
    bool exceeded;
  };
  const row rows[] = {{"below", 1, false}, {"at the limit", 2, true}, {"over", 5, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    set_ids(0, 0, 0, 0, true);
    // The count is set directly, so every row starts from a known number of other processes.
    atomic_set(&other->processes, r.others);
    // Read before the call, so the check can show the move took exactly one process off root's
    // record.
    const int root_before = atomic_read(&root_user.processes);
    EXPECT_EQ(SyS_setuid(3000), 0);
    EXPECT_EQ(current_cred()->user, other);
    EXPECT_EQ(atomic_read(&other->processes), r.others + 1);
    EXPECT_EQ(atomic_read(&root_user.processes), root_before - 1);
    EXPECT_EQ((task.flags & PF_NPROC_EXCEEDED) != 0, r.exceeded);
    set_ids(0, 0, 0, 0, true);  // back to root
    // The return to root added one to 3000's count; zeroing it keeps the next row's start exact.
    atomic_set(&other->processes, 0);
  }
  // Back to root over a full limit: root is never marked.
  atomic_set(&root_user.processes, atomic_read(&root_user.processes) + 10);
  set_ids(3000, 3000, 3000, 3000, true);
  // Root's count was raised 10 above its usual value, yet the move back to root must neither fail
  // nor set the flag.
  EXPECT_EQ(SyS_setresuid(0, NONE, NONE), 0);
  EXPECT_FALSE(task.flags & PF_NPROC_EXCEEDED);
  // Undoes the +10, so root's count is as other tests expect it.
  atomic_set(&root_user.processes, atomic_read(&root_user.processes) - 10);
  free_uid(other);
  set_ids(0, 0, 0, 0, true);
}

TEST_F(IdTest, GettersAndTheirFaults) {
  // Real 1000, effective 5, saved 6, fs 7, for uids and gids alike, without capabilities.
  set_ids(1000, 5, 6, 7, false);
  EXPECT_EQ(sys_getuid(), 1000);
  EXPECT_EQ(sys_geteuid(), 5);
  EXPECT_EQ(sys_getgid(), 1000);
  EXPECT_EQ(sys_getegid(), 5);
  host::user_space us;
  constexpr u32 A = 0x10000;
  // Only the page at A is mapped, so an address such as 0x50000 faults.
  us.map(A, 4096);
  // While the scope lives, user-memory accesses go to us.
  host::user_thread_scope scope(us);
  auto at = [](u32 a) { return reinterpret_cast<uid_t __user *>(uintptr_t{a}); };
  // Each id is written as a u32, at A, A+4 and A+8, in the order real, effective, saved.
  EXPECT_EQ(SyS_getresuid(at(A), at(A + 4), at(A + 8)), 0);
  u32 got[3];
  us.peek(A, got, sizeof got);
  EXPECT_EQ(got[0], 1000u);
  EXPECT_EQ(got[1], 5u);
  EXPECT_EQ(got[2], 6u);
  // The first bad pointer stops the call; the ones before are written.
  const u32 zero[3] = {};
  // Zeroing first makes it visible which of the three slots the failing call still wrote.
  us.poke(A, zero, sizeof zero);
  EXPECT_EQ(SyS_getresgid(at(A), at(0x50000), at(A + 8)), -EFAULT);
  us.peek(A, got, sizeof got);
  EXPECT_EQ(got[0], 1000u);
  // The third slot is still zero: the call stopped at the unmapped second pointer and never
  // reached it.
  EXPECT_EQ(got[2], 0u);
  // Back to root with the capabilities for the next test.
  set_ids(0, 0, 0, 0, true);
}

}  // namespace
