// Superblocks: finding or creating filesystem instances, the standard ways
// of building one without a device, as one shared instance or per
// namespace, tearing instances down, anonymous device numbers, remount,
// freeze and thaw, and the per-instance shrinker over its dentries, inodes
// and filesystem objects.
#include <mips/barrier.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/fs_pin.h>
#include <varnu/mount.h>
#include <varnu/idr.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Every instance, linked through s_list. sb_lock guards this list, each type's fs_supers list and
// every s_count.
list_link super_blocks = LIST_LINK_INIT(super_blocks);
DEFINE_SPINLOCK(sb_lock);
// Percentage applied to the shrinker's object count. At 100 the count is reported unchanged, at
// 200 it is doubled, and at 50 it is halved.
int sysctl_vfs_cache_pressure = 100;

// The unnamed_dev_ida records which anonymous minors are in use. unnamed_dev_start is the lowest
// number worth searching from: it moves up after each allocation and back down when a number is
// freed.
DEFINE_IDA(unnamed_dev_ida);
DEFINE_SPINLOCK(unnamed_dev_lock);
int unnamed_dev_start = 1;  // minor 0 is never handed out

// Every hook is null, so optional hooks are skipped until fill_super installs the filesystem's own
// table.
static const super_operations default_op = {};

// Indexed by level minus one, matching s_writers.rw_sem.
static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

// --- Shrinker ------------------------------------------------------------------------

// n × part / total without overflowing n × part.
static unsigned long mult_frac(unsigned long n, unsigned long part, unsigned long total) {
  // Worked example with n=10, part=3, total=4: 10/4*3 = 6, plus (10%4)*3/4 = 1, giving 7. That
  // equals 30/4 rounded down. total must not be zero.
  return n / total * part + (n % total) * part / total;
}

unsigned long super_cache_count(shrinker *s, shrink_control *sc) {
  super_block *sb = container_of(s, super_block, s_shrink);
  // No s_umount: a racy count is good enough, and reclaim must not wait.
  unsigned long total = 0;
  if (sb->s_op && sb->s_op->nr_cached_objects) total = sb->s_op->nr_cached_objects(sb, sc);
  total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  unsigned long pressure = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
  // The same split, with 100 as the divisor. For total=250 and pressure 50: 2*50 + 50*50/100 =
  // 125.
  return total / 100 * pressure + (total % 100) * pressure / 100;
}

unsigned long super_cache_scan(shrinker *s, shrink_control *sc) {
  super_block *sb = container_of(s, super_block, s_shrink);
  // Reclaim from inside a filesystem must not re-enter filesystems.
  if (!(sc->gfp_mask & 0x80)) return SHRINK_STOP;
  // Succeeds only for an instance that is hashed, rooted and born, and leaves s_umount read-held
  // until the up_read at the end.
  if (!trylock_super(sb)) return SHRINK_STOP;
  unsigned long fs_objects = 0;
  if (sb->s_op->nr_cached_objects) fs_objects = sb->s_op->nr_cached_objects(sb, sc);
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  // The +1 keeps the divisor nonzero. Example: n=128, 300 dentries, 100 inodes, no filesystem
  // objects gives total 401, shares of 95, 31 and 0, and scans of 96 and 32.
  unsigned long total = dentries + inodes + fs_objects + 1;
  unsigned long n = sc->nr_to_scan;
  dentries = mult_frac(n, dentries, total);
  inodes = mult_frac(n, inodes, total);
  fs_objects = mult_frac(n, fs_objects, total);
  // Dentries first: they pin inodes.  Every population scans at least one.
  sc->nr_to_scan = dentries + 1;
  long freed = prune_dcache_sb(sb, sc);
  sc->nr_to_scan = inodes + 1;
  freed += prune_icache_sb(sb, sc);
  // A nonzero share implies nr_cached_objects reported objects; with no share the filesystem hook
  // is skipped.
  if (fs_objects) {
    sc->nr_to_scan = fs_objects + 1;
    freed += sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return static_cast<unsigned long>(freed);
}

// --- Records -------------------------------------------------------------------------

static void destroy_super_work(work_item *w) {
  // Runs from the workqueue, where sleeping is allowed. The record itself is freed last.
  super_block *s = container_of(w, super_block, destroy_work);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&s->s_writers.rw_sem[i]);
  kfree(s);
}

static void destroy_super_rcu(rcu_callback *head) {
  super_block *s = container_of(head, super_block, rcu);
  // Freeing the freeze semaphores may sleep: not from a grace-period callback.
  INIT_WORK(&s->destroy_work, destroy_super_work);
  queue_work(system_wq, &s->destroy_work);
}

// A record that was never published.
static void destroy_unused_super(super_block *s) {
  // Accepts null so that sget_userns can call it whether or not it has allocated a record yet.
  if (!s) return;
  // Releases the write lock alloc_super took. The record was never linked into any list, so no
  // unlinking is needed.
  up_write(&s->s_umount);
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&s->s_writers.rw_sem[i]);
  kfree(s->s_subtype);
  kfree(s);
}

static void destroy_super(super_block *s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  WARN_ON(!list_empty(&s->s_mounts));
  kfree(s->s_subtype);
  kfree(s->s_options);
  // The record's memory outlives this call: it is released after an RCU grace period and then by a
  // work item.
  call_rcu(&s->rcu, destroy_super_rcu);
}

// Prepares a record; it is returned with s_umount held for writing.
static super_block *alloc_super(fs_type *type, int flags, user_namespace *user_ns) {
  super_block *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_USER));
  if (!s) return nullptr;
  __init_rwsem(&s->s_umount, "&s->s_umount");
  // The record is returned write-locked. For the mount helpers the lock stays held until mount_fs
  // releases it, so no one else can use a half-built instance.
  down_write(&s->s_umount);
  list_init(&s->s_mounts);
  s->s_user_ns = user_ns;
  for (int i = 0; i < SB_FREEZE_LEVELS; i++)
    if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr)) goto fail;
  init_waitqueue_head(&s->s_writers.wait_unfrozen);
  s->s_bdi = &noop_backing_dev_info;
  s->s_flags = static_cast<unsigned long>(flags);
  // Instances owned by a user namespace other than the initial one get SB_I_NODEV.
  if (s->s_user_ns != &init_user_ns) s->s_iflags |= SB_I_NODEV;
  hlist_anchor_init(&s->s_roots);
  hlist_anchor_init(&s->s_pins);
  hlist_link_init(&s->s_instances);
  list_init(&s->s_inodes);
  spin_lock_init(&s->s_inode_list_lock);
  list_init(&s->s_inodes_wb);
  spin_lock_init(&s->s_inode_wblist_lock);
  if (list_lru_init_memcg(&s->s_dentry_lru)) goto fail;
  if (list_lru_init_memcg(&s->s_inode_lru)) goto fail;
  // One passive reference (s_count) and one active reference (s_active), both owned by the caller.
  s->s_count = 1;
  atomic_set(&s->s_active, 1);
  __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex");
  __mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex");
  __mutex_init(&s->s_sync_lock, "&s->s_sync_lock");
  // Defaults that the filesystem's fill_super may override.
  s->s_maxbytes = 0x7fffffff;
  s->s_op = &default_op;
  s->s_time_gran = 1000000000;
  s->cleancache_poolid = -1;
  s->s_shrink.seeks = DEFAULT_SEEKS;
  s->s_shrink.scan_objects = super_cache_scan;
  s->s_shrink.count_objects = super_cache_count;
  s->s_shrink.batch = 1024;
  s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
  return s;
// Every failure after the allocation lands here, and destroy_unused_super also releases s_umount.
fail:
  destroy_unused_super(s);
  return nullptr;
}

// Drops a passive reference; called with sb_lock held.
static void __put_super(super_block *s) {
  // Dropping the last passive reference unlinks the record from super_blocks and destroys it.
  if (!--s->s_count) {
    list_del_init(&s->s_list);
    destroy_super(s);
  }
}

void put_super(super_block *sb) {
  spin_lock(&sb_lock);
  __put_super(sb);
  spin_unlock(&sb_lock);
}

void deactivate_locked_super(super_block *s) {
  fs_type *fs = s->s_type;
  // Last active reference: the shrinker is removed before kill_sb, so reclaim stops scanning the
  // instance while it is being torn down. kill_sb is responsible for releasing s_umount.
  if (atomic_dec_and_test(&s->s_active)) {
    unregister_shrinker(&s->s_shrink);
    fs->kill_sb(s);
    // The LRUs are empty now; free them before the record waits out its
    // grace period.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    // Drops the type reference taken in sget_userns and the passive reference from alloc_super.
    put_filesystem(fs);
    put_super(s);
  } else {
    // Not the last active reference: only the caller's lock is released.
    up_write(&s->s_umount);
  }
}

void deactivate_super(super_block *s) {
  // Decrements without the lock unless the count is 1. Example: 3 becomes 2 here, but at 1 the
  // locked path runs so the teardown happens under s_umount.
  if (!atomic_add_unless(&s->s_active, -1, 1)) {
    down_write(&s->s_umount);
    deactivate_locked_super(s);
  }
}

// Called with sb_lock held, which it releases.  1 with the instance active
// and s_umount held for writing; 0 when it is dying or not yet born.
int grab_super(super_block *s) {
  // The passive reference keeps the record alive while this call sleeps in down_write after
  // dropping sb_lock.
  s->s_count++;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  if ((s->s_flags & SB_BORN) && atomic_inc_not_zero(&s->s_active)) {
    // The new active reference now keeps the instance alive, so the temporary passive one is
    // dropped while s_umount stays held.
    put_super(s);
    return 1;
  }
  up_write(&s->s_umount);
  put_super(s);
  return 0;
}

bool trylock_super(super_block *sb) {
  if (down_read_trylock(&sb->s_umount)) {
    // Unhashed means generic_shutdown_super has already run, a null root means the instance is not
    // filled, and a missing SB_BORN means mount_fs has not finished.
    if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & SB_BORN)) return true;
    up_read(&sb->s_umount);
  }
  return false;
}

void generic_shutdown_super(super_block *sb) {
  const super_operations *sop = sb->s_op;
  if (sb->s_root) {
    // Dentries go first, since they hold inodes that evict_inodes must find unused. The
    // filesystem's put_super hook runs only after the inodes are gone.
    shrink_dcache_for_umount(sb);
    sync_filesystem(sb);
    sb->s_flags &= ~SB_ACTIVE;
    fsnotify_unmount_inodes(sb);
    evict_inodes(sb);
    if (sb->s_dio_done_wq) {
      destroy_workqueue(sb->s_dio_done_wq);
      sb->s_dio_done_wq = nullptr;
    }
    if (sop->put_super) sop->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  spin_lock(&sb_lock);
  // Once unhashed, the instance is skipped by sget tests, walks and trylock_super.
  hlist_del_init(&sb->s_instances);
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
}

// --- Finding and creating instances ----------------------------------------------------

super_block *sget_userns(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                         int flags, user_namespace *user_ns, void *data) {
  // Kernel mounts, submounts and types flagged FS_USERNS_MOUNT skip the CAP_SYS_ADMIN check.
  if (!(flags & (SB_KERNMOUNT | SB_SUBMOUNT)) && !(type->fs_flags & FS_USERNS_MOUNT) && !capable(CAP_SYS_ADMIN))
    return ERR_PTR<super_block>(-EPERM);
  super_block *s = nullptr;
retry:
  spin_lock(&sb_lock);
  if (test) {
    for (hlist_link *l = type->fs_supers.first; l; l = l->next) {
      super_block *old = hlist_entry(l, super_block, s_instances);
      if (!test(old, data)) continue;
      // A matching instance owned by another user namespace is refused instead of shared.
      if (user_ns != old->s_user_ns) {
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return ERR_PTR<super_block>(-EBUSY);
      }
      // grab_super has dropped sb_lock. A failure means the match was dying, so the search
      // restarts from scratch.
      if (!grab_super(old)) goto retry;
      destroy_unused_super(s);
      return old;
    }
  }
  if (!s) {
    spin_unlock(&sb_lock);
    // Allocation may sleep, so sb_lock is dropped. The retry then repeats the search, because a
    // matching instance may have appeared meanwhile.
    s = alloc_super(type, flags & ~static_cast<int>(SB_SUBMOUNT), user_ns);
    if (!s) return ERR_PTR<super_block>(-ENOMEM);
    goto retry;
  }
  // set runs with sb_lock held, and its failure discards the new record.
  if (int err = set(s, data)) {
    spin_unlock(&sb_lock);
    destroy_unused_super(s);
    return ERR_PTR<super_block>(err);
  }
  s->s_type = type;
  strlcpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  // Published while still write-locked. A racing sget that matches it waits in grab_super until
  // the mount finishes or fails.
  hlist_add_head(&s->s_instances, &type->fs_supers);
  spin_unlock(&sb_lock);
  get_filesystem(type);
  register_shrinker(&s->s_shrink);
  return s;
}

super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *), int flags,
                  void *data) {
  user_namespace *user_ns = current_user_ns();
  if (!(flags & (SB_KERNMOUNT | SB_SUBMOUNT)) && !ns_capable(user_ns, CAP_SYS_ADMIN))
    return ERR_PTR<super_block>(-EPERM);
  // The caller's namespace is checked for the capability, but the instance is always owned by the
  // initial namespace.
  return sget_userns(type, test, set, flags, &init_user_ns, data);
}

int get_anon_bdev(dev_t *p) {
  int dev, error;
  for (;;) {
    // Preallocates outside the spinlock. -EAGAIN from the allocation means the preload was used up
    // by a racing caller, so the loop tries again.
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error) unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error != -EAGAIN) break;
  }
  if (error) return -EAGAIN;
  // A number beyond the minor range is given back and the search hint lowered, so later calls
  // still fail with -EMFILE until a number below the limit is freed.
  if (dev >= (1 << MINORBITS)) {
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev) unnamed_dev_start = dev;
    spin_unlock(&unnamed_dev_lock);
    return -EMFILE;
  }
  *p = MKDEV(0, static_cast<unsigned>(dev));
  return 0;
}

void free_anon_bdev(dev_t dev) {
  int slot = static_cast<int>(MINOR(dev));
  spin_lock(&unnamed_dev_lock);
  ida_remove(&unnamed_dev_ida, slot);
  // Example: with the hint at 10, freeing 4 moves it to 4.
  if (slot < unnamed_dev_start) unnamed_dev_start = slot;
  spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

// Instances are told apart only by the namespace pointer stored in s_fs_info.
int ns_test_super(super_block *sb, void *data) { return sb->s_fs_info == data; }

int ns_set_super(super_block *sb, void *data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

static int compare_single(super_block *, void *) { return 1; }

static dentry *fill_new(super_block *s, int flags, void *data, int (*fill_super)(super_block *, void *, int)) {
  // A nonzero SB_SILENT is passed on as 1. On failure the instance's only active reference is
  // dropped, which tears it down through kill_sb.
  if (int error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0)) {
    deactivate_locked_super(s);
    return ERR_PTR<dentry>(error);
  }
  s->s_flags |= SB_ACTIVE;
  return nullptr;
}

dentry *mount_nodev(fs_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int)) {
  // With no test function, every call makes a fresh instance.
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_CAST<dentry>(s);
  if (dentry *err = fill_new(s, flags, data, fill_super)) return err;
  return dget(s->s_root);
}

dentry *mount_single(fs_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int)) {
  // compare_single matches any existing instance, so a type has at most one. A repeat mount
  // remounts it with the new flags and data, and any error from that remount is ignored.
  super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_CAST<dentry>(s);
  if (!s->s_root) {
    if (dentry *err = fill_new(s, flags, data, fill_super)) return err;
  } else {
    do_remount_sb(s, flags, data, 0);
  }
  return dget(s->s_root);
}

dentry *mount_ns(fs_type *type, int flags, void *data, void *ns, user_namespace *user_ns,
                 int (*fill_super)(super_block *, void *, int)) {
  if (!(flags & SB_KERNMOUNT) && !ns_capable(user_ns, CAP_SYS_ADMIN)) return ERR_PTR<dentry>(-EPERM);
  // One instance per namespace pointer; a match that already has a root is reused as is.
  super_block *sb = sget_userns(type, ns_test_super, ns_set_super, flags, user_ns, ns);
  if (IS_ERR(sb)) return ERR_CAST<dentry>(sb);
  if (!sb->s_root) {
    if (dentry *err = fill_new(sb, flags, data, fill_super)) return err;
  }
  return dget(sb->s_root);
}

dentry *mount_fs(fs_type *type, int flags, const char *name, void *data) {
  dentry *root = type->mount(type, flags, name, data);
  if (IS_ERR(root)) return root;
  super_block *sb = root->d_sb;
  BUG_ON(!sb);
  WARN_ON(!sb->s_bdi);
  // SB_BORN is set only after the type's mount hook succeeds. Releasing s_umount then lets
  // grab_super, trylock_super and the walkers accept the instance.
  sb->s_flags |= SB_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
       static_cast<long long>(sb->s_maxbytes));
  up_write(&sb->s_umount);
  return root;
}

// --- Ending instances --------------------------------------------------------------

void kill_anon_super(super_block *sb) {
  // The device number is read first, and it is freed only after shutdown has unhashed the
  // instance.
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb) {
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

// --- Walking instances ---------------------------------------------------------------

// Calls f for every live instance (of `type` when given) with sb_lock
// dropped and a passive reference held; the previous instance's reference
// is dropped only after sb_lock is retaken, so the walk stays on the list.
template <typename Fn>
static void walk_supers(fs_type *type, Fn f) {
  super_block *p = nullptr;
  spin_lock(&sb_lock);
  if (type) {
    for (hlist_link *l = type->fs_supers.first; l; l = l->next) {
      super_block *sb = hlist_entry(l, super_block, s_instances);
      sb->s_count++;
      spin_unlock(&sb_lock);
      f(sb);
      spin_lock(&sb_lock);
      if (p) __put_super(p);
      p = sb;
    }
  } else {
    for (super_block *sb : list_entries(&super_blocks, super_block, s_list)) {
      // Instances already shut down stay listed until their last passive reference goes, and are
      // skipped here. The per-type list holds only hashed instances.
      if (hlist_unhashed(&sb->s_instances)) continue;
      sb->s_count++;
      spin_unlock(&sb_lock);
      f(sb);
      spin_lock(&sb_lock);
      if (p) __put_super(p);
      p = sb;
    }
  }
  // Releases the reference on the final instance visited, which the loop itself never drops.
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
}

static void call_if_live(super_block *sb, void (*f)(super_block *, void *), void *arg) {
  down_read(&sb->s_umount);
  // Read-holding s_umount keeps shutdown away while f runs. Unborn or unfilled instances are
  // skipped.
  if (sb->s_root && (sb->s_flags & SB_BORN)) f(sb, arg);
  up_read(&sb->s_umount);
}

void iterate_supers(void (*f)(super_block *, void *), void *arg) {
  walk_supers(nullptr, [&](super_block *sb) { call_if_live(sb, f, arg); });
}

void iterate_supers_type(fs_type *type, void (*f)(super_block *, void *), void *arg) {
  walk_supers(type, [&](super_block *sb) { call_if_live(sb, f, arg); });
}

// The first live instance that `match` accepts, with s_umount held (for
// writing when `excl`); an instance that died meanwhile restarts the search.
template <typename Match>
static super_block *find_live_super(Match match, bool excl = false) {
rescan:
  spin_lock(&sb_lock);
  for (super_block *sb : list_entries(&super_blocks, super_block, s_list)) {
    if (hlist_unhashed(&sb->s_instances) || !match(sb)) continue;
    sb->s_count++;
    spin_unlock(&sb_lock);
    if (excl)
      down_write(&sb->s_umount);
    else
      down_read(&sb->s_umount);
    // On success the caller holds a passive reference and the lock, and releases them with
    // drop_super or drop_super_exclusive.
    if (sb->s_root && (sb->s_flags & SB_BORN)) return sb;
    if (excl)
      up_write(&sb->s_umount);
    else
      up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    // The list may have changed while this call slept on the lock, so the scan restarts from the
    // head.
    __put_super(sb);
    spin_unlock(&sb_lock);
    goto rescan;
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

// get_super, then with the lock released wait until the instance is
// unfrozen and look again.
static super_block *get_super_unfrozen(bdev *b, bool excl) {
  if (!b) return nullptr;
  for (;;) {
    super_block *s = find_live_super([&](super_block *sb) { return sb->s_bdev == b; }, excl);
    if (!s || s->s_writers.frozen == SB_UNFROZEN) return s;
    if (excl)
      up_write(&s->s_umount);
    else
      up_read(&s->s_umount);
    // Waits with only a passive reference, which keeps s allocated. The loop then finds the
    // instance again, because it may have died meanwhile.
    wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
    put_super(s);
  }
}

super_block *get_super_thawed(bdev *b) { return get_super_unfrozen(b, false); }

super_block *get_super_exclusive_thawed(bdev *b) { return get_super_unfrozen(b, true); }

super_block *user_get_super(dev_t dev) {
  return find_live_super([&](super_block *sb) { return sb->s_dev == dev; });
}

super_block *get_super(bdev *b) {
  if (!b) return nullptr;
  return find_live_super([&](super_block *sb) { return sb->s_bdev == b; });
}

super_block *get_active_super(bdev *b) {
  if (!b) return nullptr;
restart:
  spin_lock(&sb_lock);
  for (super_block *sb : list_entries(&super_blocks, super_block, s_list)) {
    if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != b) continue;
    if (!grab_super(sb)) goto restart;
    // Returns holding an active reference but no lock, which the caller ends with
    // deactivate_super.
    up_write(&sb->s_umount);
    return sb;
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

void drop_super(super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

void drop_super_exclusive(super_block *sb) {
  up_write(&sb->s_umount);
  put_super(sb);
}

// --- Remount -------------------------------------------------------------------------

int do_remount_sb(super_block *sb, int flags, void *data, int force) {
  unsigned long uflags = static_cast<unsigned long>(flags);
  // The caller holds s_umount for writing, as the unlock and relock around group_pin_kill show.
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  // Making an instance writable over a read-only block device is refused.
  if (!(uflags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev)) return -EACCES;
  bool remount_ro = (uflags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY);
  if (remount_ro && !hlist_empty(&sb->s_pins)) {
    up_write(&sb->s_umount);
    group_pin_kill(&sb->s_pins);
    down_write(&sb->s_umount);
    // The pins are killed without the lock, so the instance may have been shut down or frozen
    // meanwhile. remount_ro is also recomputed because s_flags may have changed.
    if (!sb->s_root) return 0;
    if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
    remount_ro = (uflags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY);
  }
  shrink_dcache_sb(sb);
  if (remount_ro) {
    if (force) {
      // A forced remount does not wait for writers. It only marks the transition, and the barrier
      // publishes the mark before the remount work that follows.
      sb->s_readonly_remount = 1;
      smp_wmb();
    } else if (int retval = sb_prepare_remount_readonly(sb)) {
      return retval;
    }
  }
  if (sb->s_op->remount_fs) {
    // The hook may rewrite flags, which is why uflags is read again afterwards. Its failure is
    // ignored only when forced.
    if (int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data))) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return retval;
      }
      WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
    }
  }
  uflags = static_cast<unsigned long>(flags);
  // Only the bits in MS_RMT_MASK are taken from the request; the others keep their current values.
  sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (uflags & MS_RMT_MASK);
  // Orders the new flags before clearing the read-only-remount mark, so a reader that sees the
  // mark cleared also sees the new flags.
  smp_wmb();
  sb->s_readonly_remount = 0;
  if (remount_ro && sb->s_bdev) invalidate_bdev(sb->s_bdev);
  return 0;
}

static void do_emergency_remount(work_item *work) {
  walk_supers(nullptr, [](super_block *sb) {
    down_write(&sb->s_umount);
    // Applies only to born, rooted, writable instances on a block device, each forced read-only.
    if (sb->s_root && sb->s_bdev && (sb->s_flags & SB_BORN) && !(sb->s_flags & SB_RDONLY))
      do_remount_sb(sb, SB_RDONLY, nullptr, 1);
    up_write(&sb->s_umount);
  });
  kfree(work);
  printk("Emergency Remount complete\n");
}

void emergency_remount() {
  // Allocated atomically. If the allocation fails, nothing is queued and no error is reported.
  work_item *work = static_cast<work_item *>(kmalloc(sizeof(*work), GFP_ATOMIC));
  if (work) {
    INIT_WORK(work, do_emergency_remount);
    queue_work(system_wq, work);
  }
}

// --- Freeze and thaw -------------------------------------------------------------------

int __sb_start_write(super_block *sb, int level, bool wait) {
  // level counts from 1. Without wait, the result is whether the read lock was taken.
  percpu_rwsem *sem = &sb->s_writers.rw_sem[level - 1];
  if (wait) {
    percpu_down_read(sem);
    return 1;
  }
  return percpu_down_read_trylock(sem);
}

void __sb_end_write(super_block *sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

static void sb_freeze_unlock(super_block *sb) {
  // Releases the levels in reverse order of acquisition, highest level first.
  for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--) percpu_up_write(&sb->s_writers.rw_sem[level]);
}

int freeze_super(super_block *sb) {
  // This active reference keeps a frozen instance alive. It is held until thaw_super and dropped
  // on every early exit.
  atomic_inc(&sb->s_active);
  down_write(&sb->s_umount);
  // An instance already frozen, or partway through freezing, is refused.
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & SB_BORN)) {
    // Nothing to freeze yet.  The reference taken above is given back, or
    // the instance could never be torn down.
    deactivate_locked_super(sb);
    return 0;
  }
  if (sb->s_flags & SB_RDONLY) {
    // Nothing writes: frozen at once; the reference stays until the thaw.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }
  // Writers take level 1 before s_umount, so wait for them without it.
  sb->s_writers.frozen = SB_FREEZE_WRITE;
  up_write(&sb->s_umount);
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
  down_write(&sb->s_umount);
  // Each level's state is set before its write lock is taken. The sync runs before the filesystem
  // level is locked, so internal writes it needs still go through.
  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
  sync_filesystem(sb);
  sb->s_writers.frozen = SB_FREEZE_FS;
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]);
  if (sb->s_op->freeze_fs) {
    if (int ret = sb->s_op->freeze_fs(sb)) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      // Undoes the freeze: all three levels are released, waiters are woken and the reference is
      // dropped.
      sb->s_writers.frozen = SB_UNFROZEN;
      sb_freeze_unlock(sb);
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

int thaw_super(super_block *sb) {
  down_write(&sb->s_umount);
  // Only a finished freeze can be thawed; an in-progress one gets -EINVAL.
  if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (sb->s_flags & SB_RDONLY) {
    // A read-only freeze took no write locks, so none are released.
    sb->s_writers.frozen = SB_UNFROZEN;
  } else {
    if (sb->s_op->unfreeze_fs) {
      if (int error = sb->s_op->unfreeze_fs(sb)) {
        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
        up_write(&sb->s_umount);
        // If the thaw hook fails, the instance stays frozen and keeps its reference.
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  // Drops the reference taken by freeze_super and releases s_umount.
  deactivate_locked_super(sb);
  return 0;
}

}  // namespace varnu
