// The mount, umount and pivot_root system calls on ramfs mounts in a
// namespace of their own: the flag words, new mounts, remounts, bind and
// recursive bind, moves, the per-namespace limit, unmounting (busy,
// detached, forced, expiring, shrinkable children, the caller's root),
// removal of mount points, pivot_root and automounts.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_tree_env.h"

#include <varnu/cred.h>
#include <varnu/namei.h>
#include <varnu/ramfs.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Runs fn without CAP_SYS_ADMIN.
template <typename F>
long unprivileged(F fn) {
  // The copy c lives in this stack frame, so current->cred points at a local only while fn runs;
  // saved is what every later caller must see again.
  const cred *saved = current->cred;
  cred c = *saved;
  // Only CAP_SYS_ADMIN is lowered, and only in the effective set; every other field of the copy
  // stays as it was, so a refusal can be put down to that one capability.
  cap_lower(c.cap_effective, CAP_SYS_ADMIN);
  current->cred = &c;
  long r = fn();
  // Restoring before the return matters because c goes out of scope here; leaving the pointer on
  // it would leave current->cred dangling.
  current->cred = saved;
  return r;
}

// Each case mounts a fresh ramfs on its own directory (/m0, /m1, ...) and checks the mount's low
// flag bits, the superblock's read-only bit, the device name and the owning namespace.
TEST(MountCall, FlagWordsBecomeMountFlags) {
  struct c {
    const char *what;
    unsigned long flags;
    int mnt_flags;  // the user-settable bits
    bool sb_ro;
  };
  // Example: the row with MS_STRICTATIME | MS_NOATIME expects no access-time bit at all, so
  // neither MNT_NOATIME nor the default MNT_RELATIME is left on the mount.
  static constexpr c cases[] = {
      {"plain: relatime", 0, MNT_RELATIME, false},
      {"magic upper half discarded", MS_MGC_VAL, MNT_RELATIME, false},
      {"noatime drops the default", MS_NOATIME, MNT_NOATIME, false},
      {"noatime and nodiratime", MS_NOATIME | MS_NODIRATIME, MNT_NOATIME | MNT_NODIRATIME, false},
      {"strictatime clears relatime", MS_STRICTATIME, 0, false},
      {"strictatime wins over noatime", MS_STRICTATIME | MS_NOATIME, 0, false},
      {"nosuid nodev noexec", MS_NOSUID | MS_NODEV | MS_NOEXEC, MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_RELATIME,
       false},
      {"read-only: mount and superblock", MS_RDONLY | MS_MGC_VAL, MNT_READONLY | MNT_RELATIME, true},
  };
  tree_env t;
  t.run([](tree_env &t) {
    int i = 0;
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      // A separate directory per case keeps the mounts from stacking on one another; i also counts
      // the mounts made, for the check after the loop.
      std::string dir = "/m" + std::to_string(i++);
      ASSERT_EQ(t.mkdir(dir.c_str()), 0);
      ASSERT_EQ(t.mount("none", dir.c_str(), "ramfs", k.flags), 0);
      mount *m = t.mnt_at(dir.c_str());
      // The mask keeps only the low seven bits of the mount flags, so any higher bits the mount
      // carries do not enter the comparison.
      EXPECT_EQ(m->vfs.flags & 0x7f, k.mnt_flags);
      EXPECT_EQ(!!(m->vfs.sb->s_flags & SB_RDONLY), k.sb_ro);
      EXPECT_STREQ(m->devname, "none");
      EXPECT_EQ(m->ns, t.ns);
    }
    // After the loop i equals the number of cases, 8, so the namespace must hold its root mount
    // plus one per case: 9.
    EXPECT_EQ(t.ns->mounts, 1u + i);
  });
}

// The cases run in order on one mount, each starting from the flags the previous row left, so
// reordering rows changes what the later rows expect.
TEST(MountCall, RemountKeepsAccessTimesAndBindRemountChangesOnlyTheMount) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(t.mkdir("/r"), 0);
    // The mount starts as noatime and nosuid; the first remount row expects only MNT_NOATIME, so a
    // plain remount keeps the access-time mode but drops nosuid.
    ASSERT_EQ(t.mount("r", "/r", "ramfs", MS_NOATIME | MS_NOSUID), 0);
    mount *m = t.mnt_at("/r");
    super_block *sb = m->vfs.sb;
    ASSERT_EQ(t.mkdir("/r/sub"), 0);
    struct c {
      const char *what;
      const char *dir;
      unsigned long flags;
      long ret;
      int mnt_flags;
      bool sb_ro;
    };
    static constexpr c cases[] = {
        {"no access-time flag: kept", "/r", MS_REMOUNT, 0, MNT_NOATIME, false},
        {"named: replaced", "/r", MS_REMOUNT | MS_RELATIME | MS_NODEV, 0, MNT_RELATIME | MNT_NODEV, false},
        {"bind read-only: the mount only", "/r", MS_REMOUNT | MS_BIND | MS_RDONLY, 0, MNT_RELATIME | MNT_READONLY,
         false},
        {"bind writable again", "/r", MS_REMOUNT | MS_BIND, 0, MNT_RELATIME, false},
        {"read-only: the superblock too", "/r", MS_REMOUNT | MS_RDONLY, 0, MNT_RELATIME | MNT_READONLY, true},
        {"writable again", "/r", MS_REMOUNT, 0, MNT_RELATIME, false},
        {"not the root of the mount", "/r/sub", MS_REMOUNT | MS_RDONLY, -EINVAL, MNT_RELATIME, false},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      // Remounts pass no source and no type; only the directory and the flags steer the call.
      EXPECT_EQ(t.mount(nullptr, k.dir, nullptr, k.flags), k.ret);
      EXPECT_EQ(m->vfs.flags & 0x7f, k.mnt_flags);
      EXPECT_EQ(!!(sb->s_flags & SB_RDONLY), k.sb_ro);
    }

    // A writer refuses the bind remount read-only; the mount stays
    // writable and the superblock untouched.
    ASSERT_EQ(mnt_want_write(&m->vfs), 0);
    // With a writer held, the bind remount and the superblock remount to read-only both fail with
    // -EBUSY, and the checks that follow show neither the mount nor the superblock was left
    // changed.
    EXPECT_EQ(t.mount(nullptr, "/r", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
    EXPECT_FALSE(__mnt_is_readonly(&m->vfs));
    EXPECT_EQ(t.mount(nullptr, "/r", nullptr, MS_REMOUNT | MS_RDONLY), -EBUSY);
    EXPECT_FALSE(sb->s_flags & SB_RDONLY);
    // This balances the mnt_want_write above; without it the mount would keep a writer.
    mnt_drop_write(&m->vfs);

    // Without CAP_SYS_ADMIN nothing is allowed.
    EXPECT_EQ(unprivileged([&] { return t.mount(nullptr, "/r", nullptr, MS_REMOUNT); }), -EPERM);
  });
}

// Each refusal row is compared with a listing of the tree taken before the loop, so a refused call
// must leave no mount behind.
TEST(MountCall, RefusalsOfNewMountsBindsMovesAndTypeChanges) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/a", "/b", "/u", "/f"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("a", "/a", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/a/in"), 0);
    ASSERT_EQ(t.mount("u", "/u", "ramfs", 0), 0);
    // Making /u unbindable here is what the unbindable-bind row relies on.
    ASSERT_EQ(t.mount(nullptr, "/u", nullptr, MS_UNBINDABLE), 0);
    struct c {
      const char *what;
      const char *src, *dir, *type;
      unsigned long flags;
      long ret;
    };
    static const c cases[] = {
        {"no type", "x", "/b", nullptr, 0, -EINVAL},
        {"unknown type", "x", "/b", "nofs", 0, -ENODEV},
        {"no such place", "x", "/nope", "ramfs", 0, -ENOENT},
        {"type change with read-only", nullptr, "/a", nullptr, MS_PRIVATE | MS_RDONLY, -EINVAL},
        {"two types at once", nullptr, "/a", nullptr, MS_PRIVATE | MS_SHARED, -EINVAL},
        {"type change below a mount's root", nullptr, "/a/in", nullptr, MS_SHARED, -EINVAL},
        {"bind without a source", "", "/b", nullptr, MS_BIND, -EINVAL},
        {"bind of an unbindable mount", "/u", "/b", nullptr, MS_BIND, -EINVAL},
        {"move without a source", nullptr, "/b", nullptr, MS_MOVE, -EINVAL},
        {"move of a place that is no mount's root", "/a/in", "/b", nullptr, MS_MOVE, -EINVAL},
        {"move of the namespace root", "/", "/b", nullptr, MS_MOVE, -EINVAL},
        {"move into its own subtree", "/a", "/a/in", nullptr, MS_MOVE, -ELOOP},
    };
    std::string before = t.tree();
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(t.mount(k.src, k.dir, k.type, k.flags), k.ret);
      EXPECT_EQ(t.tree(), before);
    }
    // Apart from the lowered capability this is a valid new mount, so the -EPERM comes from the
    // privilege check.
    EXPECT_EQ(unprivileged([&] { return t.mount("x", "/b", "ramfs", 0); }), -EPERM);

    // A parent that is shared may not lose a child by a move.
    ASSERT_EQ(t.mount("f", "/f", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/f/c"), 0);
    ASSERT_EQ(t.mount("c", "/f/c", "ramfs", 0), 0);
    // /f is made shared after its child /f/c is mounted; moving that child out from under it is
    // then refused with -EINVAL.
    ASSERT_EQ(t.mount(nullptr, "/f", nullptr, MS_SHARED), 0);
    EXPECT_EQ(t.mount("/f/c", "/b", nullptr, MS_MOVE), -EINVAL);

    // The same superblock on its own root: refused by the attach.
    path p = t.at("/a");
    // clone_mnt gives a second mount of /a's superblock at the same root; adding it at that very
    // root is refused by do_add_mount with -EBUSY, and the clone and the path reference are then
    // dropped.
    mount *same = clone_mnt(real_mount(p.mnt), p.dentry, 0);
    ASSERT_FALSE(IS_ERR(same));
    EXPECT_EQ(do_add_mount(same, &p, 0), -EBUSY);
    mntput(&same->vfs);
    path_put(&p);
  });
}

TEST(MountCall, BindRecursiveBindMoveAndStacking) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/src", "/b1", "/b2", "/m"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("src", "/src", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/src/dir"), 0);
    ASSERT_EQ(t.mkdir("/src/dir/in"), 0);
    ASSERT_EQ(t.mount("in", "/src/dir/in", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/src/dir/in/x"), 0);

    // A bind shows the subdirectory; its children stay behind.
    ASSERT_EQ(t.mount("/src/dir", "/b1", nullptr, MS_BIND), 0);
    mount *b1 = t.mnt_at("/b1");
    EXPECT_EQ(b1->vfs.sb, t.mnt_at("/src")->vfs.sb);
    EXPECT_STREQ(reinterpret_cast<const char *>(b1->vfs.root->d_name.name), "dir");
    EXPECT_STREQ(b1->devname, "src") << "a bind keeps the device name";
    EXPECT_EQ(t.mnt_at("/b1/in"), b1);

    // A recursive bind copies them.
    ASSERT_EQ(t.mount("/src/dir", "/b2", nullptr, MS_BIND | MS_REC), 0);
    EXPECT_EQ(t.mnt_at("/b2/in")->vfs.sb, t.mnt_at("/src/dir/in")->vfs.sb);
    EXPECT_NE(t.mnt_at("/b2/in"), t.mnt_at("/src/dir/in"));
    EXPECT_EQ(t.tree(), "/, /src, /src/dir/in, /b1, /b2, /b2/in");

    // A move takes the subtree along; a move is never counted.
    sysctl_mount_max = t.ns->mounts;
    EXPECT_EQ(t.mount("x", "/m", "ramfs", 0), -ENOSPC);
    ASSERT_EQ(t.mount("/b2", "/m", nullptr, MS_MOVE), 0);
    EXPECT_EQ(t.tree(), "/, /src, /src/dir/in, /b1, /m, /m/in");
    // /m/in/x lies inside the subtree just moved to /m, so moving /m there would put it below
    // itself.
    EXPECT_EQ(t.mount("/m", "/m/in/x", nullptr, MS_MOVE), -ELOOP);
    // A large limit again, so the later mounts in this test are not held back by it.
    sysctl_mount_max = 100000;

    // Mounting on a covered place goes on top of the topmost mount.
    ASSERT_EQ(t.mount("top", "/b1", "ramfs", 0), 0);
    mount *top = t.mnt_at("/b1");
    EXPECT_EQ(top->parent, b1);
    EXPECT_EQ(top->mp_dentry, b1->vfs.root);
    EXPECT_EQ(t.umount("/b1"), 0);
    EXPECT_EQ(t.mnt_at("/b1"), b1);
    EXPECT_EQ(t.tree(), "/, /src, /src/dir/in, /b1, /m, /m/in");
  });
}

// count_mounts works on a scratch namespace n with chosen counts; the tree is /a with its child
// (two mounts) or /a/c alone (one).
TEST(MountCall, MountMaxCountsWholeTreesAndItsEdges) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(t.mkdir("/a"), 0);
    ASSERT_EQ(t.mkdir("/b"), 0);
    ASSERT_EQ(t.mount("a", "/a", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/a/c"), 0);
    ASSERT_EQ(t.mount("c", "/a/c", "ramfs", 0), 0);
    EXPECT_EQ(t.ns->mounts, 3u);
    struct c {
      unsigned max, mounts, pending, tree;
      int ret;
    };
    // Traced: {5,3,0,2}: 3+0+2 = 5, within the limit, so it succeeds and pending becomes 2;
    // {4,3,0,2}: 5 > 4 gives -ENOSPC; {5,3,2,1}: 6 > 5. In the last row 0xffffffff+2+1 wraps to 2
    // in 32 bits, and the row still expects -ENOSPC.
    static constexpr c cases[] = {
        {5, 3, 0, 2, 0},  {4, 3, 0, 2, -ENOSPC},          {5, 3, 1, 1, 0},
        {5, 3, 2, 1, -ENOSPC}, {5, 0xffffffffu, 2, 1, -ENOSPC},  // the sum wraps
    };
    mount *a = t.mnt_at("/a");
    for (const c &k : cases) {
      SCOPED_TRACE(k.max);
      mnt_namespace n{};
      n.mounts = k.mounts;
      n.pending_mounts = k.pending;
      sysctl_mount_max = k.max;
      mount *tree = k.tree == 2 ? a : t.mnt_at("/a/c");
      EXPECT_EQ(count_mounts(&n, tree), k.ret);
      // On success pending_mounts grows by the size of the tree; on refusal it is left as it was.
      EXPECT_EQ(n.pending_mounts, k.ret ? k.pending : k.pending + k.tree);
    }
    // A recursive bind of two mounts does not fit in one place left.
    sysctl_mount_max = 4;
    EXPECT_EQ(t.mount("/a", "/b", nullptr, MS_BIND | MS_REC), -ENOSPC);
    EXPECT_EQ(t.ns->pending_mounts, 0u);
    EXPECT_EQ(t.mount("/a", "/b", nullptr, MS_BIND), 0);
    EXPECT_EQ(t.ns->mounts, 4u);
  });
}

// A ramfs that takes subtypes ("subfs.<name>").
fs_type subfs_type = {
    .name = "subfs",
    .fs_flags = FS_HAS_SUBTYPE,
    .mount = [](fs_type *type, int flags, const char *, void *data) {
      // A subfs superblock is filled by ramfs_fill_super, and the device name argument is ignored.
      return mount_nodev(type, flags, data, ramfs_fill_super);
    },
    .kill_sb = [](super_block *sb) { ramfs_fs_type.kill_sb(sb); },
};

// Expected: "subfs.fuse" mounts with subtype "fuse", a type ending in a bare dot is refused with
// -EINVAL, and a dotted name on ramfs gives -ENODEV.
TEST(MountCall, SubtypesAndTheOptionPage) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(register_filesystem(&subfs_type), 0);
    struct c {
      const char *type;
      long ret;
      const char *subtype;
    };
    static constexpr c cases[] = {
        {"subfs.fuse", 0, "fuse"},
        {"subfs", 0, ""},
        {"subfs.", -EINVAL, nullptr},
        {"ramfs.x", -ENODEV, nullptr},
    };
    int i = 0;
    for (const c &k : cases) {
      SCOPED_TRACE(k.type);
      std::string dir = "/s" + std::to_string(i++);
      ASSERT_EQ(t.mkdir(dir.c_str()), 0);
      EXPECT_EQ(t.mount("x", dir.c_str(), k.type, 0), k.ret);
      mount *m = t.mnt_at(dir.c_str());
      // After a refusal nothing is mounted on the directory, so mnt_at finds the namespace's root
      // mount.
      if (k.subtype) {
        ASSERT_NE(m, t.ns->root);
        EXPECT_STREQ(m->vfs.sb->s_subtype, k.subtype);
      } else {
        EXPECT_EQ(m, t.ns->root) << "nothing mounted";
      }
    }
    // Only /s0 and /s1 got mounts; the refused rows left their directories bare.
    EXPECT_EQ(t.umount("/s0"), 0);
    EXPECT_EQ(t.umount("/s1"), 0);

    // The option page: what can be read up to a page, the rest zeroed;
    // nothing readable is a fault.
    u32 end = tree_env::UBASE + 0x4000;  // the first unmapped byte
    t.us.poke_string(end - 4, "abc");
    // copy_mount_options copies up to a page from user memory; only the four bytes before the
    // unmapped end can be read here, so the page holds "abc" and zeros from byte 4 to byte 4095.
    auto *page = static_cast<char *>(copy_mount_options(reinterpret_cast<void *>(static_cast<uintptr_t>(end - 4))));
    ASSERT_FALSE(IS_ERR(page));
    EXPECT_STREQ(page, "abc");
    for (int b = 4; b < 4096; b++) ASSERT_EQ(page[b], 0) << b;
    kfree(page);
    // None of these addresses has a readable byte at its start, so each copy fails with -EFAULT
    // instead of returning a partly filled page.
    for (u32 bad : {end, 0x7ffffffcu, 0x80000000u}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(PTR_ERR(copy_mount_options(reinterpret_cast<void *>(static_cast<uintptr_t>(bad)))), -EFAULT);
    }
    // A null user pointer gives a null page, not an error.
    EXPECT_EQ(copy_mount_options(nullptr), nullptr);
    EXPECT_EQ(unregister_filesystem(&subfs_type), 0);
  });
}

TEST(Umount, BusyDetachedExpiringForcedAndTheRoot) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/a", "/p", "/e", "/plain"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("a", "/a", "ramfs", 0), 0);
    struct c {
      const char *what;
      const char *dir;
      int flags;
      long ret;
    };
    // Each of these rows is refused before any mount changes, so /a stays mounted for the steps
    // below.
    static constexpr c cases[] = {
        {"unknown flag", "/a", 16, -EINVAL},
        {"negative flags", "/a", -1, -EINVAL},
        {"no mount there", "/plain", 0, -EINVAL},
        {"no such name", "/nope", 0, -ENOENT},
        {"expire with detach", "/a", MNT_EXPIRE | MNT_DETACH, -EINVAL},
        {"expire with force", "/a", MNT_EXPIRE | MNT_FORCE, -EINVAL},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(t.umount(k.dir, k.flags), k.ret);
    }
    EXPECT_EQ(unprivileged([&] { return t.umount("/a"); }), -EPERM);

    // Busy while someone holds it; detached at once, finished later.
    mount *a = t.mnt_at("/a");
    super_block *sb = a->vfs.sb;
    // The extra reference makes /a busy for plain, expiring and forced unmounts, while MNT_DETACH
    // still succeeds: the mount leaves the tree and its namespace, and the superblock stays active
    // until the held reference is put.
    vfsmount *held = mntget(&a->vfs);
    EXPECT_EQ(t.umount("/a"), -EBUSY);
    EXPECT_EQ(t.umount("/a", MNT_EXPIRE), -EBUSY);
    EXPECT_EQ(t.umount("/a", MNT_FORCE), -EBUSY);
    EXPECT_EQ(t.umount("/a", MNT_DETACH), 0);
    EXPECT_EQ(t.tree(), "/");
    EXPECT_EQ(a->ns, nullptr);
    EXPECT_FALSE(mnt_has_parent(a));
    EXPECT_EQ(atomic_read(&sb->s_active), 1) << "alive while held";
    mntput(held);

    // A parent with a child is busy, unless the child is an idle automount.
    ASSERT_EQ(t.mount("p", "/p", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/p/c"), 0);
    ASSERT_EQ(t.mount("c", "/p/c", "ramfs", 0), 0);
    EXPECT_EQ(t.umount("/p"), -EBUSY);
    // Once the child is marked MNT_SHRINKABLE, unmounting the parent succeeds and takes the child
    // with it.
    t.mnt_at("/p/c")->vfs.flags |= MNT_SHRINKABLE;
    EXPECT_EQ(t.umount("/p"), 0);
    EXPECT_EQ(t.tree(), "/");

    // Expiry: the first call marks, the second unmounts, any use in
    // between starts over.
    ASSERT_EQ(t.mount("e", "/e", "ramfs", 0), 0);
    // The first MNT_EXPIRE call only marks and returns -EAGAIN; the get and put pair that follows
    // counts as a use and clears the mark, so the next call marks again and only the third
    // unmounts.
    EXPECT_EQ(t.umount("/e", MNT_EXPIRE), -EAGAIN);
    mntput(mntget(&t.mnt_at("/e")->vfs));
    EXPECT_EQ(t.umount("/e", MNT_EXPIRE), -EAGAIN);
    EXPECT_EQ(t.umount("/e", MNT_EXPIRE), 0);
    EXPECT_EQ(t.tree(), "/");

    // The caller's root is only made read-only.
    EXPECT_EQ(t.umount("/"), 0);
    EXPECT_TRUE(t.ns->root->vfs.sb->s_flags & SB_RDONLY);
    EXPECT_EQ(t.tree(), "/");
  });
}

TEST(Umount, LazyUnmountKeepsLockedChildrenAndRemovedPlacesUnmount) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(t.mkdir("/l"), 0);
    ASSERT_EQ(t.mount("l", "/l", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/l/x"), 0);
    ASSERT_EQ(t.mkdir("/l/y"), 0);
    ASSERT_EQ(t.mount("x", "/l/x", "ramfs", 0), 0);
    ASSERT_EQ(t.mount("y", "/l/y", "ramfs", 0), 0);
    mount *l = t.mnt_at("/l");
    mount *x = t.mnt_at("/l/x");
    mount *y = t.mnt_at("/l/y");
    // Only x is locked to its parent; after the lazy unmount of /l, x stays on the detached l
    // while the unlocked y is cut loose.
    x->vfs.flags |= MNT_LOCKED;
    // Holding l keeps it alive after the detach, so its children can still be inspected.
    vfsmount *held = mntget(&l->vfs);
    EXPECT_EQ(t.umount("/l", MNT_DETACH), 0);
    EXPECT_EQ(t.tree(), "/");
    EXPECT_EQ(x->parent, l) << "a locked child stays on its detached parent";
    EXPECT_FALSE(mnt_has_parent(y)) << "an unlocked one is disconnected";
    mntput(held);

    // A directory that goes away takes what is mounted on it along.
    ASSERT_EQ(t.mkdir("/gone"), 0);
    ASSERT_EQ(t.mount("g", "/gone", "ramfs", 0), 0);
    path p = t.at("/");
    dentry *d = lookup_one_len_unlocked("gone", p.dentry, 4);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_TRUE(d_mountpoint(d));
    // Called directly on the dentry, in place of removing the directory: afterwards it is no
    // longer a mount point and /gone has left the tree.
    __detach_mounts(d);
    EXPECT_FALSE(d_mountpoint(d));
    EXPECT_EQ(t.tree(), "/");
    dput(d);
    path_put(&p);
  });
}

TEST(PivotRoot, RefusalsAndTheSwap) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(t.mkdir("/jail"), 0);
    ASSERT_EQ(t.mount("jail", "/jail", "ramfs", 0), 0);
    for (const char *d : {"/jail/new", "/jail/o", "/jail/plain", "/jail/plain/old"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("new", "/jail/new", "ramfs", 0), 0);
    ASSERT_EQ(t.mount("o", "/jail/o", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/jail/new/old"), 0);
    mount *jail = t.mnt_at("/jail");
    mount *newm = t.mnt_at("/jail/new");
    path jroot{&jail->vfs, jail->vfs.root};
    // With root and working directory on the jail mount, the paths below resolve inside it; "/new"
    // means /jail/new.
    set_fs_root(current->fs, &jroot);
    set_fs_pwd(current->fs, &jroot);

    struct c {
      const char *what;
      const char *new_root, *put_old;
      long ret;
    };
    static constexpr c cases[] = {
        {"new root is no mount's root", "/new/old", "/new/old", -EINVAL},
        {"new root inside the root mount", "/plain", "/plain/old", -EBUSY},
        {"put_old outside the new root", "/new", "/o", -EINVAL},
        {"new root is the current root's mount", "/", "/new/old", -EBUSY},
        {"no such directory", "/new", "/new/none", -ENOENT},
    };
    // Each row must fail and leave the caller's root on the jail mount.
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(t.pivot(k.new_root, k.put_old), k.ret);
      EXPECT_EQ(current->fs->root.mnt, &jail->vfs);
    }
    EXPECT_EQ(unprivileged([&] { return t.pivot("/new", "/new/old"); }), -EPERM);

    // (The harness's tasks are on no process list, so the roots of tasks
    // are not moved here; the tree is.)
    ASSERT_EQ(t.pivot("/new", "/new/old"), 0);
    EXPECT_EQ(tree_env::where(newm), "/jail");
    EXPECT_EQ(tree_env::where(jail), "/jail/old");
    EXPECT_EQ(t.tree(), "/, /jail/old, /jail, /jail/old/o");
  });
}

TEST(Automount, FinishAttachesShrinkableAndRefusesItself) {
  tree_env t;
  t.run([](tree_env &t) {
    ASSERT_EQ(t.mkdir("/auto"), 0);
    path p = t.at("/auto");
    // The extra reference is the one put later as the walker's reference.
    vfsmount *m = mount_ramfs();
    mntget(m);
    list_link expiry;
    list_init(&expiry);
    // Putting the mount on this local expiry list is what lets mark_mounts_for_expiry reach it
    // below.
    mnt_set_expiry(m, &expiry);
    ASSERT_EQ(finish_automount(m, &p), 0);
    EXPECT_TRUE(m->flags & MNT_SHRINKABLE);
    EXPECT_EQ(real_mount(m)->parent, real_mount(p.mnt));
    // Both checks report 1 while only the expected references exist; one more reference, user,
    // makes may_umount_tree return 0.
    EXPECT_EQ(may_umount_tree(m), 1);
    EXPECT_EQ(may_umount(m), 1);
    vfsmount *user = mntget(m);
    EXPECT_EQ(may_umount_tree(m), 0);
    mntput(user);
    mntput(m);  // the walker's reference

    // Expiry: the first pass marks, the second unmounts.
    mark_mounts_for_expiry(&expiry);
    EXPECT_EQ(t.tree(), "/, /auto");
    mark_mounts_for_expiry(&expiry);
    EXPECT_EQ(t.tree(), "/");
    EXPECT_TRUE(list_empty(&expiry));

    // Onto itself: -ELOOP and nothing left behind.
    path root = t.at("/");
    // A private clone of the root mount is attached at its own root; finish_automount refuses that
    // with -ELOOP and the tree stays "/".
    path self{clone_private_mount(&root), root.dentry};
    ASSERT_FALSE(IS_ERR(self.mnt));
    mntget(self.mnt);
    EXPECT_EQ(finish_automount(self.mnt, &root), -ELOOP);
    EXPECT_EQ(t.tree(), "/");
    path_put(&root);
    path_put(&p);
  });
}

}  // namespace
