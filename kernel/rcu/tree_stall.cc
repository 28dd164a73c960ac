// RCU stall warnings: on every tick each flavour checks whether its
// grace period has lasted longer than the stall timeout and, if so, says
// who holds it up, dumps the stalled CPUs' tasks and tries to revive the
// machinery.
#include <mips/barrier.h>
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcutree.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

#include "tree.h"

namespace varnu {

void resched_cpu(int cpu);

// The timeout is clamped to the range 3 to 300 and multiplied by 1000 to get jiffies, so the
// default gives 21000.
int rcu_cpu_stall_timeout = 21;
// 0 means warnings are on, 1 is set by the panic notifier and 2 by sysrq. rcu_sysrq_end clears
// only its own 2.
int rcu_cpu_stall_suppress;
bool rcu_kick_kthreads;
int sysctl_panic_on_rcu_stall;

// The clamped value is written back so that the setting itself stays in range.
unsigned long rcu_jiffies_till_stall_check() {
  int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
  if (till_stall_check < 3) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 3);
    till_stall_check = 3;
  } else if (till_stall_check > 300) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 300);
    till_stall_check = 300;
  }
  return static_cast<unsigned long>(till_stall_check) * 1000;
}

// The write barrier orders gp_start_time before the deadline, pairing with the read barriers in
// check_cpu_stall. With the default timeout the stall deadline is j+21000 and the reschedule
// deadline is j+10500.
void record_gp_stall_check_time(rcu_flavor *rsp) {
  unsigned long j = jiffies;
  rsp->gp_start_time = j;
  smp_wmb();
  unsigned long j1 = rcu_jiffies_till_stall_check();
  WRITE_ONCE(rsp->stall_deadline, j + j1);
  rsp->resched_deadline = j + j1 / 2;
}

// Moves every deadline about 2^31 jiffies ahead, which holds off warnings until the next period
// records new times.
void rcu_cpu_stall_reset() {
  for_each_rcu_flavor(rsp) WRITE_ONCE(rsp->stall_deadline, jiffies + 0x7FFFFFFFul);
}

void rcu_sysrq_start() {
  if (!rcu_cpu_stall_suppress) rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end() {
  if (rcu_cpu_stall_suppress == 2) rcu_cpu_stall_suppress = 0;
}

int rcu_panic(notifier *, unsigned long, void *) {
  rcu_cpu_stall_suppress = 1;
  return 0;
}

namespace {

notifier rcu_panic_block = {rcu_panic, nullptr, 0};

rcu_node *root_of(rcu_flavor *rsp) { return &rsp->node[0]; }

// A grace period is in progress exactly when the started and completed numbers differ.
bool gp_in_progress(rcu_flavor *rsp) { return READ_ONCE(rsp->gp_completed) != READ_ONCE(rsp->gp_started); }

void panic_on_rcu_stall() {
  if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
}

// Only when kicking is enabled and the kick deadline has passed, and only if a thread exists with
// a period running or flags pending. The next kick is allowed 1000 jiffies after the old deadline.
void rcu_stall_kick_kthreads(rcu_flavor *rsp) {
  if (!rcu_kick_kthreads) return;
  unsigned long j = READ_ONCE(rsp->kick_deadline);
  if (ULONG_CMP_LT(jiffies, j) || !rsp->gp_kthread || !(gp_in_progress(rsp) || READ_ONCE(rsp->gp_flags))) return;
  WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
  wake_up_process(rsp->gp_kthread);
  WRITE_ONCE(rsp->kick_deadline, j + 1000);
}

// Reads every possible CPU's queue length without locks, so the sum is approximate.
long total_qlen(rcu_flavor *rsp) {
  long total = 0;
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_possible(cpu)) total += READ_ONCE(per_cpu_ptr(rsp->rda, static_cast<int>(cpu))->qlen);
  return total;
}

void rcu_dump_cpu_stacks(rcu_flavor *rsp) {
  rcu_node *rnp = root_of(rsp);
  unsigned long flags;
  spin_lock_irqsave(&rnp->lock, flags);
  for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
    if (rnp->qsmask & (1ul << (cpu - rnp->grplo))) dump_cpu_task(cpu);
  spin_unlock_irqrestore(&rnp->lock, flags);
}

void rcu_check_gp_kthread_starvation(rcu_flavor *rsp) {
  unsigned long gpa = READ_ONCE(rsp->gp_activity);
  long j = static_cast<long>(jiffies - gpa);
  if (j > 2000) {
    int st = rsp->gp_state;
    pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x %s(%d) ->state=%#lx\n", rsp->name, j,
           rsp->gp_started, rsp->gp_completed, static_cast<unsigned>(rsp->gp_flags),
           st >= 0 && st <= 6 ? gp_state_names[st] : "???", st,
           rsp->gp_kthread ? static_cast<unsigned long>(rsp->gp_kthread->state) : ~0ul);
    if (rsp->gp_kthread) {
      sched_show_task(rsp->gp_kthread);
      wake_up_process(rsp->gp_kthread);
    }
  }
}

void print_cpu_stall_info(rcu_flavor *rsp, int cpu) {
  rcu_cpu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
  rcu_dynticks *rdtp = rdp->dynticks;
  rcu_node *rnp = rdp->mynode;
  unsigned long ticks_value;
  const char *ticks_title;
  // A CPU that has seen the current period prints its ticks in it. Otherwise it prints the lag:
  // gp_started 10 with gpnum 8 prints 2 GPs behind.
  if (rsp->gp_started == rdp->gpnum) {
    ticks_title = "ticks this GP";
    ticks_value = rdp->ticks_this_gp;
  } else {
    ticks_title = "GPs behind";
    ticks_value = rsp->gp_started - rdp->gpnum;
  }
  pr_err("\t%d-%c%c%c: (%lu %s) idle=%03x/%llx/%d softirq=%u/%u fqs=%ld %s\n", cpu,
         "O."[!!cpu_online(static_cast<unsigned>(cpu))], "o."[!!(rnp->qsmaskinit & rdp->grpmask)],
         "N."[!!(rnp->qsmaskinitnext & rdp->grpmask)], ticks_value, ticks_title,
         static_cast<unsigned>(atomic_read(&rdtp->dynticks)) & 0xfff,
         static_cast<unsigned long long>(rdtp->dynticks_nesting), rdtp->dynticks_nmi_nesting, rdp->softirq_snap,
         kstat_softirqs_cpu(RCU_SOFTIRQ, cpu), static_cast<long>(READ_ONCE(rsp->fqs_count) - rsp->n_force_qs_gpstart),
         "");
}

void print_other_cpu_stall(rcu_flavor *rsp, unsigned long gpnum) {
  rcu_stall_kick_kthreads(rsp);
  if (rcu_cpu_stall_suppress) return;
  rcu_node *rnp = root_of(rsp);
  unsigned long flags;
  spin_lock_irqsave(&rnp->lock, flags);
  long delta = static_cast<long>(jiffies - READ_ONCE(rsp->stall_deadline));
  // This runs under the root lock, so only the first CPU that is at least 2 jiffies past the
  // deadline reports. It pushes the deadline out before the others check.
  if (delta < 2 || !gp_in_progress(rsp)) {
    spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  WRITE_ONCE(rsp->stall_deadline, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
  spin_unlock_irqrestore(&rnp->lock, flags);

  pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
  pr_cont("\n");
  int ndetected = 0;
  spin_lock_irqsave(&rnp->lock, flags);
  for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
    if (rnp->qsmask & (1ul << (cpu - rnp->grplo))) {
      print_cpu_stall_info(rsp, cpu);
      ndetected++;
    }
  }
  spin_unlock_irqrestore(&rnp->lock, flags);
  pr_err("\t");
  pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", static_cast<int>(raw_smp_processor_id()),
          static_cast<long>(jiffies - rsp->gp_start_time), static_cast<long>(rsp->gp_started),
          static_cast<long>(rsp->gp_completed), static_cast<unsigned long>(total_qlen(rsp)));
  if (ndetected) {
    rcu_dump_cpu_stacks(rsp);
  } else {
    // When no CPU is found, a changed or completed period means the stall ended meanwhile.
    // Otherwise the last thread activity is printed.
    if (READ_ONCE(rsp->gp_started) != gpnum || READ_ONCE(rsp->gp_completed) == gpnum) {
      pr_err("INFO: Stall ended before state dump start\n");
    } else {
      unsigned long j = jiffies;
      unsigned long gpa = READ_ONCE(rsp->gp_activity);
      pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
             rsp->name, static_cast<long>(j - gpa), static_cast<long>(j), static_cast<long>(gpa),
             static_cast<long>(jiffies_till_next_fqs), root_of(rsp)->qsmask);
      sched_show_task(current);
    }
  }
  rcu_check_gp_kthread_starvation(rsp);
  panic_on_rcu_stall();
  rcu_force_quiescent_state_flavor(rsp);
}

void print_cpu_stall(rcu_flavor *rsp) {
  rcu_stall_kick_kthreads(rsp);
  if (rcu_cpu_stall_suppress) return;
  pr_err("INFO: %s self-detected stall on CPU", rsp->name);
  pr_cont("\n");
  int cpu = static_cast<int>(raw_smp_processor_id());
  print_cpu_stall_info(rsp, cpu);
  pr_err("\t");
  pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start_time, static_cast<long>(rsp->gp_started),
          static_cast<long>(rsp->gp_completed), static_cast<unsigned long>(total_qlen(rsp)));
  rcu_check_gp_kthread_starvation(rsp);
  rcu_dump_cpu_stacks(rsp);
  rcu_node *rnp = root_of(rsp);
  unsigned long flags;
  spin_lock_irqsave(&rnp->lock, flags);
  // The deadline is extended only if it is still past, so a newer deadline is not overwritten.
  if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->stall_deadline)))
    WRITE_ONCE(rsp->stall_deadline, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
  spin_unlock_irqrestore(&rnp->lock, flags);
  panic_on_rcu_stall();
  resched_cpu(cpu);
}

}  // namespace

void check_cpu_stall(rcu_flavor *rsp, rcu_cpu_data *rdp) {
  if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !gp_in_progress(rsp)) return;
  rcu_stall_kick_kthreads(rsp);
  unsigned long j = jiffies;
  unsigned long gpnum = READ_ONCE(rsp->gp_started);
  // The fields are read in the reverse order of the writes in record_gp_stall_check_time. A start
  // time at or after the deadline means the values come from different periods, so nothing is
  // reported.
  smp_rmb();
  unsigned long js = READ_ONCE(rsp->stall_deadline);
  smp_rmb();
  unsigned long gps = READ_ONCE(rsp->gp_start_time);
  smp_rmb();
  unsigned long completed = READ_ONCE(rsp->gp_completed);
  if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js)) return;
  rcu_node *rnp = rdp->mynode;
  // A CPU that still owes the root a quiescent state reports itself. Others report the stall only
  // 2 jiffies after the deadline, which gives the stalled CPU the first chance.
  if (gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask)) {
    print_cpu_stall(rsp);
  } else if (gp_in_progress(rsp) && ULONG_CMP_GE(j, js + 2)) {
    print_other_cpu_stall(rsp, gpnum);
  }
}

int check_cpu_stall_init() {
  // Registers the panic notifier, which turns off stall warnings once the system panics.
  atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
  return 0;
}
early_initcall(check_cpu_stall_init);

}  // namespace varnu
