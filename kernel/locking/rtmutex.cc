// Priority-inheritance mutexes.  Waiters sit in a tree per lock, in
// priority order (deadline tasks by deadline); the top waiter of each lock
// a task owns also sits in that task's own tree, whose first entry gives
// the priority the owner must run at.  When a waiter's priority reaches an
// owner that is itself blocked, the chain walk carries the change along
// the chain of owners, one lock and one task at a time, and finds cycles
// on the way.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rtmutex.h>
#include <varnu/sched.h>

namespace varnu {

int max_lock_depth = 1024;

namespace {

// The place its warnings report.
constexpr const char *RTMUTEX_SOURCE = "kernel/locking/rtmutex";

enum class chainwalk {
  minimal,  // only as far as priorities change
  full,     // the whole chain, for deadlock detection
};

bool owner_cmpxchg(rt_mutex *lock, unsigned long old, unsigned long nv) {
  return cmpxchg(&lock->owner, old, nv) == old;
}

unsigned long task_word(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner) {
  unsigned long v = task_word(owner);
  if (rt_mutex_has_waiters(lock)) v |= RT_WAITERS_FLAG;
  WRITE_ONCE(lock->owner, v);
}

// No fast-path release can succeed once the flag is set.
void mark_rt_mutex_waiters(rt_mutex *lock) {
  unsigned long old = READ_ONCE(lock->owner);
  while (!(old & RT_WAITERS_FLAG)) {
    unsigned long seen = cmpxchg(&lock->owner, old, old | RT_WAITERS_FLAG);
    if (seen == old) break;
    old = seen;
  }
}

void fixup_rt_mutex_waiters(rt_mutex *lock) {
  if (!rt_mutex_has_waiters(lock)) WRITE_ONCE(lock->owner, lock->owner & ~RT_WAITERS_FLAG);
}

rt_mutex_wait_entry *rt_mutex_top_waiter(rt_mutex *lock) {
  return lock->first_waiter ? rb_entry(lock->first_waiter, rt_mutex_wait_entry, tree_entry) : nullptr;
}

bool task_has_pi_waiters(const task_struct *p) { return !rb_empty_root(&p->pi_waiter_tree); }

rt_mutex_wait_entry *task_top_pi_waiter(task_struct *p) {
  return p->pi_first_waiter ? rb_entry(p->pi_first_waiter, rt_mutex_wait_entry, pi_tree_entry) : nullptr;
}

rt_mutex *task_blocked_on_lock(task_struct *p) { return p->pi_blocked_waiter ? p->pi_blocked_waiter->lock : nullptr; }

// The waiter order: lower priority value first; deadline tasks by
// deadline; among equals, arrival order.
bool rt_mutex_waiter_less(const rt_mutex_wait_entry *a, const rt_mutex_wait_entry *b) {
  if (a->prio < b->prio) return true;
  if (dl_prio(a->prio)) return static_cast<s64>(a->task->dl.deadline - b->task->dl.deadline) < 0;
  return false;
}

// Inserts by the waiter order; `first` becomes the entry when it went left
// all the way down.
template <typename EntryOf>
void tree_insert(rbtree_root *root, rbtree_node **first, rbtree_node *node, const rt_mutex_wait_entry *w,
                 EntryOf entry_of) {
  rbtree_node **link = &root->node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (rt_mutex_waiter_less(w, entry_of(parent))) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) *first = node;
  rb_link_node(node, parent, link);
  rb_insert_color(node, root);
}

void tree_erase(rbtree_root *root, rbtree_node **first, rbtree_node *node) {
  if (rb_empty_node(node)) return;
  if (*first == node) *first = rb_next(node);
  rb_erase(node, root);
  rb_clear_node(node);
}

void rt_mutex_enqueue(rt_mutex *lock, rt_mutex_wait_entry *w) {
  tree_insert(&lock->waiter_tree, &lock->first_waiter, &w->tree_entry, w,
              [](rbtree_node *n) { return rb_entry(n, rt_mutex_wait_entry, tree_entry); });
}
void rt_mutex_dequeue(rt_mutex *lock, rt_mutex_wait_entry *w) {
  tree_erase(&lock->waiter_tree, &lock->first_waiter, &w->tree_entry);
}
void rt_mutex_enqueue_pi(task_struct *p, rt_mutex_wait_entry *w) {
  tree_insert(&p->pi_waiter_tree, &p->pi_first_waiter, &w->pi_tree_entry, w,
              [](rbtree_node *n) { return rb_entry(n, rt_mutex_wait_entry, pi_tree_entry); });
}
void rt_mutex_dequeue_pi(task_struct *p, rt_mutex_wait_entry *w) {
  tree_erase(&p->pi_waiter_tree, &p->pi_first_waiter, &w->pi_tree_entry);
}

// With p's pi_lock held.
void __rt_mutex_adjust_prio(task_struct *p) {
  int prio = rt_mutex_getprio(p);
  if (p->prio != prio || dl_prio(prio)) rt_mutex_setprio(p, prio);
}

// With waiters_lock held.  A task without an entry takes a free lock from
// queued waiters only when it is more urgent than all of them.
int try_to_take_rt_mutex(rt_mutex *lock, task_struct *task, rt_mutex_wait_entry *waiter) {
  mark_rt_mutex_waiters(lock);
  if (rt_mutex_owner(lock)) return 0;
  if (waiter) {
    if (waiter != rt_mutex_top_waiter(lock)) return 0;
    rt_mutex_dequeue(lock, waiter);
  } else if (rt_mutex_has_waiters(lock)) {
    if (!(task->prio < rt_mutex_top_waiter(lock)->prio)) return 0;
  } else {
    goto takeit;
  }
  spin_lock(&task->pi_lock);
  task->pi_blocked_waiter = nullptr;
  if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
  spin_unlock(&task->pi_lock);
takeit:
  rt_mutex_set_owner(lock, task);
  return 1;
}

int rt_mutex_adjust_prio_chain(task_struct *task, chainwalk chwalk, rt_mutex *orig_lock, rt_mutex *next_lock,
                               rt_mutex_wait_entry *orig_waiter, task_struct *top_task);

// With waiters_lock held (interrupts off); may drop it for the chain walk.
int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task, chainwalk chwalk) {
  task_struct *owner = rt_mutex_owner(lock);
  if (owner == task) return -EDEADLK;

  spin_lock(&task->pi_lock);
  __rt_mutex_adjust_prio(task);
  waiter->task = task;
  waiter->lock = lock;
  waiter->prio = task->prio;
  rt_mutex_wait_entry *top_waiter = rt_mutex_has_waiters(lock) ? rt_mutex_top_waiter(lock) : waiter;
  rt_mutex_enqueue(lock, waiter);
  task->pi_blocked_waiter = waiter;
  spin_unlock(&task->pi_lock);

  if (!owner) return 0;

  bool walk = false;
  spin_lock(&owner->pi_lock);
  if (waiter == rt_mutex_top_waiter(lock)) {
    rt_mutex_dequeue_pi(owner, top_waiter);
    rt_mutex_enqueue_pi(owner, waiter);
    __rt_mutex_adjust_prio(owner);
    if (owner->pi_blocked_waiter) walk = true;
  } else if (chwalk == chainwalk::full) {
    walk = true;
  }
  rt_mutex *next_lock = task_blocked_on_lock(owner);
  spin_unlock(&owner->pi_lock);

  if (!walk || !next_lock) return 0;
  get_task_struct(owner);
  spin_unlock_irq(&lock->waiters_lock);
  int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
  spin_lock_irq(&lock->waiters_lock);
  return res;
}

// The caller holds a reference on task and no locks; the walk drops it.
int rt_mutex_adjust_prio_chain(task_struct *task, chainwalk chwalk, rt_mutex *orig_lock, rt_mutex *next_lock,
                               rt_mutex_wait_entry *orig_waiter, task_struct *top_task) {
  // The limit the message was last printed for.
  static bool printed;
  static int prev_max;
  const bool detect = chwalk == chainwalk::full;
  bool requeue = true;
  rt_mutex_wait_entry *top_waiter = orig_waiter;
  int depth = 0;
  int ret = 0;
  rt_mutex_wait_entry *waiter;
  rt_mutex *lock;

again:
  if (++depth > max_lock_depth) {
    if (!printed || prev_max != max_lock_depth) {
      printed = true;
      prev_max = max_lock_depth;
      printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
             top_task->pid);
    }
    put_task_struct(task);
    return -EDEADLK;
  }
retry:
  spin_lock_irq(&task->pi_lock);
  waiter = task->pi_blocked_waiter;
  // The end of the chain, or the chain changed while no lock was held.
  if (!waiter) goto out_unlock_pi;
  if (orig_waiter && !rt_mutex_owner(orig_lock)) goto out_unlock_pi;
  if (next_lock != waiter->lock) goto out_unlock_pi;
  if (top_waiter) {
    if (!task_has_pi_waiters(task)) goto out_unlock_pi;
    if (top_waiter != task_top_pi_waiter(task)) {
      if (!detect) goto out_unlock_pi;
      requeue = false;
    }
  }
  if (waiter->prio == task->prio) {
    if (!detect) goto out_unlock_pi;
    requeue = false;
  }

  lock = waiter->lock;
  // Against the lock order: only try, and back off.
  if (!spin_trylock(&lock->waiters_lock)) {
    spin_unlock_irq(&task->pi_lock);
    cpu_relax();
    goto retry;
  }
  if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
    spin_unlock(&lock->waiters_lock);
    ret = -EDEADLK;
    goto out_unlock_pi;
  }

  if (!requeue) {
    // Detection only: follow the chain without changing anything.
    spin_unlock(&task->pi_lock);
    put_task_struct(task);
    if (!rt_mutex_owner(lock)) {
      spin_unlock_irq(&lock->waiters_lock);
      return 0;
    }
    task = rt_mutex_owner(lock);
    get_task_struct(task);
    spin_lock(&task->pi_lock);
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    spin_unlock(&task->pi_lock);
    spin_unlock_irq(&lock->waiters_lock);
    if (!next_lock) goto out_put_task;
    goto again;
  }

  {
    rt_mutex_wait_entry *prerequeue_top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue(lock, waiter);
    waiter->prio = task->prio;
    rt_mutex_enqueue(lock, waiter);
    spin_unlock(&task->pi_lock);
    put_task_struct(task);

    if (!rt_mutex_owner(lock)) {
      // Between owners: a new top waiter may take it now.
      if (prerequeue_top_waiter != rt_mutex_top_waiter(lock)) wake_up_process(rt_mutex_top_waiter(lock)->task);
      spin_unlock_irq(&lock->waiters_lock);
      return 0;
    }

    task = rt_mutex_owner(lock);
    get_task_struct(task);
    spin_lock(&task->pi_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
      // The entry became the top waiter: boost the owner.
      rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
      rt_mutex_enqueue_pi(task, waiter);
      __rt_mutex_adjust_prio(task);
    } else if (prerequeue_top_waiter == waiter) {
      // It lost first place: the new top waiter stands for the lock.
      rt_mutex_dequeue_pi(task, waiter);
      waiter = rt_mutex_top_waiter(lock);
      rt_mutex_enqueue_pi(task, waiter);
      __rt_mutex_adjust_prio(task);
    }
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    spin_unlock(&task->pi_lock);
    spin_unlock_irq(&lock->waiters_lock);

    if (!next_lock) goto out_put_task;
    if (!detect && waiter != top_waiter) goto out_put_task;
    goto again;
  }

out_unlock_pi:
  spin_unlock_irq(&task->pi_lock);
out_put_task:
  put_task_struct(task);
  return ret;
}

// With waiters_lock held: a waiter gives up.
void remove_waiter(rt_mutex *lock, rt_mutex_wait_entry *waiter) {
  bool is_top = waiter == rt_mutex_top_waiter(lock);
  task_struct *owner = rt_mutex_owner(lock);
  task_struct *task = waiter->task ? waiter->task : current;

  spin_lock(&task->pi_lock);
  rt_mutex_dequeue(lock, waiter);
  task->pi_blocked_waiter = nullptr;
  spin_unlock(&task->pi_lock);

  if (!owner || !is_top) return;

  spin_lock(&owner->pi_lock);
  rt_mutex_dequeue_pi(owner, waiter);
  if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
  __rt_mutex_adjust_prio(owner);
  rt_mutex *next_lock = task_blocked_on_lock(owner);
  spin_unlock(&owner->pi_lock);

  if (!next_lock) return;
  get_task_struct(owner);
  spin_unlock_irq(&lock->waiters_lock);
  rt_mutex_adjust_prio_chain(owner, chainwalk::minimal, lock, next_lock, nullptr, current);
  spin_lock_irq(&lock->waiters_lock);
}

// With waiters_lock held (interrupts off) and the entry queued.
int __rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout, rt_mutex_wait_entry *waiter) {
  int ret = 0;
  for (;;) {
    if (try_to_take_rt_mutex(lock, current, waiter)) break;
    if (state == TASK_INTERRUPTIBLE) {
      if (signal_pending(current)) ret = -EINTR;
      if (timeout && !READ_ONCE(timeout->task)) ret = -ETIMEDOUT;
      if (ret) break;
    }
    spin_unlock_irq(&lock->waiters_lock);
    schedule();
    spin_lock_irq(&lock->waiters_lock);
    set_current_state(state);
  }
  __set_current_state(TASK_RUNNING);
  return ret;
}

// A lock-order error of the caller can never resolve: the task sleeps for
// good.  The lock is released first, so that its other users go on.
[[noreturn]] void rt_mutex_park_deadlocked(rt_mutex *lock, unsigned long flags) {
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  __warn_printf(RTMUTEX_SOURCE, __LINE__, __builtin_return_address(0), "rtmutex deadlock detected\n");
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
}

int rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout, chainwalk chwalk) {
  rt_mutex_wait_entry waiter;
  rt_mutex_init_waiter(&waiter);
  unsigned long flags;
  spin_lock_irqsave(&lock->waiters_lock, flags);
  if (try_to_take_rt_mutex(lock, current, nullptr)) {
    spin_unlock_irqrestore(&lock->waiters_lock, flags);
    return 0;
  }
  set_current_state(state);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  int ret = task_blocks_on_rt_mutex(lock, &waiter, current, chwalk);
  if (!ret) ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
  if (unlikely(ret)) {
    __set_current_state(TASK_RUNNING);
    if (rt_mutex_has_waiters(lock)) remove_waiter(lock, &waiter);
    if (ret == -EDEADLK && chwalk == chainwalk::minimal) {
      fixup_rt_mutex_waiters(lock);
      rt_mutex_park_deadlocked(lock, flags);
    }
  }
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

int rt_mutex_fastlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout) {
  if (owner_cmpxchg(lock, 0, task_word(current))) return 0;
  return rt_mutex_slowlock(lock, state, timeout, chainwalk::minimal);
}

// Under waiters_lock with waiters: the top waiter leaves the releaser's
// tree and is queued for waking; the lock stays flagged with no owner, so
// every newcomer goes through the slow path.
void mark_wakeup_next_waiter(wake_q_head *wake_q, rt_mutex *lock) {
  spin_lock(&current->pi_lock);
  rt_mutex_wait_entry *waiter = rt_mutex_top_waiter(lock);
  rt_mutex_dequeue_pi(current, waiter);
  WRITE_ONCE(lock->owner, RT_WAITERS_FLAG);
  spin_unlock(&current->pi_lock);
  wake_q_add(wake_q, waiter->task);
}

// Whether the caller must drop its boost.
bool rt_mutex_slowunlock(rt_mutex *lock, wake_q_head *wake_q) {
  unsigned long flags;
  spin_lock_irqsave(&lock->waiters_lock, flags);
  while (!rt_mutex_has_waiters(lock)) {
    // The word becomes 0 only by the exchange after the lock is dropped: a
    // waiter that queued meanwhile set the flag again and makes it fail.
    unsigned long owner = READ_ONCE(lock->owner) & ~RT_WAITERS_FLAG;
    WRITE_ONCE(lock->owner, owner);
    spin_unlock_irqrestore(&lock->waiters_lock, flags);
    if (owner_cmpxchg(lock, owner, 0)) return false;
    spin_lock_irqsave(&lock->waiters_lock, flags);
  }
  mark_wakeup_next_waiter(wake_q, lock);
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  return true;
}

}  // namespace

// ---- Tasks and the scheduler's queries ------------------------------------------------

void rt_mutex_init_task(task_struct *p) {
  p->pi_waiter_tree.node = nullptr;
  p->pi_first_waiter = nullptr;
  p->pi_blocked_waiter = nullptr;
}

int rt_mutex_getprio(task_struct *task) {
  if (!task_has_pi_waiters(task)) return task->base_prio;
  int top = task_top_pi_waiter(task)->prio;
  return top < task->base_prio ? top : task->base_prio;
}

int rt_mutex_get_effective_prio(task_struct *task, int newprio) {
  task_struct *top = rt_mutex_get_top_task(task);
  if (!top) return newprio;
  return top->prio < newprio ? top->prio : newprio;
}

task_struct *rt_mutex_get_top_task(task_struct *task) {
  rt_mutex_wait_entry *w = task_top_pi_waiter(task);
  return w ? w->task : nullptr;
}

void rt_mutex_adjust_prio(task_struct *task) {
  unsigned long flags;
  spin_lock_irqsave(&task->pi_lock, flags);
  __rt_mutex_adjust_prio(task);
  spin_unlock_irqrestore(&task->pi_lock, flags);
}

void rt_mutex_adjust_pi(task_struct *task) {
  unsigned long flags;
  spin_lock_irqsave(&task->pi_lock, flags);
  rt_mutex_wait_entry *waiter = task->pi_blocked_waiter;
  if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio))) {
    spin_unlock_irqrestore(&task->pi_lock, flags);
    return;
  }
  rt_mutex *next_lock = waiter->lock;
  spin_unlock_irqrestore(&task->pi_lock, flags);
  get_task_struct(task);
  rt_mutex_adjust_prio_chain(task, chainwalk::minimal, nullptr, next_lock, nullptr, task);
}

// ---- The lock ------------------------------------------------------------------------------

void __rt_mutex_init(rt_mutex *lock, const char *) {
  spin_lock_init(&lock->waiters_lock);
  lock->waiter_tree.node = nullptr;
  lock->first_waiter = nullptr;
  lock->owner = 0;
}

void rt_mutex_destroy(rt_mutex *lock) {
  if (READ_ONCE(lock->owner)) __warn(RTMUTEX_SOURCE, __LINE__, __builtin_return_address(0));
}

void rt_mutex_lock(rt_mutex *lock) { rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE, nullptr); }

int rt_mutex_lock_interruptible(rt_mutex *lock) { return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, nullptr); }

int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout) {
  return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, timeout);
}

int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleeper *timeout) {
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, chainwalk::full);
}

int rt_mutex_trylock(rt_mutex *lock) {
  static bool warned;
  if (in_irq() || in_nmi() || in_serving_softirq()) {
    if (!warned) {
      warned = true;
      __warn(RTMUTEX_SOURCE, __LINE__, __builtin_return_address(0));
    }
    return 0;
  }
  if (owner_cmpxchg(lock, 0, task_word(current))) return 1;
  if (rt_mutex_owner(lock)) return 0;
  unsigned long flags;
  spin_lock_irqsave(&lock->waiters_lock, flags);
  int ret = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  return ret;
}

void rt_mutex_unlock(rt_mutex *lock) {
  if (owner_cmpxchg(lock, task_word(current), 0)) return;
  DEFINE_WAKE_Q(wake_q);
  bool deboost = rt_mutex_slowunlock(lock, &wake_q);
  wake_up_q(&wake_q);
  // The boost lasts until the waiter has been woken.
  if (deboost) rt_mutex_adjust_prio(current);
}

bool rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wqh) {
  if (owner_cmpxchg(lock, task_word(current), 0)) return false;
  return rt_mutex_slowunlock(lock, wqh);
}

task_struct *rt_mutex_next_owner(rt_mutex *lock) {
  rt_mutex_wait_entry *w = rt_mutex_top_waiter(lock);
  return w ? w->task : nullptr;
}

// ---- Proxy operations ------------------------------------------------------------------------

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner) {
  __rt_mutex_init(lock, nullptr);
  lock->owner = task_word(proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *) {
  WRITE_ONCE(lock->owner, rt_mutex_has_waiters(lock) ? RT_WAITERS_FLAG : 0ul);
}

int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task) {
  spin_lock_irq(&lock->waiters_lock);
  if (try_to_take_rt_mutex(lock, task, nullptr)) {
    spin_unlock_irq(&lock->waiters_lock);
    return 1;
  }
  int ret = task_blocks_on_rt_mutex(lock, waiter, task, chainwalk::full);
  // The owner left meanwhile: the waiter sorts it out when it runs.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (unlikely(ret)) remove_waiter(lock, waiter);
  spin_unlock_irq(&lock->waiters_lock);
  return ret;
}

int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_wait_entry *waiter) {
  spin_lock_irq(&lock->waiters_lock);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
  if (unlikely(ret)) remove_waiter(lock, waiter);
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irq(&lock->waiters_lock);
  return ret;
}

}  // namespace varnu
