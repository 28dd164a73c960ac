// Kernel threads made by fork on the processor: kernel_thread copies the
// boot task into threads with their own descriptor, stack and pid, the
// scheduler runs each one once on its own stack, and after the last switch
// away only the reaper's reference is left; freeing then gives the stack
// and the records back.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/spinlock.h>

namespace {

using namespace varnu;

constexpr int THREADS = 3;

struct run_record {
  volatile int runs;
  task_struct *self;
  int pid_seen;
  unsigned long sp_offset;  // a local's distance from the stack base
  bool magic_intact;
};

run_record records[THREADS];

int fork_thread(void *arg) {
  auto *r = static_cast<run_record *>(arg);
  int local = 0;
  r->self = current;
  r->pid_seen = current->pid;
  r->sp_offset = reinterpret_cast<unsigned long>(&local) - reinterpret_cast<unsigned long>(current->stack);
  r->magic_intact = *reinterpret_cast<unsigned long *>(task_thread_info(current) + 1) == STACK_END_MAGIC;
  r->runs = r->runs + 1;
  do_task_dead();
}

// The reaping: release_task gives back the pid, the user's process count
// and the signal records, and drops the last reference after a grace
// period, which frees the thread.
void reap(task_struct *p) { release_task(p); }

// In a running system process 1 never goes and kthreadd stays in the boot
// record's process group and session for good.  These threads are the
// first the image forks: a number held for the whole run keeps them from
// becoming process 1, and a member that never leaves keeps the boot
// record's lists from running empty when the last of them is reaped.
void hold_boot_records() {
  static bool held;
  static task_struct member;
  if (held) return;
  held = true;
  alloc_pid(&init_pid_ns);
  const pid_type types[] = {PIDTYPE_PGID, PIDTYPE_SID};
  for (pid_type type : types) {
    member.pids[type].pid = &init_struct_pid;
    attach_pid(&member, type);
  }
}

KTEST_F(ForkKernelThread, ThreadsRunOnTheirOwnStacksAndAreFreed, KTEST_NEEDS_SCHEDULER) {
  hold_boot_records();
  const int threads_before = nr_threads;
  const unsigned long forks_before = total_forks;
  int pids[THREADS];
  for (int i = 0; i < THREADS; i++) {
    records[i] = {};
    pids[i] = kernel_thread(fork_thread, &records[i], CLONE_FS | CLONE_FILES);
    KTEST_EXPECT_GT(pids[i], 0);
  }
  KTEST_EXPECT_EQ(nr_threads, threads_before + THREADS);
  KTEST_EXPECT_EQ(total_forks, forks_before + THREADS);
  // The boot thread is CPU 0's idle task: the new threads run whenever it
  // schedules.
  auto all_dead = [] {
    for (run_record &r : records)
      if (!r.runs || READ_ONCE(r.self->on_cpu) || r.self->state != TASK_DEAD) return false;
    return true;
  };
  for (int spin = 0; spin < 10000 && !all_dead(); spin++) schedule();
  KTEST_EXPECT_TRUE(all_dead());
  for (int i = 0; i < THREADS; i++) {
    run_record &r = records[i];
    KTEST_EXPECT_EQ(r.runs, 1);
    KTEST_EXPECT_EQ(r.pid_seen, pids[i]);
    KTEST_EXPECT_TRUE(find_task_by_pid_ns(pids[i], &init_pid_ns) == r.self);
    KTEST_EXPECT_TRUE(r.self != current);
    KTEST_EXPECT_TRUE(r.magic_intact);
    KTEST_EXPECT_LT(r.sp_offset, THREAD_SIZE);
    KTEST_EXPECT_TRUE(r.self->flags & PF_KTHREAD);
    KTEST_EXPECT_TRUE(r.self->mm == nullptr);
    KTEST_EXPECT_TRUE(r.self->real_parent == current);
    KTEST_EXPECT_EQ(atomic_read(&r.self->usage), 1);
    if (r.runs) reap(r.self);
  }
  KTEST_EXPECT_EQ(nr_threads, threads_before);
}

}  // namespace
