// debugfs itself: the mount point under /sys/kernel and the type's
// registration, /sys/kernel's own attributes, creation (kinds, duplicate
// names, error parents), removal of files, empty and non-empty directories
// and whole trees, renames (onto an existing name, into itself), the mount
// options of the one superblock and automount points.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/debugfs/debugfs_env.h"

#include <varnu/capability.h>
#include <varnu/libfs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// The positive entry `name` directly under `dir`, or null.
dentry *child(dentry *dir, const char *name) {
  // Walks the children under the directory's d_lockref spinlock and keeps the last positive,
  // hashed entry whose name matches, so negative or unhashed entries such as removed ones are
  // skipped.
  dentry *found = nullptr;
  spin_lock(&dir->d_lockref.lock);
  for (dentry *c : list_entries(&dir->d_subdirs, dentry, d_child))
    if (c->d_inode && !d_unhashed(c) && ::strcmp(reinterpret_cast<const char *>(c->d_name.name), name) == 0)
      found = c;
  spin_unlock(&dir->d_lockref.lock);
  return found;
}

// The option text the superblock shows for a mount.
std::string show_options(vfsmount *m) {
  // A seq_file over a zeroed 128-byte stack buffer; s.count is how many bytes show_options put in
  // it, so a mount without options gives an empty string.
  char buf[128] = {};
  seq_file s{};
  s.buf = buf;
  s.size = sizeof(buf);
  // Calls the superblock's show_options with the mount's root; it must return 0.
  EXPECT_EQ(m->sb->s_op->show_options(&s, m->root), 0);
  return std::string(buf, s.count);
}

// Creating the environment is enough. The kernel directory's children are sorted so the comparison
// does not depend on their order, the "debug" mount point is an empty directory, and the debugfs
// type is registered.
TEST(Debugfs, StartUpMakesTheMountPointAndSysKernel) {
  debugfs_env e;
  kernfs_node *kernel = sysfs_env::at("kernel");
  ASSERT_NE(kernel, nullptr);
  std::vector<std::string> names = sysfs_env::children(kernel);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"debug", "fscaps", "rcu_expedited", "rcu_normal", "uevent_helper",
                                             "uevent_seqnum"}))
      << "no note section on the host: no notes file";
  kernfs_node *debug = sysfs_env::at("kernel/debug");
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(kernfs_type(debug), KERNFS_DIR);
  EXPECT_TRUE(sysfs_env::children(debug).empty());
  EXPECT_EQ(get_fs_type("debugfs"), &debug_fs_type);
}

// /sys/kernel's attributes through the kobject's show and store.
struct kernel_attr {
  // The attribute kept in the kernfs node's priv; show and store call the kobject's attribute
  // routines on kernel_kobj directly, with no file in between.
  attribute *a;
  explicit kernel_attr(const char *name) {
    kernfs_node *kn = sysfs_env::at((std::string("kernel/") + name).c_str());
    EXPECT_NE(kn, nullptr) << name;
    a = static_cast<attribute *>(kn->priv);
  }
  std::string show() {
    // One page, the buffer the show routines write into.
    char buf[PAGE_SIZE];
    ssize_t n = kobj_attr_show(kernel_kobj, a, buf);
    // A negative result becomes "error N", so failures compare as text.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
  }
  // The length passed is the string's size, without a terminating NUL.
  ssize_t store(const std::string &s) { return kobj_attr_store(kernel_kobj, a, s.c_str(), s.size()); }
};

// Each attribute's global is set back at the end, since later tests see the same variables.
TEST(SysKernel, Attributes) {
  debugfs_env e;
  e.run([] {
    EXPECT_EQ(kernel_attr("fscaps").show(), "1\n");
    EXPECT_EQ(kernel_attr("uevent_seqnum").show(), "0\n");

    kernel_attr helper("uevent_helper");
    EXPECT_EQ(helper.show(), "\n");
    // "/sbin/hotplug\n" is 14 bytes, all reported as written; the stored path loses the trailing
    // newline, and show adds one back.
    EXPECT_EQ(helper.store("/sbin/hotplug\n"), 14);
    EXPECT_EQ(helper.show(), "/sbin/hotplug\n") << "one newline, the written one removed";
    // 255 characters are taken; 256 are refused with -ENOENT.
    EXPECT_EQ(helper.store(std::string(255, 'a')), 255);
    EXPECT_EQ(helper.store(std::string(256, 'b')), -ENOENT);
    EXPECT_EQ(helper.show(), std::string(255, 'a') + "\n") << "a refused path leaves the old one";
    // Clears the global path directly.
    uevent_helper[0] = 0;

    kernel_attr expedited("rcu_expedited");
    EXPECT_EQ(expedited.show(), "0\n");
    // Parsed with its base prefix, so "0x1" is 1; "010" for rcu_normal below is octal 8.
    EXPECT_EQ(expedited.store("0x1"), 3);
    EXPECT_EQ(rcu_expedited, 1);
    EXPECT_EQ(expedited.show(), "1\n");
    // Text that is not a number is refused and leaves the value as it was.
    EXPECT_EQ(expedited.store("yes"), -EINVAL);
    EXPECT_EQ(rcu_expedited, 1);
    // Sets it back to 0.
    EXPECT_EQ(expedited.store("0"), 1);

    kernel_attr normal("rcu_normal");
    EXPECT_EQ(normal.store("010"), 3);
    EXPECT_EQ(rcu_normal, 8);
    EXPECT_EQ(normal.show(), "8\n");
    rcu_normal = 0;
  });
}

// Creates each kind of entry under a directory at the root and checks the inode fields each kind
// gets, then checks that a second entry with an existing name is refused whatever its kind.
TEST(Debugfs, CreationKindsAndDuplicateNames) {
  debugfs_env e;
  e.run([] {
    int data = 0;
    // Keeps the internal mount (and the root) while the others go.
    dentry *keep = debugfs_create_file("keep", 0444, nullptr, nullptr, nullptr);
    dentry *dir = debugfs_create_dir("dir", nullptr);
    ASSERT_NE(dir, nullptr);
    dentry *root = dir->d_parent;
    EXPECT_TRUE(IS_ROOT(root));
    EXPECT_EQ(d_inode(dir)->i_mode, S_IFDIR | 0755);
    // A new directory has 2 links, and the root rises to 3 for its one subdirectory; the file
    // "keep" adds none.
    EXPECT_EQ(d_inode(dir)->i_nlink, 2u);
    EXPECT_EQ(d_inode(root)->i_nlink, 3u);
    EXPECT_EQ(child(root, "keep"), keep);

    dentry *f = debugfs_create_file("f", 0600, dir, &data, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0600) << "the regular type is added";
    EXPECT_EQ(d_inode(f)->i_private, &data);
    // With no operations given, the file gets the no-op table directly.
    EXPECT_EQ(d_inode(f)->i_fop, &debugfs_noop_file_operations);
    // Each entry gets its own inode number.
    EXPECT_NE(d_inode(f)->i_ino, d_inode(dir)->i_ino);

    // A second entry of the same name, of any kind: none, the first stays.
    int other = 0;
    EXPECT_EQ(debugfs_create_file("f", 0644, dir, &other, nullptr), nullptr);
    EXPECT_EQ(debugfs_create_dir("f", dir), nullptr);
    EXPECT_EQ(debugfs_create_symlink("f", dir, "x"), nullptr);
    EXPECT_EQ(child(dir, "f"), f);
    EXPECT_EQ(d_inode(f)->i_private, &data);
    EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0600);

    // An error pointer as the parent yields nullptr, and so does a name containing a slash.
    EXPECT_EQ(debugfs_create_dir("x", ERR_PTR<dentry>(-ENOMEM)), nullptr);
    EXPECT_EQ(debugfs_create_dir("bad/name", nullptr), nullptr);

    dentry *l = debugfs_create_symlink("link", dir, "../dir/f");
    ASSERT_NE(l, nullptr);
    // Symlinks have mode 0777 and keep the target text exactly as given, relative paths included.
    EXPECT_EQ(d_inode(l)->i_mode, S_IFLNK | 0777);
    EXPECT_STREQ(d_inode(l)->i_link, "../dir/f");

    // Although it is given the no-op table, a sized file's inode shows the full proxy table, and
    // its size is the one passed.
    dentry *sized = debugfs_create_file_size("sized", 0444, dir, nullptr, &debugfs_noop_file_operations, 12345);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(d_inode(sized)->i_size, 12345);
    EXPECT_EQ(d_inode(sized)->i_fop, &debugfs_full_proxy_file_operations);

    // Takes the directory together with its file, link and sized file, while "keep" holds on to
    // the root.
    debugfs_remove_recursive(dir);
    EXPECT_EQ(child(root, "dir"), nullptr);
    debugfs_remove(keep);
  });
}

// A plain remove leaves a directory that still has entries, accepts null and error pointers, and
// takes a single file; the recursive remove takes the whole tree, including the symlink and the
// empty directory.
TEST(Debugfs, RemoveLeavesANonEmptyDirectoryRecursiveRemovesAll) {
  debugfs_env e;
  e.run([] {
    dentry *top = debugfs_create_dir("top", nullptr);
    dentry *root = top->d_parent;
    dentry *mid = debugfs_create_dir("mid", top);
    dentry *deep = debugfs_create_dir("deep", mid);
    ASSERT_NE(deep, nullptr);
    // deep holds three files; mid holds deep and one file; top holds mid, a symlink and an empty
    // directory.
    for (const char *n : {"a", "b", "c"}) ASSERT_NE(debugfs_create_file(n, 0444, deep, nullptr, nullptr), nullptr);
    ASSERT_NE(debugfs_create_file("m", 0444, mid, nullptr, nullptr), nullptr);
    ASSERT_NE(debugfs_create_symlink("s", top, "mid"), nullptr);
    ASSERT_NE(debugfs_create_dir("empty", top), nullptr);
    dentry *keep = debugfs_create_file("keep", 0444, nullptr, nullptr, nullptr);

    debugfs_remove(mid);
    EXPECT_EQ(child(top, "mid"), mid) << "a directory with entries stays";
    EXPECT_NE(child(deep, "a"), nullptr);

    // Both removals accept null and error pointers and do nothing with them.
    debugfs_remove(nullptr);
    debugfs_remove(ERR_PTR<dentry>(-ENOMEM));
    debugfs_remove_recursive(nullptr);
    debugfs_remove_recursive(ERR_PTR<dentry>(-ENOMEM));

    dentry *a = child(deep, "a");
    debugfs_remove(a);
    EXPECT_EQ(child(deep, "a"), nullptr);

    debugfs_remove_recursive(top);
    EXPECT_EQ(child(root, "top"), nullptr);
    EXPECT_EQ(child(root, "keep"), keep);
    // The root had 3 links while top existed; with top gone, 2 remain.
    EXPECT_EQ(d_inode(root)->i_nlink, 2u) << "the subdirectory links went with them";
    debugfs_remove(keep);
  });
  // The environment checks that the internal mount and its superblock went
  // with the last entry.
}

// The recursive remove also works on a single file and on an empty directory, and "keep" is itself
// removed that way.
TEST(Debugfs, RemoveRecursiveOfALeaf) {
  debugfs_env e;
  e.run([] {
    dentry *keep = debugfs_create_file("keep", 0444, nullptr, nullptr, nullptr);
    dentry *root = keep->d_parent;
    dentry *f = debugfs_create_file("lonely", 0444, nullptr, nullptr, nullptr);
    debugfs_remove_recursive(f);
    EXPECT_EQ(child(root, "lonely"), nullptr);
    dentry *d = debugfs_create_dir("emptydir", nullptr);
    debugfs_remove_recursive(d);
    EXPECT_EQ(child(root, "emptydir"), nullptr);
    debugfs_remove_recursive(keep);
  });
}

// A directory being read holds a cursor among its children: it does not
// count as an entry, and the tree still goes.
TEST(Debugfs, RemoveRecursiveWithAnOpenEmptyDirectory) {
  // Reads the directory so that it holds a cursor, removes its only file, then removes the whole
  // tree with the directory still open.
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    dentry *top = debugfs_create_dir("top", nullptr);
    dentry *sub = debugfs_create_dir("sub", top);
    dentry *x = debugfs_create_file("x", 0444, sub, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    {
      open_debugfs_file dir(m, sub, O_RDONLY | O_DIRECTORY);
      ASSERT_EQ(dir.error(), 0);
      // Reading past "x" puts the cursor after it.
      dir_context ctx{[](dir_context *, const char *, int, loff_t, u64, unsigned) { return 0; }, 0};
      // The actor accepts every entry, and ctx starts at position 0, so the iteration passes "x";
      // iterate_shared runs with the directory's inode held shared.
      inode_lock_shared(d_inode(sub));
      EXPECT_EQ(dir.f->f_op->iterate_shared(dir.f, &ctx), 0);
      inode_unlock_shared(d_inode(sub));
      debugfs_remove(x);
      // x is gone, yet the child list is still not empty.
      EXPECT_FALSE(list_empty(&sub->d_subdirs)) << "the cursor";
      // What remains in the list does not stop the recursive removal.
      debugfs_remove_recursive(top);
      EXPECT_EQ(child(m->root, "top"), nullptr);
    }
    mntput(m);
  });
}

// A directory opened but never read (its cursor in no list) closes after
// the tree it was in went.
TEST(Debugfs, RemoveRecursiveWithAnOpenUnreadDirectory) {
  // Same as above, except the directory is opened and never read.
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    dentry *top = debugfs_create_dir("top", nullptr);
    dentry *sub = debugfs_create_dir("sub", top);
    {
      // The directory stays open while its tree is removed and is closed at the end of the block.
      open_debugfs_file dir(m, sub, O_RDONLY | O_DIRECTORY);
      ASSERT_EQ(dir.error(), 0);
      debugfs_remove_recursive(top);
      EXPECT_EQ(child(m->root, "top"), nullptr);
    }
    mntput(m);
  });
}

// A rename returns the moved entry, or nullptr when refused; a refused rename leaves both places
// as they were.
TEST(Debugfs, Rename) {
  debugfs_env e;
  e.run([] {
    dentry *d1 = debugfs_create_dir("d1", nullptr);
    dentry *root = d1->d_parent;
    dentry *d2 = debugfs_create_dir("d2", nullptr);
    dentry *sub = debugfs_create_dir("sub", d1);
    dentry *f = debugfs_create_file("f", 0444, d1, nullptr, nullptr);
    dentry *g = debugfs_create_file("g", 0444, d2, nullptr, nullptr);
    ASSERT_TRUE(d1 && d2 && sub && f && g);

    // Onto an existing name: none, nothing changes.
    EXPECT_EQ(debugfs_rename(d1, f, d2, "g"), nullptr);
    EXPECT_EQ(child(d1, "f"), f);
    EXPECT_EQ(child(d2, "g"), g);
    // A directory into itself: none.
    EXPECT_EQ(debugfs_rename(root, d1, sub, "loop"), nullptr);
    // d1 stays at the root: sub is inside d1, so moving d1 into sub was refused.
    EXPECT_EQ(child(root, "d1"), d1);

    // Moving f into d2 under a new name also reparents it.
    EXPECT_EQ(debugfs_rename(d1, f, d2, "moved"), f);
    EXPECT_EQ(child(d1, "f"), nullptr);
    EXPECT_EQ(child(d2, "moved"), f);
    EXPECT_EQ(f->d_parent, d2);
    // Same directory, new name.
    EXPECT_EQ(debugfs_rename(d1, sub, d1, "renamed"), sub);
    EXPECT_EQ(child(d1, "renamed"), sub);

    // f left d1 before this, so it survives d1's removal, still in d2.
    debugfs_remove_recursive(d1);
    EXPECT_EQ(child(root, "d1"), nullptr);
    EXPECT_EQ(child(d2, "moved"), f);
    debugfs_remove_recursive(d2);
  });
}

TEST(Debugfs, MountOptions) {
  debugfs_env e;
  e.run([] {
    // First mount: the filler parses the options.
    vfsmount *m = debugfs_env::mount("mode=755");
    ASSERT_FALSE(IS_ERR(m));
    // "755" is read as octal, giving the root mode 0755; show_options then prints ",mode=755".
    EXPECT_EQ(d_inode(m->root)->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(show_options(m), ",mode=755");
    EXPECT_EQ(m->sb->s_magic, DEBUGFS_MAGIC);

    // The one superblock: entries made by the kernel show in the mount.
    dentry *f = debugfs_create_file("seen", 0444, nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // Made with no parent, the entry lands in the same root that the mount shows.
    EXPECT_EQ(f->d_parent, m->root);

    // A later mount remounts it with its own options.
    vfsmount *m2 = debugfs_env::mount();
    ASSERT_FALSE(IS_ERR(m2));
    // No new superblock: the second mount remounts the existing one, and with no options the root
    // mode goes back to 0700.
    EXPECT_EQ(m2->sb, m->sb);
    EXPECT_EQ(show_options(m2), "") << "no options: none shown";
    EXPECT_EQ(d_inode(m->root)->i_mode, S_IFDIR | 0700);
    mntput(m2);

    // Empty items between commas are skipped and the unknown "other" is ignored; the mode is shown
    // as "1777", without the leading zero.
    m2 = debugfs_env::mount(",uid=1000,,gid=7,mode=01777,other=1");
    ASSERT_FALSE(IS_ERR(m2));
    EXPECT_EQ(show_options(m2), ",uid=1000,gid=7,mode=1777");
    EXPECT_EQ(__kuid_val(d_inode(m->root)->i_uid), 1000u);
    EXPECT_EQ(__kgid_val(d_inode(m->root)->i_gid), 7u);
    EXPECT_EQ(d_inode(m->root)->i_mode, S_IFDIR | 01777);
    EXPECT_EQ(__kuid_val(d_inode(f)->i_uid), 0u) << "options apply to the root only";
    mntput(m2);

    // Bad values fail the remount and change nothing more.
    for (const char *bad : {"uid=abc", "uid=4294967295", "gid=", "mode=8", "gid=12x"}) {
      SCOPED_TRACE(bad);
      char buf[32];
      ::strcpy(buf, bad);
      int flags = 0;
      // A non-number, 4294967295, an empty value, a non-octal digit and trailing characters each
      // make remount_fs return -EINVAL, and the uid set before stays 1000. Each text is copied
      // into a writable buffer because remount_fs takes the options as a non-const char pointer.
      EXPECT_EQ(m->sb->s_op->remount_fs(m->sb, &flags, buf), -EINVAL);
      EXPECT_EQ(__kuid_val(d_inode(m->root)->i_uid), 1000u);
    }
    debugfs_remove(f);
    mntput(m);
  });
}

// On the first mount a bad mode fails the mount itself with -EINVAL.
TEST(Debugfs, BadOptionsFailTheFirstMount) {
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount("mode=9");
    EXPECT_EQ(m, ERR_PTR<vfsmount>(-EINVAL));
  });
}

// A non-null pointer that the automount callback hands back; the test only compares it and never
// uses it as a mount.
vfsmount *automount_result = reinterpret_cast<vfsmount *>(0x1234);
// Where the callback records the data pointer it received.
void *automount_data_seen;

TEST(Debugfs, AutomountPoint) {
  debugfs_env e;
  e.run([] {
    int data;
    // The callback is a lambda with no captures, so it converts to a plain function pointer; that
    // is why it reports through the two globals.
    dentry *a = debugfs_create_automount(
        "auto", nullptr,
        [](dentry *, void *d) {
          automount_data_seen = d;
          return automount_result;
        },
        &data);
    ASSERT_NE(a, nullptr);
    // An automount point is a directory with S_AUTOMOUNT on its inode and DCACHE_NEED_AUTOMOUNT on
    // its dentry.
    EXPECT_TRUE(S_ISDIR(d_inode(a)->i_mode));
    EXPECT_TRUE(d_inode(a)->i_flags & S_AUTOMOUNT);
    EXPECT_TRUE(a->d_flags & DCACHE_NEED_AUTOMOUNT);
    EXPECT_EQ(d_inode(a)->i_nlink, 2u);
    // A path around the dentry with a null mount is enough for this call.
    path p = {nullptr, a};
    // d_automount calls the callback with the data given at creation and returns its result
    // unchanged.
    EXPECT_EQ(a->d_op->d_automount(&p), automount_result);
    EXPECT_EQ(automount_data_seen, &data);
    debugfs_remove(a);
  });
}

}  // namespace
