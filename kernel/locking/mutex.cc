// Mutexes and wound/wait mutexes: the lock-word fast paths and the one
// slow-path algorithm they hand over to.
// Wait entries live on the sleeper's stack and are always unlinked before
// the sleeper returns; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/ww_mutex.h>

namespace varnu {

namespace {

__always_inline unsigned long task_word(task_struct *t) { return reinterpret_cast<unsigned long>(t); }

// Atomically ORs bits into the lock word.
__always_inline void owner_or(mutex *lock, unsigned long bits) {
  unsigned long old = READ_ONCE(lock->owner);
  for (;;) {
    unsigned long seen = cmpxchg(&lock->owner, old, old | bits);
    if (seen == old) return;
    old = seen;
  }
}

// Atomically clears bits of the lock word.
__always_inline void owner_andnot(mutex *lock, unsigned long bits) {
  unsigned long old = READ_ONCE(lock->owner);
  for (;;) {
    unsigned long seen = cmpxchg(&lock->owner, old, old & ~bits);
    if (seen == old) return;
    old = seen;
  }
}

// The trylock step.  `head`: the caller is the head waiter and asked for a
// hand-off (a successful take then clears MUTEX_HANDOFF).  `queued`: the
// caller sits on the wait list, so a lock word naming it means the mutex
// was handed to it.
//
// The hand-off goes to whichever entry is first on the list at unlock
// time, which need not have raised its head flag yet (the head it replaced
// left on a signal or a back-off).  Such a waiter must recognise the
// hand-off too, or it could leave on a signal while owning the mutex and
// nobody would ever release it; so every queued waiter accepts one.
bool mutex_trylock_step(mutex *lock, bool head, bool queued) {
  task_struct *cur = current;
  unsigned long owner = READ_ONCE(lock->owner);
  for (;;) {
    unsigned long task = owner & ~MUTEX_FLAGS;
    if (task) {
      if ((head || queued) && task == task_word(cur)) {
        smp_mb();
        return true;
      }
      return false;
    }
    unsigned long nv = task_word(cur) | (owner & MUTEX_FLAGS);
    if (head) nv &= ~MUTEX_HANDOFF;
    unsigned long seen = cmpxchg(&lock->owner, owner, nv);
    if (seen == owner) return true;
    owner = seen;
  }
}

__always_inline bool mutex_trylock_fast(mutex *lock) {
  return cmpxchg(&lock->owner, 0ul, task_word(current)) == 0;
}

__always_inline bool mutex_unlock_fast(mutex *lock) {
  unsigned long cur = task_word(current);
  return cmpxchg(&lock->owner, cur, 0ul) == cur;
}

__always_inline ww_mutex *to_ww(mutex *lock) { return container_of(lock, ww_mutex, base); }

// Wakes every task on the wait list (waiters_lock held): each one
// re-evaluates its own stamp rule against the new holder context.
void ww_wake_all_waiters(mutex *lock) {
  for (mutex_wait_entry *w : list_entries(&lock->waiters_list, mutex_wait_entry, list)) wake_up_process(w->task);
}

// The holder-context bookkeeping after a ww mutex was taken.  `queued`:
// taken in the slow path after queueing (waiters_lock held, wake every
// remaining waiter).  Otherwise the waking is done only when waiters are
// flagged, taking waiters_lock for it unless `locked` says it is held.
void ww_acquired(mutex *lock, ww_context *ctx, bool queued, bool locked) {
  ww_mutex *ww = to_ww(lock);
  ctx->acquired++;
  WRITE_ONCE(ww->ctx, ctx);
  if (queued) {
    ww_wake_all_waiters(lock);
    return;
  }
  smp_mb();  // the context is visible before the flag is tested
  if (!(READ_ONCE(lock->owner) & MUTEX_HAS_WAITERS)) return;
  if (!locked) spin_lock(&lock->waiters_lock);
  ww_wake_all_waiters(lock);
  if (!locked) spin_unlock(&lock->waiters_lock);
}

// The context must back off: it holds ww mutexes already and the holder's
// context is older, or as old with a lower address.
bool ww_must_back_off(mutex *lock, ww_context *ctx) {
  if (ctx->acquired == 0) return false;
  ww_context *holder = READ_ONCE(to_ww(lock)->ctx);
  if (!holder) return false;
  s32 diff = static_cast<s32>(ctx->stamp - holder->stamp);
  if (diff < 0) return false;
  return ctx->stamp != holder->stamp || holder < ctx;
}

// The slow path: sleep state, signal test (derived from the state) and an
// optional context.
__always_inline int mutex_lock_common(mutex *lock, long state, ww_context *ctx) {
  if (ctx && READ_ONCE(to_ww(lock)->ctx) == ctx) return -EALREADY;

  if (mutex_trylock_step(lock, false, false)) {
    if (ctx) ww_acquired(lock, ctx, false, false);
    return 0;
  }

  spin_lock(&lock->waiters_lock);
  if (mutex_trylock_step(lock, false, false)) {
    if (ctx) ww_acquired(lock, ctx, false, true);
    spin_unlock(&lock->waiters_lock);
    return 0;
  }

  task_struct *task = current;
  mutex_wait_entry waiter;
  waiter.task = task;
  list_add_tail(&waiter.list, &lock->waiters_list);
  if (lock->waiters_list.next == &waiter.list && waiter.list.next == &lock->waiters_list)
    owner_or(lock, MUTEX_HAS_WAITERS);

  set_current_state(state);
  bool head = false;
  int ret = 0;
  for (;;) {
    // waiters_lock held here.
    if (mutex_trylock_step(lock, head, true)) break;
    if (signal_pending_state(state, task)) {
      ret = -EINTR;
      goto fail;
    }
    if (ctx && ww_must_back_off(lock, ctx)) {
      ret = -EDEADLK;
      goto fail;
    }
    spin_unlock(&lock->waiters_lock);
    schedule_preempt_disabled();

    if (!head && READ_ONCE(lock->waiters_list.next) == &waiter.list) {
      head = true;
      owner_or(lock, MUTEX_HANDOFF);
    }
    // State first, then the lock word: an unlock either is seen now or
    // its wake-up makes the next schedule return at once.
    set_current_state(state);
    if (mutex_trylock_step(lock, head, true)) {
      spin_lock(&lock->waiters_lock);
      break;
    }
    spin_lock(&lock->waiters_lock);
  }

  // Acquired, waiters_lock held.
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  if (list_empty(&lock->waiters_list)) owner_andnot(lock, MUTEX_FLAGS);
  if (ctx) ww_acquired(lock, ctx, true, true);
  spin_unlock(&lock->waiters_lock);
  return 0;

fail:
  // The flags stay as they are: an unlock that finds the list empty simply
  // wakes nobody.
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  spin_unlock(&lock->waiters_lock);
  return ret;
}

}  // namespace

void __mutex_init(mutex *lock, const char *, void *) {
  WRITE_ONCE(lock->owner, 0ul);
  spin_lock_init(&lock->waiters_lock);
  list_init(&lock->waiters_list);
}

__sched void __mutex_lock_slowpath(mutex *lock) { mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }

__sched int __mutex_lock_interruptible_slowpath(mutex *lock) {
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

__sched int __mutex_lock_killable_slowpath(mutex *lock) { return mutex_lock_common(lock, TASK_KILLABLE, nullptr); }

__sched int __ww_mutex_lock_slowpath(ww_mutex *lock, ww_context *ctx) {
  return mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

__sched int __ww_mutex_lock_interruptible_slowpath(ww_mutex *lock, ww_context *ctx) {
  return mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

__sched void mutex_lock(mutex *lock) {
  if (likely(mutex_trylock_fast(lock))) return;
  __mutex_lock_slowpath(lock);
}

__sched int mutex_lock_interruptible(mutex *lock) {
  if (likely(mutex_trylock_fast(lock))) return 0;
  return __mutex_lock_interruptible_slowpath(lock);
}

__sched int mutex_lock_killable(mutex *lock) {
  if (likely(mutex_trylock_fast(lock))) return 0;
  return __mutex_lock_killable_slowpath(lock);
}

int mutex_trylock(mutex *lock) { return mutex_trylock_step(lock, false, false) ? 1 : 0; }

__sched void __mutex_unlock_slowpath(mutex *lock) {
  DEFINE_WAKE_Q(wake_q);
  unsigned long owner = READ_ONCE(lock->owner);
  for (;;) {
    if (owner & MUTEX_HANDOFF) break;
    // Free the lock before looking at the waiters, so that a contender can
    // take it without waiting for the wake-up.
    unsigned long seen = cmpxchg(&lock->owner, owner, owner & MUTEX_FLAGS);
    if (seen == owner) {
      if (!(owner & MUTEX_HAS_WAITERS)) return;
      break;
    }
    owner = seen;
  }

  spin_lock(&lock->waiters_lock);
  task_struct *next = nullptr;
  if (!list_empty(&lock->waiters_list)) {
    next = list_first_entry(&lock->waiters_list, mutex_wait_entry, list)->task;
    wake_q_add(&wake_q, next);
  }
  if (owner & MUTEX_HANDOFF) {
    // Pass the lock straight to the head waiter; it is never free.
    unsigned long old = READ_ONCE(lock->owner);
    for (;;) {
      unsigned long nv = task_word(next) | (old & MUTEX_HAS_WAITERS);
      unsigned long seen = cmpxchg(&lock->owner, old, nv);
      if (seen == old) break;
      old = seen;
    }
  }
  spin_unlock(&lock->waiters_lock);
  wake_up_q(&wake_q);
}

__sched void mutex_unlock(mutex *lock) {
  if (likely(mutex_unlock_fast(lock))) return;
  __mutex_unlock_slowpath(lock);
}

__sched int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) {
  int v = atomic_read(cnt);
  while (v != 1) {
    int seen = atomic_cmpxchg(cnt, v, v - 1);
    if (seen == v) return 0;
    v = seen;
  }
  mutex_lock(lock);
  if (atomic_dec_return(cnt) == 0) return 1;
  mutex_unlock(lock);
  return 0;
}

__sched int __ww_mutex_lock(ww_mutex *lock, ww_context *ctx) {
  if (likely(mutex_trylock_fast(&lock->base))) {
    ww_acquired(&lock->base, ctx, false, false);
    return 0;
  }
  return __ww_mutex_lock_slowpath(lock, ctx);
}

__sched int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_context *ctx) {
  if (likely(mutex_trylock_fast(&lock->base))) {
    ww_acquired(&lock->base, ctx, false, false);
    return 0;
  }
  return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

__sched void ww_mutex_unlock(ww_mutex *lock) {
  ww_context *ctx = READ_ONCE(lock->ctx);
  if (ctx) {
    if (ctx->acquired > 0) ctx->acquired--;
    WRITE_ONCE(lock->ctx, nullptr);
  }
  mutex_unlock(&lock->base);
}

}  // namespace varnu
