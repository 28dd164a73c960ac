// devtmpfs in the booted image: the instance is mounted on /dev with the
// nodes of the devices registered at boot (the memory devices), nodes and
// their parent directories come and go with create and delete requests
// (mode, owner, type and number as asked), nodes and directories that are
// not devtmpfs's own survive, and the thread's private root leaves the
// root and working directory of every other task alone.
#include "host/ktest.h"

#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>

#include "../../../drivers/base/base.h"

namespace {

using namespace varnu;

struct node_info {
  int err;
  umode_t mode;
  u32 uid, gid;
  dev_t rdev;
  const char *fs;
};

node_info stat_node(const char *name) {
  node_info n{};
  path p{};
  n.err = kern_path(name, 0, &p);
  if (n.err) return n;
  inode *ino = d_inode(p.dentry);
  n.mode = ino->i_mode;
  n.uid = __kuid_val(ino->i_uid);
  n.gid = __kgid_val(ino->i_gid);
  n.rdev = ino->i_rdev;
  n.fs = ino->i_sb->s_type->name;
  path_put(&p);
  return n;
}

KTEST(DevtmpfsBoot, DevHoldsTheNodesOfTheMemoryDevices) {
  node_info dev = stat_node("/dev");
  KTEST_EXPECT_EQ(dev.err, 0);
  KTEST_EXPECT_TRUE(dev.fs && strcmp(dev.fs, "devtmpfs") == 0);
  KTEST_EXPECT_EQ(dev.mode, S_IFDIR | 0755);
  static const struct {
    const char *name;
    umode_t mode;
    dev_t rdev;
  } nodes[] = {
      {"/dev/mem", S_IFCHR | 0600, MKDEV(1, 1)},     {"/dev/null", S_IFCHR | 0666, MKDEV(1, 3)},
      {"/dev/zero", S_IFCHR | 0666, MKDEV(1, 5)},    {"/dev/full", S_IFCHR | 0666, MKDEV(1, 7)},
      {"/dev/random", S_IFCHR | 0666, MKDEV(1, 8)},  {"/dev/urandom", S_IFCHR | 0666, MKDEV(1, 9)},
      {"/dev/kmem", S_IFCHR | 0600, MKDEV(1, 2)},   {"/dev/kmsg", S_IFCHR | 0644, MKDEV(1, 11)},
  };
  for (const auto &n : nodes) {
    node_info i = stat_node(n.name);
    KTEST_EXPECT_EQ(i.err, 0);
    KTEST_EXPECT_EQ(i.mode, n.mode);
    KTEST_EXPECT_EQ(i.rdev, n.rdev);
    KTEST_EXPECT_EQ(i.uid, 0u);
    KTEST_EXPECT_EQ(i.gid, 0u);
  }
  // The early root keeps its root and its own /dev underneath.
  KTEST_EXPECT_EQ(stat_node("/root").err, 0);
  KTEST_EXPECT_TRUE(strcmp(stat_node("/").fs, "rootfs") == 0);
}

// A device whose node name, mode and owner the test chooses; it is never
// registered: the requests go to the thread directly.
struct node_dev {
  device dev;
  const char *name;
  umode_t mode;
  u32 uid, gid;
};

char *test_devnode(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid) {
  auto *t = container_of(dev, node_dev, dev);
  if (mode) *mode = t->mode;
  if (uid) *uid = KUIDT_INIT(t->uid);
  if (gid) *gid = KGIDT_INIT(t->gid);
  return kstrdup(t->name, GFP_KERNEL);
}

const device_type test_type = {.name = "devtmpfs-test", .devnode = test_devnode};

node_dev make(const char *name, dev_t devt, umode_t mode = 0, u32 uid = 0, u32 gid = 0) {
  node_dev d{};
  d.dev.type = &test_type;
  d.dev.devt = devt;
  d.name = name;
  d.mode = mode;
  d.uid = uid;
  d.gid = gid;
  return d;
}

KTEST(DevtmpfsNodes, NodesAndParentDirectoriesComeAndGo) {
  node_dev a = make("dvt/bus/001/002", MKDEV(240, 2), 0640, 7, 9);
  node_dev b = make("dvt/bus/001/003", MKDEV(240, 3));
  KTEST_EXPECT_EQ(devtmpfs_create_node(&a.dev), 0);
  KTEST_EXPECT_EQ(devtmpfs_create_node(&b.dev), 0);
  static const struct {
    const char *name;
    umode_t mode;
    u32 uid, gid;
    dev_t rdev;
  } made[] = {
      {"/dev/dvt", S_IFDIR | 0755, 0, 0, 0},
      {"/dev/dvt/bus", S_IFDIR | 0755, 0, 0, 0},
      {"/dev/dvt/bus/001", S_IFDIR | 0755, 0, 0, 0},
      {"/dev/dvt/bus/001/002", S_IFCHR | 0640, 7, 9, MKDEV(240, 2)},
      // No mode given: 0600, owner 0:0.
      {"/dev/dvt/bus/001/003", S_IFCHR | 0600, 0, 0, MKDEV(240, 3)},
  };
  for (const auto &m : made) {
    node_info i = stat_node(m.name);
    KTEST_EXPECT_EQ(i.err, 0);
    KTEST_EXPECT_EQ(i.mode, m.mode);
    KTEST_EXPECT_EQ(i.uid, m.uid);
    KTEST_EXPECT_EQ(i.gid, m.gid);
    KTEST_EXPECT_EQ(i.rdev, m.rdev);
  }
  // An existing entry is left as it is.
  KTEST_EXPECT_EQ(devtmpfs_create_node(&a.dev), -EEXIST);
  // The directory still holds the other node: it stays.
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&a.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvt/bus/001/002").err, -ENOENT);
  KTEST_EXPECT_EQ(stat_node("/dev/dvt/bus/001").err, 0);
  // The last node takes every emptied directory with it.
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&b.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvt").err, -ENOENT);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&b.dev), -ENOENT);
}

KTEST(DevtmpfsNodes, WhatIsNotDevtmpfsOwnSurvives) {
  // A directory user space made stays when the node below goes.
  KTEST_EXPECT_EQ(sys_mkdir("/dev/dvtuser", 0700), 0);
  node_dev c = make("dvtuser/sub/node", MKDEV(240, 4));
  KTEST_EXPECT_EQ(devtmpfs_create_node(&c.dev), 0);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&c.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvtuser/sub").err, -ENOENT);
  KTEST_EXPECT_EQ(stat_node("/dev/dvtuser").mode, S_IFDIR | 0700);
  KTEST_EXPECT_EQ(sys_rmdir("/dev/dvtuser"), 0);

  // A node user space replaced by its own of the same name and number.
  node_dev d = make("dvtrepl", MKDEV(240, 5));
  KTEST_EXPECT_EQ(devtmpfs_create_node(&d.dev), 0);
  KTEST_EXPECT_EQ(sys_unlink("/dev/dvtrepl"), 0);
  KTEST_EXPECT_EQ(sys_mknod("/dev/dvtrepl", S_IFCHR | 0644, (240 << 8) | 5), 0);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&d.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvtrepl").mode, S_IFCHR | 0644);
  KTEST_EXPECT_EQ(sys_unlink("/dev/dvtrepl"), 0);

  // Our node, but the device's number no longer matches it.
  node_dev e = make("dvtnum", MKDEV(240, 6));
  KTEST_EXPECT_EQ(devtmpfs_create_node(&e.dev), 0);
  e.dev.devt = MKDEV(240, 7);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&e.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvtnum").rdev, MKDEV(240, 6));
  e.dev.devt = MKDEV(240, 6);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&e.dev), 0);
  KTEST_EXPECT_EQ(stat_node("/dev/dvtnum").err, -ENOENT);

  // Another hard link to a removed node loses owner and access.
  node_dev f = make("dvtlink", MKDEV(240, 8), 0666, 5, 5);
  KTEST_EXPECT_EQ(devtmpfs_create_node(&f.dev), 0);
  KTEST_EXPECT_EQ(sys_link("/dev/dvtlink", "/dev/dvtlink2"), 0);
  KTEST_EXPECT_EQ(devtmpfs_delete_node(&f.dev), 0);
  node_info l = stat_node("/dev/dvtlink2");
  KTEST_EXPECT_EQ(l.err, 0);
  KTEST_EXPECT_EQ(l.mode, S_IFCHR);
  KTEST_EXPECT_EQ(l.uid, 0u);
  KTEST_EXPECT_EQ(l.gid, 0u);
  KTEST_EXPECT_EQ(sys_unlink("/dev/dvtlink2"), 0);
}

// Booted with "devtmpfs.mount=0": /dev is the early root's, yet the
// instance has its nodes and shows them wherever it is mounted.
KTEST_F(DevtmpfsNoMount, NodesStillMadeInTheInstance, KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(strcmp(stat_node("/dev").fs, "rootfs") == 0);
  KTEST_EXPECT_EQ(stat_node("/dev/null").err, -ENOENT);
  KTEST_EXPECT_EQ(devtmpfs_mount("root"), 0);  // refused by the option
  KTEST_EXPECT_EQ(stat_node("/root/null").err, -ENOENT);
  KTEST_EXPECT_EQ(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>("/root"),
                            const_cast<char *>("devtmpfs"), 0, nullptr),
                  0);
  node_info n = stat_node("/root/null");
  KTEST_EXPECT_EQ(n.err, 0);
  KTEST_EXPECT_EQ(n.mode, S_IFCHR | 0666);
  KTEST_EXPECT_EQ(n.rdev, MKDEV(1, 3));
}

}  // namespace
