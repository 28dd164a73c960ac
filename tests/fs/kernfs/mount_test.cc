// Mounting the sysfs hierarchy: one superblock per tag, inodes made on
// lookup from the nodes, directory link counts, and a mode change that
// outlives the inode because it lives in the node.
#include <gtest/gtest.h>

#include "host/test.h"
#include "fs/fs_fixture.h"
#include "fs/sysfs/sysfs_fixture.h"
#include "kernel/wq_harness.h"

#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/readdir.h>
#include <varnu/stat.h>
#include <varnu/statfs.h>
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

// A directory reader that keeps what it was given and accepts at most
// `room` entries per call.
struct listing {
  dir_context ctx;
  int room = 1000;
  struct entry {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
  };
  std::vector<entry> got;
  static int actor(dir_context *c, const char *name, int len, loff_t pos, u64 ino, unsigned type) {
    auto *l = reinterpret_cast<listing *>(c);
    if (l->room == 0) return 1;
    l->room--;
    l->got.push_back({std::string(name, len), pos, ino, type});
    return 0;
  }
  listing() : ctx{actor, 0} {}
};

// An open directory as the core would make it (enough for the iterate slot).
struct open_dir {
  file f{};
  explicit open_dir(dentry *d) {
    f.f_path.dentry = d;
    f.f_inode = d_inode(d);
    f.f_mapping = d_inode(d)->i_mapping;
    f.f_op = d_inode(d)->i_fop;
  }
  ~open_dir() { f.f_op->release(f.f_inode, &f); }
};

// A directory reads as ".", "..", then its active children in hash order;
// a read cut short by a full buffer resumes with the child it could not
// emit; the end position is 0x7fffffff.
TEST(KernfsMount, DirectoryReadingInHashOrderWithDotsAndResume) {
  mount_env e;
  kobject *obj = kobject_create_and_add("obj", nullptr);
  kobject *sub = kobject_create_and_add("sub", obj);
  static kobj_attr files[4] = {{{"alpha", 0644}, no_show, nullptr}, {{"beta", 0444}, no_show, nullptr},
                               {{"gamma", 0644}, no_show, nullptr}, {{"uevent", 0644}, no_show, nullptr}};
  for (auto &f : files) ASSERT_EQ(sysfs_create_file(obj, &f.attr), 0);
  ASSERT_EQ(sysfs_create_link(obj, sub, "to_sub"), 0);

  dentry *root = mount_fs(&sysfs_fs_type, SB_KERNMOUNT, "sysfs", nullptr);
  ASSERT_FALSE(IS_ERR(root));
  dentry *d = lookup(root, "obj");
  ASSERT_NE(d_inode(d), nullptr);
  EXPECT_EQ(d_inode(d)->i_fop, &kernfs_dir_fops);

  // Expected: the children in tree order, each at its own name hash.
  kernfs_node *dir = obj->sd;
  std::vector<std::string> want = sysfs_env::children(dir);
  ASSERT_EQ(want.size(), 6u);

  {
    open_dir od(d);
    listing all;
    ASSERT_EQ(od.f.f_op->iterate_shared(&od.f, &all.ctx), 0);
    ASSERT_EQ(all.got.size(), want.size() + 2);
    EXPECT_EQ(all.got[0].name, ".");
    EXPECT_EQ(all.got[0].pos, 0);
    EXPECT_EQ(all.got[0].ino, d_inode(d)->i_ino);
    EXPECT_EQ(all.got[0].type, DT_DIR);
    EXPECT_EQ(all.got[1].name, "..");
    EXPECT_EQ(all.got[1].pos, 1);
    EXPECT_EQ(all.got[1].ino, d_inode(root)->i_ino);
    unsigned last_hash = 1;
    for (size_t i = 0; i < want.size(); i++) {
      const auto &en = all.got[i + 2];
      EXPECT_EQ(en.name, want[i]);
      kernfs_node *kn = kernfs_find_ns(dir, want[i].c_str(), nullptr);
      ASSERT_NE(kn, nullptr);
      EXPECT_EQ(en.pos, static_cast<loff_t>(kn->hash)) << en.name;
      EXPECT_EQ(en.ino, kn->ino);
      EXPECT_GT(kn->hash, last_hash) << "hash order";
      last_hash = kn->hash;
      unsigned type = want[i] == "sub" ? DT_DIR : want[i] == "to_sub" ? DT_LNK : DT_REG;
      EXPECT_EQ(en.type, type) << en.name;
    }
    EXPECT_EQ(all.ctx.pos, 0x7fffffff);
    EXPECT_EQ(od.f.private_data, nullptr) << "nothing remembered at the end";
    // At the end, a further read gives nothing.
    all.got.clear();
    EXPECT_EQ(od.f.f_op->iterate_shared(&od.f, &all.ctx), 0);
    EXPECT_TRUE(all.got.empty());
  }

  {
    // Three entries per call: the dots and one child, then three children
    // at a time; every child appears exactly once and in order.
    open_dir od(d);
    listing part;
    std::vector<std::string> seen;
    for (int calls = 0; calls < 10 && part.ctx.pos != 0x7fffffff; calls++) {
      part.room = 3;
      part.got.clear();
      ASSERT_EQ(od.f.f_op->iterate_shared(&od.f, &part.ctx), 0);
      for (auto &en : part.got) seen.push_back(en.name);
    }
    std::vector<std::string> expect = {".", ".."};
    expect.insert(expect.end(), want.begin(), want.end());
    EXPECT_EQ(seen, expect);
  }

  {
    // A child removed between two calls is skipped: the read stops after
    // the first child, that child's successor goes, and the next call
    // continues past it.
    open_dir od(d);
    listing part;
    part.room = 3;
    ASSERT_EQ(od.f.f_op->iterate_shared(&od.f, &part.ctx), 0);
    ASSERT_EQ(part.got.size(), 3u);
    ASSERT_EQ(part.got[2].name, want[0]);
    ASSERT_NE(od.f.private_data, nullptr);
    // Stopped on want[1]: it is remembered and will be emitted again.
    EXPECT_EQ(static_cast<kernfs_node *>(od.f.private_data)->name, want[1]);
    kobj_attr *victim = nullptr;
    for (auto &f : files)
      if (want[2] == f.attr.name) victim = &f;
    ASSERT_NE(victim, nullptr) << want[2];
    sysfs_remove_file(obj, &victim->attr);
    part.room = 100;
    part.got.clear();
    ASSERT_EQ(od.f.f_op->iterate_shared(&od.f, &part.ctx), 0);
    std::vector<std::string> rest;
    for (auto &en : part.got) rest.push_back(en.name);
    std::vector<std::string> expect(want.begin() + 1, want.end());
    expect.erase(expect.begin() + 1);
    EXPECT_EQ(rest, expect);
  }

  // Seeking back to 0 starts over (llseek is the generic one).
  {
    open_dir od(d);
    EXPECT_EQ(od.f.f_op->llseek(&od.f, 0, 0), 0);
  }

  dput(d);
  super_block *sb = root->d_sb;
  dput(root);
  deactivate_super(sb);
  sysfs_remove_link(obj, "to_sub");
  kobject_put(sub);
  kobject_put(obj);
}

// Link text is the path relative to the link's directory; a link to the
// hierarchy's root has no such text; the RCU walk is told to retry.
TEST(KernfsMount, LinkTextIsTheRelativePath) {
  mount_env e;
  kobject *devices = kobject_create_and_add("devices", nullptr);
  kobject *a = kobject_create_and_add("a", devices);
  kobject *b = kobject_create_and_add("b", devices);
  kobject *c = kobject_create_and_add("c", b);
  kobject *cls = kobject_create_and_add("class", nullptr);
  kobject *net = kobject_create_and_add("net", cls);
  ASSERT_EQ(sysfs_create_link(a, c, "link"), 0);
  ASSERT_EQ(sysfs_create_link(net, c, "eth0"), 0);
  ASSERT_EQ(sysfs_create_link(a, b, "up"), 0);
  ASSERT_EQ(sysfs_create_link(devices, c, "deep"), 0);
  kernfs_node *to_root = kernfs_create_link(a->sd, "root", sysfs_root_kn);
  ASSERT_FALSE(IS_ERR(to_root));

  dentry *root = mount_fs(&sysfs_fs_type, SB_KERNMOUNT, "sysfs", nullptr);
  ASSERT_FALSE(IS_ERR(root));
  super_block *sb = root->d_sb;

  struct {
    const char *path;
    const char *text;
    int error;
  } const cases[] = {
      {"devices/a/link", "../b/c", 0},
      {"class/net/eth0", "../../devices/b/c", 0},
      {"devices/a/up", "../b", 0},
      {"devices/deep", "b/c", 0},
      {"devices/a/root", nullptr, -EINVAL},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.path);
    kernfs_node *kn = sysfs_env::at(tc.path);
    ASSERT_NE(kn, nullptr);
    // The dentry through the node's path from the superblock's root.
    dentry *ld = kernfs_node_dentry(kn, sb);
    ASSERT_FALSE(IS_ERR(ld));
    ASSERT_NE(d_inode(ld), nullptr);
    EXPECT_EQ(kernfs_node_from_dentry(ld), kn);
    EXPECT_EQ(d_inode(ld)->i_op, &kernfs_symlink_iops);
    EXPECT_EQ(d_inode(ld)->i_mode, S_IFLNK | 0777);

    delayed_call done{};
    const char *text = d_inode(ld)->i_op->get_link(ld, d_inode(ld), &done);
    if (tc.text) {
      ASSERT_FALSE(IS_ERR(text)) << PTR_ERR(text);
      EXPECT_STREQ(text, tc.text);
      EXPECT_NE(done.fn, nullptr) << "the text is freed through the delayed call";
      do_delayed_call(&done);
    } else {
      ASSERT_TRUE(IS_ERR(text));
      EXPECT_EQ(PTR_ERR(text), tc.error);
      EXPECT_EQ(done.fn, nullptr);
    }
    EXPECT_EQ(PTR_ERR(d_inode(ld)->i_op->get_link(nullptr, d_inode(ld), &done)), -ECHILD);
    dput(ld);
  }

  // The root node's dentry is the superblock's root.
  dentry *rd = kernfs_node_dentry(sysfs_root_kn, sb);
  EXPECT_EQ(rd, root);
  dput(rd);

  dput(root);
  deactivate_super(sb);
  kernfs_remove(to_root);
  sysfs_remove_link(a, "link");
  sysfs_remove_link(net, "eth0");
  sysfs_remove_link(a, "up");
  sysfs_remove_link(devices, "deep");
  for (kobject *k : {c, b, a, net, cls, devices}) kobject_put(k);
}

// getattr and permission bring the inode up to date from the node first:
// a mode changed in the node shows without touching the inode; statfs
// reports the owner's magic; mount points are permanently empty.
TEST(KernfsMount, AttributesComeFromTheNode) {
  mount_env e;
  kobject *obj = kobject_create_and_add("obj", nullptr);
  static kobj_attr v = {{"v", 0644}, no_show, nullptr};
  ASSERT_EQ(sysfs_create_file(obj, &v.attr), 0);
  kobject *sub = kobject_create_and_add("sub", obj);
  ASSERT_EQ(sysfs_create_mount_point(obj, "mp"), 0);

  dentry *root = mount_fs(&sysfs_fs_type, SB_KERNMOUNT, "sysfs", nullptr);
  ASSERT_FALSE(IS_ERR(root));
  super_block *sb = root->d_sb;
  dentry *d = lookup(root, "obj");
  dentry *f = lookup(d, "v");
  inode *fi = d_inode(f);
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(fi->i_op, &kernfs_iops);
  EXPECT_EQ(fi->i_fop->fsync(nullptr, 0, 0, 0), 0);

  // Change the node only: the inode still has the old mode.
  iattr ia = {};
  ia.ia_valid = ATTR_MODE | ATTR_UID;
  ia.ia_mode = S_IFREG | 0400;
  ia.ia_uid = KUIDT_INIT(7);
  ASSERT_EQ(kernfs_setattr(kernfs_node_from_dentry(f), &ia), 0);
  EXPECT_EQ(fi->i_mode, S_IFREG | 0644);

  struct kstat st{};
  path p{nullptr, f};
  ASSERT_EQ(fi->i_op->getattr(&p, &st, 0, 0), 0);
  EXPECT_EQ(st.mode, S_IFREG | 0400);
  EXPECT_EQ(__kuid_val(st.uid), 7u);
  EXPECT_EQ(st.ino, kernfs_node_from_dentry(f)->ino);
  EXPECT_EQ(st.size, 4096);

  // Directories: the link count follows the node's subdirectories.
  struct kstat ds{};
  path dp{nullptr, d};
  ASSERT_EQ(d_inode(d)->i_op->getattr(&dp, &ds, 0, 0), 0);
  EXPECT_EQ(ds.mode, S_IFDIR | 0755);
  EXPECT_EQ(ds.nlink, 4u) << "two subdirectories";

  // Permission refreshes too, and refuses the RCU walk.
  ia.ia_valid = ATTR_MODE;
  ia.ia_mode = S_IFREG | 0640;
  ASSERT_EQ(kernfs_setattr(kernfs_node_from_dentry(f), &ia), 0);
  EXPECT_EQ(fi->i_op->permission(fi, MAY_READ | MAY_NOT_BLOCK), -ECHILD);
  EXPECT_EQ(fi->i_mode, S_IFREG | 0400) << "nothing refreshed in RCU mode";
  EXPECT_EQ(fi->i_op->permission(fi, MAY_READ), 0);
  EXPECT_EQ(fi->i_mode, S_IFREG | 0640);

  // statfs: the superblock's magic and block size.
  kstatfs sf{};
  ASSERT_EQ(sb->s_op->statfs(root, &sf), 0);
  EXPECT_EQ(static_cast<u32>(sf.f_type), SYSFS_MAGIC);
  EXPECT_EQ(sf.f_bsize, 4096);

  // A mount point is a permanently empty directory.
  dentry *mp = lookup(d, "mp");
  ASSERT_NE(d_inode(mp), nullptr);
  EXPECT_TRUE(is_empty_dir_inode(d_inode(mp)));
  dentry *sd = lookup(d, "sub");
  EXPECT_FALSE(is_empty_dir_inode(d_inode(sd)));

  dput(sd);
  dput(mp);
  dput(f);
  dput(d);
  dput(root);
  deactivate_super(sb);
  sysfs_remove_mount_point(obj, "mp");
  kobject_put(sub);
  kobject_put(obj);
}

}  // namespace
