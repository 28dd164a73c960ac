// Path lookup on a small in-memory tree: copying names of every length
// class, the walk of ".", "..", repeated and trailing slashes, missing
// and over-long components, symlinks (chains up to the limit, nested
// bodies that need the large link stack, bodies made of slashes, loops),
// ".." at the root and across a mount, protected symlinks, the
// single-component lookup's refusals; and the permission checks: the
// owner/group/other matrix with the override capabilities, invalid
// owners, immutable inodes, read-only filesystems and the sticky rule.
#include <memory>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

namespace {

using namespace varnu;
using varnu::test::namei_env;

// ---- Names ---------------------------------------------------------------------------

TEST(Namei, GetnameKeepsShortNamesInlineAndRefusesPathMax) {
  // The fixture maps two user pages at UNAME (0x10000 to 0x12000). uname writes the name and its
  // NUL there, so even the 5000-byte row (5001 bytes) fits inside the mapping.
  namei_env e;
  // getname copies through the thread's user address space, and this scope binds e.us to the
  // thread for the whole test.
  host::user_thread_scope scope(e.us);
  struct row {
    size_t len;
    int err;      // 0: copied
    bool inline_; // stored after the header
  };
  // The rows bracket the limits this test expects. Lengths up to 4079 are stored inline after the
  // filename header. 4080 and 4095 need a separate buffer. 4096 and longer are refused with
  // -ENAMETOOLONG.
  const row rows[] = {{1, 0, true}, {4079, 0, true}, {4080, 0, false}, {4095, 0, false}, {4096, -ENAMETOOLONG, false},
                      {5000, -ENAMETOOLONG, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.len);
    std::string s(r.len, 'a');
    // uname copies s and its terminator to UNAME each time and returns that same address. Every
    // row therefore overwrites the previous name.
    filename *f = getname(e.uname(s));
    if (r.err) {
      EXPECT_EQ(PTR_ERR(f), r.err);
      continue;
    }
    ASSERT_FALSE(IS_ERR(f));
    // A name is inline exactly when name points at iname. The row's inline_ flag says which layout
    // each length must produce.
    EXPECT_EQ(f->name == f->iname, r.inline_);
    EXPECT_EQ(strlen(f->name), r.len);
    // uptr must record the user address the name was copied from. A second uname call writes the
    // same bytes and returns the same UNAME pointer, so the two compare equal.
    EXPECT_EQ(f->uptr, e.uname(s));
    putname(f);

    filename *k = getname_kernel(s.c_str());
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(k->name == k->iname, r.inline_);
    // A name that came from kernel memory has no user origin, so uptr stays null.
    EXPECT_EQ(k->uptr, nullptr);
    EXPECT_EQ(strlen(k->name), r.len);
    putname(k);
  }
  // getname_kernel applies the same length limit as the user copy.
  std::string huge(4096, 'k');
  EXPECT_EQ(PTR_ERR(getname_kernel(huge.c_str())), -ENAMETOOLONG);

  // The empty name; a fault.
  int empty = 0;
  // Without LOOKUP_EMPTY an empty name is refused with -ENOENT, and the out-parameter is set to 1
  // to say it was empty.
  EXPECT_EQ(PTR_ERR(getname_flags(e.uname(""), 0, &empty)), -ENOENT);
  EXPECT_EQ(empty, 1);
  // With LOOKUP_EMPTY the empty string is accepted. A null pointer for the empty flag is allowed.
  filename *f = getname_flags(e.uname(""), LOOKUP_EMPTY, nullptr);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_STREQ(f->name, "");
  putname(f);
  // 0x40000 lies outside both mapped pages, so the copy faults.
  EXPECT_EQ(PTR_ERR(getname(reinterpret_cast<const char *>(0x40000))), -EFAULT);
  // A long name that runs into an unmapped page faults in the second copy.
  std::string edge(4085, 'z');
  // 0x12000 - 4085 places the 4085 'z' bytes flush against the end of the mapping. The byte where
  // a terminator would go is the first unmapped one.
  const u32 at = namei_env::UNAME + 0x2000 - 4085;
  // Only edge.size() bytes are written and no NUL follows them, so nothing inside the mapping ends
  // the string.
  e.us.poke(at, edge.data(), edge.size());
  EXPECT_EQ(PTR_ERR(getname(reinterpret_cast<const char *>(static_cast<uintptr_t>(at)))), -EFAULT);
}

// ---- The walk ---------------------------------------------------------------------------

class NameiTree : public testing::Test {
 protected:
  // A fresh fixture is built per test. Globals such as the protected-link sysctls and the
  // inode-operation slots are not reset by it, so each test puts them back before it ends.
  namei_env e;
  // The tree is /dir holding file and sub, plus /file2. There are five links: lnk is relative and
  // points to a file, dlnk is absolute and points to a directory, slashes has a body of slashes
  // only, loop points to itself, and empty has an empty body.
  void SetUp() override {
    e.make("/", "dir", S_IFDIR | 0755);
    e.make("/dir", "file", S_IFREG | 0644);
    e.make("/dir", "sub", S_IFDIR | 0755);
    e.make("/", "file2", S_IFREG | 0644);
    // The fixture's symlink op appends each body to a deque. push_back on a deque keeps earlier
    // elements in place, so every i_link pointer stays valid as more links are made.
    e.make("/", "lnk", S_IFLNK, "dir/file");
    e.make("/", "dlnk", S_IFLNK, "/dir");
    e.make("/", "slashes", S_IFLNK, "///");
    e.make("/", "loop", S_IFLNK, "loop");
    // make calls vfs_symlink directly. This is how the empty body gets in: sys_symlink refuses it
    // (see SymlinkLinkReadlink).
    e.make("/", "empty", S_IFLNK, "");
  }
};

// walk turns each lookup into one string: the final dentry's name, "/" for the root, or "E" plus
// the errno. Each row is then a single string compare.
TEST_F(NameiTree, WalkTable) {
  struct row {
    const char *name;
    unsigned flags;
    const char *want;
  };
  // The fixture's lookup op rejects names over 255 bytes. So 256 'c' gives ENAMETOOLONG, while 255
  // reaches d_add and leaves a negative dentry, hence ENOENT.
  const std::string longc(256, 'c');
  const std::string okc(255, 'c');
  // These strings outlive rows, so the c_str pointers stored in it remain valid through the loop.
  const std::string too_long = "dir/" + longc;
  const std::string ok_long = "dir/" + okc;
  // The flag only decides whether a final link is followed. Links in the middle of a path, and a
  // final link followed by a slash, are followed either way, as the dlnk and lnk/ rows show.
  const row rows[] = {
      {"/", 0, "/"},
      {".", 0, "/"},
      {"..", 0, "/"},
      {"/..", 0, "/"},
      {"/../../dir", 0, "dir"},
      {"dir/..", 0, "/"},
      {"dir/./sub/.", 0, "sub"},
      {"//dir///file", 0, "file"},
      {"dir/sub/", 0, "sub"},
      {"dir/file/", 0, "E20"},       // ENOTDIR: trailing slash on a file
      {"dir/file/.", 0, "E20"},
      {"dir/file/x", 0, "E20"},
      {"dir/missing", 0, "E2"},      // ENOENT
      {"missing/x", 0, "E2"},
      {"dir/missing/", 0, "E2"},
      {too_long.c_str(), 0, "E78"},  // ENAMETOOLONG from the filesystem
      {ok_long.c_str(), 0, "E2"},
      {"lnk", LOOKUP_FOLLOW, "file"},
      {"lnk", 0, "lnk"},
      {"lnk/", 0, "E20"},            // a trailing slash follows: a file
      {"dlnk", 0, "dlnk"},
      {"dlnk/", 0, "dir"},
      {"dlnk/file", 0, "file"},      // links inside a path are always followed
      {"dlnk/..", 0, "/"},
      {"slashes", LOOKUP_FOLLOW, "/"},
      {"slashes/dir", 0, "dir"},
      {"empty", LOOKUP_FOLLOW, "/"}, // an empty body ends where the link is
      {"loop", LOOKUP_FOLLOW, "E90"},// ELOOP
      {"loop", 0, "loop"},
      {"loop/x", 0, "E90"},
      {"dir", LOOKUP_DIRECTORY, "dir"},
      {"file2", LOOKUP_DIRECTORY, "E20"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(e.walk(r.name, r.flags), r.want);
  }
  // From a working directory below the root; the empty name with its flag.
  path sub;
  // sub stays referenced until the path_put at the end, after the working directory has been moved
  // back to the root.
  ASSERT_EQ(kern_path("/dir/sub", 0, &sub), 0);
  set_fs_pwd(&e.fsx, &sub);
  // Relative names now start at /dir/sub, so "../file" is /dir/file. Four ".." steps still stop at
  // the root.
  EXPECT_EQ(e.walk("../file"), "file");
  EXPECT_EQ(e.walk("/file2"), "file2");
  EXPECT_EQ(e.walk("../../../.."), "/");
  {
    // The empty-name lookups copy from user memory, so they need the user scope.
    host::user_thread_scope scope(e.us);
    path p;
    int empty = 0;
    // With LOOKUP_EMPTY an empty name resolves to the starting point, here the working directory
    // /dir/sub, and empty is set to 1.
    ASSERT_EQ(user_path_at_empty(AT_FDCWD, e.uname(""), LOOKUP_EMPTY, &p, &empty), 0);
    EXPECT_EQ(p.dentry, sub.dentry);
    EXPECT_EQ(empty, 1);
    path_put(&p);
    // The same empty name without the flag is refused.
    EXPECT_EQ(user_path_at(AT_FDCWD, e.uname(""), 0, &p), -ENOENT);
  }
  // The working directory goes back to the root before sub is released.
  set_fs_pwd(&e.fsx, &e.fsx.root);
  path_put(&sub);
}

// Each link's body names the next one, and c41's body is dir/file, so ci needs 42 - i link
// traversals. c2 needs 40 and resolves; c1 needs 41 and gets E90 (ELOOP).
TEST_F(NameiTree, FortyLinksResolveTheFortyFirstLoopsAndNestedBodiesGrowTheStack) {
  // c1 -> c2 -> ... -> c40 -> dir/file
  for (int i = 1; i <= 41; i++) {
    std::string body = i == 41 ? "dir/file" : "c" + std::to_string(i + 1);
    e.make("/", ("c" + std::to_string(i)).c_str(), S_IFLNK, body.c_str());
  }
  EXPECT_EQ(e.walk("c2"), "file") << "40 links";
  EXPECT_EQ(e.walk("c1"), "E90") << "41 links";
  // With no LOOKUP_FOLLOW the final c2 is not followed, so no link is counted.
  EXPECT_EQ(e.walk("c2", 0), "c2");
  // n1 -> "n2/.", n2 -> "n3/.", n3 -> "dir/.": three links on the stack
  // at once before any body ends.
  e.make("/", "n3", S_IFLNK, "dir/.");
  e.make("/", "n2", S_IFLNK, "n3/.");
  e.make("/", "n1", S_IFLNK, "n2/.");
  EXPECT_EQ(e.walk("n1/file"), "file");
  EXPECT_EQ(e.walk("n1/sub/../file"), "file");
  // The test expects a failed allocation here to turn the nested walk into E12 (ENOMEM).
  host::fail_allocations(0, 1);
  EXPECT_EQ(e.walk("n1/file"), "E12") << "the 40-entry stack cannot be allocated";
  host::fail_allocations(0, 0);
}

// mroot is a second root dentry on the same superblock. held_mount gives it a mount record that is
// never linked into a mount tree.
TEST_F(NameiTree, DotDotStopsAtTheRootAndClimbsOutOfAMount) {
  // A second mount whose root sits on /dir/sub.
  dentry *mroot = d_make_root(e.new_node(nullptr, S_IFDIR | 0755));
  path on;
  ASSERT_EQ(kern_path("/dir/sub", 0, &on), 0);
  test::held_mount child(&e.sb, mroot);
  // parent and mp_dentry are what ".." uses to leave a mount root, so setting these two makes
  // /dir/sub the mount point.
  child.m.parent = &e.mount.m;
  child.m.mp_dentry = on.dentry;
  path croot = {child.vfs(), mroot};
  set_fs_pwd(&e.fsx, &croot);
  // From mroot, ".." crosses to /dir/sub in the parent mount and then steps up to /dir. "../../.."
  // stops at the root after the second step.
  EXPECT_EQ(e.walk(".."), "dir") << "from the mount's root to the mount point's parent";
  EXPECT_EQ(e.walk("../file"), "file");
  EXPECT_EQ(e.walk("../../.."), "/");
  // Chrooted into the mount: ".." stays there.
  set_fs_root(&e.fsx, &croot);
  path p;
  ASSERT_EQ(kern_path("/..", 0, &p), 0);
  EXPECT_EQ(p.dentry, mroot);
  EXPECT_EQ(p.mnt, child.vfs());
  path_put(&p);
  // Root and working directory return to the fixture's mount, so fsx holds nothing of child when
  // child is destroyed at the end of the scope.
  path top = {&e.mnt, e.root};
  set_fs_root(&e.fsx, &top);
  set_fs_pwd(&e.fsx, &top);
  path_put(&on);
  // Drops the reference that d_make_root returned.
  dput(mroot);
}

// With the sysctl on, following a link in a sticky, world-writable directory is allowed only for
// the link's owner, or when the directory's owner also owns the link.
TEST_F(NameiTree, ProtectedSymlinksInStickyWorldWritableDirectories) {
  // /tmp is sticky and world-writable, owned by user 0.
  dentry *tmp = e.make("/", "tmp", S_IFDIR | 01777);
  d_inode(tmp)->i_uid = KUIDT_INIT(0);
  // make runs with the fixture's default credentials, user 1000, so the link is owned by 1000.
  e.make("/tmp", "mine", S_IFLNK, "/dir/file");  // owned by 1000
  sysctl_protected_symlinks = 1;
  struct row {
    uid_t follower, dir_owner;
    const char *want;
  };
  const row rows[] = {
      {1000, 0, "file"},   // the link's owner
      {2000, 0, "E13"},    // another user: refused
      {2000, 1000, "file"},// the directory's owner owns the link
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.follower);
    // Only the directory's owner changes between rows. With owner 1000 it matches the link's
    // owner, and user 2000 may follow.
    d_inode(tmp)->i_uid = KUIDT_INIT(r.dir_owner);
    e.become(r.follower, r.follower, {});
    EXPECT_EQ(e.walk("/tmp/mine"), r.want);
    // When the final link is not followed the check never runs, so every caller gets the link
    // itself.
    EXPECT_EQ(e.walk("/tmp/mine", 0), "mine") << "not followed: no check";
  }
  // The global sysctl is cleared here because the fixture does not reset it. The walk then follows
  // freely.
  sysctl_protected_symlinks = 0;
  EXPECT_EQ(e.walk("/tmp/mine"), "file");
  // Back to the fixture's default credentials for the remaining teardown.
  e.become(1000, 1000, {});
}

// lookup_one_len is called with the parent inode locked. The lock is held around every locked
// lookup below.
TEST_F(NameiTree, LookupOneLenRefusesDotsSlashesAndNul) {
  path d;
  ASSERT_EQ(kern_path("/dir", 0, &d), 0);
  inode_lock(d_inode(d.dentry));
  // Each pair gives the length passed. "a\0b" with length 3 includes the NUL byte, and "" goes
  // with length 0. All five are refused with -EACCES.
  const std::pair<const char *, int> bad[] = {{"", 0}, {".", 1}, {"..", 2}, {"a/b", 3}, {"a\0b", 3}};
  for (auto [name, len] : bad) {
    SCOPED_TRACE(len);
    EXPECT_EQ(PTR_ERR(lookup_one_len(name, d.dentry, len)), -EACCES);
  }
  dentry *f = lookup_one_len("file", d.dentry, 4);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_TRUE(d_is_reg(f));
  dput(f);
  // An unknown name reaches the fixture's lookup op, which adds a null inode. The result is a
  // negative dentry, not an error.
  dentry *n = lookup_one_len("nothing", d.dentry, 7);
  ASSERT_FALSE(IS_ERR(n));
  EXPECT_TRUE(d_is_miss(n)) << "a negative dentry";
  dput(n);
  inode_unlock(d_inode(d.dentry));
  // Search permission on the base.
  e.become(2000, 2000, {});
  d_inode(d.dentry)->i_mode = S_IFDIR | 0700;
  EXPECT_EQ(PTR_ERR(lookup_one_len_unlocked("file", d.dentry, 4)), -EACCES);
  EXPECT_EQ(e.walk("/dir/file"), "E13");
  // Mode and credentials are restored before the path is released.
  d_inode(d.dentry)->i_mode = S_IFDIR | 0755;
  e.become(1000, 1000, {});
  path_put(&d);
}

// path_pts moves p from /dir/file to the "pts" entry in the same directory, or fails when there is
// none.
TEST_F(NameiTree, PathPtsMovesToTheEntryBesideTheNode) {
  path p;
  ASSERT_EQ(kern_path("/dir/file", 0, &p), 0);
  EXPECT_EQ(path_pts(&p), -ENOENT) << "no \"pts\" beside it";
  path_put(&p);
  dentry *pts = e.make("/dir", "pts", S_IFDIR | 0755);
  ASSERT_EQ(kern_path("/dir/file", 0, &p), 0);
  EXPECT_EQ(path_pts(&p), 0);
  EXPECT_EQ(p.dentry, pts);
  path_put(&p);
}

// ---- Permission ----------------------------------------------------------------------------

TEST_F(NameiTree, PermissionMatrix) {
  // Both inodes start with no permission bits. Each row replaces the bits and sets owner 1000 and
  // group 100, so two inodes serve every row.
  inode *f = d_inode(e.make("/", "perm", S_IFREG | 0));
  inode *dir = d_inode(e.make("/", "pdir", S_IFDIR | 0));
  constexpr int R = MAY_READ, W = MAY_WRITE, X = MAY_EXEC;
  struct row {
    const char *what;
    inode *ino;
    umode_t perm;
    uid_t uid;
    gid_t gid;
    std::initializer_list<int> caps;
    int mask;
    int want;
  };
  // The inode belongs to user 1000, group 100.
  const row rows[] = {
      {"owner bits", f, 0600, 1000, 1, {}, R | W, 0},
      {"owner lacks x", f, 0600, 1000, 1, {}, X, -EACCES},
      {"owner bits win over group", f, 0070, 1000, 100, {}, R, -EACCES},
      {"group bits", f, 0040, 2000, 100, {}, R, 0},
      {"group lacks w", f, 0040, 2000, 100, {}, W, -EACCES},
      {"other bits", f, 0004, 2000, 200, {}, R, 0},
      {"other lacks", f, 0040, 2000, 200, {}, R, -EACCES},
      {"override reads and writes", f, 0000, 0, 0, {CAP_DAC_OVERRIDE}, R | W, 0},
      {"override cannot exec a non-exec file", f, 0644, 0, 0, {CAP_DAC_OVERRIDE}, X, -EACCES},
      {"override execs with any x bit", f, 0001, 0, 0, {CAP_DAC_OVERRIDE}, X, 0},
      {"read-search reads", f, 0000, 2000, 200, {CAP_DAC_READ_SEARCH}, R, 0},
      {"read-search cannot write", f, 0000, 2000, 200, {CAP_DAC_READ_SEARCH}, W, -EACCES},
      {"read-search cannot exec", f, 0000, 2000, 200, {CAP_DAC_READ_SEARCH}, X, -EACCES},
      {"dir: override searches", dir, 0000, 0, 0, {CAP_DAC_OVERRIDE}, X | R | W, 0},
      {"dir: read-search searches", dir, 0000, 2000, 200, {CAP_DAC_READ_SEARCH}, X | R, 0},
      {"dir: read-search cannot write", dir, 0000, 2000, 200, {CAP_DAC_READ_SEARCH}, W | X, -EACCES},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The S_IFMT type bits are kept and everything else is replaced with the row's bits.
    r.ino->i_mode = static_cast<umode_t>((r.ino->i_mode & S_IFMT) | r.perm);
    r.ino->i_uid = KUIDT_INIT(1000);
    r.ino->i_gid = KGIDT_INIT(100);
    e.become(r.uid, r.gid, r.caps);
    // Example: "owner bits win over group". The caller is uid 1000, so the owner bits 0 apply and
    // the read is refused, even though gid 100 matches group bits 7.
    EXPECT_EQ(inode_permission(r.ino, r.mask), r.want);
  }
  // Write checks before the mode: invalid owner, immutable, read-only.
  e.become(0, 0, {CAP_DAC_OVERRIDE});
  f->i_mode = S_IFREG | 0666;
  // An unmapped owner blocks writes but not reads.
  f->i_uid = INVALID_UID;
  EXPECT_EQ(inode_permission(f, W), -EACCES) << "invalid owner, even for root";
  EXPECT_EQ(inode_permission(f, R), 0);
  f->i_uid = KUIDT_INIT(0);
  f->i_flags |= S_IMMUTABLE;
  EXPECT_EQ(inode_permission(f, W), -EPERM);
  f->i_flags &= ~S_IMMUTABLE;
  e.sb.s_flags |= SB_RDONLY;
  // A read-only superblock refuses writes to a regular file, while the character device below
  // stays writable.
  EXPECT_EQ(inode_permission(f, W), -EROFS);
  f->i_mode = S_IFCHR | 0666;
  EXPECT_EQ(inode_permission(f, W), 0) << "device nodes stay writable";
  e.sb.s_flags &= ~SB_RDONLY;
  f->i_mode = S_IFREG | 0666;
  // A permission slot decides instead of the mode bits.
  e.file_iops.permission = [](inode *, int) { return -EIO; };
  f->i_opflags &= ~IOP_FASTPERM;
  EXPECT_EQ(inode_permission(f, R), -EIO);
  e.file_iops.permission = nullptr;
  e.become(1000, 1000, {});
}

// In a sticky directory, an unlink succeeds only for the file's owner, the directory's owner, or a
// caller with CAP_FOWNER.
TEST_F(NameiTree, StickyDirectoriesLetOnlyOwnersDelete) {
  dentry *tmp = e.make("/", "tmp", S_IFDIR | 01777);
  d_inode(tmp)->i_uid = KUIDT_INIT(0);
  struct row {
    const char *what;
    uid_t file_owner, caller, dir_owner;
    std::initializer_list<int> caps;
    int want;
  };
  const row rows[] = {
      {"own file", 2000, 2000, 0, {}, 0},
      {"someone else's", 3000, 2000, 0, {}, -EPERM},
      {"directory owner", 3000, 2000, 2000, {}, 0},
      {"CAP_FOWNER", 3000, 2000, 0, {CAP_FOWNER}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // victim is recreated as user 1000 on every row because each row ends with it removed.
    e.become(1000, 1000, {});
    dentry *v = e.make("/tmp", "victim", S_IFREG | 0644);
    d_inode(v)->i_uid = KUIDT_INIT(r.file_owner);
    d_inode(tmp)->i_uid = KUIDT_INIT(r.dir_owner);
    e.become(r.caller, r.caller, r.caps);
    inode_lock(d_inode(tmp));
    EXPECT_EQ(vfs_unlink(d_inode(tmp), v, nullptr), r.want);
    inode_unlock(d_inode(tmp));
    // A refused unlink is followed by root with CAP_FOWNER removing victim, so the next row's make
    // finds the name free.
    if (r.want) {
      e.become(0, 0, {CAP_FOWNER});
      inode_lock(d_inode(tmp));
      EXPECT_EQ(vfs_unlink(d_inode(tmp), v, nullptr), 0);
      inode_unlock(d_inode(tmp));
    }
    EXPECT_EQ(e.walk("/tmp/victim"), "E2");
  }
  e.become(1000, 1000, {});
}

// ---- Name-space system calls ------------------------------------------------------------

class NameiCalls : public NameiTree {
 protected:
  // The calls below read every name from user memory. SetUp opens the scope after the tree is
  // built, and TearDown closes it before the fixture is destroyed.
  std::unique_ptr<host::user_thread_scope> scope;
  void SetUp() override {
    NameiTree::SetUp();
    scope = std::make_unique<host::user_thread_scope>(e.us);
  }
  void TearDown() override { scope.reset(); }
  // u writes at UNAME and u2 one page higher. A call taking two names needs both, because two u()
  // results would share one buffer.
  const char *u(const char *s) { return e.uname(s); }
  const char *u2(const char *s) { return e.uname(s, namei_env::UNAME + 0x1000); }
};

TEST_F(NameiCalls, MknodMkdirRmdirUnlink) {
  struct row {
    const char *what;
    long got, want;
  };
  auto mknod = [&](const char *n, umode_t m) { return sys_mknod(u(n), m, 0); };
  // The rows are evaluated in order as the array is built, so each call sees what the earlier ones
  // left. /plain, created in row three, is the target of the later mkdir, rmdir and unlink rows.
  const row rows[] = {
      {"mknod of a directory type", mknod("/d1", S_IFDIR | 0755), -EPERM},
      {"mknod of an unknown type", mknod("/d1", 0xE000 | 0644), -EINVAL},
      {"mknod type 0 makes a regular file", mknod("/plain", 0644), 0},
      {"mknod of a FIFO", mknod("/fifo", S_IFIFO | 0600), 0},
      {"mknod of a device without CAP_MKNOD", mknod("/dev0", S_IFCHR | 0600), -EPERM},
      {"mkdir over a name", sys_mkdir(u("/plain"), 0755), -EEXIST},
      {"mkdir with a trailing slash", sys_mkdir(u("/newdir/"), 0755), 0},
      {"create with a trailing slash", mknod("/newfile/", S_IFREG | 0644), -ENOENT},
      {"rmdir of .", sys_rmdir(u("/newdir/.")), -EINVAL},
      {"rmdir of ..", sys_rmdir(u("/newdir/..")), -ENOTEMPTY},
      {"rmdir of /", sys_rmdir(u("/")), -EBUSY},
      {"rmdir of a non-empty directory", sys_rmdir(u("/dir")), -ENOTEMPTY},
      {"rmdir of a file", sys_rmdir(u("/plain")), -ENOTDIR},
      {"unlink of a directory", sys_unlink(u("/newdir")), -EISDIR},
      {"unlink of a file with a trailing slash", sys_unlink(u("/plain/")), -ENOTDIR},
      {"unlink of a missing name", sys_unlink(u("/nothing")), -ENOENT},
      {"unlinkat with a bad flag", sys_unlinkat(AT_FDCWD, u("/plain"), 0x100), -EINVAL},
      {"unlink", sys_unlink(u("/plain")), 0},
      {"unlinkat removing a directory", sys_unlinkat(AT_FDCWD, u("/newdir"), AT_REMOVEDIR), 0},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(e.walk("/plain"), "E2");
  EXPECT_EQ(e.walk("/newdir"), "E2");
  EXPECT_EQ(e.walk("/fifo"), "fifo");
  // Created with the umask taken off.
  EXPECT_EQ(sys_mkdir(u("/masked"), 0777), 0);
  path p;
  ASSERT_EQ(kern_path("/masked", 0, &p), 0);
  // The fixture's umask 022 takes 0777 down to 0755.
  EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFDIR | 0755);
  path_put(&p);
  // mkdir of an existing name is -EEXIST even on a read-only mount.
  e.mnt.flags |= MNT_READONLY;
  EXPECT_EQ(sys_mkdir(u("/dir"), 0755), -EEXIST);
  EXPECT_EQ(sys_mkdir(u("/ro"), 0755), -EROFS);
  e.mnt.flags &= ~MNT_READONLY;
}

TEST_F(NameiCalls, SymlinkLinkReadlink) {
  EXPECT_EQ(sys_symlink(u(""), u2("/s")), -ENOENT) << "empty body";
  EXPECT_EQ(sys_symlink(u("dir/file"), u2("/s")), 0);
  EXPECT_EQ(e.walk("/s"), "file");
  path p;
  ASSERT_EQ(kern_path("/s", 0, &p), 0);
  // BUF lies in the second mapped page, past the short names u2 writes at its start.
  constexpr u32 BUF = namei_env::UNAME + 0x1800;
  // A 3-byte buffer receives "dir" with no terminator. The full body "dir/file" gives 8.
  EXPECT_EQ(vfs_readlink(p.dentry, reinterpret_cast<char *>(BUF), 3), 3) << "cut without a NUL";
  char got[16] = {};
  e.us.peek(BUF, got, 4);
  EXPECT_EQ(std::string(got, 3), "dir");
  EXPECT_EQ(vfs_readlink(p.dentry, reinterpret_cast<char *>(BUF), 64), 8);
  path_put(&p);
  ASSERT_EQ(kern_path("/dir", 0, &p), 0);
  EXPECT_EQ(vfs_readlink(p.dentry, reinterpret_cast<char *>(BUF), 64), -EINVAL) << "not a link";
  path_put(&p);

  // A page-cache body: a lock-free walk may use only a cached page.
  inode *pi = e.new_node(nullptr, S_IFLNK | 0777);
  delayed_call done = {};
  // The null dentry requests the lock-free mode. pi has no cached page, so the call returns
  // -ECHILD and asks the walk to retry.
  EXPECT_EQ(PTR_ERR(page_get_link(nullptr, pi, &done)), -ECHILD);
  iput(pi);

  // The fixture's link op raises i_nlink, which is why /dir/file counts 2 links below.
  EXPECT_EQ(sys_link(u("/dir/file"), u2("/hard")), 0);
  EXPECT_EQ(sys_link(u("/dir"), u2("/dirlink")), -EPERM) << "directories";
  EXPECT_EQ(sys_link(u("/dir/file"), u2("/hard")), -EEXIST);
  EXPECT_EQ(sys_linkat(AT_FDCWD, u("/dir/file"), AT_FDCWD, u2("/x"), 0x1), -EINVAL);
  EXPECT_EQ(sys_linkat(AT_FDCWD, u(""), AT_FDCWD, u2("/x"), AT_EMPTY_PATH), -ENOENT)
      << "the empty-path flag needs CAP_DAC_READ_SEARCH";
  // Protected hard links: another user's set-user-id file.
  inode *fi = nullptr;
  ASSERT_EQ(kern_path("/dir/file", 0, &p), 0);
  fi = d_inode(p.dentry);
  path_put(&p);
  EXPECT_EQ(fi->i_nlink, 2u);
  // A set-user-id file owned by 3000 cannot be hard-linked by user 1000. Once the bit is dropped,
  // the 0666 mode lets the caller read and write it, and the link succeeds.
  fi->i_mode = S_IFREG | 04666;
  fi->i_uid = KUIDT_INIT(3000);
  sysctl_protected_hardlinks = 1;
  EXPECT_EQ(sys_link(u("/dir/file"), u2("/hard2")), -EPERM);
  fi->i_mode = S_IFREG | 0666;
  EXPECT_EQ(sys_link(u("/dir/file"), u2("/hard2")), 0) << "a safe source";
  // The global and the inode's owner and mode are restored.
  sysctl_protected_hardlinks = 0;
  fi->i_uid = KUIDT_INIT(1000);
  fi->i_mode = S_IFREG | 0644;
}

TEST_F(NameiCalls, RenameRules) {
  e.make("/dir/sub", "deep", S_IFDIR | 0755);
  e.make("/", "other", S_IFREG | 0644);
  struct row {
    const char *what, *from, *to;
    unsigned flags;
    long want;
  };
  // The rows run in order against the state left by the ones above. The last two actually move
  // /other and deep, and renaming /file2 onto itself succeeds with nothing changed.
  const row rows[] = {
      {"a directory into its own child", "/dir", "/dir/sub/x", 0, -EINVAL},
      {"onto an ancestor of the source", "/dir/sub/deep", "/dir", 0, -ENOTEMPTY},
      {"exchange with an ancestor", "/dir/sub/deep", "/dir", RENAME_EXCHANGE, -EINVAL},
      {"no-replace onto a name", "/other", "/file2", RENAME_NOREPLACE, -EEXIST},
      {"exchange with a missing name", "/other", "/nothing", RENAME_EXCHANGE, -ENOENT},
      {"whiteout without CAP_MKNOD", "/other", "/nothing", RENAME_WHITEOUT, -EPERM},
      {"exchange with no-replace", "/other", "/file2", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
      {"unknown flag", "/other", "/file2", 0x8, -EINVAL},
      {"missing source", "/nothing", "/x", 0, -ENOENT},
      {"a file with a trailing slash", "/other/", "/x", 0, -ENOTDIR},
      {"onto a trailing slash", "/other", "/x/", 0, -ENOTDIR},
      {"the root", "/", "/x", 0, -EBUSY},
      {"onto ..", "/other", "/dir/..", 0, -EBUSY},
      {"a name onto a link to the same inode", "/file2", "/file2", 0, 0},
      {"a file", "/other", "/dir/moved", 0, 0},
      {"a directory over an empty one", "/dir/sub/deep", "/empty-target", 0, 0},
  };
  // empty-target is made before the loop so that the last row's directory rename has an empty
  // directory to replace.
  e.make("/", "empty-target", S_IFDIR | 0755);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sys_renameat2(AT_FDCWD, u(r.from), AT_FDCWD, u2(r.to), r.flags), r.want);
  }
  // After the rows, /other lives at /dir/moved and deep has taken the name /empty-target.
  EXPECT_EQ(e.walk("/other"), "E2");
  EXPECT_EQ(e.walk("/dir/moved"), "moved");
  EXPECT_EQ(e.walk("/dir/sub/deep"), "E2");
  EXPECT_EQ(e.walk("/empty-target"), "empty-target");
}

}  // namespace
