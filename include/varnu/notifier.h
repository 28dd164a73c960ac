// Notifier chains: priority-ordered lists of callback blocks that one
// subsystem calls to tell others about an event.  The owner calls every
// block in order with an event number and a data pointer; a callback can
// stop the walk by setting the stop bit in its result.  Four kinds differ in
// how registration is serialised and where the chain may be called:
//   atomic   - spin lock for changes; callable anywhere (callbacks must not
//              sleep); removal waits for an RCU-sched grace period
//   blocking - rw semaphore; process context; callbacks may sleep
//   raw      - no locking at all; the owner serialises
//   srcu     - mutex for changes; callers walk under the chain's own SRCU
//              domain; removal waits for an SRCU grace period
#pragma once

#include <varnu/compiler.h>
#include <varnu/sleeping_locks.h>
#include <varnu/spinlock.h>
#include <varnu/srcu.h>
#include <varnu/types.h>

namespace varnu {

struct notifier;
using notifier_fn_t = int (*)(notifier *nb, unsigned long action, void *data);

// One callback block, embedded by the registering subsystem; the chain
// never copies or frees it.  A block sits on one chain at a time.
struct notifier {
  notifier_fn_t callback;
  notifier *next;
  int priority;  // higher values are called first
};

// Callback results.
constexpr int NOTIFY_DONE = 0x0000;       // not interested
constexpr int NOTIFY_OK = 0x0001;         // handled
constexpr int NOTIFY_STOP_MASK = 0x8000;  // end the walk
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// A callback's way of reporting error e (negative): the stop bit with 1 - e.
constexpr int notifier_from_errno(int err) {
  return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK;
}
// A chain's result back to an error number: 0 for done and ok.
constexpr int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct atomic_notifier_chain {
  spinlock lock;
  notifier *head;
};

struct blocking_notifier_chain {
  rwsem sem;
  notifier *head;
};

struct raw_notifier_chain {
  notifier *head;
};

struct srcu_notifier_chain {
  mutex lock;
  srcu_struct srcu;
  notifier *head;
};

#define ATOMIC_NOTIFIER_INIT(name) \
  { __SPIN_LOCK_UNLOCKED, nullptr }
#define BLOCKING_NOTIFIER_INIT(name) \
  { __RWSEM_INITIALIZER((name).sem), nullptr }
#define RAW_NOTIFIER_INIT(name) \
  { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) ::varnu::atomic_notifier_chain name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) ::varnu::blocking_notifier_chain name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) ::varnu::raw_notifier_chain name = RAW_NOTIFIER_INIT(name)

inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_chain *nh) {
  spin_lock_init(&nh->lock);
  nh->head = nullptr;
}
inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_chain *nh) {
  init_rwsem(&nh->sem);
  nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_chain *nh) { nh->head = nullptr; }

// The common walk: calls at most nr_to_call blocks (-1: all), counting each
// call in *nr_calls when given.  Returns the last callback's result, or
// NOTIFY_DONE when none was called.
int notifier_call_chain(notifier **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls);

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier *nb);
int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier *nb);
int raw_notifier_chain_register(raw_notifier_chain *nh, notifier *nb);
int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier *nb);
// As blocking registration, but a block already on the chain stays as it is.
int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh, notifier *nb);

// 0, or -ENOENT when the block is not on the chain.
int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier *nb);
int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier *nb);
int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier *nb);

int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls);
int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                                   int *nr_calls);
int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls);
int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls);
int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v);

// Sets up the mutex, the SRCU domain and an empty list; a domain that cannot
// be set up stops the kernel.
void srcu_init_notifier_head(srcu_notifier_chain *nh);

// --- The die chain --------------------------------------------------------

struct register_frame;

// The trap handlers' events.
enum die_val : unsigned long {
  DIE_OOPS = 1,  // oops and bus error
  DIE_FP = 2,
  DIE_TRAP = 3,
  DIE_RI = 4,
  DIE_BREAK = 6,
  DIE_SSTEPBP = 7,
  DIE_MSAFP = 8,
  DIE_UPROBE = 9,
  DIE_UPROBE_XOL = 10,
};

// The data record the die chain's callbacks receive.
struct die_args {
  register_frame *regs;
  const char *str;
  long err;
  int trapnr;
  int signr;
};

extern atomic_notifier_chain die_chain;
int register_die_notifier(notifier *nb);
int unregister_die_notifier(notifier *nb);
// Fills a die_args record and calls every block of die_chain with event val
// (a die_val); returns the chain's result.
int notify_die(int val, const char *str, register_frame *regs, long err, int trap, int sig);

}  // namespace varnu
