// Host port: RCU on the simulated machine.
//
// The kernel's RCU runs here as it is.  Its grace-period threads need
// kernel threads and a scheduler: tests that run the scheduler
// (tests/kernel/rcu) spawn them as tasks.  Programs without a scheduler
// have no thread to end grace periods, so for them the port ends them in
// the waiting caller -- PLACEHOLDER until kernel threads exist and every
// program can boot the threads (the kernel-thread issue): a wait for a
// grace period (synchronize_sched, rcu_barrier) or host::rcu_grace_period
// starts a grace period, waits until the other simulated CPU has passed a
// quiescent state (a context switch or a wait) or is not running, reports
// the quiescent states, ends the grace period and invokes this CPU's ready
// callbacks.  Only the boot CPU is online for RCU there; callbacks queued
// on the other CPU are taken over by the boot CPU (as from a CPU that is
// not online).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/cpumask.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/rcutree.h>

#include "../../kernel/rcu/gp_placeholder.h"
#include "../../kernel/rcu/tree.h"

namespace varnu {
extern unsigned long rcutorture_testseq;
extern unsigned long rcutorture_vernum;
}  // namespace varnu

namespace varnu::host {

namespace {

void wait_for_other_cpu() {
  unsigned other = 1 - this_cpu();
  u64 seen = quiescent_count(other);
  while (cpu_running(other) && !cpu_waiting(other) && quiescent_count(other) == seen) yield();
}

void wait_gp(rcu_flavor *rsp) {
  wait_for_other_cpu();
  rcu_placeholder_drive_gp(rsp);
}

void barrier_gp(rcu_flavor *rsp) {
  wait_for_other_cpu();
  rcu_placeholder_barrier(rsp);
}

}  // namespace

// Ends grace periods until every callback queued before the call ran, and
// no further: a marker queued behind them ends the loop, so a callback
// that queues itself again from its own invocation waits for the next
// call, as it would wait for the next grace period.
void run_queued_callbacks(rcu_flavor *rsp) {
  rcu_cpu_data *rdp = this_cpu_ptr(rsp->rda);
  if (rdp->nxttail[RCU_NEXT_TAIL] == nullptr) {  // not served here
    rcu_placeholder_barrier(rsp);
    return;
  }
  struct marker {
    rcu_callback head;
    bool ran;
  } m{};
  rsp->call(&m.head, [](rcu_callback *head) { reinterpret_cast<marker *>(head)->ran = true; });
  for (int i = 0; i < 16 && !m.ran; i++) {
    rcu_placeholder_drive_gp(rsp);
    long saved = rdp->blimit;
    rdp->blimit = 2147483647;  // no batch limit: nothing else runs them
    rcu_process_callbacks(nullptr);
    if (rdp->blimit == 2147483647) rdp->blimit = saved;
  }
  if (!m.ran) {
    std::fprintf(stderr, "host: RCU callbacks still queued after 16 grace periods\n");
    std::abort();  // the marker lives on this stack
  }
}

void rcu_grace_period() {
  wait_for_other_cpu();
  run_queued_callbacks(&rcu_sched_state);
  run_queued_callbacks(&rcu_bh_state);
}

unsigned long rcu_callbacks_pending() {
  unsigned long n = 0;
  for (rcu_flavor *rsp : {&rcu_sched_state, &rcu_bh_state}) {
    if (!rsp->rda) continue;
    n += static_cast<unsigned long>(rsp->qlen);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpu_possible(cpu)) n += static_cast<unsigned long>(per_cpu_ptr(rsp->rda, static_cast<int>(cpu))->qlen);
  }
  return n;
}

// Every CPU's idle tracking as at boot (a new machine's CPUs start
// outside idle).
void rcu_idle_state_reset() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) per_cpu(rcu_cpu_dynticks, static_cast<int>(cpu)) = {DYNTICK_TASK_EXIT_IDLE, 0, {1}};
}

// Back to a freshly started RCU, as rcu_init leaves it, with this port's
// grace-period driver (see the top of this file).
void rcu_port_reset() {
  std::memset(static_cast<void *>(&rcu_sched_state), 0, sizeof rcu_sched_state);
  std::memset(static_cast<void *>(&rcu_bh_state), 0, sizeof rcu_bh_state);
  list_init(&rcu_struct_flavors);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    int c = static_cast<int>(cpu);
    std::memset(static_cast<void *>(&per_cpu(rcu_sched_data, c)), 0, sizeof(rcu_cpu_data));
    std::memset(static_cast<void *>(&per_cpu(rcu_bh_data, c)), 0, sizeof(rcu_cpu_data));
    per_cpu(rcu_cpu_dynticks, c) = {DYNTICK_TASK_EXIT_IDLE, 0, {1}};
    per_cpu(rcu_sched_qs_mask, c) = 0;
    per_cpu(rcu_qs_ctr, c) = 0;
  }
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) per_cpu(irq_stat, static_cast<int>(cpu)).__softirq_pending &= ~(1u << RCU_SOFTIRQ);
  rcu_placeholders = rcu_placeholder_hooks{};
  rcu_scheduler_active = 0;
  rcu_scheduler_fully_active = 0;
  blimit = 10;
  qhimark = 10000;
  qlowmark = 100;
  jiffies_till_first_fqs = ~0ul;
  jiffies_till_next_fqs = ~0ul;
  jiffies_till_sched_qs = 50;
  kthread_prio = 0;
  rcu_fanout_leaf = RCU_FANOUT_LEAF;
  rcu_fanout_exact = false;
  dump_tree = false;
  rcu_kick_kthreads = false;
  rcu_cpu_stall_timeout = 21;
  rcu_cpu_stall_suppress = 0;
  sysctl_panic_on_rcu_stall = 0;
  rcu_expedited = rcu_normal = rcu_normal_after_boot = 0;
  rcutorture_testseq = rcutorture_vernum = 0;
  rcu_init();
  // Without grace-period threads, the waiter ends the grace period.
  rcu_scheduler_fully_active = 1;
  rcu_placeholders.wait_gp = wait_gp;
  rcu_placeholders.barrier_gp = barrier_gp;
}

}  // namespace varnu::host
