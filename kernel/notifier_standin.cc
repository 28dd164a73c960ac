// PLACEHOLDER for the notifier chains (kernel-registries work), as
// declared in <varnu/notifier.h>: priority-ordered insertion, removal and
// the walk with the stop bit; see the header for what is left out.
#include <asm/barrier.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>

namespace varnu {

namespace {

void chain_register(notifier **nl, notifier *n) {
  while (*nl && (*nl)->priority >= n->priority) nl = &(*nl)->next;
  n->next = *nl;
  smp_store_release(nl, n);  // walkers see the old or the complete new list
}

int chain_unregister(notifier **nl, notifier *n) {
  for (; *nl; nl = &(*nl)->next) {
    if (*nl == n) {
      smp_store_release(nl, n->next);
      return 0;
    }
  }
  return -ENOENT;
}

}  // namespace

int notifier_call_chain(notifier **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  notifier *nb = READ_ONCE(*nl);
  while (nb && nr_to_call) {
    // The callback may unregister itself.
    notifier *next_nb = READ_ONCE(nb->next);
    ret = nb->callback(nb, val, v);
    if (nr_calls) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next_nb;
    nr_to_call--;
  }
  return ret;
}

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  chain_register(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  return 0;
}

int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  int ret = chain_unregister(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  return ret;
}

int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v) {
  return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  chain_register(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  return 0;
}

int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *n) {
  unsigned long flags;
  spin_lock_irqsave(&nh->lock, flags);
  int ret = chain_unregister(&nh->head, n);
  spin_unlock_irqrestore(&nh->lock, flags);
  return ret;
}

int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v) {
  if (!READ_ONCE(nh->head)) return NOTIFY_DONE;
  return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

}  // namespace varnu
