// Common helpers of the update side: waiting for grace periods of one or
// more flavours at once, and the switches that make grace periods
// expedited or normal.
#include <mips/atomic.h>
#include <varnu/completion.h>
#include <varnu/rcutree.h>

namespace varnu {

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;

namespace {
atomic_t rcu_expedited_nesting;
}

bool rcu_gp_is_expedited() {
  return rcu_expedited || atomic_read(&rcu_expedited_nesting) || rcu_scheduler_active == 1;
}

bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) && rcu_scheduler_active != 1; }

void rcu_expedite_gp() { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp() { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot() {
  if (rcu_normal_after_boot) WRITE_ONCE(rcu_normal, 1);
}

void wakeme_after_rcu(rcu_callback *head) {
  rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
  complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array) {
  auto skip = [&](int i) { return checktiny && (crcu_array[i] == call_rcu_sched || crcu_array[i] == call_rcu_bh); };
  for (int i = 0; i < n; i++) {
    if (skip(i)) continue;
    init_completion(&rs_array[i].completion);
    crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
  }
  for (int i = 0; i < n; i++) {
    if (skip(i)) continue;
    wait_for_completion(&rs_array[i].completion);
  }
}

void do_trace_rcu_torture_read(const char *, rcu_callback *, unsigned long, unsigned long, unsigned long) {}
void rcu_test_sync_prims() {}
void rcu_early_boot_tests() {}

}  // namespace varnu
