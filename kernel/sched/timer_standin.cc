// PLACEHOLDER for the high-resolution timers (the high-resolution timer
// issue replaces this file and include/varnu/hrtimer.h): one time-ordered
// list of timers per CPU, run from the tick by hrtimer_run_queues, on the
// scheduler clock.  Enough for the scheduler's own timers (deadline
// replenishment, the real-time period, idle injection) and for
// schedule_hrtimeout.  The jiffy time-outs (schedule_timeout) are the
// timer wheel's (kernel/time/timer.cc).
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(timer_lock);
list_link queues[NR_CPUS] = {LIST_LINK_INIT(queues[0]), LIST_LINK_INIT(queues[1])};
hrtimer *running[NR_CPUS];

// Resolution of the timers until the high-resolution mode exists: a tick.
constexpr ktime_t resolution = 1000000;

void enqueue(hrtimer *t) {
  list_link *q = &queues[t->cpu];
  list_link *pos = q->next;
  while (pos != q && list_entry(pos, hrtimer, node)->soft_expires <= t->soft_expires) pos = pos->next;
  list_add_tail(&t->node, pos);
  t->state = 1;
}

void dequeue(hrtimer *t) {
  if (!(t->state & 1)) return;
  list_del_init(&t->node);
  t->state = 0;
}

}  // namespace

// These timers run on the scheduler clock.
ktime_t hrtimer_standin_now() { return static_cast<ktime_t>(sched_clock()); }

void hrtimer_init(hrtimer *timer, int, hrtimer_mode) {
  *timer = hrtimer{};
  list_init(&timer->node);
  timer->cpu = static_cast<int>(raw_smp_processor_id());
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 range_ns, hrtimer_mode mode) {
  unsigned long flags;
  spin_lock_irqsave(&timer_lock, flags);
  dequeue(timer);
  if (mode & HRTIMER_MODE_REL) tim += hrtimer_standin_now();
  timer->soft_expires = tim;
  timer->expires = tim + static_cast<ktime_t>(range_ns);
  timer->cpu = static_cast<int>(raw_smp_processor_id());
  enqueue(timer);
  spin_unlock_irqrestore(&timer_lock, flags);
}

int hrtimer_try_to_cancel(hrtimer *timer) {
  unsigned long flags;
  spin_lock_irqsave(&timer_lock, flags);
  int ret;
  if (running[timer->cpu] == timer) {
    ret = -1;
  } else {
    ret = timer->state & 1;
    dequeue(timer);
  }
  spin_unlock_irqrestore(&timer_lock, flags);
  return ret;
}

int hrtimer_cancel(hrtimer *timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

bool hrtimer_active(const hrtimer *timer) {
  return (READ_ONCE(timer->state) & 1) || READ_ONCE(running[timer->cpu]) == timer;
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval) {
  ktime_t delta = now - timer->expires;
  if (delta < 0) return 0;
  if (WARN_ON(timer->state & 1)) return 0;
  if (interval < resolution) interval = resolution;
  u64 orun = 1;
  if (delta >= interval) {
    orun = static_cast<u64>(delta / interval);
    ktime_t inc = interval * static_cast<ktime_t>(orun);
    timer->expires += inc;
    timer->soft_expires += inc;
    if (timer->expires > now) return orun;
    orun++;
  }
  ktime_t e = timer->expires > KTIME_MAX - interval ? KTIME_MAX : timer->expires + interval;
  timer->soft_expires += e - timer->expires;
  timer->expires = e;
  return orun;
}

void hrtimer_run_queues() {
  const unsigned cpu = raw_smp_processor_id();
  unsigned long flags;
  spin_lock_irqsave(&timer_lock, flags);
  for (;;) {
    list_link *q = &queues[cpu];
    if (list_empty(q)) break;
    hrtimer *t = list_entry(q->next, hrtimer, node);
    if (t->soft_expires > hrtimer_standin_now()) break;
    dequeue(t);
    running[cpu] = t;
    spin_unlock_irqrestore(&timer_lock, flags);
    hrtimer_restart r = t->function(t);
    spin_lock_irqsave(&timer_lock, flags);
    running[cpu] = nullptr;
    // A timer whose callback does not restart it may be gone by now.
    if (r == HRTIMER_RESTART && !(t->state & 1)) enqueue(t);
  }
  spin_unlock_irqrestore(&timer_lock, flags);
}

void hrtimer_standin_reset() {
  for (unsigned c = 0; c < NR_CPUS; c++) {
    list_init(&queues[c]);
    running[c] = nullptr;
  }
  spin_lock_init(&timer_lock);
}

namespace {

struct hrtimer_sleeper {
  hrtimer timer;
  task_struct *task;
};

hrtimer_restart hrtimer_wakeup(hrtimer *timer) {
  hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
  task_struct *task = t->task;
  WRITE_ONCE(t->task, static_cast<task_struct *>(nullptr));
  if (task) wake_up_process(task);
  return HRTIMER_NORESTART;
}

}  // namespace

int __sched schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) {
  if (!expires) {
    schedule();
    return -EINTR;
  }
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, CLOCK_MONOTONIC, mode);
  t.timer.function = hrtimer_wakeup;
  t.task = current;
  hrtimer_start(&t.timer, *expires, mode);
  if (READ_ONCE(t.task)) schedule();
  hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return READ_ONCE(t.task) ? -EINTR : 0;
}

}  // namespace varnu
