// Sleepable RCU domains: reader counting, the grace-period check, the
// callback batches and their processing.
#include <mips/delay.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/rcutree.h>
#include <varnu/srcu.h>

namespace varnu {

namespace {

// Busy wait between two attempts of the readers-gone check, in µs.
constexpr unsigned long SRCU_RETRY_CHECK_DELAY = 5;
// Attempts a normal and an expedited waiter make before leaving the rest to
// the work item.
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;
// Callbacks invoked per processing step, and the work item's period in
// jiffies.
constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr unsigned long SRCU_INTERVAL = 1;

// --- Batches ---------------------------------------------------------------

void rcu_batch_init(rcu_batch *b) {
  b->head = nullptr;
  b->tail = &b->head;
}

bool rcu_batch_empty(const rcu_batch *b) { return READ_ONCE(b->tail) == &b->head; }

void rcu_batch_queue(rcu_batch *b, rcu_callback *head) {
  *b->tail = head;
  b->tail = &head->next;
}

rcu_callback *rcu_batch_peek(rcu_batch *b) { return rcu_batch_empty(b) ? nullptr : b->head; }

rcu_callback *rcu_batch_dequeue(rcu_batch *b) {
  if (rcu_batch_empty(b)) return nullptr;
  rcu_callback *head = b->head;
  b->head = head->next;
  if (b->tail == &head->next) rcu_batch_init(b);
  return head;
}

// Appends all of `from` to `to` and empties `from`.
void rcu_batch_move(rcu_batch *to, rcu_batch *from) {
  if (rcu_batch_empty(from)) return;
  *to->tail = from->head;
  to->tail = from->tail;
  rcu_batch_init(from);
}

// --- Reader counts ---------------------------------------------------------

unsigned long srcu_readers_seq_idx(srcu_struct *sp, int idx) {
  unsigned long sum = 0;
  for_each_possible_cpu(cpu) sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
  return sum;
}

unsigned long srcu_readers_active_idx(srcu_struct *sp, int idx) {
  unsigned long sum = 0;
  for_each_possible_cpu(cpu) sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
  return sum;
}

// One attempt: the lock counts of idx sum to zero, and no reader entered on
// idx while they were summed (a reader that entered, left on another CPU
// already summed and entered again would otherwise hide itself).
bool srcu_readers_active_idx_check(srcu_struct *sp, int idx) {
  unsigned long seq = srcu_readers_seq_idx(sp, idx);
  smp_mb();  // pairs with the barrier between the two counts of a reader's entry
  if (srcu_readers_active_idx(sp, idx) != 0) return false;
  smp_mb();  // pairs with the barrier before a reader's exit
  return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(srcu_struct *sp, int idx, int trycount) {
  for (;;) {
    if (srcu_readers_active_idx_check(sp, idx)) return true;
    if (--trycount <= 0) return false;
    udelay(SRCU_RETRY_CHECK_DELAY);
  }
}

// New readers use the other index from now on.
void srcu_flip(srcu_struct *sp) {
  WRITE_ONCE(sp->completed, sp->completed + 1);
  smp_mb();
}

// --- Processing (by the owner only) ----------------------------------------

void srcu_collect_new(srcu_struct *sp) {
  if (rcu_batch_empty(&sp->batch_queue)) return;
  unsigned long flags;
  spin_lock_irqsave(&sp->queue_lock, flags);
  rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
  spin_unlock_irqrestore(&sp->queue_lock, flags);
}

// Moves callbacks as far towards the done batch as the readers allow: a
// callback is done once the readers of both indexes were seen gone after
// it was queued, with a flip between the two checks.
void srcu_advance_batches(srcu_struct *sp, int trycount) {
  int idx = 1 ^ static_cast<int>(READ_ONCE(sp->completed) & 1);

  if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1)) return;
  if (!try_check_zero(sp, idx, trycount)) return;  // the work item tries again

  // The second-check batch went through a flip and the readers of the index
  // used before it are gone.
  rcu_batch_move(&sp->batch_done, &sp->batch_check1);

  if (rcu_batch_empty(&sp->batch_check0)) return;
  srcu_flip(sp);
  rcu_batch_move(&sp->batch_check1, &sp->batch_check0);

  // Readers of the index used until the flip are often gone already.
  if (try_check_zero(sp, idx ^ 1, max(trycount, 2))) rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct *sp) {
  for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
    rcu_callback *head = rcu_batch_dequeue(&sp->batch_done);
    if (!head) break;
    local_bh_disable();
    head->func(head);
    local_bh_enable();
  }
}

// Ends the ownership when nothing is left, else hands it to the work item.
void srcu_reschedule(srcu_struct *sp) {
  bool pending = true;
  if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
      rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
    unsigned long flags;
    spin_lock_irqsave(&sp->queue_lock, flags);
    if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
        rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
      sp->running = false;
      pending = false;
    }
    spin_unlock_irqrestore(&sp->queue_lock, flags);
  }
  if (pending) queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void __synchronize_srcu(srcu_struct *sp, int trycount) {
  rcu_synchronize rcu;
  rcu_callback *head = &rcu.head;
  head->next = nullptr;
  head->func = wakeme_after_rcu;
  init_completion(&rcu.completion);

  spin_lock_irq(&sp->queue_lock);
  if (sp->running) {
    // The owner takes the record with the other new callbacks.
    rcu_batch_queue(&sp->batch_queue, head);
    spin_unlock_irq(&sp->queue_lock);
  } else {
    // The domain was idle: this waiter owns the processing for its one wait.
    sp->running = true;
    rcu_batch_queue(&sp->batch_check0, head);
    spin_unlock_irq(&sp->queue_lock);

    srcu_advance_batches(sp, trycount);
    if (!rcu_batch_empty(&sp->batch_done)) {
      BUG_ON(rcu_batch_peek(&sp->batch_done) != head);
      rcu_batch_dequeue(&sp->batch_done);
      srcu_reschedule(sp);
      return;
    }
    srcu_reschedule(sp);
  }
  wait_for_completion(&rcu.completion);
}

srcu_struct *work_to_srcu(work_item *work) { return container_of(to_delayed_work(work), srcu_struct, work); }

}  // namespace

int init_srcu_struct(srcu_struct *sp) {
  sp->completed = 0;
  spin_lock_init(&sp->queue_lock);
  sp->running = false;
  rcu_batch_init(&sp->batch_queue);
  rcu_batch_init(&sp->batch_check0);
  rcu_batch_init(&sp->batch_check1);
  rcu_batch_init(&sp->batch_done);
  INIT_DELAYED_WORK(&sp->work, process_srcu);
  sp->per_cpu_ref = static_cast<srcu_array *>(__alloc_percpu(sizeof(srcu_array), 4));
  return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct *sp) {
  // Freeing under a reader would be a use after free: leak instead.
  if (WARN_ON(srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1) != 0)) return;
  free_percpu(sp->per_cpu_ref);
  sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(srcu_struct *sp) {
  int idx = static_cast<int>(READ_ONCE(sp->completed) & 1);
  srcu_array *a = this_cpu_ptr(sp->per_cpu_ref);
  WRITE_ONCE(a->c[idx], a->c[idx] + 1);
  smp_mb();  // the lock count is seen before the sequence count
  WRITE_ONCE(a->seq[idx], a->seq[idx] + 1);
  return idx;
}

void __srcu_read_unlock(srcu_struct *sp, int idx) {
  smp_mb();  // the section's accesses come before the exit is seen
  unsigned long flags;
  local_irq_save(flags);
  srcu_array *a = this_cpu_ptr(sp->per_cpu_ref);
  WRITE_ONCE(a->c[idx], a->c[idx] - 1);
  local_irq_restore(flags);
}

void call_srcu(srcu_struct *sp, rcu_callback *head, void (*func)(rcu_callback *head)) {
  head->next = nullptr;
  head->func = func;
  unsigned long flags;
  spin_lock_irqsave(&sp->queue_lock, flags);
  rcu_batch_queue(&sp->batch_queue, head);
  if (!sp->running) {
    sp->running = true;
    queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
  }
  spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void synchronize_srcu(srcu_struct *sp) {
  __synchronize_srcu(sp, rcu_gp_is_expedited() && !rcu_gp_is_normal() ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                                       : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(srcu_struct *sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

// Callbacks are processed in queue order: one grace period after the last
// one queued, all have run.
void srcu_barrier(srcu_struct *sp) { synchronize_srcu(sp); }

unsigned long srcu_batches_completed(srcu_struct *sp) { return READ_ONCE(sp->completed); }

void process_srcu(work_item *work) {
  srcu_struct *sp = work_to_srcu(work);
  srcu_collect_new(sp);
  srcu_advance_batches(sp, 1);
  srcu_invoke_callbacks(sp);
  srcu_reschedule(sp);
}

}  // namespace varnu
