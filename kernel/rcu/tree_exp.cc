// Expedited RCU-sched grace periods: the caller interrupts every CPU that
// may be inside a read-side section with a cross-CPU call and waits until
// each reported; concurrent callers share one expedited grace period
// through the sequence counter and the per-node wait queues.
#include <mips/barrier.h>
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcutree.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

#include "tree.h"

namespace varnu {

// Declared here so that sync_sched_exp_handler can make the current CPU pass through the scheduler
// when its report has to wait.
void resched_cpu(int cpu);

namespace {

// node[0] is the root; the expedited grace period is finished once the root has no pending bits
// and no blocked tasks.
rcu_node *root_of(rcu_flavor *rsp) { return &rsp->node[0]; }
constexpr int NODES = RCU_NUM_NODES;

// The counter is odd while an expedited grace period runs and even between them. Adding 3 and
// clearing bit 0 gives the value reached at the end of the first grace period that begins after
// this call. From an idle 4 this gives (4+3)&~1 = 6, one full period. From a running 5 it gives 8,
// because the running period may have started before the caller's updates. The barriers order the
// caller's earlier accesses before the read.
unsigned long rcu_exp_gp_seq_snap(rcu_flavor *rsp) {
  smp_mb();
  unsigned long s = (READ_ONCE(rsp->expedited_sequence) + 3) & ~0x1ul;
  smp_mb();
  return s;
}

// The comparison is wrap-safe, so the counter may overflow.
bool rcu_exp_gp_seq_done(rcu_flavor *rsp, unsigned long s) {
  return ULONG_CMP_GE(READ_ONCE(rsp->expedited_sequence), s);
}

// The barrier after the increment orders it before the CPU selection. The warning fires if the
// counter was already odd, that is, if a period was already running.
void rcu_exp_gp_seq_start(rcu_flavor *rsp) {
  WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
  smp_mb();
  WARN_ON_ONCE(!(rsp->expedited_sequence & 0x1));
}

// The barrier comes before the increment so that all the period's work is visible before waiters
// see the even value they test.
void rcu_exp_gp_seq_end(rcu_flavor *rsp) {
  smp_mb();
  WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
  WARN_ON_ONCE(rsp->expedited_sequence & 0x1);
}

bool sync_rcu_preempt_exp_done(rcu_node *rnp) { return rnp->exp_tasks == nullptr && READ_ONCE(rnp->expmask) == 0; }

// This only does work when the CPU count changed since the last snapshot. It then copies each
// node's next-init mask into the init mask that sync_exp_reset_tree loads from.
void sync_exp_reset_tree_hotplug(rcu_flavor *rsp) {
  int ncpus = READ_ONCE(rsp->ncpus);
  if (likely(ncpus == rsp->ncpus_snap)) return;
  rsp->ncpus_snap = ncpus;
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    if (rnp->expmaskinit != rnp->expmaskinitnext) rnp->expmaskinit = rnp->expmaskinitnext;
    // One level: no ancestors.
    spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

// This arms every node's expmask from expmaskinit. It warns if an earlier period left bits
// uncleared.
void sync_exp_reset_tree(rcu_flavor *rsp) {
  sync_exp_reset_tree_hotplug(rsp);
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    WARN_ON_ONCE(rnp->expmask);
    rnp->expmask = rnp->expmaskinit;
    spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

// Fast path or funnel; true when the caller found its work done (and
// returns), false when it holds the expedited mutex.
bool exp_funnel_lock(rcu_flavor *rsp, unsigned long s) {
  rcu_cpu_data *rdp = this_cpu_ptr(rsp->rda);
  rcu_node *rnp = rdp->mynode;
  rcu_node *rnp_root = root_of(rsp);
  // Fast path: if neither this CPU's leaf nor the root has recorded a request for s and the mutex
  // is free, the walk up the tree is skipped.
  if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
      (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) && mutex_trylock(&rsp->exp_mutex))
    goto fastpath;
  // The walk goes from the leaf to the root. At each level, a recorded request at or beyond s
  // means another caller will run that period. This caller then sleeps on slot (s>>1)&3, which
  // rcu_exp_wait_wake wakes. For example, s=6 uses slot 3 and s=8 uses slot 0. Otherwise it
  // records s and climbs a level.
  for (; rnp != nullptr; rnp = rnp->parent) {
    if (rcu_exp_gp_seq_done(rsp, s)) {
      // exp_workdone counts how a caller finished: 1 means done before any lock, 2 means it waited
      // for another caller's period, 3 means done once the mutex was held, and 0 means it ran the
      // period itself.
      atomic_inc(&rdp->exp_workdone[1]);
      return true;
    }
    spin_lock(&rnp->exp_lock);
    if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
      spin_unlock(&rnp->exp_lock);
      wait_event(rnp->exp_wq[(s >> 1) & 0x3], rcu_exp_gp_seq_done(rsp, s));
      atomic_inc(&rdp->exp_workdone[2]);
      return true;
    }
    rnp->exp_seq_rq = s;
    spin_unlock(&rnp->exp_lock);
  }
  mutex_lock(&rsp->exp_mutex);
fastpath:
  // This check is repeated under the mutex because a period may have ended while the caller
  // blocked. On false the caller holds the mutex and has started the period.
  if (rcu_exp_gp_seq_done(rsp, s)) {
    atomic_inc(&rdp->exp_workdone[3]);
    mutex_unlock(&rsp->exp_mutex);
    return true;
  }
  rcu_exp_gp_seq_start(rsp);
  return false;
}

struct exp_handler_arg {
  rcu_flavor *rsp;
};

// For each node, every possible CPU's dynticks counter is snapshotted under the node lock. The
// current CPU, a CPU with an even counter, and a CPU missing from qsmaskinitnext need no
// interrupt. The remaining CPUs still set in expmask are sent the handler.
void sync_rcu_exp_select_cpus(rcu_flavor *rsp, void (*func)(void *info)) {
  sync_exp_reset_tree(rsp);
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    unsigned long mask_ofl_test = 0;
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      if (!cpu_possible(static_cast<unsigned>(cpu))) continue;
      rcu_cpu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
      rcu_dynticks *rdtp = rdp->dynticks;
      unsigned long mask = 1ul << (cpu - rnp->grplo);
      // Adding zero reads the counter with the full ordering of an atomic read-modify-write.
      rdp->exp_dynticks_snap = atomic_add_return(0, &rdtp->dynticks);
      if (static_cast<unsigned>(cpu) == raw_smp_processor_id() || !(rdp->exp_dynticks_snap & 0x1) ||
          !(rnp->qsmaskinitnext & mask))
        mask_ofl_test |= mask;
    }
    unsigned long mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
    spin_unlock_irqrestore(&rnp->lock, flags);

    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      unsigned long mask = 1ul << (cpu - rnp->grplo);
      if (!(mask_ofl_ipi & mask)) continue;
      rcu_cpu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
      for (;;) {
        // The counter moved since the snapshot, so the CPU is reported here without an interrupt.
        if (atomic_add_return(0, &rdp->dynticks->dynticks) != rdp->exp_dynticks_snap) {
          mask_ofl_test |= mask;
          break;
        }
        // A zero return means the handler was sent and reports by itself, so the CPU is dropped
        // from the local report.
        if (!smp_call_function_single(cpu, func, rsp, 0)) {
          mask_ofl_ipi &= ~mask;
          break;
        }
        // The call failed. If the CPU is still online and still owes a report, wait a tick and
        // retry. Otherwise keep it for the local report only if its bit is still set.
        spin_lock_irqsave(&rnp->lock, flags);
        if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
          spin_unlock_irqrestore(&rnp->lock, flags);
          __set_current_state(TASK_UNINTERRUPTIBLE);
          schedule_timeout(1);
          continue;
        }
        if (!(rnp->expmask & mask)) mask_ofl_ipi &= ~mask;
        spin_unlock_irqrestore(&rnp->lock, flags);
        break;
      }
    }
    mask_ofl_test |= mask_ofl_ipi;
    // All CPUs handled here are reported together without a wake-up, because this caller checks
    // the root itself before sleeping.
    if (mask_ofl_test) rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_test, false);
  }
}

// For each CPU the report prints O if it is online, o if it is in expmaskinit and N if it is in
// expmaskinitnext, with a dot for each flag that is absent.
void exp_stall_report(rcu_flavor *rsp, unsigned long jiffies_start) {
  if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
  pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
  int ndetected = 0;
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      unsigned long mask = 1ul << (cpu - rnp->grplo);
      if (!(rnp->expmask & mask)) continue;
      ndetected++;
      pr_cont(" %d-%c%c%c", cpu, "O."[!!cpu_online(static_cast<unsigned>(cpu))], "o."[!!(rnp->expmaskinit & mask)],
              "N."[!!(rnp->expmaskinitnext & mask)]);
    }
  }
  rcu_node *root = root_of(rsp);
  pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, rsp->expedited_sequence, root->expmask,
          ".T"[!!root->exp_tasks]);
  if (ndetected) {
    pr_err("blocking rcu_node structures:");
    for (int i = 0; i < NODES; i++) {
      rcu_node *rnp = &rsp->node[i];
      if (rnp == root) continue;
      if (sync_rcu_preempt_exp_done(rnp)) continue;
      pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi, rnp->expmask, ".T"[!!rnp->exp_tasks]);
    }
    pr_cont("\n");
  }
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
      if (rnp->expmask & (1ul << (cpu - rnp->grplo))) dump_cpu_task(cpu);
  }
}

// The first timeout is the stall timeout and later ones are three times it plus 3. jiffies_start
// stays fixed, so each report shows the total time. While warnings are suppressed the loop keeps
// waiting without reporting.
void synchronize_sched_expedited_wait(rcu_flavor *rsp) {
  unsigned long jiffies_stall = rcu_jiffies_till_stall_check();
  unsigned long jiffies_start = jiffies;
  rcu_node *root = root_of(rsp);
  for (;;) {
    long t = static_cast<long>(jiffies_stall);
    DECLARE_SWAITQUEUE(w);
    for (;;) {
      prepare_to_swait(&rsp->expedited_wq, &w, TASK_UNINTERRUPTIBLE);
      // schedule_timeout returns the time left, so each wake-up rechecks the root and keeps
      // sleeping for the remainder.
      if (sync_rcu_preempt_exp_done(root)) break;
      t = schedule_timeout(t);
      if (t == 0) break;
    }
    finish_swait(&rsp->expedited_wq, &w);
    if (sync_rcu_preempt_exp_done(root)) return;
    if (rcu_cpu_stall_suppress) continue;
    exp_stall_report(rsp, jiffies_start);
    jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
  }
}

// After the period ends, each node's request is raised to s so that later funnel callers for s
// find it. The slot woken is the ended counter's: from an even e the counter ends at e+2, and the
// snapshot for e was also e+2, so the slot matches the waiters for s.
void rcu_exp_wait_wake(rcu_flavor *rsp, unsigned long s) {
  synchronize_sched_expedited_wait(rsp);
  rcu_exp_gp_seq_end(rsp);
  mutex_lock(&rsp->exp_wake_mutex);
  for (int i = 0; i < NODES; i++) {
    rcu_node *rnp = &rsp->node[i];
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
      spin_lock(&rnp->exp_lock);
      if (ULONG_CMP_LT(rnp->exp_seq_rq, s)) rnp->exp_seq_rq = s;
      spin_unlock(&rnp->exp_lock);
    }
    wake_up_all(&rnp->exp_wq[(rsp->expedited_sequence >> 1) & 0x3]);
  }
  mutex_unlock(&rsp->exp_wake_mutex);
}

}  // namespace

// Clears bits of the expedited mask up the tree; wakes the waiter when
// the root is done.
void rcu_report_exp_cpu_mult(rcu_flavor *rsp, rcu_node *rnp, unsigned long mask, bool wake) {
  unsigned long flags;
  spin_lock_irqsave(&rnp->lock, flags);
  // When the bits are already clear the report is a duplicate and is ignored.
  if (!(rnp->expmask & mask)) {
    spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  rnp->expmask &= ~mask;
  // The bits are cleared level by level and the climb stops at the first node with work pending.
  // The child's lock is dropped before the parent's is taken, and interrupts stay off from the
  // first irqsave to the last restore.
  for (;;) {
    if (!sync_rcu_preempt_exp_done(rnp)) {
      spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    if (rnp->parent == nullptr) {
      spin_unlock_irqrestore(&rnp->lock, flags);
      if (wake) {
        // Orders the cleared masks before the wake-up so that the woken waiter sees the root done.
        smp_mb();
        swake_up(&rsp->expedited_wq);
      }
      return;
    }
    mask = rnp->grpmask;
    spin_unlock(&rnp->lock);
    rnp = rnp->parent;
    spin_lock(&rnp->lock);
    WARN_ON_ONCE(!(rnp->expmask & mask));
    rnp->expmask &= ~mask;
  }
}

void rcu_report_exp_rdp(rcu_flavor *rsp, rcu_cpu_data *rdp, bool wake) {
  rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, wake);
}

// This runs on the target CPU from the cross-CPU call. It does nothing if the CPU owes nothing or
// already has a deferred report. With dynticks_nesting at most 1 it reports at once and wakes the
// waiter. Otherwise it sets cpu_no_qs.b.exp and forces a reschedule.
void sync_sched_exp_handler(void *data) {
  rcu_flavor *rsp = static_cast<rcu_flavor *>(data);
  rcu_cpu_data *rdp = this_cpu_ptr(rsp->rda);
  rcu_node *rnp = rdp->mynode;
  if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  if (this_cpu_ptr(&rcu_cpu_dynticks)->dynticks_nesting <= 1) {
    rcu_report_exp_rdp(&rcu_sched_state, this_cpu_ptr(&rcu_sched_data), true);
    return;
  }
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, static_cast<u8>(true));
  resched_cpu(static_cast<int>(raw_smp_processor_id()));
}

// Runs the handler on a CPU that has just come online, so that it reports if a period is waiting
// for it. A failed call warns.
void rcu_exp_online_cpu(unsigned int cpu) {
  int ret = smp_call_function_single(static_cast<int>(cpu), sync_sched_exp_handler, &rcu_sched_state, 0);
  WARN_ON_ONCE(ret);
}

void synchronize_sched_expedited() {
  rcu_flavor *rsp = &rcu_sched_state;
  // With at most one CPU online, the call returns at once.
  if (cpumask_weight(cpu_online_mask) <= 1) return;
  // In normal mode the caller waits for an ordinary sched grace period through call_rcu_sched
  // instead.
  if (rcu_gp_is_normal()) {
    rcu_synchronize rs;
    call_rcu_func_t crf = call_rcu_sched;
    __wait_rcu_gp(false, 1, &crf, &rs);
    return;
  }
  unsigned long s = rcu_exp_gp_seq_snap(rsp);
  if (exp_funnel_lock(rsp, s)) return;
  // PLACEHOLDER (workqueues): after early boot the selection and the wait
  // run in a work item on system_wq; until workqueues exist they run in
  // the caller, as in the early-boot window.
  sync_rcu_exp_select_cpus(rsp, sync_sched_exp_handler);
  rcu_exp_wait_wake(rsp, s);
  rcu_node *rnp = root_of(rsp);
  // For the caller that ran the period the condition already holds, so this returns at once.
  wait_event(rnp->exp_wq[(s >> 1) & 0x3], rcu_exp_gp_seq_done(rsp, s));
  atomic_inc(&this_cpu_ptr(rsp->rda)->exp_workdone[0]);
  mutex_unlock(&rsp->exp_mutex);
}

}  // namespace varnu
