// PLACEHOLDER for rcu_sync (owned by the RCU issue, branch `rcu`, which
// replaces this file and include/varnu/rcu_sync.h): the state machine the
// per-CPU reader-writer semaphore needs, on call_rcu_sched and
// synchronize_sched.
#include <varnu/rcu_sync.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

constexpr int GP_IDLE = 0, GP_ENTER = 1, GP_PASSED = 2;
constexpr int CB_IDLE = 0, CB_PENDING = 1, CB_REPLAY = 2;

void rcu_sync_func(rcu_callback *head) {
  rcu_sync *rsp = container_of(head, rcu_sync, cb_head);
  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  if (rsp->gp_count) {
    // A writer came back: readers stay on the slow path.
    rsp->cb_state = CB_IDLE;
  } else if (rsp->cb_state == CB_REPLAY) {
    rsp->cb_state = CB_PENDING;
    call_rcu_sched(&rsp->cb_head, rcu_sync_func);
  } else {
    rsp->cb_state = CB_IDLE;
    WRITE_ONCE(rsp->gp_state, GP_IDLE);
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

}  // namespace

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type) {
  rsp->gp_state = GP_IDLE;
  rsp->gp_count = 0;
  init_waitqueue_head(&rsp->gp_wait);
  rsp->cb_state = CB_IDLE;
  rsp->cb_head.next = nullptr;
  rsp->cb_head.func = nullptr;
  rsp->gp_type = type;
}

void rcu_sync_enter(rcu_sync *rsp) {
  spin_lock_irq(&rsp->gp_wait.lock);
  rsp->gp_count++;
  bool need_sync = rsp->gp_state == GP_IDLE;
  if (need_sync) WRITE_ONCE(rsp->gp_state, GP_ENTER);
  spin_unlock_irq(&rsp->gp_wait.lock);
  if (need_sync) {
    synchronize_sched();
    spin_lock_irq(&rsp->gp_wait.lock);
    WRITE_ONCE(rsp->gp_state, GP_PASSED);
    spin_unlock_irq(&rsp->gp_wait.lock);
    wake_up_all(&rsp->gp_wait);
  } else {
    // Another writer may still be waiting for the grace period.
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) == GP_PASSED);
  }
}

void rcu_sync_exit(rcu_sync *rsp) {
  unsigned long flags;
  spin_lock_irqsave(&rsp->gp_wait.lock, flags);
  if (--rsp->gp_count == 0) {
    if (rsp->cb_state == CB_IDLE) {
      rsp->cb_state = CB_PENDING;
      call_rcu_sched(&rsp->cb_head, rcu_sync_func);
    } else if (rsp->cb_state == CB_PENDING) {
      rsp->cb_state = CB_REPLAY;
    }
  }
  spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_dtor(rcu_sync *rsp) {
  spin_lock_irq(&rsp->gp_wait.lock);
  if (rsp->cb_state == CB_REPLAY) rsp->cb_state = CB_PENDING;
  bool pending = rsp->cb_state != CB_IDLE;
  spin_unlock_irq(&rsp->gp_wait.lock);
  if (pending) rcu_barrier();
}

}  // namespace varnu
