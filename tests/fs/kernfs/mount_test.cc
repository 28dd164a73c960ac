// Mounting the sysfs hierarchy: one superblock per tag, inodes made on
// lookup from the nodes, directory link counts, and a mode change that
// outlives the inode because it lives in the node.
#include <gtest/gtest.h>

#include "host/test.h"
#include "fs/fs_fixture.h"
#include "fs/sysfs/sysfs_fixture.h"
#include "kernel/wq_harness.h"

#include <varnu/dcache.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/sysfs.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Superblock records are freed by a work item after a grace period: the
// workqueues run, and every test lets them finish.
struct mount_env {
  host::machine m{1};
  wq_harness w{m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}}};
  sched_harness &h = w.h;
  fs_env fs{false};
  sysfs_env sys;
  mount_env() {
    fs.sb.s_flags &= ~SB_ACTIVE;
    unnamed_dev_start = 1;
  }
  ~mount_env() {
    ida_destroy(&unnamed_dev_ida);
    unnamed_dev_start = 1;
    host::rcu_grace_period();
    h.run_for(5 * MS);
  }
};

dentry *lookup(dentry *parent, const char *name) {
  dentry *d = d_alloc_name(parent, name);
  dentry *r = d_inode(parent)->i_op->lookup(d_inode(parent), d, 0);
  EXPECT_EQ(r, nullptr);
  return d;
}

ssize_t no_show(kobject *, kobj_attr *, char *) { return 0; }

TEST(KernfsMount, SuperblockPerTagInodesFromNodesAndModesInTheNode) {
  mount_env e;
  kobject *obj = kobject_create_and_add("obj", nullptr);
  kobject *subs[3];
  for (int i = 0; i < 3; i++) subs[i] = kobject_create_and_add(i == 0 ? "a" : i == 1 ? "b" : "c", obj);
  static kobj_attr files[5] = {{{"f0", 0644}, no_show, nullptr}, {{"f1", 0644}, no_show, nullptr},
                               {{"f2", 0644}, no_show, nullptr}, {{"f3", 0644}, no_show, nullptr},
                               {{"f4", 0644}, no_show, nullptr}};
  for (auto &f : files) ASSERT_EQ(sysfs_create_file(obj, &f.attr), 0);

  dentry *root = mount_fs(&sysfs_fs_type, SB_KERNMOUNT, "sysfs", nullptr);
  ASSERT_FALSE(IS_ERR(root));
  super_block *sb = root->d_sb;
  EXPECT_EQ(sb->s_magic, SYSFS_MAGIC);
  EXPECT_EQ(kernfs_root_from_sb(sb), sysfs_root);
  EXPECT_EQ(kernfs_node_from_dentry(root), sysfs_root_kn);
  EXPECT_TRUE(sb->s_iflags & SB_I_NODEV);

  // The same tag: the same superblock, reported as not new.
  bool fresh = true;
  dentry *again = kernfs_mount_ns(&sysfs_fs_type, SB_KERNMOUNT, sysfs_root, SYSFS_MAGIC, &fresh, nullptr);
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_FALSE(fresh);
  EXPECT_EQ(again->d_sb, sb);
  up_write(&sb->s_umount);
  dput(again);
  deactivate_super(sb);
  // Another tag: a superblock of its own.
  const void *tag = reinterpret_cast<void *>(0x5000);
  dentry *other = kernfs_mount_ns(&sysfs_fs_type, SB_KERNMOUNT, sysfs_root, SYSFS_MAGIC, &fresh, tag);
  ASSERT_FALSE(IS_ERR(other));
  EXPECT_TRUE(fresh);
  EXPECT_NE(other->d_sb, sb);
  EXPECT_EQ(kernfs_super_ns(other->d_sb), tag);
  super_block *osb = other->d_sb;
  EXPECT_EQ(kernfs_pin_sb(sysfs_root, tag), osb);
  deactivate_super(osb);  // the pin
  up_write(&osb->s_umount);
  dput(other);
  deactivate_super(osb);

  // Inodes come from the nodes: three subdirectories and five files give
  // a directory link count of 5; a text attribute is one page long.
  dentry *d = lookup(root, "obj");
  ASSERT_NE(d_inode(d), nullptr);
  EXPECT_EQ(d_inode(d)->i_nlink, 5u);
  EXPECT_EQ(d_inode(d)->i_mode, S_IFDIR | 0755);
  dentry *f = lookup(d, "f0");
  ASSERT_NE(d_inode(f), nullptr);
  EXPECT_EQ(d_inode(f)->i_size, 4096);
  EXPECT_EQ(d_inode(f)->i_fop, &kernfs_file_fops);
  dentry *missing = lookup(d, "nothing");
  EXPECT_EQ(d_inode(missing), nullptr);
  EXPECT_EQ(kernfs_dops.d_revalidate(missing, 0), 0) << "negative dentries are never trusted";
  EXPECT_EQ(kernfs_dops.d_revalidate(f, 0), 1);

  // A mode change is kept in the node: it survives the inode.
  iattr ia = {};
  ia.ia_valid = ATTR_MODE;
  ia.ia_mode = S_IFREG | 0600;
  EXPECT_EQ(kernfs_iop_setattr(f, &ia), 0);
  unsigned long ino_nr = d_inode(f)->i_ino;
  dput(f);
  dput(missing);
  shrink_dcache_sb(sb);
  EXPECT_EQ(ilookup(sb, ino_nr), nullptr) << "the inode is gone";
  f = lookup(d, "f0");
  EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0600);

  // Removed nodes fail revalidation.
  sysfs_remove_file(obj, &files[0].attr);
  EXPECT_EQ(kernfs_dops.d_revalidate(f, 0), 0);

  dput(f);
  dput(d);
  dput(root);
  deactivate_super(sb);
  for (kobject *s : subs) kobject_put(s);
  kobject_put(obj);
}

// Notifications before the work item runs collapse into one: one event
// count step for pollers and one pair of file-change events.
TEST(KernfsMount, NotificationsAreCoalescedUntilTheWorkRuns) {
  mount_env e;
  kobject *obj = kobject_create_and_add("obj", nullptr);
  static kobj_attr v = {{"v", 0644}, no_show, nullptr};
  ASSERT_EQ(sysfs_create_file(obj, &v.attr), 0);
  dentry *root = mount_fs(&sysfs_fs_type, SB_KERNMOUNT, "sysfs", nullptr);
  ASSERT_FALSE(IS_ERR(root));
  dentry *d = lookup(root, "obj");
  dentry *f = lookup(d, "v");
  file fl{};
  fl.f_inode = d_inode(f);
  fl.f_mode = FMODE_READ;
  ASSERT_EQ(kernfs_fop_open(d_inode(f), &fl), 0);
  kernfs_node *kn = kernfs_node_from_dentry(f);
  EXPECT_EQ(atomic_read(&kn->attr.open->event), 1);

  e.fs.calls.events.clear();
  sysfs_notify(obj, nullptr, "v");
  sysfs_notify(obj, nullptr, "v");
  sysfs_notify(obj, nullptr, "missing");  // ignored
  e.h.run_for(5 * MS);
  EXPECT_EQ(atomic_read(&kn->attr.open->event), 2);
  EXPECT_EQ(e.fs.calls.events, (std::vector<u32>{0x08000002, 0x2}));
  EXPECT_EQ(kernfs_fop_poll(&fl, nullptr), 0x4fu);

  // A directory cannot be notified.
  kernfs_notify(obj->sd);
  EXPECT_EQ(host::take_warnings().size(), 1u);

  kernfs_fop_release(d_inode(f), &fl);
  dput(f);
  dput(d);
  super_block *sb = root->d_sb;
  dput(root);
  deactivate_super(sb);
  kobject_put(obj);
}

}  // namespace
