// A minimal round-robin scheduler for the host port's example tests: one
// run queue and one sleep list per simulated CPU, tasks pinned to the CPU
// they were spawned on, sleeping on the CP0 timer, no priorities.  It shows
// how a scheduler drives the port (resume, cpu_wait, the timer interrupt);
// the kernel's own scheduler replaces it once it exists.  Header-only: it
// is test code, not part of the port library.
#pragma once

#include <cstdint>
#include <vector>

#include "host/machine.h"

#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/switch_to.h>

namespace varnu::host::test_sched {

struct task {
  thread_stack_head head{};
  const char *name = "";
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
  enum class state { runnable, sleeping, dead } st = state::runnable;
  u64 wake_at = 0;
  task *next = nullptr;
  bool idle = false;
};

class scheduler {
 public:
  // Sets up both CPUs: CPU 0's idle task is the test body (the boot
  // thread), CPU 1's runs the idle loop from start().
  explicit scheduler(machine &m) : m_(m) {
    self_ = this;
    for (unsigned c = 0; c < 2; c++) {
      cpu_rq &rq = rq_[c];
      rq.idle.idle = true;
      rq.idle.name = c ? "idle/1" : "idle/0";
      rq.idle.head.cpu = c;
      rq.curr = &rq.idle;
    }
    // CPU 0's idle task is the boot thread (the test body).
    boot_head(0)->task = as_task(&rq_[0].idle);
    set_c0_status(IRQ_LINES);
    set_irq_handler(0, [] { self_->ipi(); });
    set_irq_handler(1, [] { self_->ipi(); });
    set_irq_handler(7, [] { self_->timer_tick(); });
    set_thread_exit([] { exit(); });
  }

  ~scheduler() {
    for (task *t : all_) {
      thread_release(&t->head);
      delete t;
    }
    self_ = nullptr;
  }

  task *spawn(unsigned cpu, const char *name, void (*fn)(void *), void *arg) {
    task *t = new task;
    t->name = name;
    t->fn = fn;
    t->arg = arg;
    t->head.cpu = cpu;
    t->head.task = as_task(t);
    thread_init(&t->head, task_main, t);
    all_.push_back(t);
    live_++;
    unsigned long f = arch_local_irq_save();
    enqueue(rq_[cpu], t);
    arch_local_irq_restore(f);
    return t;
  }

  // Starts CPU 1 running its idle loop.
  void start() {
    rq_[1].idle.head.task = as_task(&rq_[1].idle);
    m_.start_cpu(1, &rq_[1].idle.head, [](void *) { self_->idle_loop(1); }, nullptr);
  }

  // CPU 0's idle loop, run by the test body: true when every task has
  // ended, false when the machine stalled first (everyone waits and no
  // event is due by the time limit).
  bool run() { return idle_loop(0); }

  // Lets virtual time pass `ns` nanoseconds, running whatever becomes due.
  void advance(u64 ns) {
    u64 until = now() + ns;
    set_time_limit(until);
    idle_loop(0);
    set_time(until);
    set_time_limit(0);
    idle_loop(0);
  }

  unsigned live() const { return live_; }

  // --- For tasks ---

  static task *current_task() { return reinterpret_cast<task *>(current_thread_info()->task); }

  static void yield() {
    unsigned long f = arch_local_irq_save();
    self_->schedule();
    arch_local_irq_restore(f);
  }

  static void sleep_until(u64 t) {
    unsigned long f = arch_local_irq_save();
    if (now() < t) {
      cpu_rq &rq = self_->rq_[this_cpu()];
      task *me = current_task();
      me->st = task::state::sleeping;
      me->wake_at = t;
      task **p = &rq.sleepers;
      while (*p && (*p)->wake_at <= t) p = &(*p)->next;
      me->next = *p;
      *p = me;
      self_->program_timer(rq);
      self_->schedule();
    }
    arch_local_irq_restore(f);
  }

  static void sleep_for(u64 ns) { sleep_until(now() + ns); }

  [[noreturn]] static void exit() {
    arch_local_irq_disable();
    current_task()->st = task::state::dead;
    self_->live_--;
    self_->schedule();
    fatal("a dead task was resumed");
  }

 private:
  struct cpu_rq {
    task idle;
    task *head = nullptr, *tail = nullptr;
    task *curr = nullptr;
    task *sleepers = nullptr;
    bool need_resched = false;
  };

  static task_struct *as_task(task *t) { return reinterpret_cast<task_struct *>(t); }

  static void task_main(task_struct *, void *arg) {
    task *t = static_cast<task *>(arg);
    arch_local_irq_enable();  // a new task starts with interrupts on
    t->fn(t->arg);
    exit();
  }

  static void enqueue(cpu_rq &rq, task *t) {
    t->next = nullptr;
    if (rq.tail)
      rq.tail->next = t;
    else
      rq.head = t;
    rq.tail = t;
  }

  static task *dequeue(cpu_rq &rq) {
    task *t = rq.head;
    if (t) {
      rq.head = t->next;
      if (!rq.head) rq.tail = nullptr;
    }
    return t;
  }

  // With interrupts disabled: the next runnable task of this CPU, round
  // robin, or the idle task.
  void schedule() {
    cpu_rq &rq = rq_[this_cpu()];
    rq.need_resched = false;
    task *prev = rq.curr;
    if (!prev->idle && prev->st == task::state::runnable) enqueue(rq, prev);
    task *next = dequeue(rq);
    if (!next) next = &rq.idle;
    if (next == prev) return;
    rq.curr = next;
    thread_stack_head *nh = next->idle && this_cpu() == 0 ? boot_head(0) : &next->head;
    resume(as_task(prev), as_task(next), nh);
  }

  bool idle_loop(unsigned cpu) {
    if (cpu == 1) set_c0_status(IRQ_LINES);
    for (;;) {
      arch_local_irq_disable();
      cpu_rq &rq = rq_[cpu];
      if (rq.head) {
        schedule();
        arch_local_irq_enable();
        continue;
      }
      if (cpu == 0 && live_ == 0) {
        arch_local_irq_enable();
        return true;
      }
      bool woke = cpu_wait();
      arch_local_irq_enable();  // takes the interrupt that woke us
      // A stall: the other CPU may have ended the last task meanwhile.
      if (!woke) return live_ == 0;
    }
  }

  void program_timer(cpu_rq &rq) {
    if (rq.sleepers)
      write_c0_compare(count_at(rq.sleepers->wake_at));
    else
      write_c0_compare(read_c0_count() - 1);  // a full wrap away
  }

  // Timer interrupt: wake the sleepers that are due.
  void timer_tick() {
    cpu_rq &rq = rq_[this_cpu()];
    while (rq.sleepers && rq.sleepers->wake_at <= now()) {
      task *t = rq.sleepers;
      rq.sleepers = t->next;
      t->st = task::state::runnable;
      enqueue(rq, t);
      rq.need_resched = true;
    }
    program_timer(rq);
  }

  // Inter-processor interrupt: acknowledge it; the idle loop reschedules.
  void ipi() {
    clear_c0_cause(0x100u << this_cpu());
    rq_[this_cpu()].need_resched = true;
  }

  // Interrupt mask bits of the lines used: the software interrupts and the
  // timer.
  static constexpr unsigned long IRQ_LINES = 0x8300;

  machine &m_;
  cpu_rq rq_[2];
  std::vector<task *> all_;
  unsigned live_ = 0;
  static inline scheduler *self_ = nullptr;
};

}  // namespace varnu::host::test_sched
