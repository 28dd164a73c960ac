// PLACEHOLDER for the blocking notifier chain of the kernel-registries
// issue (include/varnu/notifier.h there needs the sleeping locks, which
// are not built yet).  Only what the cryptographic API's chain uses, with
// the same names and meanings, so that switching to the real header is a
// one-line change: replace this include with <varnu/notifier.h> and delete
// this file and crypto/notifier_placeholder.cc.  Registration is not
// locked: callers are serialised (boot and the single-task host tests).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct notifier;
using notifier_fn_t = int (*)(notifier *nb, unsigned long action, void *data);

struct notifier {
  notifier_fn_t notifier_call;
  notifier *next;
  int priority;
};

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

struct blocking_notifier_chain {
  notifier *head;
};

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *nb);
int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v);

}  // namespace varnu
