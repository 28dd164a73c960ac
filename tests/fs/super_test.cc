// Superblocks: finding or creating instances, anonymous device numbers,
// mounting without a device or as one shared instance, the shutdown that
// evicts every unused inode, freeze and thaw, and the shrinker's counts and
// shares.
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "kernel/wq_harness.h"

#include <varnu/dcache.h>
#include <varnu/fs.h>
#include <varnu/idr.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Anonymous device numbers come from an ID allocator, whose layer cache the
// workqueue harness's environment makes once, as the start-up does.

// A small filesystem: its root is a directory inode behind a real dentry;
// the instance's operations count their calls.
struct test_fs {
  static inline test_fs *self = nullptr;
  fs_type type{"testfs", 0};
  super_operations sops{};
  int fills = 0, fill_error = 0, remounts = 0, remount_error = 0, freezes = 0, freeze_error = 0, thaws = 0;
  long fs_objects = 0;
  unsigned long fs_share = 0;

  test_fs() {
    self = this;
    type.kill_sb = kill_anon_super;
    type.mount = [](fs_type *t, int flags, const char *, void *data) {
      return mount_nodev(t, flags, data, fill);
    };
    sops.remount_fs = [](super_block *, int *, char *) {
      self->remounts++;
      return self->remount_error;
    };
    sops.freeze_fs = [](super_block *) {
      self->freezes++;
      return self->freeze_error;
    };
    sops.unfreeze_fs = [](super_block *) {
      self->thaws++;
      return 0;
    };
    sops.nr_cached_objects = [](super_block *, shrink_control *) { return self->fs_objects; };
    sops.free_cached_objects = [](super_block *, shrink_control *sc) -> long {
      self->fs_share = sc->nr_to_scan;
      return 0;
    };
  }
  ~test_fs() { self = nullptr; }

  static int fill(super_block *sb, void *, int) {
    self->fills++;
    if (self->fill_error) return self->fill_error;
    sb->s_op = &self->sops;
    inode *root = new_inode(sb);
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
  }
};

// The system workqueue runs the deferred free of superblock records (a work
// item after a grace period); every test ends by letting it run.
struct super_env {
  host::machine m{1};
  wq_harness w{m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}}};
  sched_harness &h = w.h;
  fs_env fs{false};
  test_fs tfs;
  super_env() {
    fs.sb.s_flags &= ~SB_ACTIVE;
    unnamed_dev_start = 1;
  }
  ~super_env() {
    ida_destroy(&unnamed_dev_ida);
    unnamed_dev_start = 1;
    host::rcu_grace_period();
    h.run_for(5 * MS);
    EXPECT_TRUE(list_empty(&super_blocks));
  }
  // Mounts like the mount code does: the type's mount, then born and
  // s_umount released.
  super_block *mount(int flags = SB_KERNMOUNT) {
    dentry *root = mount_fs(&tfs.type, flags, "none", nullptr);
    if (IS_ERR(root)) return nullptr;
    // No mount keeps the reference it returns: drop it, the instance keeps
    // its own through s_root.
    super_block *sb = root->d_sb;
    EXPECT_EQ(sb->s_root, root);
    dput(root);
    return sb;
  }
};

int test_key(super_block *sb, void *data) { return sb->s_fs_info == data; }
int set_key(super_block *sb, void *data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

TEST(Super, SgetFindsOrCreatesAndAnonymousNumbers) {
  super_env e;
  int k1, k2;
  super_block *a = sget(&e.tfs.type, test_key, set_key, SB_KERNMOUNT, &k1);
  ASSERT_FALSE(IS_ERR(a));
  EXPECT_STREQ(a->s_id, "testfs");
  EXPECT_EQ(a->s_dev, MKDEV(0, 1)) << "the first anonymous number has minor 1";
  EXPECT_EQ(a->s_root, nullptr);
  EXPECT_EQ(a->s_maxbytes, 0x7fffffff);
  EXPECT_EQ(a->s_time_gran, 1000000000u);
  EXPECT_FALSE(down_write_trylock(&a->s_umount)) << "returned locked";
  EXPECT_EQ(test_fs::fill(a, nullptr, 0), 0);
  a->s_flags |= SB_ACTIVE | SB_BORN;
  up_write(&a->s_umount);

  super_block *again = sget(&e.tfs.type, test_key, set_key, SB_KERNMOUNT, &k1);
  EXPECT_EQ(again, a) << "same data: the existing instance";
  EXPECT_EQ(atomic_read(&a->s_active), 2);
  deactivate_locked_super(again);
  EXPECT_EQ(atomic_read(&a->s_active), 1);

  super_block *b = sget(&e.tfs.type, test_key, set_key, SB_KERNMOUNT, &k2);
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_NE(b, a);
  EXPECT_EQ(b->s_dev, MKDEV(0, 2));
  EXPECT_EQ(PTR_ERR(sget(&e.tfs.type, test_key, [](super_block *, void *) { return -ENOSPC; }, SB_KERNMOUNT,
                         &e)),
            -ENOSPC)
      << "a failing set destroys the prepared record";
  deactivate_locked_super(b);  // never filled: killed as it is
  varnu::dev_t d;
  EXPECT_EQ(get_anon_bdev(&d), 0);
  EXPECT_EQ(d, MKDEV(0, 2)) << "minor 2 came back and is the lowest free";
  free_anon_bdev(d);

  // Without the administrator capability only kernel mounts may create.
  e.fs.become(1000, 1000, {});
  const cred *saved = current->cred;
  current->cred = &e.fs.cr;
  EXPECT_EQ(PTR_ERR(sget(&e.tfs.type, nullptr, set_anon_super, 0, nullptr)), -EPERM);
  current->cred = saved;

  deactivate_super(a);
}

TEST(Super, ShutdownEvictsUnusedInodesAndReportsBusyOnes) {
  super_env e;
  super_block *sb = e.mount();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(e.tfs.fills, 1);
  EXPECT_TRUE(sb->s_flags & SB_BORN);
  EXPECT_TRUE(sb->s_flags & SB_ACTIVE);
  for (unsigned long n = 10; n < 15; n++) {
    inode *ino = iget_locked(sb, n);
    unlock_new_inode(ino);
    iput(ino);
  }
  EXPECT_EQ(list_lru_count_one(&sb->s_inode_lru, 0, nullptr), 5u) << "cached while mounted";
  inode *held = iget_locked(sb, 20);
  unlock_new_inode(held);
  host::printk_clear();
  deactivate_super(sb);
  EXPECT_TRUE(host::printk_contains(
      "VFS: Busy inodes after unmount of testfs. Self-destruct in 5 seconds.  Have a nice day..."));
  EXPECT_EQ(ilookup(sb, 10), nullptr) << "every unused inode evicted";
  EXPECT_TRUE(hlist_empty(&e.tfs.type.fs_supers));
  EXPECT_FALSE(list_empty(&sb->s_inodes));
  EXPECT_EQ(e.fs.calls.write_inode_now, 0);
  iput(held);
  EXPECT_EQ(e.fs.calls.write_inode_now, 1) << "the last put after unmount writes it first";
  EXPECT_TRUE(list_empty(&sb->s_inodes));
}

TEST(Super, FillFailureAndSingleInstance) {
  super_env e;
  e.tfs.fill_error = -EINVAL;
  EXPECT_EQ(e.mount(), nullptr);
  EXPECT_TRUE(hlist_empty(&e.tfs.type.fs_supers)) << "a failed fill tears the instance down";
  e.tfs.fill_error = 0;

  e.tfs.type.mount = [](fs_type *t, int flags, const char *, void *data) {
    return mount_single(t, flags, data, test_fs::fill);
  };
  super_block *a = e.mount();
  ASSERT_NE(a, nullptr);
  super_block *b = e.mount(SB_KERNMOUNT | SB_RDONLY);
  EXPECT_EQ(b, a) << "one instance per type";
  EXPECT_EQ(e.tfs.fills, 2);
  EXPECT_EQ(e.tfs.remounts, 1) << "the existing instance is remounted with the new flags";
  EXPECT_TRUE(a->s_flags & SB_RDONLY);
  EXPECT_EQ(atomic_read(&a->s_active), 2);
  deactivate_super(a);
  deactivate_super(a);
}

TEST(Super, RemountRules) {
  super_env e;
  super_block *sb = e.mount();
  down_write(&sb->s_umount);
  e.tfs.remount_error = -EINVAL;
  EXPECT_EQ(do_remount_sb(sb, SB_RDONLY, nullptr, 0), -EINVAL);
  EXPECT_FALSE(sb->s_flags & SB_RDONLY);
  EXPECT_EQ(sb->s_readonly_remount, 0);
  EXPECT_EQ(do_remount_sb(sb, SB_RDONLY | SB_NOSEC, nullptr, 1), 0) << "forced: the error is only a warning";
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("forced remount of a testfs fs returned -22"));
  EXPECT_TRUE(sb->s_flags & SB_RDONLY);
  EXPECT_FALSE(sb->s_flags & SB_NOSEC) << "only the remountable flags change";
  e.tfs.remount_error = 0;
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  EXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), -EBUSY);
  sb->s_writers.frozen = SB_UNFROZEN;
  up_write(&sb->s_umount);
  deactivate_super(sb);
}

TEST(Super, FreezeAndThaw) {
  super_env e;
  super_block *sb = e.mount();
  EXPECT_EQ(thaw_super(sb), -EINVAL) << "not frozen";
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(e.tfs.freezes, 1);
  EXPECT_EQ(atomic_read(&sb->s_active), 2) << "a frozen instance stays active";
  EXPECT_EQ(sb_start_write_trylock(sb), 0) << "writers are blocked";
  EXPECT_EQ(freeze_super(sb), -EBUSY);
  EXPECT_EQ(atomic_read(&sb->s_active), 2);
  EXPECT_EQ(thaw_super(sb), 0);
  EXPECT_EQ(e.tfs.thaws, 1);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  EXPECT_EQ(sb_start_write_trylock(sb), 1);
  sb_end_write(sb);

  // A failing freeze_fs leaves it unfrozen.
  e.tfs.freeze_error = -EIO;
  host::printk_clear();
  EXPECT_EQ(freeze_super(sb), -EIO);
  EXPECT_TRUE(host::printk_contains("VFS:Filesystem freeze failed"));
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  e.tfs.freeze_error = 0;

  // Read-only: complete at once; the thaw does not ask the filesystem.
  sb->s_flags |= SB_RDONLY;
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(e.tfs.freezes, 2);
  EXPECT_EQ(thaw_super(sb), 0);
  EXPECT_EQ(e.tfs.thaws, 1);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  deactivate_super(sb);
}

// Unused negative dentries under the root, on the instance's LRU as dput
// leaves them (referenced: the first scan only rotates them).
std::vector<dentry *> add_unused_dentries(super_block *sb, int n) {
  static int serial;
  std::vector<dentry *> out;
  for (int i = 0; i < n; i++) {
    char name[16];
    snprintf(name, sizeof name, "d%d", serial++);
    dentry *d = d_alloc_name(sb->s_root, name);
    EXPECT_NE(d, nullptr);
    if (!d) break;
    d_add(d, nullptr);
    dput(d);
    out.push_back(d);
  }
  return out;
}

size_t referenced(const std::vector<dentry *> &ds) {
  size_t n = 0;
  for (dentry *d : ds) n += (d->d_flags & DCACHE_REFERENCED) != 0;
  return n;
}

TEST(Super, ShrinkerCountsAndShares) {
  super_env e;
  super_block *sb = e.mount();
  std::vector<dentry *> dentries = add_unused_dentries(sb, 30);
  ASSERT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 30u);
  EXPECT_EQ(referenced(dentries), 30u);
  shrink_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  struct c {
    int pressure;
    unsigned long count;
  };
  for (c k : {c{100, 30}, c{200, 60}, c{0, 0}, c{150, 45}}) {
    sysctl_vfs_cache_pressure = k.pressure;
    EXPECT_EQ(super_cache_count(&sb->s_shrink, &sc), k.count) << k.pressure;
  }
  sysctl_vfs_cache_pressure = 100;

  // 20 to scan over 30 dentries, no inodes and 10 filesystem objects (41
  // with the extra one): shares 14 and 4, each scanned plus one.  The 15
  // dentries scanned were referenced, so they only lose the mark.
  e.tfs.fs_objects = 10;
  sc.nr_to_scan = 20;
  EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), 0u);
  EXPECT_EQ(referenced(dentries), 15u) << "the dentries' share is 15 scanned";
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 30u);
  EXPECT_EQ(e.tfs.fs_share, 5u);

  // 128 to scan: shares 93 and 31, each scanned plus one; 94 scans free
  // every dentry (15 more rotations, then 30 frees).
  sc.nr_to_scan = 128;
  EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), 30u);
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 0u);
  EXPECT_EQ(e.tfs.fs_share, 32u);

  // Refused scans leave the dentries alone.
  dentries = add_unused_dentries(sb, 30);
  e.tfs.fs_share = 0;
  sc.gfp_mask = 0x40;  // may not enter filesystems
  sc.nr_to_scan = 128;
  EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), SHRINK_STOP);
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 30u);
  EXPECT_EQ(referenced(dentries), 30u) << "not scanned";
  EXPECT_EQ(e.tfs.fs_share, 0u);
  sc.gfp_mask = GFP_KERNEL;
  down_write(&sb->s_umount);
  EXPECT_EQ(super_cache_scan(&sb->s_shrink, &sc), SHRINK_STOP) << "never waits for s_umount";
  up_write(&sb->s_umount);
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 30u);
  EXPECT_EQ(referenced(dentries), 30u) << "not scanned";
  deactivate_super(sb);
}

TEST(Super, WalkersSeeLiveInstancesOnly) {
  super_env e;
  super_block *a = e.mount(), *b = e.mount();
  ASSERT_NE(a, b);
  static int seen;
  auto count = [](super_block *, void *) { seen++; };
  seen = 0;
  iterate_supers(count, nullptr);
  EXPECT_EQ(seen, 2);
  seen = 0;
  iterate_supers_type(&e.tfs.type, count, nullptr);
  EXPECT_EQ(seen, 2);
  super_block *u = user_get_super(b->s_dev);
  EXPECT_EQ(u, b);
  drop_super(u);
  EXPECT_EQ(user_get_super(MKDEV(0, 99)), nullptr);

  // A lookup by device that asks for a thawed instance waits for the thaw.
  bdev *dev = reinterpret_cast<bdev *>(&seen);
  a->s_bdev = dev;
  EXPECT_EQ(freeze_super(a), 0);
  super_block *got = nullptr;
  ktask *k = e.h.spawn("thawed", [&] { got = get_super_thawed(dev); });
  e.h.run_for(3 * MS);
  EXPECT_FALSE(k->finished);
  EXPECT_EQ(thaw_super(a), 0);
  ASSERT_TRUE(e.h.run_until([&] { return k->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(got, a);
  drop_super(got);
  a->s_bdev = nullptr;

  deactivate_super(b);
  seen = 0;
  iterate_supers(count, nullptr);
  EXPECT_EQ(seen, 1) << "a dead instance is skipped";
  deactivate_super(a);
}

}  // namespace
