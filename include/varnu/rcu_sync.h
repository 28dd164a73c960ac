// rcu_sync: a gate that lets readers of a reader-writer structure take a
// fast path while no writer is around.  The first writer's rcu_sync_enter
// closes the gate and returns once a grace period has passed (every reader
// then either sees the gate closed or has finished its fast-path step);
// the gate opens again one grace period after the last rcu_sync_exit,
// unless a writer came back meanwhile.
#pragma once

#include <varnu/compiler.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

// The RCU flavour of a gate: an index into gp_ops.
enum rcu_sync_type { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

struct rcu_sync {
  int gp_state;  // 0 idle (fast path), 1 the first writer waits for a grace period, 2 passed (slow path)
  int gp_count;  // writers between enter and exit
  waitqueue_head gp_wait;  // later writers wait here for state 2; its lock guards the gate
  int cb_state;  // 0 no callback, 1 queued, 2 queued and to be queued once more
  rcu_callback cb_head;
  int gp_type;   // rcu_sync_type
};

// One row per flavour: wait for a grace period, queue a callback, wait for
// queued callbacks.
struct rcu_sync_ops {
  void (*sync)();
  void (*call)(rcu_callback *head, void (*func)(rcu_callback *head));
  void (*wait)();
};
extern const rcu_sync_ops gp_ops[3];

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type);
// For a gate whose owner is inside as a writer before any reader runs.
void rcu_sync_enter_start(rcu_sync *rsp);
// Writer entry; may sleep.  On return readers are on their slow path.
void rcu_sync_enter(rcu_sync *rsp);
// Writer exit: readers return to the fast path a grace period after the
// last writer left.
void rcu_sync_exit(rcu_sync *rsp);
// Before the gate's memory goes: waits for its callback; may sleep.
void rcu_sync_dtor(rcu_sync *rsp);
// The gate's RCU callback.
void rcu_sync_func(rcu_callback *rhp);

// True while readers may use their fast path.
__always_inline bool rcu_sync_is_idle(const rcu_sync *rsp) { return READ_ONCE(rsp->gp_state) == 0; }

}  // namespace varnu
