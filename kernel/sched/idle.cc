// The idle class and the idle loop.  The idle class is the lowest: it is
// never queued on and always offers the CPU's idle task, which runs the
// idle loop whenever no other class has work.
#include <varnu/diagnostics.h>

#include "sched.h"

#ifdef VARNU_HOST
extern "C" char __start_varnu_cpuidle_text[], __stop_varnu_cpuidle_text[];
#define CPUIDLE_TEXT_START __start_varnu_cpuidle_text
#define CPUIDLE_TEXT_END __stop_varnu_cpuidle_text
#else
extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];
#define CPUIDLE_TEXT_START __cpuidle_text_start
#define CPUIDLE_TEXT_END __cpuidle_text_end
#endif

namespace varnu {

// --- The idle class ---------------------------------------------------------------

static int select_task_rq_idle(task_struct *p, int, int, int) { return static_cast<int>(task_cpu(p)); }

// Any woken task preempts the idle task.
static void check_preempt_curr_idle(rq *rq, task_struct *, int) { resched_curr(rq); }

static task_struct *pick_next_task_idle(rq *rq, task_struct *prev) {
  prev->sched_class->put_prev_task(rq, prev);
  return rq->idle;
}

// The idle task is never queued, so it can never be dequeued either.
static void dequeue_task_idle(rq *rq, task_struct *, int) {
  spin_unlock_irq(&rq->lock);
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  dump_stack();
  spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(rq *, task_struct *) {}
static void set_curr_task_idle(rq *) {}
static void task_tick_idle(rq *, task_struct *, int) {}
static void switched_to_idle(rq *, task_struct *) { BUG(); }
static void prio_changed_idle(rq *, task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_idle(rq *, task_struct *) { return 0; }
static void update_curr_idle(rq *) {}

const sched_class idle_sched_class = {
    nullptr,
    nullptr,  // enqueue_task
    dequeue_task_idle,
    nullptr,  // yield_task
    nullptr,  // yield_to_task
    check_preempt_curr_idle,
    pick_next_task_idle,
    put_prev_task_idle,
    select_task_rq_idle,
    nullptr,  // migrate_task_rq
    nullptr,  // task_woken
    set_cpus_allowed_common,
    nullptr,  // rq_online
    nullptr,  // rq_offline
    set_curr_task_idle,
    task_tick_idle,
    nullptr,  // task_fork
    nullptr,  // task_dead
    nullptr,  // switched_from
    switched_to_idle,
    prio_changed_idle,
    get_rr_interval_idle,
    update_curr_idle,
};

// --- The idle loop -------------------------------------------------------------------

// While positive (or negative: non-zero), every CPU polls instead of
// entering the processor's idle step.
int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable) {
  if (enable) {
    ++cpu_idle_force_poll;
  } else {
    --cpu_idle_force_poll;
    WARN_ON_ONCE(cpu_idle_force_poll < 0);
  }
}

static __cpuidle int cpu_idle_poll() {
  rcu_idle_enter();
  local_irq_enable();
  while (!need_resched() && READ_ONCE(cpu_idle_force_poll)) cpu_relax();
  rcu_idle_exit();
  return 1;
}

// The processor's idle step, entered with interrupts already enabled by
// it, so that an interrupt that set need-resched just before is noticed.
static __cpuidle void default_idle_call() {
  if (need_resched()) {
    local_irq_enable();
    return;
  }
  arch_cpu_idle();
}

void sched_idle_set_state(void *) {}

void do_idle() {
  while (!need_resched()) {
    rmb();
    if (!cpu_online(smp_processor_id())) {
      cpuhp_report_idle_dead();
      arch_cpu_idle_dead();
    }
    local_irq_disable();
    if (READ_ONCE(cpu_idle_force_poll)) {
      cpu_idle_poll();
    } else if (need_resched()) {
      local_irq_enable();
    } else {
      rcu_idle_enter();
      default_idle_call();
      if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
      rcu_idle_exit();
    }
  }
  sched_ttwu_pending();
  schedule_preempt_disabled();
}

void cpu_startup_entry(int state) {
  cpuhp_online_idle(state);
  for (;;) do_idle();
}

int cpu_in_idle(unsigned long pc) {
  return pc >= reinterpret_cast<unsigned long>(CPUIDLE_TEXT_START) &&
         pc < reinterpret_cast<unsigned long>(CPUIDLE_TEXT_END);
}

namespace {

struct idle_timer {
  hrtimer timer;
  int done;
};

hrtimer_restart idle_inject_timer_fn(hrtimer *timer) {
  idle_timer *it = container_of(timer, idle_timer, timer);
  WRITE_ONCE(it->done, 1);
  set_tsk_need_resched(current);
  return HRTIMER_NORESTART;
}

}  // namespace

// Makes the calling kernel thread idle for `run_duration_ms` (idle
// injection).
void play_idle(unsigned long run_duration_ms) {
  WARN_ON_ONCE(current->policy != SCHED_FIFO);
  WARN_ON_ONCE(current->allowed_count != 1);
  WARN_ON_ONCE(!(current->flags & PF_KTHREAD));
  WARN_ON_ONCE(!(current->flags & PF_NO_SETAFFINITY));
  WARN_ON_ONCE(!run_duration_ms);

  current->flags |= PF_IDLE;
  idle_timer it;
  it.done = 0;
  hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  it.timer.function = idle_inject_timer_fn;
  hrtimer_start(&it.timer, static_cast<ktime_t>(run_duration_ms) * static_cast<ktime_t>(NSEC_PER_MSEC),
                HRTIMER_MODE_REL_PINNED);
  while (!READ_ONCE(it.done)) do_idle();
  current->flags &= ~PF_IDLE;
}

}  // namespace varnu
