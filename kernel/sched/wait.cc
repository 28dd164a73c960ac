// Wait queues, bit waits and simple wait queues.
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/wait.h>

#include "sched.h"

namespace varnu {

// The name and key arguments are not used.
void __init_waitqueue_head(waitqueue_head *q, const char *, void *) {
  spin_lock_init(&q->lock);
  list_init(&q->task_list);
}

// Builds an entry for the current task that unlinks itself once a wake-up succeeds.
void init_wait_entry(wait_entry *entry, int flags) {
  entry->flags = static_cast<unsigned>(flags);
  entry->private_ = current;
  entry->func = autoremove_wake_function;
  list_init(&entry->task_list);
}

void add_wait_queue(waitqueue_head *q, wait_entry *entry) {
  unsigned long flags;
  // Clears the exclusive mark. Exclusive entries are added with the tail variant instead.
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, entry);
  spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(waitqueue_head *q, wait_entry *entry) {
  unsigned long flags;
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue_entry_tail(q, entry);
  spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(waitqueue_head *q, wait_entry *entry) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __remove_wait_queue(q, entry);
  spin_unlock_irqrestore(&q->lock, flags);
}

// Adds the entry only if it is not already queued, so a wait loop may call this on every pass. The
// state is set under the queue lock.
void prepare_to_wait(waitqueue_head *q, wait_entry *entry, long state) {
  unsigned long flags;
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  if (list_empty(&entry->task_list)) __add_wait_queue(q, entry);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(waitqueue_head *q, wait_entry *entry, long state) {
  unsigned long flags;
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  if (list_empty(&entry->task_list)) __add_wait_queue_entry_tail(q, entry);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

// With a signal pending for this state, unlinks the entry and returns -ERESTARTSYS without setting
// the state. Otherwise queues the entry as its exclusive flag says.
long prepare_to_wait_event(waitqueue_head *q, wait_entry *entry, long state) {
  unsigned long flags;
  long ret = 0;
  spin_lock_irqsave(&q->lock, flags);
  if (unlikely(signal_pending_state(state, current))) {
    list_del_init(&entry->task_list);
    ret = -ERESTARTSYS;
  } else {
    if (list_empty(&entry->task_list)) {
      if (entry->flags & WQ_FLAG_EXCLUSIVE)
        __add_wait_queue_entry_tail(q, entry);
      else
        __add_wait_queue(q, entry);
    }
    set_current_state(state);
  }
  spin_unlock_irqrestore(&q->lock, flags);
  return ret;
}

// Restores TASK_RUNNING first, then unlinks the entry only if it is still linked.
void finish_wait(waitqueue_head *q, wait_entry *entry) {
  __set_current_state(TASK_RUNNING);
  // Unlinked by autoremove_wake_function already: no lock needed.
  list_link *l = &entry->task_list;
  // An entry unlinked with list_del_init points at itself, so this test avoids the lock. Otherwise
  // the lock is needed because wakers walk the list.
  if (READ_ONCE(l->next) != l || READ_ONCE(l->prev) != l) {
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del_init(l);
    spin_unlock_irqrestore(&q->lock, flags);
  }
}

int default_wake_function(wait_entry *entry, unsigned mode, int flags, void *) {
  return try_to_wake_up(static_cast<task_struct *>(entry->private_), mode, flags);
}

// Only an entry whose task was actually woken is unlinked; if the wake-up fails, the waiter stays
// queued.
int autoremove_wake_function(wait_entry *entry, unsigned mode, int flags, void *key) {
  int ret = default_wake_function(entry, mode, flags, key);
  if (ret) list_del_init(&entry->task_list);
  return ret;
}

int woken_wake_function(wait_entry *entry, unsigned mode, int flags, void *key) {
  // The barrier orders the waker's earlier writes before the woken flag that wait_woken reads.
  smp_wmb();
  entry->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(entry, mode, flags, key);
}

static void __wake_up_common(waitqueue_head *q, unsigned mode, int nr_exclusive, int wake_flags, void *key) {
  list_link *head = &q->task_list;
  list_link *l = head->next;
  while (l != head) {
    wait_entry *curr = container_of(l, wait_entry, task_list);
    // The callback may unlink the entry: read what we need first.
    list_link *next = l->next;
    unsigned flags = curr->flags;
    // Stops after nr_exclusive successful wake-ups of exclusive entries; other entries never
    // count. Example: nr_exclusive 0 becomes -1 at the first decrement and does not reach 0, so
    // every entry is tried.
    if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    l = next;
  }
}

void __wake_up(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_common(q, mode, nr_exclusive, 0, key);
  spin_unlock_irqrestore(&q->lock, flags);
}

// The caller must already hold q->lock.
void __wake_up_locked(waitqueue_head *q, unsigned mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }

void __wake_up_locked_key(waitqueue_head *q, unsigned mode, void *key) { __wake_up_common(q, mode, 1, 0, key); }

void __wake_up_sync_key(waitqueue_head *q, unsigned mode, int nr_exclusive, void *key) {
  if (unlikely(!q)) return;
  // WF_SYNC is passed only when a single exclusive waiter is to be woken.
  int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_common(q, mode, nr_exclusive, wake_flags, key);
  spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_sync(waitqueue_head *q, unsigned mode, int nr_exclusive) {
  __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

// For loops that test their condition without the queue's lock: a wake-up
// between the test and this call has set the woken flag, so it does not
// sleep.
long wait_woken(wait_entry *entry, unsigned mode, long timeout) {
  // mode is used as the state to sleep in.
  set_current_state(static_cast<long>(mode));
  // A kernel thread that has been asked to stop does not sleep.
  bool stop = (current->flags & PF_KTHREAD) && kthread_should_stop();
  // If the woken flag is already set, it does not sleep. Otherwise the remaining timeout comes
  // back from schedule_timeout.
  if (!(entry->flags & WQ_FLAG_WOKEN) && !stop) timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  // The flag is cleared after the sleep, and the full barrier orders that clear before the
  // caller's next test of its condition.
  entry->flags &= ~WQ_FLAG_WOKEN;
  smp_mb();
  return timeout;
}

// --- Bit waits -----------------------------------------------------------------

constexpr int WAIT_TABLE_BITS = 8;
constexpr int WAIT_TABLE_SIZE = 1 << WAIT_TABLE_BITS;
// Shared by all bit waits, so unrelated words and bits can hash to the same queue. This is why the
// wake functions compare keys.
static waitqueue_head bit_wait_table[WAIT_TABLE_SIZE];

void init_bit_wait_table() {
  for (waitqueue_head &q : bit_wait_table) init_waitqueue_head(&q);
}

waitqueue_head *bit_waitqueue(void *word, int bit) {
  // Combines the address and the bit into 32 bits and multiplies by the constant. The top
  // WAIT_TABLE_BITS of the product pick one of 256 queues.
  u32 val = (static_cast<u32>(reinterpret_cast<uintptr_t>(word)) << 5) | static_cast<u32>(bit);
  return &bit_wait_table[(val * 0x61c88647u) >> (32 - WAIT_TABLE_BITS)];
}

int wake_bit_function(wait_entry *entry, unsigned mode, int flags, void *arg) {
  wait_bit_key *key = static_cast<wait_bit_key *>(arg);
  wait_bit_queue *wait_bit = container_of(entry, wait_bit_queue, wait);
  // Wakes only waiters on this exact word and bit, and only once the bit reads clear.
  if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
      test_bit(static_cast<unsigned long>(key->bit_nr), static_cast<unsigned long *>(key->flags)))
    return 0;
  return autoremove_wake_function(entry, mode, flags, key);
}

int wake_atomic_t_function(wait_entry *entry, unsigned mode, int flags, void *arg) {
  wait_bit_key *key = static_cast<wait_bit_key *>(arg);
  wait_bit_queue *wait_bit = container_of(entry, wait_bit_queue, wait);
  // The same test for counters, whose key bit is -1: waiters wake only when the counter reads 0.
  if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
      atomic_read(static_cast<atomic_t *>(key->flags)) != 0)
    return 0;
  return autoremove_wake_function(entry, mode, flags, key);
}

void __wake_up_bit(waitqueue_head *wq, void *word, int bit) {
  wait_bit_key key = {word, bit, 0};
  // Takes no lock when nobody waits, and wakes at most one exclusive waiter.
  if (waitqueue_active(wq)) __wake_up(wq, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

static bool bit_is_set(const wait_bit_queue *q) {
  return test_bit(static_cast<unsigned long>(q->key.bit_nr), static_cast<unsigned long *>(q->key.flags));
}

int __sched __wait_on_bit(waitqueue_head *wq, wait_bit_queue *q, wait_bit_action_f *action, unsigned mode) {
  int ret = 0;
  // Queue first, then test the bit, so a clear that happens between the test and the sleep still
  // wakes this task. The loop ends when the bit is clear or the action gives an error.
  do {
    prepare_to_wait(wq, &q->wait, mode);
    if (bit_is_set(q)) ret = action(&q->key, static_cast<int>(mode));
  } while (bit_is_set(q) && !ret);
  finish_wait(wq, &q->wait);
  return ret;
}

// Waits as an exclusive waiter and returns 0 only after this task has set the bit itself.
int __sched __wait_on_bit_lock(waitqueue_head *wq, wait_bit_queue *q, wait_bit_action_f *action, unsigned mode) {
  int ret = 0;
  for (;;) {
    prepare_to_wait_exclusive(wq, &q->wait, mode);
    if (bit_is_set(q)) {
      ret = action(&q->key, static_cast<int>(mode));
      // We may still take the bit below; if not, our wake-up must not be
      // wasted on us.
      if (ret) finish_wait(wq, &q->wait);
    }
    // test_and_set_bit takes the bit atomically; 0 means this task now owns it.
    if (!test_and_set_bit(static_cast<unsigned long>(q->key.bit_nr), static_cast<unsigned long *>(q->key.flags))) {
      // If the action failed, finish_wait has already run above.
      if (!ret) finish_wait(wq, &q->wait);
      return 0;
    }
    // The action's error is returned only when the bit could not be taken.
    if (ret) return ret;
  }
}

static void init_bit_queue(wait_bit_queue *q, void *word, int bit, wait_queue_func_t func) {
  q->key = {word, bit, 0};
  q->wait.flags = 0;
  q->wait.private_ = current;
  q->wait.func = func;
  list_init(&q->wait.task_list);
}

int __sched out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode) {
  wait_bit_queue q;
  init_bit_queue(&q, word, bit, wake_bit_function);
  return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}

int __sched out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
                                            unsigned long timeout) {
  wait_bit_queue q;
  init_bit_queue(&q, word, bit, wake_bit_function);
  // The deadline is absolute in jiffies; the timeout actions compare it with the current jiffies.
  q.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}

int __sched out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode) {
  wait_bit_queue q;
  init_bit_queue(&q, word, bit, wake_bit_function);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &q, action, mode);
}

static int signal_result(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

int __sched bit_wait(wait_bit_key *, int mode) {
  schedule();
  return signal_result(mode);
}

int __sched bit_wait_io(wait_bit_key *, int mode) {
  io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
  return signal_result(mode);
}

int __sched bit_wait_timeout(wait_bit_key *key, int mode) {
  unsigned long now = READ_ONCE(jiffies);
  // A deadline already reached gives -EAGAIN without sleeping. time_after_eq handles jiffies
  // wrap-around.
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  schedule_timeout(static_cast<long>(key->timeout - now));
  return signal_result(mode);
}

int __sched bit_wait_io_timeout(wait_bit_key *key, int mode) {
  unsigned long now = READ_ONCE(jiffies);
  if (time_after_eq(now, key->timeout)) return -EAGAIN;
  io_schedule_timeout(static_cast<long>(key->timeout - now));
  return signal_result(mode);
}

// Waker and waiter both hash with bit 0 but use -1 in the key, so they match each other and not
// waiters on bit 0 of the same word.
void wake_up_atomic_t(atomic_t *counter) { __wake_up_bit(bit_waitqueue(counter, 0), counter, -1); }

int __sched out_of_line_wait_on_atomic_t(atomic_t *counter, wait_atomic_t_action_f *action, unsigned mode) {
  waitqueue_head *wq = bit_waitqueue(counter, 0);
  wait_bit_queue q;
  init_bit_queue(&q, counter, -1, wake_atomic_t_function);
  int ret = 0;
  do {
    prepare_to_wait(wq, &q.wait, mode);
    // A counter already at 0 ends the wait without calling the action.
    if (atomic_read(counter) == 0) break;
    ret = action(counter);
  } while (!ret && atomic_read(counter) != 0);
  finish_wait(wq, &q.wait);
  return ret;
}

// --- Simple wait queues ----------------------------------------------------------

void __init_swait_queue_head(swait_queue_head *q, const char *, void *) {
  spin_lock_init(&q->lock);
  list_init(&q->task_list);
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait) {
  wait->task = current;
  // list_add puts the entry at the head, and swake_up_locked wakes the head entry, which is the
  // one queued last.
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
}

void prepare_to_swait(swait_queue_head *q, swait_queue *wait, long state) {
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __prepare_to_swait(q, wait);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, long state) {
  // A pending signal returns -ERESTARTSYS before anything is queued.
  if (signal_pending_state(state, current)) return -ERESTARTSYS;
  prepare_to_swait(q, wait, state);
  return 0;
}

// The caller must hold the queue lock, because the entry is unlinked without taking it.
void __finish_swait(swait_queue_head *, swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  list_link *l = &wait->task_list;
  if (READ_ONCE(l->next) != l || READ_ONCE(l->prev) != l) {
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del_init(l);
    spin_unlock_irqrestore(&q->lock, flags);
  }
}

void swake_up_locked(swait_queue_head *q) {
  if (list_empty(&q->task_list)) return;
  // Wakes one waiter and unlinks it, so the next call wakes another one.
  swait_queue *curr = container_of(q->task_list.next, swait_queue, task_list);
  wake_up_process(curr->task);
  list_del_init(&curr->task_list);
}

void swake_up(swait_queue_head *q) {
  // Returns without taking the lock when the queue is empty.
  if (!swait_active(q)) return;
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  swake_up_locked(q);
  spin_unlock_irqrestore(&q->lock, flags);
}

// Bounds the time interrupts stay disabled: the lock is dropped between
// two wake-ups, so this may only be called with interrupts enabled.
void swake_up_all(swait_queue_head *q) {
  if (!swait_active(q)) return;
  list_link tmp;
  list_init(&tmp);
  spin_lock_irq(&q->lock);
  // Moves every waiter to a private list, so waiters queued after this point are not woken by this
  // call.
  list_splice_init(&q->task_list, &tmp);
  while (!list_empty(&tmp)) {
    swait_queue *curr = container_of(tmp.next, swait_queue, task_list);
    wake_up_state(curr->task, TASK_NORMAL);
    list_del_init(&curr->task_list);
    // After the last waiter the loop ends without dropping and retaking the lock.
    if (list_empty(&tmp)) break;
    spin_unlock_irq(&q->lock);
    spin_lock_irq(&q->lock);
  }
  spin_unlock_irq(&q->lock);
}

}  // namespace varnu
