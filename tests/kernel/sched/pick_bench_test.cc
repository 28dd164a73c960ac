// make bench: the host cost of one pick_next_task/put_prev_task pair of
// the fair class with 2, 32 and 512 runnable tasks on one run queue (the
// timeline is a red-black tree: the cost should grow as log n).  Built
// with the sanitizers like every host test, so only the growth means
// something.  Prints "bench:" lines; never fails on time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;
using clock_type = std::chrono::steady_clock;

constexpr int PAIRS = 20000;

TEST(SchedBench, FairPickAndPut) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  rq *rq = cpu_rq(0);
  for (int n : {2, 32, 512}) {
    std::vector<std::unique_ptr<task_struct>> ts;
    std::vector<std::unique_ptr<thread_stack_head>> heads;
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    for (int i = 0; i < n; i++) {
      ts.push_back(std::make_unique<task_struct>());
      heads.push_back(std::make_unique<thread_stack_head>());
      task_struct *p = ts.back().get();
      sched_harness::init_task_fields(p, "bench", PF_KTHREAD);
      p->stack = heads.back().get();
      heads.back()->task = p;
      heads.back()->cpu = 0;
      __sched_fork(0, p);
      // Spread the virtual times so that the picks walk a real tree.
      p->se.vruntime = static_cast<u64>(i) * 1000;
      activate_task(rq, p, 0);
    }
    ASSERT_EQ(rq->cfs.nr_running, static_cast<unsigned>(n));
    double best = 1e30;
    for (int round = 0; round < 3; round++) {
      auto t0 = clock_type::now();
      for (int i = 0; i < PAIRS; i++) {
        task_struct *p = fair_sched_class.pick_next_task(rq, rq->curr);
        fair_sched_class.put_prev_task(rq, p);
      }
      auto t1 = clock_type::now();
      double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / PAIRS;
      if (ns < best) best = ns;
    }
    for (auto &p : ts) deactivate_task(rq, p.get(), 0);
    spin_unlock_irqrestore(&rq->lock, flags);
    clear_tsk_need_resched(current);
    printf("bench: fair pick_next_task + put_prev_task, %d runnable: %.0f ns\n", n, best);
  }
}

}  // namespace
