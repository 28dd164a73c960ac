// The scheduler tick, the precise tick, tick-based CPU-time accounting,
// the user/system split, the load average, the scheduler clock, the global
// counters and the task dump.
#include <varnu/posix-timers.h>
#include <varnu/rcupdate.h>
#include <varnu/sched/task.h>
#include <varnu/sprintf.h>

#include <varnu/workqueue.h>

#include "sched.h"

namespace varnu {

// Per-CPU counters of CPU time, indexed by the CPUTIME_ values, which the accounting functions
// below add to.
DEFINE_PER_CPU(kernel_cpustat, cpu_stats);

kernel_cpustat *kcpustat_cpu(int cpu) { return &per_cpu(cpu_stats, cpu); }
static kernel_cpustat *kcpustat_this_cpu() { return this_cpu_ptr(&cpu_stats); }

// Under the runqueue lock, updates the clock, lets the current thread's class account the tick (0
// marks the periodic tick), and updates the load figures. Balancing is triggered only after the
// lock is dropped.
void scheduler_tick() {
  int cpu = static_cast<int>(smp_processor_id());
  rq *rq = cpu_rq(cpu);
  task_struct *curr = rq->curr;
  spin_lock(&rq->lock);
  update_rq_clock(rq);
  curr->sched_class->task_tick(rq, curr, 0);
  cpu_load_update_active(rq);
  calc_global_load_tick(rq);
  spin_unlock(&rq->lock);
  // Records whether this CPU is idle, for the balancing triggered next.
  rq->idle_balance = static_cast<u8>(idle_cpu(cpu));
  trigger_load_balance(rq);
}

// --- The precise tick ----------------------------------------------------------------

static void __hrtick_restart(rq *rq) { hrtimer_start_expires(&rq->hrtick_expiry_timer, HRTIMER_MODE_ABS_PINNED); }

// Restarts the precise-tick timer of the runqueue passed in and clears its pending mark, both
// under that runqueue's lock.
void __hrtick_start(void *arg) {
  rq *rq = static_cast<struct rq *>(arg);
  spin_lock(&rq->lock);
  __hrtick_restart(rq);
  rq->hrtick_pending = 0;
  spin_unlock(&rq->lock);
}

// Same class hook as scheduler_tick but with 1. The warning checks that it runs on the runqueue's
// own CPU.
void hrtick(hrtimer *timer) {
  rq *rq = container_of(timer, struct rq, hrtick_expiry_timer);
  WARN_ON_ONCE(static_cast<unsigned>(cpu_of(rq)) != smp_processor_id());
  spin_lock(&rq->lock);
  update_rq_clock(rq);
  rq->curr->sched_class->task_tick(rq, rq->curr, 1);
  spin_unlock(&rq->lock);
}

void hrtick_start(rq *rq, u64 delay) {
  // Delays under 10000 ns are raised to 10000, so a zero delay still sets an expiry in the future.
  s64 delta = static_cast<s64>(delay) < 10000 ? 10000 : static_cast<s64>(delay);
  hrtimer *timer = &rq->hrtick_expiry_timer;
  hrtimer_set_expires(timer, hrtimer_cb_get_time(timer) + delta);
  // The timer is started directly only for this CPU's own runqueue.
  if (rq == this_rq()) {
    __hrtick_restart(rq);
  } else if (!rq->hrtick_pending) {
    // PLACEHOLDER for the cross-CPU call (smp_call_function_single_async,
    // the interrupts-and-time issue): unreachable while the fixed feature
    // word leaves the precise tick off.
    BUG();
  }
}

// --- Tick accounting ------------------------------------------------------------------

void account_user_time(task_struct *p, u32 cputime) {
  p->utime += cputime;
  account_group_user_time(p, cputime);
  // Time of a thread with positive nice goes to the nice counter; all other user time goes to the
  // user counter.
  int index = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
  kcpustat_this_cpu()->cpustat[index] += cputime;
}

// Guest time also counts as the thread's user time and as this CPU's user or nice time, so the
// guest counters are part of those totals.
static void account_guest_time(task_struct *p, u32 cputime) {
  u64 *cpustat = kcpustat_this_cpu()->cpustat;
  p->utime += cputime;
  account_group_user_time(p, cputime);
  p->gtime += cputime;
  if (task_nice(p) > 0) {
    cpustat[CPUTIME_NICE] += cputime;
    cpustat[CPUTIME_GUEST_NICE] += cputime;
  } else {
    cpustat[CPUTIME_USER] += cputime;
    cpustat[CPUTIME_GUEST] += cputime;
  }
}

// Nonzero whenever the CPU is in hard interrupt, softirq or NMI context.
static int irq_count() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }

void account_system_time(task_struct *p, int hardirq_offset, u32 cputime) {
  // hardirq_offset is the interrupt level the caller itself runs at. A virtual-CPU thread with no
  // deeper interrupt level is charged as guest time.
  if ((p->flags & PF_VCPU) && irq_count() == hardirq_offset) {
    account_guest_time(p, cputime);
    return;
  }
  int index;
  // Example: called from the tick with HARDIRQ_OFFSET while another hard-interrupt level is
  // counted, the masks differ and the time goes to CPUTIME_IRQ.
  if ((preempt_count() & HARDIRQ_MASK) != hardirq_offset)
    index = CPUTIME_IRQ;
  else if (in_serving_softirq())
    index = CPUTIME_SOFTIRQ;
  else
    index = CPUTIME_SYSTEM;
  p->stime += cputime;
  account_group_system_time(p, cputime);
  kcpustat_this_cpu()->cpustat[index] += cputime;
}

void account_idle_time(u32 cputime) {
  u64 *cpustat = kcpustat_this_cpu()->cpustat;
  // Idle time counts as iowait while any task on this runqueue waits for I/O.
  if (atomic_read(&this_rq()->nr_iowait) > 0)
    cpustat[CPUTIME_IOWAIT] += cputime;
  else
    cpustat[CPUTIME_IDLE] += cputime;
}

void account_idle_ticks(unsigned long ticks) {
  // Zero ticks skip accounting. The count is narrowed to 32 bits.
  if (ticks) account_idle_time(static_cast<u32>(ticks));
}

void account_steal_time(u32 cputime) { kcpustat_this_cpu()->cpustat[CPUTIME_STEAL] += cputime; }

// One tick of the task that was running when the tick came.
void account_process_tick(task_struct *p, int user_tick) {
  // Each tick charges one unit: user time, otherwise system time, unless the idle task runs at
  // just the tick's own interrupt level, which counts as idle.
  if (user_tick)
    account_user_time(p, 1);
  else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
    account_system_time(p, HARDIRQ_OFFSET, 1);
  else
    account_idle_time(1);
}

// --- Run time and the user/system split ------------------------------------------------

u64 task_sched_runtime(task_struct *p) {
  unsigned long flags;
  rq *rq = task_rq_lock(p, &flags);
  // Only a queued thread that is running now can have runtime not yet added. update_curr adds it
  // before total_runtime is read.
  if (rq->curr == p && task_on_rq_queued(p)) {
    update_rq_clock(rq);
    p->sched_class->update_curr(rq);
  }
  u64 ns = p->se.total_runtime;
  task_rq_unlock(rq, p, flags);
  return ns;
}

// Splits the run time (in jiffies) in the ratio of the ticked user and
// system times, never reporting less of either than before.
void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st) {
  unsigned long flags;
  spin_lock_irqsave(&prev->lock, flags);
  // Converts nanoseconds to jiffies. Example: with HZ at 100, 25 ms gives 2.
  u64 rtime = curr->sum_exec_runtime / (NSEC_PER_SEC / HZ);
  // Nothing changes until the runtime passes the sum reported before, so the reported values never
  // go down.
  if (prev->stime + prev->utime < rtime) {
    u64 stime = curr->stime, utime = curr->utime;
    if (stime == 0)
      utime = rtime;
    else if (utime == 0)
      stime = rtime;
    else
      stime = stime * rtime / (stime + utime);
    // Each part is kept at least at its previous value, and the other part takes the rest, so the
    // two still add up to rtime. Example: stime 1, utime 3 and rtime 8 give stime 2 and utime 6.
    if (stime < prev->stime) stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
      utime = prev->utime;
      stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
  }
  *ut = prev->utime;
  *st = prev->stime;
  spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st) {
  // Pairs the ticked user and system times with the precise runtime. reported_split keeps the last
  // split that was reported.
  task_cputime cputime = {p->utime, p->stime, p->se.total_runtime};
  cputime_adjust(&cputime, &p->reported_split, ut, st);
}

// --- Load average ----------------------------------------------------------------------

unsigned long avenrun[3];
// Global count of running plus uninterruptible tasks, built from the deltas that each runqueue
// folds in.
atomic_t calc_load_tasks;
unsigned long calc_load_update;

// The sampling interval: five seconds of ticks plus one.
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
// Weights for the three averages in the FIXED_1 scale, used as exp in calc_load.
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;

long calc_load_fold_active(rq *rq, long adjust) {
  // Only the change since this runqueue's last contribution is returned, so adding every
  // runqueue's deltas gives the global count. Example: a contribution of 3 and a new count of 5
  // give a delta of 2.
  long nr_active = static_cast<long>(rq->nr_running) - adjust + rq->uninterruptible_count;
  long delta = 0;
  if (nr_active != rq->calc_load_contrib) {
    delta = nr_active - rq->calc_load_contrib;
    rq->calc_load_contrib = nr_active;
  }
  return delta;
}

void calc_global_load_tick(rq *rq) {
  // Each runqueue folds at most once per LOAD_FREQ, at its own update time.
  if (time_before(jiffies, rq->calc_load_update)) return;
  long delta = calc_load_fold_active(rq, 0);
  if (delta) atomic_add(static_cast<int>(delta), &calc_load_tasks);
  rq->calc_load_update += LOAD_FREQ;
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
  // A fixed-point moving average: the old load is weighted by exp and the active count by FIXED_1
  // - exp.
  unsigned long newload = load * exp + active * (FIXED_1 - exp);
  // Rounds up while the load is rising, so the average can reach the active count instead of
  // stopping just below it.
  if (active >= load) newload += FIXED_1 - 1;
  return newload / FIXED_1;
}

void calc_global_load(unsigned long) {
  // Waits 10 ticks past the update time, so the runqueues have folded their deltas first.
  if (time_before(jiffies, calc_load_update + 10)) return;
  long active = atomic_read(&calc_load_tasks);
  // A negative global count, which the deltas can produce, is treated as 0.
  unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, a);
  avenrun[1] = calc_load(avenrun[1], EXP_5, a);
  avenrun[2] = calc_load(avenrun[2], EXP_15, a);
  calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long *loads, unsigned long offset, int shift) {
  // The caller's offset and shift rescale the fixed-point values.
  for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}

// --- The scheduler clock ------------------------------------------------------------------

int sched_clock_running;

void sched_clock_init() { sched_clock_running = 1; }

// The same clock on every CPU, without per-CPU correction.
u64 sched_clock_cpu(int) {
  // Returns 0 until sched_clock_init has run.
  if (unlikely(!sched_clock_running)) return 0;
  return sched_clock();
}

u64 running_clock() { return sched_clock(); }

void sched_avg_update(rq *rq) {
  constexpr u64 half_period = 500000000ULL;
  // Each elapsed half second halves the real-time average. Example: 1.2 s since the stamp halves
  // it twice and moves the stamp on by 1 s.
  while (static_cast<s64>(rq_clock(rq) - rq->rt_avg_stamp) > static_cast<s64>(half_period)) {
    rq->rt_avg_stamp += half_period;
    rq->rt_time_avg >>= 1;
  }
}

// --- Counters ---------------------------------------------------------------------------------

unsigned long nr_running() {
  unsigned long sum = 0;
  // Summed without locks, so the result is only a snapshot.
  for_each_online_cpu(cpu) sum += cpu_rq(cpu)->nr_running;
  return sum;
}

u64 nr_context_switches() {
  u64 sum = 0;
  for_each_possible_cpu(cpu) sum += cpu_rq(cpu)->switch_count;
  return sum;
}

unsigned long nr_iowait() {
  unsigned long sum = 0;
  for_each_possible_cpu(cpu) sum += static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait));
  return sum;
}

unsigned long nr_iowait_cpu(int cpu) { return static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait)); }

void get_iowait_load(unsigned long *nr_waiters, unsigned long *load) {
  rq *rq = this_rq();
  *nr_waiters = static_cast<unsigned long>(atomic_read(&rq->nr_iowait));
  *load = rq->load.weight;
}

// --- The task dump ---------------------------------------------------------------------------

static const char stat_nam[] = "RSDTtXZxKWPNn";

void sched_show_task(task_struct *p) {
  if (!p->stack) return;
  long state = p->state;
  // The letter index is one more than the lowest set state bit, and 0 for a running task. An index
  // past the table prints '?'.
  unsigned idx = state ? static_cast<unsigned>(__builtin_ctzl(static_cast<unsigned long>(state))) + 1 : 0;
  printk(KERN_INFO "%-15.15s %c", p->comm, idx < sizeof stat_nam - 1 ? stat_nam[idx] : '?');
  if (state == TASK_RUNNING) printk(KERN_CONT "  running task    ");
  rcu_read_lock();
  task_struct *parent = rcu_dereference(p->real_parent);
  int ppid = parent ? parent->pid : 0;
  rcu_read_unlock();
  printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, ppid, task_thread_info(p)->flags);
  print_worker_info(KERN_INFO, p);
  show_stack(p, nullptr);
}

static void show_one(task_struct *p, void *arg) {
  unsigned long mask = *static_cast<unsigned long *>(arg);
  // A mask of 0 shows every thread; any other mask shows threads with at least one matching state
  // bit.
  if (!mask || (static_cast<unsigned long>(p->state) & mask)) sched_show_task(p);
}

void show_state_filter(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  rcu_read_lock();
  task_struct *g, *p;
  for_each_process_thread(g, p) show_one(p, &state_filter);
  rcu_read_unlock();
}

void dump_cpu_task(int cpu) {
  printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
  sched_show_task(cpu_curr(cpu));
}

}  // namespace varnu
