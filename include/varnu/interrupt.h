// Softirqs and tasklets: the second level of interrupt handling.
//
// Ten fixed vectors of deferred work run on the CPU that raised them, with
// hard interrupts enabled: at the outermost irq_exit, when a task
// re-enables softirqs, or in that CPU's "ksoftirqd/%u" thread.  A tasklet
// is a function with a data word, queued on the CPU that schedules it and
// never run on two CPUs at once; tasklets ride on vectors 0 (high
// priority) and 6 (normal).
#pragma once

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/hardirq.h>
#include <varnu/hrtimer.h>
#include <varnu/percpu.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

enum : unsigned int {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ = 1,
  NET_TX_SOFTIRQ = 2,
  NET_RX_SOFTIRQ = 3,
  BLOCK_SOFTIRQ = 4,
  IRQ_POLL_SOFTIRQ = 5,
  TASKLET_SOFTIRQ = 6,
  SCHED_SOFTIRQ = 7,
  HRTIMER_SOFTIRQ = 8,
  RCU_SOFTIRQ = 9,
  NR_SOFTIRQS = 10,
};

// The vector names of messages and statistics.
extern const char *const softirq_to_name[NR_SOFTIRQS];

// One vector: its handler, called with a pointer to its own entry.
struct softirq_action {
  void (*action)(softirq_action *h);
};
extern softirq_action softirq_vec[NR_SOFTIRQS];

// Per-CPU interrupt statistics: the first word is the pending mask of
// the CPU's softirqs (bit n: vector n), read and changed only by its own
// CPU with interrupts disabled.
struct alignas(64) irq_cpustat_t {
  unsigned int __softirq_pending;
};
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);

// Per-CPU kernel statistics: handler invocations per vector.
struct kernel_stat {
  unsigned long irqs_sum;
  unsigned int softirqs[NR_SOFTIRQS];
};
DECLARE_PER_CPU(kernel_stat, kstat);
inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return per_cpu(kstat, cpu).softirqs[irq]; }

// The CPU's softirq thread, null until it exists.
DECLARE_PER_CPU(task_struct *, ksoftirqd);

inline unsigned int local_softirq_pending() { return this_cpu_ptr(&irq_stat)->__softirq_pending; }
inline void set_softirq_pending(unsigned int x) { this_cpu_ptr(&irq_stat)->__softirq_pending = x; }
inline void or_softirq_pending(unsigned int x) { this_cpu_ptr(&irq_stat)->__softirq_pending |= x; }

void open_softirq(int nr, void (*action)(softirq_action *h));
// Interrupts must be off.
void __raise_softirq_irqoff(unsigned int nr);
// As above; outside interrupt context also wakes the CPU's ksoftirqd.
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void wakeup_softirqd();

// Runs the pending softirqs now (not in interrupt, not while ksoftirqd is
// runnable).
void do_softirq();
// Serves the pending softirqs; entered and left with interrupts disabled.
void __do_softirq();

// Softirq disabling, as the _bh lock variants do it.
__always_inline void local_bh_disable() {
  __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  barrier();
}
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
__always_inline void local_bh_enable() {
  __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}
__always_inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET); }
// Gives back 0x200 without running softirqs (interrupts must be off).
void _local_bh_enable();
// Subtracts cnt (interrupts must be off).
void __local_bh_enable(unsigned int cnt);

// --- Tasklets ---------------------------------------------------------------

enum : unsigned long {
  TASKLET_STATE_SCHED = 0,  // on a list, or about to be
  TASKLET_STATE_RUN = 1,    // its function runs on some CPU
};

struct tasklet {
  tasklet *next;
  unsigned long state;
  atomic_t count;  // disable count: runs only at 0
  void (*func)(unsigned long data);
  unsigned long data;
};

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
// Pushes at the head of this CPU's high list; interrupts must be off.
void __tasklet_hi_schedule_first(tasklet *t);

inline void tasklet_schedule(tasklet *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule(t);
}
inline void tasklet_hi_schedule_first(tasklet *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule_first(t);
}
// The disable count: a disabled tasklet stays queued until enabled again.
inline void tasklet_disable_nosync(tasklet *t) {
  atomic_inc(&t->count);
  smp_mb();
}
inline void tasklet_enable(tasklet *t) {
  smp_mb();
  atomic_dec(&t->count);
}

// Task context: waits until the tasklet is neither scheduled nor running.
void tasklet_kill(tasklet *t);
// Removes a scheduled tasklet from a dead CPU's normal list.
void tasklet_kill_immediate(tasklet *t, unsigned int cpu);
// Teardown of the "softirq:dead" hotplug state: the dead CPU's tasklets
// move to this CPU.
int takeover_tasklets(unsigned int cpu);

// A high-resolution timer whose function runs in softirq context, through
// a high-priority tasklet.
struct tasklet_hrtimer {
  hrtimer timer;
  ::varnu::tasklet tasklet;
  hrtimer_restart (*function)(hrtimer *timer);
};
void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), int which_clock,
                          hrtimer_mode mode);
inline void tasklet_hrtimer_start(tasklet_hrtimer *ttimer, ktime_t time, hrtimer_mode mode) {
  hrtimer_start(&ttimer->timer, time, mode);
}

// --- Start-up and ksoftirqd -------------------------------------------------

void softirq_init();
int spawn_ksoftirqd();
// The ksoftirqd thread's test and body (the per-CPU thread framework calls
// them).
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);

// Handler threading forced by the "threadirqs" boot option.
extern bool force_irqthreads;

// Defaults of the interrupt-descriptor set-up.
int arch_probe_nr_irqs();
int arch_early_irq_init();
unsigned int arch_dynirq_lower_bound(unsigned int from);

}  // namespace varnu
