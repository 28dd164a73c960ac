// Credential records, per-user records and namespace object counts: the
// life cycle of a record and its references, the side effects of a commit,
// the copy at fork as a table of clone cases, the fatal inconsistencies,
// the user hash with its collisions and its insertion race, and the
// counted limits with their sysctl rows.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/sched/mm.h>
#include <varnu/sysctl.h>

#include "cred_fixture.h"

namespace {

using namespace varnu;
using namespace varnu::test;

}  // namespace

namespace {

// Distinct non-null pointers used as keyring markers; the tests only compare where they end up.
key *const fake_key_a = reinterpret_cast<key *>(0x100);
key *const fake_key_b = reinterpret_cast<key *>(0x200);
key *const fake_key_c = reinterpret_cast<key *>(0x300);

// prepare_creds copies the current record and takes a reference on its group list and its user
// record, but none on the record itself: its usage stays 2, one for cred and one for real_cred as
// the fixture set them.
TEST_F(CredTest, PrepareCopiesAndCommitPublishes) {
  const cred *old = current->cred;
  int groups_before = atomic_read(&old->group_info->usage);
  int user_before = atomic_read(&old->user->__count);

  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n, old);
  EXPECT_EQ(atomic_read(&n->usage), 1);
  EXPECT_TRUE(uid_eq(n->euid, old->euid));
  EXPECT_TRUE(cap_equal(n->cap_effective, old->cap_effective));
  EXPECT_EQ(n->group_info, old->group_info);
  EXPECT_EQ(atomic_read(&old->group_info->usage), groups_before + 1);
  EXPECT_EQ(atomic_read(&old->user->__count), user_before + 1);
  EXPECT_EQ(atomic_read(&old->usage), 2) << "preparing takes nothing from the current record";

  // Sampled before the commit so that the deferred free of the replaced record shows as one object
  // fewer only after the grace period.
  auto objects = host::alloc_outstanding().objects;
  // The commit points both cred and real_cred at n, which makes its usage 2.
  EXPECT_EQ(commit_creds(n), 0);
  EXPECT_EQ(current->cred, n);
  EXPECT_EQ(current->real_cred, n);
  EXPECT_EQ(atomic_read(&n->usage), 2);
  // The old record waits for a grace period before it goes.
  EXPECT_EQ(host::alloc_outstanding().objects, objects);
  host::rcu_grace_period();
  // Once the old record is freed, its references on the group list and user record go with it, so
  // both counts fall back to their earlier values even though n shares the same two objects.
  EXPECT_EQ(host::alloc_outstanding().objects, objects - 1);
  EXPECT_EQ(atomic_read(&n->group_info->usage), groups_before);
  EXPECT_EQ(atomic_read(&n->user->__count), user_before);

  // An aborted copy goes the same way.
  cred *a = prepare_creds();
  ASSERT_NE(a, nullptr);
  abort_creds(a);
  host::rcu_grace_period();
  // Still one object fewer than at the start: the aborted copy was freed after the grace period,
  // as the replaced record was.
  EXPECT_EQ(host::alloc_outstanding().objects, objects - 1);

  // No memory: no copy, nothing changed.
  host::fail_allocations(0);
  EXPECT_EQ(prepare_creds(), nullptr);
  EXPECT_EQ(current->cred, n);
}

// The fields a case edits, copied from one record to another.
void set_identity(cred *to, const cred *from) {
  to->uid = from->uid, to->euid = from->euid, to->suid = from->suid, to->fsuid = from->fsuid;
  to->gid = from->gid, to->egid = from->egid, to->sgid = from->sgid, to->fsgid = from->fsgid;
  to->cap_permitted = from->cap_permitted;
  to->cap_effective = from->cap_effective;
}

// Counts calls to the two keyring placeholders; reset before each case's commit.
struct effects {
  int fsuid_notes = 0;
  int fsgid_notes = 0;
} seen;

TEST_F(CredTest, CommitSideEffects) {
  become(1000, caps_of({CAP_SETUID, CAP_SYS_NICE}));
  // The extra reference keeps the starting record alive across the loop's commits so set_identity
  // can copy from it; it is dropped at the end.
  const cred *base = get_cred(current->cred);
  cred_placeholders.key_fsuid_changed = [](task_struct *) { seen.fsuid_notes++; };
  cred_placeholders.key_fsgid_changed = [](task_struct *) { seen.fsgid_notes++; };
  // With suid_dumpable at 2, a commit that changes the identity sets the mode to SUID_DUMP_ROOT.
  // The mode sits in the two low bits of mm.flags; 0xF0 above them must survive every commit.
  suid_dumpable = 2;
  static mm_struct mm;
  mm.flags = 0xF0 | SUID_DUMP_USER;  // a filter above the mode stays
  task.mm = &mm;

  struct c {
    const char *what;
    void (*edit)(cred *);
    // True when the commit is expected to reset the dumpable mode and clear the parent-death
    // signal.
    bool changes;  // dumpable mode and parent-death signal
    int fsuid_notes, fsgid_notes;
  };
  // Each case edits a fresh copy of the base identity. Changing the effective or file-system ids,
  // or adding permitted capabilities, counts as a change; real and saved ids alone, or a shrinking
  // permitted set, do not. Only fsuid and fsgid reach the keyring notes.
  const c cases[] = {
      {"identical", [](cred *) {}, false, 0, 0},
      {"lower effective uid", [](cred *n) { n->euid = GLOBAL_ROOT_UID; }, true, 0, 0},
      {"higher effective uid", [](cred *n) { n->euid = KUIDT_INIT(2000); }, true, 0, 0},
      {"effective gid", [](cred *n) { n->egid = KGIDT_INIT(5); }, true, 0, 0},
      {"file-system uid", [](cred *n) { n->fsuid = KUIDT_INIT(7); }, true, 1, 0},
      {"file-system gid", [](cred *n) { n->fsgid = KGIDT_INIT(7); }, true, 0, 1},
      {"real and saved ids only",
       [](cred *n) {
         // The real and saved ids differ from the base, but the effective and file-system ids do
         // not, so no side effect is expected.
         n->uid = n->suid = KUIDT_INIT(3);
         n->gid = n->sgid = KGIDT_INIT(3);
       },
       false, 0, 0},
      {"permitted shrinks", [](cred *n) { cap_lower(n->cap_permitted, CAP_SETUID); }, false, 0, 0},
      {"permitted grows", [](cred *n) { cap_raise(n->cap_permitted, CAP_SYS_ADMIN); }, true, 0, 0},
      {"permitted grows above 31", [](cred *n) { cap_raise(n->cap_permitted, 37); }, true, 0, 0},
  };
  // Each iteration prepares, edits, resets the mode and signal, commits, checks, then commits a
  // copy restored to the base identity.
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    k.edit(n);
    seen = {};
    // The restoring commit at the end of the previous iteration may itself have changed the mode
    // and the signal, so both are set again here.
    set_dumpable(&mm, SUID_DUMP_USER);
    task.pdeath_signal = 9;
    commit_creds(n);
    EXPECT_EQ(get_dumpable(&mm), k.changes ? SUID_DUMP_ROOT : SUID_DUMP_USER);
    // Masking off the two mode bits must leave exactly the 0xF0 filter.
    EXPECT_EQ(mm.flags & ~3UL, 0xF0UL);
    EXPECT_EQ(task.pdeath_signal, k.changes ? 0 : 9);
    EXPECT_EQ(seen.fsuid_notes, k.fsuid_notes);
    EXPECT_EQ(seen.fsgid_notes, k.fsgid_notes);
    // Back to the base identity.
    cred *r = prepare_creds();
    ASSERT_NE(r, nullptr);
    // Only the fields that set_identity copies are restored, so keyrings and other fields of the
    // copy carry over unchanged.
    set_identity(r, base);
    commit_creds(r);
  }

  // A task without an address space still loses its parent-death signal.
  task.mm = nullptr;
  // Without an address space there is no dumpable mode to change, yet a lower effective uid still
  // clears the signal.
  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  n->euid = GLOBAL_ROOT_UID;
  seen = {};
  task.pdeath_signal = 9;
  commit_creds(n);
  EXPECT_EQ(task.pdeath_signal, 0);
  put_cred(base);
}

TEST_F(CredTest, CommitMovesTheProcessCount) {
  // The fixture counted the test task under root_user; committing a record for uid 1000 moves that
  // count, so uid 1000 holds 1 and root_user only its boot count of 1.
  become(1000, __cap_empty_set);
  user_account *u = find_user(KUIDT_INIT(1000));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(current->real_cred->user, u);
  EXPECT_EQ(atomic_read(&u->processes), 1);
  EXPECT_EQ(atomic_read(&root_user.processes), 1) << "only the boot count is left";
  // find_user took a reference, given back here.
  free_uid(u);
  // Same user again: the count stays where it is.
  become(1000, __cap_empty_set);
  EXPECT_EQ(atomic_read(&current->real_cred->user->processes), 1);
}

TEST_F(CredTest, OverrideAndRevert) {
  const cred *own = current->cred;
  cred *other = prepare_kernel_cred(nullptr);
  ASSERT_NE(other, nullptr);
  other->fsuid = KUIDT_INIT(42);

  // Only the subjective record is replaced; the override takes a reference on other, raising its
  // usage from 1 to 2, and revert_creds drops it again.
  const cred *old = override_creds(other);
  EXPECT_EQ(old, own);
  EXPECT_EQ(current->cred, other);
  EXPECT_EQ(current->real_cred, own) << "others still see the task's own record";
  EXPECT_EQ(atomic_read(&other->usage), 2);
  EXPECT_TRUE(uid_eq(current_fsuid(), KUIDT_INIT(42)));

  // Committing while an override is in force stops the system.
  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  // commit_creds refuses while cred and real_cred differ; the unused copy is then aborted so no
  // record is left over.
  EXPECT_TRUE(host::catch_bug([&] { commit_creds(n); }).has_value());
  abort_creds(n);

  revert_creds(old);
  EXPECT_EQ(current->cred, own);
  EXPECT_EQ(atomic_read(&other->usage), 1);
  // Drops the reference that prepare_kernel_cred handed to the test.
  put_cred(other);
}

// Each case first commits a parent record with known keyrings and lets the grace period free the
// replaced one, so the object count taken afterwards only moves with the child's copy.
TEST_F(CredTest, CopyCredsAtFork) {
  constexpr unsigned long THREAD = 0x00010000, NEWUSER = 0x10000000;
  struct c {
    const char *what;
    unsigned long flags;
    bool parent_thread_keyring;
    int ret;
    // When true, the child's pointers hold the parent's record and its usage rises by 2; otherwise
    // the child gets a new record of usage 2.
    bool shared;  // the child uses the parent's record
    bool keeps_process_keyring;
  };
  // A thread shares the parent's record unless the parent has a thread keyring, in which case it
  // gets a copy without that keyring; a new process loses the process keyring. The namespace flag
  // alone fails with -EINVAL, but with the thread flag the record is shared and the call succeeds.
  const c cases[] = {
      {"new process", 0, false, 0, false, false},
      {"new process of a task with a thread keyring", 0, true, 0, false, false},
      {"thread", THREAD, false, 0, true, true},
      {"thread of a task with a thread keyring", THREAD, true, 0, false, true},
      {"new user namespace", NEWUSER, false, -EINVAL, false, false},
      {"thread sharing the record, new user namespace", THREAD | NEWUSER, false, 0, true, true},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    cred *p = prepare_creds();
    ASSERT_NE(p, nullptr);
    p->session_keyring = fake_key_a;
    p->process_keyring = fake_key_b;
    p->thread_keyring = k.parent_thread_keyring ? fake_key_c : nullptr;
    commit_creds(p);
    host::rcu_grace_period();
    auto objects = host::alloc_outstanding().objects;
    int usage = atomic_read(&p->usage);
    int processes = atomic_read(&p->user->processes);

    task_struct child{};
    EXPECT_EQ(copy_creds(&child, k.flags), k.ret);
    // A failed copy must leave no object behind after the grace period and must not count a
    // process.
    if (k.ret != 0) {
      host::rcu_grace_period();
      EXPECT_EQ(host::alloc_outstanding().objects, objects) << "the copy is gone";
      EXPECT_EQ(atomic_read(&p->user->processes), processes);
      continue;
    }
    EXPECT_EQ(child.cred, child.real_cred);
    EXPECT_EQ(atomic_read(&p->user->processes), processes + 1);
    if (k.shared) {
      EXPECT_EQ(child.cred, p);
      EXPECT_EQ(atomic_read(&p->usage), usage + 2);
    } else {
      EXPECT_NE(child.cred, p);
      EXPECT_EQ(atomic_read(&child.cred->usage), 2);
      EXPECT_EQ(child.cred->thread_keyring, nullptr) << "no thread keyring is inherited";
    }
    EXPECT_EQ(child.cred->session_keyring, fake_key_a);
    EXPECT_EQ(child.cred->process_keyring, k.keeps_process_keyring ? fake_key_b : nullptr);
    // exit_creds leaves the user's process count alone, so the test takes it back by hand, as the
    // fixture's TearDown does.
    atomic_dec(&child.real_cred->user->processes);
    exit_creds(&child);
    EXPECT_EQ(child.cred, nullptr);
    EXPECT_EQ(child.real_cred, nullptr);
  }

  // No memory for the copy.
  task_struct child{};
  int processes = atomic_read(&current->cred->user->processes);
  // The copy's allocation fails: -ENOMEM, no record in the child, and no process counted.
  host::fail_allocations(0);
  EXPECT_EQ(copy_creds(&child, 0), -ENOMEM);
  EXPECT_EQ(child.cred, nullptr);
  EXPECT_EQ(atomic_read(&current->cred->user->processes), processes);
}

TEST_F(CredTest, KernelAndExecCredentials) {
  // With no task given, the record is built from the boot values: root ids, every capability in
  // the permitted, effective and bounding sets, nothing inheritable or ambient, no keyrings,
  // root_user and init_groups.
  cred *k = prepare_kernel_cred(nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(atomic_read(&k->usage), 1);
  EXPECT_EQ(__kuid_val(k->uid), 0u);
  EXPECT_EQ(__kuid_val(k->euid), 0u);
  EXPECT_EQ(__kgid_val(k->fsgid), 0u);
  for (const kernel_cap_t *set : {&k->cap_permitted, &k->cap_effective, &k->cap_bset}) {
    EXPECT_EQ(set->cap[0], 0xFFFFFFFFu);
    EXPECT_EQ(set->cap[1], 0x3Fu) << "capabilities 32 to 37";
  }
  EXPECT_TRUE(cap_isclear(k->cap_inheritable));
  EXPECT_TRUE(cap_isclear(k->cap_ambient));
  EXPECT_EQ(k->session_keyring, nullptr);
  EXPECT_EQ(k->request_key_auth, nullptr);
  EXPECT_EQ(k->jit_keyring, KEY_REQKEY_DEFL_THREAD_KEYRING);
  EXPECT_EQ(k->user, &root_user);
  EXPECT_EQ(k->group_info, &init_groups);
  put_cred(k);

  // A daemon's objective credentials, without its keyrings.
  become(1000, caps_of({CAP_KILL}));
  cred *p = prepare_creds();
  ASSERT_NE(p, nullptr);
  p->session_keyring = fake_key_a;
  p->process_keyring = fake_key_b;
  p->thread_keyring = fake_key_c;
  commit_creds(p);
  int usage = atomic_read(&p->usage);
  // With a task, its objective ids and capabilities are copied into a new record while the
  // keyrings are left out; p's usage does not change, so p is not shared.
  k = prepare_kernel_cred(&task);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(__kuid_val(k->euid), 1000u);
  EXPECT_TRUE(cap_equal(k->cap_effective, caps_of({CAP_KILL})));
  EXPECT_EQ(k->session_keyring, nullptr);
  EXPECT_EQ(k->thread_keyring, nullptr);
  EXPECT_EQ(atomic_read(&p->usage), usage);
  put_cred(k);

  // A program starts with the session keyring only.
  cred *e = prepare_exec_creds();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->session_keyring, fake_key_a);
  EXPECT_EQ(e->process_keyring, nullptr);
  EXPECT_EQ(e->thread_keyring, nullptr);
  abort_creds(e);

  // get_task_cred takes a reference on the objective record.
  const cred *t = get_task_cred(&task);
  EXPECT_EQ(t, p);
  EXPECT_EQ(atomic_read(&p->usage), usage + 1);
  put_cred(t);
}

TEST_F(CredTest, FatalInconsistencies) {
  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  // A record freed while still in use.
  auto msg = host::catch_panic([&] { put_cred_rcu(&n->rcu); });
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("CRED: put_cred_rcu() sees "), std::string::npos) << *msg;
  EXPECT_NE(msg->find(" with usage 1"), std::string::npos) << *msg;

  // Aborting a record nobody holds.
  atomic_set(&n->usage, 0);
  // With usage forced to 0 the abort is a bug; usage is set back to 1 so the real abort can free
  // the copy.
  EXPECT_TRUE(host::catch_bug([&] { abort_creds(n); }).has_value());
  atomic_set(&n->usage, 1);
  abort_creds(n);

  // The last reference to the current task's own record.
  cred *own = const_cast<cred *>(current->cred);
  // Usage 1 makes this put the last reference to the running task's own record, which is a bug; it
  // is set back to 2 so TearDown finds the counts it expects.
  atomic_set(&own->usage, 1);
  EXPECT_TRUE(host::catch_bug([&] { put_cred(own); }).has_value());
  atomic_set(&own->usage, 2);
}

TEST_F(CredTest, GroupListOfCreateFilesAs) {
  cred *n = prepare_creds();
  ASSERT_NE(n, nullptr);
  // With the inode-ids placeholder cleared by the fixture, no owner is found and the call returns
  // -EINVAL.
  EXPECT_EQ(set_create_files_as(n, nullptr), -EINVAL) << "an inode without a valid owner";
  cred_placeholders.inode_ids = [](const inode *, kuid_t *u, kgid_t *g) {
    *u = KUIDT_INIT(500);
    *g = KGIDT_INIT(600);
  };
  // The placeholder's ids, 500 and 600, become the copy's fsuid and fsgid.
  EXPECT_EQ(set_create_files_as(n, nullptr), 0);
  EXPECT_EQ(__kuid_val(n->fsuid), 500u);
  EXPECT_EQ(__kgid_val(n->fsgid), 600u);
  EXPECT_EQ(set_security_override(n, 1), 0);
  EXPECT_EQ(set_security_override_from_ctx(n, "x"), -EOPNOTSUPP);
  abort_creds(n);
}

TEST_F(CredTest, UserRecords) {
  auto objects = host::alloc_outstanding().objects;
  // find_user takes a reference even on root_user, so it is given back at once.
  EXPECT_EQ(find_user(GLOBAL_ROOT_UID), &root_user);
  free_uid(&root_user);

  user_account *a = alloc_uid(KUIDT_INIT(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(atomic_read(&a->__count), 1);
  EXPECT_EQ(atomic_read(&a->processes), 0);
  // A second alloc_uid finds the hashed record and takes another reference; with the look-up after
  // it, the count goes 1, 2, 3.
  EXPECT_EQ(alloc_uid(KUIDT_INIT(1)), a);
  EXPECT_EQ(find_user(KUIDT_INIT(1)), a);
  EXPECT_EQ(atomic_read(&a->__count), 3);
  EXPECT_EQ(find_user(KUIDT_INIT(2)), nullptr) << "a look-up creates nothing";

  // 1 and 128 share a bucket; 0xFFFFFFFF wraps around the sum.
  static_assert(__uidhashfn(1) == __uidhashfn(128));
  user_account *b = alloc_uid(KUIDT_INIT(128));
  user_account *c = alloc_uid(KUIDT_INIT(0xFFFFFFFFu));
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, b);
  // Three puts match the three references; the last one takes the record out of the hash, while b
  // in the same bucket stays findable.
  for (int i = 0; i < 3; i++) free_uid(a);
  EXPECT_EQ(find_user(KUIDT_INIT(1)), nullptr) << "the last reference unhashed it";
  EXPECT_EQ(find_user(KUIDT_INIT(128)), b);
  // b holds two references, one from alloc_uid and one from find_user.
  free_uid(b);
  free_uid(b);
  free_uid(c);
  // A null user is accepted and changes nothing, so the object count ends where it started.
  free_uid(nullptr);
  EXPECT_EQ(host::alloc_outstanding().objects, objects);

  host::fail_allocations(0);
  // The first allocation fails, so no record is made for uid 5.
  EXPECT_EQ(alloc_uid(KUIDT_INIT(5)), nullptr);
}

TEST_F(CredTest, UserRecordMadeMeanwhileIsUsed) {
  // While alloc_uid allocates, another task makes the same record.
  static user_account *other;
  static bool inside;
  other = nullptr;
  inside = false;
  // The hook runs on the first allocation of a user_account's size; inside keeps the nested
  // alloc_uid from firing it again, so uid 77 is hashed while the outer call is still allocating.
  host::set_alloc_hook([](size_t size) {
    if (size == sizeof(user_account) && !inside) {
      inside = true;
      other = alloc_uid(KUIDT_INIT(77));
    }
    return true;
  });
  auto objects = host::alloc_outstanding().objects;
  user_account *u = alloc_uid(KUIDT_INIT(77));
  host::set_alloc_hook({});
  ASSERT_NE(other, nullptr);
  // The outer call finds the nested record, takes a reference on it (count 2) and frees its own
  // allocation, leaving one object.
  EXPECT_EQ(u, other);
  EXPECT_EQ(atomic_read(&u->__count), 2);
  EXPECT_EQ(host::alloc_outstanding().objects, objects + 1) << "the second record was freed";
  free_uid(u);
  free_uid(u);
}

TEST_F(CredTest, ObjectCountsStopAtTheLimit) {
  // The mount-namespace limit of 2 allows two increments and refuses the third; the PID limit of 5
  // leaves room for one.
  init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 2;
  init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] = 5;
  auto objects = host::alloc_outstanding().objects;
  kuid_t uid = KUIDT_INIT(1000);
  ucounts *a = inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  ucounts *b = inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b) << "one record per user";
  EXPECT_EQ(inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), nullptr) << "at the limit";
  EXPECT_EQ(atomic_read(&a->ucount[UCOUNT_MNT_NAMESPACES]), 2);
  EXPECT_EQ(a->count, 2) << "the refused increment kept no reference";
  ucounts *other = inc_ucount(&init_user_ns, KUIDT_INIT(1001), UCOUNT_MNT_NAMESPACES);
  ASSERT_NE(other, nullptr) << "limits count per user";
  EXPECT_NE(other, a);
  ucounts *p = inc_ucount(&init_user_ns, uid, UCOUNT_PID_NAMESPACES);
  EXPECT_EQ(p, a) << "another kind has its own count";

  // Trace of the mount count for uid 1000: 2, then 1, 2 again, 1, and 0 after b; uid 1001's own
  // count drops to 0 as well. The next decrement, through p (the same record), finds it at 0,
  // leaves it there and warns once, while still dropping p's reference.
  dec_ucount(a, UCOUNT_MNT_NAMESPACES);
  ucounts *again = inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES);
  EXPECT_EQ(again, a);
  dec_ucount(again, UCOUNT_MNT_NAMESPACES);
  dec_ucount(b, UCOUNT_MNT_NAMESPACES);
  dec_ucount(other, UCOUNT_MNT_NAMESPACES);
  // A count already at 0 stays there, with a warning.
  dec_ucount(p, UCOUNT_MNT_NAMESPACES);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(host::alloc_outstanding().objects, objects) << "the last reference freed each record";

  host::fail_allocations(0);
  // The record's allocation fails, so nothing is counted.
  EXPECT_EQ(inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), nullptr);
  init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 0;
  init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] = 0;
  // A limit of 0 refuses even the first increment, whatever memory allows.
  EXPECT_EQ(inc_ucount(&init_user_ns, uid, UCOUNT_MNT_NAMESPACES), nullptr) << "a limit of 0";
}

TEST_F(CredTest, UserSysctlDirectory) {
  user_namespace ns{};
  auto objects = host::alloc_outstanding().objects;
  // The copy is made; the registration's header cannot be.
  host::fail_allocations(1);
  EXPECT_FALSE(setup_userns_sysctls(&ns));
  EXPECT_EQ(host::alloc_outstanding().objects, objects) << "the copy is freed";
  ASSERT_TRUE(setup_userns_sysctls(&ns));

  // The namespace's own set holds the rows, in a directory "user".
  ASSERT_NE(ns.sysctls, nullptr);
  ASSERT_NE(ns.sysctls->parent, nullptr);
  EXPECT_STREQ(ns.sysctls->parent->header.rows[0].procname, "user");
  EXPECT_NE(ns.sysctls->set, &sysctl_table_root.default_set);
  const char *names[] = {"max_user_namespaces", "max_pid_namespaces", "max_uts_namespaces", "max_ipc_namespaces",
                         "max_net_namespaces",  "max_mnt_namespaces", "max_cgroup_namespaces"};
  ctl_table *rows = ns.sysctls->rows;
  // One row per counted kind in enum order, each writable by its owner and pointing at the
  // namespace's own limit; the row after the last has no name and ends the table.
  for (int i = 0; i < UCOUNT_COUNTS; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(rows[i].procname, names[i]);
    EXPECT_EQ(rows[i].mode, 0644);
    EXPECT_EQ(rows[i].data, &ns.ucount_max[i]);
  }
  EXPECT_EQ(rows[UCOUNT_COUNTS].procname, nullptr);

  // Writes through the row of the mount namespaces.
  host::user_space us;
  us.map(0x10000, 0x1000);
  host::user_thread_scope scope(us);
  ctl_table *mnt = &rows[UCOUNT_MNT_NAMESPACES];
  struct w {
    const char *text;
    int ret;
    int value;
  };
  // A negative value is refused with -EINVAL and leaves the previous 7 in place; the largest int
  // and 0 are both taken.
  const w writes[] = {{"7", 0, 7}, {"-1", -EINVAL, 7}, {"2147483647", 0, 2147483647}, {"0", 0, 0}};
  for (const w &k : writes) {
    SCOPED_TRACE(k.text);
    us.poke_string(0x10000, k.text);
    size_t len = std::strlen(k.text);
    loff_t pos = 0;
    EXPECT_EQ(mnt->proc_handler(mnt, 1, reinterpret_cast<void *>(0x10000), &len, &pos), k.ret);
    EXPECT_EQ(ns.ucount_max[UCOUNT_MNT_NAMESPACES], k.value);
  }
  // Unregistering frees the rows and the header after the grace period, bringing the object count
  // back to where it was.
  retire_userns_sysctls(&ns);
  host::rcu_grace_period();
  EXPECT_EQ(host::alloc_outstanding().objects, objects);
}

TEST_F(CredTest, UserSysctlPermissions) {
  ctl_table rw{"max_x", nullptr, 4, 0644}, owner_only{"max_y", nullptr, 4, 0600}, ro{"max_z", nullptr, 4, 0444};
  struct c {
    const char *what;
    bool privileged;
    ctl_table *row;
    int mode;
  };
  // Privileged callers get the owner's bits copied to group and other (0644 and 0600 give 0666,
  // 0444 stays); others get the "other" bits copied everywhere (0644 gives 0444, 0600 gives 0).
  const c cases[] = {
      {"privileged, 0644", true, &rw, 0666},   {"privileged, 0600", true, &owner_only, 0666},
      {"privileged, 0444", true, &ro, 0444},   {"unprivileged, 0644", false, &rw, 0444},
      {"unprivileged, 0600", false, &owner_only, 0}, {"unprivileged, 0444", false, &ro, 0444},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // The unprivileged caller holds CAP_SYS_ADMIN yet still gets the narrowed mode, so only the
    // privileged caller's CAP_SYS_RESOURCE, as uid 0, widens it.
    become(k.privileged ? 0 : 1000, k.privileged ? caps_of({CAP_SYS_RESOURCE}) : caps_of({CAP_SYS_ADMIN}));
    EXPECT_EQ(set_permissions(nullptr, k.row), k.mode);
  }
}

}  // namespace
