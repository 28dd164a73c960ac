// Attribute changes (who may change what, set-id stripping, size limits,
// delegations, notification), bad inodes, and the small inode operations:
// access-time rules, modification-time updates, privilege stripping on
// write, ownership of new inodes and link counting.
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"

#include <varnu/filelock.h>
#include <varnu/fs.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// One attr_env shares the static me with its setattr lambda, which has no captures. A second env
// alive at the same time would redirect these calls, because each constructor overwrites me.
struct attr_env : fs_env {
  inode_operations iops{};
  dentry d{};
  inode *ino = nullptr;
  static inline attr_env *me = nullptr;

  // A regular inode owned by 1000:1000 whose setattr records the request
  // and applies it with the library default.
  explicit attr_env(umode_t mode = S_IFREG | 0644) {
    me = this;
    ino = get(1, mode);
    ino->i_uid = KUIDT_INIT(1000);
    ino->i_gid = KGIDT_INIT(1000);
    // The lambda must stay captureless to fit the setattr slot, so it reaches the env through me.
    // It counts every call, even ones that go on to fail inside simple_setattr.
    iops.setattr = [](dentry *de, iattr *a) {
      me->calls.setattr++;
      me->calls.last_setattr = *a;
      return simple_setattr(de, a);
    };
    ino->i_op = &iops;
    // Binds d to ino, so notify_change on &d acts on the inode under test.
    bind_dentry(&d, ino, &sb);
  }
  ~attr_env() {
    iput(ino);
    me = nullptr;
  }
  // Holds the inode lock around notify_change. A delegation conflict comes back through deleg.
  int change(iattr a, inode **deleg = nullptr) {
    inode_lock(ino);
    int r = notify_change(&d, &a, deleg);
    inode_unlock(ino);
    return r;
  }
};

// setattrs tells whether the request reached the setattr slot. Refusals with a count of 0 happen
// in notify_change before the slot, such as the append-only chmod or the touch without write
// permission. Those with a count of 1 are refused inside simple_setattr, such as a chmod by
// another user.
TEST(Attr, NotifyChangeRules) {
  struct c {
    const char *what;
    umode_t mode;
    unsigned iflags;
    uid_t caller;
    gid_t caller_gid;
    std::initializer_list<int> caps;
    unsigned valid;
    umode_t new_mode;
    uid_t new_uid;
    gid_t new_gid;
    int ret;
    int setattrs;       // calls of the setattr slot
    umode_t mode_after;
    u32 event;          // notification mask (0: none)
  };
  // TOUCH sets the times to now, which any writer may do. EXPLICIT passes caller-given times,
  // which the "non-owner" case shows is refused with -EPERM.
  constexpr unsigned TOUCH = ATTR_TOUCH | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
  constexpr unsigned EXPLICIT = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;
  const c cases[] = {
      {"chmod by the owner", S_IFREG | 0644, 0, 1000, 1000, {}, ATTR_MODE, 0600, 0, 0, 0, 1, S_IFREG | 0600, 0x4},
      {"chmod by another user", S_IFREG | 0644, 0, 1001, 1001, {}, ATTR_MODE, 0600, 0, 0, -EPERM, 1, S_IFREG | 0644, 0},
      {"chmod by another user with act-as-owner", S_IFREG | 0644, 0, 1001, 1001, {CAP_FOWNER}, ATTR_MODE, 0600, 0, 0,
       0, 1, S_IFREG | 0600, 0x4},
      {"chmod of an append-only file, even privileged", S_IFREG | 0644, S_APPEND, 0, 0,
       {CAP_FOWNER, CAP_CHOWN, CAP_FSETID}, ATTR_MODE, 0600, 0, 0, -EPERM, 0, S_IFREG | 0644, 0},
      {"truncate of an append-only file is not refused here", S_IFREG | 0644, S_APPEND, 1000, 1000, {}, ATTR_SIZE, 0,
       0, 0, 0, 1, S_IFREG | 0644, 0x2},
      {"touch of a writable file of another owner", S_IFREG | 0666, 0, 1001, 1001, {}, TOUCH, 0, 0, 0, 0, 1,
       S_IFREG | 0666, 0x4},
      {"touch without write permission", S_IFREG | 0644, 0, 1001, 1001, {}, TOUCH, 0, 0, 0, -EACCES, 0, S_IFREG | 0644,
       0},
      {"touch of an immutable file", S_IFREG | 0666, S_IMMUTABLE, 1000, 1000, {}, TOUCH, 0, 0, 0, -EPERM, 0,
       S_IFREG | 0666, 0},
      {"explicit times by a non-owner", S_IFREG | 0666, 0, 1001, 1001, {}, EXPLICIT, 0, 0, 0, -EPERM, 1,
       S_IFREG | 0666, 0},
      {"write-triggered kill of set-user-id", S_IFREG | 04755, 0, 1001, 1001, {}, ATTR_KILL_SUID | ATTR_FORCE, 0, 0, 0,
       0, 1, S_IFREG | 0755, 0x4},
      {"kill of set-group-id without group-execute changes nothing", S_IFREG | 02644, 0, 1001, 1001, {},
       ATTR_KILL_SGID, 0, 0, 0, 0, 0, S_IFREG | 02644, 0},
      {"kill of set-group-id with group-execute", S_IFREG | 02755, 0, 1001, 1001, {}, ATTR_KILL_SGID | ATTR_FORCE, 0, 0,
       0, 0, 1, S_IFREG | 0755, 0x4},
      {"chown to the current owner by the owner", S_IFREG | 0644, 0, 1000, 1000, {}, ATTR_UID, 0, 1000, 0, 0, 1,
       S_IFREG | 0644, 0x4},
      {"chown to another user without change-ownership", S_IFREG | 0644, 0, 1000, 1000, {}, ATTR_UID, 0, 1001, 0,
       -EPERM, 1, S_IFREG | 0644, 0},
      {"chown to another user with change-ownership", S_IFREG | 0644, 0, 0, 0, {CAP_CHOWN}, ATTR_UID, 0, 1001, 0, 0, 1,
       S_IFREG | 0644, 0x4},
      {"chgrp to a group the owner is in", S_IFREG | 0644, 0, 1000, 1005, {}, ATTR_GID, 0, 0, 1005, 0, 1,
       S_IFREG | 0644, 0x4},
      {"chgrp to a group the owner is not in", S_IFREG | 0644, 0, 1000, 1000, {}, ATTR_GID, 0, 0, 1006, -EPERM, 1,
       S_IFREG | 0644, 0},
      {"chmod 02000 outside the file's group drops set-group-id", S_IFREG | 0644, 0, 1000, 1005, {}, ATTR_MODE, 02644,
       0, 0, 0, 1, S_IFREG | 0644, 0x4},
      {"chmod 02000 outside the group with keep-set-id", S_IFREG | 0644, 0, 1000, 1005, {CAP_FSETID}, ATTR_MODE,
       02644, 0, 0, 0, 1, S_IFREG | 02644, 0x4},
      {"chown to the invalid id", S_IFREG | 0644, 0, 0, 0, {CAP_CHOWN}, ATTR_UID, 0, 0xFFFFFFFF, 0, -EOVERFLOW, 0,
       S_IFREG | 0644, 0},
  };
  // Each case builds a fresh env. ia_size is always 10 but is only used when ATTR_SIZE is set.
  // new_mode has S_IFREG added.
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    attr_env e(k.mode);
    e.ino->i_flags = k.iflags;
    e.become(k.caller, k.caller_gid, k.caps);
    iattr a{};
    a.ia_valid = k.valid;
    a.ia_mode = static_cast<umode_t>(S_IFREG | k.new_mode);
    a.ia_uid = KUIDT_INIT(k.new_uid);
    a.ia_gid = KGIDT_INIT(k.new_gid);
    a.ia_size = 10;
    EXPECT_EQ(e.change(a), k.ret);
    EXPECT_EQ(e.calls.setattr, k.setattrs);
    EXPECT_EQ(e.ino->i_mode, k.mode_after);
    // A change that succeeds sends one event for the inode and the same one to its parent. A
    // refused one, or a kill of set-group-id with no group-execute (02644 stays 02644), sends
    // none.
    if (k.event) {
      EXPECT_EQ(e.calls.events, std::vector<u32>{k.event});
      EXPECT_EQ(e.calls.parent_events, std::vector<u32>{k.event});
    } else {
      EXPECT_TRUE(e.calls.events.empty());
    }
    // Ownership is only compared after a successful change.
    if (k.ret == 0 && (k.valid & ATTR_UID)) EXPECT_EQ(e.ino->i_uid.val, k.new_uid);
    if (k.ret == 0 && (k.valid & ATTR_GID)) EXPECT_EQ(e.ino->i_gid.val, k.new_gid);
  }
}

TEST(Attr, SizeLimitsAndDelegations) {
  attr_env e;
  // SIGXFSZ queued to the task: the records on its pending list, each
  // taken off as it is counted.
  auto sigs = [&] {
    int n = 0;
    for (list_link *l = e.task.pending.list.next; l != &e.task.pending.list; l = l->next) {
      EXPECT_EQ(list_entry(l, varnu::sigqueue, list)->info.si_signo, SIGXFSZ);
      n++;
    }
    flush_sigqueue(&e.task.pending);
    return n;
  };
  // With a limit of 100 and size 50, growing to 101 fails with -EFBIG and queues one SIGXFSZ.
  // Growing to exactly 100 is allowed.
  e.sig.rlim[1].rlim_cur = 100;
  i_size_write(e.ino, 50);
  iattr grow{};
  grow.ia_valid = ATTR_SIZE;
  grow.ia_size = 101;
  EXPECT_EQ(e.change(grow), -EFBIG);
  EXPECT_EQ(sigs(), 1) << "beyond the file-size limit: SIGXFSZ";
  grow.ia_size = 100;
  EXPECT_EQ(e.change(grow), 0);
  EXPECT_EQ(i_size_read(e.ino), 100);
  e.sig.rlim[1].rlim_cur = 10;
  iattr shrink{};
  shrink.ia_valid = ATTR_SIZE;
  shrink.ia_size = 20;
  EXPECT_EQ(e.change(shrink), 0) << "shrinking does not consult the limit";
  EXPECT_EQ(sigs(), 0);
  // With no rlimit, the superblock's s_maxbytes of 1000 still refuses 1001. An active swap file
  // refuses even a size of 5.
  e.sig.rlim[1].rlim_cur = RLIM_INFINITY;
  e.sb.s_maxbytes = 1000;
  EXPECT_EQ(inode_newsize_ok(e.ino, 1001), -EFBIG) << "beyond the superblock's maximum";
  e.ino->i_flags |= S_SWAPFILE;
  EXPECT_EQ(inode_newsize_ok(e.ino, 5), -ETXTBSY) << "an active swap file";
  e.ino->i_flags &= ~S_SWAPFILE;

  // A conflicting delegation: the inode comes back referenced.  The
  // break is asked without waiting, as a writer: the delegation is
  // marked for removal and the change fails at once.
  filelock_init();
  // The delegation is linked straight into the lease list with a break hook that returns false.
  // The break does not wait, so the chmod fails at once.
  static const lock_manager_ops deleg_ops = {.lm_break = [](file_lock *) { return false; }};
  file_lock_context *ctx = locks_get_lock_context(e.ino, F_RDLCK);
  ASSERT_NE(ctx, nullptr);
  file_lock *dl = locks_alloc_lock();
  dl->fl_flags = FL_DELEG;
  dl->fl_type = F_RDLCK;
  dl->fl_end = OFFSET_MAX;
  dl->fl_lmops = &deleg_ops;
  list_add_tail(&dl->fl_list, &ctx->flc_lease);
  inode *deleg = nullptr;
  iattr chmod{};
  chmod.ia_valid = ATTR_MODE;
  chmod.ia_mode = S_IFREG | 0600;
  // notify_change hands the inode back in deleg with a reference, which the test drops with iput.
  EXPECT_EQ(e.change(chmod, &deleg), -EWOULDBLOCK);
  EXPECT_EQ(deleg, e.ino);
  EXPECT_EQ(e.calls.setattr, 3) << "two growths and a shrink reached the filesystem; the chmod did not";
  EXPECT_TRUE(dl->fl_flags & FL_UNLOCK_PENDING) << "broken as for a writer";
  iput(deleg);
  // The lock is unlinked and its lmops cleared before it is freed, then the context and the lock
  // state are reset.
  list_del_init(&dl->fl_list);
  dl->fl_lmops = nullptr;
  locks_free_lock(dl);
  locks_free_lock_context(e.ino);
  filelock_reset_for_test();
}

// make_bad_inode reduces the mode to S_IFREG, unhashes the inode, and swaps in an operations table
// where the calls tried return -EIO.
TEST(Attr, BadInodeFailsEverything) {
  attr_env e;
  make_bad_inode(e.ino);
  EXPECT_TRUE(is_bad_inode(e.ino));
  EXPECT_TRUE(inode_unhashed(e.ino));
  EXPECT_EQ(e.ino->i_mode, S_IFREG);
  const inode_operations *op = e.ino->i_op;
  EXPECT_EQ(PTR_ERR(op->lookup(e.ino, nullptr, 0)), -EIO);
  EXPECT_EQ(PTR_ERR(op->get_link(nullptr, e.ino, nullptr)), -EIO);
  EXPECT_EQ(PTR_ERR(op->get_acl(e.ino, 0)), -EIO);
  EXPECT_EQ(op->permission(e.ino, 4), -EIO);
  EXPECT_EQ(op->setattr(nullptr, nullptr), -EIO);
  EXPECT_EQ(op->mkdir(e.ino, nullptr, 0), -EIO);
  EXPECT_EQ(op->rename(e.ino, nullptr, e.ino, nullptr, 0), -EIO);
  EXPECT_EQ(op->update_time(e.ino, nullptr, 0), -EIO);
  EXPECT_EQ(op->tmpfile(e.ino, nullptr, 0), -EIO);
  EXPECT_EQ(op->set_acl(e.ino, nullptr, 0), -EIO);
  // Every slot is filled.
  const void *const *slot = reinterpret_cast<const void *const *>(op);
  for (size_t i = 0; i < sizeof(inode_operations) / sizeof(void *); i++) EXPECT_NE(slot[i], nullptr) << i;
  // Puts the env's own operations back on the inode.
  e.ino->i_op = &e.iops;
}

// --- Access and modification times -------------------------------------------------------

TEST(InodeTimes, AccessTimeRules) {
  struct c {
    const char *what;
    unsigned long sb_flags;
    int mnt_flags;
    long atime_age;  // seconds before now
    long mtime_age, ctime_age;
    bool updated;
  };
  // Relatime cases: atime is updated when mtime or ctime is newer than atime, or when atime is at
  // least 86400 s old. An age of 86400 updates; 86399 with older times does not.
  static constexpr c cases[] = {
      {"plain mount", 0, 0, 10, 20, 20, true},
      {"already now", 0, 0, 0, 20, 20, false},
      {"read-only superblock", SB_RDONLY, 0, 10, 20, 20, false},
      {"no-atime superblock", SB_NOATIME, 0, 10, 20, 20, false},
      {"no-atime mount", 0, 0x8, 10, 20, 20, false},
      {"relatime: newer than both times, under a day", 0, 0x20, 10, 20, 20, false},
      {"relatime: modified since", 0, 0x20, 10, 5, 20, true},
      {"relatime: changed since", 0, 0x20, 10, 20, 5, true},
      {"relatime: exactly a day old", 0, 0x20, 86400, 86401, 86401, true},
      {"relatime: a second under a day", 0, 0x20, 86399, 86401, 86401, false},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    attr_env e;
    e.sb.s_flags |= k.sb_flags;
    test::held_mount mnt(&e.sb, &e.d, k.mnt_flags);
    path p{mnt.vfs(), &e.d};
    varnu::timespec now = current_time(e.ino);
    // All three times share now's nanoseconds, so only the seconds differ between the cases.
    e.ino->i_atime = {now.tv_sec - k.atime_age, now.tv_nsec};
    e.ino->i_mtime = {now.tv_sec - k.mtime_age, now.tv_nsec};
    e.ino->i_ctime = {now.tv_sec - k.ctime_age, now.tv_nsec};
    varnu::timespec before = e.ino->i_atime;
    touch_atime(&p);
    EXPECT_EQ(e.ino->i_atime.tv_sec != before.tv_sec || e.ino->i_atime.tv_nsec != before.tv_nsec, k.updated);
    // An update must dirty the inode once, with both the time flag and the sync flag.
    if (k.updated) EXPECT_EQ(e.calls.dirty_flags, std::vector<int>{I_DIRTY_TIME | I_DIRTY_SYNC});
  }
}

// On a lazytime superblock only I_DIRTY_TIME is set. Without lazytime, the sync flag is added.
TEST(InodeTimes, LazyTimesAndVersions) {
  attr_env e;
  varnu::timespec t = {1000, 0};
  e.sb.s_flags |= SB_LAZYTIME;
  EXPECT_EQ(generic_update_time(e.ino, &t, S_ATIME), 0);
  EXPECT_EQ(e.calls.dirty_flags, std::vector<int>{I_DIRTY_TIME}) << "lazy: timestamps only";
  e.calls.dirty_flags.clear();
  e.sb.s_flags &= ~SB_LAZYTIME;
  generic_update_time(e.ino, &t, S_ATIME);
  EXPECT_EQ(e.calls.dirty_flags, std::vector<int>{I_DIRTY_TIME | I_DIRTY_SYNC});

  // With inode versions every write updates, even when the times are now.
  static int updates;
  // updates is static because the captureless update_time lambda cannot capture it.
  updates = 0;
  e.iops.update_time = [](inode *ino, varnu::timespec *now, int flags) {
    updates++;
    EXPECT_EQ(flags, S_VERSION);
    return generic_update_time(ino, now, flags);
  };
  file f{};
  open_on(&f, &e.d);
  // mtime and ctime are already now, so without versions file_update_time does nothing. With
  // SB_I_VERSION it makes one call with only S_VERSION and raises i_version by 1.
  e.ino->i_mtime = e.ino->i_ctime = current_time(e.ino);
  EXPECT_EQ(file_update_time(&f), 0);
  EXPECT_EQ(updates, 0) << "times already now, no versions: nothing to do";
  e.sb.s_flags |= SB_I_VERSION;
  u64 v = e.ino->i_version;
  EXPECT_EQ(file_update_time(&f), 0);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(e.ino->i_version, v + 1);
}

TEST(InodeTimes, WritesStripPrivileges) {
  struct c {
    const char *what;
    umode_t mode;
    std::initializer_list<int> caps;
    umode_t after;
    bool nosec;  // marked as needing no further checks
  };
  // On an SB_NOSEC superblock, a write strips set-user-id and executable set-group-id and marks
  // the inode S_NOSEC. A writer with CAP_FSETID keeps 06755 and gets no mark. So does a directory.
  const c cases[] = {
      {"set-user-id file, unprivileged writer", S_IFREG | 04755, {}, S_IFREG | 0755, true},
      {"set-group-id without group-execute is kept", S_IFREG | 02644, {}, S_IFREG | 02644, true},
      {"set-group-id with group-execute", S_IFREG | 02755, {}, S_IFREG | 0755, true},
      {"writer with keep-set-id", S_IFREG | 06755, {CAP_FSETID}, S_IFREG | 06755, false},
      {"a directory keeps its bits", S_IFDIR | 02755, {}, S_IFDIR | 02755, false},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    attr_env e(k.mode);
    e.sb.s_flags |= SB_NOSEC;
    e.become(1001, 1001, k.caps);
    file f{};
  open_on(&f, &e.d);
    inode_lock(e.ino);
    EXPECT_EQ(file_remove_privs(&f), 0);
    inode_unlock(e.ino);
    EXPECT_EQ(e.ino->i_mode, k.after);
    EXPECT_EQ((e.ino->i_flags & S_NOSEC) != 0, k.nosec);
  }

  // Once marked, later writes skip the checks; a chmod adding a set-id bit
  // clears the mark.
  attr_env e(S_IFREG | 0644);
  e.sb.s_flags |= SB_NOSEC;
  file f{};
  open_on(&f, &e.d);
  inode_lock(e.ino);
  EXPECT_EQ(file_remove_privs(&f), 0);
  EXPECT_TRUE(e.ino->i_flags & S_NOSEC);
  // asked counts calls to cap_inode_need_killpriv. A count of 0 shows the second write skipped the
  // checks because S_NOSEC was set.
  static int asked;
  asked = 0;
  fs_placeholders.cap_inode_need_killpriv = [](dentry *) {
    asked++;
    return 0;
  };
  EXPECT_EQ(file_remove_privs(&f), 0);
  EXPECT_EQ(asked, 0);
  inode_unlock(e.ino);
  iattr a{};
  a.ia_valid = ATTR_MODE;
  a.ia_mode = S_IFREG | 04644;
  // A chmod to 04644 must clear S_NOSEC so the next write checks again.
  EXPECT_EQ(e.change(a), 0);
  EXPECT_FALSE(e.ino->i_flags & S_NOSEC);
}

// In a set-group-id directory with gid 50, a new subdirectory takes gid 50 and the set-group-id
// bit. A regular file takes gid 50 only and the caller's uid. With no directory, the caller's gid
// 1001 is used.
TEST(InodeOps, OwnershipLinksAndSpecialInodes) {
  attr_env e;
  e.become(1001, 1001, {});
  inode *dir = e.get(2, S_IFDIR | 02775);
  dir->i_gid = KGIDT_INIT(50);
  inode *sub = e.get(3), *reg = e.get(4);
  inode_init_owner(sub, dir, S_IFDIR | 0755);
  EXPECT_EQ(sub->i_gid.val, 50u);
  EXPECT_EQ(sub->i_mode, S_IFDIR | 02755) << "a directory inherits the set-group-id bit";
  inode_init_owner(reg, dir, S_IFREG | 0644);
  EXPECT_EQ(reg->i_gid.val, 50u);
  EXPECT_EQ(reg->i_mode, S_IFREG | 0644);
  EXPECT_EQ(reg->i_uid.val, 1001u);
  inode_init_owner(reg, nullptr, S_IFREG | 0600);
  EXPECT_EQ(reg->i_gid.val, 1001u);

  // Link counts keep the superblock's count of unlinked inodes.
  set_nlink(reg, 2);
  // Trace of s_remove_count. Going from 2 to 1 leaves it at 0; from 1 to 0 makes it 1. A linkable
  // inode going back to 1 brings it to 0 without a warning. clear_nlink then inc_nlink without
  // I_LINKABLE warns once. The final clear_nlink leaves it at 1.
  drop_nlink(reg);
  EXPECT_EQ(atomic_read(&e.sb.s_remove_count), 0);
  drop_nlink(reg);
  EXPECT_EQ(atomic_read(&e.sb.s_remove_count), 1);
  reg->i_state |= I_LINKABLE;
  inc_nlink(reg);
  EXPECT_EQ(atomic_read(&e.sb.s_remove_count), 0);
  EXPECT_TRUE(host::take_warnings().empty());
  reg->i_state &= ~I_LINKABLE;
  clear_nlink(reg);
  inc_nlink(reg);
  EXPECT_EQ(host::take_warnings().size(), 1u) << "linking an unlinked inode that is not linkable";
  clear_nlink(reg);
  EXPECT_EQ(atomic_read(&e.sb.s_remove_count), 1);

  const file_operations *fop = sub->i_fop;
  host::printk_clear();
  // A regular mode is not special: it logs the bogus mode and leaves i_fop as it was. A character
  // mode records the device number in i_rdev.
  init_special_inode(sub, S_IFREG | 0644, 0);
  EXPECT_TRUE(host::printk_contains("init_special_inode: bogus i_mode (100644) for inode testfs:3"));
  EXPECT_EQ(sub->i_fop, fop);
  init_special_inode(sub, S_IFCHR | 0600, MKDEV(4, 1));
  EXPECT_EQ(sub->i_rdev, MKDEV(4, 1));

  // Within the mask, S_SYNC is set and S_APPEND cleared, so the inode needs sync. Clearing S_SYNC
  // undoes that.
  inode_set_flags(sub, S_SYNC, S_SYNC | S_APPEND);
  EXPECT_EQ(inode_needs_sync(sub), 1);
  inode_set_flags(sub, 0, S_SYNC);
  EXPECT_EQ(inode_needs_sync(sub), 0);
  e.sb.s_flags |= SB_DIRSYNC;
  // init_special_inode made sub a character device, so its mode is set back to directory for the
  // directory-sync check.
  sub->i_mode = S_IFDIR | 0755;
  EXPECT_EQ(inode_needs_sync(sub), 1) << "a directory on a directory-synchronous superblock";
  e.sb.s_flags &= ~SB_DIRSYNC;

  // Both inodes are locked together, shown through reg's rwsem, and both are unlocked again.
  lock_two_nondirectories(reg, e.ino);
  EXPECT_TRUE(rwsem_is_locked(&reg->i_rwsem));
  unlock_two_nondirectories(reg, e.ino);
  EXPECT_FALSE(rwsem_is_locked(&reg->i_rwsem));
  // Drops the references that get took for the three extra inodes.
  iput(dir);
  iput(sub);
  iput(reg);
}

}  // namespace
