// The inode cache: allocation and initialisation of inodes, the global hash
// from (superblock, key) to inode, lookups that create missing inodes in the
// new state, unique numbers; and the inode's lifetime: the last reference,
// the per-superblock LRU of unused inodes with its shrinker walk, eviction
// and the final free.
#include <mips/barrier.h>
#include <mips/irqflags.h>
#include <varnu/atomic_dec_and_lock.h>
#include <varnu/filelock.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

namespace varnu {

// The default open of an inode's files: there is nothing to open.
int no_open(inode *, file *) { return -ENXIO; }

// The open-file operations tables belong to the open-file code; until it
// defines them the references resolve to no table.
extern const file_operations no_open_fops __attribute__((weak));

// Default address-space operations for every new inode, set by inode_init_always; every member is
// null, so bmap on such a mapping returns 0.
const address_space_operations empty_aops = {};
// Default inode operations set by inode_init_always; with update_time null, timestamp updates fall
// back to generic_update_time.
static const inode_operations empty_iops = {};

// Slab cache of inodes, created by inode_init with init_once as constructor. alloc_inode takes
// from it when the superblock has no allocator of its own, and i_callback and free_inode_nonrcu
// return objects to it.
kmem_cache *inode_cachep;
// Array of i_hash_mask + 1 chain heads, allocated and emptied by inode_init_early; every chain is
// read and changed only under inode_hash_lock.
hlist_anchor *inode_hashtable;
// Set by alloc_large_system_hash and used by inode_hash to fold the high bits of the mixed value
// down.
unsigned i_hash_shift;
// Table size minus one, so a masked hash always indexes inside the table.
unsigned i_hash_mask;
// Guards every hash chain; wherever an inode's i_lock is also held, this lock is taken first.
DEFINE_SPINLOCK(inode_hash_lock);
// Only slots 0 and 1 (all inodes, unused inodes) are refreshed here, by proc_nr_inodes.
unsigned long inodes_stat[7];

// Raised in inode_init_always and lowered in __destroy_inode, possibly on another processor, so
// one processor's slot may go negative; only the sum means anything.
static DEFINE_PER_CPU(long, nr_inodes);
// Counts inodes on the superblocks' LRU lists; it changes only when a list_lru add or delete
// actually moved the inode.
static DEFINE_PER_CPU(long, nr_unused);
// The last number get_next_ino handed out on this processor.
static DEFINE_PER_CPU(unsigned, last_ino);
// Top of all batches handed to processors so far; each batch advances it by LAST_INO_BATCH.
static atomic_t shared_last_ino;

namespace {

// A power of two: get_next_ino detects the end of a batch by masking with LAST_INO_BATCH - 1.
constexpr unsigned LAST_INO_BATCH = 1024;
constexpr u32 HASH_MIX = 0x61C88647;
// The task flag of the page-reclaim thread.
constexpr unsigned kswapd_task_flag = 0x40000;

// Per-processor counters change with local interrupts disabled.
void percpu_add(long *counter, long delta) {
  unsigned long flags;
  // With interrupts off, neither an interrupt handler on this processor nor a move to another
  // processor can come between reading and writing the slot.
  local_irq_save(flags);
  *this_cpu_ptr(counter) += delta;
  local_irq_restore(flags);
}

// Adds every possible processor's slot, not just the online ones, without locks. The result is
// clamped at 0 because slots change during the sum: +3 on one processor and -4 read on another
// reports 0, not -1.
long percpu_sum(long *counter) {
  long sum = 0;
  for_each_possible_cpu(cpu) sum += *per_cpu_ptr(counter, cpu);
  return sum < 0 ? 0 : sum;
}

// Mixes the low 32 bits of the superblock pointer with the key, so the same number on two
// superblocks usually lands in different chains. The result is masked to 0..i_hash_mask.
unsigned long inode_hash(const super_block *sb, unsigned long hashval) {
  u32 h = static_cast<u32>(hashval);
  u32 t = (static_cast<u32>(reinterpret_cast<uintptr_t>(sb)) * h) ^ ((h + HASH_MIX) >> 6);
  return (t ^ ((t ^ HASH_MIX) >> i_hash_shift)) & i_hash_mask;
}

hlist_anchor *hash_head(const super_block *sb, unsigned long hashval) {
  return inode_hashtable + inode_hash(sb, hashval);
}

// Turns a chain link back into the inode that embeds it.
inode *hash_entry(hlist_link *l) { return hlist_entry(l, inode, i_hash); }

// Called with inode_hash_lock and the inode's i_lock held; returns with
// only inode_hash_lock held, after the inode's eviction woke bit 3.
void wait_on_freeing_inode(inode *ino) {
  // The waiter is keyed on bit __I_NEW of i_state, the bit evict wakes once the inode is unhashed.
  wait_bit_queue q;
  q.key = {&ino->i_state, __I_NEW, 0};
  q.wait.flags = 0;
  q.wait.private_ = current;
  q.wait.func = wake_bit_function;
  list_init(&q.wait.task_list);
  waitqueue_head *wq = bit_waitqueue(&ino->i_state, __I_NEW);
  // The task is queued before any lock is dropped, so a wake that comes between the unlocks and
  // schedule is not lost.
  prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&ino->i_lock);
  spin_unlock(&inode_hash_lock);
  // There is no recheck: after waking, the caller rescans the chain. The inode may already be
  // freed, so it must not be touched.
  schedule();
  finish_wait(wq, &q.wait);
  // Retaken because the caller still holds the hash lock on return and keeps scanning under it.
  spin_lock(&inode_hash_lock);
}

// Chain scans, under inode_hash_lock: a live match gets a reference; a
// dying one is waited for and the scan starts again.
inode *find_inode(super_block *sb, hlist_anchor *head, int (*test)(inode *, void *), void *data) {
// The chain may have changed while the hash lock was dropped, so the scan restarts from the head.
repeat:
  for (hlist_link *l = head->first; l; l = l->next) {
    inode *ino = hash_entry(l);
    // The superblock is filtered first, so test only ever sees inodes of this superblock.
    if (ino->i_sb != sb) continue;
    if (!test(ino, data)) continue;
    // i_state is read and the reference taken under i_lock, so eviction cannot begin between the
    // check and __iget.
    spin_lock(&ino->i_lock);
    if (ino->i_state & I_DYING) {
      wait_on_freeing_inode(ino);
      goto repeat;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    return ino;
  }
  // No live match; the caller decides whether to create the inode.
  return nullptr;
}

// Does the same as find_inode, but the key is the inode number, compared before the superblock
// because it is cheaper and differs more often.
inode *find_inode_fast(super_block *sb, hlist_anchor *head, unsigned long nr) {
repeat:
  for (hlist_link *l = head->first; l; l = l->next) {
    inode *ino = hash_entry(l);
    if (ino->i_ino != nr) continue;
    if (ino->i_sb != sb) continue;
    spin_lock(&ino->i_lock);
    if (ino->i_state & I_DYING) {
      wait_on_freeing_inode(ino);
      goto repeat;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    return ino;
  }
  return nullptr;
}

// The sleep action for out_of_line_wait_on_bit; returning 0 means keep waiting, never give up.
int bit_wait_uninterruptible(wait_bit_key *, int) {
  schedule();
  return 0;
}

// Waits until the inode is no longer new.
void wait_on_inode(inode *ino) {
  // Returns at once when I_NEW is clear. unlock_new_inode and evict wake the bit.
  out_of_line_wait_on_bit(&ino->i_state, __I_NEW, bit_wait_uninterruptible, TASK_UNINTERRUPTIBLE);
}

void inode_sb_list_del(inode *ino) {
  // Pseudo inodes from new_inode_pseudo keep a self-linked i_sb_list and skip the lock here.
  // list_del_init leaves the link self-linked again, so a second call does nothing.
  if (list_empty(&ino->i_sb_list)) return;
  super_block *sb = ino->i_sb;
  spin_lock(&sb->s_inode_list_lock);
  list_del_init(&ino->i_sb_list);
  spin_unlock(&sb->s_inode_list_lock);
}

// Nonzero means evict on the last iput: an inode with no links, or one no longer hashed, cannot be
// found again by a lookup.
int generic_drop_inode(inode *ino) { return !ino->i_nlink || inode_unhashed(ino); }

}  // namespace

// --- Counters --------------------------------------------------------------------

long get_nr_inodes() { return percpu_sum(&nr_inodes); }

static long get_nr_inodes_unused() { return percpu_sum(&nr_unused); }

long get_nr_dirty_inodes() {
  // Inodes not on any LRU list (in use, dirty or otherwise kept off). The two sums are read at
  // different moments, so a negative difference is reported as 0; 100 inodes with 40 unused gives
  // 60.
  long n = get_nr_inodes() - get_nr_inodes_unused();
  return n > 0 ? n : 0;
}

int proc_nr_inodes(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Both slots are refreshed before the generic handler copies the table out or takes a write.
  inodes_stat[0] = get_nr_inodes();
  inodes_stat[1] = get_nr_inodes_unused();
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// --- Allocation and initialisation ---------------------------------------------------

void address_space_init_once(address_space *mapping) {
  // Zeroing first leaves nrpages, nrexceptional and every unlisted field at 0.
  memset(mapping, 0, sizeof(*mapping));
  INIT_RADIX_TREE(&mapping->page_tree, 0x1180020);
  spin_lock_init(&mapping->tree_lock);
  spin_lock_init(&mapping->private_lock);
  __init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem");
  list_init(&mapping->private_list);
  mapping->i_mmap.node = nullptr;
}

// Runs once per slab object through init_once, not on each allocation. The lists set up here must
// therefore be empty again when an inode is freed, which destroy_inode checks for i_lru and
// clear_inode checks for i_wb_list and the mapping's private_list.
void inode_init_once(inode *ino) {
  memset(ino, 0, sizeof(*ino));
  hlist_link_init(&ino->i_hash);
  list_init(&ino->i_devices);
  list_init(&ino->i_io_list);
  list_init(&ino->i_wb_list);
  list_init(&ino->i_lru);
  list_init(&ino->i_sb_list);
  address_space_init_once(&ino->i_data);
  // An even sequence of 0 means no writer is active, so i_size_read never retries on a fresh
  // inode.
  ino->i_size_seqcount.sequence = 0;
  hlist_anchor_init(&ino->i_fsnotify_marks);
}

// Adapts inode_init_once to the slab constructor's signature.
static void init_once(void *p) { inode_init_once(static_cast<inode *>(p)); }

// Resets the fields on every allocation. The caller gets one reference (i_count 1). i_state and
// i_ino are left for the caller to set. The function always returns 0.
int inode_init_always(super_block *sb, inode *ino) {
  ino->i_sb = sb;
  ino->i_blkbits = sb->s_blocksize_bits;
  ino->i_flags = 0;
  atomic_set(&ino->i_count, 1);
  ino->i_op = &empty_iops;
  // The inode cannot be opened until its filesystem installs a table of its own.
  ino->i_fop = &no_open_fops;
  // Starting at one link keeps a new inode out of s_remove_count; __destroy_inode lowers that
  // count only for inodes with no links.
  ino->i_nlink = 1;
  // IOP_XATTR is set only when the superblock has extended-attribute handlers.
  ino->i_opflags = sb->s_xattr ? IOP_XATTR : 0;
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  atomic_set(&ino->i_writecount, 0);
  ino->i_size = 0;
  ino->i_blocks = 0;
  ino->i_bytes = 0;
  ino->i_generation = 0;
  ino->i_pipe = nullptr;
  ino->i_rdev = 0;
  ino->dirtied_when = 0;
  atomic_set(&ino->i_dio_count, 0);
  ino->i_fsnotify_mask = 0;
  ino->i_private = nullptr;
  ino->i_flctx = nullptr;
  spin_lock_init(&ino->i_lock);
  __init_rwsem(&ino->i_rwsem, "&inode->i_rwsem");
  // Both ACLs start as the not-cached marker, which __destroy_inode knows not to release.
  ino->i_acl = ino->i_default_acl = ACL_NOT_CACHED;
  hlist_anchor_init(&ino->i_dentry);

  address_space *mapping = &ino->i_data;
  mapping->a_ops = &empty_aops;
  mapping->host = ino;
  mapping->flags = 0;
  atomic_set(&mapping->i_mmap_writable, 0);
  mapping->gfp_mask = 0x14200CA;  // high memory allowed, movable user pages
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  // By default the inode's pages live in its own embedded i_data.
  ino->i_mapping = mapping;

  // Counted only once initialised; __destroy_inode undoes this exactly once per inode.
  percpu_add(&nr_inodes, 1);
  return 0;
}

// Uses the filesystem's allocator when it has one (its object may embed the inode, and
// destroy_inode hands it back through s_op->destroy_inode), otherwise the slab. Returns null on
// failure, otherwise an initialised inode holding one reference.
inode *alloc_inode(super_block *sb) {
  inode *ino;
  if (sb->s_op && sb->s_op->alloc_inode)
    ino = sb->s_op->alloc_inode(sb);
  else
    ino = static_cast<inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
  if (!ino) return nullptr;
  inode_init_always(sb, ino);
  return ino;
}

// Puts the inode on s_inodes, the list that evict_inodes and invalidate_inodes walk.
void inode_sb_list_add(inode *ino) {
  super_block *sb = ino->i_sb;
  spin_lock(&sb->s_inode_list_lock);
  list_add(&ino->i_sb_list, &sb->s_inodes);
  spin_unlock(&sb->s_inode_list_lock);
}

// The inode is not new (state 0) and is not hashed. Its i_sb_list stays self-linked, so the
// superblock's walks never see it and inode_sb_list_del skips it.
inode *new_inode_pseudo(super_block *sb) {
  inode *ino = alloc_inode(sb);
  if (ino) {
    spin_lock(&ino->i_lock);
    ino->i_state = 0;
    spin_unlock(&ino->i_lock);
    list_init(&ino->i_sb_list);
  }
  return ino;
}

// Gives the same inode as new_inode_pseudo, but also on the superblock's list.
inode *new_inode(super_block *sb) {
  inode *ino = new_inode_pseudo(sb);
  if (ino) inode_sb_list_add(ino);
  return ino;
}

// Numbers come from per-processor batches, so most calls touch only local data. For example, a
// first call finds its slot at 0 and, if the shared counter was 0, takes the batch 1..1024:
// atomic_add_return yields 1024, minus 1024 is 0, plus one is 1. The call after 1024 starts a new
// batch at its base + 1.
unsigned get_next_ino() {
  unsigned long flags;
  local_irq_save(flags);
  unsigned *p = this_cpu_ptr(&last_ino);
  unsigned res = *p;
  if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
    res = static_cast<unsigned>(atomic_add_return(LAST_INO_BATCH, &shared_last_ino)) - LAST_INO_BATCH;
  res++;
  if (unlikely(!res)) res++;  // 0 is no inode number
  *p = res;
  local_irq_restore(flags);
  return res;
}

// Only the chain nr hashes to is searched, and a dying inode with that number still counts as
// taken.
static bool iunique_free(super_block *sb, unsigned long nr) {
  hlist_anchor *head = hash_head(sb, nr);
  spin_lock(&inode_hash_lock);
  for (hlist_link *l = head->first; l; l = l->next) {
    inode *ino = hash_entry(l);
    if (ino->i_ino == nr && ino->i_sb == sb) {
      spin_unlock(&inode_hash_lock);
      return false;
    }
  }
  spin_unlock(&inode_hash_lock);
  return true;
}

// One counter serves all superblocks, and iunique_lock serialises callers. With max_reserved 10
// and the counter at 0, the counter jumps to 11 and 11 is returned if free, else 12, and so on. A
// wrapped counter is pushed above the reserved range again.
unsigned long iunique(super_block *sb, unsigned long max_reserved) {
  static DEFINE_SPINLOCK(iunique_lock);
  static unsigned long counter;
  unsigned long res;
  spin_lock(&iunique_lock);
  do {
    if (counter <= max_reserved) counter = max_reserved + 1;
    res = counter++;
  } while (!iunique_free(sb, res));
  spin_unlock(&iunique_lock);
  return res;
}

// --- Hashing -------------------------------------------------------------------------

void __insert_inode_hash(inode *ino, unsigned long hashval) {
  // No duplicate check is made: the caller must know the key is unique. The hash lock is taken
  // before i_lock, as everywhere in this file.
  hlist_anchor *head = hash_head(ino->i_sb, hashval);
  spin_lock(&inode_hash_lock);
  spin_lock(&ino->i_lock);
  hlist_add_head(&ino->i_hash, head);
  spin_unlock(&ino->i_lock);
  spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(inode *ino) {
  spin_lock(&inode_hash_lock);
  spin_lock(&ino->i_lock);
  // hlist_del_init leaves the link self-linked, so inode_unhashed is true afterwards; waiting
  // lookups see that and retry.
  hlist_del_init(&ino->i_hash);
  spin_unlock(&ino->i_lock);
  spin_unlock(&inode_hash_lock);
}

// --- Lookups -------------------------------------------------------------------------

void __iget(inode *ino) { atomic_inc(&ino->i_count); }

// For callers that already hold a reference: the warning fires if the count was 0 before this
// increment.
void ihold(inode *ino) { WARN_ON(atomic_inc_return(&ino->i_count) < 2); }

// Returns null for an inode being freed; otherwise adds a reference under i_lock.
inode *igrab(inode *ino) {
  spin_lock(&ino->i_lock);
  if (ino->i_state & I_DYING) {
    spin_unlock(&ino->i_lock);
    return nullptr;
  }
  __iget(ino);
  spin_unlock(&ino->i_lock);
  return ino;
}

// Does not wait for I_NEW, so the inode returned may still be half set up.
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  hlist_anchor *head = hash_head(sb, hashval);
  spin_lock(&inode_hash_lock);
  inode *ino = find_inode(sb, head, test, data);
  spin_unlock(&inode_hash_lock);
  return ino;
}

// Waits until the inode is no longer new. An inode that was unhashed meanwhile (its creator
// failed) is put back and the lookup repeats.
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  for (;;) {
    inode *ino = ilookup5_nowait(sb, hashval, test, data);
    if (!ino) return nullptr;
    wait_on_inode(ino);
    if (likely(!inode_unhashed(ino))) return ino;
    // Drops the reference find_inode took; if it was the last one, the inode is evicted here.
    iput(ino);
  }
}

// Does the same as ilookup5, keyed by inode number.
inode *ilookup(super_block *sb, unsigned long nr) {
  hlist_anchor *head = hash_head(sb, nr);
  for (;;) {
    spin_lock(&inode_hash_lock);
    inode *ino = find_inode_fast(sb, head, nr);
    spin_unlock(&inode_hash_lock);
    if (!ino) return nullptr;
    wait_on_inode(ino);
    if (likely(!inode_unhashed(ino))) return ino;
    iput(ino);
  }
}

// A new inode comes back hashed with I_NEW set, and the caller must fill it in and then call
// unlock_new_inode. An existing one comes back ready. Null means only that allocation failed.
inode *iget_locked(super_block *sb, unsigned long nr) {
  hlist_anchor *head = hash_head(sb, nr);
  for (;;) {
    spin_lock(&inode_hash_lock);
    inode *old = find_inode_fast(sb, head, nr);
    spin_unlock(&inode_hash_lock);
    if (!old) {
      // Allocation can sleep, so it happens with no spin lock held, and the chain is searched
      // again afterwards.
      inode *ino = alloc_inode(sb);
      if (!ino) return nullptr;
      spin_lock(&inode_hash_lock);
      // Somebody may have made it while we allocated.
      old = find_inode_fast(sb, head, nr);
      if (!old) {
        // The number is set before the inode is linked, so a concurrent find_inode_fast never sees
        // it with a stale key.
        ino->i_ino = nr;
        spin_lock(&ino->i_lock);
        // I_NEW is set before hashing so anyone who finds the inode waits for it to be filled in.
        ino->i_state = I_NEW;
        hlist_add_head(&ino->i_hash, head);
        spin_unlock(&ino->i_lock);
        // The hash lock is still held here: the order is hash lock, then s_inode_list_lock.
        inode_sb_list_add(ino);
        spin_unlock(&inode_hash_lock);
        return ino;
      }
      spin_unlock(&inode_hash_lock);
      // The losing inode was never hashed or listed, so it is destroyed directly rather than
      // through iput.
      destroy_inode(ino);
    }
    wait_on_inode(old);
    // Its creator failed (iget_failed unhashed it): start again.
    if (likely(!inode_unhashed(old))) return old;
    iput(old);
  }
}

// Does the same as iget_locked with a caller-defined key. set runs under inode_hash_lock, so it
// must not sleep, and a nonzero return discards the inode and yields null.
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data) {
  hlist_anchor *head = hash_head(sb, hashval);
  for (;;) {
    spin_lock(&inode_hash_lock);
    inode *old = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (!old) {
      inode *ino = alloc_inode(sb);
      if (!ino) return nullptr;
      spin_lock(&inode_hash_lock);
      old = find_inode(sb, head, test, data);
      if (!old) {
        if (set(ino, data)) {
          spin_unlock(&inode_hash_lock);
          destroy_inode(ino);
          return nullptr;
        }
        spin_lock(&ino->i_lock);
        ino->i_state = I_NEW;
        hlist_add_head(&ino->i_hash, head);
        spin_unlock(&ino->i_lock);
        inode_sb_list_add(ino);
        spin_unlock(&inode_hash_lock);
        return ino;
      }
      spin_unlock(&inode_hash_lock);
      destroy_inode(ino);
    }
    wait_on_inode(old);
    if (likely(!inode_unhashed(old))) return old;
    iput(old);
  }
}

// match returns 0 to skip an inode, 1 to choose it, and anything else to stop with null. No
// reference is taken and the inode's state is not checked; match runs under the hash lock, and
// anything that must outlive it has to be taken there.
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data) {
  hlist_anchor *head = hash_head(sb, hashval);
  inode *found = nullptr;
  spin_lock(&inode_hash_lock);
  for (hlist_link *l = head->first; l; l = l->next) {
    inode *ino = hash_entry(l);
    if (ino->i_sb != sb) continue;
    int m = match(ino, hashval, data);
    if (m == 0) continue;
    if (m == 1) found = ino;
    break;
  }
  spin_unlock(&inode_hash_lock);
  return found;
}

// Shared by the two insertions: `same` tells whether a chained inode has
// the new inode's key.
template <typename Same>
static int insert_locked(inode *ino, hlist_anchor *head, Same same) {
  // Dying matches are skipped, not waited for, so a new inode can be hashed beside one being
  // freed. A live match gets a reference and is waited for: if it is still hashed the result is
  // -EBUSY; if its creator unhashed it, the scan repeats.
  for (;;) {
    inode *old = nullptr;
    spin_lock(&inode_hash_lock);
    for (hlist_link *l = head->first; l; l = l->next) {
      inode *o = hash_entry(l);
      if (!same(o)) continue;
      spin_lock(&o->i_lock);
      if (o->i_state & I_DYING) {
        spin_unlock(&o->i_lock);
        continue;
      }
      old = o;
      break;
    }
    if (likely(!old)) {
      spin_lock(&ino->i_lock);
      // ORed in so that other state bits the caller set survive.
      ino->i_state |= I_NEW;
      hlist_add_head(&ino->i_hash, head);
      spin_unlock(&ino->i_lock);
      spin_unlock(&inode_hash_lock);
      return 0;
    }
    // The reference keeps the old inode alive while no lock is held.
    __iget(old);
    spin_unlock(&old->i_lock);
    spin_unlock(&inode_hash_lock);
    wait_on_inode(old);
    if (unlikely(!inode_unhashed(old))) {
      iput(old);
      return -EBUSY;
    }
    iput(old);
  }
}

// The key is i_ino. On 0 the inode is hashed with I_NEW, and the caller ends with
// unlock_new_inode.
int insert_inode_locked(inode *ino) {
  super_block *sb = ino->i_sb;
  unsigned long nr = ino->i_ino;
  return insert_locked(ino, hash_head(sb, nr), [&](inode *o) { return o->i_ino == nr && o->i_sb == sb; });
}

// Does the same with the caller's test as the key, hashed by hashval.
int insert_inode_locked4(inode *ino, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  super_block *sb = ino->i_sb;
  return insert_locked(ino, hash_head(sb, hashval), [&](inode *o) { return o->i_sb == sb && test(o, data); });
}

void unlock_new_inode(inode *ino) {
  spin_lock(&ino->i_lock);
  WARN_ON(!(ino->i_state & I_NEW));
  ino->i_state &= ~I_NEW;
  // Orders the cleared bit and the filled-in fields before the wait-queue check in wake_up_bit, so
  // a waiter either sees I_NEW clear or is woken.
  smp_mb();
  wake_up_bit(&ino->i_state, __I_NEW);
  spin_unlock(&ino->i_lock);
}

// --- Size ------------------------------------------------------------------------------

loff_t i_size_read(const inode *ino) {
  // A read that overlaps a write is retried, so the reader never sees half of an update to the
  // 64-bit size.
  loff_t size;
  u32 seq;
  do {
    seq = read_seqcount_begin(&ino->i_size_seqcount);
    size = ino->i_size;
  } while (read_seqcount_retry(&ino->i_size_seqcount, seq));
  return size;
}

// The seqcount has no lock of its own: concurrent writers must be serialised by the caller.
void i_size_write(inode *ino, loff_t size) {
  write_seqcount_begin(&ino->i_size_seqcount);
  ino->i_size = size;
  write_seqcount_end(&ino->i_size_seqcount);
}

// --- Lifetime: LRU -------------------------------------------------------------------

void inode_lru_list_add(inode *ino) {
  // list_lru_add reports whether the inode was actually added, so repeated adds count it once.
  if (list_lru_add(&ino->i_sb->s_inode_lru, &ino->i_lru)) percpu_add(&nr_unused, 1);
}

void inode_lru_list_del(inode *ino) {
  if (list_lru_del(&ino->i_sb->s_inode_lru, &ino->i_lru)) percpu_add(&nr_unused, -1);
}

void inode_add_lru(inode *ino) {
  // Only an idle, clean inode that is not being synced or freed, on an active superblock, is
  // listed as unused.
  if (!(ino->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&ino->i_count) &&
      (ino->i_sb->s_flags & SB_ACTIVE))
    inode_lru_list_add(ino);
}

// --- Lifetime: the final free ---------------------------------------------------------

void __destroy_inode(inode *ino) {
  // Releases what is attached to the inode; buffers must already be gone.
  BUG_ON(inode_has_buffers(ino));
  __fsnotify_inode_delete(ino);
  locks_free_lock_context(ino);
  // An unlinked inode was counted in s_remove_count by drop_nlink or clear_nlink; that count is
  // undone here.
  if (!ino->i_nlink) {
    WARN_ON(atomic_read(&ino->i_sb->s_remove_count) == 0);
    atomic_dec(&ino->i_sb->s_remove_count);
  }
  // The not-cached markers are not real ACLs and are not released.
  if (ino->i_acl && !is_uncached_acl(ino->i_acl)) posix_acl_release(ino->i_acl);
  if (ino->i_default_acl && !is_uncached_acl(ino->i_default_acl)) posix_acl_release(ino->i_default_acl);
  percpu_add(&nr_inodes, -1);
}

// Runs after an RCU grace period, so readers holding the pointer under RCU still see valid memory.
void i_callback(rcu_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(inode_cachep, ino);
}

// Frees at once, without waiting for a grace period.
void free_inode_nonrcu(inode *ino) { kmem_cache_free(inode_cachep, ino); }

void destroy_inode(inode *ino) {
  // An inode still on an LRU list could be found by the shrinker after it is freed.
  BUG_ON(!list_empty(&ino->i_lru));
  __destroy_inode(ino);
  if (ino->i_sb->s_op && ino->i_sb->s_op->destroy_inode)
    ino->i_sb->s_op->destroy_inode(ino);
  else
    call_rcu(&ino->i_rcu, i_callback);
}

void clear_inode(inode *ino) {
  address_space *mapping = &ino->i_data;
  spin_lock_irq(&mapping->tree_lock);
  // Page counts are read under tree_lock with interrupts off, as they are changed under it.
  BUG_ON(mapping->nrpages);
  BUG_ON(mapping->nrexceptional);
  spin_unlock_irq(&mapping->tree_lock);
  BUG_ON(!list_empty(&mapping->private_list));
  BUG_ON(!(ino->i_state & I_FREEING));
  BUG_ON(ino->i_state & I_CLEAR);
  BUG_ON(!list_empty(&ino->i_wb_list));
  // Exactly I_FREEING | I_CLEAR remains, which evict checks afterwards.
  ino->i_state = I_FREEING | I_CLEAR;
}

// The order matters. The inode leaves the writeback and superblock lists, waits out writeback, and
// is emptied by the filesystem or by truncation. Only then is it unhashed, so lookups that find it
// keep waiting. Waiters are woken, and the inode is freed last.
void evict(inode *ino) {
  const super_operations *op = ino->i_sb->s_op;
  BUG_ON(!(ino->i_state & I_FREEING));
  BUG_ON(!list_empty(&ino->i_lru));
  if (!list_empty(&ino->i_io_list)) inode_io_list_del(ino);
  inode_sb_list_del(ino);
  // I_FREEING is set, so no new writeback starts.
  inode_wait_for_writeback(ino);
  if (op && op->evict_inode) {
    op->evict_inode(ino);
  } else {
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
  }
  if (S_ISBLK(ino->i_mode) && ino->i_bdev) bd_forget(ino);
  if (S_ISCHR(ino->i_mode) && ino->i_cdev) cd_forget(ino);
  // After this, lookups woken below rescan and no longer find the inode.
  remove_inode_hash(ino);
  spin_lock(&ino->i_lock);
  // Wakes tasks sleeping in wait_on_freeing_inode on bit __I_NEW.
  wake_up_bit(&ino->i_state, __I_NEW);
  // A filesystem evict_inode must itself have called clear_inode.
  BUG_ON(ino->i_state != (I_FREEING | I_CLEAR));
  spin_unlock(&ino->i_lock);
  destroy_inode(ino);
}

void dispose_list(list_link *head) {
  while (!list_empty(head)) {
    inode *ino = list_first_entry(head, inode, i_lru);
    // The list runs through i_lru, which must be empty again before evict checks it.
    list_del_init(&ino->i_lru);
    evict(ino);
    // Yields between inodes, since a list can be long.
    cond_resched();
  }
}

// --- Lifetime: the last reference --------------------------------------------------------

int generic_delete_inode(inode *) { return 1; }

// Called with i_lock held and i_count 0; drops i_lock.
static void iput_final(inode *ino) {
  super_block *sb = ino->i_sb;
  const super_operations *op = sb->s_op;
  WARN_ON(ino->i_state & I_NEW);
  // A nonzero result means evict now; without a filesystem hook, inodes with no links or no hash
  // entry are evicted.
  int drop = op && op->drop_inode ? op->drop_inode(ino) : generic_drop_inode(ino);
  if (!drop && (sb->s_flags & SB_ACTIVE)) {
    // I_REFERENCED gives the inode a second chance: the shrinker rotates it once before freeing
    // it.
    ino->i_state |= I_REFERENCED;
    inode_add_lru(ino);
    spin_unlock(&ino->i_lock);
    return;
  }
  if (!drop) {
    // Unmount in progress: write it out before it goes.
    ino->i_state |= I_WILL_FREE;
    spin_unlock(&ino->i_lock);
    // The write can sleep, so i_lock is dropped; I_WILL_FREE keeps evict_inodes and
    // invalidate_inodes from taking the inode meanwhile.
    write_inode_now(ino, 1);
    spin_lock(&ino->i_lock);
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state &= ~I_WILL_FREE;
  }
  // From here, the shrinker and the superblock walks skip the inode.
  ino->i_state |= I_FREEING;
  // Leaves the LRU before evict, which checks that i_lru is empty.
  if (!list_empty(&ino->i_lru)) inode_lru_list_del(ino);
  spin_unlock(&ino->i_lock);
  evict(ino);
}

void iput(inode *ino) {
  if (!ino) return;
  BUG_ON(ino->i_state & I_CLEAR);
  for (;;) {
    // i_lock is taken only when the count reaches zero; otherwise the reference is simply dropped.
    if (!atomic_dec_and_lock(&ino->i_count, &ino->i_lock)) return;
    if (ino->i_nlink && (ino->i_state & I_DIRTY_TIME)) {
      // Lazily kept timestamps are written before the inode can go.
      atomic_inc(&ino->i_count);
      ino->i_state &= ~I_DIRTY_TIME;
      spin_unlock(&ino->i_lock);
      __mark_inode_dirty(ino, I_DIRTY_SYNC);
      continue;
    }
    iput_final(ino);
    return;
  }
}

// --- Lifetime: the shrinker walk and mass eviction ------------------------------------------

static lru_status inode_lru_isolate(list_link *item, list_lru_one *lru, spinlock *lru_lock, void *arg) {
  // The walker's private list, collecting inodes to evict once the walk ends.
  list_link *freeable = static_cast<list_link *>(arg);
  inode *ino = container_of(item, inode, i_lru);
  // The usual order is i_lock before the LRU lock: only try here.
  if (!spin_trylock(&ino->i_lock)) return LRU_SKIP;
  // An inode with a reference or any state bit but I_REFERENCED (dirty, syncing, new or freeing)
  // is only taken off the list, not freed.
  if (atomic_read(&ino->i_count) || (ino->i_state & ~I_REFERENCED)) {
    // In use or dirty: a later iput or writeback puts it back.
    list_lru_isolate(lru, &ino->i_lru);
    spin_unlock(&ino->i_lock);
    percpu_add(&nr_unused, -1);
    return LRU_REMOVED;
  }
  // Second chance: the bit is cleared and the inode goes to the list's other end.
  if (ino->i_state & I_REFERENCED) {
    ino->i_state &= ~I_REFERENCED;
    spin_unlock(&ino->i_lock);
    return LRU_ROTATE;
  }
  if (inode_has_buffers(ino) || ino->i_data.nrpages) {
    // Drop its clean pages now; the inode itself goes on a later pass.
    __iget(ino);
    spin_unlock(&ino->i_lock);
    spin_unlock(lru_lock);
    if (remove_inode_buffers(ino)) {
      unsigned long reap = invalidate_mapping_pages(&ino->i_data, 0, ~0UL);
      if (current->flags & kswapd_task_flag)
        count_vm_events(KSWAPD_INODESTEAL, static_cast<long>(reap));
      else
        count_vm_events(PGINODESTEAL, static_cast<long>(reap));
      // PLACEHOLDER: the reclaim-state record (page reclaim) is not defined
      // yet; once it is, `reap` is added to its count of reclaimed slab
      // objects when the current task has one.
    }
    // With the count back at 0, iput_final may list the inode again or evict it.
    iput(ino);
    spin_lock(lru_lock);
    // The list may have changed while the LRU lock was dropped, so the walker restarts.
    return LRU_RETRY;
  }
  WARN_ON(ino->i_state & I_NEW);
  // Idle, clean and without pages: marked freeing and moved to the private list, to be evicted
  // after the walk, outside the LRU lock.
  ino->i_state |= I_FREEING;
  list_lru_isolate_move(lru, &ino->i_lru, freeable);
  spin_unlock(&ino->i_lock);
  percpu_add(&nr_unused, -1);
  return LRU_REMOVED;
}

// sc->nr_to_scan limits and is consumed by the walk, and eviction happens only after the walk
// ends.
long prune_icache_sb(super_block *sb, shrink_control *sc) {
  list_link freeable;
  list_init(&freeable);
  long freed = static_cast<long>(
      list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable, &sc->nr_to_scan));
  dispose_list(&freeable);
  return freed;
}

// Takes every unreferenced inode of the superblock except new or already-freeing ones. When a
// reschedule is due, the lock is dropped, the collected inodes are evicted, and the walk restarts
// from the head, since the list may have changed.
void evict_inodes(super_block *sb) {
  list_link dispose;
  list_init(&dispose);
again:
  spin_lock(&sb->s_inode_list_lock);
  for (inode *ino : list_entries_safe(&sb->s_inodes, inode, i_sb_list)) {
    if (atomic_read(&ino->i_count)) continue;
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    ino->i_state |= I_FREEING;
    // The unused count changes only if the inode was on an LRU list.
    inode_lru_list_del(ino);
    spin_unlock(&ino->i_lock);
    // i_lru is free to link the dispose list, as the inode has just left its LRU.
    list_add(&ino->i_lru, &dispose);
    if (need_resched()) {
      spin_unlock(&sb->s_inode_list_lock);
      cond_resched();
      dispose_list(&dispose);
      goto again;
    }
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
}

// Evicts every idle inode, and dirty ones too when kill_dirty is set. Returns 1 if any inode in
// use, or dirty with kill_dirty unset, was left behind, else 0. The whole walk holds the list
// lock.
int invalidate_inodes(super_block *sb, bool kill_dirty) {
  int busy = 0;
  list_link dispose;
  list_init(&dispose);
  spin_lock(&sb->s_inode_list_lock);
  for (inode *ino : list_entries_safe(&sb->s_inodes, inode, i_sb_list)) {
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    if (((ino->i_state & I_DIRTY_ALL) && !kill_dirty) || atomic_read(&ino->i_count)) {
      spin_unlock(&ino->i_lock);
      busy = 1;
      continue;
    }
    ino->i_state |= I_FREEING;
    inode_lru_list_del(ino);
    spin_unlock(&ino->i_lock);
    list_add(&ino->i_lru, &dispose);
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
  return busy;
}

// --- Start-up ----------------------------------------------------------------------------

static unsigned long ihash_entries;

static int __init set_ihash_entries(char *str) {
  if (!str) return 0;
  // Base 0 lets the prefix choose the base, so 0x100 and 256 give the same size.
  ihash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("ihash_entries=", set_ihash_entries);

void __init inode_init_early() {
  // When ihash_entries is 0 (no boot option), the allocator chooses the size; it also sets shift
  // and mask.
  inode_hashtable = static_cast<hlist_anchor *>(alloc_large_system_hash(
      "Inode-cache", sizeof(hlist_anchor), ihash_entries, 14, HASH_EARLY, &i_hash_shift, &i_hash_mask, 0, 0));
  // The bound is inclusive because the mask is the size minus one.
  for (unsigned i = 0; i <= i_hash_mask; i++) hlist_anchor_init(&inode_hashtable[i]);
}

void __init inode_init() {
  // init_once prepares each object once, when the slab creates it.
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, 0x4160000, init_once);
}

}  // namespace varnu
