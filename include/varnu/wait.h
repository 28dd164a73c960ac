// Wait queues: the general way to sleep until a condition holds.
//
// A waiter puts an entry on a queue, marks itself sleeping, tests its
// condition again and calls the scheduler; whoever makes the condition true
// wakes the queue, and each entry's callback decides whether to wake its
// task.  Non-exclusive entries are added at the front and exclusive ones
// at the back, so a wake-up reaches every non-exclusive waiter and then at
// most its budget of exclusive ones, in the order they queued (a budget of
// 0 wakes all).  All list changes happen under the queue's lock with
// interrupts disabled, so interrupt handlers may wake queues.
//
// Bit waits let a task wait for one bit of any word: all such waiters share
// 256 hashed queues, and wake-ups are filtered by (word, bit).  Simple wait
// queues (swait) have no callbacks, keys or exclusivity.
#pragma once

#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu {

struct wait_entry;
typedef int (*wait_queue_func_t)(wait_entry *entry, unsigned mode, int flags, void *key);

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned WQ_FLAG_WOKEN = 0x02;

// One waiter.  The link points to itself while not queued.
struct wait_entry {
  unsigned int flags;
  void *private_;  // the waiting task
  wait_queue_func_t func;
  list_link task_list;
};

struct waitqueue_head {
  spinlock lock;
  list_link task_list;
};

#define __WAITQUEUE_HEAD_INITIALIZER(name) \
  { __SPIN_LOCK_UNLOCKED, LIST_LINK_INIT((name).task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) ::varnu::waitqueue_head name = __WAITQUEUE_HEAD_INITIALIZER(name)

int default_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);
int woken_wake_function(wait_entry *entry, unsigned mode, int flags, void *key);

// An entry for the current task, woken with default_wake_function.
#define DECLARE_WAITQUEUE(name, tsk) \
  ::varnu::wait_entry name = {0, (tsk), ::varnu::default_wake_function, LIST_LINK_INIT(name.task_list)}

void __init_waitqueue_head(waitqueue_head *q, const char *name, void *key);
inline void init_waitqueue_head(waitqueue_head *q) { __init_waitqueue_head(q, nullptr, nullptr); }
void init_wait_entry(wait_entry *entry, int flags);

inline bool waitqueue_active(const waitqueue_head *q) { return !list_empty(&q->task_list); }

void add_wait_queue(waitqueue_head *q, wait_entry *entry);
void add_wait_queue_exclusive(waitqueue_head *q, wait_entry *entry);
void remove_wait_queue(waitqueue_head *q, wait_entry *entry);
inline void __add_wait_queue(waitqueue_head *q, wait_entry *entry) { list_add(&entry->task_list, &q->task_list); }
inline void __add_wait_queue_entry_tail(waitqueue_head *q, wait_entry *entry) {
  list_add_tail(&entry->task_list, &q->task_list);
}
inline void __remove_wait_queue(waitqueue_head *, wait_entry *entry) { list_del(&entry->task_list); }

void prepare_to_wait(waitqueue_head *q, wait_entry *entry, long state);
void prepare_to_wait_exclusive(waitqueue_head *q, wait_entry *entry, long state);
long prepare_to_wait_event(waitqueue_head *q, wait_entry *entry, long state);
void finish_wait(waitqueue_head *q, wait_entry *entry);

void __wake_up(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key);
void __wake_up_locked(waitqueue_head *q, unsigned mode, int nr);
void __wake_up_locked_key(waitqueue_head *q, unsigned mode, void *key);
void __wake_up_sync_key(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key);
void __wake_up_sync(waitqueue_head *q, unsigned mode, int nr_exclusive);

long wait_woken(wait_entry *entry, unsigned mode, long timeout);

#define wake_up(x) ::varnu::__wake_up((x), ::varnu::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) ::varnu::__wake_up((x), ::varnu::TASK_NORMAL, (nr), nullptr)
#define wake_up_all(x) ::varnu::__wake_up((x), ::varnu::TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) ::varnu::__wake_up_locked((x), ::varnu::TASK_NORMAL, 1)
#define wake_up_interruptible(x) ::varnu::__wake_up((x), ::varnu::TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) ::varnu::__wake_up((x), ::varnu::TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) ::varnu::__wake_up_sync((x), ::varnu::TASK_INTERRUPTIBLE, 1)

// The waiting loop of the wait-event family: sleep in `state` until cond
// holds; with a time-out (jiffies) give up when it runs out.  The result
// is 0 (or, timed, the jiffies left, at least 1, and 0 on time-out), or
// -ERESTARTSYS when a signal of the kind the state allows ended the wait.
#define ___wait_event(wq, cond, state, exclusive, timeout_expr, cmd_ret)            \
  ({                                                                                 \
    ::varnu::wait_entry __we;                                                        \
    long __ret = (timeout_expr);                                                     \
    ::varnu::init_wait_entry(&__we, (exclusive) ? ::varnu::WQ_FLAG_EXCLUSIVE : 0);   \
    for (;;) {                                                                       \
      long __int = ::varnu::prepare_to_wait_event(&(wq), &__we, (state));            \
      if (cond) break;                                                               \
      if (__int) {                                                                   \
        __ret = __int;                                                               \
        break;                                                                       \
      }                                                                              \
      cmd_ret;                                                                       \
    }                                                                                \
    ::varnu::finish_wait(&(wq), &__we);                                              \
    __ret;                                                                           \
  })

#define wait_event(wq, cond)                                                                      \
  do {                                                                                            \
    if (cond) break;                                                                              \
    (void)___wait_event(wq, cond, ::varnu::TASK_UNINTERRUPTIBLE, 0, 0, ::varnu::schedule());      \
  } while (0)

#define wait_event_interruptible(wq, cond) \
  ((cond) ? 0L : ___wait_event(wq, cond, ::varnu::TASK_INTERRUPTIBLE, 0, 0, ::varnu::schedule()))

#define wait_event_killable(wq, cond) \
  ((cond) ? 0L : ___wait_event(wq, cond, ::varnu::TASK_KILLABLE, 0, 0, ::varnu::schedule()))

#define __wait_event_timed(wq, cond, state, timeout)                                        \
  ___wait_event(wq, ({                                                                      \
                  bool __c = (cond);                                                        \
                  if (__c && !__ret) __ret = 1;                                             \
                  __c || !__ret;                                                            \
                }),                                                                         \
                state, 0, timeout, __ret = ::varnu::schedule_timeout(__ret))

#define wait_event_timeout(wq, cond, timeout)                                                  \
  ({                                                                                           \
    long __t = (timeout);                                                                      \
    if (!(cond)) __t = __wait_event_timed(wq, cond, ::varnu::TASK_UNINTERRUPTIBLE, __t);       \
    else if (!__t) __t = 1;                                                                    \
    __t;                                                                                       \
  })

#define wait_event_interruptible_timeout(wq, cond, timeout)                                  \
  ({                                                                                         \
    long __t = (timeout);                                                                    \
    if (!(cond)) __t = __wait_event_timed(wq, cond, ::varnu::TASK_INTERRUPTIBLE, __t);       \
    else if (!__t) __t = 1;                                                                  \
    __t;                                                                                     \
  })

// --- Bit waits ---------------------------------------------------------------

struct wait_bit_key {
  void *flags;  // the word
  int bit_nr;   // -1 for an atomic counter
  unsigned long timeout;
};

struct wait_bit_queue {
  wait_bit_key key;
  wait_entry wait;
};

typedef int wait_bit_action_f(wait_bit_key *key, int mode);
typedef int wait_atomic_t_action_f(atomic_t *counter);

waitqueue_head *bit_waitqueue(void *word, int bit);
void __wake_up_bit(waitqueue_head *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
int wake_bit_function(wait_entry *entry, unsigned mode, int flags, void *key);
int wake_atomic_t_function(wait_entry *entry, unsigned mode, int flags, void *key);
int __wait_on_bit(waitqueue_head *wq, wait_bit_queue *q, wait_bit_action_f *action, unsigned mode);
int __wait_on_bit_lock(waitqueue_head *wq, wait_bit_queue *q, wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode);
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);
int bit_wait_io_timeout(wait_bit_key *key, int mode);
void wake_up_atomic_t(atomic_t *counter);
int out_of_line_wait_on_atomic_t(atomic_t *counter, wait_atomic_t_action_f *action, unsigned mode);

// --- Simple wait queues ----------------------------------------------------------

struct swait_queue_head {
  spinlock lock;
  list_link task_list;
};

struct swait_queue {
  task_struct *task;
  list_link task_list;  // points to itself while not queued
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) \
  { __SPIN_LOCK_UNLOCKED, LIST_LINK_INIT((name).task_list) }
#define DECLARE_SWAITQUEUE(name) ::varnu::swait_queue name = {::varnu::get_current(), LIST_LINK_INIT(name.task_list)}

void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key);
inline void init_swait_queue_head(swait_queue_head *q) { __init_swait_queue_head(q, nullptr, nullptr); }
inline bool swait_active(const swait_queue_head *q) { return !list_empty(&q->task_list); }
void prepare_to_swait(swait_queue_head *q, swait_queue *wait, long state);
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, long state);
void finish_swait(swait_queue_head *q, swait_queue *wait);
void __prepare_to_swait(swait_queue_head *q, swait_queue *wait);
void __finish_swait(swait_queue_head *q, swait_queue *wait);
void swake_up_locked(swait_queue_head *q);
void swake_up(swait_queue_head *q);
void swake_up_all(swait_queue_head *q);

}  // namespace varnu
