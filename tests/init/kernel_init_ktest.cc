// Process 1 after the boot-only half of its start-up (the runner runs
// there): both CPUs online, the first two processes, kthreadd's threads
// (the hot-plug threads, the stoppers, the workqueues' workers) on the
// CPUs they belong to, and the boot still marked as booting.
#include "host/ktest.h"

#include <varnu/cpuhotplug.h>
#include <varnu/gfp.h>
#include <varnu/kthread.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/smp.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

// The kernel thread named `comm`, or null.
task_struct *find_thread(const char *comm) {
  task_struct *p, *found = nullptr;
  rcu_read_lock();
  for_each_process(p) {
    if (!strcmp(p->comm, comm)) {
      found = p;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

KTEST(InitProcess, FirstTwoProcesses) {
  KTEST_EXPECT_EQ(current->pid, 1);
  KTEST_EXPECT_TRUE(kthreadd_task != nullptr);
  KTEST_EXPECT_EQ(kthreadd_task->pid, 2);
  KTEST_EXPECT_TRUE(kthreadd_task->flags & PF_KTHREAD);
  KTEST_EXPECT_TRUE(find_thread("kthreadd") == kthreadd_task);
  KTEST_EXPECT_EQ(static_cast<int>(system_state), static_cast<int>(SYSTEM_BOOTING));
  // Allocations may sleep from process 1's start on.
  KTEST_EXPECT_EQ(gfp_allowed_mask, 0x1FFFFFFu);
  // The boot thread became CPU 0's idle task.
  KTEST_EXPECT_EQ(init_task.pid, 0);
  KTEST_EXPECT_TRUE(is_idle_task(&init_task));
}

KTEST(InitProcess, BothCpusOnlineWithTheirThreads) {
  KTEST_EXPECT_TRUE(cpu_online(0));
  KTEST_EXPECT_TRUE(cpu_online(1));
  KTEST_EXPECT_TRUE(cpu_active(1));
  KTEST_EXPECT_EQ(cpuhp_get_state(1)->state, static_cast<unsigned>(CPUHP_ONLINE));
  static const struct {
    const char *comm;
    int cpu;  // the CPU it is bound to
  } threads[] = {
      {"cpuhp/0", 0}, {"cpuhp/1", 1}, {"migration/0", 0}, {"migration/1", 1}, {"kworker/0:0", 0}, {"kworker/1:0", 1},
  };
  for (const auto &t : threads) {
    task_struct *p = find_thread(t.comm);
    KTEST_EXPECT_TRUE(p != nullptr);
    if (!p) continue;
    KTEST_EXPECT_TRUE(p->flags & PF_KTHREAD);
    KTEST_EXPECT_EQ(cpumask_weight(&p->cpus_allowed), 1u);
    KTEST_EXPECT_TRUE(cpumask_test_cpu(static_cast<unsigned>(t.cpu), &p->cpus_allowed));
  }
}

}  // namespace
