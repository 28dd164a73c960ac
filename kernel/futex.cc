// Futexes: keys, the hash table of buckets, wait and wake, wake-op and
// requeueing, the futex system call and the robust-list walk at exit.
//
// Lost wake-ups are prevented by the bucket's waiter count: a waiter raises
// it (a full barrier follows) before it takes the bucket lock and reads the
// word; a waker computes its key, which ends in a full barrier or an atomic
// reference increment, before it reads the count.  A waker that sees 0
// knows no waiter has read the word yet, so the waiter will see the new
// value and not sleep.  Everything else is serialised by the bucket lock.
#include <asm/futex.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/futex.h>
#include <varnu/hrtimer.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/init.h>
#include <varnu/jhash.h>
#include <varnu/minmax.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/task.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

futex_table __futex_data;
u32 futex_cmpxchg_enabled;

namespace {

constexpr u32 FUTEX_KEY_KIND = FUTEX_KEY_INODE | FUTEX_KEY_MM;

// Ptrace access mode of the robust-list query: read, with real credentials.
constexpr unsigned PTRACE_MODE_READ_REALCREDS = 0x11;

// PLACEHOLDER (the signal code's do_no_restart_syscall): a restarted call
// that must not be restarted again fails with -EINTR.  Goes when the
// signal branch provides the real one.
long futex_no_restart(restart_block *) { return -EINTR; }

// Sleeps with the freezer told not to wait for this task, then enters the
// freezer if the system is freezing.
void freezable_schedule() {
  current->flags |= PF_FREEZER_SKIP;
  schedule();
  current->flags &= ~PF_FREEZER_SKIP;
  if (hrtimer_placeholders.try_to_freeze) hrtimer_placeholders.try_to_freeze();
}

// --- Buckets ---

void hb_waiters_inc(futex_bucket *hb) {
  atomic_inc(&hb->waiters);
  smp_mb();  // pairs with the waker's barrier in the key computation
}
void hb_waiters_dec(futex_bucket *hb) { atomic_dec(&hb->waiters); }
bool hb_waiters_pending(futex_bucket *hb) { return atomic_read(&hb->waiters) != 0; }

futex_bucket *queue_lock(futex_waiter *q) {
  futex_bucket *hb = hash_futex(&q->key);
  hb_waiters_inc(hb);
  q->bucket_lock_ref = &hb->lock;
  spin_lock(&hb->lock);
  return hb;
}

void queue_unlock(futex_bucket *hb) {
  spin_unlock(&hb->lock);
  hb_waiters_dec(hb);
}

// Queues q (the bucket locked) and releases the lock; the waiter count
// stays raised while q is queued.
void queue_me(futex_waiter *q, futex_bucket *hb) {
  // Real-time waiters by priority, all others behind them in arrival order.
  int prio = min(current->base_prio, static_cast<int>(MAX_RT_PRIO));
  plist_link_init(&q->list, prio);
  plist_add(&q->list, &hb->chain);
  q->task = current;
  spin_unlock(&hb->lock);
}

void double_lock_hb(futex_bucket *hb1, futex_bucket *hb2) {
  if (hb1 > hb2) {
    futex_bucket *t = hb1;
    hb1 = hb2;
    hb2 = t;
  }
  spin_lock(&hb1->lock);
  if (hb1 != hb2) spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_bucket *hb1, futex_bucket *hb2) {
  spin_unlock(&hb1->lock);
  if (hb1 != hb2) spin_unlock(&hb2->lock);
}

// Takes q off its chain; the bucket lock must be held.
void __unqueue_futex(futex_waiter *q) {
  if (WARN_ON_ONCE(!q->bucket_lock_ref || plist_link_empty(&q->list))) return;
  futex_bucket *hb = container_of(q->bucket_lock_ref, futex_bucket, lock);
  plist_del(&q->list, &hb->chain);
  hb_waiters_dec(hb);
}

// Queues q's task for waking and takes q off its chain.  Once
// bucket_lock_ref is null the waiter may return and free q, so that store
// comes last.
void mark_wake_futex(wake_q_head *wake_q, futex_waiter *q) {
  if (WARN(q->pi_state || q->pi_waiter_ref, "refusing to wake PI futex\n")) return;
  wake_q_add(wake_q, q->task);
  __unqueue_futex(q);
  smp_store_release(&q->bucket_lock_ref, static_cast<spinlock *>(nullptr));
}

// The waiter takes itself off: 1 if it was still queued, 0 if a waker took
// it off.  Copes with a requeue moving it meanwhile.  Drops the key.
int unqueue_me(futex_waiter *q) {
  int ret = 0;
  for (;;) {
    spinlock *lock_ptr = READ_ONCE(q->bucket_lock_ref);
    if (!lock_ptr) break;
    spin_lock(lock_ptr);
    if (unlikely(lock_ptr != q->bucket_lock_ref)) {
      spin_unlock(lock_ptr);
      continue;
    }
    __unqueue_futex(q);
    spin_unlock(lock_ptr);
    ret = 1;
    break;
  }
  drop_futex_key_refs(&q->key);
  return ret;
}

// Moves q from hb1 to hb2 (both locked) and gives it key2 with a reference.
void requeue_futex(futex_waiter *q, futex_bucket *hb1, futex_bucket *hb2, futex_key *key2) {
  if (likely(hb1 != hb2)) {
    plist_del(&q->list, &hb1->chain);
    hb_waiters_dec(hb1);
    hb_waiters_inc(hb2);
    plist_add(&q->list, &hb2->chain);
    q->bucket_lock_ref = &hb2->lock;
  }
  get_futex_key_refs(key2);
  q->key = *key2;
}

// --- Wait ---

// Computes the key, locks the bucket and checks the word.  On 0 the bucket
// is locked and q holds its key.
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned flags, futex_waiter *q, futex_bucket **hb) {
  u32 uval;
  for (;;) {
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, 0);
    if (unlikely(ret)) return ret;
    bool rekey = false;
    for (;;) {
      *hb = queue_lock(q);
      if (!get_futex_value_locked(&uval, uaddr)) break;
      // Fault the word in without the lock, then try again.
      queue_unlock(*hb);
      if (get_user(uval, uaddr)) {
        drop_futex_key_refs(&q->key);
        return -EFAULT;
      }
      if (flags & FLAGS_SHARED) {
        rekey = true;  // the mapping may have changed meanwhile
        break;
      }
    }
    if (!rekey) break;
    drop_futex_key_refs(&q->key);
  }
  if (uval != val) {
    queue_unlock(*hb);
    drop_futex_key_refs(&q->key);
    return -EWOULDBLOCK;
  }
  return 0;
}

void futex_wait_queue_me(futex_bucket *hb, futex_waiter *q, hrtimer_sleeper *timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  queue_me(q, hb);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  // A waker may have taken q off already; the timer may have fired.
  if (likely(!plist_link_empty(&q->list))) {
    if (!timeout || READ_ONCE(timeout->task)) freezable_schedule();
  }
  __set_current_state(TASK_RUNNING);
}

// Wakes up to nr_wake waiters with key from hb (locked), as futex_wake
// does; the number woken, or -EINVAL on a PI waiter.
int wake_matching(wake_q_head *wake_q, futex_bucket *hb, const futex_key *key, int nr_wake, u32 bitset) {
  int ret = 0;
  for (futex_waiter *w : plist_entries_safe(&hb->chain, futex_waiter, list)) {
    if (!match_futex(&w->key, key)) continue;
    if (w->pi_state || w->pi_waiter_ref) return -EINVAL;
    if (!(w->bitset & bitset)) continue;
    mark_wake_futex(wake_q, w);
    // Counted before the test: a count of 0 or less still wakes one.
    if (++ret >= nr_wake) break;
  }
  return ret;
}

// The wake-op operation on the word at uaddr, then its comparison: 1 or 0,
// or an error.
int futex_atomic_op_inuser(u32 encoded_op, u32 __user *uaddr) {
  int op = (encoded_op >> 28) & 7;
  int cmp = (encoded_op >> 24) & 15;
  // Signed 12-bit fields.
  s32 oparg = static_cast<s32>((encoded_op >> 12) & 0xfff);
  s32 cmparg = static_cast<s32>(encoded_op & 0xfff);
  if (oparg & 0x800) oparg -= 0x1000;
  if (cmparg & 0x800) cmparg -= 0x1000;
  u32 operand = static_cast<u32>(oparg);
  if (encoded_op & 0x80000000u) operand = 1u << (static_cast<u32>(oparg) & 31);
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  int oldval = 0;
  pagefault_disable();
  int ret = arch_futex_atomic_op_inuser(op, operand, &oldval, uaddr);
  pagefault_enable();
  if (ret) return ret;
  switch (cmp) {
    case FUTEX_OP_CMP_EQ:
      return oldval == cmparg;
    case FUTEX_OP_CMP_NE:
      return oldval != cmparg;
    case FUTEX_OP_CMP_LT:
      return oldval < cmparg;
    case FUTEX_OP_CMP_LE:
      return oldval <= cmparg;
    case FUTEX_OP_CMP_GT:
      return oldval > cmparg;
    case FUTEX_OP_CMP_GE:
      return oldval >= cmparg;
    default:
      return -ENOSYS;
  }
}

// Next entry of a robust list: the address with bit 0 cleared, and bit 0.
int fetch_robust_entry(u32 *entry, u32 __user *from, unsigned *pi) {
  u32 v;
  if (get_user(v, from)) return -EFAULT;
  *entry = v & ~1u;
  *pi = v & 1;
  return 0;
}

template <typename T>
T __user *user_ptr(u32 a) {
  return reinterpret_cast<T __user *>(static_cast<unsigned long>(a));
}

}  // namespace

// --- Start-up ---

int futex_init() {
  unsigned long size = 1;
  unsigned long want = 256ul * cpumask_weight(cpu_possible_mask);
  while (size < want) size <<= 1;
  unsigned int shift = 0;
  auto *queues = static_cast<futex_bucket *>(alloc_large_system_hash(
      "futex", sizeof(futex_bucket), size, 0, size < 256 ? HASH_SMALL : 0, &shift, nullptr, size, size));
  size = 1ul << shift;

  // A compare-and-exchange at user address 0 must fault: then the
  // mechanism works.  -ENOSYS means the processor cannot do it.
  u32 curval;
  if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT) futex_cmpxchg_enabled = 1;

  for (unsigned long i = 0; i < size; i++) {
    atomic_set(&queues[i].waiters, 0);
    spin_lock_init(&queues[i].lock);
    plist_anchor_init(&queues[i].chain);
  }
  __futex_data.queues = queues;
  __futex_data.hashsize = size;
  return 0;
}
core_initcall(futex_init);

// --- Keys ---

void get_futex_key_refs(futex_key *key) {
  switch (key->offset & FUTEX_KEY_KIND) {
    case FUTEX_KEY_MM:
      mmgrab(static_cast<mm_struct *>(key->ptr));
      break;
    case FUTEX_KEY_INODE:
      // PLACEHOLDER (the inode records, vfsa branch): ihold.  No file key
      // is made before they exist.
      break;
    default:
      smp_mb();  // the waker's side of the waiter-count ordering
      break;
  }
}

void drop_futex_key_refs(futex_key *key) {
  if (!key->ptr) {
    WARN_ON_ONCE(1);  // a key that was never set up
    return;
  }
  switch (key->offset & FUTEX_KEY_KIND) {
    case FUTEX_KEY_MM:
      mmdrop(static_cast<mm_struct *>(key->ptr));
      break;
    case FUTEX_KEY_INODE:
      // PLACEHOLDER (the inode records, vfsa branch): iput.
      break;
    default:
      break;
  }
}

int get_futex_key(u32 __user *uaddr, bool shared, futex_key *key, int rw) {
  (void)rw;
  unsigned long address = reinterpret_cast<unsigned long>(uaddr);
  key->offset = static_cast<u32>(address % PAGE_SIZE);
  if (unlikely(address % sizeof(u32))) return -EINVAL;
  address -= key->offset;
  if (unlikely(!access_ok(uaddr, sizeof(u32)))) return -EFAULT;
  mm_struct *mm = current->mm;

  if (!shared) {
    key->ptr = mm;
    key->word = static_cast<u32>(address);
    get_futex_key_refs(key);
    return 0;
  }

  // PLACEHOLDER (the page cache and inode records, pcache/vfsa branches):
  // a shared key should pin the page (get_user_pages_fast), tell an
  // anonymous page from a page-cache page by its mapping (locking the page
  // to check the swap cache, refusing a read-only anonymous page) and make
  // an inode key (inode, page index) for file pages.  Until pages carry
  // that classification every shared futex is keyed as an anonymous one
  // of the caller's address space, which names the same futex for every
  // thread of the process; the word must be readable.
  u32 v;
  if (get_user(v, uaddr)) return -EFAULT;
  (void)v;
  key->offset |= FUTEX_KEY_MM;
  key->ptr = mm;
  key->word = static_cast<u32>(address);
  if (!mm) key->offset &= ~FUTEX_KEY_KIND;  // a kernel thread: nothing to hold
  get_futex_key_refs(key);
  return 0;
}

futex_bucket *hash_futex(const futex_key *key) {
  u32 words[2] = {key->word, static_cast<u32>(reinterpret_cast<unsigned long>(key->ptr))};
  u32 hash = jhash2(words, 2, key->offset);
  return &__futex_data.queues[hash & (__futex_data.hashsize - 1)];
}

futex_waiter *futex_top_waiter(futex_bucket *hb, const futex_key *key) {
  for (futex_waiter *w : plist_entries(&hb->chain, futex_waiter, list))
    if (match_futex(&w->key, key)) return w;
  return nullptr;
}

// --- User words ---

int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval) {
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  pagefault_disable();
  int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
  pagefault_enable();
  return ret;
}

int get_futex_value_locked(u32 *dest, u32 __user *from) {
  if (!access_ok(from, sizeof(u32))) return -EFAULT;
  pagefault_disable();
  unsigned long left = __copy_from_user_inatomic(dest, from, sizeof(u32));
  pagefault_enable();
  return left ? -EFAULT : 0;
}

// Resolves a write fault at the word: an atomic add of 0 with page faults
// allowed takes the fault through the page-fault path as a write would,
// then changes nothing.
int fault_in_user_writeable(u32 __user *uaddr) {
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  int old;
  return arch_futex_atomic_op_inuser(FUTEX_OP_ADD, 0, &old, uaddr);
}

// --- Wait and wake ---

int futex_wait(u32 __user *uaddr, unsigned flags, u32 val, ktime *abs_time, u32 bitset) {
  if (!bitset) return -EINVAL;
  futex_waiter q{};
  q.bitset = bitset;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
  }

  int ret;
  for (;;) {
    futex_bucket *hb;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret) break;
    futex_wait_queue_me(hb, &q, to);
    ret = 0;
    if (!unqueue_me(&q)) break;  // woken
    ret = -ETIMEDOUT;
    if (to && !READ_ONCE(to->task)) break;
    if (!signal_pending(current)) continue;  // spurious: wait again
    ret = -ERESTARTSYS;
    if (!abs_time) break;
    restart_block *restart = current_restart_block();
    restart->fn = futex_wait_restart;
    restart->futex.uaddr = uaddr;
    restart->futex.val = val;
    restart->futex.time = static_cast<u64>(*abs_time);
    restart->futex.bitset = bitset;
    restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

long futex_wait_restart(restart_block *restart) {
  u32 __user *uaddr = restart->futex.uaddr;
  ktime t, *tp = nullptr;
  if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
    t = static_cast<ktime>(restart->futex.time);
    tp = &t;
  }
  restart->fn = futex_no_restart;
  return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

int futex_wake(u32 __user *uaddr, unsigned flags, int nr_wake, u32 bitset) {
  if (!bitset) return -EINVAL;
  futex_key key{};
  int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 0);
  if (unlikely(ret)) return ret;
  futex_bucket *hb = hash_futex(&key);
  // Nobody queued or about to queue: no lock needed.
  if (hb_waiters_pending(hb)) {
    DEFINE_WAKE_Q(wake_q);
    spin_lock(&hb->lock);
    ret = wake_matching(&wake_q, hb, &key, nr_wake, bitset);
    spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
  }
  drop_futex_key_refs(&key);
  return ret;
}

int futex_wake_op(u32 __user *uaddr1, unsigned flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op) {
  bool shared = flags & FLAGS_SHARED;
  for (;;) {
    futex_key key1{}, key2{};
    int ret = get_futex_key(uaddr1, shared, &key1, 0);
    if (unlikely(ret)) return ret;
    ret = get_futex_key(uaddr2, shared, &key2, 1);
    if (unlikely(ret)) {
      drop_futex_key_refs(&key1);
      return ret;
    }
    futex_bucket *hb1 = hash_futex(&key1);
    futex_bucket *hb2 = hash_futex(&key2);
    bool again = false;
    for (;;) {
      double_lock_hb(hb1, hb2);
      int op_ret = futex_atomic_op_inuser(static_cast<u32>(op), uaddr2);
      if (unlikely(op_ret < 0)) {
        double_unlock_hb(hb1, hb2);
        ret = op_ret;
        if (op_ret == -EFAULT) {
          ret = fault_in_user_writeable(uaddr2);
          if (!ret) {
            if (!shared) continue;
            again = true;  // shared keys: the mapping may have changed
          }
        }
        break;
      }
      DEFINE_WAKE_Q(wake_q);
      ret = wake_matching(&wake_q, hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
      if (ret >= 0 && op_ret > 0) {
        int ret2 = wake_matching(&wake_q, hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
        ret = ret2 < 0 ? ret2 : ret + ret2;
      }
      double_unlock_hb(hb1, hb2);
      wake_up_q(&wake_q);
      break;
    }
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    if (!again) return ret;
  }
}

// --- Requeue ---

int futex_requeue(u32 __user *uaddr1, unsigned flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi) {
  // PLACEHOLDER (the priority-inheritance mutex, rt_mutex, not built yet):
  // requeueing onto a PI futex needs its proxy lock operations.
  if (requeue_pi) return -ENOSYS;
  bool shared = flags & FLAGS_SHARED;
  for (;;) {
    futex_key key1{}, key2{};
    int ret = get_futex_key(uaddr1, shared, &key1, 0);
    if (unlikely(ret)) return ret;
    ret = get_futex_key(uaddr2, shared, &key2, 0);
    if (unlikely(ret)) {
      drop_futex_key_refs(&key1);
      return ret;
    }
    futex_bucket *hb1 = hash_futex(&key1);
    futex_bucket *hb2 = hash_futex(&key2);
    bool again = false;
    int task_count = 0, drop_count = 0;
    for (;;) {
      // Waiters may be moved into hb2: a concurrent waker of key 2 must
      // not skip the bucket.
      hb_waiters_inc(hb2);
      double_lock_hb(hb1, hb2);
      if (cmpval) {
        u32 curval;
        ret = get_futex_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
          double_unlock_hb(hb1, hb2);
          hb_waiters_dec(hb2);
          ret = get_user(curval, uaddr1);
          if (!ret) {
            if (!shared) continue;
            again = true;
          }
          break;
        }
        if (curval != *cmpval) ret = -EAGAIN;
      }
      DEFINE_WAKE_Q(wake_q);
      if (!ret) {
        for (futex_waiter *w : plist_entries_safe(&hb1->chain, futex_waiter, list)) {
          if (task_count - nr_wake >= nr_requeue) break;
          if (!match_futex(&w->key, &key1)) continue;
          // Plain requeue never moves PI waiters or requeue-PI waiters.
          if (w->pi_state || w->pi_waiter_ref) {
            ret = -EINVAL;
            break;
          }
          if (++task_count <= nr_wake) {
            mark_wake_futex(&wake_q, w);
            continue;
          }
          requeue_futex(w, hb1, hb2, &key2);
          drop_count++;
        }
      }
      double_unlock_hb(hb1, hb2);
      wake_up_q(&wake_q);
      hb_waiters_dec(hb2);
      // The moved waiters' references on key 1 are no longer needed.
      while (--drop_count >= 0) drop_futex_key_refs(&key1);
      break;
    }
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    if (again) continue;
    return ret ? ret : task_count;
  }
}

// --- The system call ---

long do_futex(u32 __user *uaddr, int op, u32 val, ktime *timeout, u32 __user *uaddr2, u32 val2, u32 val3) {
  int cmd = op & ~(FUTEX_FLAG_PRIVATE | FUTEX_FLAG_REALTIME);
  unsigned flags = 0;
  if (!(op & FUTEX_FLAG_PRIVATE)) flags |= FLAGS_SHARED;
  if (op & FUTEX_FLAG_REALTIME) {
    flags |= FLAGS_CLOCKRT;
    if (cmd != FUTEX_CMD_WAIT && cmd != FUTEX_CMD_WAIT_BITSET && cmd != FUTEX_CMD_WAIT_REQUEUE_PI) return -ENOSYS;
  }
  switch (cmd) {
    case FUTEX_CMD_LOCK_PI:
    case FUTEX_CMD_UNLOCK_PI:
    case FUTEX_CMD_TRYLOCK_PI:
    case FUTEX_CMD_WAIT_REQUEUE_PI:
    case FUTEX_CMD_CMP_REQUEUE_PI:
      if (!futex_cmpxchg_enabled) return -ENOSYS;
      break;
    default:
      break;
  }
  switch (cmd) {
    case FUTEX_CMD_WAIT:
      return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_CMD_WAIT_BITSET:
      return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_CMD_WAKE:
      return futex_wake(uaddr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_CMD_WAKE_BITSET:
      return futex_wake(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_CMD_REQUEUE:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, 0);
    case FUTEX_CMD_CMP_REQUEUE:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, 0);
    case FUTEX_CMD_WAKE_OP:
      return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
                           static_cast<int>(val3));
    case FUTEX_CMD_CMP_REQUEUE_PI:
      return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, 1);
    case FUTEX_CMD_LOCK_PI:
    case FUTEX_CMD_UNLOCK_PI:
    case FUTEX_CMD_TRYLOCK_PI:
    case FUTEX_CMD_WAIT_REQUEUE_PI:
      // PLACEHOLDER (the priority-inheritance mutex, rt_mutex, not built
      // yet): the PI lock, unlock and requeue-PI wait stand on it.
      return -ENOSYS;
    default:
      return -ENOSYS;
  }
}

long SyS_futex(u32 __user *uaddr, int op, u32 val, timespec __user *utime, u32 __user *uaddr2, u32 val3) {
  int cmd = op & ~(FUTEX_FLAG_PRIVATE | FUTEX_FLAG_REALTIME);
  ktime t, *tp = nullptr;
  if (utime && (cmd == FUTEX_CMD_WAIT || cmd == FUTEX_CMD_LOCK_PI || cmd == FUTEX_CMD_WAIT_BITSET ||
                cmd == FUTEX_CMD_WAIT_REQUEUE_PI)) {
    static_assert(sizeof(timespec) == 8, "two signed 32-bit words");
    timespec ts;
    if (copy_from_user(&ts, utime, sizeof(ts))) return -EFAULT;
    if (ts.tv_sec < 0 || static_cast<unsigned long>(ts.tv_nsec) >= static_cast<unsigned long>(NSEC_PER_SEC))
      return -EINVAL;
    t = static_cast<ktime>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
    // The plain wait's timeout is relative: made absolute on the clock the
    // wait will run on, so that a realtime wait does not take a monotonic
    // time for a realtime one.
    if (cmd == FUTEX_CMD_WAIT) t = ktime_add_safe((op & FUTEX_FLAG_REALTIME) ? ktime_get_real() : ktime_get(), t);
    tp = &t;
  }
  // These commands take the second count where the timeout pointer goes.
  u32 val2 = 0;
  if (cmd == FUTEX_CMD_REQUEUE || cmd == FUTEX_CMD_CMP_REQUEUE || cmd == FUTEX_CMD_WAKE_OP ||
      cmd == FUTEX_CMD_CMP_REQUEUE_PI)
    val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
  return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}
extern "C" long sys_futex(u32 __user *, int, u32, timespec __user *, u32 __user *, u32)
    __attribute__((alias("SyS_futex")));

// --- Robust lists ---

long SyS_set_robust_list(robust_list_head __user *head, size_t len) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  if (unlikely(len != sizeof(*head))) return -EINVAL;
  current->robust_list = head;
  return 0;
}
extern "C" long sys_set_robust_list(robust_list_head __user *, size_t) __attribute__((alias("SyS_set_robust_list")));

long sys_get_robust_list(int pid, robust_list_head __user *__user *head_ptr, size_t __user *len_ptr) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  rcu_read_lock();
  task_struct *p = pid ? find_task_by_vpid(pid) : current;
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  if (!ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
    rcu_read_unlock();
    return -EPERM;
  }
  auto *head = static_cast<robust_list_head __user *>(p->robust_list);
  rcu_read_unlock();
  if (put_user(static_cast<size_t>(sizeof(*head)), len_ptr)) return -EFAULT;
  return put_user(head, head_ptr);
}

int handle_futex_death(u32 __user *uaddr, task_struct *curr, int pi) {
  for (;;) {
    u32 uval, nval;
    if (get_user(uval, uaddr)) return -1;
    if ((uval & FUTEX_WORD_TID_MASK) != static_cast<u32>(task_pid_vnr(curr))) return 0;
    // Owner died, thread id 0, the waiters bit kept.
    u32 mval = (uval & FUTEX_WORD_WAITERS) | FUTEX_WORD_OWNER_DIED;
    int err = cmpxchg_futex_value_locked(&nval, uaddr, uval, mval);
    if (err == -EFAULT) {
      if (fault_in_user_writeable(uaddr)) return -1;
      continue;
    }
    if (err) return -1;
    if (nval != uval) continue;
    // PI locks are handed over by the PI state clean-up instead.
    if (!pi && (uval & FUTEX_WORD_WAITERS)) futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
  }
}

void exit_robust_list(task_struct *curr) {
  auto *head = static_cast<robust_list_head __user *>(curr->robust_list);
  if (!futex_cmpxchg_enabled) return;
  u32 entry, pending;
  unsigned pi, pip;
  s32 futex_offset;
  if (fetch_robust_entry(&entry, &head->list, &pi)) return;
  if (get_user(futex_offset, &head->futex_word_offset)) return;
  if (fetch_robust_entry(&pending, &head->pending, &pip)) return;

  const u32 head_addr = static_cast<u32>(reinterpret_cast<unsigned long>(head));
  int limit = ROBUST_LIST_LIMIT;
  while (entry != head_addr) {
    u32 next_entry = 0;
    unsigned next_pi = 0;
    int rc = fetch_robust_entry(&next_entry, user_ptr<u32>(entry), &next_pi);
    // The pending entry is handled last, once.
    if (entry != pending && handle_futex_death(user_ptr<u32>(entry + static_cast<u32>(futex_offset)), curr, pi))
      return;
    if (rc) return;
    entry = next_entry;
    pi = next_pi;
    if (!--limit) break;
    cond_resched();
  }
  if (pending) handle_futex_death(user_ptr<u32>(pending + static_cast<u32>(futex_offset)), curr, pip);
}

}  // namespace varnu
