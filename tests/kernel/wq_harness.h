// Test scaffolding for workqueues on the host port: the scheduler harness
// plus kernel threads made as its tasks (through the kernel-thread
// PLACEHOLDER's hooks), the two workqueue boot stages, and the tear-down
// that forgets every pool, worker and workqueue.  Header-only test code.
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
    self_ = this;
    kthread_placeholders = kthread_placeholder_hooks{};
    kthread_placeholders.create = [](int (*fn)(void *), void *data, const char *name) {
      return self_->create(fn, data, name);
    };
    kthread_placeholders.should_stop = [] { return self_->stopping_.count(current) != 0; };
    kthread_placeholders.stop = [](task_struct *t) { return self_->stop(t); };
    workqueue_init_early();
    if (opt.init) workqueue_init();
  }

  ~wq_harness() {
    // Releases queued by destroyed workqueues run first, then the grace
    // periods whose callbacks free what the reset no longer knows.
    h.run_for(10 * MS);
    host::rcu_grace_period();
    host::rcu_grace_period();
    workqueue_reset_for_test();
    host::rcu_grace_period();
    kthread_placeholders = kthread_placeholder_hooks{};
    self_ = nullptr;
  }

  // Kernel threads made so far, by name, in creation order.
  std::vector<std::string> thread_names;
  // Creation fails while this is set (as when memory is short).
  bool fail_create = false;
  sched_harness h;

  // Runs CPU 0's idle loop until pred holds (or `ms` of virtual time).
  bool run_until(const std::function<bool()> &pred, u64 ms = 2000) {
    return h.run_until(pred, host::now() + ms * MS);
  }

  // Waits from a task (not the test body) until pred holds.
  static void task_wait(const std::function<bool()> &pred) {
    while (!pred()) schedule_timeout_uninterruptible_1();
  }

 private:
  static void schedule_timeout_uninterruptible_1() {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }

  struct kstate {
    bool asleep = false;
    bool done = false;
    int ret = 0;
  };

  // As kthread_create makes a thread: it reaches its first sleep before
  // creation returns and runs fn(data) only once woken.
  task_struct *create(int (*fn)(void *), void *data, const char *name) {
    if (fail_create) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    thread_names.push_back(name);
    auto st = std::make_shared<kstate>();
    ktask *k = h.spawn(name, [fn, data, st] {
      set_current_state(TASK_UNINTERRUPTIBLE);
      WRITE_ONCE(st->asleep, true);
      schedule();
      __set_current_state(TASK_RUNNING);
      st->ret = fn(data);
      WRITE_ONCE(st->done, true);
    });
    states_[&k->t] = st;
    if (current == h.idle(0))
      EXPECT_TRUE(h.run_until([st] { return READ_ONCE(st->asleep); }, host::now() + 10 * MS));
    else
      task_wait([st] { return READ_ONCE(st->asleep); });
    return &k->t;
  }

  int stop(task_struct *t) {
    stopping_.insert(t);
    wake_up_process(t);
    auto st = states_.at(t);
    if (current == h.idle(0))
      EXPECT_TRUE(h.run_until([st] { return READ_ONCE(st->done); }, host::now() + 100 * MS));
    else
      task_wait([st] { return READ_ONCE(st->done); });
    return st->ret;
  }

  std::map<task_struct *, std::shared_ptr<kstate>> states_;
  std::set<task_struct *> stopping_;
  static inline wq_harness *self_ = nullptr;
};

}  // namespace varnu::test
