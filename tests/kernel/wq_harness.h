// Test scaffolding for workqueues on the host port: the scheduler harness
// with kthreadd (workers are real kernel threads), the two workqueue boot
// stages, and the tear-down that forgets every pool, worker and
// workqueue.  Header-only test code.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/kthread.h>
#include <varnu/workqueue.h>

#include "../../kernel/workqueue_internal.h"
#include "sched/sched_harness.h"

namespace varnu::test {

// The idr layers' cache (worker_pool_idr) lives for the whole program, as
// the boot makes it once.
class wq_idr_env : public testing::Environment {
 public:
  void SetUp() override {
    idr_init_cache();
  }
};
inline testing::Environment *const wq_idr_env_registered = testing::AddGlobalTestEnvironment(new wq_idr_env);

struct wq_options {
  harness_options sched = {.two_cpus = true, .tick = true, .stoppers = true};
  bool init = true;  // run workqueue_init (workers exist, flushing allowed)
};

class wq_harness {
 public:
  explicit wq_harness(host::machine &m, wq_options opt = {}) : h(m, opt.sched) {
    h.start_kthreadd();
    workqueue_init_early();
    if (opt.init) EXPECT_TRUE(h.in_task([] { workqueue_init(); }, 100 * MS));
  }

  ~wq_harness() {
    // Releases queued by destroyed workqueues run first, then the grace
    // periods whose callbacks free what the reset no longer knows.
    h.run_for(10 * MS);
    host::rcu_grace_period();
    host::rcu_grace_period();
    workqueue_reset_for_test();
    host::rcu_grace_period();
  }

  // Kernel threads made so far, by name, in creation order.
  std::vector<std::string> thread_names() {
    std::vector<std::string> n;
    for (task_struct *t : h.forked()) n.push_back(t->comm);
    return n;
  }
  // Thread creation fails while set (as when memory is short).
  void fail_create(bool on) { h.fail_forks(on); }
  sched_harness h;

  // Runs CPU 0's idle loop until pred holds (or `ms` of virtual time).
  bool run_until(const std::function<bool()> &pred, u64 ms = 2000) {
    return h.run_until(pred, host::now() + ms * MS);
  }

  // Runs fn in a task (calls that may sleep: creating threads, flushing).
  bool in_task(std::function<void()> fn, u64 ms = 2000) { return h.in_task(std::move(fn), ms * MS); }

  // Waits from a task (not the test body) until pred holds.
  static void task_wait(const std::function<bool()> &pred) {
    while (!pred()) {
      __set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
  }
};

}  // namespace varnu::test
