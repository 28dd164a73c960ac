// Test scaffolding for RCU on the host port: the scheduler harness with
// both simulated CPUs online for RCU, the grace-period threads running as
// kernel tasks, the tick calling rcu_check_callbacks and then the pending
// softirqs (as an interrupt exit would), and cross-CPU calls served at the
// target CPU's next tick.  Header-only test code.
#pragma once

#include <deque>
#include <functional>

#include "../sched/sched_harness.h"

#include <varnu/rcutree.h>

#include "../../../kernel/rcu/rcu_placeholders.h"
#include "../../../kernel/rcu/tree.h"

namespace varnu::host {
void rcu_port_reset();
}

namespace varnu::test {

class rcu_harness {
 public:
  explicit rcu_harness(host::machine &m, harness_options opt = {.two_cpus = true, .tick = true, .stoppers = false})
      : cpu1_prepared_(prepare_cpu1(opt)), h(m, opt) {
    self_ = this;
    rcu_placeholders.wait_gp = nullptr;
    rcu_placeholders.barrier_gp = nullptr;
    rcu_placeholders.kthread_create = [](int (*fn)(void *), void *data, const char *name) -> task_struct * {
      // Created asleep, as a kernel thread is: it runs fn only once the
      // creator stored it as the flavour's thread and woke it.  Bound to
      // CPU 0, so that where it runs does not depend on the wake-up
      // placement of the scheduler stand-in (tests keep CPU 0 free enough).
      rcu_flavor *rsp = static_cast<rcu_flavor *>(data);
      ktask *k = self_->h.spawn(name, [fn, rsp] {
        for (;;) {
          set_current_state(TASK_UNINTERRUPTIBLE);
          if (READ_ONCE(rsp->gp_kthread) == current) break;
          schedule();
        }
        __set_current_state(TASK_RUNNING);
        fn(rsp);
      }, 0);
      return &k->t;
    };
    rcu_placeholders.smp_call_function_single = [](int cpu, void (*func)(void *), void *info, int wait) {
      return self_->call_on(cpu, func, info, wait);
    };
    h.on_tick = [] { self_->tick(); };
    rcu_scheduler_fully_active = 0;
    rcu_spawn_gp_kthread();
  }

  ~rcu_harness() {
    h.on_tick = nullptr;
    self_ = nullptr;
  }

  // Runs fn as a kernel task (pinned to `cpu` when >= 0) and CPU 0's idle
  // loop until it finished, or the limit passed.
  bool run_task(const char *name, std::function<void()> fn, int cpu = -1, u64 limit = 60000 * MS) {
    ktask *k = h.spawn(name, std::move(fn), cpu);
    return h.run_until([k] { return k->finished; }, host::now() + limit);
  }

  // CPU 1 joins RCU before it starts running (its prepare state runs
  // while it is down).
  static bool prepare_cpu1(const harness_options &opt) {
    host::rcu_port_reset();  // a fresh RCU for each machine of a test
    if (!opt.two_cpus) return false;
    rcutree_prepare_cpu(1);
    rcu_cpu_starting(1);
    return true;
  }

  // Extra work at every tick (after RCU's), per CPU.
  std::function<void()> on_tick;
  bool cpu1_prepared_;
  sched_harness h;
  unsigned long calls_served = 0;

 private:
  struct call {
    void (*func)(void *);
    void *info;
    bool wait;
    bool done;
  };

  int call_on(int cpu, void (*func)(void *), void *info, int wait) {
    if (cpu < 0 || cpu > 1 || !cpu_online(static_cast<unsigned>(cpu))) return -6;  // -ENXIO
    call *c = new call{func, info, wait != 0, false};
    unsigned long flags;
    local_irq_save(flags);
    queue_[cpu].push_back(c);
    local_irq_restore(flags);
    if (!wait) return 0;
    while (!READ_ONCE(c->done)) host::consume(10000);  // busy-wait: time moves
    delete c;
    return 0;
  }

  void tick() {
    rcu_check_callbacks(0);
    unsigned cpu = host::this_cpu();
    while (!queue_[cpu].empty()) {
      call *c = queue_[cpu].front();
      queue_[cpu].pop_front();
      c->func(c->info);
      calls_served++;
      if (c->wait)
        WRITE_ONCE(c->done, true);
      else
        delete c;
    }
    softirq_placeholder_run();
    if (on_tick) on_tick();
  }

  std::deque<call *> queue_[2];
  static inline rcu_harness *self_ = nullptr;
};

}  // namespace varnu::test
