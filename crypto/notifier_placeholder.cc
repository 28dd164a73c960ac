// PLACEHOLDER for the blocking notifier chain (kernel-registries issue);
// see include/varnu/crypto/notifier_placeholder.h.
#include <varnu/crypto/notifier_placeholder.h>
#include <varnu/errno.h>

namespace varnu {

// Inserts n before the first entry of strictly lower priority, so the chain stays in descending
// priority order and equal priorities keep the order they registered in. Registering the same
// notifier twice returns -EEXIST.
int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *n) {
  notifier **nl = &nh->head;
  while (*nl != nullptr) {
    if (*nl == n) return -EEXIST;
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  *nl = n;
  return 0;
}

int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *n) {
  for (notifier **nl = &nh->head; *nl != nullptr; nl = &(*nl)->next) {
    if (*nl == n) {
      *nl = n->next;
      return 0;
    }
  }
  return -ENOENT;
}

int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v) {
  int ret = NOTIFY_DONE;
  for (notifier *nb = nh->head; nb != nullptr;) {
    // The next pointer is saved before the call, so a callback that unlinks itself does not break
    // the walk. An empty chain returns NOTIFY_DONE.
    notifier *next = nb->next;
    ret = nb->notifier_call(nb, val, v);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}

}  // namespace varnu
