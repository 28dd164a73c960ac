// rcu_sync: lets readers use a fast path while no updater is around.  An
// updater's rcu_sync_enter switches readers to their slow path and returns
// once a grace period has passed (every reader then either sees the record
// busy or has finished its fast-path step); the record turns idle again
// only a grace period after the last rcu_sync_exit.
//
// PLACEHOLDER (owned by the RCU issue, branch `rcu`): the interface with the
// names the per-CPU reader-writer semaphore uses, and a small stand-in
// (kernel/rcu/sync_placeholder.cc) built on call_rcu_sched and
// synchronize_sched.  The RCU issue replaces both files.
#pragma once

#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

// The RCU flavour of a record.
enum rcu_sync_type { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

struct rcu_sync {
  int gp_state;  // 0 idle, 1 a writer waits for the grace period, 2 readers are on the slow path
  int gp_count;  // writers inside
  waitqueue_head gp_wait;
  int cb_state;  // 0 no callback, 1 pending, 2 pending and to run again
  rcu_callback cb_head;
  int gp_type;
};

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type);
void rcu_sync_enter(rcu_sync *rsp);
void rcu_sync_exit(rcu_sync *rsp);
void rcu_sync_dtor(rcu_sync *rsp);
__always_inline bool rcu_sync_is_idle(const rcu_sync *rsp) { return READ_ONCE(rsp->gp_state) == 0; }

}  // namespace varnu
