// Mount records and their references, the mount and mount-point hashes,
// write access to a mount with the read-only handshake, the lock-free
// lookup of the mount covering a place, locking a place for attaching,
// kernel-internal mounts, and the start of the mount tree.
#include "mount.h"
#include "pnode.h"

#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/bootmem.h>
#include <varnu/capability.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/fs_placeholders.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/nsproxy.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rculist.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// --- Global state --------------------------------------------------------------------

DEFINE_SEQLOCK(mount_lock);
// Taken for writing by namespace_lock and released by namespace_unlock, which also disposes of the
// mounts that umount_tree collected on `unmounted`; __is_local_mountpoint and clone_private_mount
// take it shared.
DECLARE_RWSEM(namespace_sem);

// Slab cache of mount records, created by mnt_tables_init or mnt_init_for_test; alloc_vfsmnt takes
// zero-filled records from it.
static kmem_cache *mnt_cache;
// Buckets keyed by (parent vfsmount, mountpoint dentry) through m_hash. Entries are added and
// removed with the RCU list calls, so __lookup_mnt can walk a bucket under rcu_read_lock and let
// mount_lock's sequence count decide whether to retry.
hlist_anchor *mount_hashtable;
// Buckets keyed by the mounted-on dentry alone through mp_hash, holding at most one mountpoint
// record per dentry; get_mountpoint and put_mountpoint change them with mount_lock held
// exclusively.
hlist_anchor *mountpoint_hashtable;
// The mask is the bucket count minus one, so bucket counts are powers of two; for example
// mnt_init_for_test with a shift of 4 gives a mask of 15 and 16 buckets. The shift also folds high
// hash bits into low ones.
unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
// Bucket-count hints from the mhash_entries= and mphash_entries= boot parameters, handed to
// alloc_large_system_hash.
unsigned mhash_entries, mphash_entries;
// Limit that count_mounts checks against a namespace's committed plus pending mounts.
unsigned sysctl_mount_max = 100000;

static DEFINE_IDA(mnt_id_ida);
// Lowest id worth searching from: raised past each id handed out and lowered when a smaller id is
// freed, so freed ids are reused lowest first.
int mnt_id_start = 0;
static DEFINE_SPINLOCK(mnt_id_lock);
// Peer-group ids: used by propagation, under namespace_sem.
static DEFINE_IDA(mnt_group_ida);
// Starts at 1 so that a group_id of 0 can mean "no peer group", which invent_group_ids and
// cleanup_group_ids test for.
static int mnt_group_start = 1;

// Global change counter: touch_mnt_namespace bumps it and stores the new value in the changed
// namespace, whose poll queue is then woken.
u64 event;
// Pins of mounts that umount_tree disconnected; namespace_unlock takes the whole list and kills
// the pins after an RCU grace period.
hlist_anchor unmounted;

// Mounts whose final cleanup could not be queued as task work of the putting task; delayed_mntput
// drains the list.
static llist_anchor delayed_mntput_list = LLIST_ANCHOR_INIT;
static delayed_work delayed_mntput_work = __DELAYED_WORK_INITIALIZER(delayed_mntput_work, delayed_mntput);

// --- Hashes --------------------------------------------------------------------------

static constexpr unsigned long L1_CACHE_BYTES = 64;

// Pointers are divided by 64 to drop low bits that are mostly alike for cache-line-aligned
// objects, summed, then folded with their own high bits. Example with shift 4 and mask 15: mnt
// 0x1000 gives 64, d 0x2040 gives 129, t = 193; 193 + (193 >> 4) = 205, and 205 & 15 picks bucket
// 13.
static hlist_anchor *m_hash(vfsmount *mnt, dentry *d) {
  unsigned long t = reinterpret_cast<unsigned long>(mnt) / L1_CACHE_BYTES;
  t += reinterpret_cast<unsigned long>(d) / L1_CACHE_BYTES;
  t = t + (t >> m_hash_shift);
  return &mount_hashtable[t & m_hash_mask];
}

// Same folding as m_hash with the dentry as the only key.
static hlist_anchor *mp_hash(dentry *d) {
  unsigned long t = reinterpret_cast<unsigned long>(d) / L1_CACHE_BYTES;
  t = t + (t >> mp_hash_shift);
  return &mountpoint_hashtable[t & mp_hash_mask];
}

// --- Ids -----------------------------------------------------------------------------

static int mnt_alloc_id(mount *m) {
  // ida_pre_get preallocates outside the spinlock because GFP_KERNEL allocation may sleep;
  // ida_get_new_above returns -EAGAIN when that preallocation was used up before this caller got
  // the lock, so the loop preallocates again. Zero or any other error is returned as is; on
  // success the id is at least mnt_id_start.
  for (;;) {
    if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) return -ENOMEM;
    spin_lock(&mnt_id_lock);
    int res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &m->id);
    if (!res) mnt_id_start = m->id + 1;
    spin_unlock(&mnt_id_lock);
    if (res != -EAGAIN) return res;
  }
}

// Example: with ids 0 to 5 in use mnt_id_start is 6; freeing id 2 lowers it to 2, so the next
// mnt_alloc_id searches from 2 and reuses it.
void mnt_free_id(mount *m) {
  int id = m->id;
  spin_lock(&mnt_id_lock);
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id) mnt_id_start = id;
  spin_unlock(&mnt_id_lock);
}

// --- Per-CPU counts ------------------------------------------------------------------

static void mnt_add_count(mount *m, int n) {
  // Interrupts are off so this CPU's read-modify-write of its slot cannot be interleaved with an
  // interrupt handler on the same CPU. One CPU's slot may go negative; only the sum over CPUs
  // means anything.
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(m->pcpu)->count += n;
  local_irq_restore(flags);
}

static void mnt_add_writers(mount *m, int n) {
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(m->pcpu)->writers += n;
  local_irq_restore(flags);
}

// Sums every possible CPU's slot. Example: alloc_vfsmnt puts 1 on CPU0, a mntget adds 1 on CPU1, a
// mntput subtracts 1 on CPU2, so the total is 1 although no slot holds 1 alone.
int mnt_get_count(mount *m) {
  int count = 0;
  for_each_possible_cpu(cpu) count += per_cpu_ptr(m->pcpu, cpu)->count;
  return count;
}

int mnt_get_writers(mount *m) {
  int count = 0;
  for_each_possible_cpu(cpu) count += per_cpu_ptr(m->pcpu, cpu)->writers;
  return count;
}

// --- Records -------------------------------------------------------------------------

mount *alloc_vfsmnt(const char *name) {
  // Returns a zeroed record holding one reference, counted on the allocating CPU, with every list
  // head self-linked so the later list_del_init, hlist_del_init and list_empty calls are valid on
  // a mount that was never linked. The umount pin is set to run drop_mountpoint when killed.
  auto *m = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
  if (!m) return nullptr;
  if (mnt_alloc_id(m)) goto out_free_cache;
  if (name) {
    m->devname = kstrdup_const(name, GFP_KERNEL);
    if (!m->devname) goto out_free_id;
  }
  m->pcpu = alloc_percpu(mnt_pcp);
  if (!m->pcpu) goto out_free_devname;
  this_cpu_ptr(m->pcpu)->count = 1;
  hlist_link_init(&m->hash_node);
  list_init(&m->children);
  list_init(&m->child_node);
  list_init(&m->sb_node);
  list_init(&m->ns_node);
  list_init(&m->expiry_node);
  list_init(&m->peer_node);
  list_init(&m->slaves);
  list_init(&m->slave_node);
  hlist_link_init(&m->mp_node);
  init_fs_pin(&m->umount_pin, drop_mountpoint);
  return m;

// The labels fall through, so a later failure also undoes every earlier step in reverse order.
out_free_devname:
  kfree_const(m->devname);
out_free_id:
  mnt_free_id(m);
out_free_cache:
  kmem_cache_free(mnt_cache, m);
  return nullptr;
}

// Does not release the id: cleanup_mnt, vfs_kern_mount and clone_mnt call mnt_free_id themselves
// before this.
void free_vfsmnt(mount *m) {
  kfree_const(m->devname);
  free_percpu(m->pcpu);
  kmem_cache_free(mnt_cache, m);
}

// Runs after an RCU grace period, so lock-free walkers that found the record in a hash bucket
// under rcu_read_lock are finished before its memory is returned.
static void delayed_free_vfsmnt(rcu_callback *head) {
  free_vfsmnt(container_of(head, mount, deferred.rcu));
}

// --- Last reference ------------------------------------------------------------------

void cleanup_mnt(mount *m) {
  // Reached once mntput_no_expire has seen the count sum to zero and set MNT_DOOMED. Pins are
  // killed first, then the root dentry and the superblock's active reference are released; the id
  // is freed at once but the memory only after a grace period.
  WARN_ON(mnt_get_writers(m));
  if (unlikely(!hlist_empty(&m->pins))) mnt_pin_kill(m);
  __fsnotify_vfsmount_delete(&m->vfs);
  dput(m->vfs.root);
  deactivate_super(m->vfs.sb);
  mnt_free_id(m);
  call_rcu(&m->deferred.rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(task_work *tw) { cleanup_mnt(container_of(tw, mount, deferred.tw)); }

// llist_del_all detaches the whole list at once; each node's next is read before cleanup_mnt,
// because cleanup_mnt queues the record to be freed.
void delayed_mntput(work_item *) {
  llist_link *node = llist_del_all(&delayed_mntput_list);
  while (node) {
    llist_link *next = node->next;
    cleanup_mnt(container_of(node, mount, deferred.llist));
    node = next;
  }
}

// Drops one reference. A mount with a non-null ns only decrements. Otherwise, under
// lock_mount_hash, the summed count decides; MNT_DOOMED lets only one caller go on to teardown.
// Children are unhashed so none keeps it as parent, then cleanup is queued as task work, put on
// the delayed list for kernel threads or failed queuing, or run at once for MNT_INTERNAL mounts.
void mntput_no_expire(mount *m) {
  // The RCU read section keeps the record from being freed while ns and the flags are read after
  // the decrement.
  rcu_read_lock();
  mnt_add_count(m, -1);
  if (likely(READ_ONCE(m->ns))) {
    // In a namespace (or a long-term internal mount): never the last one.
    rcu_read_unlock();
    return;
  }
  // Taking mount_lock as writer changes its sequence, so a concurrent legitimize_mnt sees the
  // change and backs out instead of keeping a reference to a mount being torn down.
  lock_mount_hash();
  if (mnt_get_count(m) || (m->vfs.flags & MNT_DOOMED)) {
    rcu_read_unlock();
    unlock_mount_hash();
    return;
  }
  m->vfs.flags |= MNT_DOOMED;
  rcu_read_unlock();
  list_del(&m->sb_node);
  // Each child saves its old place in ex_mountpoint for drop_mountpoint to dput, then unhash_mnt
  // makes it its own parent.
  for (mount *p : list_entries_safe(&m->children, mount, child_node)) {
    p->ex_mountpoint = p->mp_dentry;
    unhash_mnt(p);
  }
  unlock_mount_hash();

  if (likely(!(m->vfs.flags & MNT_INTERNAL))) {
    task_struct *task = current;
    if (likely(!(task->flags & PF_KTHREAD))) {
      init_task_work(&m->deferred.tw, __cleanup_mnt);
      // task_work_add returns zero on success; any failure falls through to the delayed list.
      if (!task_work_add(task, &m->deferred.tw, true)) return;
    }
    // llist_add returns true only when the list was empty, so only the first queuer schedules the
    // work and later mounts are drained by that same run.
    if (llist_add(&m->deferred.llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
    return;
  }
  cleanup_mnt(m);
}

// Null is ignored. Each put clears expiry_mark before dropping the reference.
void mntput(vfsmount *mnt) {
  if (mnt) {
    mount *m = real_mount(mnt);
    if (unlikely(m->expiry_mark)) m->expiry_mark = 0;
    mntput_no_expire(m);
  }
}

// Null passes through unchanged; otherwise one is added on the current CPU.
vfsmount *mntget(vfsmount *mnt) {
  if (mnt) mnt_add_count(real_mount(mnt), 1);
  return mnt;
}

void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

// Releases in the reverse order of path_get: dentry first, then mount.
void path_put(const path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}

// A null or error-pointer ns counts as not mounted.
bool is_mounted(vfsmount *mnt) { return !IS_ERR_OR_NULL(READ_ONCE(real_mount(mnt)->ns)); }

// --- Write access --------------------------------------------------------------------

int __mnt_is_readonly(vfsmount *mnt) {
  // Either the mount itself or its whole superblock being read-only makes the mount read-only.
  if (mnt->flags & MNT_READONLY) return 1;
  if (mnt->sb->s_flags & SB_RDONLY) return 1;
  return 0;
}

// Counts this caller as a writer first, waits out any MNT_WRITE_HOLD, then checks the read-only
// state. Paired with mnt_make_readonly and sb_prepare_remount_readonly: either they see this
// increment and fail with -EBUSY, or this code sees the flag they set and backs out with -EROFS.
// On success the caller must later call __mnt_drop_write.
int __mnt_want_write(vfsmount *mnt) {
  mount *m = real_mount(mnt);
  mnt_add_writers(m, 1);
  // The increment is visible before we look at the hold flag; a read-only
  // transition sets the flag before it sums the writers.
  smp_mb();
  while (READ_ONCE(mnt->flags) & MNT_WRITE_HOLD) cpu_relax();
  // Pairs with the smp_wmb that precedes clearing MNT_WRITE_HOLD, so a MNT_READONLY or
  // s_readonly_remount set while the hold was up is seen here.
  smp_rmb();
  if (READ_ONCE(mnt->sb->s_readonly_remount) || __mnt_is_readonly(mnt)) {
    mnt_add_writers(m, -1);
    return -EROFS;
  }
  return 0;
}

// The superblock's write protection is taken first and given back if the mount refuses; on success
// both are held and mnt_drop_write releases them in reverse.
int mnt_want_write(vfsmount *mnt) {
  sb_start_write(mnt->sb);
  int ret = __mnt_want_write(mnt);
  if (ret) sb_end_write(mnt->sb);
  return ret;
}

// Used by __mnt_want_write_file for files opened with FMODE_WRITER; it checks only the read-only
// flags and does not wait on MNT_WRITE_HOLD. While any writer count is held on the mount,
// mnt_make_readonly returns -EBUSY.
int mnt_clone_write(vfsmount *mnt) {
  if (__mnt_is_readonly(mnt)) return -EROFS;
  mnt_add_writers(real_mount(mnt), 1);
  return 0;
}

int __mnt_want_write_file(file *f) {
  if (!(f->f_mode & FMODE_WRITER)) return __mnt_want_write(f->f_path.mnt);
  return mnt_clone_write(f->f_path.mnt);
}

int mnt_want_write_file(file *f) {
  sb_start_write(f->f_path.mnt->sb);
  int ret = __mnt_want_write_file(f);
  if (ret) sb_end_write(f->f_path.mnt->sb);
  return ret;
}

// The decrement may land on a different CPU than the increment; the sum across CPUs still
// balances.
void __mnt_drop_write(vfsmount *mnt) { mnt_add_writers(real_mount(mnt), -1); }

void mnt_drop_write(vfsmount *mnt) {
  __mnt_drop_write(mnt);
  sb_end_write(mnt->sb);
}

void __mnt_drop_write_file(file *f) { __mnt_drop_write(f->f_path.mnt); }
void mnt_drop_write_file(file *f) { mnt_drop_write(f->f_path.mnt); }

// Raising MNT_WRITE_HOLD makes new writers spin in __mnt_want_write; the full barrier makes
// increments done before they saw the hold visible to the sum. Example: one file open for writing
// leaves writers at 1, so the result is -EBUSY and MNT_READONLY stays clear. smp_wmb publishes
// MNT_READONLY before the hold drops.
int mnt_make_readonly(mount *m) {
  int ret = 0;
  lock_mount_hash();
  m->vfs.flags |= MNT_WRITE_HOLD;
  smp_mb();
  if (mnt_get_writers(m) > 0)
    ret = -EBUSY;
  else
    m->vfs.flags |= MNT_READONLY;
  smp_wmb();
  m->vfs.flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return ret;
}

// Holds every writable mount of the superblock and fails with -EBUSY if any has writers;
// s_remove_count is checked before and after, and any nonzero value also gives -EBUSY. On success
// s_readonly_remount makes every later __mnt_want_write return -EROFS. The holds are cleared on
// all mounts either way; clearing a bit that was never set changes nothing.
int sb_prepare_remount_readonly(super_block *sb) {
  if (atomic_read(&sb->s_remove_count)) return -EBUSY;
  int err = 0;
  lock_mount_hash();
  for (mount *m : list_entries(&sb->s_mounts, mount, sb_node)) {
    if (!(m->vfs.flags & MNT_READONLY)) {
      m->vfs.flags |= MNT_WRITE_HOLD;
      smp_mb();
      if (mnt_get_writers(m) > 0) {
        err = -EBUSY;
        break;
      }
    }
  }
  if (!err && atomic_read(&sb->s_remove_count)) err = -EBUSY;
  if (!err) {
    sb->s_readonly_remount = 1;
    smp_wmb();
  }
  for (mount *m : list_entries(&sb->s_mounts, mount, sb_node)) m->vfs.flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return err;
}

// --- Lookup --------------------------------------------------------------------------

mount *__lookup_mnt(vfsmount *mnt, dentry *d) {
  // A match needs both the parent mount and the mountpoint dentry; the first match in the bucket
  // is returned.
  for (mount *p : hlist_entries_rcu(m_hash(mnt, d), mount, hash_node))
    if (&p->parent->vfs == mnt && p->mp_dentry == d) return p;
  return nullptr;
}

// 0: a reference is held; 1: retry (nothing held); -1: retry after
// dropping the reference that is held.
int __legitimize_mnt(vfsmount *bastard, unsigned seq) {
  // If the sequence already moved, nothing is taken. Otherwise a reference is taken and the full
  // barrier orders it before the recheck, so a concurrent unmount either counts it or this recheck
  // sees the new sequence. For MNT_SYNC_UMOUNT mounts the count is dropped directly with no
  // mntput; otherwise the caller must drop it with mntput.
  if (read_seqretry(&mount_lock, seq)) return 1;
  if (!bastard) return 0;
  mount *m = real_mount(bastard);
  mnt_add_count(m, 1);
  smp_mb();
  if (likely(!read_seqretry(&mount_lock, seq))) return 0;
  if (bastard->flags & MNT_SYNC_UMOUNT) {
    mnt_add_count(m, -1);
    return 1;
  }
  return -1;
}

// A -1 result means a real reference must go through mntput, which is called outside the RCU read
// section; the section is reopened before returning so the caller's retry loop still runs under
// it.
bool legitimize_mnt(vfsmount *bastard, unsigned seq) {
  int res = __legitimize_mnt(bastard, seq);
  if (likely(!res)) return true;
  if (unlikely(res < 0)) {
    rcu_read_unlock();
    mntput(bastard);
    rcu_read_lock();
  }
  return false;
}

// Returns the mount directly on top of p with a reference held, or null; the lookup repeats until
// it ran with no concurrent mount_lock writer.
vfsmount *lookup_mnt(const path *p) {
  vfsmount *m;
  unsigned seq;
  rcu_read_lock();
  do {
    seq = read_seqbegin(&mount_lock);
    mount *child = __lookup_mnt(p->mnt, p->dentry);
    m = child ? &child->vfs : nullptr;
  } while (!legitimize_mnt(m, seq));
  rcu_read_unlock();
  return m;
}

// The DCACHE_MOUNTED test skips the hash when nothing was ever mounted on the dentry. No reference
// is taken; the loop only repeats until a lookup runs with no writer in between. A mount being
// synchronously unmounted does not count.
bool path_is_mountpoint(const path *p) {
  if (!d_mountpoint(p->dentry)) return false;
  bool res;
  unsigned seq;
  rcu_read_lock();
  do {
    seq = read_seqbegin(&mount_lock);
    mount *m = __lookup_mnt(p->mnt, p->dentry);
    res = m && !(m->vfs.flags & MNT_SYNC_UMOUNT);
  } while (read_seqretry(&mount_lock, seq));
  rcu_read_unlock();
  return res;
}

// Scans every mount of the caller's namespace for one whose mountpoint is d; false for a task
// without a namespace.
bool __is_local_mountpoint(dentry *d) {
  if (!d_mountpoint(d)) return false;
  mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
  if (!ns) return false;
  bool covered = false;
  down_read(&namespace_sem);
  for (mount *m : list_entries(&ns->list, mount, ns_node)) {
    if (m->mp_dentry == d) {
      covered = true;
      break;
    }
  }
  up_read(&namespace_sem);
  return covered;
}

// --- Mount points ----------------------------------------------------------------------

mountpoint *lookup_mountpoint(dentry *d) {
  // Caller holds mount_lock exclusively. A found record whose dentry has been unlinked gives
  // -ENOENT without raising the count; a found record gets one more reference that the caller must
  // give back with put_mountpoint; null means no record exists.
  for (mountpoint *mp : hlist_entries(mp_hash(d), mountpoint, hash_node)) {
    if (mp->dentry == d) {
      if (d_unlinked(d)) return static_cast<mountpoint *>(ERR_PTR(-ENOENT));
      mp->count++;
      return mp;
    }
  }
  return nullptr;
}

// Returns a record holding one reference for the caller, found or newly made. The spare record is
// allocated outside mount_lock because GFP_KERNEL may sleep, and it is kept across retries.
// d_set_mounted flags the dentry before the new record is hashed; any error other than -EBUSY is
// returned as an error pointer.
mountpoint *get_mountpoint(dentry *d) {
  mountpoint *mp = nullptr;
  mountpoint *fresh = nullptr;
  // The hash is skipped on the first pass when the dentry is not yet flagged as mounted.
  bool look = d_mountpoint(d);
  for (;;) {
    if (look) {
      read_seqlock_excl_mount();
      mp = lookup_mountpoint(d);
      read_sequnlock_excl_mount();
      if (mp) break;
    }
    if (!fresh) fresh = static_cast<mountpoint *>(kmalloc(sizeof(mountpoint), GFP_KERNEL));
    if (!fresh) return static_cast<mountpoint *>(ERR_PTR(-ENOMEM));
    int ret = d_set_mounted(d);
    if (ret == -EBUSY) {
      // Another task marked it first: its record should be there now.
      look = true;
      continue;
    }
    if (ret) {
      mp = static_cast<mountpoint *>(ERR_PTR(ret));
      break;
    }
    read_seqlock_excl_mount();
    fresh->dentry = d;
    fresh->count = 1;
    hlist_anchor_init(&fresh->mounts);
    hlist_add_head(&fresh->hash_node, mp_hash(d));
    read_sequnlock_excl_mount();
    mp = fresh;
    fresh = nullptr;
    break;
  }
  // Frees the spare when an existing record was found or on error; fresh is cleared once it is
  // hashed.
  kfree(fresh);
  return mp;
}

// Caller holds mount_lock (either mode).
void put_mountpoint(mountpoint *mp) {
  // Caller holds mount_lock. On the last put no mount may still hang on the record; DCACHE_MOUNTED
  // is cleared under the dentry lock so d_mountpoint stops reporting it, and the record leaves the
  // hash and is freed.
  if (!--mp->count) {
    dentry *d = mp->dentry;
    BUG_ON(!hlist_empty(&mp->mounts));
    spin_lock(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&d->d_lockref.lock);
    hlist_del(&mp->hash_node);
    kfree(mp);
  }
}

// The pending pin list is moved to a local head while namespace_sem is still held for writing,
// fixing the first node's back pointer to point into the local head. After the semaphore is
// released, a grace period lets lock-free walkers finish, then group_pin_kill runs each pin's kill
// operation, drop_mountpoint for mounts.
void namespace_unlock() {
  hlist_anchor head{unmounted.first};
  if (head.first) head.first->back = &head.first;
  unmounted.first = nullptr;
  up_write(&namespace_sem);
  if (likely(hlist_empty(&head))) return;
  synchronize_rcu();
  group_pin_kill(&head);
}

void namespace_lock() { down_write(&namespace_sem); }

// Takes the dentry's inode lock, then namespace_sem. If a mount already sits on p, both are
// released, p is moved to that mount's root, and the loop repeats, so the result is on the topmost
// mount. On success both locks stay held for unlock_mount; on error both are released. The
// caller's old references in p are replaced, not leaked.
mountpoint *lock_mount(path *p) {
  for (;;) {
    dentry *d = p->dentry;
    inode_lock(d->d_inode);
    if (unlikely(d->d_flags & DCACHE_CANT_MOUNT)) {
      inode_unlock(d->d_inode);
      return static_cast<mountpoint *>(ERR_PTR(-ENOENT));
    }
    namespace_lock();
    vfsmount *m = lookup_mnt(p);
    if (likely(!m)) {
      mountpoint *mp = get_mountpoint(d);
      if (IS_ERR(mp)) {
        namespace_unlock();
        inode_unlock(d->d_inode);
      }
      return mp;
    }
    // Something is mounted here already: go on top of it.
    namespace_unlock();
    inode_unlock(d->d_inode);
    path_put(p);
    p->mnt = m;
    p->dentry = dget(m->root);
  }
}

// The dentry is read before put_mountpoint, which may free the record. Release order is the
// reverse of lock_mount; namespace_unlock may also tear down mounts detached while the lock was
// held.
void unlock_mount(mountpoint *mp) {
  dentry *d = mp->dentry;
  read_seqlock_excl_mount();
  put_mountpoint(mp);
  read_sequnlock_excl_mount();
  namespace_unlock();
  inode_unlock(d->d_inode);
}

// --- Attaching and detaching (callers hold mount_lock for writing) -------------------

void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child) {
  // Takes a mountpoint reference, a parent count and a dentry reference for the child, but does
  // not hash it; __attach_mnt or commit_tree does that. These are given back by put_mountpoint in
  // unhash_mnt, by mnt_change_mountpoint, by umount_tree's parent decrement and by
  // drop_mountpoint's dput.
  mp->count++;
  mnt_add_count(parent, 1);
  child->mp_dentry = dget(mp->dentry);
  child->parent = parent;
  child->mp = mp;
  hlist_add_head(&child->mp_node, &mp->mounts);
}

// Hashes the child under (parent, mountpoint) with RCU so __lookup_mnt finds it, and appends it to
// the parent's children for next_mnt walks.
void __attach_mnt(mount *child, mount *parent) {
  hlist_add_head_rcu(&child->hash_node, m_hash(&parent->vfs, child->mp_dentry));
  list_add_tail(&child->child_node, &parent->children);
}

// Leaves m as its own parent with its own root as mountpoint, the same shape vfs_kern_mount and
// clone_mnt give a fresh mount. Only the mountpoint record is released here; callers save
// mp_dentry in ex_mountpoint or another path before calling.
void unhash_mnt(mount *m) {
  m->parent = m;
  m->mp_dentry = m->vfs.root;
  list_del_init(&m->child_node);
  hlist_del_init_rcu(&m->hash_node);
  hlist_del_init(&m->mp_node);
  put_mountpoint(m->mp);
  m->mp = nullptr;
}

// Moves m under parent at mp with the usual attach references, then releases the ones held for its
// old place: the old record, the old dentry and the old parent count. The dentry count is
// decremented directly under its lock rather than through dput.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *m) {
  mountpoint *old_mp = m->mp;
  dentry *old_mountpoint = m->mp_dentry;
  mount *old_parent = m->parent;
  list_del_init(&m->child_node);
  hlist_del_init(&m->mp_node);
  hlist_del_init_rcu(&m->hash_node);
  mnt_set_mountpoint(parent, mp, m);
  __attach_mnt(m, parent);
  put_mountpoint(old_mp);
  // Never the last reference: the new place holds the dentry or its
  // ancestors, and the caller holds the old parent.
  spin_lock(&old_mountpoint->d_lockref.lock);
  old_mountpoint->d_lockref.count--;
  spin_unlock(&old_mountpoint->d_lockref.lock);
  mnt_add_count(old_parent, -1);
}

// The kill operation of a detached mount's umount_pin.
void drop_mountpoint(fs_pin *p) {
  // Releases the dentry reference saved from the old place, removes the pin, then drops the
  // mount's reference; with ns already null, mntput_no_expire takes its slow path.
  mount *m = container_of(p, mount, umount_pin);
  dput(m->ex_mountpoint);
  pin_remove(p);
  mntput(&m->vfs);
}

// Climbs from m through its parents, replacing d with each mountpoint, until it reaches root's
// mount or a mount with no parent, then checks d lies under root's dentry. Example: a path on
// mount B mounted at /mnt of A, with root (A, /): one step gives d = /mnt on A, which is under /.
bool is_path_reachable(mount *m, dentry *d, const path *root) {
  while (&m->vfs != root->mnt && mnt_has_parent(m)) {
    d = m->mp_dentry;
    m = m->parent;
  }
  return &m->vfs == root->mnt && is_subdir(d, root->dentry);
}

bool path_is_under(const path *a, const path *b) {
  // Holding mount_lock exclusively keeps parents and mountpoints still during the climb.
  read_seqlock_excl_mount();
  bool res = is_path_reachable(real_mount(a->mnt), a->dentry, b);
  read_sequnlock_excl_mount();
  return res;
}

// False for a task with no nsproxy.
bool check_mnt(mount *m) {
  return current->nsproxy && m->ns == current->nsproxy->mnt_ns;
}

bool mnt_may_suid(vfsmount *mnt) { return !(mnt->flags & MNT_NOSUID) && check_mnt(real_mount(mnt)); }
bool our_mnt(vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

// Compares the caller's fs root with the topmost mount stacked on its namespace root; any
// difference counts as chrooted. Both references taken are dropped before returning.
bool current_chrooted() {
  mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
  if (!ns || !current->fs) return false;
  path ns_root{&ns->root->vfs, ns->root->vfs.root};
  path_get(&ns_root);
  // Step down through whatever is stacked on the namespace root.
  while (d_mountpoint(ns_root.dentry)) {
    vfsmount *m = lookup_mnt(&ns_root);
    if (!m) break;
    path_put(&ns_root);
    ns_root.mnt = m;
    ns_root.dentry = dget(m->root);
  }
  path fs_root;
  get_fs_root(current->fs, &fs_root);
  bool chrooted = !path_equal(&fs_root, &ns_root);
  path_put(&fs_root);
  path_put(&ns_root);
  return chrooted;
}

// --- Kernel mounts ---------------------------------------------------------------------

vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data) {
  // Returns one reference to a mount that has no parent, is in no namespace, and is linked on its
  // superblock's s_mounts. MS_KERNMOUNT sets MNT_INTERNAL, so the last mntput cleans up
  // synchronously.
  if (!type) return static_cast<vfsmount *>(ERR_PTR(-ENODEV));
  mount *m = alloc_vfsmnt(name);
  if (!m) return static_cast<vfsmount *>(ERR_PTR(-ENOMEM));
  if (flags & MS_KERNMOUNT) m->vfs.flags = MNT_INTERNAL;
  dentry *root = mount_fs(type, flags, name, data);
  if (IS_ERR(root)) {
    mnt_free_id(m);
    free_vfsmnt(m);
    return static_cast<vfsmount *>(ERR_CAST(root));
  }
  m->vfs.root = root;
  m->vfs.sb = root->d_sb;
  m->mp_dentry = root;
  m->parent = m;
  lock_mount_hash();
  list_add_tail(&m->sb_node, &root->d_sb->s_mounts);
  unlock_mount_hash();
  return &m->vfs;
}

// The dentry argument is not used.
vfsmount *vfs_submount(const dentry *, fs_type *type, const char *name, void *data) {
  return vfs_kern_mount(type, MS_SUBMOUNT, name, data);
}

vfsmount *kern_mount_data(fs_type *type, void *data) {
  vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
  // A long-term internal mount: plain mntputs never tear it down.
  if (!IS_ERR(mnt)) real_mount(mnt)->ns = MNT_NS_INTERNAL;
  return mnt;
}

void kern_unmount(vfsmount *mnt) {
  if (!IS_ERR_OR_NULL(mnt)) {
    // With ns cleared the mount leaves mntput_no_expire's fast path, so the mntput below can be
    // the final one.
    real_mount(mnt)->ns = nullptr;
    synchronize_rcu();  // lock-free walkers that saw it must be done
    mntput(mnt);
  }
}

// A private copy marked internal, so its last mntput cleans up synchronously.
vfsmount *mnt_clone_internal(const path *p) {
  mount *m = clone_mnt(real_mount(p->mnt), p->dentry, CL_PRIVATE);
  if (IS_ERR(m)) return static_cast<vfsmount *>(ERR_CAST(m));
  m->vfs.flags |= MNT_INTERNAL;
  return &m->vfs;
}

// Unbindable mounts give -EINVAL; namespace_sem is held shared while the copy is made.
vfsmount *clone_private_mount(const path *p) {
  mount *old = real_mount(p->mnt);
  if (IS_MNT_UNBINDABLE(old)) return static_cast<vfsmount *>(ERR_PTR(-EINVAL));
  down_read(&namespace_sem);
  mount *m = clone_mnt(old, p->dentry, CL_PRIVATE);
  up_read(&namespace_sem);
  if (IS_ERR(m)) return static_cast<vfsmount *>(ERR_CAST(m));
  return &m->vfs;
}

// --- Peer-group ids ----------------------------------------------------------------------

int mnt_alloc_group_id(mount *m) {
  // Same lowest-first scheme as mnt_alloc_id, with no spinlock and no retry loop: any nonzero
  // result from ida_get_new_above is returned.
  if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL)) return -ENOMEM;
  int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &m->group_id);
  if (!res) mnt_group_start = m->group_id + 1;
  return res;
}

// Zeroing group_id leaves the mount reading as having no peer group.
void mnt_release_group_id(mount *m) {
  int id = m->group_id;
  ida_remove(&mnt_group_ida, id);
  if (mnt_group_start > id) mnt_group_start = id;
  m->group_id = 0;
}

// Walks from top up to but not including end, which may be null for the whole tree, releasing ids
// of mounts that have one but are not shared.
void cleanup_group_ids(mount *top, mount *end) {
  for (mount *p = top; p != end; p = next_mnt(p, top))
    if (p->group_id && !IS_MNT_SHARED(p)) mnt_release_group_id(p);
}

// With recurse false only top is handled. Mounts already shared or holding an id are left alone;
// on failure the ids given so far, those before p, are released and the error returned.
int invent_group_ids(mount *top, bool recurse) {
  for (mount *p = top; p; p = recurse ? next_mnt(p, top) : nullptr) {
    if (!p->group_id && !IS_MNT_SHARED(p)) {
      int err = mnt_alloc_group_id(p);
      if (err) {
        cleanup_group_ids(top, p);
        return err;
      }
    }
  }
  return 0;
}

// --- Trees -------------------------------------------------------------------------------

// The next mount of the tree under `root` in depth-first walk order.
mount *next_mnt(mount *p, mount *root) {
  // Pre-order walk: first child if any, else the next sibling of p or of its nearest ancestor that
  // has one, stopping at root. Example: R with children A (which has child A1) and B visits R, A,
  // A1, B, then returns null.
  list_link *next = p->children.next;
  if (next == &p->children) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->child_node.next;
      if (next != &p->parent->children) break;
      p = p->parent;
    }
  }
  return list_entry(next, mount, child_node);
}

// The last mount of p's subtree in walk order.
static mount *skip_mnt_tree(mount *p) {
  while (!list_empty(&p->children)) p = list_last_entry(&p->children, mount, child_node);
  // The last mount of p's subtree in walk order; continuing next_mnt from here leaves the subtree.
  // Example: for A above this is A1.
  return p;
}

// The file of a mount namespace: the namespace filesystem gives its
// dentries the namespace type's operations as their private pointer.
bool is_mnt_ns_file(dentry *d) { return d->d_fsdata == &mntns_operations; }

// Makes a mount of the same superblock, taking an active reference, rooted at root, with old's
// flags minus the transient WRITE_HOLD and MARKED. CL_SLAVE makes it a slave of old; CL_PRIVATE
// gives no propagation; otherwise it joins old's peers when old is shared or CL_MAKE_SHARED is
// set, and old's master. Returns one reference with no parent.
mount *clone_mnt(mount *old, dentry *root, int flag) {
  super_block *sb = old->vfs.sb;
  mount *m = alloc_vfsmnt(old->devname);
  if (!m) return static_cast<mount *>(ERR_PTR(-ENOMEM));
  m->group_id = (flag & (CL_SLAVE | CL_PRIVATE)) ? 0 : old->group_id;
  if ((flag & CL_MAKE_SHARED) && !m->group_id) {
    int err = mnt_alloc_group_id(m);
    // Failing here comes before s_active is raised, so only the id and record need undoing.
    if (err) {
      mnt_free_id(m);
      free_vfsmnt(m);
      return static_cast<mount *>(ERR_PTR(err));
    }
  }
  m->vfs.flags = old->vfs.flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
  atomic_inc(&sb->s_active);
  m->vfs.sb = sb;
  m->vfs.root = dget(root);
  m->mp_dentry = m->vfs.root;
  m->parent = m;
  lock_mount_hash();
  list_add_tail(&m->sb_node, &sb->s_mounts);
  unlock_mount_hash();

  if (flag & CL_SLAVE) {
    list_add(&m->slave_node, &old->slaves);
    m->master = old;
    CLEAR_MNT_SHARED(m);
  } else if (!(flag & CL_PRIVATE)) {
    if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old)) list_add(&m->peer_node, &old->peer_node);
    if (IS_MNT_SLAVE(old)) list_add(&m->slave_node, &old->slave_node);
    m->master = old->master;
  } else {
    CLEAR_MNT_SHARED(m);
  }
  if (flag & CL_MAKE_SHARED) set_mnt_shared(m);
  // The copy joins old's expiry list only when asked and old is on one.
  if ((flag & CL_EXPIRE) && !list_empty(&old->expiry_node)) list_add(&m->expiry_node, &old->expiry_node);
  return m;
}

void attach_mnt(mount *m, mount *parent, mountpoint *mp) {
  mnt_set_mountpoint(parent, mp, m);
  __attach_mnt(m, parent);
}

// Old receives the former place. unhash_mnt releases only the mountpoint record, so the parent
// count and mountpoint dentry reference stay with what *old names.
void detach_mnt(mount *m, path *old) {
  old->dentry = m->mp_dentry;
  old->mnt = &m->parent->vfs;
  unhash_mnt(m);
}

// Clones mnt at d, then every child subtree mounted under d. p is the source mount last cloned and
// q its copy; climbing both in step until p is s's parent finds the copy of s's parent. Example: M
// with child C and grandchild D gives M', then C' under M', then D' under C'. On failure the
// partial copy is torn down with UMOUNT_SYNC; copies are linked on res's ns_node ring.
mount *copy_tree(mount *mnt, dentry *d, int flag) {
  if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt)) return static_cast<mount *>(ERR_PTR(-EINVAL));
  if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(d)) return static_cast<mount *>(ERR_PTR(-EINVAL));
  mount *res = clone_mnt(mnt, d, flag);
  if (IS_ERR(res)) return res;
  // A copy made for a namespace keeps the place of what it copies.
  res->mp_dentry = mnt->mp_dentry;
  mount *p = mnt;
  mount *q = res;
  for (mount *r : list_entries(&mnt->children, mount, child_node)) {
    if (!is_subdir(r->mp_dentry, d)) continue;
    for (mount *s = r; s; s = next_mnt(s, r)) {
      if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
          (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->vfs.root))) {
        // skip_mnt_tree moves s to its subtree's last mount, so the loop's next_mnt skips the
        // whole excluded subtree.
        s = skip_mnt_tree(s);
        continue;
      }
      while (p != s->parent) {
        p = p->parent;
        q = q->parent;
      }
      p = s;
      mount *parent = q;
      q = clone_mnt(p, p->vfs.root, flag);
      if (IS_ERR(q)) {
        lock_mount_hash();
        umount_tree(res, UMOUNT_SYNC);
        unlock_mount_hash();
        return q;
      }
      lock_mount_hash();
      list_add_tail(&q->ns_node, &res->ns_node);
      // Reusing the source's mountpoint record puts the copy at the same dentry under the parent's
      // copy.
      attach_mnt(q, parent, p->mp);
      unlock_mount_hash();
    }
  }
  return res;
}

// Only catches ns up with the current event value and wakes its pollers; the global counter is not
// advanced.
static void __touch_mnt_namespace(mnt_namespace *ns) {
  if (ns && ns->event != event) {
    ns->event = event;
    wake_up_interruptible(&ns->poll);
  }
}

// Whether an unmounted mount leaves its parent now.
static bool disconnect_mount(mount *m, int how) {
  // UMOUNT_SYNC, no parent, or a parent that is not itself being unmounted all disconnect. Under a
  // doomed parent, UMOUNT_CONNECTED or a locked mount keeps it attached.
  if (how & UMOUNT_SYNC) return true;
  if (!mnt_has_parent(m)) return true;
  if (!(m->parent->vfs.flags & MNT_UMOUNT)) return true;
  if (how & UMOUNT_CONNECTED) return false;
  if (IS_MNT_LOCKED(m)) return false;
  return true;
}

// Caller holds mount_lock for writing. First every mount of the subtree is marked MNT_UMOUNT and
// moved to a local list, which must finish before disconnect_mount tests the parents' flag. Each
// mount then leaves its namespace and expiry list and gets its pin: grouped on `unmounted` when
// disconnected, so namespace_unlock disposes of it. The parent count is dropped, and a
// disconnected mount is unhashed with its mountpoint saved.
void umount_tree(mount *mnt, int how) {
  list_link gone;
  list_init(&gone);
  if (how & UMOUNT_PROPAGATE) propagate_mount_unlock(mnt);
  for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
    p->vfs.flags |= MNT_UMOUNT;
    list_move(&p->ns_node, &gone);
  }
  // Unlinking from the children lists stops next_mnt walks from other paths reaching mounts on
  // their way out.
  for (mount *p : list_entries(&gone, mount, ns_node)) list_del_init(&p->child_node);
  if (how & UMOUNT_PROPAGATE) propagate_umount(&gone);
  while (!list_empty(&gone)) {
    mount *p = list_first_entry(&gone, mount, ns_node);
    list_del_init(&p->expiry_node);
    list_del_init(&p->ns_node);
    if (mnt_namespace *ns = p->ns) {
      ns->mounts--;
      __touch_mnt_namespace(ns);
    }
    p->ns = nullptr;
    if (how & UMOUNT_SYNC) p->vfs.flags |= MNT_SYNC_UMOUNT;
    bool disconnect = disconnect_mount(p, how);
    pin_insert_group(&p->umount_pin, &p->parent->vfs, disconnect ? &unmounted : nullptr);
    if (mnt_has_parent(p)) {
      mnt_add_count(p->parent, -1);
      if (!disconnect) {
        // Stays with its doomed parent; released with the parent's pins.
        list_add_tail(&p->child_node, &p->parent->children);
      } else {
        p->ex_mountpoint = p->mp_dentry;
        unhash_mnt(p);
      }
    }
    change_mnt_propagation(p, MS_PRIVATE);
  }
}

// Counts m's tree and reserves it in pending_mounts, which commit_tree later adds to mounts. The
// first two comparisons catch unsigned wraparound of the sum. Example: max 100000, old 99990,
// pending 0: ten mounts pass since 10 is not above 100000 - 99990, and pending becomes 10; eleven
// give -ENOSPC.
int count_mounts(mnt_namespace *ns, mount *m) {
  unsigned max = READ_ONCE(sysctl_mount_max);
  unsigned mounts = 0;
  for (mount *p = m; p; p = next_mnt(p, m)) mounts++;
  unsigned old = ns->mounts;
  unsigned pending = ns->pending_mounts;
  unsigned sum = old + pending;
  if (old > sum || pending > sum || max < sum || mounts > max - sum) return -ENOSPC;
  ns->pending_mounts = pending + mounts;
  return 0;
}

// mnt_set_mountpoint must already have set m's parent, which must be a real one. The temporary
// head goes just before m in its ns_node ring, so iteration from the head starts at m; the whole
// prepared tree takes the parent's namespace and is spliced onto the end of its list. The pending
// reservation becomes committed, and only then is m hashed.
void commit_tree(mount *m) {
  mount *parent = m->parent;
  BUG_ON(parent == m);
  // The prepared tree's mounts follow m on its ns_node ring.
  list_link head;
  list_add_tail(&head, &m->ns_node);
  mnt_namespace *n = parent->ns;
  for (mount *p : list_entries(&head, mount, ns_node)) p->ns = n;
  list_splice(&head, n->list.prev);
  n->mounts += n->pending_mounts;
  n->pending_mounts = 0;
  __attach_mnt(m, parent);
  touch_mnt_namespace(n);
}

// With parent_path null a new tree is counted against the limit and committed into dest's
// namespace; otherwise an attached tree is moved. When dest is shared, ids are invented so the
// source tree becomes shared, and propagate_mnt fills tree_list with copies for dest's peers and
// slaves. All relinking runs under mount_lock, taken before the error check so the cleanup path
// runs under it too.
int attach_recursive_mnt(mount *source, mount *dest, mountpoint *dest_mp, path *parent_path) {
  hlist_anchor tree_list{};
  mnt_namespace *ns = dest->ns;
  // Where a propagated copy goes under a mount already at its place.
  mountpoint *smp = get_mountpoint(source->vfs.root);
  if (IS_ERR(smp)) return static_cast<int>(PTR_ERR(smp));
  int err = 0;
  if (!parent_path) {
    err = count_mounts(ns, source);
    if (err) goto out;
  }
  if (IS_MNT_SHARED(dest)) {
    err = invent_group_ids(source, true);
    if (err) goto out;
    err = propagate_mnt(dest, dest_mp, source, &tree_list);
    lock_mount_hash();
    if (err) goto out_cleanup_ids;
    for (mount *p = source; p; p = next_mnt(p, source)) set_mnt_shared(p);
  } else {
    lock_mount_hash();
  }
  if (parent_path) {
    detach_mnt(source, parent_path);
    attach_mnt(source, dest, dest_mp);
    touch_mnt_namespace(source->ns);
  } else {
    // References first, then commit_tree hashes the tree and joins it to the namespace.
    mnt_set_mountpoint(dest, dest_mp, source);
    commit_tree(source);
  }
  while (!hlist_empty(&tree_list)) {
    mount *child = hlist_entry(tree_list.first, mount, hash_node);
    hlist_del_init(&child->hash_node);
    // Something already there goes on top of the copy.
    if (mount *q = __lookup_mnt(&child->parent->vfs, child->mp_dentry)) mnt_change_mountpoint(child, smp, q);
    commit_tree(child);
  }
  put_mountpoint(smp);
  unlock_mount_hash();
  return 0;

// Each propagated copy is torn down, with its namespace's pending count zeroed first; then the ids
// invented for the source tree are released.
out_cleanup_ids:
  while (!hlist_empty(&tree_list)) {
    mount *child = hlist_entry(tree_list.first, mount, hash_node);
    child->parent->ns->pending_mounts = 0;
    umount_tree(child, UMOUNT_SYNC);  // unhashing takes it off the list
  }
  unlock_mount_hash();
  cleanup_group_ids(source, nullptr);
out:
  // Releases any pending reservation, then the extra mountpoint reference under mount_lock as
  // put_mountpoint requires.
  ns->pending_mounts = 0;
  read_seqlock_excl_mount();
  put_mountpoint(smp);
  read_sequnlock_excl_mount();
  return err;
}

int graft_tree(mount *m, mount *p, mountpoint *mp) {
  // Superblocks flagged SB_NOUSER refuse; a directory only goes onto a directory and a
  // non-directory only onto a non-directory.
  if (m->vfs.sb->s_flags & SB_NOUSER) return -EINVAL;
  if (d_is_dir(mp->dentry) != d_is_dir(m->vfs.root)) return -ENOTDIR;
  return attach_recursive_mnt(m, p, mp, nullptr);
}

int do_add_mount(mount *newm, path *p, int mnt_flags) {
  // Internal flags never come from the caller; lock_mount then moves p to the topmost mount there.
  mnt_flags &= ~MNT_INTERNAL_FLAGS;
  mountpoint *mp = lock_mount(p);
  if (IS_ERR(mp)) return static_cast<int>(PTR_ERR(mp));
  mount *parent = real_mount(p->mnt);
  int err = -EINVAL;
  if (unlikely(!check_mnt(parent))) {
    // Automounts may go into any namespace.
    if (!(mnt_flags & MNT_SHRINKABLE) || !parent->ns) goto unlock;
  }
  err = -EBUSY;
  // Refuses a mount of the same superblock at the root of a mount of that superblock.
  if (p->mnt->sb == newm->vfs.sb && p->mnt->root == p->dentry) goto unlock;
  err = -EINVAL;
  if (d_is_symlink(newm->vfs.root)) goto unlock;
  newm->vfs.flags = mnt_flags;
  err = graft_tree(newm, parent, mp);
// Every path after a successful lock_mount goes through unlock_mount.
unlock:
  unlock_mount(mp);
  return err;
}

// --- Tree snapshots --------------------------------------------------------------------------

vfsmount *collect_mounts(const path *p) {
  // A private copy of the tree at p, unbindable mounts and namespace files included, for mounts in
  // the caller's namespace only. The copy is in no namespace; drop_collected_mounts tears it down.
  mount *tree;
  namespace_lock();
  if (!check_mnt(real_mount(p->mnt)))
    tree = static_cast<mount *>(ERR_PTR(-EINVAL));
  else
    tree = copy_tree(real_mount(p->mnt), p->dentry, CL_COPY_ALL | CL_PRIVATE);
  namespace_unlock();
  if (IS_ERR(tree)) return static_cast<vfsmount *>(ERR_CAST(tree));
  return &tree->vfs;
}

// namespace_unlock afterwards performs the deferred disposal of the torn-down mounts.
void drop_collected_mounts(vfsmount *mnt) {
  namespace_lock();
  lock_mount_hash();
  umount_tree(real_mount(mnt), UMOUNT_SYNC);
  unlock_mount_hash();
  namespace_unlock();
}

// Calls f on root, then on each mount on root's ns_node ring, which for a collect_mounts copy
// holds every copied mount; the first nonzero result stops the walk and is returned.
int iterate_mounts(int (*f)(vfsmount *, void *), void *arg, vfsmount *root) {
  int res = f(root, arg);
  if (res) return res;
  for (mount *m : list_entries(&real_mount(root)->ns_node, mount, ns_node)) {
    res = f(&m->vfs, arg);
    if (res) return res;
  }
  return 0;
}

// --- Namespaces ------------------------------------------------------------------------

static atomic64 mnt_ns_seq = ATOMIC64_INIT(0);

static void dec_mnt_namespaces(ucounts *uc) { dec_ucount(uc, UCOUNT_MNT_NAMESPACES); }

// Charges the owner's namespace count first and undoes it on each failure. Returns a namespace
// with one reference, an empty mount list and no root.
mnt_namespace *alloc_mnt_ns(user_namespace *owner) {
  ucounts *uc = inc_ucount(owner, current_euid(), UCOUNT_MNT_NAMESPACES);
  if (!uc) return static_cast<mnt_namespace *>(ERR_PTR(-ENOSPC));
  auto *ns = static_cast<mnt_namespace *>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  if (!ns) {
    dec_mnt_namespaces(uc);
    return static_cast<mnt_namespace *>(ERR_PTR(-ENOMEM));
  }
  if (int err = proc_alloc_inum(&ns->ns.inum)) {
    kfree(ns);
    dec_mnt_namespaces(uc);
    return static_cast<mnt_namespace *>(ERR_PTR(err));
  }
  ns->ns.stashed = nullptr;
  ns->ns.ops = &mntns_operations;
  // Each namespace gets the next sequence number; the first gets 1.
  ns->seq = static_cast<u64>(atomic64_add_return(1, &mnt_ns_seq));
  atomic_set(&ns->count, 1);
  ns->root = nullptr;
  list_init(&ns->list);
  init_waitqueue_head(&ns->poll);
  ns->event = 0;
  ns->user_ns = owner;  // the one user namespace: never freed
  ns->ucounts_ = uc;
  ns->mounts = 0;
  ns->pending_mounts = 0;
  return ns;
}

static void free_mnt_ns(mnt_namespace *ns) {
  proc_free_inum(ns->ns.inum);
  dec_mnt_namespaces(ns->ucounts_);
  kfree(ns);
}

// Consumes the caller's reference on m: on failure it is dropped, on success m becomes the
// namespace root with ns set, so its mntputs take the fast path.
mnt_namespace *create_mnt_ns(vfsmount *m) {
  mnt_namespace *ns = alloc_mnt_ns(&init_user_ns);
  if (IS_ERR(ns)) {
    mntput(m);
    return ns;
  }
  mount *mnt = real_mount(m);
  mnt->ns = ns;
  ns->root = mnt;
  ns->mounts = 1;
  list_add(&mnt->ns_node, &ns->list);
  return ns;
}

// Example: with event at 7 the namespace records 8 and its pollers are woken.
void touch_mnt_namespace(mnt_namespace *ns) {
  if (ns) {
    ns->event = ++event;
    wake_up_interruptible(&ns->poll);
  }
}

mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs) {
  BUG_ON(!ns);
  // Without this bit, the same value as mntns_operations.type, the old namespace is shared with
  // one more reference.
  if (!(flags & 0x20000)) {
    atomic_inc(&ns->count);
    return ns;
  }
  mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
  if (IS_ERR(new_ns)) return new_ns;
  namespace_lock();
  mount *old = ns->root;
  // Copies the whole tree, unbindable mounts included, with the copies joining their sources'
  // expiry lists; the new list head is inserted into the copy's ns_node ring so the copies become
  // the new namespace's list.
  mount *copy = copy_tree(old, old->vfs.root, CL_COPY_UNBINDABLE | CL_EXPIRE);
  if (IS_ERR(copy)) {
    namespace_unlock();
    free_mnt_ns(new_ns);
    return static_cast<mnt_namespace *>(ERR_CAST(copy));
  }
  new_ns->root = copy;
  list_add_tail(&new_ns->list, &copy->ns_node);
  // Walk both trees in step: the copies join the namespace, and the new
  // task's root and working directory move onto the copies.
  vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
  mount *p = old;
  mount *q = copy;
  while (p && q) {
    q->ns = new_ns;
    new_ns->mounts++;
    if (new_fs) {
      // The task's root and working directory move to the copy with a new reference; the dentry
      // stays valid because each copy has its source's root dentry. The old mount references are
      // kept and dropped after namespace_unlock.
      if (&p->vfs == new_fs->root.mnt) {
        new_fs->root.mnt = mntget(&q->vfs);
        rootmnt = &p->vfs;
      }
      if (&p->vfs == new_fs->pwd.mnt) {
        new_fs->pwd.mnt = mntget(&q->vfs);
        pwdmnt = &p->vfs;
      }
    }
    p = next_mnt(p, old);
    q = next_mnt(q, copy);
    if (!q) break;
    // Skip the source mounts that were not copied.
    while (p && p->vfs.root != q->vfs.root) p = next_mnt(p, old);
  }
  namespace_unlock();
  if (rootmnt) mntput(rootmnt);
  if (pwdmnt) mntput(pwdmnt);
  return new_ns;
}

// The last reference tears down the whole tree synchronously and frees the namespace.
void put_mnt_ns(mnt_namespace *ns) {
  if (!atomic_dec_and_test(&ns->count)) return;
  drop_collected_mounts(&ns->root->vfs);
  free_mnt_ns(ns);
}

// task_lock keeps nsproxy in place while the reference is taken; null when the task has no
// nsproxy.
ns_core *mntns_get(task_struct *task) {
  mnt_namespace *ns = nullptr;
  task_lock(task);
  if (nsproxy *proxy = task->nsproxy) {
    ns = proxy->mnt_ns;
    atomic_inc(&ns->count);
  }
  task_unlock(task);
  return ns ? &ns->ns : nullptr;
}

void mntns_put(ns_core *ns) { put_mnt_ns(to_mnt_ns(ns)); }

user_namespace *mntns_owner(ns_core *ns) { return to_mnt_ns(ns)->user_ns; }

// The capability that chroot asks for.
static constexpr int chroot_capability = 18;

// Needs admin rights over the target namespace's owner, plus the chroot capability and admin
// rights in the caller's own user namespace. An fs_struct shared with other tasks gives -EINVAL,
// because the root and working directory set below live in it. The new namespace's reference is
// taken before the old one is dropped.
int mntns_install(nsproxy *proxy, ns_core *nsc) {
  fs_struct *fs = current->fs;
  mnt_namespace *ns = to_mnt_ns(nsc);
  if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), chroot_capability) ||
      !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
    return -EPERM;
  if (fs->users != 1) return -EINVAL;
  atomic_inc(&ns->count);
  mnt_namespace *old = proxy->mnt_ns;
  proxy->mnt_ns = ns;
  if (old) put_mnt_ns(old);
  // The namespace root, stepping down through whatever is stacked on it.
  path root{&ns->root->vfs, ns->root->vfs.root};
  path_get(&root);
  while (d_mountpoint(root.dentry)) {
    vfsmount *m = lookup_mnt(&root);
    if (!m) break;
    path_put(&root);
    root.mnt = m;
    root.dentry = dget(m->root);
  }
  set_fs_pwd(fs, &root);
  set_fs_root(fs, &root);
  path_put(&root);
  return 0;
}

// No parent operation: mount namespaces have no hierarchy here.
const ns_type_ops mntns_operations = {
    .name = "mnt",
    .type = 0x20000,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
    .get_parent = nullptr,
};

// --- Boot ------------------------------------------------------------------------------

int __init set_mhash_entries(char *str) {
  // Empty or null input returns 0, leaving the parameter unhandled; simple_strtoul with base 0
  // accepts decimal, 0x hex and leading-0 octal.
  if (!str || !*str) return 0;
  mhash_entries = static_cast<unsigned>(simple_strtoul(str, &str, 0));
  return 1;
}
__setup("mhash_entries=", set_mhash_entries);

int __init set_mphash_entries(char *str) {
  if (!str || !*str) return 0;
  mphash_entries = static_cast<unsigned>(simple_strtoul(str, &str, 0));
  return 1;
}
__setup("mphash_entries=", set_mphash_entries);

// The cache uses SLAB_FAIL_PANIC, and either hash table failing to allocate panics; every bucket
// from 0 up to and including the mask starts empty.
void __init mnt_tables_init() {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC, nullptr);
  mount_hashtable = static_cast<hlist_anchor *>(alloc_large_system_hash(
      "Mount-cache", sizeof(hlist_anchor), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
  mountpoint_hashtable = static_cast<hlist_anchor *>(alloc_large_system_hash(
      "Mountpoint-cache", sizeof(hlist_anchor), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask, 0, 0));
  if (!mount_hashtable || !mountpoint_hashtable) panic("Failed to allocate mount hash table\n");
  for (unsigned u = 0; u <= m_hash_mask; u++) hlist_anchor_init(&mount_hashtable[u]);
  for (unsigned u = 0; u <= mp_hash_mask; u++) hlist_anchor_init(&mountpoint_hashtable[u]);
}

// The caller supplies arrays of 1 << shift buckets; a shift of 4 needs 16 buckets, a mask of 15,
// and folds t >> 4 into each hash.
void mnt_init_for_test(hlist_anchor *mtable, unsigned mshift, hlist_anchor *mptable, unsigned mpshift) {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_LINE_ALIGN, nullptr);
  mount_hashtable = mtable;
  m_hash_shift = mshift;
  m_hash_mask = (1u << mshift) - 1;
  mountpoint_hashtable = mptable;
  mp_hash_shift = mpshift;
  mp_hash_mask = (1u << mpshift) - 1;
  for (unsigned u = 0; u <= m_hash_mask; u++) hlist_anchor_init(&mount_hashtable[u]);
  for (unsigned u = 0; u <= mp_hash_mask; u++) hlist_anchor_init(&mountpoint_hashtable[u]);
}

// Destroys the cache and both id allocators and restores the starting values 0, 1 and 0, so the
// next test starts from the boot state.
void mnt_reset_for_test() {
  kmem_cache_destroy(mnt_cache);
  mnt_cache = nullptr;
  mount_hashtable = mountpoint_hashtable = nullptr;
  ida_destroy(&mnt_id_ida);
  mnt_id_start = 0;
  ida_destroy(&mnt_group_ida);
  mnt_group_start = 1;
  event = 0;
}

}  // namespace varnu
