// rcu_sync: the writer side of the gate and its callback state machine.
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/rcu_sync.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

enum : int { GP_IDLE = 0, GP_PENDING = 1, GP_PASSED = 2 };
enum : int { CB_IDLE = 0, CB_PENDING = 1, CB_REPLAY = 2 };

const rcu_sync_ops &ops_of(const rcu_sync *rsp) { return gp_ops[rsp->gp_type]; }

}  // namespace

const rcu_sync_ops gp_ops[3] = {
    /* RCU_SYNC */ {synchronize_rcu, call_rcu_sched, rcu_barrier},
    /* RCU_SCHED_SYNC */ {synchronize_sched, call_rcu_sched, rcu_barrier_sched},
    /* RCU_BH_SYNC */ {synchronize_rcu_bh, call_rcu_bh, rcu_barrier_bh},
};

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type) {
  __builtin_memset(static_cast<void *>(rsp), 0, sizeof *rsp);
  init_waitqueue_head(&rsp->gp_wait);
  rsp->gp_type = type;
}

void rcu_sync_enter_start(rcu_sync *rsp) {
  rsp->gp_count++;
  rsp->gp_state = GP_PASSED;
}

void rcu_sync_enter(rcu_sync *rsp) {
  spin_lock_irq(&rsp->gp_wait.lock);
  int gp_count = rsp->gp_count++;
  int gp_state = rsp->gp_state;
  if (gp_state == GP_IDLE) WRITE_ONCE(rsp->gp_state, GP_PENDING);
  spin_unlock_irq(&rsp->gp_wait.lock);

  // Writers inside with the gate open, or none inside with a grace period
  // pending: enter and exit are unbalanced.
  BUG_ON(gp_count != 0 && gp_state == GP_IDLE);
  BUG_ON(gp_count == 0 && gp_state == GP_PENDING);

  if (gp_state == GP_IDLE) {
    // The first writer: once a grace period has passed, no reader is still
    // on a fast path it entered while the gate was open.
    ops_of(rsp).sync();
    WRITE_ONCE(rsp->gp_state, GP_PASSED);
    wake_up_all(&rsp->gp_wait);
  } else if (gp_state == GP_PENDING) {
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) == GP_PASSED);
  }
  // GP_PASSED: readers are on the slow path already; a queued callback
  // sees this writer and leaves the gate closed.
}

void rcu_sync_func(rcu_callback *rhp) {
  rcu_sync *rsp = container_of(rhp, rcu_sync, cb_head);
  BUG_ON(READ_ONCE(rsp->gp_state) != GP_PASSED);
  BUG_ON(READ_ONCE(rsp->cb_state) == CB_IDLE);

  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  if (rsp->gp_count) {
    // A writer is inside again: readers stay on the slow path, and its
    // exit queues a new callback.
    rsp->cb_state = CB_IDLE;
  } else if (rsp->cb_state == CB_REPLAY) {
    // A writer came and went since this callback was queued: readers must
    // see one more full grace period after its exit.
    rsp->cb_state = CB_PENDING;
    ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
  } else {
    rsp->cb_state = CB_IDLE;
    WRITE_ONCE(rsp->gp_state, GP_IDLE);
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_exit(rcu_sync *rsp) {
  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  if (--rsp->gp_count == 0) {
    if (rsp->cb_state == CB_IDLE) {
      rsp->cb_state = CB_PENDING;
      ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
    } else if (rsp->cb_state == CB_PENDING) {
      rsp->cb_state = CB_REPLAY;
    }
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_dtor(rcu_sync *rsp) {
  BUG_ON(rsp->gp_count);

  spin_lock_irq(&rsp->gp_wait.lock);
  // No writer can come back: the queued callback need not run twice.
  if (rsp->cb_state == CB_REPLAY) rsp->cb_state = CB_PENDING;
  int cb_state = rsp->cb_state;
  spin_unlock_irq(&rsp->gp_wait.lock);

  if (cb_state != CB_IDLE) {
    ops_of(rsp).wait();
    BUG_ON(READ_ONCE(rsp->cb_state) != CB_IDLE);
  }
}

}  // namespace varnu
