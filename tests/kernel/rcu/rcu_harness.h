// Test scaffolding for RCU on the host port: the scheduler harness with
// both simulated CPUs online for RCU, the grace-period threads running as
// kernel tasks, the tick (update_process_times inside irq_enter/irq_exit)
// calling rcu_check_callbacks, the RCU softirq run by the real irq_exit,
// and the real cross-CPU call queue served at the target CPU's next tick
// (its call-function message is recorded here and taken with the tick).
// Header-only test code: include it from one file per program.
#pragma once

#include <functional>
#include <memory>

#include "../sched/sched_harness.h"

#include <varnu/kthread.h>
#include <varnu/rcutree.h>
#include <varnu/smp.h>

#include "../../../kernel/rcu/gp_placeholder.h"
#include "../../../kernel/rcu/tree.h"

namespace varnu::host {
void rcu_port_reset();
}

namespace varnu {

// The platform's call-function message: noted, taken at the target CPU's
// next tick.
inline bool rcu_harness_ipi_pending[NR_CPUS];
inline unsigned long rcu_harness_ipis;
void arch_send_call_function_single_ipi(int cpu) {
  WRITE_ONCE(rcu_harness_ipi_pending[cpu], true);
  rcu_harness_ipis++;
}
void arch_send_call_function_ipi_mask(const cpumask *mask) {
  for_each_cpu(c, mask) arch_send_call_function_single_ipi(static_cast<int>(c));
}

}  // namespace varnu

namespace varnu::test {

class rcu_harness {
 public:
  explicit rcu_harness(host::machine &m, harness_options opt = {.two_cpus = true, .tick = true, .stoppers = false})
      : cpu1_prepared_(prepare_cpu1(opt)), h(m, opt) {
    self_ = this;
    rcu_placeholders.wait_gp = nullptr;
    rcu_placeholders.barrier_gp = nullptr;
    h.on_tick = [] { self_->tick(); };
    rcu_scheduler_fully_active = 0;
    // The grace-period threads come from kthreadd, asked by a task (the
    // test body is CPU 0's idle task).
    h.start_kthreadd();
    EXPECT_TRUE(h.in_task([] { rcu_spawn_gp_kthread(); }, 10 * MS));
  }

  ~rcu_harness() {
    // The grace-period threads finish what is in flight, so that the
    // harness's reaping (whose grace periods the test drives itself) finds
    // them asleep.
    auto idle = [](rcu_flavor *rsp) { return READ_ONCE(rsp->gp_completed) == READ_ONCE(rsp->gp_started); };
    h.run_until([&] { return idle(&rcu_sched_state) && idle(&rcu_bh_state); }, host::now() + 1000 * MS);
    // They go with the harness's tasks: grace periods from here on are
    // driven by the test.
    rcu_sched_state.gp_kthread = rcu_bh_state.gp_kthread = nullptr;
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
    smp_reset_for_test();
    call_function_init();
    rcu_harness_ipi_pending[0] = rcu_harness_ipi_pending[1] = false;
    rcu_harness_ipis = 0;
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
  // In the tick's interrupt: the pending call-function message, then the
  // test's hook.  rcu_check_callbacks ran in update_process_times; the
  // RCU softirq runs at irq_exit.
  void tick() {
    unsigned cpu = host::this_cpu();
    if (READ_ONCE(rcu_harness_ipi_pending[cpu])) {
      WRITE_ONCE(rcu_harness_ipi_pending[cpu], false);
      calls_served++;
      generic_smp_call_function_single_interrupt();
    }
    if (on_tick) on_tick();
  }

  static inline rcu_harness *self_ = nullptr;
};

}  // namespace varnu::test
