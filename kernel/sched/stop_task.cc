// The stop class: the highest class, holding at most one task per CPU, the
// CPU's stopper thread, which runs before anything else when woken and is
// never moved to another CPU.  It keeps no queue: the run queue's `stop`
// names the stopper and its `queued` says whether it is runnable.
#include "sched.h"

namespace varnu {

static int select_task_rq_stop(task_struct *p, int, int, int) { return static_cast<int>(task_cpu(p)); }

// Nothing preempts the stopper.
static void check_preempt_curr_stop(rq *, task_struct *, int) {}

static task_struct *pick_next_task_stop(rq *rq, task_struct *prev) {
  task_struct *stop = rq->stop;
  if (!stop || !task_on_rq_queued(stop)) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  stop->se.run_start = rq_clock_task(rq);
  return stop;
}

static void enqueue_task_stop(rq *rq, task_struct *, int) { add_nr_running(rq, 1); }

static void dequeue_task_stop(rq *rq, task_struct *, int) { sub_nr_running(rq, 1); }

static void yield_task_stop(rq *) { BUG(); }

static void put_prev_task_stop(rq *rq, task_struct *) {
  task_struct *curr = rq->curr;
  s64 delta = static_cast<s64>(rq_clock_task(rq) - curr->se.run_start);
  if (delta < 0) delta = 0;
  curr->se.total_runtime += static_cast<u64>(delta);
  account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.run_start = rq_clock_task(rq);
}

static void task_tick_stop(rq *, task_struct *, int) {}

static void set_curr_task_stop(rq *rq) { rq->stop->se.run_start = rq_clock_task(rq); }

static void switched_to_stop(rq *, task_struct *) { BUG(); }
static void prio_changed_stop(rq *, task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_stop(rq *, task_struct *) { return 0; }
static void update_curr_stop(rq *) {}

const sched_class stop_sched_class = {
    &dl_sched_class,
    enqueue_task_stop,
    dequeue_task_stop,
    yield_task_stop,
    nullptr,  // yield_to_task
    check_preempt_curr_stop,
    pick_next_task_stop,
    put_prev_task_stop,
    select_task_rq_stop,
    nullptr,  // migrate_task_rq
    nullptr,  // task_woken
    set_cpus_allowed_common,
    nullptr,  // rq_online
    nullptr,  // rq_offline
    set_curr_task_stop,
    task_tick_stop,
    nullptr,  // task_fork
    nullptr,  // task_dead
    nullptr,  // switched_from
    switched_to_stop,
    prio_changed_stop,
    get_rr_interval_stop,
    update_curr_stop,
};

// The previous task's class while a dying CPU is emptied.
static void put_prev_task_fake(rq *, task_struct *) {}

const sched_class fake_sched_class = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, put_prev_task_fake,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace varnu
