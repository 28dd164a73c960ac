// Mount records: kernel mounts of ramfs, reference counting down to the
// teardown (at once, by task work, or by the delayed work of kernel
// threads), attaching on a mount point and finding it again, write access
// and the read-only handshake, mount ids, boot options and pins.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_env.h"

#include <varnu/fs_pin.h>
#include <varnu/fs_struct.h>
#include <varnu/nsproxy.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/ramfs.h>
#include <varnu/task_work.h>

#include "../../fs/mount.h"

namespace {

using namespace varnu;
using namespace varnu::test;


TEST(Mount, KernMountOfRamfsGivesADirectoryRootAndUnmountsWithTheLastReference) {
  mnt_env e;
  e.run([] {
    EXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -ENODEV);

    vfsmount *mnt = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_FALSE(is_mounted(mnt)) << "internal mounts are in no namespace";
    EXPECT_EQ(real_mount(mnt)->ns, MNT_NS_INTERNAL);
    EXPECT_TRUE(mnt->flags & MNT_INTERNAL);
    inode *root = d_inode(mnt->root);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(S_ISDIR(root->i_mode));
    EXPECT_EQ(root->i_mode & 07777, 0755);
    EXPECT_EQ(root->i_nlink, 2u);
    EXPECT_EQ(mnt->sb->s_magic, RAMFS_MAGIC);
    EXPECT_EQ(mnt->sb->s_blocksize, 4096ul);
    EXPECT_EQ(real_mount(mnt)->devname, std::string("ramfs"));
    super_block *sb = mnt->sb;
    EXPECT_EQ(atomic_read(&sb->s_active), 1);

    // Plain puts of the internal mount only count.
    mntput(mntget(mnt));
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), 1);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    kern_unmount(mnt);
  });
}

TEST(Mount, LastReferenceTearsDownAtOnceByTaskWorkOrByTheWorkqueue) {
  mnt_env e;
  e.run([] {
    // Internal (kernel-mount bit): torn down in the caller.
    vfsmount *a = mount_ramfs(nullptr, MS_KERNMOUNT);
    ASSERT_FALSE(IS_ERR(a));
    super_block *sa = a->sb;
    mntget(a);
    mntget(a);
    EXPECT_EQ(mnt_get_count(real_mount(a)), 3);
    mntput(a);
    mntput(a);
    EXPECT_EQ(atomic_read(&sa->s_active), 1) << "still referenced";
    EXPECT_FALSE(list_empty(&sa->s_mounts));
    mntput(a);
    EXPECT_EQ(atomic_read(&sa->s_active), 0) << "deactivated by the last put";

    // A mount still in a namespace is never torn down by a put.
    vfsmount *n = mount_ramfs();
    real_mount(n)->ns = MNT_NS_INTERNAL;
    mntput(n);
    EXPECT_EQ(mnt_get_count(real_mount(n)), 0);
    EXPECT_EQ(atomic_read(&n->sb->s_active), 1);
    real_mount(n)->ns = nullptr;
    mntget(n);

    // A user task's last put: the task finishes it before returning.
    vfsmount *b = mount_ramfs();
    super_block *sb = b->sb;
    current->flags &= ~PF_KTHREAD;
    mntput(b);
    EXPECT_TRUE(real_mount(b)->vfs.flags & MNT_DOOMED);
    EXPECT_EQ(atomic_read(&sb->s_active), 1) << "queued as task work";
    task_work_run();
    EXPECT_EQ(atomic_read(&sb->s_active), 0);
    current->flags |= PF_KTHREAD;

    // A kernel thread's last put goes to the workqueue, a tick later.
    mntput(n);
  });
  EXPECT_TRUE(e.w.in_task([] {}));
  e.w.h.run_for(5 * MS);
}

TEST(Mount, AttachFindDetachAndStacking) {
  mnt_env e;
  e.run([] {
    vfsmount *a = mount_ramfs();
    vfsmount *b = mount_ramfs();
    vfsmount *c = mount_ramfs();
    dentry *dir = make_dir(a->root, "mnt");
    path place{a, dir};
    EXPECT_EQ(lookup_mnt(&place), nullptr);
    EXPECT_FALSE(path_is_mountpoint(&place));

    // Attach b on a:/mnt the way the mount call does.
    path p = place;
    path_get(&p);
    mountpoint *mp = lock_mount(&p);
    ASSERT_FALSE(IS_ERR(mp));
    EXPECT_TRUE(path_equal(&p, &place)) << "nothing mounted yet";
    lock_mount_hash();
    mnt_set_mountpoint(real_mount(a), mp, real_mount(b));
    __attach_mnt(real_mount(b), real_mount(a));
    unlock_mount_hash();
    unlock_mount(mp);
    path_put(&p);
    EXPECT_TRUE(d_mountpoint(dir));
    EXPECT_TRUE(path_is_mountpoint(&place));
    EXPECT_EQ(real_mount(b)->parent, real_mount(a));
    EXPECT_EQ(mnt_get_count(real_mount(a)), 2) << "the child holds its parent";

    vfsmount *found = lookup_mnt(&place);
    EXPECT_EQ(found, b);
    EXPECT_EQ(mnt_get_count(real_mount(b)), 2) << "lookup_mnt takes a reference";
    mntput(found);

    // lock_mount on a covered place ends on top of what is there.
    p = place;
    path_get(&p);
    mp = lock_mount(&p);
    ASSERT_FALSE(IS_ERR(mp)) << PTR_ERR(mp);
    EXPECT_EQ(p.mnt, b);
    EXPECT_EQ(p.dentry, b->root);
    unlock_mount(mp);
    path_put(&p);
    EXPECT_FALSE(d_mountpoint(b->root)) << "the record went with its last user";

    // Two mounts on the same place: the last attached is found.
    read_seqlock_excl_mount();
    mountpoint *same = lookup_mountpoint(dir);
    read_sequnlock_excl_mount();
    ASSERT_NE(same, nullptr);
    lock_mount_hash();
    mnt_set_mountpoint(real_mount(a), same, real_mount(c));
    __attach_mnt(real_mount(c), real_mount(a));
    put_mountpoint(same);
    unlock_mount_hash();
    EXPECT_EQ(same->count, 2);
    found = lookup_mnt(&place);
    EXPECT_EQ(found, c);
    mntput(found);

    // Detach both: the parent and dentry references stay with the caller.
    for (vfsmount *child : {c, b}) {
      mount *m = real_mount(child);
      dentry *old = m->mp_dentry;
      mount *parent = m->parent;
      lock_mount_hash();
      unhash_mnt(m);
      unlock_mount_hash();
      dput(old);
      mntput(&parent->vfs);
      EXPECT_FALSE(mnt_has_parent(m));
    }
    EXPECT_FALSE(d_mountpoint(dir)) << "the mounted flag follows the record";
    EXPECT_EQ(lookup_mnt(&place), nullptr);
    EXPECT_EQ(mnt_get_count(real_mount(a)), 1);
    mntput(c);
    mntput(b);
    mntput(a);
  });
  e.w.h.run_for(5 * MS);
}

TEST(Mount, WriteAccessAndTheReadOnlyHandshake) {
  mnt_env e;
  e.run([] {
    vfsmount *mnt = mount_ramfs();
    super_block *sb = mnt->sb;
    struct c {
      const char *what;
      int mnt_flags;
      unsigned long sb_flags;
      int remounting;
      int result;
    };
    static constexpr c cases[] = {
        {"writable", 0, 0, 0, 0},
        {"read-only mount", MNT_READONLY, 0, 0, -EROFS},
        {"read-only superblock, writable mount", 0, SB_RDONLY, 0, -EROFS},
        {"read-only remount in progress", 0, 0, 1, -EROFS},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(k.what);
      mnt->flags = k.mnt_flags;
      sb->s_flags = (sb->s_flags & ~SB_RDONLY) | k.sb_flags;
      sb->s_readonly_remount = k.remounting;
      EXPECT_EQ(mnt_want_write(mnt), k.result);
      EXPECT_EQ(mnt_get_writers(real_mount(mnt)), k.result ? 0 : 1);
      if (!k.result) mnt_drop_write(mnt);
      EXPECT_EQ(mnt_clone_write(mnt), k.mnt_flags || k.sb_flags ? -EROFS : 0) << "no remount handshake";
      if (!k.mnt_flags && !k.sb_flags) __mnt_drop_write(mnt);
    }
    mnt->flags = 0;
    sb->s_flags &= ~SB_RDONLY;
    sb->s_readonly_remount = 0;

    // A writer refuses both read-only transitions; write-hold is cleared.
    ASSERT_EQ(mnt_want_write(mnt), 0);
    EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
    EXPECT_EQ(sb->s_readonly_remount, 0);
    EXPECT_EQ(mnt_make_readonly(real_mount(mnt)), -EBUSY);
    EXPECT_FALSE(mnt->flags & (MNT_WRITE_HOLD | MNT_READONLY));
    mnt_drop_write(mnt);

    // Inodes awaiting removal refuse too.
    atomic_inc(&sb->s_remove_count);
    EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY);
    atomic_dec(&sb->s_remove_count);

    EXPECT_EQ(sb_prepare_remount_readonly(sb), 0);
    EXPECT_EQ(sb->s_readonly_remount, 1);
    EXPECT_FALSE(mnt->flags & MNT_WRITE_HOLD);
    EXPECT_EQ(__mnt_want_write(mnt), -EROFS);
    sb->s_readonly_remount = 0;
    EXPECT_EQ(mnt_make_readonly(real_mount(mnt)), 0);
    EXPECT_TRUE(__mnt_is_readonly(mnt));
    mntput(mnt);
  });
  e.w.h.run_for(5 * MS);
}

TEST(Mount, IdsReuseTheLowestFreedAndBootOptionsSizeTheTables) {
  mnt_env e;
  e.run([] {
    std::vector<mount *> ms;
    for (int i = 0; i < 11; i++) ms.push_back(alloc_vfsmnt(nullptr));
    for (int i = 0; i < 11; i++) EXPECT_EQ(ms[i]->id, i);
    EXPECT_EQ(mnt_id_start, 11);
    mnt_free_id(ms[3]);
    free_vfsmnt(ms[3]);
    mount *again = alloc_vfsmnt("x");
    EXPECT_EQ(again->id, 3) << "the lowest freed id first";
    EXPECT_EQ(again->devname, std::string("x"));
    ms[3] = again;
    ms.push_back(alloc_vfsmnt(nullptr));
    EXPECT_EQ(ms.back()->id, 11);
    for (mount *m : ms) {
      mnt_free_id(m);
      free_vfsmnt(m);
    }
  });

  struct opt {
    const char *text;
    int ret;
    unsigned entries;
  };
  static constexpr opt opts[] = {{"0x400", 1, 1024}, {"2048", 1, 2048}, {"010", 1, 8}, {"", 0, 0}};
  for (const opt &o : opts) {
    SCOPED_TRACE(o.text);
    char buf[16];
    ::strcpy(buf, o.text);
    mhash_entries = mphash_entries = 0;
    EXPECT_EQ(set_mhash_entries(buf), o.ret);
    EXPECT_EQ(set_mphash_entries(buf), o.ret);
    EXPECT_EQ(mhash_entries, o.entries);
    EXPECT_EQ(mphash_entries, o.entries);
  }
  mhash_entries = mphash_entries = 0;
}

// --- Pins --------------------------------------------------------------------------------

struct counted_pin {
  fs_pin pin;
  int kills = 0;
};

TEST(Pins, KilledOnceFromEitherListAndEmptyListsReturnAtOnce) {
  mnt_env e;
  e.run([] {
    held_mount hm;
    hlist_anchor group{};
    static std::vector<counted_pin *> killed;
    killed.clear();
    counted_pin a, b;
    for (counted_pin *p : {&a, &b}) {
      init_fs_pin(&p->pin, [](fs_pin *pin) {
        auto *cp = container_of(pin, counted_pin, pin);
        cp->kills++;
        killed.push_back(cp);
        pin_remove(pin);
      });
    }
    mnt_pin_kill(&hm.m);
    group_pin_kill(&group);
    pin_insert_group(&a.pin, hm.vfs(), &group);
    pin_insert_group(&b.pin, hm.vfs(), nullptr);
    group_pin_kill(&group);
    EXPECT_EQ(a.kills, 1);
    EXPECT_EQ(b.kills, 0) << "not in the group";
    EXPECT_EQ(a.pin.done, 1);
    mnt_pin_kill(&hm.m);
    EXPECT_EQ(b.kills, 1);
    EXPECT_TRUE(hlist_empty(&hm.m.pins));
    // A second kill of a removed pin returns without calling it.
    rcu_read_lock();
    pin_kill(&a.pin);
    EXPECT_EQ(a.kills, 1);
    EXPECT_EQ(killed.size(), 2u);
  });
}

}  // namespace

// --- Namespaces ---------------------------------------------------------------------------

namespace varnu {
// Forgets the proc inode-number allocator (namespace numbers come from it).
void proc_reset_for_test();
}  // namespace varnu

namespace {

using namespace varnu;
using namespace varnu::test;

// Mounts `child` on parent:/name the way the mount call does, in the
// parent's namespace.
void attach_at(vfsmount *parent, dentry *place, vfsmount *child) {
  path p{parent, place};
  path_get(&p);
  mountpoint *mp = lock_mount(&p);
  ASSERT_FALSE(IS_ERR(mp));
  lock_mount_hash();
  mnt_set_mountpoint(real_mount(p.mnt), mp, real_mount(child));
  __attach_mnt(real_mount(child), real_mount(p.mnt));
  mnt_namespace *ns = real_mount(p.mnt)->ns;
  real_mount(child)->ns = ns;
  list_add_tail(&real_mount(child)->ns_node, &ns->list);
  ns->mounts++;
  touch_mnt_namespace(ns);
  unlock_mount_hash();
  unlock_mount(mp);
  path_put(&p);
}

TEST(MountNamespace, CreateCopyInstallAndTheLastPut) {
  mnt_env e;
  e.run([] {
    vfsmount *top = mount_ramfs();
    mnt_namespace *ns = create_mnt_ns(top);
    ASSERT_FALSE(IS_ERR(ns));
    EXPECT_EQ(ns->root, real_mount(top));
    EXPECT_EQ(ns->mounts, 1u);
    EXPECT_EQ(ns->ns.ops, &mntns_operations);
    EXPECT_STREQ(ns->ns.ops->name, "mnt");
    EXPECT_GE(ns->ns.inum, 0xF0000000u);
    EXPECT_TRUE(is_mounted(top));

    dentry *place = make_dir(top->root, "mnt");
    vfsmount *sub = mount_ramfs();
    u64 before = ns->event;
    attach_at(top, place, sub);
    EXPECT_GT(ns->event, before) << "a change of the tree is an event";
    EXPECT_EQ(ns->mounts, 2u);

    // Without the new-namespace flag: the same namespace, counted.
    EXPECT_EQ(copy_mnt_ns(0, ns, &init_user_ns, nullptr), ns);
    EXPECT_EQ(atomic_read(&ns->count), 2);
    put_mnt_ns(ns);

    // With it: an identical tree, newer, and the new task's root and
    // working directory on the copies.
    fs_struct fs{};
    fs.users = 1;
    spin_lock_init(&fs.lock);
    fs.root = {top, top->root};
    fs.pwd = {sub, sub->root};
    path_get(&fs.root);
    path_get(&fs.pwd);
    mnt_namespace *copy = copy_mnt_ns(0x20000, ns, &init_user_ns, &fs);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_GT(copy->seq, ns->seq);
    EXPECT_EQ(copy->mounts, 2u);
    mount *croot = copy->root;
    EXPECT_NE(croot, real_mount(top));
    EXPECT_EQ(croot->vfs.sb, top->sb);
    EXPECT_EQ(fs.root.mnt, &croot->vfs);
    path cplace{&croot->vfs, place};
    vfsmount *csub = lookup_mnt(&cplace);
    ASSERT_NE(csub, nullptr);
    EXPECT_EQ(csub->sb, sub->sb);
    EXPECT_EQ(real_mount(csub)->ns, copy);
    EXPECT_EQ(fs.pwd.mnt, csub);
    mntput(csub);
    EXPECT_EQ(atomic_read(&sub->sb->s_active), 2) << "each copy is an active user";

    // setns: refused while the filesystem context is shared; then the
    // root and working directory go to the namespace's topmost root.
    nsproxy proxy{};
    proxy.mnt_ns = copy;
    atomic_inc(&copy->count);
    fs_struct *saved = current->fs;
    nsproxy *saved_proxy = current->nsproxy;
    current->fs = &fs;
    current->nsproxy = &proxy;
    ns_core *got = mntns_get(current);
    ASSERT_EQ(got, &copy->ns);
    EXPECT_EQ(atomic_read(&copy->count), 3);
    EXPECT_EQ(mntns_owner(got), &init_user_ns);
    mntns_put(got);
    fs.users = 2;
    EXPECT_EQ(mntns_install(&proxy, &ns->ns), -EINVAL);
    fs.users = 1;
    EXPECT_EQ(mntns_install(&proxy, &ns->ns), 0);
    EXPECT_EQ(proxy.mnt_ns, ns);
    EXPECT_EQ(atomic_read(&copy->count), 1);
    current->fs = saved;
    current->nsproxy = saved_proxy;
    EXPECT_EQ(fs.root.mnt, top);
    EXPECT_TRUE(path_equal(&fs.root, &fs.pwd));
    EXPECT_EQ(fs.root.dentry, fs.root.mnt->root);
    path_put(&fs.root);
    path_put(&fs.pwd);
    put_mnt_ns(proxy.mnt_ns);

    // The last put of the copy unmounts its tree; the original stays.
    put_mnt_ns(copy);
    put_mnt_ns(ns);
  });
  e.w.h.run_for(5 * MS);
  // The numbers went back; the allocator keeps its spare layers.
  proc_reset_for_test();
}

}  // namespace
