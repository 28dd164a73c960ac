// The mount tables of a namespace as text: golden lines of "mounts",
// "mountinfo" and "mountstats" (escaping, read-only states, bind roots,
// propagation fields), what a chrooted reader sees, reads in small pieces
// across changes of the tree, and poll reporting each change once.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_tree_env.h"

#include <varnu/file.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/uaccess.h>

namespace {

using namespace varnu;
using namespace varnu::test;

constexpr u32 UBUF = tree_env::UBASE + 0x3000;  // the last user page

// Opens table `which` of the current task and reads it whole, `chunk`
// bytes per read call.
std::string read_table(tree_env &t, int which, size_t chunk = 4096) {
  file f{};
  EXPECT_EQ(proc_mounts_open_task(&f, current, which), 0);
  std::string s;
  loff_t pos = 0;
  for (;;) {
    ssize_t n = seq_read(&f, reinterpret_cast<char *>(static_cast<uintptr_t>(UBUF)), chunk, &pos);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    char buf[4096];
    EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const char *>(static_cast<uintptr_t>(UBUF)), n), 0u);
    s.append(buf, static_cast<size_t>(n));
  }
  f.f_op = &proc_mounts_operations;
  EXPECT_EQ(proc_mounts_operations.release(nullptr, &f), 0);
  (void)t;
  return s;
}

// The ids of the fixture's mounts differ from run to run only by where the
// id allocator starts; mountinfo lines are compared with them substituted.
std::string ids(mount *m) { return std::to_string(m->id) + " " + std::to_string(m->parent->id) + " "; }
std::string dev(mount *m) {
  varnu::dev_t d = m->vfs.sb->s_dev;
  return std::to_string(MAJOR(d)) + ":" + std::to_string(MINOR(d)) + " ";
}

TEST(ProcMounts, GoldenLinesOfTheThreeTables) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/a", "/b", "/r", "/s"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("dev x", "/a", "ramfs", MS_NOSUID | MS_NOATIME), 0);
    ASSERT_EQ(t.mkdir("/a/sub"), 0);
    ASSERT_EQ(t.mount(nullptr, "/a", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/a/sub", "/b", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    // Read-only at the superblock only.
    ASSERT_EQ(t.mount("r", "/r", "ramfs", MS_SYNCHRONOUS | MS_DIRSYNC), 0);
    ASSERT_EQ(t.mount(nullptr, "/r", nullptr, MS_REMOUNT | MS_RDONLY | MS_SYNCHRONOUS), 0);
    ASSERT_EQ(t.mount(nullptr, "/r", nullptr, MS_REMOUNT | MS_BIND), 0);
    ASSERT_EQ(t.mount("/a", "/s", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/s", nullptr, MS_SLAVE), 0);

    EXPECT_EQ(read_table(t, 0),
              "ramfs / ramfs rw 0 0\n"
              "dev\\040x /a ramfs rw,nosuid,noatime 0 0\n"
              "dev\\040x /b ramfs ro,noatime 0 0\n"
              "r /r ramfs ro,sync,dirsync,relatime 0 0\n"
              "dev\\040x /s ramfs rw,nosuid,noatime 0 0\n");

    mount *root = t.ns->root, *a = t.mnt_at("/a"), *b = t.mnt_at("/b"), *r = t.mnt_at("/r"), *s = t.mnt_at("/s");
    EXPECT_EQ(read_table(t, 1),
              ids(root) + dev(root) + "/ / rw - ramfs ramfs rw\n" +
              ids(a) + dev(a) + "/ /a rw,nosuid,noatime shared:1 - ramfs dev\\040x rw\n" +
              ids(b) + dev(b) + "/sub /b ro,noatime shared:1 - ramfs dev\\040x rw\n" +
              ids(r) + dev(r) + "/ /r rw,relatime - ramfs r ro,sync,dirsync\n" +
              ids(s) + dev(s) + "/ /s rw,nosuid,noatime master:1 - ramfs dev\\040x rw\n");

    EXPECT_EQ(read_table(t, 2),
              "device ramfs mounted on / with fstype ramfs\n"
              "device dev\\040x mounted on /a with fstype ramfs\n"
              "device dev\\040x mounted on /b with fstype ramfs\n"
              "device r mounted on /r with fstype ramfs\n"
              "device dev\\040x mounted on /s with fstype ramfs\n");

    // Small reads (each record started again and again) give the same text.
    std::string whole = read_table(t, 0);
    EXPECT_EQ(read_table(t, 0, 7), whole);
  });
}

TEST(ProcMounts, ChrootedReaderPropagateFromAndPoll) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/top", "/top/m", "/top/s2", "/jail", "/out"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("m", "/top/m", "ramfs", 0), 0);
    ASSERT_EQ(t.mount(nullptr, "/top/m", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("jail", "/jail", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/jail/mid"), 0);
    ASSERT_EQ(t.mount("out", "/out", "ramfs", 0), 0);
    // mid: a slave of m's group (1) and shared itself (group 2); s2: a
    // slave of mid's group.
    ASSERT_EQ(t.mount("/top/m", "/jail/mid", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/jail/mid", nullptr, MS_SLAVE), 0);
    ASSERT_EQ(t.mount(nullptr, "/jail/mid", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/jail/mid", "/top/s2", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/top/s2", nullptr, MS_SLAVE), 0);
    mount *m = t.mnt_at("/top/m"), *mid = t.mnt_at("/jail/mid"), *s2 = t.mnt_at("/top/s2");
    ASSERT_EQ(s2->master, mid);

    // From the whole tree the master group is visible: no propagate_from.
    std::string all = read_table(t, 1);
    EXPECT_NE(all.find(ids(s2) + dev(s2) + "/ /top/s2 rw,relatime master:2 - ramfs m rw\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("/ /jail/mid rw,relatime shared:2 master:1 - "), std::string::npos) << all;

    // From /top, mid (group 2) is out of sight but m's group is not; the
    // mounts outside the root are left out of every table.
    path top = t.at("/top");
    path saved;
    get_fs_root(current->fs, &saved);
    set_fs_root(current->fs, &top);
    EXPECT_EQ(read_table(t, 0), "m /m ramfs rw,relatime 0 0\nm /s2 ramfs rw,relatime 0 0\n");
    EXPECT_EQ(read_table(t, 1), ids(m) + dev(m) + "/ /m rw,relatime shared:1 - ramfs m rw\n" + ids(s2) + dev(s2) +
                                    "/ /s2 rw,relatime master:2 propagate_from:1 - ramfs m rw\n");
    EXPECT_EQ(read_table(t, 2),
              "device m mounted on /m with fstype ramfs\ndevice m mounted on /s2 with fstype ramfs\n");
    set_fs_root(current->fs, &saved);
    path_put(&saved);
    path_put(&top);

    // Poll: 0x4B once after a change, then 0x41.
    file f{};
    ASSERT_EQ(proc_mounts_open_task(&f, current, 1), 0);
    EXPECT_EQ(proc_mountinfo_operations.poll(&f, nullptr), 0x41u);
    ASSERT_EQ(t.umount("/out"), 0);
    EXPECT_EQ(proc_mountinfo_operations.poll(&f, nullptr), 0x4Bu);
    EXPECT_EQ(proc_mountinfo_operations.poll(&f, nullptr), 0x41u);
    EXPECT_EQ(proc_mountinfo_operations.release(nullptr, &f), 0);
  });
}

}  // namespace
