// Notifier chains.
//
// Insertion publishes a block only once its next pointer is set, and
// removal points the predecessor past the block, so a walker that runs
// concurrently with a change sees either the old or the new list.  Walkers
// of atomic and SRCU chains may still hold a removed block until a grace
// period has passed; unregistration waits for one before it returns, so the
// caller may free the block.
//
// Registration and removal on blocking and SRCU chains always take the
// chain's lock, also while the system is booting: booting lasts until the
// boot-only memory is freed, and by then the second CPU, the workers and
// the asynchronous boot calls already run and may register concurrently.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/rcupdate.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

int notifier_chain_register(notifier **nl, notifier *n) {
  while (*nl != nullptr) {
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

int notifier_chain_cond_register(notifier **nl, notifier *n) {
  while (*nl != nullptr) {
    if (*nl == n) return 0;
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

int notifier_chain_unregister(notifier **nl, notifier *n) {
  while (*nl != nullptr) {
    if (*nl == n) {
      rcu_assign_pointer(*nl, n->next);
      return 0;
    }
    nl = &(*nl)->next;
  }
  return -ENOENT;
}

}  // namespace

int notifier_call_chain(notifier **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  notifier *nb = rcu_dereference(*nl);
  while (nb != nullptr && nr_to_call != 0) {
    // The callback may unregister itself: read its successor first.
    notifier *next_nb = rcu_dereference(nb->next);
    ret = nb->callback(nb, val, v);
    if (nr_calls != nullptr) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next_nb;
    nr_to_call--;
  }
  return ret;
}

// --- Atomic chains --------------------------------------------------------

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  int ret = notifier_chain_register(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  return ret;
}

int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  int ret = notifier_chain_unregister(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  synchronize_sched();
  return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  rcu_read_unlock();
  return ret;
}

int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// --- Blocking chains ------------------------------------------------------

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *n) {
  down_write(&nh->sem);
  int ret = notifier_chain_register(&nh->head, n);
  up_write(&nh->sem);
  return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh, notifier *n) {
  down_write(&nh->sem);
  int ret = notifier_chain_cond_register(&nh->head, n);
  up_write(&nh->sem);
  return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *n) {
  down_write(&nh->sem);
  int ret = notifier_chain_unregister(&nh->head, n);
  up_write(&nh->sem);
  return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                                   int *nr_calls) {
  // An empty chain is not worth the semaphore; a racing registration may
  // be missed, as it could have come a moment later anyway.
  if (rcu_dereference(nh->head) == nullptr) return NOTIFY_DONE;
  down_read(&nh->sem);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  up_read(&nh->sem);
  return ret;
}

int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// --- Raw chains -----------------------------------------------------------

int raw_notifier_chain_register(raw_notifier_chain *nh, notifier *n) {
  return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier *n) {
  return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls) {
  return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// --- SRCU chains ----------------------------------------------------------

int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier *n) {
  mutex_lock(&nh->lock);
  int ret = notifier_chain_register(&nh->head, n);
  mutex_unlock(&nh->lock);
  return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier *n) {
  mutex_lock(&nh->lock);
  int ret = notifier_chain_unregister(&nh->head, n);
  mutex_unlock(&nh->lock);
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}

int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

void srcu_init_notifier_head(srcu_notifier_chain *nh) {
  __mutex_init(&nh->lock);
  if (init_srcu_struct(&nh->srcu) < 0) BUG();
  nh->head = nullptr;
}

// --- The die chain --------------------------------------------------------

ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(notifier *nb) {
  vmalloc_sync_all();
  return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(int val, const char *str, register_frame *regs, long err, int trap, int sig) {
  die_args args = {regs, str, err, trap, sig};
  return atomic_notifier_call_chain(&die_chain, static_cast<unsigned long>(val), &args);
}

}  // namespace varnu
