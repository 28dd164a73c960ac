// do_exit in running tasks on the scheduler: the status a waiting parent
// reads, new parents for orphans, process 1's death, group exit, and a
// kernel thread that is reaped at once and freed.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "exit_family.h"
#include "sched/sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;

constexpr u32 UBUF = 0x10000;

struct task_test : ::testing::Test {};

TEST_F(task_test, ParentReadsTheStatusOfAnExitedChild) {
  struct exit_case {
    const char *what;
    void (*end)();
    int status;
  };
  const exit_case cases[] = {
      {"exit(300)", [] { sys_exit(300); }, 0x2C00},
      {"killed by SIGKILL", [] { do_exit(SIGKILL); }, 9},
      {"SIGSEGV with a core", [] { do_exit(0x80 | SIGSEGV); }, 0x8B},
      {"exit_group(2) of a lone thread", [] { sys_exit_group(2); }, 0x200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host::machine m(1);
    sched_harness h(m);
    family fam;
    user_space us;
    us.map(UBUF, 0x1000);
    proc *init = fam.init();
    proc parent_rec, child_rec;
    long result = 0;
    ktask *parent = h.spawn("parent", [&] {
      user_thread_scope s(us);
      result = sys_wait4(-1, reinterpret_cast<int __user *>(uintptr_t{UBUF}), 0, nullptr);
    }, 0, false);
    ktask *child = h.spawn("child", [&] { c.end(); }, 0, false);
    fam.adopt(&parent->t, &parent_rec, 10, &init->t);
    fam.adopt(&child->t, &child_rec, 11, &parent->t);
    parent->t.flags &= ~PF_KTHREAD;
    child->t.flags &= ~PF_KTHREAD;
    atomic_set(&child->t.usage, 2);  // the reaper's and the last switch's
    wake_up_new_task(&parent->t);
    wake_up_new_task(&child->t);
    ASSERT_TRUE(h.run_until([&] { return parent->finished; }, 100 * MS));
    EXPECT_EQ(result, 11);
    s32 status;
    us.peek(UBUF, &status, 4);
    EXPECT_EQ(status, c.status);
    host::rcu_grace_period();
    EXPECT_TRUE(child->released) << "reaped and freed";
    EXPECT_FALSE(child->finished) << "do_exit never returns";
    EXPECT_TRUE(list_empty(&parent->t.children));
  }
}

// When a parent with children exits, they get a live thread of its group,
// else the nearest subreaper ancestor, else process 1.
TEST_F(task_test, OrphansGetANewParent) {
  enum class heir { init, subreaper, thread };
  struct reparent_case {
    const char *what;
    heir to;
  };
  const reparent_case cases[] = {
      {"to process 1", heir::init},
      {"to the subreaper ancestor", heir::subreaper},
      {"to a live thread of the group", heir::thread},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host::machine m(2);
    sched_harness h(m);
    family fam;
    proc *init = fam.init();
    proc *sub = fam.process(5, init);
    sub->sig.is_child_subreaper = c.to == heir::subreaper;
    // The father's own parent ignores SIGCHLD: the father is reaped at once.
    proc *gp = fam.process(6, sub);
    family::sigchld_action(&gp->sh, SIG_IGN);
    proc father_rec;
    ktask *father = h.spawn("father", [] { do_exit(0); }, 0, false);
    fam.adopt(&father->t, &father_rec, 10, &gp->t);
    // The possible heirs catch SIGCHLD, so that a report stays queued.
    for (sighand_table *sh : {&init->sh, &sub->sh, &father_rec.sh}) family::sigchld_action(sh, family::USER_HANDLER);
    father_rec.sig.has_child_subreaper = c.to == heir::subreaper;
    proc *sibling = c.to == heir::thread ? fam.thread(12, &father->t) : nullptr;
    proc *zombie = fam.process(20, nullptr, SIGUSR1);
    fam.move(zombie, &father->t);
    family::zombie(zombie, 0);
    proc *live = fam.process(21, nullptr);
    fam.move(live, &father->t);
    live->t.pdeath_signal = SIGUSR2;
    wake_up_new_task(&father->t);
    ASSERT_TRUE(h.run_until([&] { return father->t.exit_state != 0; }, 100 * MS));

    task_struct *expect = c.to == heir::init ? &init->t : c.to == heir::subreaper ? &sub->t : &sibling->t;
    for (proc *p : {zombie, live}) {
      EXPECT_EQ(p->t.real_parent, expect);
      EXPECT_EQ(p->t.parent, expect);
    }
    EXPECT_TRUE(list_empty(&father->t.children));
    EXPECT_TRUE(sigismember(&live->sig.shared_pending.signal, SIGUSR2)) << "the parent-death signal";
    std::vector<int> told = family::reports(expect->signal, 20);
    bool zombie_told = !told.empty();
    for (int sig : told) EXPECT_EQ(sig, SIGCHLD) << "reported with SIGCHLD whatever its own exit signal";
    if (c.to == heir::thread) {
      EXPECT_FALSE(zombie_told) << "a thread of the same group keeps the leader's view";
      EXPECT_EQ(zombie->t.exit_signal, SIGUSR1);
      EXPECT_EQ(father->t.exit_state, EXIT_ZOMBIE) << "a leader with live threads waits";
    } else {
      EXPECT_TRUE(zombie_told);
      EXPECT_EQ(zombie->t.exit_signal, SIGCHLD);
      EXPECT_EQ(father->t.exit_state, EXIT_DEAD);
      host::rcu_grace_period();
      EXPECT_TRUE(father->released);
    }
  }
}

// A stopped process group whose last link to another group of its session
// goes away would never be continued: it gets SIGHUP, then SIGCONT.
TEST_F(task_test, StoppedGroupOrphanedByAnExitIsHungUp) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    host::machine m(6);
    sched_harness h(m);
    family fam;
    proc *init = fam.init();
    proc father_rec;
    ktask *father = h.spawn("father", [] { do_exit(0); }, 0, false);
    fam.adopt(&father->t, &father_rec, 10, &init->t);
    // A job in a group of its own, in the father's session.
    proc *job = fam.process(20, init, SIGCHLD, /*own_pgrp=*/true);
    fam.move(job, &father->t);
    if (stopped) job->sig.flags = SIGNAL_STOP_STOPPED;
    // The job catches both, so that each stays queued in arrival order.
    for (int sig : {SIGHUP, SIGCONT}) sa_set_handler(&job->sh.action[sig - 1], 0x400000);
    wake_up_new_task(&father->t);
    ASSERT_TRUE(h.run_until([&] { return father->t.exit_state != 0; }, 100 * MS));
    EXPECT_EQ(job->t.real_parent, &init->t);
    std::vector<int> kills;
    for (varnu::sigqueue *q : list_entries(&job->sig.shared_pending.list, varnu::sigqueue, list)) kills.push_back(q->info.si_signo);
    if (stopped) {
      EXPECT_EQ(kills, (std::vector<int>{SIGHUP, SIGCONT}));
      EXPECT_EQ(job->sig.flags, SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED) << "continued, parent to be told";
    } else {
      EXPECT_TRUE(kills.empty());
    }
  }
}

TEST_F(task_test, ProcessOneMayNotDie) {
  struct init_case {
    int exit_code, group_exit_code;
    const char *message;
  };
  const init_case cases[] = {
      {0x100, 0, "Attempted to kill init! exitcode=0x00000100"},
      {0x100, 0x900, "Attempted to kill init! exitcode=0x00000900"},
  };
  for (const auto &c : cases) {
    host::machine m(3);
    sched_harness h(m);
    family fam;
    proc rec;
    std::optional<std::string> msg;
    ktask *init = h.spawn("init", [&] { msg = host::catch_panic([&] { do_exit(c.exit_code); }); }, 0, false);
    fam.adopt(&init->t, &rec, 1, nullptr);
    init_pid_ns.child_reaper = &init->t;
    rec.sig.group_exit_code = c.group_exit_code;
    wake_up_new_task(&init->t);
    ASSERT_TRUE(h.run_until([&] { return init->finished; }, 100 * MS));
    ASSERT_TRUE(msg.has_value());
    std::string text = *msg;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.message);
  }
}

// The first exit_group of a group decides every thread's code.
TEST_F(task_test, GroupExitCodeWins) {
  host::machine m(4);
  sched_harness h(m);
  family fam;
  proc *init = fam.init();
  // Process 1 asks for no zombies but still hears of deaths.
  family::sigchld_action(&init->sh, family::USER_HANDLER, SA_NOCLDWAIT);
  proc leader_rec, thread_rec;
  ktask *leader = h.spawn("leader", [] { sys_exit_group(3); }, 0, false);
  ktask *thread = h.spawn("thread", [] {
    while (!signal_pending(current)) yield();
    sys_exit_group(5);
  }, 0, false);
  fam.adopt(&leader->t, &leader_rec, 10, &init->t);
  fam.adopt_thread(&thread->t, &thread_rec, 11, &leader->t);
  atomic_set(&leader->t.usage, 2);
  atomic_set(&thread->t.usage, 2);
  wake_up_new_task(&thread->t);
  wake_up_new_task(&leader->t);
  ASSERT_TRUE(h.run_until([&] { return leader->t.exit_state == EXIT_DEAD && thread->t.exit_state; }, 100 * MS));
  EXPECT_EQ(leader->t.exit_code, 0x300);
  EXPECT_EQ(thread->t.exit_code, 0x300);
  EXPECT_EQ(leader_rec.sig.flags, SIGNAL_GROUP_EXIT);
  // The leader was reported once, after its thread was released.
  EXPECT_EQ(family::reports(&init->sig, 10), std::vector<int>{SIGCHLD});
  EXPECT_TRUE(family::reports(&init->sig, 11).empty());
  host::rcu_grace_period();
  EXPECT_TRUE(leader->released);
  EXPECT_TRUE(thread->released);
}

// A kernel thread whose parent is a kernel thread is reaped at once: its
// task goes with its last reference.
TEST_F(task_test, KernelThreadIsReapedAndFreed) {
  host::machine m(5);
  sched_harness h(m);
  family fam;
  proc *kthreadd = fam.process(2, nullptr);
  kthreadd->t.flags |= PF_KTHREAD;
  family::sigchld_action(&kthreadd->sh, SIG_IGN);  // as kernel threads ignore every signal
  proc rec;
  ktask *k = h.spawn("worker", [] { do_exit(0); }, 0, false);
  fam.adopt(&k->t, &rec, 30, &kthreadd->t);
  atomic_set(&k->t.usage, 2);
  const int threads = nr_threads;
  wake_up_new_task(&k->t);
  ASSERT_TRUE(h.run_until([&] { return k->t.exit_state != 0; }, 100 * MS));
  EXPECT_EQ(k->t.exit_state, EXIT_DEAD);
  EXPECT_TRUE(list_empty(&kthreadd->t.children));
  EXPECT_EQ(nr_threads, threads - 1);
  EXPECT_TRUE(k->t.flags & PF_EXITPIDONE);
  host::rcu_grace_period();
  h.run_for(MS);
  EXPECT_TRUE(k->released);
}

}  // namespace
