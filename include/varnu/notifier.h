// Notifier chains: priority-ordered lists of callbacks that one subsystem
// calls to tell others about an event.
//
// PLACEHOLDER: the atomic and blocking chains only, as the panic and
// reboot code use them, with the names and result encoding of the real
// chains; the kernel-registries work replaces this file (raw and SRCU
// chains, the die chain, the boot-time rules).  Both kinds here take one
// spin lock for registration and walk without it; atomic unregistration
// does not wait for a grace period and blocking calls do not exclude
// registration.
#pragma once

#include <asm/barrier.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct notifier {
  int (*callback)(notifier *nb, unsigned long event, void *data);
  notifier *next;
  int priority;  // higher first
};

// Callback results: done, ok, and the stop bit.
enum : int {
  NOTIFY_DONE = 0x0000,
  NOTIFY_OK = 0x0001,
  NOTIFY_STOP_MASK = 0x8000,
  NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002,
  NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK,
};

struct atomic_notifier_chain {
  spinlock lock;
  notifier *head;
};
struct blocking_notifier_chain {
  spinlock lock;  // stands in for the reader-writer semaphore
  notifier *head;
};
#define ATOMIC_NOTIFIER_INIT(name) \
  { __SPIN_LOCK_UNLOCKED, nullptr }
#define BLOCKING_NOTIFIER_INIT(name) \
  { __SPIN_LOCK_UNLOCKED, nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) ::varnu::atomic_notifier_chain name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) ::varnu::blocking_notifier_chain name = BLOCKING_NOTIFIER_INIT(name)

int notifier_call_chain(notifier **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls);

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier *nb);
int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier *nb);
int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v);
int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *nb);
int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v);

// A chain result as an error number: 0, or 1 minus the value without the
// stop bit.
inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
inline int notifier_from_errno(int err) {
  if (err) return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
  return NOTIFY_OK;
}

}  // namespace varnu
