// PLACEHOLDER definitions of the services of other subsystems that the
// scheduler calls (see include/varnu/sched_placeholders.h): each does what
// the hook a test set asks, or the conservative default noted there.  Each
// goes when its owner lands.
#include <varnu/sched_placeholders.h>
#include <varnu/sysctl.h>
#include <varnu/sprintf.h>
#include <varnu/uaccess.h>

#include "sched.h"

namespace varnu {

sched_placeholder_hooks sched_placeholders;

// Tasks (signals, exit).
bool __fatal_signal_pending(task_struct *p) {
  return sched_placeholders.sigkill_pending && sched_placeholders.sigkill_pending(p);
}

void __put_task_struct(task_struct *p) {
  if (sched_placeholders.put_task_struct) sched_placeholders.put_task_struct(p);
}

// RCU: nothing to report to yet.
void rcu_note_context_switch() {}
void rcu_idle_enter() {}
void rcu_idle_exit() {}

// Per-CPU threads and processor hot-plug.
void idle_thread_set_boot_cpu() {}
void cpuhp_online_idle(int) {}
void cpuhp_report_idle_dead() {}

// Priority-inheritance mutexes: no task is boosted yet.
int rt_mutex_get_effective_prio(task_struct *, int newprio) { return newprio; }
task_struct *rt_mutex_get_top_task(task_struct *) { return nullptr; }
void rt_mutex_adjust_pi(task_struct *) {}

// The kernel log.
int printk_deferred(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk(fmt, args);
  va_end(args);
  return r;
}
void print_modules() {}
void add_taint(unsigned, int) {}
int panic_on_warn;

void print_worker_info(const char *, task_struct *) {}
void show_stack(task_struct *, unsigned long *) {}

// Cpusets: none in use.
void cpuset_cpus_allowed(task_struct *, cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }

// Fair load balancing and the wake-up CPU choice: stay where the task was.
void trigger_load_balance(rq *) {}
int idle_balance(rq *) { return 0; }
int select_task_rq_fair(task_struct *, int prev_cpu, int, int) { return prev_cpu; }
void update_max_interval() {}
void init_sched_fair_class() {}

// Real-time and deadline push and pull: nothing moves between CPUs.
void push_rt_tasks(rq *) {}
void pull_rt_task(rq *) {}
int select_task_rq_rt(task_struct *, int cpu, int, int) { return cpu; }
void task_woken_rt(rq *, task_struct *) {}
void push_dl_tasks(rq *) {}
void pull_dl_task(rq *) {}
int push_dl_task(rq *) { return 0; }
int select_task_rq_dl(task_struct *, int cpu, int, int) { return cpu; }
void task_woken_dl(rq *, task_struct *) {}

// Sysctl: one decimal integer in or out.
int proc_dointvec(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int *val = static_cast<int *>(table->data);
  char buf[24];
  if (write) {
    size_t n = *lenp < sizeof buf - 1 ? *lenp : sizeof buf - 1;
    if (copy_from_user(buf, buffer, n)) return -EFAULT;
    buf[n] = 0;
    const char *s = buf;
    while (*s == ' ') s++;
    bool neg = *s == '-';
    if (neg || *s == '+') s++;
    if (*s < '0' || *s > '9') return -EINVAL;
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + (*s++ - '0');
      if (v > 0x80000000LL) return -EINVAL;
    }
    if (neg) v = -v;
    if (v > 0x7fffffffLL || v < -0x80000000LL) return -EINVAL;
    *val = static_cast<int>(v);
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
  }
  if (*ppos) {
    *lenp = 0;
    return 0;
  }
  int n = snprintf(buf, sizeof buf, "%d\n", *val);
  if (static_cast<size_t>(n) > *lenp) n = static_cast<int>(*lenp);
  if (copy_to_user(buffer, buf, static_cast<unsigned long>(n))) return -EFAULT;
  *lenp = static_cast<size_t>(n);
  *ppos += n;
  return 0;
}

}  // namespace varnu
