// Advisory file locks and leases.
//
// Every lock, request and lease is a `file_lock`.  An inode's locks live in
// its `file_lock_context` (created on the first request that is not an
// unlock): the flock list, the POSIX list (each owner's locks together, in
// ascending order of start) and the lease list.  Every applied lock is also
// on the list of the CPU that inserted it, for /proc/locks.  A request that
// must wait is queued on the lock that blocks it; waiting process-owned
// POSIX requests are also hashed by owner for the deadlock check.
//
// Lock order: file_rwsem (read) -> context lock -> blocked_lock_lock; a
// CPU's list lock nests inside the context lock.  Nobody sleeps holding
// any of them.
#include <varnu/filelock.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/pagemap.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/percpu.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

#include "proc/internal.h"

namespace varnu {

// When zero, generic_add_lease refuses new leases with -EINVAL; a change to a lease the same file
// and owner already hold is still allowed.
int leases_enable = 1;
// A positive value sets the deadline __break_lease gives each conflicting lease. Zero or less
// leaves the deadline at 0, which time_out_leases treats as no deadline, so the holder is never
// forced.
int lease_break_time = 45;

namespace {

constexpr int CAP_LEASE = 28;
constexpr int SIGIO_NR = 22;
constexpr unsigned long SB_NOREMOTELOCK = 0x8000000;
// A positive result, distinct from every error: the request was queued on a blocker, and the
// caller must wait until fl_blocker is cleared and then try again.
constexpr int FILE_LOCK_DEFERRED = 1;
// posix_locks_deadlock follows at most this many links plus one before it gives up and reports no
// deadlock, so a long chain of waiters is never walked to its end.
constexpr int MAX_DEADLK_ITERATIONS = 10;
// blocked_hash has 1 << 7 = 128 buckets; blocked_bucket keeps the top 7 bits of a 32-bit product,
// giving indices 0 to 127.
constexpr unsigned BLOCKED_HASH_BITS = 7;

struct file_lock_list_struct {
  spinlock lock;
  hlist_anchor hlist;
};

// fl_link serves two lists: an applied lock sits on its inserting CPU's list, and a waiting
// process-owned POSIX request sits in blocked_hash, never both at once.
DEFINE_PER_CPU(file_lock_list_struct, file_lock_list);
// Lock changes take this for reading; the /proc/locks reader takes it for writing, which holds
// every change off while all the CPU lists and wait chains are printed.
percpu_rwsem file_rwsem;
hlist_anchor blocked_hash[1u << BLOCKED_HASH_BITS];
// Guards every fl_block chain, every fl_blocker pointer and blocked_hash.
DEFINE_SPINLOCK(blocked_lock_lock);

kmem_cache *flctx_cache;
kmem_cache *filelock_cache;

__always_inline bool IS_POSIX(const file_lock *fl) { return fl->fl_flags & FL_POSIX; }
__always_inline bool IS_FLOCK(const file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
__always_inline bool IS_LEASE(const file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
__always_inline bool IS_OFDLCK(const file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }
// These flags are set by __break_lease and cleared by lease_modify once the lease reaches the type
// they ask for.
__always_inline bool lease_breaking(const file_lock *fl) {
  return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

// The set-group-ID bit set with group execute clear marks a file for mandatory locking on a mount
// with SB_MANDLOCK; for example mode 02644 qualifies and 02754 does not.
bool mandatory_lock(const inode *ino) {
  return (ino->i_sb->s_flags & SB_MANDLOCK) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The file system manages its own locks (the no-remote-locks flag turns
// that off).
__always_inline bool fs_manages_locks(const file *filp, bool has_slot) {
  return has_slot && !(file_inode(filp)->i_sb->s_flags & SB_NOREMOTELOCK);
}

// The acquire load pairs with the cmpxchg in locks_get_lock_context, so a reader that sees the
// pointer also sees the context's initialised lock and lists.
file_lock_context *locks_inode_context(const inode *ino) { return smp_load_acquire(&ino->i_flctx); }

// --- Per-CPU lists of applied locks ------------------------------------------------

void locks_insert_global_locks(file_lock *fl) {
  file_lock_list_struct *fll = this_cpu_ptr(&file_lock_list);
  spin_lock(&fll->lock);
  // The CPU is recorded because the record may be deleted from another CPU, and deletion must take
  // the lock of the list the record is actually on.
  fl->fl_link_cpu = static_cast<int>(raw_smp_processor_id());
  hlist_add_head(&fl->fl_link, &fll->hlist);
  spin_unlock(&fll->lock);
}

void locks_delete_global_locks(file_lock *fl) {
  // Not on any list: nothing to take off (and no CPU recorded).
  if (hlist_unhashed(&fl->fl_link)) return;
  file_lock_list_struct *fll = &per_cpu(file_lock_list, static_cast<unsigned>(fl->fl_link_cpu));
  spin_lock(&fll->lock);
  hlist_del_init(&fl->fl_link);
  spin_unlock(&fll->lock);
}

// --- Owners and blocked_hash -----------------------------------------------------

unsigned long posix_owner_key(file_lock *fl) {
  // A lock manager may give its own key for hashing; otherwise the owner pointer's value is the
  // key, matching the pointer comparison in posix_same_owner.
  if (fl->fl_lmops && fl->fl_lmops->lm_owner_key) return fl->fl_lmops->lm_owner_key(fl);
  return reinterpret_cast<unsigned long>(fl->fl_owner);
}

__always_inline unsigned blocked_bucket(unsigned long key) {
  // Multiplies the low 32 bits of the key by a fixed constant and keeps the top BLOCKED_HASH_BITS
  // bits of the product.
  return static_cast<u32>(static_cast<u32>(key) * 0x61c88647u) >> (32 - BLOCKED_HASH_BITS);
}

// Only a's operations are consulted: when a has a compare hook, b must use the same operations
// table, or the two never match.
bool posix_same_owner(file_lock *a, file_lock *b) {
  if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
    return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(a, b);
  return a->fl_owner == b->fl_owner;
}

void locks_insert_global_blocked(file_lock *waiter) {
  hlist_add_head(&waiter->fl_link, &blocked_hash[blocked_bucket(posix_owner_key(waiter))]);
}

void locks_delete_global_blocked(file_lock *waiter) { hlist_del_init(&waiter->fl_link); }

// Under blocked_lock_lock.
void __locks_delete_block(file_lock *waiter) {
  // fl_blocker is cleared last, with WRITE_ONCE, because it is the condition the sleeping
  // requester reads; once it is null the requester retries its lock.
  locks_delete_global_blocked(waiter);
  list_del_init(&waiter->fl_block);
  WRITE_ONCE(waiter->fl_blocker, nullptr);
}

void __locks_insert_block(file_lock *blocker, file_lock *waiter) {
  // A request can wait on only one blocker at a time; only process-owned POSIX waiters go into
  // blocked_hash, since only they take part in the deadlock check.
  BUG_ON(!list_empty(&waiter->fl_block));
  waiter->fl_blocker = blocker;
  list_add_tail(&waiter->fl_block, &blocker->fl_block);
  if (IS_POSIX(waiter) && !IS_OFDLCK(waiter)) locks_insert_global_blocked(waiter);
}

// Wakes every request waiting for the lock.  Under the context lock.
void locks_wake_up_blocks(file_lock *blocker) {
  // The unlocked empty test relies on the caller holding the context lock, under which every
  // waiter is queued.
  if (list_empty(&blocker->fl_block)) return;
  spin_lock(&blocked_lock_lock);
  while (!list_empty(&blocker->fl_block)) {
    file_lock *waiter = list_first_entry(&blocker->fl_block, file_lock, fl_block);
    // Each waiter is unhooked before it is told, so a woken requester already sees fl_blocker
    // null; a lock manager's lm_notify replaces the plain wake-up.
    __locks_delete_block(waiter);
    if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
      waiter->fl_lmops->lm_notify(waiter);
    else
      wake_up(&waiter->fl_wait);
  }
  spin_unlock(&blocked_lock_lock);
}

// --- Context lists ------------------------------------------------------------------

void locks_insert_lock_ctx(file_lock *fl, list_link *before) {
  // Holds a reference to the inserting thread group's pid, used for /proc/locks and test results
  // and dropped in locks_unlink_lock_ctx; adding in front of `before` is how the callers keep each
  // owner's POSIX locks sorted.
  fl->fl_nspid = get_pid(task_tgid(current));
  list_add_tail(&fl->fl_list, before);
  locks_insert_global_locks(fl);
}

// Waiters are woken after the record leaves the lists, so their retry sees the inode without it.
void locks_unlink_lock_ctx(file_lock *fl) {
  locks_delete_global_locks(fl);
  list_del_init(&fl->fl_list);
  if (fl->fl_nspid) {
    put_pid(fl->fl_nspid);
    fl->fl_nspid = nullptr;
  }
  locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(file_lock *fl, list_link *dispose) {
  locks_unlink_lock_ctx(fl);
  // With a dispose list, freeing waits until the caller has dropped its spinlocks; without one,
  // the record is freed at once.
  if (dispose)
    list_add(&fl->fl_list, dispose);
  else
    locks_free_lock(fl);
}

// --- Conflicts ----------------------------------------------------------------------

bool locks_overlap(const file_lock *a, const file_lock *b) {
  // Ranges are inclusive: [0, 9] and [9, 20] overlap, while [0, 9] and [10, 20] do not.
  return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(const file_lock *a, const file_lock *b) {
  // Two read locks never conflict; a write lock on either side always does.
  return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(file_lock *caller, file_lock *sys) {
  if (posix_same_owner(caller, sys)) return false;
  if (!locks_overlap(caller, sys)) return false;
  return locks_conflict(caller, sys);
}

bool flock_locks_conflict(file_lock *caller, file_lock *sys) {
  // flock locks belong to an open file, so a file never conflicts with itself, which lets it
  // convert its own lock; LOCK_MAND locks never conflict here.
  if (caller->fl_file == sys->fl_file) return false;
  if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND)) return false;
  return locks_conflict(caller, sys);
}

// The lock the owner of block_fl waits for, if it waits.
file_lock *what_owner_is_waiting_for(file_lock *block_fl) {
  // Searches only the owner's bucket and returns the blocker of the first waiting request with the
  // same owner, or null when that owner waits for nothing.
  for (file_lock *fl : hlist_entries(&blocked_hash[blocked_bucket(posix_owner_key(block_fl))], file_lock, fl_link))
    if (posix_same_owner(fl, block_fl)) return fl->fl_blocker;
  return nullptr;
}

// Under blocked_lock_lock.  Follows who-waits-for-whom from the blocking
// lock's owner back to the caller, for a bounded number of steps.
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl) {
  int i = 0;
  if (IS_OFDLCK(caller)) return false;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    // i starts at 0, so the twelfth step gives up: at most eleven links are compared.
    if (i++ > MAX_DEADLK_ITERATIONS) return false;
    if (posix_same_owner(caller, block_fl)) return true;
  }
  return false;
}

// --- POSIX locks --------------------------------------------------------------------

int posix_lock_inode(inode *ino, file_lock *request, file_lock *conflock) {
  file_lock_context *ctx = locks_get_lock_context(ino, request->fl_type);
  // An unlock of an inode that has no context has nothing to remove and succeeds.
  if (!ctx) return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

  file_lock *new_fl = nullptr, *new_fl2 = nullptr;
  // Unlocking the whole file or testing never needs a new record.
  if (!(request->fl_flags & FL_ACCESS) &&
      (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
    new_fl = locks_alloc_lock();
    new_fl2 = locks_alloc_lock();
  }

  list_link dispose;
  list_init(&dispose);
  int error = 0;
  bool added = false;
  file_lock *left = nullptr, *right = nullptr;
  list_link *pos;
  file_lock *fl = nullptr;

  percpu_down_read(&file_rwsem);
  spin_lock(&ctx->flc_lock);
  if (request->fl_type != F_UNLCK) {
    // Only lock requests look for conflicts; an unlock never conflicts.
    for (file_lock *c : list_entries(&ctx->flc_posix, file_lock, fl_list)) {
      if (!posix_locks_conflict(request, c)) continue;
      // conflock, when given, receives the first conflicting lock, for callers that report it.
      if (conflock) locks_copy_conflock(conflock, c);
      error = -EAGAIN;
      // Without FL_SLEEP the answer is -EAGAIN; with it, the request either fails with -EDEADLK or
      // is queued on this lock and returns FILE_LOCK_DEFERRED for the caller to wait.
      if (!(request->fl_flags & FL_SLEEP)) goto out;
      error = -EDEADLK;
      spin_lock(&blocked_lock_lock);
      if (likely(!posix_locks_deadlock(request, c))) {
        error = FILE_LOCK_DEFERRED;
        __locks_insert_block(c, request);
      }
      spin_unlock(&blocked_lock_lock);
      goto out;
    }
  }

  error = 0;
  // FL_ACCESS only tests for conflicts and never changes the list.
  if (request->fl_flags & FL_ACCESS) goto out;

  // The caller's first lock.
  for (pos = ctx->flc_posix.next; pos != &ctx->flc_posix; pos = pos->next)
    if (posix_same_owner(request, list_entry(pos, file_lock, fl_list))) break;

  // Process the caller's locks, which are in ascending order of start.
  while (pos != &ctx->flc_posix) {
    // The loop relies on one owner's locks never overlapping each other, so it can stop at the
    // first lock starting past the request's end.
    fl = list_entry(pos, file_lock, fl_list);
    if (!posix_same_owner(request, fl)) break;
    list_link *next = pos->next;
    // Example: the owner holds read [0, 9] and asks for read [10, 19]; 9 < 10 - 1 fails, -1 > 19
    // fails, so the record widens to [0, 19] and becomes the request.
    if (request->fl_type == fl->fl_type) {
      // Adjacent or overlapping locks of one type merge.  The test is
      // written so that an end of OFFSET_MAX cannot overflow.
      if (fl->fl_end < request->fl_start - 1) {
        pos = next;
        continue;
      }
      // Sorted by start, no later lock of this owner can reach the request, so the scan ends here.
      if (fl->fl_start - 1 > request->fl_end) break;
      if (fl->fl_start > request->fl_start)
        fl->fl_start = request->fl_start;
      else
        request->fl_start = fl->fl_start;
      if (fl->fl_end < request->fl_end)
        fl->fl_end = request->fl_end;
      else
        request->fl_end = fl->fl_end;
      if (added) {
        // The first merged record now covers this one's range as well, so this record goes.
        locks_delete_lock_ctx(fl, &dispose);
        pos = next;
        continue;
      }
      // From here on, request is the existing record, so later merges and trims use its widened
      // range.
      request = fl;
      added = true;
    } else {
      // A lock of another type, or any lock when unlocking, is cut back or replaced by the
      // request's range.
      if (fl->fl_end < request->fl_start) {
        pos = next;
        continue;
      }
      if (fl->fl_start > request->fl_end) break;
      // Unlocking an overlapped range counts as done even though no new record is inserted.
      if (request->fl_type == F_UNLCK) added = true;
      if (fl->fl_start < request->fl_start) left = fl;
      // A lock running past the request's end must be the last this owner has that overlaps, since
      // its later locks start after this one's end.
      if (fl->fl_end > request->fl_end) {
        right = fl;
        break;
      }
      if (fl->fl_start >= request->fl_start) {
        // Wholly inside the request: the new lock takes its place.
        if (added) {
          locks_delete_lock_ctx(fl, &dispose);
          pos = next;
          continue;
        }
        // A null new_fl means its earlier allocation failed.
        if (!new_fl) {
          error = -ENOLCK;
          goto out;
        }
        locks_copy_lock(new_fl, request);
        request = new_fl;
        new_fl = nullptr;
        // The replacement goes in front of the old record, so the owner's order by start holds.
        locks_insert_lock_ctx(request, &fl->fl_list);
        locks_delete_lock_ctx(fl, &dispose);
        added = true;
      }
    }
    pos = next;
  }

  // Splitting one lock needs two new records; fail before changing anything.
  if (right && left == right && !new_fl2) {
    error = -ENOLCK;
    goto out;
  }

  error = 0;
  // Nothing merged or replaced: pos is the first of the owner's locks past the request, or the
  // list head, so inserting there keeps the order.
  if (!added) {
    if (request->fl_type == F_UNLCK) {
      // FL_EXISTS makes an unlock that removed nothing fail with -ENOENT.
      if (request->fl_flags & FL_EXISTS) error = -ENOENT;
      goto out;
    }
    if (!new_fl) {
      error = -ENOLCK;
      goto out;
    }
    locks_copy_lock(new_fl, request);
    locks_insert_lock_ctx(new_fl, pos);
    fl = new_fl;
    new_fl = nullptr;
  } else if (request->fl_type != F_UNLCK) {
    fl = request;
  }
  if (right) {
    if (left == right) {
      // The request lies inside one lock: its left part becomes a lock
      // of its own, in front of the new lock (or of the right part).
      left = new_fl2;
      new_fl2 = nullptr;
      locks_copy_lock(left, right);
      // Example: the owner holds write [0, 99] and asks for read [40, 59]. The new read record
      // goes in front of the write record, the copy in front of the read record, and the trims
      // below give [0, 39], [40, 59] and [60, 99].
      locks_insert_lock_ctx(left, request->fl_type == F_UNLCK ? &right->fl_list : &fl->fl_list);
    }
    right->fl_start = request->fl_end + 1;
    // Waiters are woken because a shrunken lock may no longer block them.
    locks_wake_up_blocks(right);
  }
  if (left) {
    left->fl_end = request->fl_start - 1;
    locks_wake_up_blocks(left);
  }
// Unused records and the dispose list are freed only after both locks are released.
out:
  spin_unlock(&ctx->flc_lock);
  percpu_up_read(&file_rwsem);
  if (new_fl) locks_free_lock(new_fl);
  if (new_fl2) locks_free_lock(new_fl2);
  locks_dispose_list(&dispose);
  return error;
}

// --- flock locks --------------------------------------------------------------------

int flock_lock_inode(inode *ino, file_lock *request) {
  file_lock_context *ctx = locks_get_lock_context(ino, request->fl_type);
  // Without a context there is no lock; an FL_EXISTS unlock then reports -ENOENT.
  if (!ctx) {
    if (request->fl_type != F_UNLCK) return -ENOMEM;
    return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
  }
  file_lock *new_fl = nullptr;
  // Only a lock that takes effect needs a record; unlocks and tests never insert one.
  if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl) return -ENOMEM;
  }
  list_link dispose;
  list_init(&dispose);
  int error = 0;
  bool found = false;

  percpu_down_read(&file_rwsem);
  spin_lock(&ctx->flc_lock);
  if (!(request->fl_flags & FL_ACCESS)) {
    for (file_lock *fl : list_entries(&ctx->flc_flock, file_lock, fl_list)) {
      // flock locks are matched by open file; holding the same type already is success with no
      // change.
      if (request->fl_file != fl->fl_file) continue;
      if (request->fl_type == fl->fl_type) goto out;
      // A conversion drops the old lock before it looks for conflicts.
      found = true;
      // Because the old lock is dropped first, a conversion that has to wait holds no lock while
      // it waits.
      locks_delete_lock_ctx(fl, &dispose);
      break;
    }
    if (request->fl_type == F_UNLCK) {
      if ((request->fl_flags & FL_EXISTS) && !found) error = -ENOENT;
      goto out;
    }
  }
  // The request queues on the first conflicting lock; flock requests have no deadlock check.
  for (file_lock *fl : list_entries(&ctx->flc_flock, file_lock, fl_list)) {
    if (!flock_locks_conflict(request, fl)) continue;
    error = -EAGAIN;
    if (!(request->fl_flags & FL_SLEEP)) goto out;
    error = FILE_LOCK_DEFERRED;
    spin_lock(&blocked_lock_lock);
    __locks_insert_block(fl, request);
    spin_unlock(&blocked_lock_lock);
    goto out;
  }
  if (request->fl_flags & FL_ACCESS) goto out;
  locks_copy_lock(new_fl, request);
  // New flock locks are appended at the tail of the list.
  locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
  new_fl = nullptr;
  error = 0;
out:
  spin_unlock(&ctx->flc_lock);
  percpu_up_read(&file_rwsem);
  if (new_fl) locks_free_lock(new_fl);
  locks_dispose_list(&dispose);
  return error;
}

// --- User records -------------------------------------------------------------------

int assign_type(file_lock *fl, long type) {
  // Only the three record-lock types are accepted; anything else is -EINVAL and leaves fl_type
  // unchanged.
  switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
      fl->fl_type = static_cast<unsigned char>(type);
      return 0;
    default:
      return -EINVAL;
  }
}

int flock64_to_posix_lock(file *filp, file_lock *fl, const flock64_user *l) {
  loff_t base;
  // whence picks the base: 0 is the start of the file, 1 the file position, 2 the current size.
  switch (l->l_whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = filp->f_pos;
      break;
    case 2:
      base = i_size_read(file_inode(filp));
      break;
    default:
      return -EINVAL;
  }
  // POSIX allows a negative length: the bytes before the start.
  if (l->l_start > OFFSET_MAX - base) return -EOVERFLOW;
  fl->fl_start = base + l->l_start;
  if (fl->fl_start < 0) return -EINVAL;
  if (l->l_len > 0) {
    if (l->l_len - 1 > OFFSET_MAX - fl->fl_start) return -EOVERFLOW;
    fl->fl_end = fl->fl_start + (l->l_len - 1);
  } else if (l->l_len < 0) {
    if (fl->fl_start + l->l_len < 0) return -EINVAL;
    fl->fl_end = fl->fl_start - 1;
    fl->fl_start += l->l_len;
  } else {
    fl->fl_end = OFFSET_MAX;
  }
  // A record lock belongs to the caller's file table; OFD requests replace the owner with the file
  // afterwards.
  fl->fl_owner = current->files;
  fl->fl_pid = static_cast<u32>(current->tgid);
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_ops = nullptr;
  fl->fl_lmops = nullptr;
  return assign_type(fl, l->l_type);
}

flock64_user widen(const flock_user &l) {
  flock64_user w{};
  w.l_type = l.l_type;
  w.l_whence = l.l_whence;
  w.l_start = l.l_start;
  w.l_len = l.l_len;
  w.l_pid = l.l_pid;
  return w;
}

// The pid a tester sees for a conflicting lock.
s32 locks_translate_pid(file_lock *fl) {
  // OFD locks belong to an open file, not a process, so a tester sees -1; otherwise the creator's
  // pid as seen from the caller's namespace, or the stored number when no pid reference exists.
  if (IS_OFDLCK(fl)) return -1;
  if (fl->fl_nspid) return pid_vnr(fl->fl_nspid);
  return static_cast<s32>(fl->fl_pid);
}

void posix_lock_to_flock64(flock64_user *l, file_lock *fl) {
  l->l_pid = locks_translate_pid(fl);
  l->l_start = fl->fl_start;
  // A lock up to OFFSET_MAX reads back as length 0; [10, 14] reads back as length 5.
  l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
  l->l_whence = 0;
  l->l_type = fl->fl_type;
}

int posix_lock_to_flock(flock_user *l, file_lock *fl) {
  // The small record holds 32-bit offsets, so a lock that starts or ends past 0x7fffffff cannot be
  // described and the call reports -EOVERFLOW.
  if (fl->fl_start > 0x7fffffff) return -EOVERFLOW;
  if (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff) return -EOVERFLOW;
  flock64_user w{};
  posix_lock_to_flock64(&w, fl);
  // A lock of 2^31 bytes from 0 has a length the small record cannot
  // carry: it would read back as a negative length.
  if (w.l_len > 0x7fffffff) return -EOVERFLOW;
  l->l_pid = w.l_pid;
  l->l_start = static_cast<s32>(w.l_start);
  l->l_len = static_cast<s32>(w.l_len);
  l->l_whence = 0;
  l->l_type = w.l_type;
  return 0;
}

// --- Waiting ------------------------------------------------------------------------

int do_lock_file_wait(file *filp, unsigned int cmd, file_lock *fl) {
  int error;
  for (;;) {
    // Each retry runs after locks_wake_up_blocks cleared fl_blocker; a signal ends the wait with
    // its error, and the final locks_delete_block unhooks a request still queued.
    error = vfs_lock_file(filp, cmd, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) break;
    error = static_cast<int>(wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_blocker)));
    if (error) break;
  }
  locks_delete_block(fl);
  return error;
}

int check_fmode_for_setlk(file_lock *fl) {
  // A read lock needs the file open for reading and a write lock needs it open for writing; an
  // unlock needs neither.
  switch (fl->fl_type) {
    case F_RDLCK:
      if (!(fl->fl_file->f_mode & FMODE_READ)) return -EBADF;
      break;
    case F_WRLCK:
      if (!(fl->fl_file->f_mode & FMODE_WRITE)) return -EBADF;
      break;
  }
  return 0;
}

// The common part of both set paths, with the record already widened.
int do_fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, const flock64_user &flock, bool wide) {
  file_lock *fl = locks_alloc_lock();
  if (!fl) return -ENOLCK;
  inode *ino = file_inode(filp);
  int error = -EAGAIN;
  // No mandatory locks on files that are shared-writably mapped: the
  // mapping would bypass them.
  if (mandatory_lock(ino) && mapping_writably_mapped(filp->f_mapping)) goto out;

  error = flock64_to_posix_lock(filp, fl, &flock);
  if (error) goto out;
  error = check_fmode_for_setlk(fl);
  if (error) goto out;

  switch (cmd) {
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      // OFD requests must pass l_pid 0; they become the plain set commands with the file as owner,
      // so the lower layers see an ordinary command.
      error = -EINVAL;
      if (flock.l_pid != 0) goto out;
      fl->fl_flags |= FL_OFDLCK;
      fl->fl_owner = filp;
      if (cmd == F_OFD_SETLKW) {
        cmd = wide ? F_SETLKW64 : F_SETLKW;
        fl->fl_flags |= FL_SLEEP;
      } else {
        cmd = wide ? F_SETLK64 : F_SETLK;
      }
      break;
    case F_SETLKW:
    case F_SETLKW64:
      fl->fl_flags |= FL_SLEEP;
      break;
  }

  error = do_lock_file_wait(filp, cmd, fl);

  // A close of the descriptor may have raced with the set: the close's
  // unlock ran before this lock existed, so take the lock back off.
  if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
    files_struct *files = current->files;
    spin_lock(&files->table_lock);
    file *f = fcheck(fd);
    spin_unlock(&files->table_lock);
    if (f != filp) {
      fl->fl_type = F_UNLCK;
      error = do_lock_file_wait(filp, cmd, fl);
      WARN_ON_ONCE(error);
      error = -EBADF;
    }
  }
out:
  // The request record is freed in every case; in the generic path the applied lock is a copy made
  // by posix_lock_inode.
  locks_free_lock(fl);
  return error;
}

// --- Leases -------------------------------------------------------------------------

bool lease_break_callback(file_lock *fl) {
  // Signals the lease holder through its fasync entry. Returning false keeps the lease on the
  // list, since __break_lease deletes a lease only when lm_break returns true.
  kill_fasync(&fl->fl_fasync, SIGIO_NR, POLL_MSG);
  return false;
}

void lease_setup(file_lock *fl, void **priv) {
  file *filp = fl->fl_file;
  auto *fa = static_cast<fasync_struct *>(*priv);
  // An entry of this file already there keeps the caller's.
  if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa)) *priv = nullptr;
  __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
}

const lock_manager_ops lease_manager_ops = {
    .lm_compare_owner = nullptr,
    .lm_owner_key = nullptr,
    .lm_get_owner = nullptr,
    .lm_put_owner = nullptr,
    .lm_notify = nullptr,
    .lm_grant = nullptr,
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
    .lm_setup = lease_setup,
};

// A lease always covers the whole file and is owned by the open file.
int lease_init(file *filp, long type, file_lock *fl) {
  if (assign_type(fl, type) != 0) return -EINVAL;
  fl->fl_owner = filp;
  fl->fl_pid = static_cast<u32>(current->tgid);
  fl->fl_file = filp;
  fl->fl_flags = FL_LEASE;
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  fl->fl_ops = nullptr;
  fl->fl_lmops = &lease_manager_ops;
  return 0;
}

file_lock *lease_alloc(file *filp, long type) {
  file_lock *fl = locks_alloc_lock();
  if (!fl) return static_cast<file_lock *>(ERR_PTR(-ENOMEM));
  const int error = lease_init(filp, type, fl);
  if (error) {
    locks_free_lock(fl);
    return static_cast<file_lock *>(ERR_PTR(error));
  }
  return fl;
}

// Applies passed deadlines.  Under the context lock.
void time_out_leases(inode *ino, list_link *dispose) {
  file_lock_context *ctx = ino->i_flctx;
  // The safe iteration is needed because an unlock deletes the lease from the list. A passed
  // downgrade deadline turns the lease into a read lease; a passed break deadline removes it.
  for (file_lock *fl : list_entries_safe(&ctx->flc_lease, file_lock, fl_list)) {
    if (fl->fl_downgrade_time && time_after(jiffies, fl->fl_downgrade_time)) lease_modify(fl, F_RDLCK, dispose);
    if (fl->fl_break_time && time_after(jiffies, fl->fl_break_time)) lease_modify(fl, F_UNLCK, dispose);
  }
}

bool leases_conflict(file_lock *lease, file_lock *breaker) {
  // Layout leases conflict only with layout breakers, and delegation breakers leave plain leases
  // alone; past those checks a write on either side conflicts.
  if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT)) return false;
  if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE)) return false;
  return locks_conflict(breaker, lease);
}

bool any_leases_conflict(inode *ino, file_lock *breaker) {
  for (file_lock *fl : list_entries(&ino->i_flctx->flc_lease, file_lock, fl_list))
    if (leases_conflict(fl, breaker)) return true;
  return false;
}

unsigned char target_leasetype(file_lock *fl) {
  if (fl->fl_flags & FL_UNLOCK_PENDING) return F_UNLCK;
  if (fl->fl_flags & FL_DOWNGRADE_PENDING) return F_RDLCK;
  return fl->fl_type;
}

int check_conflicting_open(dentry *d, long arg, int flags) {
  if (flags & FL_LAYOUT) return 0;
  inode *ino = d_inode(d);
  // A read lease is refused while anyone has the file open for writing, checked on the real inode
  // behind the dentry when it has one; a write lease is refused while the dentry or the inode has
  // more than one reference.
  if (arg == F_RDLCK) {
    inode *real = ino;
    if (d->d_flags & DCACHE_OP_REAL) real = d_inode(d_real(d, nullptr, 0));
    if (atomic_read(&real->i_writecount) > 0) return -EAGAIN;
  }
  if (arg == F_WRLCK && (d_count(d) > 1 || atomic_read(&ino->i_count) > 1)) return -EAGAIN;
  return 0;
}

int generic_add_lease(file *filp, long arg, file_lock **flp, void **priv) {
  file_lock *lease = *flp;
  dentry *d = filp->f_path.dentry;
  inode *ino = file_inode(filp);
  const bool is_deleg = lease->fl_flags & FL_DELEG;
  file_lock *my_fl = nullptr;
  list_link dispose;
  list_init(&dispose);
  int error;

  file_lock_context *ctx = locks_get_lock_context(ino, static_cast<int>(arg));
  if (!ctx) return -ENOMEM;
  // A delegation excludes changes of the inode while it is being given.
  if (is_deleg) {
    // The inode lock is only tried, never waited for, so a busy inode gives -EAGAIN; write
    // delegations are refused with -EINVAL.
    if (!down_write_trylock(&ino->i_rwsem)) return -EAGAIN;
    if (arg == F_WRLCK) {
      WARN_ON_ONCE(1);
      inode_unlock(ino);
      return -EINVAL;
    }
  }

  percpu_down_read(&file_rwsem);
  spin_lock(&ctx->flc_lock);
  // Expired leases are applied first so a stale lease cannot block the request.
  time_out_leases(ino, &dispose);
  error = check_conflicting_open(d, arg, static_cast<int>(lease->fl_flags));
  if (error) goto out;

  error = -EAGAIN;
  for (file_lock *fl : list_entries(&ctx->flc_lease, file_lock, fl_list)) {
    // A lease of the same file and owner is changed in place instead of adding a second one.
    if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
      my_fl = fl;
      continue;
    }
    // Nobody else may hold a lease with a write lease; a read lease
    // waits until a pending unlock is done.
    if (arg == F_WRLCK) goto out;
    if (fl->fl_flags & FL_UNLOCK_PENDING) goto out;
  }

  if (my_fl) {
    lease = my_fl;
    error = lease->fl_lmops->lm_change(lease, static_cast<int>(arg), &dispose);
    if (error) goto out;
    goto out_setup;
  }

  error = -EINVAL;
  if (!leases_enable) goto out;

  locks_insert_lock_ctx(lease, &ctx->flc_lease);
  // An open that raced with the lockless check in the open path shows up
  // now that the lease is visible.
  smp_mb();
  // The barrier orders the insertion before this second check, so an open seen only now still
  // makes the lease fail.
  error = check_conflicting_open(d, arg, static_cast<int>(lease->fl_flags));
  if (error) {
    // The lease is unlinked but not freed: *flp stays set on error, so the caller keeps and frees
    // the record.
    locks_unlink_lock_ctx(lease);
    goto out;
  }

out_setup:
  if (lease->fl_lmops->lm_setup) lease->fl_lmops->lm_setup(lease, priv);
out:
  spin_unlock(&ctx->flc_lock);
  percpu_up_read(&file_rwsem);
  locks_dispose_list(&dispose);
  if (is_deleg) inode_unlock(ino);
  // A newly inserted lease now belongs to the context, so *flp is cleared to stop the caller
  // freeing it; when an existing lease was changed, the caller keeps its record.
  if (!error && !my_fl) *flp = nullptr;
  return error;
}

int generic_delete_lease(file *filp, void *owner) {
  inode *ino = file_inode(filp);
  file_lock_context *ctx = locks_inode_context(ino);
  // -EAGAIN also reports that no lease of this file and owner was found.
  if (!ctx) return -EAGAIN;
  list_link dispose;
  list_init(&dispose);
  int error = -EAGAIN;
  percpu_down_read(&file_rwsem);
  spin_lock(&ctx->flc_lock);
  for (file_lock *fl : list_entries(&ctx->flc_lease, file_lock, fl_list)) {
    if (fl->fl_file == filp && fl->fl_owner == owner) {
      error = fl->fl_lmops->lm_change(fl, F_UNLCK, &dispose);
      break;
    }
  }
  spin_unlock(&ctx->flc_lock);
  percpu_up_read(&file_rwsem);
  locks_dispose_list(&dispose);
  return error;
}

// --- Close --------------------------------------------------------------------------

void locks_remove_flock(file *filp, file_lock_context *ctx) {
  if (list_empty(&ctx->flc_flock)) return;
  // The unlock record lives on the stack, so any private data a file system attached is released
  // here instead of through locks_free_lock.
  file_lock fl;
  locks_init_lock(&fl);
  fl.fl_owner = filp;
  fl.fl_pid = static_cast<u32>(current->tgid);
  fl.fl_file = filp;
  fl.fl_flags = FL_FLOCK;
  fl.fl_type = F_UNLCK;
  fl.fl_end = OFFSET_MAX;
  if (fs_manages_locks(filp, filp->f_op->flock))
    filp->f_op->flock(filp, F_SETLKW, &fl);
  else
    flock_lock_inode(file_inode(filp), &fl);
  if (fl.fl_ops && fl.fl_ops->fl_release_private) fl.fl_ops->fl_release_private(&fl);
}

void locks_remove_lease(file *filp, file_lock_context *ctx) {
  if (list_empty(&ctx->flc_lease)) return;
  list_link dispose;
  list_init(&dispose);
  spin_lock(&ctx->flc_lock);
  // Every lease of this file is unlocked through lease_modify, which also detaches its fasync
  // entry.
  for (file_lock *fl : list_entries_safe(&ctx->flc_lease, file_lock, fl_list))
    if (filp == fl->fl_file) lease_modify(fl, F_UNLCK, &dispose);
  spin_unlock(&ctx->flc_lock);
  locks_dispose_list(&dispose);
}

// --- /proc/locks --------------------------------------------------------------------

struct locks_iterator {
  // li_cpu is the CPU whose list holds the current record; li_pos is the 1-based id printed in
  // front of each line.
  int li_cpu;
  loff_t li_pos;
};

void lock_get_status(seq_file *f, file_lock *fl, loff_t id, const char *pfx) {
  inode *ino = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
  pid_namespace *proc_pidns = proc_sb_pid_ns(file_inode(f->file)->i_sb);
  s32 fl_pid;
  if (fl->fl_nspid) {
    // Not visible from this /proc instance's namespace: no line.
    fl_pid = pid_nr_ns(fl->fl_nspid, proc_pidns);
    // A lock whose creator is not visible from this /proc instance's pid namespace gets no line.
    if (fl_pid == 0) return;
  } else {
    fl_pid = static_cast<s32>(fl->fl_pid);
  }

  seq_printf(f, "%lld:%s ", static_cast<long long>(id), pfx);
  if (IS_POSIX(fl)) {
    if (fl->fl_flags & FL_ACCESS)
      seq_puts(f, "ACCESS");
    else if (IS_OFDLCK(fl))
      seq_puts(f, "OFDLCK");
    else
      seq_puts(f, "POSIX ");
    seq_printf(f, " %s ", !ino ? "*NOINODE*" : mandatory_lock(ino) ? "MANDATORY" : "ADVISORY ");
  } else if (IS_FLOCK(fl)) {
    if (fl->fl_type & LOCK_MAND)
      seq_puts(f, "FLOCK  MSNFS     ");
    else
      seq_puts(f, "FLOCK  ADVISORY  ");
  } else if (IS_LEASE(fl)) {
    if (fl->fl_flags & FL_DELEG)
      seq_puts(f, "DELEG  ");
    else
      seq_puts(f, "LEASE  ");
    if (lease_breaking(fl))
      seq_puts(f, "BREAKING  ");
    else if (fl->fl_file)
      seq_puts(f, "ACTIVE    ");
    else
      seq_puts(f, "BREAKER   ");
  } else {
    seq_puts(f, "UNKNOWN UNKNOWN  ");
  }
  const char *access;
  // LOCK_MAND types show their read and write bits; a breaking lease shows the type it is being
  // moved to.
  if (fl->fl_type & LOCK_MAND) {
    const bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;
    access = r && w ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
  } else if (lease_breaking(fl)) {
    access = fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
  } else {
    access = fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
  }
  seq_printf(f, "%s ", access);
  if (ino) {
    const dev_t dev = ino->i_sb->s_dev;
    seq_printf(f, "%d %02x:%02x:%ld ", fl_pid, MAJOR(dev), MINOR(dev), static_cast<long>(ino->i_ino));
  } else {
    seq_printf(f, "%d <none>:0 ", fl_pid);
  }
  if (IS_POSIX(fl)) {
    if (fl->fl_end == OFFSET_MAX)
      seq_printf(f, "%lld EOF\n", static_cast<long long>(fl->fl_start));
    else
      seq_printf(f, "%lld %lld\n", static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
  } else {
    seq_puts(f, "0 EOF\n");
  }
}

int locks_show(seq_file *f, void *v) {
  auto *iter = static_cast<locks_iterator *>(f->private_);
  file_lock *fl = hlist_entry(static_cast<hlist_link *>(v), file_lock, fl_link);
  pid_namespace *proc_pidns = proc_sb_pid_ns(file_inode(f->file)->i_sb);
  // A lock that is not shown is also not followed to its waiters; waiters are printed under their
  // blocker's id with the " ->" prefix.
  if (fl->fl_nspid && !pid_nr_ns(fl->fl_nspid, proc_pidns)) return 0;
  lock_get_status(f, fl, iter->li_pos, "");
  for (file_lock *bfl : list_entries(&fl->fl_block, file_lock, fl_block))
    lock_get_status(f, bfl, iter->li_pos, " ->");
  return 0;
}

// The pos-th lock counting through the CPUs' lists in CPU order.
hlist_link *locks_seek(locks_iterator *iter, loff_t pos) {
  // Counts through the possible CPUs in order; pos 0 is the first record on the first non-empty
  // list.
  for (unsigned cpu = cpumask_first(cpu_possible_mask); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), cpu_possible_mask)) {
    for (hlist_link *l = per_cpu(file_lock_list, cpu).hlist.first; l; l = l->next) {
      if (pos-- == 0) {
        iter->li_cpu = static_cast<int>(cpu);
        return l;
      }
    }
  }
  return nullptr;
}

void *locks_start(seq_file *f, loff_t *pos) {
  auto *iter = static_cast<locks_iterator *>(f->private_);
  iter->li_pos = *pos + 1;
  // The write side of file_rwsem and blocked_lock_lock are held from start to stop, so no list or
  // wait chain changes between calls to next.
  percpu_down_write(&file_rwsem);
  spin_lock(&blocked_lock_lock);
  return locks_seek(iter, *pos);
}

void *locks_next(seq_file *f, void *v, loff_t *pos) {
  auto *iter = static_cast<locks_iterator *>(f->private_);
  ++iter->li_pos;
  ++*pos;
  hlist_link *l = static_cast<hlist_link *>(v)->next;
  if (l) return l;
  // At the end of one CPU's list, moves to the next possible CPU with a non-empty list.
  for (unsigned cpu = cpumask_next(iter->li_cpu, cpu_possible_mask); cpu < nr_cpu_ids;
       cpu = cpumask_next(static_cast<int>(cpu), cpu_possible_mask)) {
    l = per_cpu(file_lock_list, cpu).hlist.first;
    if (l) {
      iter->li_cpu = static_cast<int>(cpu);
      return l;
    }
  }
  return nullptr;
}

void locks_stop(seq_file *, void *) {
  spin_unlock(&blocked_lock_lock);
  percpu_up_write(&file_rwsem);
}

const seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

int locks_open(inode *, file *filp) {
  return seq_open_private(filp, &locks_seq_operations, sizeof(locks_iterator));
}

}  // namespace

const file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

// --- Records ------------------------------------------------------------------------

void locks_init_lock(file_lock *fl) {
  // Zeroing and initialising the links leaves every list empty, which locks_free_lock checks
  // before freeing.
  memset(fl, 0, sizeof(*fl));
  list_init(&fl->fl_list);
  hlist_link_init(&fl->fl_link);
  list_init(&fl->fl_block);
  init_waitqueue_head(&fl->fl_wait);
}

file_lock *locks_alloc_lock() {
  auto *fl = static_cast<file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
  if (fl) locks_init_lock(fl);
  return fl;
}

void locks_release_private(file_lock *fl) {
  // The file system's release hook runs first, then the lock manager drops the owner reference
  // taken when the record was copied.
  if (fl->fl_ops) {
    if (fl->fl_ops->fl_release_private) fl->fl_ops->fl_release_private(fl);
    fl->fl_ops = nullptr;
  }
  if (fl->fl_lmops) {
    if (fl->fl_lmops->lm_put_owner) {
      fl->fl_lmops->lm_put_owner(fl->fl_owner);
      fl->fl_owner = nullptr;
    }
    fl->fl_lmops = nullptr;
  }
}

void locks_free_lock(file_lock *fl) {
  // A record may be freed only when nobody waits on it and it is on no list, applied or waiting.
  BUG_ON(waitqueue_active(&fl->fl_wait));
  BUG_ON(!list_empty(&fl->fl_list));
  BUG_ON(!list_empty(&fl->fl_block));
  BUG_ON(!hlist_unhashed(&fl->fl_link));
  locks_release_private(fl);
  kmem_cache_free(filelock_cache, fl);
}

void locks_dispose_list(list_link *dispose) {
  while (!list_empty(dispose)) {
    file_lock *fl = list_first_entry(dispose, file_lock, fl_list);
    list_del_init(&fl->fl_list);
    locks_free_lock(fl);
  }
}

void locks_copy_conflock(file_lock *n, file_lock *fl) {
  n->fl_owner = fl->fl_owner;
  n->fl_pid = fl->fl_pid;
  // A conflict copy gets no file and no file-system operations, but it takes its own owner
  // reference through lm_get_owner, which locks_release_private drops later.
  n->fl_file = nullptr;
  n->fl_flags = fl->fl_flags;
  n->fl_type = fl->fl_type;
  n->fl_start = fl->fl_start;
  n->fl_end = fl->fl_end;
  n->fl_lmops = fl->fl_lmops;
  n->fl_ops = nullptr;
  if (fl->fl_lmops && fl->fl_lmops->lm_get_owner) fl->fl_lmops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(file_lock *n, file_lock *fl) {
  // The destination must not already hold file-system private data, which would be overwritten.
  WARN_ON_ONCE(n->fl_ops);
  locks_copy_conflock(n, fl);
  n->fl_file = fl->fl_file;
  n->fl_ops = fl->fl_ops;
  if (fl->fl_ops && fl->fl_ops->fl_copy_lock) fl->fl_ops->fl_copy_lock(n, fl);
}

void locks_delete_block(file_lock *waiter) {
  spin_lock(&blocked_lock_lock);
  __locks_delete_block(waiter);
  spin_unlock(&blocked_lock_lock);
}

void locks_insert_block(file_lock *blocker, file_lock *waiter) {
  spin_lock(&blocked_lock_lock);
  __locks_insert_block(blocker, waiter);
  spin_unlock(&blocked_lock_lock);
}

int posix_unblock_lock(file_lock *waiter) {
  int status = 0;
  spin_lock(&blocked_lock_lock);
  // -ENOENT tells the caller the request had already been woken or was never queued.
  if (waiter->fl_blocker)
    __locks_delete_block(waiter);
  else
    status = -ENOENT;
  spin_unlock(&blocked_lock_lock);
  return status;
}

file_lock_context *locks_get_lock_context(inode *ino, int type) {
  file_lock_context *ctx = locks_inode_context(ino);
  // An unlock never creates a context; a null result then means there is nothing to unlock.
  if (likely(ctx) || type == F_UNLCK) return ctx;
  auto *n = static_cast<file_lock_context *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
  if (!n) return nullptr;
  spin_lock_init(&n->flc_lock);
  list_init(&n->flc_flock);
  list_init(&n->flc_posix);
  list_init(&n->flc_lease);
  // Publish; a racing creator's context wins and ours goes.
  file_lock_context *old = cmpxchg(&ino->i_flctx, static_cast<file_lock_context *>(nullptr), n);
  if (old) {
    kmem_cache_free(flctx_cache, n);
    return old;
  }
  return n;
}

void locks_free_lock_context(inode *ino) {
  file_lock_context *ctx = ino->i_flctx;
  if (unlikely(!ctx)) return;
  // Any locks still listed are printed, one line per record, before the context is freed.
  if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
    const dev_t dev = ino->i_sb->s_dev;
    printk(KERN_WARNING "Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(dev), MINOR(dev),
           static_cast<unsigned long>(ino->i_ino));
    const struct {
      list_link *list;
      const char *name;
    } lists[] = {{&ctx->flc_flock, "FLOCK"}, {&ctx->flc_posix, "POSIX"}, {&ctx->flc_lease, "LEASE"}};
    for (const auto &l : lists)
      for (file_lock *fl : list_entries(l.list, file_lock, fl_list))
        printk(KERN_WARNING "%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", l.name, fl->fl_owner,
               fl->fl_flags, fl->fl_type, fl->fl_pid);
  }
  kmem_cache_free(flctx_cache, ctx);
  ino->i_flctx = nullptr;
}

// --- Record locks -------------------------------------------------------------------

int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock) {
  return posix_lock_inode(file_inode(filp), fl, conflock);
}

void posix_test_lock(file *filp, file_lock *fl) {
  file_lock_context *ctx = locks_inode_context(file_inode(filp));
  // Without a context or POSIX locks, nothing conflicts and the request reads back as F_UNLCK.
  if (!ctx || list_empty(&ctx->flc_posix)) {
    fl->fl_type = F_UNLCK;
    return;
  }
  spin_lock(&ctx->flc_lock);
  for (file_lock *c : list_entries(&ctx->flc_posix, file_lock, fl_list)) {
    if (posix_locks_conflict(fl, c)) {
      locks_copy_conflock(fl, c);
      // The tester also sees the conflicting lock's creator.
      fl->fl_nspid = c->fl_nspid ? get_pid(c->fl_nspid) : nullptr;
      spin_unlock(&ctx->flc_lock);
      return;
    }
  }
  fl->fl_type = F_UNLCK;
  spin_unlock(&ctx->flc_lock);
}

int vfs_test_lock(file *filp, file_lock *fl) {
  // When the file system manages locks, its lock operation handles the test, the set and the
  // cancel; otherwise the generic lists do, and a cancel does nothing.
  if (fs_manages_locks(filp, filp->f_op->lock)) return filp->f_op->lock(filp, F_GETLK, fl);
  posix_test_lock(filp, fl);
  return 0;
}

int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf) {
  if (fs_manages_locks(filp, filp->f_op->lock)) return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
  return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(file *filp, file_lock *fl) {
  if (fs_manages_locks(filp, filp->f_op->lock)) return filp->f_op->lock(filp, F_CANCELLK, fl);
  return 0;
}

int locks_lock_inode_wait(inode *ino, file_lock *fl) {
  int res = 0;
  for (;;) {
    // Exactly one of FL_POSIX and FL_FLOCK must be set; any other mix is a bug.
    switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
      case FL_POSIX:
        res = posix_lock_inode(ino, fl, nullptr);
        break;
      case FL_FLOCK:
        res = flock_lock_inode(ino, fl);
        break;
      default:
        BUG();
    }
    if (res != FILE_LOCK_DEFERRED) break;
    res = static_cast<int>(wait_event_interruptible(fl->fl_wait, !READ_ONCE(fl->fl_blocker)));
    if (res) break;
  }
  locks_delete_block(fl);
  return res;
}

// The test record holds a pid reference when it found a conflict.
static void put_test_pid(file_lock *fl) {
  if (fl->fl_nspid) {
    put_pid(fl->fl_nspid);
    fl->fl_nspid = nullptr;
  }
}

int fcntl_getlk(file *filp, unsigned int cmd, void __user *l) {
  flock_user user;
  if (copy_from_user(&user, l, sizeof(user))) return -EFAULT;
  flock64_user w = widen(user);
  file_lock file_lck;
  locks_init_lock(&file_lck);
  // Only read and write requests can be tested; the record's fields then come back as the
  // conflicting lock, or as F_UNLCK when nothing conflicts.
  if (w.l_type != F_RDLCK && w.l_type != F_WRLCK) return -EINVAL;
  int error = flock64_to_posix_lock(filp, &file_lck, &w);
  if (error) return error;
  if (cmd == F_OFD_GETLK) {
    if (w.l_pid != 0) return -EINVAL;
    file_lck.fl_flags |= FL_OFDLCK;
    file_lck.fl_owner = filp;
  }
  error = vfs_test_lock(filp, &file_lck);
  if (error) goto out;
  user.l_type = file_lck.fl_type;
  if (file_lck.fl_type != F_UNLCK) {
    // Converting to the small record can fail with -EOVERFLOW for a lock past 32-bit offsets.
    error = posix_lock_to_flock(&user, &file_lck);
    if (error) goto out;
  }
  if (copy_to_user(l, &user, sizeof(user))) error = -EFAULT;
out:
  put_test_pid(&file_lck);
  locks_release_private(&file_lck);
  return error;
}

int fcntl_getlk64(file *filp, unsigned int cmd, void __user *l) {
  flock64_user user;
  if (copy_from_user(&user, l, sizeof(user))) return -EFAULT;
  file_lock file_lck;
  locks_init_lock(&file_lck);
  if (user.l_type != F_RDLCK && user.l_type != F_WRLCK) return -EINVAL;
  int error = flock64_to_posix_lock(filp, &file_lck, &user);
  if (error) return error;
  if (cmd == F_OFD_GETLK) {
    if (user.l_pid != 0) return -EINVAL;
    file_lck.fl_flags |= FL_OFDLCK;
    file_lck.fl_owner = filp;
  }
  error = vfs_test_lock(filp, &file_lck);
  if (error) goto out;
  user.l_type = file_lck.fl_type;
  if (file_lck.fl_type != F_UNLCK) posix_lock_to_flock64(&user, &file_lck);
  if (copy_to_user(l, &user, sizeof(user))) error = -EFAULT;
out:
  put_test_pid(&file_lck);
  locks_release_private(&file_lck);
  return error;
}

int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, void __user *l) {
  flock_user user;
  if (copy_from_user(&user, l, sizeof(user))) return -EFAULT;
  return do_fcntl_setlk(fd, filp, cmd, widen(user), false);
}

int fcntl_setlk64(unsigned int fd, file *filp, unsigned int cmd, void __user *l) {
  flock64_user user;
  if (copy_from_user(&user, l, sizeof(user))) return -EFAULT;
  return do_fcntl_setlk(fd, filp, cmd, user, true);
}

extern "C" long sys_flock(unsigned int fd, unsigned int cmd) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  long error;
  // LOCK_NB only decides whether the request may wait; it is stripped before the command is
  // decoded.
  const bool can_sleep = !(cmd & LOCK_NB);
  cmd &= ~LOCK_NB;
  const bool unlock = cmd == LOCK_UN;
  file_lock *lock = nullptr;
  unsigned char type;
  // A plain lock needs the file open for reading or writing; an unlock or a LOCK_MAND request does
  // not.
  if (!unlock && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FMODE_READ | FMODE_WRITE))) {
    error = -EBADF;
    goto out;
  }
  if (cmd & LOCK_MAND) {
    type = static_cast<unsigned char>(cmd & 0xe0);
  } else if (cmd == LOCK_SH) {
    type = F_RDLCK;
  } else if (cmd == LOCK_EX) {
    type = F_WRLCK;
  } else if (cmd == LOCK_UN) {
    type = F_UNLCK;
  } else {
    error = -EINVAL;
    goto out;
  }
  lock = locks_alloc_lock();
  if (!lock) {
    error = -ENOMEM;
    goto out;
  }
  lock->fl_file = f.file;
  // An flock lock belongs to the open file and always covers the whole file.
  lock->fl_owner = f.file;
  lock->fl_pid = static_cast<u32>(current->tgid);
  lock->fl_flags = FL_FLOCK;
  lock->fl_start = 0;
  lock->fl_end = OFFSET_MAX;
  lock->fl_type = type;
  if (can_sleep) lock->fl_flags |= FL_SLEEP;
  if (fs_manages_locks(f.file, f.file->f_op->flock))
    error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
  else
    error = locks_lock_inode_wait(file_inode(f.file), lock);
  // The request record is always freed here; a lock that took effect lives on as a copy made by
  // flock_lock_inode.
  locks_free_lock(lock);
out:
  fdput(f);
  return error;
}

// --- Mandatory locks ----------------------------------------------------------------

int locks_mandatory_locked(file *filp) {
  inode *ino = file_inode(filp);
  file_lock_context *ctx = locks_inode_context(ino);
  if (!ctx || list_empty(&ctx->flc_posix)) return 0;
  int ret = 0;
  void *owner = current->files;
  spin_lock(&ctx->flc_lock);
  for (file_lock *fl : list_entries(&ctx->flc_posix, file_lock, fl_list)) {
    // Any POSIX lock held by another owner than the caller's file table or this file makes access
    // fail with -EAGAIN.
    if (fl->fl_owner != owner && fl->fl_owner != filp) {
      ret = -EAGAIN;
      break;
    }
  }
  spin_unlock(&ctx->flc_lock);
  return ret;
}

int locks_mandatory_area(inode *ino, file *filp, loff_t start, loff_t end, unsigned char type) {
  file_lock fl;
  locks_init_lock(&fl);
  bool sleep = false;
  fl.fl_pid = static_cast<u32>(current->tgid);
  fl.fl_file = filp;
  fl.fl_flags = FL_POSIX | FL_ACCESS;
  if (filp && !(filp->f_flags & O_NONBLOCK)) sleep = true;
  fl.fl_type = type;
  fl.fl_start = start;
  fl.fl_end = end;
  int error;
  for (;;) {
    // The area is first tested with the file as owner and without waiting, so the file's own OFD
    // locks pass; only then is it tested with the file table as owner, waiting unless the file is
    // O_NONBLOCK.
    if (filp) {
      fl.fl_owner = filp;
      fl.fl_flags &= ~FL_SLEEP;
      error = posix_lock_inode(ino, &fl, nullptr);
      if (!error) break;
    }
    if (sleep) fl.fl_flags |= FL_SLEEP;
    fl.fl_owner = current->files;
    error = posix_lock_inode(ino, &fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) break;
    error = static_cast<int>(wait_event_interruptible(fl.fl_wait, !READ_ONCE(fl.fl_blocker)));
    if (!error) {
      // The file may have stopped being under mandatory locking meanwhile.
      if (mandatory_lock(ino)) continue;
    }
    locks_delete_block(&fl);
    break;
  }
  return error;
}

// --- Close --------------------------------------------------------------------------

void locks_remove_posix(file *filp, void *owner) {
  file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx || list_empty(&ctx->flc_posix)) return;
  file_lock lock;
  locks_init_lock(&lock);
  lock.fl_type = F_UNLCK;
  // Unlocks every record lock the owner holds on the file; FL_CLOSE marks the unlock as part of a
  // close.
  lock.fl_flags = FL_POSIX | FL_CLOSE;
  lock.fl_start = 0;
  lock.fl_end = OFFSET_MAX;
  lock.fl_owner = owner;
  lock.fl_pid = static_cast<u32>(current->tgid);
  lock.fl_file = filp;
  vfs_lock_file(filp, F_SETLK, &lock, nullptr);
  if (lock.fl_ops && lock.fl_ops->fl_release_private) lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(file *filp) {
  file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx) return;
  // Passing the file as owner removes its OFD locks; then its flock locks and its leases go.
  locks_remove_posix(filp, filp);
  locks_remove_flock(filp, ctx);
  locks_remove_lease(filp, ctx);
}

// --- Leases -------------------------------------------------------------------------

int lease_modify(file_lock *fl, int arg, list_link *dispose) {
  const int error = assign_type(fl, arg);
  if (error) return error;
  // Pending flags that the new type satisfies are cleared, and breakers are woken to check again.
  if (arg == F_UNLCK)
    fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
  else if (arg == F_RDLCK)
    fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
  locks_wake_up_blocks(fl);
  if (arg == F_UNLCK) {
    file *filp = fl->fl_file;
    // Unlocking detaches the lease's signal owner and fasync entry before the record leaves the
    // context; a leftover entry is reported and cleared.
    f_delown(filp);
    filp->f_owner.signum = 0;
    fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
    if (fl->fl_fasync) {
      printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
      fl->fl_fasync = nullptr;
    }
    locks_delete_lock_ctx(fl, dispose);
  }
  return 0;
}

int __break_lease(inode *ino, unsigned mode, unsigned type) {
  const bool want_write = (mode & O_ACCMODE) != O_RDONLY;
  // The breaker is a lease record with no file; its type follows the opener's access mode, and its
  // flags are replaced by the caller's lease kind.
  file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
  if (IS_ERR(new_fl)) return static_cast<int>(PTR_ERR(new_fl));
  new_fl->fl_flags = type;
  list_link dispose;
  list_init(&dispose);
  int error = 0;

  file_lock_context *ctx = locks_inode_context(ino);
  if (!ctx) {
    WARN_ON_ONCE(1);
    locks_free_lock(new_fl);
    return 0;
  }

  percpu_down_read(&file_rwsem);
  spin_lock(&ctx->flc_lock);
  time_out_leases(ino, &dispose);
  if (!any_leases_conflict(ino, new_fl)) goto out;

  {
    unsigned long break_time = 0;
    if (lease_break_time > 0) {
      break_time = jiffies + static_cast<unsigned long>(lease_break_time) * 1000;
      // 0 means no deadline, so a deadline that wraps to exactly 0 becomes 1.
      if (break_time == 0) break_time++;
    }
    for (file_lock *fl : list_entries_safe(&ctx->flc_lease, file_lock, fl_list)) {
      if (!leases_conflict(fl, new_fl)) continue;
      if (want_write) {
        // A write open asks each conflicting lease to unlock and a read open asks it to downgrade;
        // a lease already asked is skipped so its deadline is not pushed back.
        if (fl->fl_flags & FL_UNLOCK_PENDING) continue;
        fl->fl_flags |= FL_UNLOCK_PENDING;
        fl->fl_break_time = break_time;
      } else {
        if (lease_breaking(fl)) continue;
        fl->fl_flags |= FL_DOWNGRADE_PENDING;
        fl->fl_downgrade_time = break_time;
      }
      if (fl->fl_lmops->lm_break(fl)) locks_delete_lock_ctx(fl, &dispose);
    }
  }

  if (list_empty(&ctx->flc_lease)) goto out;
  if (mode & O_NONBLOCK) {
    error = -EAGAIN;
    goto out;
  }

  for (;;) {
    file_lock *fl = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
    unsigned long break_time = fl->fl_break_time;
    // The wait lasts until the first lease's deadline; with no deadline, or one reached exactly
    // now, it lasts one tick before the check repeats.
    if (break_time != 0) break_time -= jiffies;
    if (break_time == 0) break_time++;
    // The breaker is queued before the locks are dropped, so a wake-up from lease_modify cannot
    // come between the two and be missed.
    locks_insert_block(fl, new_fl);
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    long r = wait_event_interruptible_timeout(new_fl->fl_wait, !READ_ONCE(new_fl->fl_blocker),
                                              static_cast<long>(break_time));
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    locks_delete_block(new_fl);
    if (r < 0) {
      error = static_cast<int>(r);
      break;
    }
    // A timeout applies the passed deadlines; a signal ends the wait with its error.
    if (r == 0) time_out_leases(ino, &dispose);
    if (!any_leases_conflict(ino, new_fl)) {
      error = 0;
      break;
    }
  }
out:
  spin_unlock(&ctx->flc_lock);
  percpu_up_read(&file_rwsem);
  locks_dispose_list(&dispose);
  locks_free_lock(new_fl);
  return error;
}

void lease_get_mtime(inode *ino, timespec *time) {
  bool has_write_lease = false;
  file_lock_context *ctx = locks_inode_context(ino);
  if (ctx && !list_empty(&ctx->flc_lease)) {
    spin_lock(&ctx->flc_lock);
    file_lock *fl = list_first_entry_or_null(&ctx->flc_lease, file_lock, fl_list);
    // Only the first lease is checked: a write lease is granted only when no other lease is on the
    // list. A write lease holder may have changed the file, so the current time is reported.
    if (fl && fl->fl_type == F_WRLCK) has_write_lease = true;
    spin_unlock(&ctx->flc_lock);
  }
  *time = has_write_lease ? current_time(ino) : ino->i_mtime;
}

int fcntl_getlease(file *filp) {
  int type = F_UNLCK;
  inode *ino = file_inode(filp);
  file_lock_context *ctx = locks_inode_context(ino);
  if (ctx && !list_empty(&ctx->flc_lease)) {
    list_link dispose;
    list_init(&dispose);
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    time_out_leases(ino, &dispose);
    for (file_lock *fl : list_entries(&ctx->flc_lease, file_lock, fl_list)) {
      if (fl->fl_file != filp) continue;
      // The reported type is the one a pending break is moving the lease to.
      type = target_leasetype(fl);
      break;
    }
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
  }
  return type;
}

int generic_setlease(file *filp, long arg, file_lock **flp, void **priv) {
  inode *ino = file_inode(filp);
  // Only the file's owner, or a caller with CAP_LEASE, may set or remove a lease, and only on
  // regular files.
  if (!uid_eq(current_fsuid(), ino->i_uid) && !capable(CAP_LEASE)) return -EACCES;
  if (!S_ISREG(ino->i_mode)) return -EINVAL;
  switch (arg) {
    case F_UNLCK:
      // For an unlock, *priv carries the owner whose lease is removed.
      return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
      if (!(*flp)->fl_lmops->lm_break) {
        WARN_ON_ONCE(1);
        return -ENOLCK;
      }
      return generic_add_lease(filp, arg, flp, priv);
    default:
      return -EINVAL;
  }
}

int vfs_setlease(file *filp, long arg, file_lock **lease, void **priv) {
  if (fs_manages_locks(filp, filp->f_op->setlease)) return filp->f_op->setlease(filp, arg, lease, priv);
  return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, file *filp, long arg) {
  if (arg == F_UNLCK) {
    void *owner = filp;
    // Unlocking needs no record: the owner to remove is the file itself.
    return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
  }
  file_lock *fl = lease_alloc(filp, arg);
  if (IS_ERR(fl)) return static_cast<int>(PTR_ERR(fl));
  fasync_struct *n = fasync_alloc();
  if (!n) {
    locks_free_lock(fl);
    return -ENOMEM;
  }
  n->fa_fd = static_cast<int>(fd);
  void *priv = n;
  const int error = vfs_setlease(filp, arg, &fl, &priv);
  // Whatever vfs_setlease did not take over, the lease record or the fasync entry, is freed here.
  if (fl) locks_free_lock(fl);
  if (priv) fasync_free(static_cast<fasync_struct *>(priv));
  return error;
}

// --- fdinfo -------------------------------------------------------------------------

void show_fd_locks(seq_file *f, file *filp, files_struct *files) {
  file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx) return;
  long long id = 0;
  spin_lock(&ctx->flc_lock);
  list_link *const lists[] = {&ctx->flc_flock, &ctx->flc_posix, &ctx->flc_lease};
  for (list_link *list : lists) {
    for (file_lock *fl : list_entries(list, file_lock, fl_list)) {
      // Only locks of this file held by the given file table or by the file itself are printed,
      // numbered from 1 across all three lists.
      if (filp != fl->fl_file) continue;
      if (fl->fl_owner != files && fl->fl_owner != filp) continue;
      id++;
      seq_puts(f, "lock:\t");
      lock_get_status(f, fl, id, "");
    }
  }
  spin_unlock(&ctx->flc_lock);
}

// --- Boot ---------------------------------------------------------------------------

int __init filelock_init() {
  // SLAB_FAIL_PANIC makes a failed cache creation stop the boot, so the caches are never null
  // after init.
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_FAIL_PANIC, nullptr);
  flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_context), 0, SLAB_FAIL_PANIC, nullptr);
  for_each_possible_cpu(cpu) {
    file_lock_list_struct *fll = &per_cpu(file_lock_list, static_cast<unsigned>(cpu));
    spin_lock_init(&fll->lock);
    hlist_anchor_init(&fll->hlist);
  }
  percpu_init_rwsem(&file_rwsem);
  return 0;
}
core_initcall(filelock_init);

// Undoes filelock_init and restores the two tunables' defaults, so another init can start from
// scratch.
void filelock_reset_for_test() {
  kmem_cache_destroy(filelock_cache);
  kmem_cache_destroy(flctx_cache);
  filelock_cache = flctx_cache = nullptr;
  percpu_free_rwsem(&file_rwsem);
  leases_enable = 1;
  lease_break_time = 45;
}

int __init proc_locks_init() {
  proc_create("locks", 0, nullptr, &proc_locks_operations);
  return 0;
}
fs_initcall(proc_locks_init);

}  // namespace varnu
