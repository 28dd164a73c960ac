// The wait calls over families built by hand: status words and records,
// the option rules, which children a request sees, stopped and continued
// reports, and the release of what is reaped.
#include <climits>
#include <set>
#include <gtest/gtest.h>

#include "host/test.h"

#include "exit_family.h"

#include <varnu/sched_placeholders.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;

constexpr u32 UBUF = 0x10000;  // status word at UBUF, record at UBUF + 0x100
constexpr u32 UINFO = UBUF + 0x100;

// The tasks whose last reference went.
std::set<task_struct *> freed;

struct wait_test : ::testing::Test {
  family fam;
  user_space us;
  proc *init = nullptr;
  proc *parent = nullptr;

  void SetUp() override {
    freed.clear();
    sched_placeholders.put_task_struct = [](task_struct *p) {
      freed.insert(p);
      return true;  // the family owns the record
    };
    us.map(UBUF, 0x1000);
    init = fam.init();
    parent = fam.process(10, init);
  }
  void TearDown() override {
    host::rcu_grace_period();
    sched_placeholders.put_task_struct = nullptr;
  }

  // The calls as the parent, with user memory.
  long wait4(int pid, int options, u32 stat = UBUF) {
    user_thread_scope s(us);
    return family::as(parent, [&] {
      return sys_wait4(pid, reinterpret_cast<int __user *>(uintptr_t{stat}), options, nullptr);
    });
  }
  long waitid(int which, int id, int options, u32 info = UINFO) {
    user_thread_scope s(us);
    return family::as(parent, [&] {
      return sys_waitid(which, id, reinterpret_cast<void __user *>(uintptr_t{info}), options, nullptr);
    });
  }
  s32 word(u32 addr) {
    s32 v;
    us.peek(addr, &v, 4);
    return v;
  }
  void set_word(u32 addr, s32 v) { us.poke(addr, &v, 4); }
  bool reaped(proc *c) {
    host::rcu_grace_period();
    return freed.count(&c->t) && !family::in_children(parent, c);
  }
};

// The status word wait4 stores and the record waitid writes, from the code
// the exit path left.
TEST_F(wait_test, StatusWordsAndRecords) {
  struct status_case {
    const char *what;
    int exit_code;        // the task's code
    int group_exit_code;  // non-zero: the group exited as a group
    int status;           // wait4's word
    int why, info_status;
  };
  const status_case cases[] = {
      {"exit(300): only the low 8 bits survive", (300 & 0xff) << 8, 0, 0x2C00, varnu::CLD_EXITED, 44},
      {"killed by SIGKILL", SIGKILL, 0, 9, varnu::CLD_KILLED, SIGKILL},
      {"SIGSEGV with a core", 0x80 | SIGSEGV, 0, 0x8B, varnu::CLD_DUMPED, SIGSEGV},
      {"exit(0)", 0, 0, 0, varnu::CLD_EXITED, 0},
      {"group exit: the group's code", 1 << 8, 3 << 8, 0x300, varnu::CLD_EXITED, 3},
  };
  int nr = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool by_waitid : {false, true}) {
      proc *child = fam.process(++nr, parent);
      family::zombie(child, c.exit_code);
      if (c.group_exit_code) {
        child->sig.flags = SIGNAL_GROUP_EXIT;
        child->sig.group_exit_code = c.group_exit_code;
      }
      set_word(UBUF, 0x5555);
      if (!by_waitid) {
        EXPECT_EQ(wait4(-1, 0), nr);
        EXPECT_EQ(word(UBUF), c.status);
      } else {
        set_word(UINFO + 24, 0x7777);
        EXPECT_EQ(waitid(varnu::P_ALL, 0, WEXITED), 0);
        EXPECT_EQ(word(UINFO + 0), SIGCHLD);
        EXPECT_EQ(word(UINFO + 4), c.why);
        EXPECT_EQ(word(UINFO + 8), 0);
        EXPECT_EQ(word(UINFO + 12), nr);
        EXPECT_EQ(word(UINFO + 16), 0);  // the child's real user id (root)
        EXPECT_EQ(word(UINFO + 20), c.info_status);
        EXPECT_EQ(word(UINFO + 24), 0x7777) << "only six words are written";
        EXPECT_EQ(word(UBUF), 0x5555) << "waitid writes no status word";
      }
      EXPECT_TRUE(reaped(child));
    }
  }
}

TEST_F(wait_test, NoWaitReportsTwiceThenReaps) {
  proc *child = fam.process(20, parent);
  family::zombie(child, 7 << 8);
  for (int round = 0; round < 2; round++) {
    set_word(UINFO + 20, -1);
    EXPECT_EQ(waitid(varnu::P_ALL, 0, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(word(UINFO + 12), 20);
    EXPECT_EQ(word(UINFO + 4), varnu::CLD_EXITED);
    EXPECT_EQ(word(UINFO + 20), 7);
    EXPECT_EQ(child->t.exit_state, EXIT_ZOMBIE);
    EXPECT_TRUE(family::in_children(parent, child));
  }
  EXPECT_EQ(waitid(varnu::P_PID, 20, WEXITED), 0);
  EXPECT_TRUE(reaped(child));
  EXPECT_EQ(waitid(varnu::P_ALL, 0, WEXITED | WNOHANG), -ECHILD);
}

// A child reporting with another signal than SIGCHLD is a "clone" child.
TEST_F(wait_test, CloneChildrenNeedCloneOrAll) {
  struct clone_case {
    int exit_signal;
    unsigned options;
    bool seen;
  };
  const clone_case cases[] = {
      {SIGCHLD, 0, true},         {SIGCHLD, __WCLONE, false}, {SIGCHLD, __WALL, true},
      {SIGUSR1, 0, false},        {SIGUSR1, __WCLONE, true},  {SIGUSR1, __WALL, true},
      {0, 0, false},              {0, __WCLONE, true},
  };
  int nr = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "exit signal " << c.exit_signal << " options 0x" << std::hex << c.options);
    proc *child = fam.process(++nr, parent, c.exit_signal);
    family::zombie(child, 0);
    long r = wait4(-1, static_cast<int>(c.options | WNOHANG));
    if (c.seen) {
      EXPECT_EQ(r, nr);
      EXPECT_TRUE(reaped(child));
    } else {
      EXPECT_EQ(r, -ECHILD);
      // Reap it for the next case.
      EXPECT_EQ(wait4(-1, static_cast<int>(__WALL)), nr);
    }
  }
}

TEST_F(wait_test, OptionAndSelectorErrors) {
  proc *live = fam.process(30, parent);
  (void)live;
  struct err_case {
    const char *what;
    bool waitid;
    int which_or_pid, id, options;
    long result;
  };
  const err_case cases[] = {
      {"wait4 with exited set explicitly", false, -1, 0, static_cast<int>(WEXITED), -EINVAL},
      {"wait4 with no-wait", false, -1, 0, static_cast<int>(WNOWAIT), -EINVAL},
      {"wait4 with an unknown bit", false, -1, 0, 0x10, -EINVAL},
      {"waitid with options 0", true, varnu::P_ALL, 0, 0, -EINVAL},
      {"waitid with an unknown bit", true, varnu::P_ALL, 0, static_cast<int>(WEXITED | 0x10), -EINVAL},
      {"waitid which 3", true, 3, 1, static_cast<int>(WEXITED), -EINVAL},
      {"waitid varnu::P_PID 0", true, varnu::P_PID, 0, static_cast<int>(WEXITED), -EINVAL},
      {"waitid varnu::P_PGID -1", true, varnu::P_PGID, -1, static_cast<int>(WEXITED), -EINVAL},
      {"wait4 of a pid that names nothing", false, 999, 0, 0, -ECHILD},
      {"wait4 of a pid that is not a child", false, 1, 0, 0, -ECHILD},
      {"wait4 of group INT_MIN", false, INT_MIN, 0, static_cast<int>(WNOHANG), -ECHILD},
      {"no-hang with a live child", false, -1, 0, static_cast<int>(WNOHANG), 0},
      {"no-hang for the live child by pid", false, 30, 0, static_cast<int>(WNOHANG), 0},
      {"no-hang in the parent's own group", false, 0, 0, static_cast<int>(WNOHANG), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    long r = c.waitid ? waitid(c.which_or_pid, c.id, c.options) : wait4(c.which_or_pid, c.options);
    EXPECT_EQ(r, c.result);
  }
  // A process without children.
  proc *lonely = fam.process(40, init);
  user_thread_scope s(us);
  EXPECT_EQ(family::as(lonely, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), -ECHILD);
}

TEST_F(wait_test, NoHangNothingClearsTheRecord) {
  fam.process(30, parent);
  for (u32 off = 0; off < 28; off += 4) set_word(UINFO + off, -1);
  EXPECT_EQ(waitid(varnu::P_ALL, 0, WEXITED | WNOHANG), 0);
  for (u32 off = 0; off < 24; off += 4) EXPECT_EQ(word(UINFO + off), 0) << off;
  EXPECT_EQ(word(UINFO + 24), -1);
  // A bad record pointer then faults.
  EXPECT_EQ(waitid(varnu::P_ALL, 0, WEXITED | WNOHANG, 0x20000), -EFAULT);
}

TEST_F(wait_test, StoppedAndContinuedReportOnce) {
  proc *child = fam.process(50, parent);
  child->sig.flags = SIGNAL_STOP_STOPPED;
  child->sig.group_exit_code = SIGTSTP;
  // Not asked for: nothing, but the child exists.
  EXPECT_EQ(wait4(-1, WNOHANG), 0);
  EXPECT_EQ(wait4(-1, WUNTRACED | WNOHANG), 50);
  EXPECT_EQ(word(UBUF), 0x187F);
  EXPECT_EQ(wait4(-1, WUNTRACED | WNOHANG), 0) << "a stop is reported once";

  child->sig.flags = SIGNAL_STOP_CONTINUED;
  EXPECT_EQ(waitid(varnu::P_ALL, 0, WCONTINUED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(word(UINFO + 4), varnu::CLD_CONTINUED);
  EXPECT_EQ(word(UINFO + 20), SIGCONT);
  EXPECT_EQ(wait4(-1, WCONTINUED | WNOHANG), 50) << "no-wait left the flag";
  EXPECT_EQ(word(UBUF), 0xFFFF);
  EXPECT_EQ(wait4(-1, WCONTINUED | WNOHANG), 0);
  EXPECT_FALSE(freed.count(&child->t));
}

TEST_F(wait_test, SelectsByPidAndGroup) {
  proc *a = fam.process(61, parent);                          // parent's group
  proc *b = fam.process(62, parent, SIGCHLD, /*own_pgrp=*/true);  // group 62
  proc *c = fam.process(63, parent);
  for (proc *p : {a, b, c}) family::zombie(p, 0);
  EXPECT_EQ(wait4(63, WNOHANG), 63);
  EXPECT_EQ(wait4(-62, WNOHANG), 62);
  EXPECT_EQ(wait4(-62, WNOHANG), -ECHILD);
  EXPECT_EQ(wait4(0, WNOHANG), 61);
  for (proc *p : {a, b, c}) EXPECT_TRUE(reaped(p));
  EXPECT_EQ(wait4(-1, WNOHANG), -ECHILD);
}

// A leader that exited before its threads is reported only once the last
// thread is released.
TEST_F(wait_test, LeaderWaitsForItsThreads) {
  proc *leader = fam.process(70, parent);
  proc *thread = fam.thread(71, leader);
  family::sigchld_action(&parent->sh, family::USER_HANDLER);
  family::zombie(leader, 4 << 8);
  atomic_set(&leader->sig.live, 1);
  EXPECT_EQ(wait4(-1, WNOHANG), 0) << "a delayed leader is not reaped, but counts";

  // The thread exits: a non-leader is reaped at once by the exit path.
  thread->t.exit_state = EXIT_DEAD;
  atomic_set(&thread->t.usage, 1);
  release_task(&thread->t);
  EXPECT_EQ(family::reports(&parent->sig, 70), std::vector<int>{SIGCHLD});
  EXPECT_TRUE(family::reports(&parent->sig, 71).empty());
  EXPECT_EQ(leader->sig.nr_threads, 1);
  EXPECT_EQ(wait4(-1, WNOHANG), 70);
  EXPECT_EQ(word(UBUF), 4 << 8);
  EXPECT_TRUE(reaped(leader));
  EXPECT_TRUE(freed.count(&thread->t));
}

// A bad status pointer fails the call, and the child is reaped all the same.
TEST_F(wait_test, FaultStillReaps) {
  proc *child = fam.process(80, parent);
  family::zombie(child, 0);
  EXPECT_EQ(wait4(-1, 0, 0x30000), -EFAULT);
  EXPECT_TRUE(reaped(child));
}

// The counts of a reaped child's group go to the parent's children totals.
TEST_F(wait_test, ReapedCountsGoToTheParent) {
  proc *child = fam.process(90, parent);
  family::zombie(child, 0);
  child->t.min_flt = 3;
  child->t.voluntary_switches = 5;
  child->sig.min_flt = 10;
  child->sig.cmin_flt = 100;
  child->sig.maxrss = 40;
  child->sig.cmaxrss = 70;
  parent->sig.cmaxrss = 50;
  EXPECT_EQ(wait4(-1, 0), 90);
  EXPECT_EQ(parent->sig.cmin_flt, 113u);
  EXPECT_EQ(parent->sig.cnvcsw, 5u);
  EXPECT_EQ(parent->sig.cmaxrss, 70u);
}

}  // namespace
