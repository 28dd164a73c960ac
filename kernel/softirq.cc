// Softirqs, tasklets, and entering and leaving hard-interrupt context.
#include <mips/processor.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irq_placeholders.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>

namespace varnu {

// Indexed by softirq number, so its order must match the vector numbers; the leaked-preempt-count
// report in __do_softirq prints the entry of the vector that misbehaved.
const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",      "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                                  "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

// One handler slot per softirq number, filled by open_softirq; __do_softirq counts a run even for
// a slot whose action is still null, but does not call it.
softirq_action softirq_vec[NR_SOFTIRQS];

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(kernel_stat, kstat);
// Null until this CPU's thread exists; ksoftirqd_running and wakeup_softirqd both treat null as
// "no thread" and do nothing.
DEFINE_PER_CPU(task_struct *, ksoftirqd);

namespace {

// One pass over the pending vectors is bounded by time and by count; what
// is left over goes to ksoftirqd so that tasks are not starved.
constexpr unsigned long MAX_SOFTIRQ_TIME = 2;  // jiffies (2 ms)
// The restart test decrements before checking, so this is the most passes one call makes: with 10,
// the counter reaches 0 after the tenth pass and the rest goes to ksoftirqd.
constexpr int MAX_SOFTIRQ_RESTART = 10;

// The task flag of a task that may use the memory reserves
// (PF_MEMALLOC): softirq handlers run without it.
constexpr unsigned int TASK_FLAG_MEMALLOC = 0x800;

// A FIFO of tasklets: tail points at the next field of the last entry, or at head when the list is
// empty, so appending is one store and the list is empty exactly when tail == &head.
struct tasklet_head {
  tasklet *head;
  tasklet **tail;
};

DEFINE_PER_CPU(tasklet_head, tasklet_vec);
DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

// Is this CPU's ksoftirqd runnable (so that it will serve the softirqs)?
bool ksoftirqd_running() {
  task_struct *tsk = *this_cpu_ptr(&ksoftirqd);
  // A runnable thread will call __do_softirq itself, so callers leave pending work to it instead
  // of running it here.
  return tsk && READ_ONCE(tsk->state) == TASK_RUNNING;
}

}  // namespace

// Wakes only a sleeping thread; a runnable one will see the pending bits on its own.
void wakeup_softirqd() {
  task_struct *tsk = *this_cpu_ptr(&ksoftirqd);
  if (tsk && READ_ONCE(tsk->state) != TASK_RUNNING) wake_up_process(tsk);
}

// A later call for the same number replaces the handler; softirq_init registers the two tasklet
// vectors this way.
void open_softirq(int nr, void (*action)(softirq_action *h)) { softirq_vec[nr].action = action; }

// Sets bit nr of this CPU's pending mask, e.g. nr 6 ORs in 0x40; interrupts must already be off,
// and nothing is woken.
void __raise_softirq_irqoff(unsigned int nr) { or_softirq_pending(1u << nr); }

void raise_softirq_irqoff(unsigned int nr) {
  __raise_softirq_irqoff(nr);
  // Inside an interrupt the bit is served at irq_exit; otherwise no exit
  // follows, so the thread must serve it.
  if (!in_interrupt()) wakeup_softirqd();
}

// Saves and restores the interrupt state, so it may be called with interrupts on or off.
void raise_softirq(unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

void __local_bh_enable(unsigned int cnt) {
  WARN_ON_ONCE(!irqs_disabled());
  __preempt_count_sub(static_cast<int>(cnt));
}

void _local_bh_enable() {
  WARN_ON_ONCE(in_irq());
  __local_bh_enable(SOFTIRQ_DISABLE_OFFSET);
}

// Lowers the count in two steps: cnt - 1 first, then pending softirqs run through do_softirq, then
// the last unit; e.g. cnt 3 subtracts 2, runs, subtracts 1. The first parameter is unused.
void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
  WARN_ON_ONCE(in_irq() || irqs_disabled());
  // Keep one unit so that the CPU cannot change while softirqs run.
  __preempt_count_sub(static_cast<int>(cnt) - 1);
  if (unlikely(!in_interrupt() && local_softirq_pending())) do_softirq();
  __preempt_count_sub(1);
}

// Must be entered with interrupts off and returns with them off. Each pass snapshots and clears
// the pending mask, runs its set bits lowest first with interrupts on, then re-reads the mask;
// passes repeat within MAX_SOFTIRQ_TIME and MAX_SOFTIRQ_RESTART.
void __do_softirq() {
  // A thread without a task record (the host port's programs that run no
  // scheduler) has no flags to save.
  task_struct *tsk = current;
  // Only the memory-reserve bit is touched: cleared for the handlers, then put back to its saved
  // value at the end, keeping any other flag changes the handlers made.
  const unsigned int old_flags = tsk ? tsk->flags : 0;
  if (tsk) tsk->flags &= ~TASK_FLAG_MEMALLOC;
  unsigned int pending = local_softirq_pending();
  // Deadline for further passes, e.g. jiffies 1000 gives 1002; time_before stays correct across
  // counter wrap.
  const unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
  // Raising the softirq count makes in_interrupt true, so do_softirq and irq_exit reached from
  // inside a handler do not start a nested pass.
  __preempt_count_add(SOFTIRQ_OFFSET);
  int max_restart = MAX_SOFTIRQ_RESTART;

  for (;;) {
    // Cleared while interrupts are still off, so bits raised by handlers or interrupts during the
    // pass survive to the re-read below.
    set_softirq_pending(0);
    local_irq_enable();
    kernel_stat *ks = this_cpu_ptr(&kstat);
    while (pending) {
      // Lowest set bit first, so HI (bit 0) runs before TIMER; pending &= pending - 1 clears just
      // that bit, e.g. 0b1010 runs vector 1, then 3.
      unsigned int nr = static_cast<unsigned int>(__ffs(pending));
      pending &= pending - 1;
      softirq_action *h = &softirq_vec[nr];
      ks->softirqs[nr]++;
      int prev_count = preempt_count();
      if (h->action) h->action(h);
      // A handler that leaves the preempt count changed is reported and the count is forced back
      // to its value before the handler.
      if (unlikely(prev_count != preempt_count())) {
        pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
               softirq_to_name[nr], reinterpret_cast<void *>(h->action), static_cast<unsigned>(prev_count),
               static_cast<unsigned>(preempt_count()));
        preempt_count_set(prev_count);
      }
      ks = this_cpu_ptr(&kstat);
    }
    rcu_bh_qs();
    local_irq_disable();
    pending = local_softirq_pending();
    if (!pending) break;
    // Another pass only before the deadline, while no reschedule is wanted and passes remain;
    // otherwise the leftover bits go to ksoftirqd.
    if (time_before(jiffies, end) && !need_resched() && --max_restart) continue;
    wakeup_softirqd();
    break;
  }

  // Undoes the add above with interrupts still off; the caller restores them.
  __local_bh_enable(SOFTIRQ_OFFSET);
  WARN_ON_ONCE(in_interrupt());
  if (tsk) tsk->flags = (tsk->flags & ~TASK_FLAG_MEMALLOC) | (old_flags & TASK_FLAG_MEMALLOC);
}

// Does nothing in interrupt or softirq context, or when ksoftirqd is runnable and will take the
// work.
void do_softirq() {
  if (in_interrupt()) return;
  unsigned long flags;
  local_irq_save(flags);
  if (local_softirq_pending() && !ksoftirqd_running()) __do_softirq();
  local_irq_restore(flags);
}

// Tells RCU first, then raises the hardirq count so the handler sees in_interrupt and in_irq as
// true.
void irq_enter() {
  rcu_irq_enter();
  task_struct *curr = current;
  if (curr && is_idle_task(curr) && !in_interrupt()) {
    // No softirq may run here.  The tick's interrupt-entry hook has
    // nothing to do on this system, so the bracket is empty.
    local_bh_disable();
    _local_bh_enable();
  }
  __preempt_count_add(HARDIRQ_OFFSET);
}

// After the hardirq count drops, pending softirqs are handled here only when no outer interrupt or
// softirq remains and ksoftirqd is not runnable: run directly, or handed to the thread under
// force_irqthreads.
void irq_exit() {
  local_irq_disable();
  __preempt_count_sub(HARDIRQ_OFFSET);
  if (!in_interrupt() && local_softirq_pending() && !ksoftirqd_running()) {
    if (!force_irqthreads)
      __do_softirq();
    else
      wakeup_softirqd();
  }
  rcu_irq_exit();
}

// --- Tasklets ---------------------------------------------------------------

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}

namespace {

void tasklet_enqueue(tasklet_head *list, tasklet *t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

void schedule_on(tasklet_head *list, tasklet *t, unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  tasklet_enqueue(list, t);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

// Detaches this CPU's whole list with interrupts off, then walks it with interrupts on; tasklets
// scheduled meanwhile go on the emptied list and wait for the next raise.
void tasklet_run_list(tasklet_head *list_pcpu, unsigned int nr) {
  local_irq_disable();
  tasklet_head *list = this_cpu_ptr(list_pcpu);
  tasklet *t = list->head;
  list->head = nullptr;
  list->tail = &list->head;
  local_irq_enable();

  while (t) {
    // Saved first, because running or requeueing t rewrites t->next.
    tasklet *next = t->next;
    // The RUN bit lets only one CPU at a time be inside func; a tasklet running elsewhere is
    // requeued.
    if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
      // A nonzero count means disabled: the tasklet keeps SCHED and goes back on the list.
      if (!atomic_read(&t->count)) {
        // A queued tasklet must have SCHED set; it is cleared before func so that func may
        // schedule the tasklet again.
        if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) BUG();
        t->func(t->data);
        clear_bit(TASKLET_STATE_RUN, &t->state);
        t = next;
        continue;
      }
      clear_bit(TASKLET_STATE_RUN, &t->state);
    }
    // Running elsewhere or disabled: back on this CPU's list.
    local_irq_disable();
    tasklet_enqueue(this_cpu_ptr(list_pcpu), t);
    __raise_softirq_irqoff(nr);
    local_irq_enable();
    t = next;
  }
}

void tasklet_action(softirq_action *) { tasklet_run_list(&tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action *) { tasklet_run_list(&tasklet_hi_vec, HI_SOFTIRQ); }

}  // namespace

void __tasklet_schedule(tasklet *t) { schedule_on(this_cpu_ptr(&tasklet_vec), t, TASKLET_SOFTIRQ); }

void __tasklet_hi_schedule(tasklet *t) { schedule_on(this_cpu_ptr(&tasklet_hi_vec), t, HI_SOFTIRQ); }

// Pushes t at the head of this CPU's high list, ahead of everything queued; interrupts must be off
// and nothing is woken.
void __tasklet_hi_schedule_first(tasklet *t) {
  BUG_ON(!irqs_disabled());
  tasklet_head *list = this_cpu_ptr(&tasklet_hi_vec);
  t->next = list->head;
  if (!list->head) list->tail = &t->next;
  list->head = t;
  __raise_softirq_irqoff(HI_SOFTIRQ);
}

// Takes SCHED itself so t cannot be queued again; if it is already set, yields until the queued
// run clears it and retries. It then spins until any run on another CPU ends and finally clears
// SCHED, leaving t idle.
void tasklet_kill(tasklet *t) {
  if (in_interrupt()) pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do {
      yield();
    } while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  while (test_bit(TASKLET_STATE_RUN, &t->state)) cpu_relax();
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// Unlinks t from the normal list of an offline CPU; t must not be running. Returns at once when
// SCHED is clear; a scheduled tasklet not found on that list is a BUG.
void tasklet_kill_immediate(tasklet *t, unsigned int cpu) {
  BUG_ON(cpu_online(cpu));
  BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
  if (!test_bit(TASKLET_STATE_SCHED, &t->state)) return;
  tasklet_head *list = &per_cpu(tasklet_vec, cpu);
  for (tasklet **i = &list->head; *i; i = &(*i)->next) {
    if (*i == t) {
      *i = t->next;
      // Removing the last entry moves tail back to the link that now ends the list.
      if (!*i) list->tail = i;
      return;
    }
  }
  BUG();
}

// Appends a dead CPU's normal and high lists, in order, to this CPU's lists and raises both
// softirqs here so they run; it always returns 0.
int takeover_tasklets(unsigned int cpu) {
  local_irq_disable();
  tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
  if (&dead->head != dead->tail) {
    tasklet_head *mine = this_cpu_ptr(&tasklet_vec);
    *mine->tail = dead->head;
    mine->tail = dead->tail;
    dead->head = nullptr;
    dead->tail = &dead->head;
  }
  raise_softirq_irqoff(TASKLET_SOFTIRQ);
  dead = &per_cpu(tasklet_hi_vec, cpu);
  if (&dead->head != dead->tail) {
    tasklet_head *mine = this_cpu_ptr(&tasklet_hi_vec);
    *mine->tail = dead->head;
    mine->tail = dead->tail;
    dead->head = nullptr;
    dead->tail = &dead->head;
  }
  raise_softirq_irqoff(HI_SOFTIRQ);
  local_irq_enable();
  return 0;
}

// --- Tasklet-driven high-resolution timers ----------------------------------

namespace {

// The timer's expiry only hands over to the high tasklet; it returns NORESTART because any
// re-arming happens from the tasklet.
hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer *timer) {
  tasklet_hrtimer *ttimer = container_of(timer, tasklet_hrtimer, timer);
  tasklet_hi_schedule(&ttimer->tasklet);
  return HRTIMER_NORESTART;
}

void __tasklet_hrtimer_trampoline(unsigned long data) {
  tasklet_hrtimer *ttimer = reinterpret_cast<tasklet_hrtimer *>(data);
  // The user function runs in softirq context; a restart request re-arms the timer at its stored
  // absolute expiry.
  if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART) {
    hrtimer_start_expires(&ttimer->timer, HRTIMER_MODE_ABS);
  }
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), int which_clock,
                          hrtimer_mode mode) {
  hrtimer_init(&ttimer->timer, which_clock, mode);
  ttimer->timer.function = __hrtimer_tasklet_trampoline;
  // The tasklet's data is the ttimer pointer itself, which the trampoline casts back.
  tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
  ttimer->function = function;
}

// --- Start-up and ksoftirqd -------------------------------------------------

void __init softirq_init() {
  // Every possible CPU's two lists start empty with tail at head, the form the enqueue and
  // takeover code relies on.
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_possible(cpu)) continue;
    tasklet_head *t = &per_cpu(tasklet_vec, cpu);
    t->head = nullptr;
    t->tail = &t->head;
    t = &per_cpu(tasklet_hi_vec, cpu);
    t->head = nullptr;
    t->tail = &t->head;
  }
  open_softirq(TASKLET_SOFTIRQ, tasklet_action);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

int ksoftirqd_should_run(unsigned int) { return local_softirq_pending() != 0; }

// Interrupts stay off from the pending check through the pass, as __do_softirq needs; afterwards
// comes a voluntary reschedule, or an RCU quiescent report when none happened.
void run_ksoftirqd(unsigned int) {
  local_irq_disable();
  if (local_softirq_pending()) {
    __do_softirq();
    local_irq_enable();
    if (!_cond_resched()) rcu_all_qs();
    return;
  }
  local_irq_enable();
}

namespace {

smp_hotplug_thread softirq_threads = {&ksoftirqd, ksoftirqd_should_run, run_ksoftirqd, "ksoftirqd/%u"};

}  // namespace

int __init spawn_ksoftirqd() {
  // PLACEHOLDER (processor-hotplug issue): takeover_tasklets becomes the
  // teardown of state 15 "softirq:dead" once the hotplug state machine
  // exists; until then a CPU cannot die.
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}
early_initcall(spawn_ksoftirqd);

int __init arch_probe_nr_irqs() { return 0; }
int __init arch_early_irq_init() { return 0; }
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

}  // namespace varnu
