// PLACEHOLDER for the raw notifier chains and the die chain (kernel-registries
// work), as declared in <varnu/notifier.h>: priority-ordered insertion,
// removal and the walk that ends at a stop bit.  Raw chains take no lock;
// the die chain takes an interrupt-safe spin lock for registration and is
// walked without it, as exception context requires.
#include <asm/barrier.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

void link_by_priority(notifier **nl, notifier *n) {
  while (*nl && (*nl)->priority >= n->priority) nl = &(*nl)->next;
  n->next = *nl;
  smp_store_release(nl, n);  // walkers see the old or the complete new list
}

int unlink(notifier **nl, notifier *n) {
  for (; *nl; nl = &(*nl)->next) {
    if (*nl == n) {
      smp_store_release(nl, n->next);
      return 0;
    }
  }
  return -ENOENT;
}

int walk(notifier **nl, unsigned long val, void *v) {
  int ret = NOTIFY_DONE;
  for (notifier *nb = READ_ONCE(*nl); nb;) {
    notifier *next = READ_ONCE(nb->next);  // the callback may unregister itself
    ret = nb->callback(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}

DEFINE_SPINLOCK(die_chain_lock);
notifier *die_chain;

}  // namespace

int raw_notifier_chain_register(raw_notifier_chain *nh, notifier *n) {
  link_by_priority(&nh->head, n);
  return 0;
}

int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier *n) { return unlink(&nh->head, n); }

int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v) { return walk(&nh->head, val, v); }

int register_die_notifier(notifier *nb) {
  unsigned long flags = _raw_spin_lock_irqsave(&die_chain_lock);
  link_by_priority(&die_chain, nb);
  _raw_spin_unlock_irqrestore(&die_chain_lock, flags);
  return 0;
}

int unregister_die_notifier(notifier *nb) {
  unsigned long flags = _raw_spin_lock_irqsave(&die_chain_lock);
  int ret = unlink(&die_chain, nb);
  _raw_spin_unlock_irqrestore(&die_chain_lock, flags);
  return ret;
}

int notify_die(int val, const char *str, register_frame *regs, long err, int trap, int sig) {
  die_args args = {regs, str, err, trap, sig};
  return walk(&die_chain, static_cast<unsigned long>(val), &args);
}

}  // namespace varnu
