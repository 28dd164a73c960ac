// Futexes: keys, the hash table of buckets, wait and wake, wake-op and
// requeueing, the futex system call and the robust-list walk at exit.
//
// Lost wake-ups are prevented by the bucket's waiter count: a waiter raises
// it (a full barrier follows) before it takes the bucket lock and reads the
// word; a waker computes its key, which ends in a full barrier or an atomic
// reference increment, before it reads the count.  A waker that sees 0
// knows no waiter has read the word yet, so the waiter will see the new
// value and not sleep.  Everything else is serialised by the bucket lock.
#include <mips/futex.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/ptrace.h>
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
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

futex_table __futex_data;
u32 futex_cmpxchg_enabled;

namespace {

constexpr u32 FUTEX_KEY_KIND = FUTEX_KEY_INODE | FUTEX_KEY_MM;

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

// --- Priority inheritance ---

// Keeps a spare state for the current task, so that one can be created
// while spin locks are held.
int refill_pi_state_cache() {
  if (likely(current->pi_state_cache)) return 0;
  auto *ps = static_cast<futex_pi_state *>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
  if (!ps) return -ENOMEM;
  list_init(&ps->list);
  ps->owner = nullptr;
  atomic_set(&ps->refcount, 1);
  ps->key = futex_key{};
  current->pi_state_cache = ps;
  return 0;
}

futex_pi_state *alloc_pi_state() {
  futex_pi_state *ps = current->pi_state_cache;
  WARN_ON(!ps);
  current->pi_state_cache = nullptr;
  return ps;
}

void put_pi_state(futex_pi_state *ps) {
  if (!ps) return;
  if (!atomic_dec_and_test(&ps->refcount)) return;
  // The last reference: the state's owner lets go of the stand-in lock.
  if (ps->owner) {
    spin_lock_irq(&ps->owner->pi_lock);
    list_del_init(&ps->list);
    spin_unlock_irq(&ps->owner->pi_lock);
    rt_mutex_proxy_unlock(&ps->proxy_mutex, ps->owner);
  }
  if (current->pi_state_cache) {
    kfree(ps);
  } else {
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    current->pi_state_cache = ps;
  }
}

// Validates the state of the waiters already queued against the word.
int attach_to_pi_state(u32 uval, futex_pi_state *pi_state, futex_pi_state **ps) {
  u32 pid = uval & FUTEX_WORD_TID_MASK;
  if (unlikely(!pi_state)) return -EINVAL;  // plain waiters on a PI futex
  WARN_ON(!atomic_read(&pi_state->refcount));
  if (uval & FUTEX_WORD_OWNER_DIED) {
    if (!pi_state->owner) {
      if (pid) return -EINVAL;
    } else if (pid) {
      if (pid != static_cast<u32>(task_pid_vnr(pi_state->owner))) return -EINVAL;
    }
  } else {
    if (!pi_state->owner) return -EINVAL;
    if (pid != static_cast<u32>(task_pid_vnr(pi_state->owner))) return -EINVAL;
  }
  atomic_inc(&pi_state->refcount);
  *ps = pi_state;
  return 0;
}

// The first kernel waiter of an owned futex: a new state owned by the task
// the word names.
int attach_to_pi_owner(u32 uval, futex_key *key, futex_pi_state **ps) {
  int pid = static_cast<int>(uval & FUTEX_WORD_TID_MASK);
  if (!pid) return -ESRCH;
  rcu_read_lock();
  task_struct *p = find_task_by_vpid(pid);
  if (p) get_task_struct(p);
  rcu_read_unlock();
  if (!p) return -ESRCH;
  if (unlikely(p->flags & PF_KTHREAD)) {
    put_task_struct(p);
    return -EPERM;
  }
  spin_lock_irq(&p->pi_lock);
  if (unlikely(p->flags & PF_EXITING)) {
    // Gone once its exit clean-up is done; until then the caller retries.
    int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
    spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return ret;
  }
  futex_pi_state *pi_state = alloc_pi_state();
  rt_mutex_init_proxy_locked(&pi_state->proxy_mutex, p);
  pi_state->key = *key;
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &p->pi_state_list);
  pi_state->owner = p;
  spin_unlock_irq(&p->pi_lock);
  put_task_struct(p);
  *ps = pi_state;
  return 0;
}

int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval) {
  u32 curval;
  if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))) return -EFAULT;
  return curval != uval ? -EAGAIN : 0;
}

// With the bucket locked: 1 when the lock was taken for task, 0 with a
// state to wait on, or an error.
int futex_lock_pi_atomic(u32 __user *uaddr, futex_bucket *hb, futex_key *key, futex_pi_state **ps,
                         task_struct *task, bool set_waiters) {
  u32 uval, vpid = static_cast<u32>(task_pid_vnr(task));
  if (get_futex_value_locked(&uval, uaddr)) return -EFAULT;
  if ((uval & FUTEX_WORD_TID_MASK) == vpid) return -EDEADLK;
  futex_waiter *top = futex_top_waiter(hb, key);
  if (top) return attach_to_pi_state(uval, top->pi_state, ps);
  if (!(uval & FUTEX_WORD_TID_MASK)) {
    // Free (perhaps with flag bits left): take it, keeping owner-died.
    u32 newval = (uval & FUTEX_WORD_OWNER_DIED) | vpid;
    if (set_waiters) newval |= FUTEX_WORD_WAITERS;
    int ret = lock_pi_update_atomic(uaddr, uval, newval);
    return ret < 0 ? ret : 1;
  }
  // Owned: make the owner's user-space unlock come into the kernel.
  int ret = lock_pi_update_atomic(uaddr, uval, uval | FUTEX_WORD_WAITERS);
  if (unlikely(ret)) return ret;
  return attach_to_pi_owner(uval, key, ps);
}

// Makes newowner the owner of q's state, in the word first (it may fault,
// and the bucket lock is then dropped) and then in the kernel.
int fixup_pi_state_owner(u32 __user *uaddr, futex_waiter *q, task_struct *newowner) {
  futex_pi_state *pi_state = q->pi_state;
  task_struct *oldowner = pi_state->owner;
  u32 newtid = static_cast<u32>(task_pid_vnr(newowner)) | FUTEX_WORD_WAITERS;
  if (!pi_state->owner) newtid |= FUTEX_WORD_OWNER_DIED;
  for (;;) {
    u32 uval, curval;
    bool fault = get_futex_value_locked(&uval, uaddr) != 0;
    while (!fault) {
      u32 newval = (uval & FUTEX_WORD_OWNER_DIED) | newtid;
      if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) {
        fault = true;
        break;
      }
      if (curval == uval) break;
      uval = curval;
    }
    if (!fault) break;
    spin_unlock(q->bucket_lock_ref);
    int ret = fault_in_user_writeable(uaddr);
    spin_lock(q->bucket_lock_ref);
    if (pi_state->owner != oldowner) return 0;  // someone else fixed it
    if (ret) return ret;
  }
  if (pi_state->owner) {
    spin_lock_irq(&pi_state->owner->pi_lock);
    WARN_ON(list_empty(&pi_state->list));
    list_del_init(&pi_state->list);
    spin_unlock_irq(&pi_state->owner->pi_lock);
  }
  pi_state->owner = newowner;
  spin_lock_irq(&newowner->pi_lock);
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &newowner->pi_state_list);
  spin_unlock_irq(&newowner->pi_lock);
  return 0;
}

// After the rt_mutex wait, the bucket locked: makes the word and the state
// agree with who got the lock.  1 if the caller owns it, 0, or an error.
int fixup_owner(u32 __user *uaddr, futex_waiter *q, int locked) {
  futex_pi_state *pi_state = q->pi_state;
  int ret = 0;
  if (locked) {
    // The lock may have been stolen from the expected heir.
    if (pi_state->owner != current) ret = fixup_pi_state_owner(uaddr, q, current);
    return ret ? ret : locked;
  }
  if (pi_state->owner == current) {
    // Handed to us on our way out: take it if we still can.
    if (rt_mutex_trylock(&pi_state->proxy_mutex)) return 1;
    spin_lock_irq(&pi_state->proxy_mutex.waiters_lock);
    task_struct *owner = rt_mutex_owner(&pi_state->proxy_mutex);
    if (!owner) owner = rt_mutex_next_owner(&pi_state->proxy_mutex);
    spin_unlock_irq(&pi_state->proxy_mutex.waiters_lock);
    ret = fixup_pi_state_owner(uaddr, q, owner);
    return ret ? ret : 0;
  }
  if (rt_mutex_owner(&pi_state->proxy_mutex) == current)
    printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
           reinterpret_cast<void *>(pi_state->proxy_mutex.owner), static_cast<void *>(pi_state->owner));
  return 0;
}

// Takes q off its chain, drops its state and releases the bucket lock.
void unqueue_me_pi(futex_waiter *q) {
  __unqueue_futex(q);
  BUG_ON(!q->pi_state);
  put_pi_state(q->pi_state);
  q->pi_state = nullptr;
  spin_unlock(q->bucket_lock_ref);
}

// Hands the lock to the top waiter; on 0 the bucket lock is released.
int wake_futex_pi(u32 __user *uaddr, u32 uval, futex_waiter *top, futex_bucket *hb) {
  futex_pi_state *pi_state = top->pi_state;
  if (!pi_state || pi_state->owner != current) return -EINVAL;
  spin_lock_irq(&pi_state->proxy_mutex.waiters_lock);
  // The rt_mutex's top waiter, or the futex waiter whose rt_mutex wait
  // already ended (a time-out) and which now finds the lock its own.
  task_struct *new_owner = rt_mutex_next_owner(&pi_state->proxy_mutex);
  if (!new_owner) new_owner = top->task;
  u32 newval = FUTEX_WORD_WAITERS | static_cast<u32>(task_pid_vnr(new_owner));
  u32 curval;
  int ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
  if (!ret && curval != uval) ret = (curval & FUTEX_WORD_TID_MASK) == uval ? -EAGAIN : -EINVAL;
  if (ret) {
    spin_unlock_irq(&pi_state->proxy_mutex.waiters_lock);
    return ret;
  }
  spin_lock(&pi_state->owner->pi_lock);
  WARN_ON(list_empty(&pi_state->list));
  list_del_init(&pi_state->list);
  spin_unlock(&pi_state->owner->pi_lock);
  spin_lock(&new_owner->pi_lock);
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &new_owner->pi_state_list);
  pi_state->owner = new_owner;
  spin_unlock(&new_owner->pi_lock);
  spin_unlock_irq(&pi_state->proxy_mutex.waiters_lock);

  DEFINE_WAKE_Q(wake_q);
  bool deboost = rt_mutex_futex_unlock(&pi_state->proxy_mutex, &wake_q);
  spin_unlock(&hb->lock);
  wake_up_q(&wake_q);
  // The wake-up happened at the boosted priority.
  if (deboost) rt_mutex_adjust_prio(current);
  return 0;
}

// --- Requeueing onto PI futexes ---

// The waiter q now owns the PI futex of key (bucket hb): give it the key,
// take it off its chain and wake it.
void requeue_pi_wake_futex(futex_waiter *q, futex_key *key, futex_bucket *hb) {
  get_futex_key_refs(key);
  q->key = *key;
  __unqueue_futex(q);
  WARN_ON(!q->pi_waiter_ref);
  q->pi_waiter_ref = nullptr;
  q->bucket_lock_ref = &hb->lock;
  wake_up_state(q->task, TASK_NORMAL);
}

// Tries to take the PI futex at uaddr2 for the first waiter of key1; the
// waiter's thread id when it got it, 0 with a state to queue on, or an
// error.
int futex_proxy_trylock_atomic(u32 __user *uaddr2, futex_bucket *hb1, futex_bucket *hb2, futex_key *key1,
                               futex_key *key2, futex_pi_state **ps, bool set_waiters) {
  u32 curval;
  if (get_futex_value_locked(&curval, uaddr2)) return -EFAULT;
  futex_waiter *top = futex_top_waiter(hb1, key1);
  if (!top) return 0;
  if (!match_futex(top->pi_target_key, key2)) return -EINVAL;
  int vpid = task_pid_vnr(top->task);
  int ret = futex_lock_pi_atomic(uaddr2, hb2, key2, ps, top->task, set_waiters);
  if (ret == 1) {
    requeue_pi_wake_futex(top, key2, hb2);
    return vpid;
  }
  return ret;
}

// The state of the PI futex for the waiter that just took it.
int lookup_pi_state(u32 uval, futex_bucket *hb, futex_key *key, futex_pi_state **ps) {
  futex_waiter *top = futex_top_waiter(hb, key);
  if (top) return attach_to_pi_state(uval, top->pi_state, ps);
  return attach_to_pi_owner(uval, key, ps);
}

// After waking up in a requeue-PI wait, bucket locked: a waiter still on
// the first futex leaves by itself.
int handle_early_requeue_pi_wakeup(futex_bucket *hb, futex_waiter *q, futex_key *key2, hrtimer_sleeper *timeout) {
  if (match_futex(&q->key, key2)) return 0;
  WARN_ON(q->bucket_lock_ref && &hb->lock != q->bucket_lock_ref);
  if (!plist_link_empty(&q->list)) {
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
  }
  if (timeout && !READ_ONCE(timeout->task)) return -ETIMEDOUT;
  if (signal_pending(current)) return -ERESTARTNOINTR;
  return -EWOULDBLOCK;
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
  if (requeue_pi) {
    if (uaddr1 == uaddr2) return -EINVAL;
    if (refill_pi_state_cache()) return -ENOMEM;
    // The first waiter takes the lock or is queued on it; nobody is woken.
    if (nr_wake != 1) return -EINVAL;
  }
  bool shared = flags & FLAGS_SHARED;
  for (;;) {
    futex_key key1{}, key2{};
    int ret = get_futex_key(uaddr1, shared, &key1, 0);
    if (unlikely(ret)) return ret;
    ret = get_futex_key(uaddr2, shared, &key2, requeue_pi ? 1 : 0);
    if (unlikely(ret)) {
      drop_futex_key_refs(&key1);
      return ret;
    }
    if (requeue_pi && match_futex(&key1, &key2)) {
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      return -EINVAL;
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
      futex_pi_state *pi_state = nullptr;
      if (!ret && requeue_pi && nr_requeue >= 0) {
        // Take the PI futex for the first waiter if it is free.
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue != 0);
        if (ret > 0) {
          task_count++;
          drop_count++;
          WARN_ON(pi_state);
          ret = lookup_pi_state(static_cast<u32>(ret), hb2, &key2, &pi_state);
        }
        if (ret == -EFAULT || ret == -EAGAIN) {
          double_unlock_hb(hb1, hb2);
          hb_waiters_dec(hb2);
          while (--drop_count >= 0) drop_futex_key_refs(&key1);
          drop_count = 0;
          if (ret == -EFAULT) {
            ret = fault_in_user_writeable(uaddr2);
            if (ret) break;
          } else {
            _cond_resched();
          }
          again = true;
          break;
        }
      }
      DEFINE_WAKE_Q(wake_q);
      if (!ret) {
        for (futex_waiter *w : plist_entries_safe(&hb1->chain, futex_waiter, list)) {
          if (task_count - nr_wake >= nr_requeue) break;
          if (!match_futex(&w->key, &key1)) continue;
          // The kinds of wait and requeue must agree.
          if ((requeue_pi && !w->pi_waiter_ref) || (!requeue_pi && w->pi_waiter_ref) || w->pi_state) {
            ret = -EINVAL;
            break;
          }
          if (++task_count <= nr_wake && !requeue_pi) {
            mark_wake_futex(&wake_q, w);
            continue;
          }
          if (requeue_pi) {
            if (!match_futex(w->pi_target_key, &key2)) {
              ret = -EINVAL;
              break;
            }
            atomic_inc(&pi_state->refcount);
            w->pi_state = pi_state;
            ret = rt_mutex_start_proxy_lock(&pi_state->proxy_mutex, w->pi_waiter_ref, w->task);
            if (ret == 1) {
              requeue_pi_wake_futex(w, &key2, hb2);
              drop_count++;
              ret = 0;
              continue;
            }
            if (ret) {
              // A deadlock: user space must sort it out.
              w->pi_state = nullptr;
              put_pi_state(pi_state);
              break;
            }
          }
          requeue_futex(w, hb1, hb2, &key2);
          drop_count++;
        }
      }
      put_pi_state(pi_state);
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

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned flags, u32 val, ktime *abs_time, u32 __user *uaddr2) {
  if (uaddr == uaddr2) return -EINVAL;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
  }
  rt_mutex_wait_entry rt_waiter;
  rt_mutex_init_waiter(&rt_waiter);
  futex_key key2{};
  futex_waiter q{};
  bool shared = flags & FLAGS_SHARED;
  int ret = get_futex_key(uaddr2, shared, &key2, 1);
  if (unlikely(ret)) {
    if (to) hrtimer_cancel(&to->timer);
    return ret;
  }
  q.bitset = FUTEX_BITSET_MATCH_ANY;
  q.pi_waiter_ref = &rt_waiter;
  q.pi_target_key = &key2;
  futex_bucket *hb;
  ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
  if (ret) {
    drop_futex_key_refs(&key2);
    if (to) hrtimer_cancel(&to->timer);
    return ret;
  }
  if (match_futex(&q.key, &key2)) {
    queue_unlock(hb);
    ret = -EINVAL;
  } else {
    futex_wait_queue_me(hb, &q, to);
    spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
    spin_unlock(&hb->lock);
    if (!ret) {
      if (!q.pi_waiter_ref) {
        // The requeue took the lock for us.
        if (q.pi_state) {
          spin_lock(q.bucket_lock_ref);
          if (q.pi_state->owner != current) {
            ret = fixup_pi_state_owner(uaddr2, &q, current);
            if (ret && rt_mutex_owner(&q.pi_state->proxy_mutex) == current)
              rt_mutex_unlock(&q.pi_state->proxy_mutex);
          }
          put_pi_state(q.pi_state);
          q.pi_state = nullptr;
          spin_unlock(q.bucket_lock_ref);
        }
      } else {
        // Queued on the rt_mutex by the requeue: wait for it there.
        rt_mutex *pi_mutex = &q.pi_state->proxy_mutex;
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
        spin_lock(q.bucket_lock_ref);
        int res = fixup_owner(uaddr2, &q, !ret);
        if (res) ret = res < 0 ? res : 0;
        if (ret && rt_mutex_owner(pi_mutex) == current) rt_mutex_unlock(pi_mutex);
        unqueue_me_pi(&q);
      }
      // Already moved to the second futex: cannot be restarted on the first.
      if (ret == -EINTR) ret = -EWOULDBLOCK;
    }
  }
  drop_futex_key_refs(&q.key);
  drop_futex_key_refs(&key2);
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

// --- Priority-inheritance lock and unlock ---

int futex_lock_pi(u32 __user *uaddr, unsigned flags, ktime *time, int trylock) {
  if (refill_pi_state_cache()) return -ENOMEM;
  hrtimer_sleeper timeout, *to = nullptr;
  if (time) {
    to = &timeout;
    hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires(&to->timer, *time);
  }
  futex_waiter q{};
  q.bitset = FUTEX_BITSET_MATCH_ANY;
  bool shared = flags & FLAGS_SHARED;
  int ret;
  bool rekey = true;
  for (;;) {
    if (rekey) {
      ret = get_futex_key(uaddr, shared, &q.key, 1);
      if (unlikely(ret)) break;
    }
    futex_bucket *hb = queue_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, false);
    if (ret) {
      queue_unlock(hb);
      if (ret == 1) {
        ret = 0;  // taken
      } else if (ret == -EFAULT) {
        ret = fault_in_user_writeable(uaddr);
        if (!ret) {
          rekey = shared;
          if (rekey) drop_futex_key_refs(&q.key);
          continue;
        }
      } else if (ret == -EAGAIN) {
        // The owner is exiting or the word changed: look again.
        drop_futex_key_refs(&q.key);
        _cond_resched();
        rekey = true;
        continue;
      }
      drop_futex_key_refs(&q.key);
      break;
    }

    // A state to wait on: queue and block on its rt_mutex.
    queue_me(&q, hb);
    WARN_ON(!q.pi_state);
    if (!trylock)
      ret = rt_mutex_timed_futex_lock(&q.pi_state->proxy_mutex, to);
    else
      ret = rt_mutex_trylock(&q.pi_state->proxy_mutex) ? 0 : -EWOULDBLOCK;
    spin_lock(q.bucket_lock_ref);
    int res = fixup_owner(uaddr, &q, !ret);
    if (res) ret = res < 0 ? res : 0;
    // Failed, yet the rt_mutex is ours: give it back.
    if (ret && rt_mutex_owner(&q.pi_state->proxy_mutex) == current) rt_mutex_unlock(&q.pi_state->proxy_mutex);
    unqueue_me_pi(&q);
    drop_futex_key_refs(&q.key);
    break;
  }
  if (to) hrtimer_cancel(&to->timer);
  // Never reported as interrupted: restarted after the handler.
  return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned flags) {
  u32 vpid = static_cast<u32>(task_pid_vnr(current));
  for (;;) {
    u32 uval;
    if (get_user(uval, uaddr)) return -EFAULT;
    if ((uval & FUTEX_WORD_TID_MASK) != vpid) return -EPERM;
    futex_key key{};
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 1);
    if (ret) return ret;
    futex_bucket *hb = hash_futex(&key);
    spin_lock(&hb->lock);
    futex_waiter *top = futex_top_waiter(hb, &key);
    if (top) {
      ret = wake_futex_pi(uaddr, uval, top, hb);
      if (!ret) {
        drop_futex_key_refs(&key);
        return 0;  // handed over
      }
    } else {
      // No kernel waiters: free it, owner-died and waiters bits included.
      u32 curval;
      ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, 0);
      if (!ret && curval != uval) ret = -EAGAIN;
    }
    spin_unlock(&hb->lock);
    drop_futex_key_refs(&key);
    if (ret == -EFAULT) {
      ret = fault_in_user_writeable(uaddr);
      if (ret) return ret;
      continue;
    }
    if (ret == -EAGAIN && top) continue;
    return ret;
  }
}

void exit_pi_state_list(task_struct *curr) {
  if (!futex_cmpxchg_enabled) return;
  list_link *head = &curr->pi_state_list;
  spin_lock_irq(&curr->pi_lock);
  while (!list_empty(head)) {
    list_link *next = head->next;
    futex_pi_state *pi_state = list_entry(next, futex_pi_state, list);
    futex_key key = pi_state->key;
    futex_bucket *hb = hash_futex(&key);
    spin_unlock_irq(&curr->pi_lock);
    spin_lock(&hb->lock);
    spin_lock_irq(&curr->pi_lock);
    // A waiter may have changed the list while no lock was held.
    if (head->next != next) {
      spin_unlock_irq(&curr->pi_lock);
      spin_unlock(&hb->lock);
      spin_lock_irq(&curr->pi_lock);
      continue;
    }
    WARN_ON(pi_state->owner != curr);
    WARN_ON(list_empty(&pi_state->list));
    list_del_init(&pi_state->list);
    pi_state->owner = nullptr;
    spin_unlock_irq(&curr->pi_lock);
    // The top waiter gets the lock and fixes the word.
    rt_mutex_unlock(&pi_state->proxy_mutex);
    spin_unlock(&hb->lock);
    spin_lock_irq(&curr->pi_lock);
  }
  spin_unlock_irq(&curr->pi_lock);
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
      return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_CMD_UNLOCK_PI:
      return futex_unlock_pi(uaddr, flags);
    case FUTEX_CMD_TRYLOCK_PI:
      return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_CMD_WAIT_REQUEUE_PI:
      return futex_wait_requeue_pi(uaddr, flags, val, timeout, uaddr2);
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
