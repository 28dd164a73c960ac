// Priorities and policies: turning a policy and nice value into a class,
// a priority and a load weight; checked policy changes; the priority boost
// of priority-inheritance mutexes; deadline admission; the real-time and
// round-robin sysctls.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/irq_placeholders.h>
#include <varnu/mutex.h>
#include <varnu/rtmutex.h>
#include <varnu/sysctl.h>
#include <varnu/time.h>
#include <varnu/wait.h>

#include "sched.h"

namespace varnu {

// Real-time bandwidth sysctls in microseconds: by default real-time tasks may use 950000 of every
// 1000000, and a runtime of -1 lifts the limit, which global_rt_runtime turns into RUNTIME_INF.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sched_rr_timeslice = 100;  // jiffies: 100 ms

constexpr int RLIMIT_NICE = 13;
constexpr int RLIMIT_RTPRIO = 14;

// Converts the period to nanoseconds: the default 1000000 us becomes 1000000000 ns.
u64 global_rt_period() { return static_cast<u64>(sysctl_sched_rt_period) * NSEC_PER_USEC; }

u64 global_rt_runtime() {
  if (sysctl_sched_rt_runtime < 0) return RUNTIME_INF;
  return static_cast<u64>(sysctl_sched_rt_runtime) * NSEC_PER_USEC;
}

// Bandwidth as a fixed-point fraction: runtime shifted left by BW_SHIFT, divided by period, so 950
// ms of a 1 s period gives 0.95 of 1 << BW_SHIFT. An unlimited runtime yields the full BW_UNIT,
// and a zero period yields 0 rather than dividing by zero.
u64 to_ratio(u64 period, u64 runtime) {
  if (runtime == RUNTIME_INF) return BW_UNIT;
  if (period == 0) return 0;
  return (runtime << BW_SHIFT) / period;
}

dl_bw *dl_bw_of(int cpu) { return &cpu_rq(cpu)->root->dl_bw; }

// Counts the domain's CPUs that are also active; admission multiplies the per-CPU limit by this
// number.
int dl_bw_cpus(int cpu) {
  cpumask active;
  cpumask_and(&active, &cpu_rq(cpu)->root->span, cpu_active_mask);
  return static_cast<int>(cpumask_weight(&active));
}

// True when swapping old_bw for new_bw would push the domain's total above bw times cpus. Example:
// bw 0.95 on 4 CPUs gives a cap of 3.8, and allocated 3.5 minus 0 plus 0.5 is 4.0, so the change
// overflows. A bw of RUNTIME_INF never overflows.
bool __dl_overflow(dl_bw *b, int cpus, u64 old_bw, u64 new_bw) {
  return b->bw != RUNTIME_INF && b->bw * static_cast<u64>(cpus) < b->allocated - old_bw + new_bw;
}

// Idle-policy tasks get the fixed idle weight. Others index the nice tables by nice_prio minus
// MAX_RT_PRIO, so nice_prio must lie in the fair range above the real-time priorities.
void set_load_weight(task_struct *p) {
  if (idle_policy(static_cast<int>(p->policy))) {
    p->se.load.weight = WEIGHT_IDLEPRIO;
    p->se.load.weight_inverse = WMULT_IDLEPRIO;
    return;
  }
  int i = p->nice_prio - MAX_RT_PRIO;
  p->se.load.weight = sched_prio_to_weight[i];
  p->se.load.weight_inverse = sched_prio_to_wmult[i];
}

// Derives the priority from the policy alone, ignoring any inheritance boost. Deadline tasks share
// one value just below MAX_DL_PRIO. Real-time tasks get MAX_RT_PRIO - 1 - rt_prio, so rt_prio 99
// gives 0 and rt_prio 1 gives 98, and a larger rt_prio is more urgent. All other tasks get
// nice_prio.
static int normal_prio(const task_struct *p) {
  if (dl_policy(static_cast<int>(p->policy))) return MAX_DL_PRIO - 1;
  if (rt_policy(static_cast<int>(p->policy))) return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_prio);
  return p->nice_prio;
}

// Without an rlimit hook every limit reads as 0, so unprivileged raises fail.
static unsigned long task_rlimit(task_struct *p, int n) {
  return sched_placeholders.rlimit ? sched_placeholders.rlimit(p, n, false) : 0;
}

// The nice value maps to 20 - nice, from 40 for nice -20 down to 1 for nice 19, and must fit under
// RLIMIT_NICE unless the caller holds CAP_SYS_NICE; nice -5 needs a limit of at least 25.
int can_nice(const task_struct *p, int nice) {
  unsigned long nice_rlim = static_cast<unsigned long>(20 - nice);
  return nice_rlim <= task_rlimit(const_cast<task_struct *>(p), RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// The caller's effective uid is p's effective or real uid.
bool check_same_owner(task_struct *p) {
  const cred *c = current_cred();
  rcu_read_lock();
  const cred *pcred = __task_cred(p);
  bool match = uid_eq(c->euid, pcred->euid) || uid_eq(c->euid, pcred->uid);
  rcu_read_unlock();
  return match;
}

// Accepts runtime <= deadline <= period, with a zero period standing for the deadline. It also
// needs a nonzero deadline, a runtime of at least 1024 ns, and deadline and period with the top
// bit clear. Runtime 10 ms, deadline 30 ms, period 100 ms passes; deadline 30 ms with period 20 ms
// fails.
static bool __checkparam_dl(const sched_attributes *attr) {
  if (attr->deadline == 0) return false;
  if (attr->runtime < (1ULL << 10)) return false;
  if ((attr->deadline | attr->period) & (1ULL << 63)) return false;
  if (attr->period && attr->period < attr->deadline) return false;
  if (attr->deadline < attr->runtime) return false;
  return true;
}

// Compares a zero period as the deadline, the same substitution __setscheduler_params stores, so
// resubmitting the current parameters counts as unchanged.
static bool dl_param_changed(const task_struct *p, const sched_attributes *attr) {
  const dl_entity *dl = &p->dl;
  u64 period = attr->period ? attr->period : attr->deadline;
  return dl->max_runtime != attr->runtime || dl->rel_deadline != attr->deadline || dl->period != period ||
         dl->flags != static_cast<u32>(attr->flags);
}

// Deadline admission of a policy change: 0 admitted, -1 refused.
static int sched_dl_overflow(task_struct *p, int policy, const sched_attributes *attr) {
  // new_bw is 0 when leaving the deadline policy; an unchanged bandwidth for a task that already
  // holds one needs no accounting.
  dl_bw *b = dl_bw_of(static_cast<int>(task_cpu(p)));
  u64 period = attr->period ? attr->period : attr->deadline;
  u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->runtime) : 0;
  bool has_dl = dl_policy(static_cast<int>(p->policy));
  if (new_bw == p->dl.bw && has_dl) return 0;
  int err = -1;
  spin_lock(&b->lock);
  int cpus = dl_bw_cpus(static_cast<int>(task_cpu(p)));
  // Three cases are accepted under the domain lock: joining adds new_bw, changing swaps the old
  // share for the new one, and leaving subtracts the old share. Any other outcome, an overflow
  // included, keeps err at -1.
  if (dl_policy(policy) && !has_dl && !__dl_overflow(b, cpus, 0, new_bw)) {
    b->allocated += new_bw;
    err = 0;
  } else if (dl_policy(policy) && has_dl && !__dl_overflow(b, cpus, p->dl.bw, new_bw)) {
    b->allocated -= p->dl.bw;
    b->allocated += new_bw;
    err = 0;
  } else if (!dl_policy(policy) && has_dl) {
    b->allocated -= p->dl.bw;
    err = 0;
  }
  spin_unlock(&b->lock);
  return err;
}

// A negative policy keeps the current one. Only deadline policies rewrite the dl fields and
// bandwidth, and only fair policies take attr's nice. rt_prio is always taken from attr, then
// base_prio and the load weight are derived from the result.
static void __setscheduler_params(task_struct *p, const sched_attributes *attr) {
  int policy = static_cast<int>(attr->policy);
  if (policy < 0) policy = static_cast<int>(p->policy);
  p->policy = static_cast<unsigned>(policy);
  if (dl_policy(policy)) {
    dl_entity *dl = &p->dl;
    dl->max_runtime = attr->runtime;
    dl->rel_deadline = attr->deadline;
    dl->period = attr->period ? attr->period : attr->deadline;
    dl->flags = static_cast<u32>(attr->flags);
    dl->bw = to_ratio(dl->period, dl->max_runtime);
  } else if (fair_policy(policy)) {
    p->nice_prio = NICE_TO_PRIO(attr->nice);
  }
  p->rt_prio = attr->priority;
  p->base_prio = normal_prio(p);
  set_load_weight(p);
}

// The class follows the effective prio, not the policy, so a task boosted by priority inheritance
// runs in the booster's class.
static void set_class_from_prio(task_struct *p) {
  if (dl_prio(p->prio))
    p->sched_class = &dl_sched_class;
  else if (rt_prio(p->prio))
    p->sched_class = &rt_sched_class;
  else
    p->sched_class = &fair_sched_class;
}

// switched_from is optional, but every class must supply switched_to. Within one class, deadline
// tasks always get prio_changed, because their parameters can change while prio stays at the
// single deadline value.
static void check_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio) {
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio || dl_task(p)) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
}

// Validates attr and, when user is set, checks permission. Then, under the task's run-queue lock,
// it takes the task off its queue, applies the parameters, derives the effective prio (keeping an
// inheritance boost when pi is set) and the class, and puts the task back. Returns 0, -EINVAL,
// -EPERM, -EBUSY or the security hook's error.
int __sched_setscheduler(task_struct *p, const sched_attributes *attr, bool user, bool pi) {
  // Used only for the inheritance comparison made before the task is dequeued.
  int newprio = dl_policy(static_cast<int>(attr->policy)) ? MAX_DL_PRIO - 1
                                                           : MAX_RT_PRIO - 1 - static_cast<int>(attr->priority);
  int policy = static_cast<int>(attr->policy);
  int oldpolicy = -1;
  int reset_on_fork;
  unsigned long flags;
  rq *rq;

  BUG_ON(pi && in_interrupt());
recheck:
  // A negative policy means keep the current one; oldpolicy remembers it, so a change made before
  // the lock is taken can be detected at the change label.
  if (policy < 0) {
    reset_on_fork = p->reset_on_fork;
    policy = oldpolicy = static_cast<int>(p->policy);
  } else {
    reset_on_fork = (attr->flags & SCHED_FLAG_RESET_ON_FORK) ? 1 : 0;
    if (!valid_policy(policy)) return -EINVAL;
  }
  if (attr->flags & ~SCHED_FLAG_RESET_ON_FORK) return -EINVAL;
  if (attr->priority > MAX_USER_RT_PRIO - 1) return -EINVAL;
  if (dl_policy(policy) && !__checkparam_dl(attr)) return -EINVAL;
  // Real-time policies need a nonzero priority and all others need zero: FIFO with priority 0, or
  // a fair policy with 5, is refused.
  if (rt_policy(policy) != (attr->priority != 0)) return -EINVAL;

  if (user && !capable(CAP_SYS_NICE)) {
    if (fair_policy(policy)) {
      if (attr->nice < task_nice(p) && !can_nice(p, attr->nice)) return -EPERM;
    }
    if (rt_policy(policy)) {
      // Entering a real-time policy needs a nonzero RLIMIT_RTPRIO, and a priority above both the
      // current one and the limit is refused: with limit 10 and current 5, 8 is allowed and 20 is
      // not.
      unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
      if (policy != static_cast<int>(p->policy) && !rlim_rtprio) return -EPERM;
      if (attr->priority > p->rt_prio && attr->priority > rlim_rtprio) return -EPERM;
    }
    if (dl_policy(policy)) return -EPERM;
    // Leaving the idle policy requires being allowed to hold the current nice value.
    if (idle_policy(static_cast<int>(p->policy)) && !idle_policy(policy)) {
      if (!can_nice(p, task_nice(p))) return -EPERM;
    }
    if (!check_same_owner(p)) return -EPERM;
    // Once reset-on-fork is set, only a privileged caller can clear it.
    if (p->reset_on_fork && !reset_on_fork) return -EPERM;
  }
  if (user) {
    int ret = cap_task_setscheduler(p);
    if (ret) return ret;
  }

  rq = task_rq_lock(p, &flags);
  if (p == rq->stop) {
    task_rq_unlock(rq, p, flags);
    return -EINVAL;
  }
  // Same policy with nothing changed: only the reset-on-fork flag is stored, and the task is not
  // requeued.
  if (unlikely(policy == static_cast<int>(p->policy))) {
    if (fair_policy(policy) && attr->nice != task_nice(p)) goto change;
    if (rt_policy(policy) && attr->priority != p->rt_prio) goto change;
    if (dl_policy(policy) && dl_param_changed(p, attr)) goto change;
    p->reset_on_fork = reset_on_fork;
    task_rq_unlock(rq, p, flags);
    return 0;
  }
change:
  // With bandwidth limits on, a user asking for deadline must be allowed on every CPU of the root
  // domain, and the domain must have nonzero deadline bandwidth.
  if (user && sysctl_sched_rt_runtime >= 0 && dl_policy(policy)) {
    if (!cpumask_subset(&rq->root->span, &p->cpus_allowed) || rq->root->dl_bw.bw == 0) {
      task_rq_unlock(rq, p, flags);
      return -EPERM;
    }
  }
  // The policy changed while unlocked, so drop the lock and revalidate from the start.
  if (unlikely(oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy))) {
    policy = oldpolicy = -1;
    task_rq_unlock(rq, p, flags);
    goto recheck;
  }
  // Admission also runs when leaving deadline, to release the task's bandwidth.
  if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
    task_rq_unlock(rq, p, flags);
    return -EBUSY;
  }

  {
    p->reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
    // If the inheritance boost keeps the effective prio where it was, the task keeps its place in
    // its queue.
    if (pi && rt_mutex_get_effective_prio(p, newprio) == oldprio) queue_flags &= ~DEQUEUE_MOVE;
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    // The task leaves its queue and the running slot before any field changes, so class callbacks
    // never see a queued task with altered parameters; the reverse steps follow.
    if (queued) dequeue_task(rq, p, queue_flags);
    if (running) p->sched_class->put_prev_task(rq, p);

    const sched_class *prev_class = p->sched_class;
    // A copy carries the resolved policy, since attr may still hold a negative one.
    sched_attributes a = *attr;
    a.policy = static_cast<u32>(policy);
    __setscheduler_params(p, &a);
    p->prio = p->base_prio;
    if (pi) p->prio = rt_mutex_get_effective_prio(p, p->base_prio);
    set_class_from_prio(p);

    if (queued) {
      // A task that became less urgent, for example moving from 10 to 20, goes to the head of its
      // new queue.
      if (oldprio < p->prio) queue_flags |= ENQUEUE_HEAD;
      enqueue_task(rq, p, queue_flags);
    }
    if (running) p->sched_class->set_curr_task(rq);
    check_class_changed(rq, p, prev_class, oldprio);
  }
  task_rq_unlock(rq, p, flags);
  // Propagates the new priority along the inheritance chain after the lock is dropped, then runs
  // the balancing callbacks queued during the change.
  if (pi) rt_mutex_adjust_pi(p);
  balance_callback_run(rq);
  return 0;
}

int sched_setattr(task_struct *p, const sched_attributes *attr) { return __sched_setscheduler(p, attr, true, true); }

// Fills the attributes from the legacy parameters, keeping the task's current nice so a
// fair-to-fair call leaves it unchanged. A SCHED_RESET_ON_FORK bit in policy becomes the attribute
// flag, and check chooses whether permission checks run.
static int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check) {
  sched_attributes attr = {};
  attr.size = sizeof attr;
  attr.nice = PRIO_TO_NICE(p->nice_prio);
  attr.priority = static_cast<u32>(param->sched_priority);
  if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
    attr.flags |= SCHED_FLAG_RESET_ON_FORK;
    policy &= ~SCHED_RESET_ON_FORK;
  }
  attr.policy = static_cast<u32>(policy);
  return __sched_setscheduler(p, &attr, check, true);
}

int sched_setscheduler(task_struct *p, int policy, const sched_param *param) {
  return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param) {
  return _sched_setscheduler(p, policy, param, false);
}

void set_user_nice(task_struct *p, long nice) {
  if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE) return;
  unsigned long flags;
  rq *rq = task_rq_lock(p, &flags);
  if (dl_policy(static_cast<int>(p->policy)) || rt_policy(static_cast<int>(p->policy))) {
    // Takes effect when the task returns to a fair policy.
    p->nice_prio = NICE_TO_PRIO(static_cast<int>(nice));
    task_rq_unlock(rq, p, flags);
    return;
  }
  bool queued = task_on_rq_queued(p);
  bool running = rq->curr == p;
  // Saving without moving keeps the task's place while its weight changes.
  if (queued) dequeue_task(rq, p, DEQUEUE_SAVE);
  if (running) p->sched_class->put_prev_task(rq, p);
  p->nice_prio = NICE_TO_PRIO(static_cast<int>(nice));
  set_load_weight(p);
  int old_prio = p->prio;
  p->base_prio = normal_prio(p);
  // A task boosted into the real-time range keeps its boosted prio; only the base moves.
  if (!rt_prio(old_prio)) p->prio = p->base_prio;
  int delta = p->prio - old_prio;
  if (queued) {
    enqueue_task(rq, p, ENQUEUE_RESTORE);
    // A more urgent task (negative delta), or a less urgent one that is on a CPU, prompts a
    // reschedule; nice 0 to 5 gives a delta of 5.
    if (delta < 0 || (delta > 0 && p->on_cpu)) resched_curr(rq);
  }
  if (running) p->sched_class->set_curr_task(rq);
  task_rq_unlock(rq, p, flags);
}

// Sets the effective prio that priority inheritance demands, moving the task between classes as
// needed without touching its policy or base prio.
void rt_mutex_setprio(task_struct *p, int prio) {
  BUG_ON(prio > MAX_PRIO);
  rq *rq = __task_rq_lock(p);
  if (unlikely(p == rq->idle)) {
    WARN_ON_ONCE(p != rq->curr);
    WARN_ON_ONCE(p->pi_blocked_waiter);
    __task_rq_unlock(rq);
    return;
  }
  int oldprio = p->prio;
  int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE;
  // An unchanged prio keeps the task's queue position.
  if (oldprio == prio) queue_flag &= ~DEQUEUE_MOVE;
  const sched_class *prev_class = p->sched_class;
  bool queued = task_on_rq_queued(p);
  bool running = rq->curr == p;
  if (queued) dequeue_task(rq, p, queue_flag);
  if (running) p->sched_class->put_prev_task(rq, p);

  if (dl_prio(prio)) {
    task_struct *top = rt_mutex_get_top_task(p);
    // The task is boosted when its own prio is not deadline, or when the top waiter's deadline is
    // earlier; ENQUEUE_REPLENISH accompanies the boost on enqueue.
    if (!dl_prio(p->base_prio) || (top && dl_time_before(top->dl.deadline, p->dl.deadline))) {
      p->dl.boosted = 1;
      queue_flag |= ENQUEUE_REPLENISH;
    } else {
      p->dl.boosted = 0;
    }
    p->sched_class = &dl_sched_class;
  } else if (rt_prio(prio)) {
    if (dl_prio(oldprio)) p->dl.boosted = 0;
    if (oldprio < prio) queue_flag |= ENQUEUE_HEAD;
    p->sched_class = &rt_sched_class;
  } else {
    if (dl_prio(oldprio)) p->dl.boosted = 0;
    // Leaving real-time clears the watchdog count.
    if (rt_prio(oldprio)) p->rt.watchdog_ticks = 0;
    p->sched_class = &fair_sched_class;
  }
  p->prio = prio;
  if (queued) enqueue_task(rq, p, queue_flag);
  if (running) p->sched_class->set_curr_task(rq);
  check_class_changed(rq, p, prev_class, oldprio);
  __task_rq_unlock(rq);
  balance_callback_run(rq);
}

// --- Sysctls ----------------------------------------------------------------------

namespace {

// The two sysctl handlers' own mutexes.
DEFINE_MUTEX(rt_sysctl_lock);
DEFINE_MUTEX(rr_sysctl_lock);

// A zero period is refused. A runtime of -1 means unlimited, and any other runtime must not exceed
// the period. Other negative values fail because the unsigned cast makes them huge: -2 becomes
// 4294967294.
int sched_rt_global_validate() {
  if (sysctl_sched_rt_period == 0) return -EINVAL;
  if (sysctl_sched_rt_runtime != -1 &&
      static_cast<unsigned>(sysctl_sched_rt_runtime) > sysctl_sched_rt_period)
    return -EINVAL;
  return 0;
}

int sched_dl_global_validate() {
  u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
  int ret = 0;
  for_each_possible_cpu(cpu) {
    dl_bw *b = dl_bw_of(cpu);
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    if (new_bw < b->allocated) ret = -EBUSY;
    spin_unlock_irqrestore(&b->lock, flags);
    if (ret) break;
  }
  return ret;
}

// Publishes the new limits. Every CPU's real-time budget is reset to the global runtime,
// discarding any borrowed amounts. The default real-time and deadline bandwidths follow. Last,
// every domain's deadline limit is set; it becomes RUNTIME_INF when runtime is -1, so admission
// never refuses.
void sched_rt_dl_do_global() {
  unsigned long flags;
  spin_lock_irqsave(&def_rt_bandwidth.lock, flags);
  for_each_possible_cpu(cpu) {
    rt_rq *rt = &cpu_rq(cpu)->rt;
    spin_lock(&rt->budget_lock);
    rt->budget = global_rt_runtime();
    spin_unlock(&rt->budget_lock);
  }
  def_rt_bandwidth.period = static_cast<ktime_t>(global_rt_period());
  def_rt_bandwidth.budget = global_rt_runtime();
  spin_unlock_irqrestore(&def_rt_bandwidth.lock, flags);

  spin_lock_irqsave(&def_dl_bandwidth.lock, flags);
  def_dl_bandwidth.period = global_rt_period();
  def_dl_bandwidth.runtime = global_rt_runtime();
  spin_unlock_irqrestore(&def_dl_bandwidth.lock, flags);

  u64 new_bw = sysctl_sched_rt_runtime == -1 ? RUNTIME_INF : to_ratio(global_rt_period(), global_rt_runtime());
  for_each_possible_cpu(cpu) {
    dl_bw *b = dl_bw_of(cpu);
    spin_lock_irqsave(&b->lock, flags);
    b->bw = new_bw;
    spin_unlock_irqrestore(&b->lock, flags);
  }
}

}  // namespace

// On any write failure the old values are restored, so the sysctls never keep values that failed
// validation or admission.
int sched_rt_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  mutex_lock(&rt_sysctl_lock);
  unsigned int old_period = sysctl_sched_rt_period;
  int old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    ret = sched_rt_global_validate();
    if (!ret) ret = sched_dl_global_validate();
    if (!ret) sched_rt_dl_do_global();
    if (ret) {
      sysctl_sched_rt_period = old_period;
      sysctl_sched_rt_runtime = old_runtime;
    }
  }
  mutex_unlock(&rt_sysctl_lock);
  return ret;
}

int sched_rr_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  mutex_lock(&rr_sysctl_lock);
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    // Milliseconds to jiffies; 0 or less is the default of 100 ms.  The
    // conversion is done unsigned: scaling the int in place overflowed for
    // slices above about 35 minutes.
    sched_rr_timeslice = sched_rr_timeslice <= 0
                             ? 100
                             : static_cast<int>(__msecs_to_jiffies(static_cast<unsigned>(sched_rr_timeslice)));
  }
  mutex_unlock(&rr_sysctl_lock);
  return ret;
}

}  // namespace varnu
