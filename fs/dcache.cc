// The dentry cache: records, names, the name hash table and lookups,
// binding inodes, moves; references, the LRU and reclaim, tree walks and
// path text.
#include <varnu/dcache.h>

#include <varnu/atomic.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/uaccess.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/wait.h>

#include "dcache_neighbours.h"
#include "mount.h"

namespace varnu {

// Writers are d_move, d_exchange, d_splice_alias and d_set_mounted. Readers such as d_lookup,
// is_subdir, d_walk and the path builders retry when a rename ran during their pass.
DEFINE_SEQLOCK(rename_lock);
// 1 << d_hash_shift chains of hashed dentries, set up by dcache_init_early. Disconnected roots are
// kept on their superblock's list instead of here.
hlist_bl_head *dentry_hashtable;
unsigned int d_hash_shift;
// Entries 0 and 1 are refreshed by proc_nr_dentry just before each sysctl access.
long dentry_stat[6] = {0, 0, 45, 0, 0, 0};

namespace {

kmem_cache *dentry_cache;
// Per-CPU counters: an add on one CPU and the matching subtract on another can leave a single
// counter negative, so only the sum returned by sum_counter is meaningful.
DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

constexpr unsigned IN_LOOKUP_SHIFT = 10;
// Dentries whose lookup is still in progress, chained through d_u.d_in_lookup_hash and keyed by
// parent and name hash; used by d_alloc_parallel and __d_lookup_done.
hlist_bl_head in_lookup_hashtable[1u << IN_LOOKUP_SHIFT];

// A name too long for the inline buffer; the header doubles as the RCU
// head that frees it.
struct external_name {
  // While the name is alive the union holds the count of dentries that share it (copy_name adds
  // one). Only after the count reaches zero is the same space reused as the RCU head.
  union {
    atomic_t count;
    rcu_callback head;
  } u;
  unsigned char name[];
};

__always_inline bool IS_AUTOMOUNT(const inode *ino) { return ino->i_flags & S_AUTOMOUNT; }

// The superblock's list of disconnected roots: the one-word list head in
// the superblock is used as a bit-locked chain head (all zero is empty).
static_assert(sizeof(hlist_anchor) == sizeof(hlist_bl_head));
// Disconnected roots made by __d_obtain_alias are chained here through d_hash, and __d_drop
// unchains IS_ROOT dentries from here.
__always_inline hlist_bl_head *sb_roots(super_block *sb) {
  return reinterpret_cast<hlist_bl_head *>(&sb->s_roots);
}

__always_inline void read_seqlock_excl(seqlock *lock) { spin_lock(&lock->lock); }
__always_inline void read_sequnlock_excl(seqlock *lock) { spin_unlock(&lock->lock); }

// Sequence-lock readers that retry once with the lock held: an even
// `*seq` is a lockless pass, an odd one takes the lock.
__always_inline void read_seqbegin_or_lock(seqlock *lock, unsigned *seq) {
  // Callers start with *seq = 0 for a lockless pass. After a failed check they set it to 1, so the
  // second pass holds the lock and cannot fail again: need_seqretry is false for odd values, and
  // done_seqretry then releases the lock.
  if (!(*seq & 1))
    *seq = read_seqbegin(lock);
  else
    spin_lock(&lock->lock);
}
__always_inline bool need_seqretry(seqlock *lock, unsigned seq) {
  return !(seq & 1) && read_seqretry(lock, seq);
}
__always_inline void done_seqretry(seqlock *lock, unsigned seq) {
  if (seq & 1) spin_unlock(&lock->lock);
}

// The name given to dentries allocated without one: "/" with hash 0 and length 1.
const qstr slash_name = {{{0, 1}}, reinterpret_cast<const unsigned char *>("/")};

__always_inline void d_lock(dentry *d) { spin_lock(&d->d_lockref.lock); }
__always_inline void d_unlock(dentry *d) { spin_unlock(&d->d_lockref.lock); }
__always_inline bool d_trylock(dentry *d) { return spin_trylock(&d->d_lockref.lock); }

__always_inline void count_add(long &pcpu, long v) { *this_cpu_ptr(&pcpu) += v; }

// The total is clamped at 0, because a sum read while counters change can come out negative.
long sum_counter(long &pcpu) {
  long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += per_cpu(pcpu, cpu);
  return sum < 0 ? 0 : sum;
}

// The top d_hash_shift bits of the hash choose the chain. A shift of 0 puts everything on chain 0.
__always_inline hlist_bl_head *d_hash(u32 hash) {
  return dentry_hashtable + (d_hash_shift ? hash >> (32 - d_hash_shift) : 0);
}

// Mixes the parent's address into the hash, so equal names in different directories usually land
// in different buckets. The top IN_LOOKUP_SHIFT bits choose one of the 1 << IN_LOOKUP_SHIFT
// buckets.
__always_inline hlist_bl_head *in_lookup_hash(const dentry *parent, u32 hash) {
  u32 v = static_cast<u32>(reinterpret_cast<uintptr_t>(parent) / 64) + hash;
  return in_lookup_hashtable + ((v * 0x61C88647u) >> (32 - IN_LOOKUP_SHIFT));
}

static_assert(sizeof(external_name) == 2 * sizeof(void *));
// The header sits directly in front of the characters. The static_assert fixes its size, so this
// offset and the allocation in __d_alloc agree.
__always_inline external_name *external_name_of(const dentry *d) {
  return reinterpret_cast<external_name *>(const_cast<unsigned char *>(d->d_name.name) - sizeof(external_name));
}
__always_inline bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }

// Name comparison of a candidate against the wanted name (lengths equal).
__always_inline bool dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned tcount) {
  for (unsigned i = 0; i < tcount; i++)
    if (cs[i] != ct[i]) return true;
  return false;
}
__always_inline bool dentry_cmp(const dentry *d, const unsigned char *ct, unsigned tcount) {
  // The name pointer is read once because a concurrent rename can swap it. The smp_wmb in
  // __d_alloc makes the characters visible before the pointer is.
  const unsigned char *cs = READ_ONCE(d->d_name.name);
  return dentry_string_cmp(cs, ct, tcount);
}

// Does `d` (locked or RCU-stable) carry `name` under `parent`?
bool d_same_name(const dentry *d, const dentry *parent, const qstr *name) {
  // Without a d_compare hook, names match only with equal length and equal bytes. With the hook
  // the filesystem decides, and 0 means a match.
  if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
    if (d->d_name.len != name->len) return false;
    return !dentry_cmp(d, name->name, name->len);
  }
  return parent->d_op->d_compare(d, d->d_name.len, reinterpret_cast<const char *>(d->d_name.name), name) == 0;
}

void __d_free(rcu_callback *head) {
  dentry *d = container_of(head, dentry, d_u.d_rcu);
  kmem_cache_free(dentry_cache, d);
}

// Used only when this dentry dropped the last reference to its external name, so the name and the
// dentry go in one grace period.
void __d_free_external(rcu_callback *head) {
  dentry *d = container_of(head, dentry, d_u.d_rcu);
  kfree(external_name_of(d));
  kmem_cache_free(dentry_cache, d);
}

void free_external_name_rcu(rcu_callback *head) { kfree(container_of(head, external_name, u.head)); }

// The name is freed only after an RCU grace period, because lockless lookups may still be reading
// its characters.
void put_external_name(external_name *n) {
  if (atomic_dec_and_test(&n->u.count)) call_rcu(&n->u.head, free_external_name_rcu);
}

}  // namespace

long get_nr_dentry() { return sum_counter(nr_dentry); }
long get_nr_dentry_unused() { return sum_counter(nr_dentry_unused); }

// Slots 0 and 1 are filled from the per-CPU sums before the generic handler copies the array.
int proc_nr_dentry(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  dentry_stat[0] = get_nr_dentry();
  dentry_stat[1] = get_nr_dentry_unused();
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// ---- Allocation --------------------------------------------------------------

dentry *__d_alloc(super_block *sb, const qstr *name) {
  dentry *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!d) return nullptr;
  // The last inline byte is set to NUL before the name is copied in.
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  if (!name) name = &slash_name;
  unsigned char *dname;
  if (name->len > DNAME_INLINE_LEN - 1) {
    external_name *p =
        static_cast<external_name *>(__kmalloc(sizeof(external_name) + name->len + 1, GFP_KERNEL | __GFP_ACCOUNT));
    if (!p) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    atomic_set(&p->u.count, 1);
    dname = p->name;
  } else {
    dname = d->d_iname;
  }
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  smp_wmb();  // the characters before the pointer
  d->d_name.name = dname;

  d->d_lockref.count = 1;
  spin_lock_init(&d->d_lockref.lock);
  d->d_flags = 0;
  seqcount_init(&d->d_seq);
  d->d_inode = nullptr;
  d->d_parent = d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_fsdata = nullptr;
  d->d_time = 0;
  INIT_HLIST_BL_NODE(&d->d_hash);
  list_init(&d->d_lru);
  list_init(&d->d_subdirs);
  list_init(&d->d_child);
  hlist_link_init(&d->d_u.d_alias);
  // d_op was cleared just above; d_set_d_op warns if it is already set.
  d_set_d_op(d, sb ? sb->s_d_op : nullptr);
  if (d->d_op && d->d_op->d_init) {
    if (d->d_op->d_init(d)) {
      if (dname_external(d)) kfree(external_name_of(d));
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
  }
  count_add(nr_dentry, 1);
  return d;
}

// DCACHE_RCUACCESS makes dentry_free wait for an RCU grace period, because lookups can now reach
// the dentry through its parent. The parent reference is dropped when the child is killed:
// dentry_kill hands the parent back to dput.
dentry *d_alloc(dentry *parent, const qstr *name) {
  dentry *d = __d_alloc(parent->d_sb, name);
  if (!d) return nullptr;
  d->d_flags |= DCACHE_RCUACCESS;
  d_lock(parent);
  dget_dlock(parent);
  d->d_parent = parent;
  list_add(&d->d_child, &parent->d_subdirs);
  d_unlock(parent);
  return d;
}

dentry *d_alloc_name(dentry *parent, const char *name) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char *>(name);
  // hashlen_string gives the hash and the length together.
  q.hash_len = hashlen_string(parent, name);
  return d_alloc(parent, &q);
}

// Has no parent and no DCACHE_RCUACCESS, so it is not on any d_subdirs list and dentry_free
// releases it without waiting.
dentry *d_alloc_pseudo(super_block *sb, const qstr *name) { return __d_alloc(sb, name); }

// Holds a reference on the parent but is not linked into d_subdirs. d_walk skips cursors, and
// __dentry_kill accepts the empty d_child.
dentry *d_alloc_cursor(dentry *parent) {
  dentry *d = __d_alloc(parent->d_sb, nullptr);
  if (d) {
    d->d_flags |= DCACHE_RCUACCESS | DCACHE_DENTRY_CURSOR;
    d->d_parent = dget(parent);
  }
  return d;
}

// Consumes the inode reference: it is either bound to the new root or released with iput.
dentry *d_make_root(inode *root_inode) {
  if (!root_inode) return nullptr;
  dentry *res = __d_alloc(root_inode->i_sb, nullptr);
  if (res)
    d_instantiate(res, root_inode);
  else
    iput(root_inode);
  return res;
}

// Records which hooks exist as d_flags bits, so the hot paths test flags instead of loading d_op.
// It warns if operations or op flags are already present. DCACHE_OP_PRUNE is not in the warned
// set.
void d_set_d_op(dentry *d, const dentry_operations *op) {
  WARN_ON_ONCE(d->d_op);
  WARN_ON_ONCE(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                             DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
  d->d_op = op;
  if (!op) return;
  if (op->d_hash) d->d_flags |= DCACHE_OP_HASH;
  if (op->d_compare) d->d_flags |= DCACHE_OP_COMPARE;
  if (op->d_revalidate) d->d_flags |= DCACHE_OP_REVALIDATE;
  if (op->d_weak_revalidate) d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
  if (op->d_delete) d->d_flags |= DCACHE_OP_DELETE;
  if (op->d_prune) d->d_flags |= DCACHE_OP_PRUNE;
  if (op->d_real) d->d_flags |= DCACHE_OP_REAL;
}

// ---- Lookup ----------------------------------------------------------------

dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned *seqp) {
  u64 hashlen = name->hash_len;
  const unsigned char *str = name->name;
  hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
  for (hlist_bl_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
    dentry *d = container_of(n, dentry, d_hash);
    unsigned seq;
  seqretry:
    seq = raw_read_seqcount(&d->d_seq) & ~1u;
    if (READ_ONCE(d->d_parent) != parent) continue;
    if (d_unhashed(d)) continue;
    if (unlikely(parent->d_flags & DCACHE_OP_COMPARE)) {
      if (d->d_name.hash != hashlen_hash(hashlen)) continue;
      unsigned tlen = READ_ONCE(d->d_name.len);
      const char *tname = reinterpret_cast<const char *>(READ_ONCE(d->d_name.name));
      // The length and the name pointer handed to d_compare must come from one consistent state,
      // or the scan restarts on this dentry.
      if (read_seqcount_retry(&d->d_seq, seq)) {
        cpu_relax();
        goto seqretry;
      }
      if (parent->d_op->d_compare(d, tlen, tname, name) != 0) continue;
    } else {
      // Without a compare hook, hash and length are tested together as one 64-bit value.
      if (READ_ONCE(d->d_name.hash_len) != hashlen) continue;
      if (dentry_cmp(d, str, hashlen_len(hashlen))) continue;
    }
    *seqp = seq;
    return d;
  }
  return nullptr;
}

// Each candidate with the right hash is locked and checked again for parent, hashed state and
// name. The reference is taken under that lock. A concurrent rename can make it miss a dentry,
// which d_lookup handles.
dentry *__d_lookup(const dentry *parent, const qstr *name) {
  u32 hash = name->hash;
  hlist_bl_head *b = d_hash(hash);
  dentry *found = nullptr;
  rcu_read_lock();
  for (hlist_bl_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
    dentry *d = container_of(n, dentry, d_hash);
    if (d->d_name.hash != hash) continue;
    d_lock(d);
    if (d->d_parent != parent || d_unhashed(d) || !d_same_name(d, parent, name)) {
      d_unlock(d);
      continue;
    }
    d->d_lockref.count++;
    found = d;
    d_unlock(d);
    break;
  }
  rcu_read_unlock();
  return found;
}

// Retries only on a miss, because a found dentry was checked under its own lock.
dentry *d_lookup(const dentry *parent, const qstr *name) {
  dentry *d;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    d = __d_lookup(parent, name);
    if (d) break;
  } while (read_seqretry(&rename_lock, seq));
  return d;
}

// The default hash is computed first and then the filesystem's d_hash may replace it. Its error
// comes back as ERR_PTR; a miss returns nullptr.
dentry *d_hash_and_lookup(dentry *dir, qstr *name) {
  name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
  if (dir->d_flags & DCACHE_OP_HASH) {
    int err = dir->d_op->d_hash(dir, name);
    if (unlikely(err < 0)) return static_cast<dentry *>(ERR_PTR(err));
  }
  return d_lookup(dir, name);
}

// The caller holds d's lock. Adding at the head RCU-style lets lockless walkers see a complete
// node.
void __d_rehash(dentry *d) {
  BUG_ON(!d_unhashed(d));
  hlist_bl_head *b = d_hash(d->d_name.hash);
  hlist_bl_lock(b);
  hlist_bl_add_head_rcu(&d->d_hash, b);
  hlist_bl_unlock(b);
}

void d_rehash(dentry *d) {
  d_lock(d);
  __d_rehash(d);
  d_unlock(d);
}

// Looks for an alias of ino with the same parent and name. Only the first such alias is
// considered. If it is hashed, nullptr is returned; if it is unhashed, it is rehashed and returned
// with a reference.
dentry *d_exact_alias(dentry *d, inode *ino) {
  u32 hash = d->d_name.hash;
  const unsigned char *name = d->d_name.name;
  unsigned len = d->d_name.len;
  spin_lock(&ino->i_lock);
  for (dentry *alias : hlist_entries(&ino->i_dentry, dentry, d_u.d_alias)) {
    if (alias->d_name.hash != hash || alias->d_parent != d->d_parent) continue;
    if (alias->d_name.len != len || dentry_string_cmp(alias->d_name.name, name, len)) continue;
    d_lock(alias);
    if (!d_unhashed(alias)) {
      d_unlock(alias);
      alias = nullptr;
    } else {
      dget_dlock(alias);
      __d_rehash(alias);
      d_unlock(alias);
    }
    spin_unlock(&ino->i_lock);
    return alias;
  }
  spin_unlock(&ino->i_lock);
  return nullptr;
}

// ---- Directory additions (parallel lookups) ------------------------------------

namespace {

// i_dir_seq is odd while a directory add is in progress. This spins until it is even, then sets it
// odd with a compare-and-swap and returns the even value. end_dir_add makes it even again: 4
// becomes 5 during the add, then 6.
u32 start_dir_add(inode *dir) {
  for (;;) {
    u32 n = READ_ONCE(dir->i_dir_seq);
    if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST))
      return n;
    cpu_relax();
  }
}

void end_dir_add(inode *dir, u32 n) { smp_store_release(&dir->i_dir_seq, n + 2); }

// Called with d locked. Sleeps until __d_lookup_done clears the flag; the lock is dropped while
// sleeping and held again on return.
void d_wait_lookup(dentry *d) {
  if (d_in_lookup(d)) {
    wait_entry wait;
    init_wait_entry(&wait, 0);
    waitqueue_head *wq = d->d_wait;
    add_wait_queue(wq, &wait);
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      d_unlock(d);
      schedule();
      d_lock(d);
      if (!d_in_lookup(d)) break;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(wq, &wait);
  }
}

}  // namespace

// Returns one of three: a hashed match with a reference; another thread's in-lookup dentry once
// that lookup has ended; or n itself, now in lookup, which the caller must finish (for example
// with d_add). n is allocated first because nothing may sleep inside the loop under RCU and the
// bit lock.
dentry *d_alloc_parallel(dentry *parent, const qstr *name, waitqueue_head *wq) {
  u32 hash = name->hash;
  hlist_bl_head *b = in_lookup_hash(parent, hash);
  dentry *n = d_alloc(parent, name);
  if (unlikely(!n)) return static_cast<dentry *>(ERR_PTR(-ENOMEM));
  for (;;) {
    rcu_read_lock();
    // An even sample of the directory's add counter. It is compared again under the bucket lock.
    unsigned seq = smp_load_acquire(&parent->d_inode->i_dir_seq) & ~1u;
    unsigned r_seq = read_seqbegin(&rename_lock);
    unsigned dseq;
    dentry *d = __d_lookup_rcu(parent, name, &dseq);
    if (unlikely(d)) {
      // The dentry is being killed; look again.
      if (!lockref_get_not_dead(&d->d_lockref)) {
        rcu_read_unlock();
        continue;
      }
      // The match changed after it was found; drop it and look again.
      if (read_seqcount_retry(&d->d_seq, dseq)) {
        rcu_read_unlock();
        dput(d);
        continue;
      }
      rcu_read_unlock();
      dput(n);
      return d;
    }
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
      rcu_read_unlock();
      continue;
    }
    hlist_bl_lock(b);
    // __d_add ends a lookup and hashes the result inside an odd window of i_dir_seq. A change here
    // means a match may now be hashed that the lockless search missed.
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
      hlist_bl_unlock(b);
      rcu_read_unlock();
      continue;
    }
    dentry *found = nullptr;
    for (hlist_bl_node *p = hlist_bl_first(b); p; p = p->next) {
      dentry *c = container_of(p, dentry, d_u.d_in_lookup_hash);
      if (c->d_name.hash != hash || c->d_parent != parent) continue;
      if (!d_same_name(c, parent, name)) continue;
      found = c;
      break;
    }
    if (found) {
      hlist_bl_unlock(b);
      // The in-lookup dentry is dying; start over.
      if (!lockref_get_not_dead(&found->d_lockref)) {
        rcu_read_unlock();
        continue;
      }
      rcu_read_unlock();
      d_lock(found);
      d_wait_lookup(found);
      // The lookup is over: is it still ours?
      if (unlikely(found->d_name.hash != hash || found->d_parent != parent || d_unhashed(found) ||
                   !d_same_name(found, parent, name))) {
        d_unlock(found);
        dput(found);
        continue;
      }
      d_unlock(found);
      dput(n);
      return found;
    }
    rcu_read_unlock();
    // The flag and wait queue are set before n is added to the bucket, so a parallel finder that
    // sees n also sees them.
    n->d_flags |= DCACHE_PAR_LOOKUP;
    n->d_wait = wq;
    hlist_bl_add_head_rcu(&n->d_u.d_in_lookup_hash, b);
    hlist_bl_unlock(b);
    return n;
  }
}

// The caller holds d's lock. Waiters are woken under the bucket lock. d_alias shares the d_u union
// with d_in_lookup_hash, so it is initialised again after the unlink.
void __d_lookup_done(dentry *d) {
  hlist_bl_head *b = in_lookup_hash(d->d_parent, d->d_name.hash);
  hlist_bl_lock(b);
  d->d_flags &= ~DCACHE_PAR_LOOKUP;
  __hlist_bl_del(&d->d_u.d_in_lookup_hash);
  wake_up_all(d->d_wait);
  d->d_wait = nullptr;
  hlist_bl_unlock(b);
  hlist_link_init(&d->d_u.d_alias);
  list_init(&d->d_lru);
}

// ---- Binding inodes -------------------------------------------------------------

unsigned d_flags_for_inode(inode *ino) {
  unsigned add_flags = DCACHE_REGULAR_TYPE;
  if (!ino) return DCACHE_MISS_TYPE;
  if (S_ISDIR(ino->i_mode)) {
    add_flags = DCACHE_DIRECTORY_TYPE;
    if (unlikely(!(ino->i_opflags & IOP_LOOKUP))) {
      if (unlikely(!ino->i_op->lookup))
        add_flags = DCACHE_AUTODIR_TYPE;
      else
        ino->i_opflags |= IOP_LOOKUP;
    }
    goto type_determined;
  }
  if (unlikely(!(ino->i_opflags & IOP_NOFOLLOW))) {
    if (unlikely(ino->i_op->get_link)) {
      add_flags = DCACHE_SYMLINK_TYPE;
      goto type_determined;
    }
    ino->i_opflags |= IOP_NOFOLLOW;
  }
  if (unlikely(!S_ISREG(ino->i_mode))) add_flags = DCACHE_SPECIAL_TYPE;
type_determined:
  if (unlikely(IS_AUTOMOUNT(ino))) add_flags |= DCACHE_NEED_AUTOMOUNT;
  return add_flags;
}

namespace {

// Events on children: the event-on-child bit with any event bit.
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x000303ff;

// Recomputes the flag from the current parent's inode. It runs whenever the dentry gets an inode
// or a new parent.
void update_parent_watched(dentry *d) {
  dentry *parent = d->d_parent;
  inode *pi = parent->d_inode;
  u32 mask = pi ? READ_ONCE(pi->i_fsnotify_mask) : 0;
  if ((mask & FS_EVENT_ON_CHILD) && (mask & FS_EVENTS_POSS_ON_CHILD))
    d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
  else
    d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// Replaces the type bits and clears FALLTHRU but keeps the other flags. Callers wrap the call in a
// d_seq write section, so lockless readers see the inode and the type together.
void __d_set_inode_and_type(dentry *d, inode *ino, unsigned type_flags) {
  d->d_inode = ino;
  unsigned flags = READ_ONCE(d->d_flags);
  flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
  flags |= type_flags;
  WRITE_ONCE(d->d_flags, flags);
}

// Type bits are cleared before the inode pointer.
void __d_clear_type_and_inode(dentry *d) {
  unsigned flags = READ_ONCE(d->d_flags);
  flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
  WRITE_ONCE(d->d_flags, flags);
  WRITE_ONCE(d->d_inode, nullptr);
}

// The inode's lock is held.
void __d_instantiate(dentry *d, inode *ino) {
  // The dentry must not be in a lookup. It is linked on the inode's alias list and bound, but not
  // hashed.
  unsigned add_flags = d_flags_for_inode(ino);
  WARN_ON(d_in_lookup(d));
  d_lock(d);
  hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
  write_seqcount_begin(&d->d_seq);
  __d_set_inode_and_type(d, ino, add_flags);
  write_seqcount_end(&d->d_seq);
  update_parent_watched(d);
  d_unlock(d);
}

// Binds the inode and hashes the dentry, ending its lookup if it is in
// one; the inode's lock is held when there is an inode.
void __d_add(dentry *d, inode *ino) {
  inode *dir = nullptr;
  u32 n = 0;
  d_lock(d);
  if (unlikely(d_in_lookup(d))) {
    dir = d->d_parent->d_inode;
    // Holds the directory's add counter odd across ending the lookup and hashing, so
    // d_alloc_parallel callers that sampled it earlier try again.
    n = start_dir_add(dir);
    __d_lookup_done(d);
  }
  if (ino) {
    unsigned add_flags = d_flags_for_inode(ino);
    hlist_add_head(&d->d_u.d_alias, &ino->i_dentry);
    write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, ino, add_flags);
    write_seqcount_end(&d->d_seq);
    update_parent_watched(d);
  }
  __d_rehash(d);
  if (dir) end_dir_add(dir, n);
  d_unlock(d);
  // Releases the inode lock that d_add or d_splice_alias took.
  if (ino) spin_unlock(&ino->i_lock);
}

}  // namespace

void d_instantiate(dentry *d, inode *ino) {
  // A dentry can be bound only once. A null ino leaves it negative.
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (ino) {
    spin_lock(&ino->i_lock);
    __d_instantiate(d, ino);
    spin_unlock(&ino->i_lock);
  }
}

// Refuses a second alias for a directory. On refusal the inode reference is dropped with iput and
// -EBUSY is returned.
int d_instantiate_no_diralias(dentry *d, inode *ino) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  spin_lock(&ino->i_lock);
  if (S_ISDIR(ino->i_mode) && !hlist_empty(&ino->i_dentry)) {
    spin_unlock(&ino->i_lock);
    iput(ino);
    return -EBUSY;
  }
  __d_instantiate(d, ino);
  spin_unlock(&ino->i_lock);
  return 0;
}

void d_add(dentry *d, inode *ino) {
  // Taken here and released inside __d_add.
  if (ino) spin_lock(&ino->i_lock);
  __d_add(d, ino);
}

namespace {

// The first alias on the list, even if it is unhashed or disconnected, returned with a reference.
dentry *__d_find_any_alias(inode *ino) {
  if (hlist_empty(&ino->i_dentry)) return nullptr;
  dentry *alias = hlist_entry(ino->i_dentry.first, dentry, d_u.d_alias);
  d_lock(alias);
  dget_dlock(alias);
  d_unlock(alias);
  return alias;
}

// An alias that a lookup may use, with a reference; the inode's lock is
// held.
dentry *__d_find_alias(inode *ino) {
  // Any connected alias wins at once; for a directory even an unhashed one is accepted. A
  // disconnected root is only the fallback. It is checked again after relocking, and if it became
  // unhashed in between, the scan starts over.
  if (hlist_empty(&ino->i_dentry)) return nullptr;
  dentry *discon_alias;
again:
  discon_alias = nullptr;
  for (dentry *alias : hlist_entries(&ino->i_dentry, dentry, d_u.d_alias)) {
    d_lock(alias);
    if (S_ISDIR(ino->i_mode) || !d_unhashed(alias)) {
      if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
        discon_alias = alias;
      } else {
        dget_dlock(alias);
        d_unlock(alias);
        return alias;
      }
    }
    d_unlock(alias);
  }
  if (discon_alias) {
    dentry *alias = discon_alias;
    d_lock(alias);
    if (S_ISDIR(ino->i_mode) || !d_unhashed(alias)) {
      dget_dlock(alias);
      d_unlock(alias);
      return alias;
    }
    d_unlock(alias);
    goto again;
  }
  return nullptr;
}

}  // namespace

dentry *d_find_any_alias(inode *ino) {
  spin_lock(&ino->i_lock);
  dentry *d = __d_find_any_alias(ino);
  spin_unlock(&ino->i_lock);
  return d;
}

dentry *d_find_alias(inode *ino) {
  if (hlist_empty(&ino->i_dentry)) return nullptr;
  spin_lock(&ino->i_lock);
  dentry *d = __d_find_alias(ino);
  spin_unlock(&ino->i_lock);
  return d;
}

namespace {

// Consumes the inode reference: it is kept by the new dentry, or dropped when an alias already
// exists or allocation fails. nullptr gives -ESTALE, and an error inode is passed through. The
// allocation happens before i_lock is taken, then the alias search is repeated, because another
// thread may have made one meanwhile.
dentry *__d_obtain_alias(inode *ino, bool disconnected) {
  if (!ino) return static_cast<dentry *>(ERR_PTR(-ESTALE));
  if (IS_ERR(ino)) return static_cast<dentry *>(static_cast<void *>(ino));
  dentry *res = d_find_any_alias(ino);
  if (res) goto out_iput;
  {
    dentry *tmp = __d_alloc(ino->i_sb, nullptr);
    if (!tmp) {
      res = static_cast<dentry *>(ERR_PTR(-ENOMEM));
      goto out_iput;
    }
    spin_lock(&ino->i_lock);
    res = __d_find_any_alias(ino);
    if (res) {
      spin_unlock(&ino->i_lock);
      dput(tmp);
      goto out_iput;
    }
    unsigned add_flags = d_flags_for_inode(ino);
    if (disconnected) add_flags |= DCACHE_DISCONNECTED;
    d_lock(tmp);
    __d_set_inode_and_type(tmp, ino, add_flags);
    hlist_add_head(&tmp->d_u.d_alias, &ino->i_dentry);
    // A new root goes on the superblock's roots list, not the name table. This is where __d_drop
    // and shrink_dcache_for_umount find it.
    hlist_bl_lock(sb_roots(tmp->d_sb));
    hlist_bl_add_head_rcu(&tmp->d_hash, sb_roots(tmp->d_sb));
    hlist_bl_unlock(sb_roots(tmp->d_sb));
    d_unlock(tmp);
    spin_unlock(&ino->i_lock);
    return tmp;
  }
out_iput:
  iput(ino);
  return res;
}

}  // namespace

// Marked DCACHE_DISCONNECTED, unlike d_obtain_root.
dentry *d_obtain_alias(inode *ino) { return __d_obtain_alias(ino, true); }
dentry *d_obtain_root(inode *ino) { return __d_obtain_alias(ino, false); }

// Renames the unlinked dentry to "#" followed by the inode number, written into the inline buffer:
// inode 42 gives "#42", length 3. The BUG_ON demands an inline name. One link is dropped before
// binding.
void d_tmpfile(dentry *d, inode *ino) {
  drop_nlink(ino);
  __mark_inode_dirty(ino, 7);
  BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_u.d_alias) || !d_unlinked(d));
  d_lock(d->d_parent);
  spin_lock(&d->d_lockref.lock);  // the child, nested under the parent
  d->d_name.len = snprintf(reinterpret_cast<char *>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
                           static_cast<unsigned long long>(ino->i_ino));
  d_unlock(d);
  d_unlock(d->d_parent);
  d_instantiate(d, ino);
}

// ---- Hashing ---------------------------------------------------------------------

void __d_drop(dentry *d) {
  // The caller holds d's lock. Roots are on the superblock's list. Setting pprev to nullptr is
  // what d_unhashed tests.
  if (d_unhashed(d)) return;
  hlist_bl_head *b = IS_ROOT(d) ? sb_roots(d->d_sb) : d_hash(d->d_name.hash);
  hlist_bl_lock(b);
  __hlist_bl_del(&d->d_hash);
  d->d_hash.pprev = nullptr;
  hlist_bl_unlock(b);
  // Lockless walkers that sampled the count before fail their re-check.
  WRITE_ONCE(d->d_seq.sequence, d->d_seq.sequence + 2);
  smp_wmb();
}

void d_drop(dentry *d) {
  d_lock(d);
  __d_drop(d);
  d_unlock(d);
}

void d_set_fallthru(dentry *d) {
  d_lock(d);
  d->d_flags |= DCACHE_FALLTHRU;
  d_unlock(d);
}

// ---- Moving ----------------------------------------------------------------------

dentry *d_ancestor(dentry *p1, dentry *p2) {
  for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
    if (p->d_parent == p1) return p;
  return nullptr;
}

namespace {

// External names swap pointers. An inline name is copied into the other dentry's inline buffer,
// and the other dentry takes the external pointer. Two inline names are swapped whole, word by
// word. hash_len is swapped in every case.
void swap_names(dentry *d, dentry *target) {
  if (unlikely(dname_external(target))) {
    if (unlikely(dname_external(d))) {
      const unsigned char *t = target->d_name.name;
      target->d_name.name = d->d_name.name;
      d->d_name.name = t;
    } else {
      // The inline name moves to the target's buffer.
      memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
      d->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else {
    if (unlikely(dname_external(d))) {
      memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
      target->d_name.name = d->d_name.name;
      d->d_name.name = d->d_iname;
    } else {
      // Swaps the full inline buffers one long at a time.
      for (unsigned i = 0; i < DNAME_INLINE_LEN / sizeof(long); i++) {
        long *a = reinterpret_cast<long *>(d->d_iname) + i;
        long *b = reinterpret_cast<long *>(target->d_iname) + i;
        long t = *a;
        *a = *b;
        *b = t;
      }
    }
  }
  u64 t = d->d_name.hash_len;
  d->d_name.hash_len = target->d_name.hash_len;
  target->d_name.hash_len = t;
}

// d takes target's name and target keeps its own. An external name is shared by raising its count,
// and d's old external name is released after the copy.
void copy_name(dentry *d, dentry *target) {
  external_name *old_name = dname_external(d) ? external_name_of(d) : nullptr;
  if (unlikely(dname_external(target))) {
    atomic_inc(&external_name_of(target)->u.count);
    d->d_name = target->d_name;
  } else {
    memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    d->d_name.name = d->d_iname;
    d->d_name.hash_len = target->d_name.hash_len;
  }
  if (old_name) put_external_name(old_name);
}

// The caller holds rename_lock. d takes target's name, hash chain and parent. On exchange, target
// gets d's old name and parent. Both d_seq counts are in write state, so lockless lookups that
// overlap retry.
void __d_move(dentry *d, dentry *target, bool exchange) {
  dentry *old_parent = nullptr;
  inode *dir = nullptr;
  u32 n = 0;
  if (!d->d_inode) printk(KERN_WARNING "VFS: moving negative dcache entry\n");
  BUG_ON(d == target);
  BUG_ON(d_ancestor(d, target) || d_ancestor(target, d));

  // Parents first (an ancestor before its descendant), then the two
  // dentries in address order.
  if (IS_ROOT(d) || d->d_parent == target->d_parent) {
    d_lock(target->d_parent);
  } else {
    old_parent = d->d_parent;
    // When the old parent is an ancestor of the target's parent, the old parent is locked first.
    if (d_ancestor(old_parent, target->d_parent)) {
      d_lock(old_parent);
      d_lock(target->d_parent);
    } else {
      d_lock(target->d_parent);
      d_lock(old_parent);
    }
  }
  // The two dentries are locked in address order.
  if (d < target) {
    d_lock(d);
    d_lock(target);
  } else {
    d_lock(target);
    d_lock(d);
  }

  // A target still in lookup ends its lookup here, inside an odd window of the directory's add
  // counter, as __d_add does.
  if (unlikely(d_in_lookup(target))) {
    dir = target->d_parent->d_inode;
    n = start_dir_add(dir);
    __d_lookup_done(target);
  }

  write_seqcount_begin(&d->d_seq);
  write_seqcount_begin(&target->d_seq);
  // Both are unhashed before the names change, because a new hash means a different chain.
  __d_drop(d);
  __d_drop(target);

  if (exchange)
    swap_names(d, target);
  else
    copy_name(d, target);

  __d_rehash(d);
  // On a plain move the target stays unhashed.
  if (exchange) __d_rehash(target);

  if (IS_ROOT(d)) {
    // Splicing a disconnected tree into place.
    d->d_flags |= DCACHE_RCUACCESS;
    d->d_parent = target->d_parent;
    target->d_parent = target;
    list_del_init(&target->d_child);
    list_add(&d->d_child, &d->d_parent->d_subdirs);
  } else {
    dentry *t = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = t;
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    list_move(&target->d_child, &target->d_parent->d_subdirs);
    if (exchange) update_parent_watched(target);
    update_parent_watched(d);
  }

  write_seqcount_end(&target->d_seq);
  write_seqcount_end(&d->d_seq);
  if (dir) end_dir_add(dir, n);

  // d->d_parent is now the target's old parent.
  if (d->d_parent != old_parent) d_unlock(d->d_parent);
  if (old_parent) d_unlock(old_parent);
  d_unlock(target);
  d_unlock(d);
}

}  // namespace

void d_move(dentry *d, dentry *target) {
  write_seqlock(&rename_lock);
  __d_move(d, target, false);
  write_sequnlock(&rename_lock);
}

// Both must be positive and not roots.
void d_exchange(dentry *d1, dentry *d2) {
  write_seqlock(&rename_lock);
  WARN_ON(!d1->d_inode);
  WARN_ON(!d2->d_inode);
  WARN_ON(IS_ROOT(d1));
  WARN_ON(IS_ROOT(d2));
  __d_move(d1, d2, true);
  write_sequnlock(&rename_lock);
}

namespace {
// Allows at most 10 loop warnings in each 5-second window.
DEFINE_RATELIMIT_STATE(splice_loop_rs, 5 * HZ, 10);
}

// Consumes the inode reference. A directory that already has an alias keeps one dentry: the alias
// is moved into d's place and returned, or -ELOOP comes back when the alias is an ancestor of d.
// Otherwise d gets the inode and is hashed, and nullptr is returned.
dentry *d_splice_alias(inode *ino, dentry *d) {
  if (IS_ERR(ino)) return static_cast<dentry *>(static_cast<void *>(ino));
  BUG_ON(!d_unhashed(d));
  if (!ino) goto out;
  spin_lock(&ino->i_lock);
  if (S_ISDIR(ino->i_mode)) {
    dentry *alias = __d_find_any_alias(ino);
    if (unlikely(alias)) {
      write_seqlock(&rename_lock);
      if (unlikely(d_ancestor(alias, d))) {
        write_sequnlock(&rename_lock);
        if (__ratelimit(&splice_loop_rs))
          printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                 ino->i_sb->s_type->name, ino->i_sb->s_id);
        spin_unlock(&ino->i_lock);
        dput(alias);
        iput(ino);
        return static_cast<dentry *>(ERR_PTR(-ELOOP));
      }
      if (!IS_ROOT(alias)) {
        dentry *old_parent = alias->d_parent;
        if (old_parent != d->d_parent) {
          mutex *m = &ino->i_sb->s_vfs_rename_mutex;
          // Only tried, never waited for, because rename_lock and the inode lock are held. If
          // either lock is busy the result is -ESTALE.
          if (!mutex_trylock(m)) goto stale;
          if (!down_read_trylock(&old_parent->d_inode->i_rwsem)) {
            mutex_unlock(m);
            goto stale;
          }
          spin_unlock(&ino->i_lock);
          __d_move(alias, d, false);
          up_read(&old_parent->d_inode->i_rwsem);
          mutex_unlock(m);
        } else {
          spin_unlock(&ino->i_lock);
          __d_move(alias, d, false);
        }
      } else {
        spin_unlock(&ino->i_lock);
        __d_move(alias, d, false);
      }
      write_sequnlock(&rename_lock);
      iput(ino);
      return alias;
    stale:
      write_sequnlock(&rename_lock);
      spin_unlock(&ino->i_lock);
      dput(alias);
      iput(ino);
      return static_cast<dentry *>(ERR_PTR(-ESTALE));
    }
  }
  // A file inode, or a directory without an alias, is bound to d.
  __d_add(d, ino);
  return nullptr;
out:
  __d_add(d, ino);
  return nullptr;
}

// A match under the given name is returned at once. Otherwise a dentry with that name is made, in
// lookup if d is, sharing d's wait queue, and the inode is spliced into it. When d_alloc_parallel
// returns a dentry that is not in lookup, another lookup already settled it, and it is returned as
// is.
dentry *d_add_ci(dentry *d, inode *ino, qstr *name) {
  dentry *found = d_hash_and_lookup(d->d_parent, name);
  if (found) {
    iput(ino);
    return found;
  }
  dentry *res;
  if (d_in_lookup(d)) {
    found = d_alloc_parallel(d->d_parent, name, d->d_wait);
    if (IS_ERR(found) || !d_in_lookup(found)) {
      iput(ino);
      return found;
    }
  } else {
    found = d_alloc(d->d_parent, name);
    if (!found) {
      iput(ino);
      return static_cast<dentry *>(ERR_PTR(-ENOMEM));
    }
  }
  res = d_splice_alias(ino, found);
  if (res) {
    dput(found);
    return res;
  }
  return found;
}

// Only the characters change, in place under the seqcount. The length must stay the same, so the
// hash and chain are unchanged.
void dentry_update_name_case(dentry *d, const qstr *name) {
  BUG_ON(d->d_name.len != name->len);
  d_lock(d);
  write_seqcount_begin(&d->d_seq);
  memcpy(const_cast<unsigned char *>(d->d_name.name), name->name, name->len);
  write_seqcount_end(&d->d_seq);
  d_unlock(d);
}

// Under rename_lock the ancestry cannot change during the check. Returns -ENOENT if any ancestor
// below the root is unhashed, and -EBUSY if d is unlinked or already a mountpoint.
int d_set_mounted(dentry *d) {
  int ret = -ENOENT;
  write_seqlock(&rename_lock);
  for (dentry *p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
    d_lock(p);
    if (unlikely(d_unhashed(p))) {
      d_unlock(p);
      goto out;
    }
    d_unlock(p);
  }
  d_lock(d);
  if (!d_unlinked(d)) {
    ret = -EBUSY;
    if (!d_mountpoint(d)) {
      d->d_flags |= DCACHE_MOUNTED;
      ret = 0;
    }
  }
  d_unlock(d);
out:
  write_sequnlock(&rename_lock);
  return ret;
}

// Each pass runs under RCU and is repeated if a rename overlapped it.
bool is_subdir(dentry *new_dentry, dentry *old_dentry) {
  if (new_dentry == old_dentry) return true;
  bool result;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    rcu_read_lock();
    result = d_ancestor(old_dentry, new_dentry) != nullptr;
    rcu_read_unlock();
  } while (read_seqretry(&rename_lock, seq));
  return result;
}

// ---- References, killing and the LRU -------------------------------------------

namespace {

// nr_dentry_unused counts dentries on the LRU and dentries on a private shrink list alike.
void d_lru_add(dentry *d) {
  if (WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST))) {
  }
  d->d_flags |= DCACHE_LRU_LIST;
  count_add(nr_dentry_unused, 1);
  WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// The dentry must be on the LRU only, not on a shrink list.
void d_lru_del(dentry *d) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
  d->d_flags &= ~DCACHE_LRU_LIST;
  count_add(nr_dentry_unused, -1);
  WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// The dentry leaves a private shrink list, and both bits are cleared.
void d_shrink_del(dentry *d) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) !=
               (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
  list_del_init(&d->d_lru);
  d->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
  count_add(nr_dentry_unused, -1);
}

// The dentry must be on no list. Both bits are set, which is how the rest of the code recognises a
// private shrink list.
void d_shrink_add(dentry *d, list_link *list) {
  WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
  list_add(&d->d_lru, list);
  d->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
  count_add(nr_dentry_unused, 1);
}

// Inside an isolate callback (the list_lru lock held).
void d_lru_isolate(list_lru_one *lru, dentry *d) {
  // The dentry leaves the LRU because it is in use again.
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
  d->d_flags &= ~DCACHE_LRU_LIST;
  count_add(nr_dentry_unused, -1);
  list_lru_isolate(lru, &d->d_lru);
}

// It stays counted as unused and keeps DCACHE_LRU_LIST; DCACHE_SHRINK_LIST marks the move to the
// caller's list.
void d_lru_shrink_move(list_lru_one *lru, dentry *d, list_link *list) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
  d->d_flags |= DCACHE_SHRINK_LIST;
  list_lru_isolate_move(lru, &d->d_lru, list);
}

// Drops this dentry's hold on an external name. Only the last holder frees the name together with
// the dentry. A dentry never reachable by lockless walkers is freed at once, the others after an
// RCU grace period.
void dentry_free(dentry *d) {
  WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (unlikely(dname_external(d))) {
    external_name *p = external_name_of(d);
    if (likely(atomic_dec_and_test(&p->u.count))) {
      call_rcu(&d->d_u.d_rcu, __d_free_external);
      return;
    }
  }
  if (!(d->d_flags & DCACHE_RCUACCESS))
    __d_free(&d->d_u.d_rcu);
  else
    call_rcu(&d->d_u.d_rcu, __d_free);
}

// Unbinds the inode; releases the dentry's and the inode's locks.
void dentry_unlink_inode(dentry *d) {
  inode *ino = d->d_inode;
  bool hashed = !d_unhashed(d);
  // Only a hashed dentry can be seen by lockless lookups, so only then is the seqcount bumped.
  if (hashed) write_seqcount_begin(&d->d_seq);
  __d_clear_type_and_inode(d);
  hlist_del_init(&d->d_u.d_alias);
  if (hashed) write_seqcount_end(&d->d_seq);
  d_unlock(d);
  spin_unlock(&ino->i_lock);
  if (!ino->i_nlink) fsnotify_inoderemove(ino);
  // A filesystem's d_iput takes over releasing the inode.
  if (d->d_op && d->d_op->d_iput)
    d->d_op->d_iput(d, ino);
  else
    iput(ino);
}

// The dentry's lock, its inode's lock and (unless a root) its parent's
// lock are held; all are released.
void __dentry_kill(dentry *d) {
  dentry *parent = nullptr;
  bool can_free = true;
  if (!IS_ROOT(d)) parent = d->d_parent;
  // Marking the dentry dead makes lockref_get_not_dead fail for lookups that find it from now on.
  lockref_mark_dead(&d->d_lockref);
  if (d->d_flags & DCACHE_OP_PRUNE) d->d_op->d_prune(d);
  if (d->d_flags & DCACHE_LRU_LIST) {
    // A dentry on a private shrink list stays there; that list's owner frees it later.
    if (!(d->d_flags & DCACHE_SHRINK_LIST)) d_lru_del(d);
  }
  __d_drop(d);
  d->d_flags |= DCACHE_DENTRY_KILLED;
  // A directory cursor that was never moved is in no list.
  if (parent && list_empty(&d->d_child)) {
    d_unlock(parent);
  } else if (parent) {
    // Unlinked with its forward pointer kept: a tree walk resuming from
    // this dentry must land on a real sibling.
    __list_del(d->d_child.prev, d->d_child.next);
    list_link *next = d->d_child.next;
    while (next != &parent->d_subdirs) {
      dentry *n = list_entry(next, dentry, d_child);
      if (likely(!(n->d_flags & DCACHE_DENTRY_CURSOR))) break;
      next = n->d_child.next;
    }
    d->d_child.next = next;
    d_unlock(parent);
  }
  if (d->d_inode)
    dentry_unlink_inode(d);
  else
    d_unlock(d);
  count_add(nr_dentry, -1);
  // If the dentry is on a shrink list, it is only marked DCACHE_MAY_FREE here. shrink_dentry_list
  // frees it when it reaches the dentry.
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  d_lock(d);
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    d->d_flags |= DCACHE_MAY_FREE;
    can_free = false;
  }
  d_unlock(d);
  if (likely(can_free)) dentry_free(d);
}

// The dentry is locked.  Takes its inode's and parent's locks without
// waiting; on failure releases everything and returns the dentry itself
// (try again), else kills it and returns its parent (or NULL for a root).
dentry *dentry_kill(dentry *d) {
  inode *ino = d->d_inode;
  dentry *parent = nullptr;
  // Elsewhere the inode's and the parent's locks are taken before the dentry's (d_prune_aliases,
  // __d_move). Here the dentry's lock is already held, so the others are only tried.
  if (ino && unlikely(!spin_trylock(&ino->i_lock))) goto failed;
  if (!IS_ROOT(d)) {
    parent = d->d_parent;
    if (unlikely(!d_trylock(parent))) {
      if (ino) spin_unlock(&ino->i_lock);
      goto failed;
    }
  }
  __dentry_kill(d);
  return parent;
failed:
  d_unlock(d);
  return d;
}

// Locks the current parent of a locked dentry that is on no tree change
// path: may drop and retake the dentry's lock.
dentry *lock_parent(dentry *d) {
  dentry *parent = d->d_parent;
  if (IS_ROOT(d)) return nullptr;
  // A dead dentry has no parent to lock.
  if (unlikely(d->d_lockref.count < 0)) return nullptr;
  if (likely(d_trylock(parent))) return parent;
  // RCU keeps the parent's memory valid while no lock is held.
  rcu_read_lock();
  d_unlock(d);
again:
  parent = READ_ONCE(d->d_parent);
  d_lock(parent);
  if (unlikely(parent != d->d_parent)) {
    d_unlock(parent);
    goto again;
  }
  rcu_read_unlock();
  // parent equal to d means d became a root in the meantime.
  if (parent != d)
    spin_lock(&d->d_lockref.lock);
  else
    parent = nullptr;
  return parent;
}

}  // namespace

// Above one reference it only decrements. At the last reference the dentry is killed if it is
// unhashed, disconnected, or its d_delete hook asks for it. Otherwise it stays cached with count
// 0, marked referenced and put on the LRU. After a kill, dentry_kill returns the parent, whose
// reference is dropped next, or d itself when a lock was busy.
void dput(dentry *d) {
  if (unlikely(!d)) return;
repeat:
  if (unlikely(d->d_flags & DCACHE_OP_DELETE)) {
    if (lockref_put_or_lock(&d->d_lockref)) return;
  } else {
    d_lock(d);
    if (d->d_lockref.count > 1) {
      d->d_lockref.count--;
      d_unlock(d);
      return;
    }
  }
  // The count is 1 and the lock is held.
  WARN_ON(d_in_lookup(d));
  if (unlikely(d_unhashed(d))) goto kill_it;
  if (unlikely(d->d_flags & DCACHE_DISCONNECTED)) goto kill_it;
  if (unlikely(d->d_flags & DCACHE_OP_DELETE)) {
    if (d->d_op->d_delete(d)) goto kill_it;
  }
  if (!(d->d_flags & DCACHE_REFERENCED)) d->d_flags |= DCACHE_REFERENCED;
  if (!(d->d_flags & DCACHE_LRU_LIST)) d_lru_add(d);
  d->d_lockref.count--;
  d_unlock(d);
  return;
kill_it:
  d = dentry_kill(d);
  if (d) {
    cond_resched();
    goto repeat;
  }
}

// The fast path takes the reference without locks and keeps it if d_parent did not change.
// Otherwise the parent is locked and checked again until it is stable.
dentry *dget_parent(dentry *d) {
  rcu_read_lock();
  dentry *ret = READ_ONCE(d->d_parent);
  int gotref = lockref_get_not_zero(&ret->d_lockref);
  rcu_read_unlock();
  if (likely(gotref)) {
    if (likely(ret == READ_ONCE(d->d_parent))) return ret;
    dput(ret);
  }
repeat:
  rcu_read_lock();
  ret = d->d_parent;
  d_lock(ret);
  if (unlikely(ret != d->d_parent)) {
    d_unlock(ret);
    rcu_read_unlock();
    goto repeat;
  }
  rcu_read_unlock();
  BUG_ON(!ret->d_lockref.count);
  ret->d_lockref.count++;
  d_unlock(ret);
  return ret;
}

// As the only user it turns the dentry negative in place, so the name stays cached as a miss. With
// other users it only unhashes the dentry, so new lookups miss it. It spins when the inode lock is
// busy.
void d_delete(dentry *d) {
  int isdir = 0;
again:
  d_lock(d);
  inode *ino = d->d_inode;
  isdir = ino && S_ISDIR(ino->i_mode);
  if (d->d_lockref.count == 1) {
    if (!spin_trylock(&ino->i_lock)) {
      d_unlock(d);
      cpu_relax();
      goto again;
    }
    d->d_flags &= ~DCACHE_CANT_MOUNT;
    dentry_unlink_inode(d);
    fsnotify_nameremove(d, isdir);
    return;
  }
  if (!d_unhashed(d)) __d_drop(d);
  d_unlock(d);
  fsnotify_nameremove(d, isdir);
}

// Kills every unused alias. After each kill it starts over, because i_lock was dropped and the
// list changed. dput(parent) drops the killed child's hold on its parent.
void d_prune_aliases(inode *ino) {
restart:
  spin_lock(&ino->i_lock);
  for (dentry *d : hlist_entries(&ino->i_dentry, dentry, d_u.d_alias)) {
    d_lock(d);
    if (!d->d_lockref.count) {
      dentry *parent = lock_parent(d);
      if (likely(!d->d_lockref.count)) {
        __dentry_kill(d);
        dput(parent);
        goto restart;
      }
      if (parent) d_unlock(parent);
    }
    d_unlock(d);
  }
  spin_unlock(&ino->i_lock);
}

namespace {

// Takes dentries from the tail of the list. Ones in use are just removed. Already-killed ones are
// freed only if DCACHE_MAY_FREE is set. Ones with a busy inode lock go back on the list. After
// each kill, ancestors left unused are killed too.
void shrink_dentry_list(list_link *list) {
  while (!list_empty(list)) {
    dentry *d = list_entry(list->prev, dentry, d_lru);
    d_lock(d);
    rcu_read_lock();
    dentry *parent = lock_parent(d);
    rcu_read_unlock();
    d_shrink_del(d);
    if (d->d_lockref.count > 0) {
      d_unlock(d);
      if (parent) d_unlock(parent);
      continue;
    }
    if (unlikely(d->d_flags & DCACHE_DENTRY_KILLED)) {
      bool can_free = d->d_flags & DCACHE_MAY_FREE;
      d_unlock(d);
      if (parent) d_unlock(parent);
      if (can_free) dentry_free(d);
      continue;
    }
    inode *ino = d->d_inode;
    if (ino && unlikely(!spin_trylock(&ino->i_lock))) {
      d_shrink_add(d, list);
      d_unlock(d);
      if (parent) d_unlock(parent);
      continue;
    }
    __dentry_kill(d);

    // Ancestors that this made unused go too, without another pass.
    d = parent;
    // lockref_put_or_lock decrements and returns true above one reference; otherwise it returns
    // false with the lock held.
    while (d && !lockref_put_or_lock(&d->d_lockref)) {
      parent = lock_parent(d);
      if (d->d_lockref.count != 1) {
        d->d_lockref.count--;
        d_unlock(d);
        if (parent) d_unlock(parent);
        break;
      }
      ino = d->d_inode;
      if (unlikely(ino && !spin_trylock(&ino->i_lock))) {
        d_unlock(d);
        if (parent) d_unlock(parent);
        cpu_relax();
        continue;
      }
      __dentry_kill(d);
      d = parent;
    }
  }
}

// In use: leave the LRU. Referenced: clear the bit and rotate, giving one more round. Otherwise:
// move to the dispose list.
lru_status dentry_lru_isolate(list_link *item, list_lru_one *lru, spinlock *, void *arg) {
  list_link *freeable = static_cast<list_link *>(arg);
  dentry *d = container_of(item, dentry, d_lru);
  if (!d_trylock(d)) return LRU_SKIP;
  if (d->d_lockref.count) {
    d_lru_isolate(lru, d);
    d_unlock(d);
    return LRU_REMOVED;
  }
  if (d->d_flags & DCACHE_REFERENCED) {
    d->d_flags &= ~DCACHE_REFERENCED;
    d_unlock(d);
    return LRU_ROTATE;
  }
  d_lru_shrink_move(lru, d, freeable);
  d_unlock(d);
  return LRU_REMOVED;
}

// Moves every dentry it can lock, ignoring use and the referenced bit.
lru_status dentry_lru_isolate_shrink(list_link *item, list_lru_one *lru, spinlock *, void *arg) {
  list_link *freeable = static_cast<list_link *>(arg);
  dentry *d = container_of(item, dentry, d_lru);
  if (!d_trylock(d)) return LRU_SKIP;
  d_lru_shrink_move(lru, d, freeable);
  d_unlock(d);
  return LRU_REMOVED;
}

}  // namespace

// Returns what the LRU walk reports, not how many shrink_dentry_list freed.
long prune_dcache_sb(super_block *sb, shrink_control *sc) {
  list_link dispose;
  list_init(&dispose);
  long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate, &dispose,
                                 &sc->nr_to_scan);
  shrink_dentry_list(&dispose);
  return freed;
}

// Repeats until a walk moves nothing.
void shrink_dcache_sb(super_block *sb) {
  long freed;
  do {
    list_link dispose;
    list_init(&dispose);
    unsigned long nr = ~0ul;
    freed = list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_shrink, &dispose, &nr);
    shrink_dentry_list(&dispose);
    cond_resched();
  } while (freed);
}

// ---- Tree walks --------------------------------------------------------------------

void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *), void (*finish)(void *)) {
  dentry *this_parent;
  list_link *next;
  unsigned seq = 0;
  d_walk_ret ret;
  bool retry = true;
again:
  read_seqbegin_or_lock(&rename_lock, &seq);
  this_parent = parent;
  d_lock(this_parent);
  ret = enter(data, this_parent);
  switch (ret) {
    case D_WALK_CONTINUE:
      break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
      goto out_unlock;
    case D_WALK_NORETRY:
      retry = false;
      break;
  }
repeat:
  next = this_parent->d_subdirs.next;
resume:
  while (next != &this_parent->d_subdirs) {
    list_link *tmp = next;
    dentry *d = list_entry(tmp, dentry, d_child);
    next = tmp->next;
    if (unlikely(d->d_flags & DCACHE_DENTRY_CURSOR)) continue;
    spin_lock(&d->d_lockref.lock);
    ret = enter(data, d);
    switch (ret) {
      case D_WALK_CONTINUE:
        break;
      case D_WALK_QUIT:
        d_unlock(d);
        goto out_unlock;
      case D_WALK_NORETRY:
        retry = false;
        break;
      case D_WALK_SKIP:
        d_unlock(d);
        continue;
    }
    // Descends with the child still locked and the parent's lock released.
    if (!list_empty(&d->d_subdirs)) {
      d_unlock(this_parent);
      this_parent = d;
      goto repeat;
    }
    d_unlock(d);
  }
  // All done at this level: ascend and resume the search.
  rcu_read_lock();
ascend:
  if (this_parent != parent) {
    dentry *child = this_parent;
    this_parent = child->d_parent;
    d_unlock(child);
    d_lock(this_parent);
    if (need_seqretry(&rename_lock, seq)) goto rename_retry;
    // Go into the next sibling that is still alive.
    do {
      // __dentry_kill keeps a killed child's forward pointer, so stepping through it stays inside
      // the sibling list.
      next = child->d_child.next;
      if (next == &this_parent->d_subdirs) goto ascend;
      child = list_entry(next, dentry, d_child);
    } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
    rcu_read_unlock();
    goto resume;
  }
  if (need_seqretry(&rename_lock, seq)) goto rename_retry;
  rcu_read_unlock();
  if (finish) finish(data);
out_unlock:
  d_unlock(this_parent);
  done_seqretry(&rename_lock, seq);
  return;
rename_retry:
  d_unlock(this_parent);
  rcu_read_unlock();
  // A pass that holds rename_lock cannot see a rename.
  BUG_ON(seq & 1);
  if (!retry) return;
  seq = 1;
  goto again;
}

namespace {

// dispose is a private shrink list. found counts the dentries put on it plus those already on
// someone else's shrink list.
struct select_data {
  dentry *start;
  list_link dispose;
  int found;
};

// The start is never taken. Dentries on another shrink list are only counted, so
// shrink_dcache_parent keeps looping until their owner has freed them. Unused ones move to
// dispose; ones in use are just taken off the LRU.
d_walk_ret select_collect(void *_data, dentry *d) {
  select_data *data = static_cast<select_data *>(_data);
  d_walk_ret ret = D_WALK_CONTINUE;
  if (data->start == d) goto out;
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    data->found++;
  } else {
    if (d->d_flags & DCACHE_LRU_LIST) d_lru_del(d);
    if (!d->d_lockref.count) {
      d_shrink_add(d, &data->dispose);
      data->found++;
    }
  }
  // Give up the walk (and the locks) to let the shrink run.
  if (!list_empty(&data->dispose)) ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
  return ret;
}

}  // namespace

// Repeats until a walk finds nothing below parent.
void shrink_dcache_parent(dentry *parent) {
  for (;;) {
    select_data data;
    list_init(&data.dispose);
    data.start = parent;
    data.found = 0;
    d_walk(parent, &data, select_collect, nullptr);
    if (!data.found) break;
    shrink_dentry_list(&data.dispose);
    cond_resched();
  }
}

namespace {

struct detach_data {
  select_data select;
  dentry *mountpoint;
};

// The first mountpoint stops the walk and is kept with a reference, so d_invalidate can detach its
// mounts.
d_walk_ret detach_and_collect(void *_data, dentry *d) {
  detach_data *data = static_cast<detach_data *>(_data);
  if (d_mountpoint(d)) {
    dget_dlock(d);
    data->mountpoint = d;
    return D_WALK_QUIT;
  }
  return select_collect(&data->select, d);
}

// Runs with the walk's top lock still held. It unhashes the start only when nothing was collected
// and no mountpoint was found.
void check_and_drop(void *_data) {
  detach_data *data = static_cast<detach_data *>(_data);
  if (!data->mountpoint && list_empty(&data->select.dispose)) __d_drop(data->select.start);
}

// After the shrink, every leaf left is reported, except the start when it holds only the caller's
// reference.
d_walk_ret umount_check(void *_data, dentry *d) {
  dentry *start = static_cast<dentry *>(_data);
  if (!list_empty(&d->d_subdirs)) return D_WALK_CONTINUE;
  if (d == start && d->d_lockref.count == 1) return D_WALK_CONTINUE;
  printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", d,
         d->d_inode ? d->d_inode->i_ino : 0UL, d->d_name.name, d->d_lockref.count, d->d_sb->s_type->name, d->d_sb->s_id);
  WARN_ON(1);
  return D_WALK_CONTINUE;
}

// Consumes the reference on d.
void do_one_tree(dentry *d) {
  shrink_dcache_parent(d);
  d_walk(d, d, umount_check, nullptr);
  d_drop(d);
  dput(d);
}

// Drops one reference from every hashed positive dentry below root. DCACHE_GENOCIDE ensures this
// happens once per dentry. Unhashed or negative dentries are skipped with their subtrees.
d_walk_ret d_genocide_kill(void *_data, dentry *d) {
  dentry *root = static_cast<dentry *>(_data);
  if (d != root) {
    if (d_unhashed(d) || !d->d_inode) return D_WALK_SKIP;
    if (!(d->d_flags & DCACHE_GENOCIDE)) {
      d->d_flags |= DCACHE_GENOCIDE;
      d->d_lockref.count--;
    }
  }
  return D_WALK_CONTINUE;
}

}  // namespace

// An unhashed dentry is left alone and a negative one is just unhashed. Otherwise it loops: it
// frees the unused dentries below, detaches mounts found there, and finally unhashes d through
// check_and_drop in a pass that finds nothing.
void d_invalidate(dentry *d) {
  d_lock(d);
  if (d_unhashed(d)) {
    d_unlock(d);
    return;
  }
  d_unlock(d);
  if (!d->d_inode) {
    d_drop(d);
    return;
  }
  for (;;) {
    detach_data data;
    data.mountpoint = nullptr;
    list_init(&data.select.dispose);
    data.select.start = d;
    data.select.found = 0;
    d_walk(d, &data, detach_and_collect, check_and_drop);
    if (!list_empty(&data.select.dispose)) shrink_dentry_list(&data.select.dispose);
    if (data.mountpoint) {
      __detach_mounts(data.mountpoint);
      dput(data.mountpoint);
    }
    if (!data.mountpoint && !data.select.found) break;
    cond_resched();
  }
}

namespace {

struct check_mount {
  vfsmount *mnt;
  unsigned mounted;
};

// Counts a mount on this dentry under info->mnt that is not marked MNT_SYNC_UMOUNT.
d_walk_ret path_check_mount(void *data, dentry *d) {
  check_mount *info = static_cast<check_mount *>(data);
  if (likely(!d_mountpoint(d))) return D_WALK_CONTINUE;
  mount *m = __lookup_mnt(info->mnt, d);
  if (m && !(m->vfs.flags & MNT_SYNC_UMOUNT)) {
    info->mounted = 1;
    return D_WALK_QUIT;
  }
  return D_WALK_CONTINUE;
}

}  // namespace

int path_has_submounts(const path *parent) {
  check_mount data = {parent->mnt, 0};
  // Holding mount_lock exclusively keeps the mount table fixed for __lookup_mnt during the walk.
  read_seqlock_excl(&mount_lock);
  d_walk(parent->dentry, &data, path_check_mount, nullptr);
  read_sequnlock_excl(&mount_lock);
  return data.mounted;
}

void d_genocide(dentry *parent) { d_walk(parent, parent, d_genocide_kill, nullptr); }

// The root tree goes first. Then each disconnected root is taken from the superblock's list with a
// reference, which do_one_tree drops.
void shrink_dcache_for_umount(super_block *sb) {
  WARN(down_read_trylock(&sb->s_umount), "s_umount should've been locked");
  dentry *d = sb->s_root;
  sb->s_root = nullptr;
  do_one_tree(d);
  while (!hlist_bl_empty(sb_roots(sb))) {
    d = dget(container_of(hlist_bl_first(sb_roots(sb)), dentry, d_hash));
    do_one_tree(d);
  }
}

// ---- Path text ------------------------------------------------------------------------

namespace {

// Strings are built backwards from the end of the buffer. buflen is reduced before the check, so
// after a failure it is negative and the buffer is unchanged. With 10 bytes left, prepending "abc"
// leaves 7 and moves the buffer back by 3.
int prepend(char **buffer, int *buflen, const char *str, int namelen) {
  *buflen -= namelen;
  if (*buflen < 0) return -ENAMETOOLONG;
  *buffer -= namelen;
  memcpy(*buffer, str, namelen);
  return 0;
}

// Room for "/" and the full length is reserved, but copying stops at a NUL, because the name can
// change under this lockless read.
int prepend_name(char **buffer, int *buflen, const qstr *name) {
  const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
  u32 dlen = READ_ONCE(name->len);
  *buflen -= dlen + 1;
  if (*buflen < 0) return -ENAMETOOLONG;
  char *p = *buffer -= dlen + 1;
  *p++ = '/';
  while (dlen--) {
    char c = *dname++;
    if (!c) break;
    *p++ = c;
  }
  return 0;
}

// Walks from the path up to the root, prepending names: 0 reached the
// root, 1 a namespace's root instead, 2 a detached root, 3 escaped.
int prepend_path(const path *p, const path *root, char **buffer, int *buflen) {
  char *bptr;
  int blen;
  unsigned seq = 0, m_seq = 0;
  int error;
  rcu_read_lock();
restart_mnt:
  read_seqbegin_or_lock(&mount_lock, &m_seq);
  seq = 0;
restart:
  {
    dentry *d = p->dentry;
    vfsmount *vmnt = p->mnt;
    bptr = *buffer;
    blen = *buflen;
    error = 0;
    read_seqbegin_or_lock(&rename_lock, &seq);
    while (d != root->dentry || vmnt != root->mnt) {
      // At a mount's root the walk crosses to the mountpoint in the parent mount. At a dentry root
      // that is not the mount's root, the path has escaped.
      if (d == vmnt->root || IS_ROOT(d)) {
        mount *mnt = real_mount(vmnt);
        if (d != vmnt->root) {
          // Escaped from the mount: the text so far is meaningless.
          bptr = *buffer;
          blen = *buflen;
          error = 3;
          break;
        }
        mount *parent = READ_ONCE(mnt->parent);
        if (mnt != parent) {
          d = READ_ONCE(mnt->mp_dentry);
          vmnt = &parent->vfs;
          continue;
        }
        error = mnt->ns ? 1 : 2;
        break;
      }
      dentry *parent = d->d_parent;
      error = prepend_name(&bptr, &blen, &d->d_name);
      if (error) break;
      d = parent;
    }
  }
  // Restarts take rename_lock, and then mount_lock as well.
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  if (need_seqretry(&mount_lock, m_seq)) {
    m_seq = 1;
    goto restart_mnt;
  }
  done_seqretry(&mount_lock, m_seq);
  rcu_read_unlock();
  // A path that equals the root gets "/" on its own.
  if (error >= 0 && bptr == *buffer) {
    if (--blen < 0)
      error = -ENAMETOOLONG;
    else
      *--bptr = '/';
  }
  *buffer = bptr;
  *buflen = blen;
  return error;
}

}  // namespace

// A positive result, where the path is not reachable from root, gives nullptr.
char *__d_path(const path *p, const path *root, char *buf, int buflen) {
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, root, &res, &buflen);
  if (error < 0) return static_cast<char *>(ERR_PTR(error));
  if (error > 0) return nullptr;
  return res;
}

// An empty root lets the walk go to the very top. Result 1 (a namespace root) counts as success; 2
// and 3 become -EINVAL.
char *d_absolute_path(const path *p, char *buf, int buflen) {
  path root = {};
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, &root, &res, &buflen);
  if (error > 1) error = -EINVAL;
  if (error < 0) return static_cast<char *>(ERR_PTR(error));
  return res;
}

// A d_dname hook builds the name, except for the root of its own mount. Unlinked paths end in "
// (deleted)" because that text is prepended first. A path that cannot be reached from the caller's
// root still returns its text.
char *d_path(const path *p, char *buf, int buflen) {
  char *res = buf + buflen;
  path root;
  if (p->dentry->d_op && p->dentry->d_op->d_dname &&
      (!IS_ROOT(p->dentry) || p->dentry != p->mnt->root))
    return p->dentry->d_op->d_dname(p->dentry, buf, buflen);
  get_fs_root(current->fs, &root);
  int error = prepend(&res, &buflen, "\0", 1);
  if (!error && d_unlinked(p->dentry)) error = prepend(&res, &buflen, " (deleted)", 10);
  if (!error) error = prepend_path(p, &root, &res, &buflen);
  path_put(&root);
  if (error < 0) res = static_cast<char *>(ERR_PTR(error));
  return res;
}

char *simple_dname(dentry *d, char *buffer, int buflen) {
  char *end = buffer + buflen;
  // The 11 bytes include the NUL, so "foo" gives "/foo (deleted)".
  if (prepend(&end, &buflen, " (deleted)", 11) ||
      prepend(&end, &buflen, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len) ||
      prepend(&end, &buflen, "/", 1))
    end = static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
  return end;
}

char *dynamic_dname(dentry *, char *buffer, int buflen, const char *fmt, ...) {
  va_list args;
  char temp[64];
  va_start(args, fmt);
  // sz includes the NUL. A result that does not fit the 64-byte temporary or the caller's buffer
  // gives -ENAMETOOLONG; otherwise it is placed at the end of the buffer.
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > static_cast<int>(sizeof(temp)) || sz > buflen) return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
  buffer += buflen - sz;
  return static_cast<char *>(memcpy(buffer, temp, sz));
}

namespace {

// Builds the path from the dentry's own filesystem root, without crossing mounts. Fewer than 2
// bytes cannot hold "/" and its NUL. The root alone gives "/".
char *__dentry_path(dentry *d, char *buf, int buflen) {
  char *end, *retval;
  int len;
  unsigned seq = 0;
  int error = 0;
  if (buflen < 2) goto Elong;
  rcu_read_lock();
restart:
  {
    dentry *cur = d;
    end = buf + buflen;
    len = buflen;
    prepend(&end, &len, "\0", 1);
    // The root's "/" is overwritten by the first name.
    retval = end - 1;
    *retval = '/';
    read_seqbegin_or_lock(&rename_lock, &seq);
    while (!IS_ROOT(cur)) {
      dentry *parent = cur->d_parent;
      error = prepend_name(&end, &len, &cur->d_name);
      if (error) break;
      retval = end;
      cur = parent;
    }
  }
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  rcu_read_unlock();
  if (error) goto Elong;
  return retval;
Elong:
  return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
}

}  // namespace

char *dentry_path_raw(dentry *d, char *buf, int buflen) { return __dentry_path(d, buf, buflen); }

// For an unlinked dentry, "//deleted" with its NUL goes at the end. buflen++ lets __dentry_path
// put its NUL on the first '/', which is then restored. "/a/b" becomes "/a/b//deleted".
char *dentry_path(dentry *d, char *buf, int buflen) {
  char *p = nullptr;
  if (d_unlinked(d)) {
    p = buf + buflen;
    if (prepend(&p, &buflen, "//deleted", 10) != 0) goto Elong;
    buflen++;
  }
  {
    char *retval = __dentry_path(d, buf, buflen);
    if (!IS_ERR(retval) && p) *p = '/';  // restore the '/' overwritten by the NUL
    return retval;
  }
Elong:
  return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
}

// Returns the length including the NUL: "/home" gives 6, and a size of 5 gives -ERANGE. An
// unlinked cwd gives -ENOENT; one that cannot be reached from the root gets the "(unreachable)"
// prefix.
extern "C" long sys_getcwd(char __user *buf, unsigned long size) {
  char *page = static_cast<char *>(__getname());
  if (!page) return -ENOMEM;
  path pwd, root;
  get_fs_root_and_pwd(current->fs, &root, &pwd);
  long error = -ENOENT;
  rcu_read_lock();
  if (!d_unlinked(pwd.dentry)) {
    char *cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    prepend(&cwd, &buflen, "\0", 1);
    error = prepend_path(&pwd, &root, &cwd, &buflen);
    rcu_read_unlock();
    if (error < 0) goto out;
    if (error > 0) {
      error = prepend(&cwd, &buflen, "(unreachable)", 13);
      if (error) goto out;
    }
    error = -ERANGE;
    unsigned long len = PATH_MAX + page - cwd;
    if (len <= size) {
      error = static_cast<long>(len);
      if (copy_to_user(buf, cwd, len)) error = -EFAULT;
    }
  } else {
    rcu_read_unlock();
  }
out:
  path_put(&pwd);
  path_put(&root);
  __putname(page);
  return error;
}

// ---- Boot ------------------------------------------------------------------------

namespace {
// Set from the dhash_entries= boot option and handed to alloc_large_system_hash as the wanted
// entry count.
unsigned long dhash_entries;
int set_dhash_entries(char *str) {
  if (!str) return 0;
  dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
}  // namespace
__setup("dhash_entries=", set_dhash_entries);

void dcache_init_early() {
  dentry_hashtable = static_cast<hlist_bl_head *>(alloc_large_system_hash(
      "Dentry cache", sizeof(hlist_bl_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift, nullptr, 0, 0));
  // The allocator sets d_hash_shift, so every one of the 1 << d_hash_shift heads is initialised.
  for (unsigned i = 0; i < (1u << d_hash_shift); i++) INIT_HLIST_BL_HEAD(dentry_hashtable + i);
}

// Test harnesses: forgets the "dentry" cache (after the callers ran every
// RCU callback) so that each test starts afresh.
void dcache_reset_for_test() {
  kmem_cache_destroy(dentry_cache);
  dentry_cache = nullptr;
}

// Has to run before the first __d_alloc, which allocates from dentry_cache.
void dcache_init() {
  dentry_cache = kmem_cache_create(
      "dentry", sizeof(dentry), alignof(dentry),
      SLAB_RECLAIMABLE | SLAB_FAIL_PANIC | SLAB_SPREAD_PAGES | SLAB_CGROUP_ACCOUNT, nullptr);
}

}  // namespace varnu
