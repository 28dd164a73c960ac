// Test scaffolding for softirqs: the per-CPU "ksoftirqd/%u" threads as
// the per-CPU thread framework will run them (sleep while the should-run
// test says no, else run the thread function), created through the
// framework's host hook when spawn_ksoftirqd registers them.
#pragma once

#include "kernel/sched/sched_harness.h"

#include <varnu/interrupt.h>
#include <varnu/irq_placeholders.h>

namespace varnu::test {

class ksoftirqd_threads {
 public:
  explicit ksoftirqd_threads(sched_harness &h, unsigned ncpus) : h_(h), ncpus_(ncpus) {
    self_ = this;
    smpboot_placeholder_create = [](smp_hotplug_thread *ht) { return self_->create(ht); };
    EXPECT_EQ(spawn_ksoftirqd(), 0);
  }

  ~ksoftirqd_threads() {
    stop_ = true;
    for (unsigned c = 0; c < ncpus_; c++) wake_up_process(&k_[c]->t);
    EXPECT_TRUE(h_.run_until([&] {
      for (unsigned c = 0; c < ncpus_; c++)
        if (!k_[c]->released) return false;
      return true;
    }, host::now() + 100 * MS));
    for (unsigned c = 0; c < NR_CPUS; c++) per_cpu(ksoftirqd, c) = nullptr;
    smpboot_placeholder_create = nullptr;
    self_ = nullptr;
  }

  task_struct *task(unsigned cpu) { return &k_[cpu]->t; }
  unsigned runs(unsigned cpu) const { return runs_[cpu]; }

 private:
  int create(smp_hotplug_thread *ht) {
    EXPECT_STREQ(ht->thread_comm, "ksoftirqd/%u");
    for (unsigned c = 0; c < ncpus_; c++) {
      k_[c] = h_.spawn("ksoftirqd", [this, ht, c] {
        for (;;) {
          set_current_state(TASK_INTERRUPTIBLE);
          if (stop_) break;
          if (!ht->thread_should_run(c)) {
            schedule();
            continue;
          }
          __set_current_state(TASK_RUNNING);
          runs_[c]++;
          ht->thread_fn(c);
        }
        __set_current_state(TASK_RUNNING);
      }, static_cast<int>(c), false);
      *per_cpu_ptr(ht->store, c) = &k_[c]->t;
      wake_up_new_task(&k_[c]->t);
    }
    return 0;
  }

  sched_harness &h_;
  unsigned ncpus_;
  bool stop_ = false;
  ktask *k_[2] = {};
  unsigned runs_[2] = {};
  static inline ksoftirqd_threads *self_ = nullptr;
};

}  // namespace varnu::test
