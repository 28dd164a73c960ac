// PLACEHOLDER: services of other subsystems that the scheduler calls before
// those subsystems exist.  Each hook names its owner; until the owner lands
// a hook left unset gives the answer noted beside it.  The kernel itself
// never sets these; host tests do.  When the real service lands, the
// scheduler calls it directly and the hook goes (kernel/sched/
// sched_placeholders.cc holds the default definitions).
#pragma once

#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/smpboot.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct mm_struct;
struct blk_plug;

struct sched_placeholder_hooks {
  // Test scaffolding: p lost its last reference; true when it is a task
  // the test made without fork and has freed itself.  Unset: no (the task
  // code frees it).
  bool (*put_task_struct)(task_struct *p);
  // Tasks (resource limits): soft and hard values of limit n of p's
  // process (13 nice, 14 real-time priority, 15 real-time CPU time in
  // microseconds).  Unset: 0 for 13 and 14, infinite (0x7fffffff) for 15.
  unsigned long (*rlimit)(task_struct *p, int n, bool hard);
  // Tasks (the thread group's CPU-time timer, POSIX CPU timers): add run
  // time (ns), user or system ticks to p's group totals while its timer
  // runs and p still has its signal-handler table; set p's CPU-timer
  // scheduling expiry.  Unset: nothing.
  void (*account_group_exec_runtime)(task_struct *p, u64 ns);
  void (*account_group_user_time)(task_struct *p, u32 ticks);
  void (*account_group_system_time)(task_struct *p, u32 ticks);
  void (*set_cputimer_sched_expiry)(task_struct *p, u64 sum_exec_runtime);
  // Block layer: p's plug holds requests; submit them.  Unset: no; nothing.
  bool (*plug_has_requests)(blk_plug *plug);
  void (*blk_flush_plug_list)(blk_plug *plug, bool from_schedule);
  // Cpusets: widen p's allowed CPUs to its cpuset's.  Unset: nothing.
  void (*cpuset_cpus_allowed_fallback)(task_struct *p);
  // CPU stopper threads: run fn(arg) on `cpu` in its stopper, the highest
  // scheduling class, and wait for it; its result.  The same on two CPUs at
  // once.  Unset: BUG.
  int (*stop_one_cpu)(unsigned int cpu, int (*fn)(void *), void *arg);
  int (*stop_two_cpus)(unsigned int cpu1, unsigned int cpu2, int (*fn)(void *), void *arg);
};
extern sched_placeholder_hooks sched_placeholders;

// --- Entry points of other subsystems, defined as placeholders ------------

// Interrupt core.
void irq_enter();
void irq_exit();
// The processor port's idle step and dead loop.
void arch_cpu_idle();
// Parks a CPU going offline; returns when it is still called in.
void arch_cpu_idle_dead();
// The kernel log: the deferred printer (safe under run-queue locks), the
// loaded modules, taints (add_taint: the registries' placeholder).
int printk_deferred(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_modules();
void add_taint(unsigned flag, int lockdep_ok);
extern int panic_on_warn;
// The processor port: a sleeping task's call trace.
void show_stack(task_struct *task, unsigned long *sp);
// Cpusets: the CPUs of p's cpuset.
void cpuset_cpus_allowed(task_struct *p, cpumask *mask);
// Fair load balancing and wake-up CPU choice (the next scheduler issue):
// the SCHED softirq trigger, the newly-idle balance (pulled fair tasks, or
// -1 when a higher class became runnable), the CPU choice.
struct rq;
void trigger_load_balance(rq *rq);
int idle_balance(rq *this_rq);
int select_task_rq_fair(task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
void update_max_interval();
void init_sched_fair_class();
// Real-time and deadline push and pull (the next scheduler issue).
void push_rt_tasks(rq *rq);
void pull_rt_task(rq *rq);
int select_task_rq_rt(task_struct *p, int cpu, int sd_flag, int flags);
void task_woken_rt(rq *rq, task_struct *p);
void push_dl_tasks(rq *rq);
void pull_dl_task(rq *rq);
int push_dl_task(rq *rq);
int select_task_rq_dl(task_struct *p, int cpu, int sd_flag, int flags);
void task_woken_dl(rq *rq, task_struct *p);

}  // namespace varnu
