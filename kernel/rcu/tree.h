// Internal interfaces between the parts of the RCU implementation (the
// tree, expedited grace periods, stall warnings) and the host port.
#pragma once

#include <varnu/rcutree.h>

namespace varnu {

struct softirq_action;

// The grace-period thread's steps (kernel/rcu/tree.cc).
bool rcu_gp_init(rcu_flavor *rsp);
void rcu_gp_fqs(rcu_flavor *rsp, bool first_time);
void rcu_gp_cleanup(rcu_flavor *rsp);
void rcu_gp_kthread_wake(rcu_flavor *rsp);
bool rcu_start_gp(rcu_flavor *rsp);
bool rcu_accelerate_cbs(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp);
bool rcu_advance_cbs(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp);
bool __note_gp_changes(rcu_flavor *rsp, rcu_node *rnp, rcu_cpu_data *rdp);
void note_gp_changes(rcu_flavor *rsp, rcu_cpu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, rcu_flavor *rsp, rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_adopt_orphan_cbs(rcu_flavor *rsp);
void rcu_process_callbacks(softirq_action *unused);
void rcu_force_quiescent_state_flavor(rcu_flavor *rsp);
int rcu_pm_notify_for_test(unsigned long action);

// Expedited grace periods and stall warnings (tree_exp.cc, tree_stall.cc).
void rcu_report_exp_rdp(rcu_flavor *rsp, rcu_cpu_data *rdp, bool wake);
void rcu_report_exp_cpu_mult(rcu_flavor *rsp, rcu_node *rnp, unsigned long mask, bool wake);
void rcu_exp_online_cpu(unsigned int cpu);
void record_gp_stall_check_time(rcu_flavor *rsp);
void check_cpu_stall(rcu_flavor *rsp, rcu_cpu_data *rdp);
unsigned long rcu_jiffies_till_stall_check();

}  // namespace varnu
