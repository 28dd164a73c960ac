// Priorities and policy changes, the real-time and deadline classes: the
// checks and errors of a policy change as a table, then real-time and
// deadline tasks on the host port's CPU 1 with a 1 ms tick.
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"

#include <varnu/cred.h>
#include <varnu/sysctl.h>

#include "sched_harness.h"

namespace varnu {
proc_handler sched_rt_handler;
proc_handler sched_rr_handler;
}  // namespace varnu

namespace {

using namespace varnu;
using namespace varnu::test;

// The credentials the checks consult: root, a user without capabilities,
// the same user holding a capability the others lack, another user.
cred root_cred, user_cred, user_admin_cred, other_user_cred;
unsigned long limit_nice = 0, limit_rtprio = 0;

void make_creds() {
  root_cred = init_cred;
  user_cred = init_cred;
  user_cred.uid = user_cred.euid = user_cred.suid = user_cred.fsuid = KUIDT_INIT(1000);
  user_cred.cap_permitted = user_cred.cap_effective = __cap_empty_set;
  user_admin_cred = user_cred;
  cap_raise(user_admin_cred.cap_permitted, CAP_SYS_ADMIN);
  other_user_cred = user_cred;
  other_user_cred.uid = other_user_cred.euid = KUIDT_INIT(2000);
}

// The caller acts as root or as the user.
void set_privileged(bool privileged) { current->cred = current->real_cred = privileged ? &root_cred : &user_cred; }

// A target task owned by the user (or by another user), holding nothing
// the user lacks (or CAP_SYS_ADMIN, which the user lacks).
void set_owner(task_struct *t, bool same_owner, bool holds_more = false) {
  t->cred = t->real_cred = !same_owner ? &other_user_cred : holds_more ? &user_admin_cred : &user_cred;
}

void set_hooks() {
  make_creds();
  sched_placeholders.rlimit = [](task_struct *, int n, bool) -> unsigned long {
    return n == 13 ? limit_nice : n == 14 ? limit_rtprio : 0x7fffffff;
  };
}

sched_attributes attr(int policy, unsigned prio = 0, int nice = 0, u64 runtime = 0, u64 deadline = 0, u64 period = 0,
                      u64 flags = 0) {
  sched_attributes a{};
  a.size = sizeof a;
  a.policy = static_cast<u32>(policy);
  a.priority = prio;
  a.nice = nice;
  a.runtime = runtime;
  a.deadline = deadline;
  a.period = period;
  a.flags = flags;
  return a;
}

TEST(Policy, ChecksAndErrors) {
  host::machine m(1);
  // The tick runs the replenishment timer that a task leaving the deadline
  // class arms (it holds a reference until then).
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = true});
  set_hooks();
  struct c {
    const char *what;
    bool priv;
    unsigned long lim_nice, lim_rtprio;
    int start_policy;  // set first, unchecked (with start_prio)
    unsigned start_prio;
    sched_attributes a;
    int want;
    int want_prio;  // prio afterwards (only checked on success)
  };
  const u64 D = 1024;
  const c cases[] = {
      {"FIFO priority 0", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_FIFO, 0), -EINVAL, 0},
      {"normal priority 1", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_NORMAL, 1), -EINVAL, 0},
      {"policy 4", true, 0, 0, SCHED_NORMAL, 0, attr(4), -EINVAL, 0},
      {"policy 7", true, 0, 0, SCHED_NORMAL, 0, attr(7), -EINVAL, 0},
      {"priority 100", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_FIFO, 100), -EINVAL, 0},
      {"unknown flag", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_NORMAL, 0, 0, 0, 0, 0, 2), -EINVAL, 0},
      {"FIFO 99", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_FIFO, 99), 0, 0},
      {"RR 1", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_RR, 1), 0, 98},
      {"batch nice 3", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_BATCH, 0, 3), 0, 123},
      {"idle", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_IDLE), 0, 120},
      {"limit 10: FIFO 10", false, 0, 10, SCHED_NORMAL, 0, attr(SCHED_FIFO, 10), 0, 89},
      {"limit 10: FIFO 11", false, 0, 10, SCHED_NORMAL, 0, attr(SCHED_FIFO, 11), -EPERM, 0},
      {"limit 0: no FIFO", false, 0, 0, SCHED_NORMAL, 0, attr(SCHED_FIFO, 1), -EPERM, 0},
      {"limit 0, already FIFO 5: FIFO 3", false, 0, 0, SCHED_FIFO, 5, attr(SCHED_FIFO, 3), 0, 96},
      {"limit 0, already FIFO 5: FIFO 6", false, 0, 0, SCHED_FIFO, 5, attr(SCHED_FIFO, 6), -EPERM, 0},
      {"raise nice", false, 0, 0, SCHED_NORMAL, 0, attr(SCHED_NORMAL, 0, 5), 0, 125},
      {"lower nice within limit 25", false, 25, 0, SCHED_NORMAL, 0, attr(SCHED_NORMAL, 0, -5), 0, 115},
      {"lower nice over limit 24", false, 24, 0, SCHED_NORMAL, 0, attr(SCHED_NORMAL, 0, -5), -EPERM, 0},
      {"unprivileged deadline", false, 40, 99, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, D, D), -EPERM, 0},
      {"leave idle, nice refused", false, 0, 0, SCHED_IDLE, 0, attr(SCHED_NORMAL), -EPERM, 0},
      {"leave idle, nice allowed", false, 20, 0, SCHED_IDLE, 0, attr(SCHED_NORMAL), 0, 120},
      {"deadline runtime 1023", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, 1023, D), -EINVAL, 0},
      {"deadline 0", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, D, 0), -EINVAL, 0},
      {"deadline below runtime", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, 2 * D, D), -EINVAL, 0},
      {"period below deadline", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, D, 3 * D, 2 * D), -EINVAL,
       0},
      {"period bit 63", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, D, D, 1ull << 63), -EINVAL, 0},
      {"deadline with a priority", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 1, 0, D, D), -EINVAL, 0},
      {"deadline a whole CPU", true, 0, 0, SCHED_NORMAL, 0, attr(SCHED_DEADLINE, 0, 0, D, D), 0, -1},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    set_privileged(true);
    ktask *t = h.spawn("target", [] {}, -1, false);
    set_owner(&t->t, true);
    if (k.start_policy != SCHED_NORMAL) {
      sched_attributes s = attr(k.start_policy, k.start_prio);
      ASSERT_EQ(__sched_setscheduler(&t->t, &s, false, false), 0);
    }
    set_privileged(k.priv);
    limit_nice = k.lim_nice;
    limit_rtprio = k.lim_rtprio;
    int old_prio = t->t.prio;
    unsigned old_policy = t->t.policy;
    EXPECT_EQ(sched_setattr(&t->t, &k.a), k.want);
    if (k.want == 0) {
      EXPECT_EQ(t->t.policy, k.a.policy);
      EXPECT_EQ(t->t.prio, k.want_prio);
    } else {
      EXPECT_EQ(t->t.prio, old_prio) << "a refused change leaves the task";
      EXPECT_EQ(t->t.policy, old_policy);
    }
    // Back to normal so that no bandwidth stays allocated.
    set_privileged(true);
    sched_attributes n = attr(SCHED_NORMAL);
    EXPECT_EQ(__sched_setscheduler(&t->t, &n, false, false), 0);
    wake_up_new_task(&t->t);
    EXPECT_TRUE(h.run_until([&] { return t->released; }, host::now() + 10 * MS));
  }
  set_privileged(true);
  limit_nice = limit_rtprio = 0;
  // A CPU's stopper cannot be changed.
  sched_attributes f = attr(SCHED_FIFO, 1);
  EXPECT_EQ(sched_setattr(cpu_rq(1)->stop, &f), -EINVAL);
  // Someone else's task; a refusing capability hook; clearing reset-on-fork.
  ktask *t = h.spawn("other", [] {}, 1, false);
  set_privileged(false);
  set_owner(&t->t, false);
  sched_attributes n5 = attr(SCHED_NORMAL, 0, 5);
  EXPECT_EQ(sched_setattr(&t->t, &n5), -EPERM);
  // The common capability rule refuses a target that holds more.
  set_owner(&t->t, true, true);
  EXPECT_EQ(sched_setattr(&t->t, &n5), -EPERM);
  set_owner(&t->t, true);
  sched_attributes r = attr(SCHED_NORMAL, 0, 0, 0, 0, 0, SCHED_FLAG_RESET_ON_FORK);
  EXPECT_EQ(sched_setattr(&t->t, &r), 0);
  EXPECT_TRUE(t->t.reset_on_fork);
  EXPECT_EQ(sched_setattr(&t->t, &n5), -EPERM) << "an unprivileged caller cannot clear reset-on-fork";
  varnu::sched_param p1{1};
  EXPECT_EQ(sched_setscheduler(&t->t, -1, &p1), -EINVAL) << "keeping the normal policy with a priority";
  set_privileged(true);
  wake_up_new_task(&t->t);
  EXPECT_TRUE(h.run_until([&] { return t->released; }, host::now() + 10 * MS));
  sched_placeholders = sched_placeholder_hooks{};
}

TEST(Policy, SameParametersOnlyStoreResetOnForkAndNiceOfRealTimeWaits) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  ktask *t = h.spawn("rt", [] {}, 1, false);
  varnu::sched_param p5{5};
  ASSERT_EQ(sched_setscheduler_nocheck(&t->t, SCHED_FIFO, &p5), 0);
  EXPECT_EQ(t->t.prio, 94);
  EXPECT_EQ(t->t.sched_class, &rt_sched_class);
  EXPECT_EQ(sched_setscheduler_nocheck(&t->t, SCHED_FIFO | SCHED_RESET_ON_FORK, &p5), 0);
  EXPECT_TRUE(t->t.reset_on_fork);
  EXPECT_EQ(t->t.prio, 94);
  // Nice of a FIFO task: only the stored nice changes.
  u32 w = t->t.se.load.weight;
  set_user_nice(&t->t, 10);
  EXPECT_EQ(t->t.nice_prio, 130);
  EXPECT_EQ(t->t.prio, 94);
  EXPECT_EQ(t->t.se.load.weight, w);
  varnu::sched_param p0{0};
  ASSERT_EQ(sched_setscheduler_nocheck(&t->t, SCHED_NORMAL, &p0), 0);
  EXPECT_EQ(t->t.prio, 130) << "the nice stored while it was FIFO takes effect";
  EXPECT_EQ(t->t.se.load.weight, 110u);
  EXPECT_EQ(t->t.sched_class, &fair_sched_class);
  wake_up_new_task(&t->t);
  EXPECT_TRUE(h.run_until([&] { return t->released; }, 10 * MS));
}

TEST(Deadline, AdmissionControl) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  // Each CPU may give 95 % of its time to deadline tasks: two CPUs,
  // 1.9 CPUs in all.
  const u64 whole = 1 << 20;
  dl_bw *b = dl_bw_of(1);
  EXPECT_EQ(b->bw, whole * 95 / 100);
  EXPECT_EQ(b->allocated, 0u);
  ktask *a = h.spawn("a", [] {}, -1, false);
  ktask *c = h.spawn("c", [] {}, -1, false);
  sched_attributes full = attr(SCHED_DEADLINE, 0, 0, 1024, 1024);
  sched_attributes half = attr(SCHED_DEADLINE, 0, 0, 1024, 2048);
  EXPECT_EQ(sched_setattr(&a->t, &full), 0);
  EXPECT_EQ(b->allocated, whole);
  EXPECT_EQ(a->t.dl.bw, whole);
  EXPECT_EQ(a->t.dl.period, 1024u);
  EXPECT_EQ(a->t.prio, -1);
  EXPECT_EQ(a->t.sched_class, &dl_sched_class);
  EXPECT_EQ(sched_setattr(&c->t, &full), -EBUSY) << "two whole CPUs exceed 1.9";
  EXPECT_EQ(c->t.policy, static_cast<unsigned>(SCHED_NORMAL));
  // A change of an admitted task is checked against its own share.
  EXPECT_EQ(sched_setattr(&a->t, &half), 0);
  EXPECT_EQ(b->allocated, whole / 2);
  EXPECT_EQ(sched_setattr(&c->t, &full), 0);
  EXPECT_EQ(sched_setattr(&a->t, &full), -EBUSY);
  EXPECT_EQ(a->t.dl.max_runtime, 1024u);
  EXPECT_EQ(a->t.dl.rel_deadline, 2048u);
  EXPECT_EQ(b->allocated, whole + whole / 2);
  // Leaving the class gives the share back.
  sched_attributes n = attr(SCHED_NORMAL);
  EXPECT_EQ(sched_setattr(&a->t, &n), 0);
  EXPECT_EQ(sched_setattr(&c->t, &n), 0);
  EXPECT_EQ(b->allocated, 0u);
  // A deadline task must be allowed on every CPU of its domain.
  sched_harness::pin(&a->t, 1);
  EXPECT_EQ(sched_setattr(&a->t, &full), -EPERM);
  for (ktask *k : {a, c}) wake_up_new_task(&k->t);
  EXPECT_TRUE(h.run_until([&] { return a->released && c->released; }, 10 * MS));
}

// Tasks pinned to CPU 1: while a gate task holds CPU 1, the others are
// created and woken; then the order they run in is recorded.
struct gate_run {
  std::vector<int> order;
  bool open = false;
};

TEST(RealTime, PriorityOrderAcrossTheLevels) {
  host::machine m(3);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  gate_run g;
  ktask *gate = h.spawn("gate", [&] {
    while (!READ_ONCE(g.open)) host::consume(10000);
  }, 1, false);
  varnu::sched_param top{99};
  ASSERT_EQ(sched_setscheduler_nocheck(&gate->t, SCHED_FIFO, &top), 0);
  wake_up_new_task(&gate->t);
  std::vector<int> prios;
  for (int p = 1; p <= 99; p++) prios.push_back(p);
  prios.push_back(0);  // a fair task
  std::shuffle(prios.begin(), prios.end(), std::mt19937(5));
  std::vector<ktask *> ts;
  for (int p : prios) {
    ktask *k = h.spawn("rt", [&g, p] { g.order.push_back(p); }, 1, false);
    if (p) {
      varnu::sched_param sp{p};
      ASSERT_EQ(sched_setscheduler_nocheck(&k->t, (p & 1) ? SCHED_FIFO : SCHED_RR, &sp), 0);
    }
    wake_up_new_task(&k->t);
    ts.push_back(k);
  }
  EXPECT_TRUE(g.order.empty()) << "nothing passes the gate";
  WRITE_ONCE(g.open, true);
  EXPECT_TRUE(h.run_until([&] {
    for (ktask *k : ts)
      if (!k->released) return false;
    return gate->released;
  }, host::now() + 100 * MS));
  std::vector<int> want;
  for (int p = 99; p >= 0; p--) want.push_back(p);
  EXPECT_EQ(g.order, want);
}

// CPU-bound task on CPU 1 until `end`, giving the CPU up at its
// scheduling points; records the run time it saw at each.
void hog_until(u64 end) {
  while (host::now() < end) {
    host::consume(20000);
    cond_resched();
  }
}

TEST(RealTime, FifoRunsUntilItBlocks) {
  host::machine m(5);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 100 * MS;
  ktask *fair = h.spawn("fair", [&] { hog_until(end); }, 1);
  u64 fair_at_start = 0, fair_at_stop = 0;
  completion done;
  init_completion(&done);
  ktask *fifo = h.spawn("fifo", [&] {
    // Three bursts of 20 ms with 10 ms sleeps between.
    for (int i = 0; i < 3; i++) {
      fair_at_start = READ_ONCE(fair->t.se.total_runtime);
      u64 stop = host::now() + 20 * MS;
      hog_until(stop);
      fair_at_stop = READ_ONCE(fair->t.se.total_runtime);
      EXPECT_EQ(fair_at_stop, fair_at_start) << "the fair task ran during burst " << i;
      wait_for_completion_timeout(&done, 10);
    }
  }, 1, false);
  h.run_for(5 * MS);
  varnu::sched_param p{10};
  ASSERT_EQ(sched_setscheduler_nocheck(&fifo->t, SCHED_FIFO, &p), 0);
  wake_up_new_task(&fifo->t);
  EXPECT_TRUE(h.run_until([&] { return fifo->released && fair->released; }, end + 50 * MS));
  // The fair task had the sleeps and the rest: 100 - 60 ms.
  EXPECT_NEAR(static_cast<double>(fair->t.se.total_runtime), 40.0 * MS, 3.0 * MS);
}

TEST(RealTime, RoundRobinRotatesEverySlice) {
  host::machine m(7);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 500 * MS;
  std::vector<std::pair<int, u64>> switches;  // who, when
  std::vector<ktask *> ts;
  for (int i = 0; i < 2; i++) {
    ktask *k = h.spawn("rr", [&, i] {
      while (host::now() < end) {
        if (switches.empty() || switches.back().first != i) switches.push_back({i, host::now()});
        host::consume(20000);
        cond_resched();
      }
    }, 1, false);
    varnu::sched_param p{20};
    ASSERT_EQ(sched_setscheduler_nocheck(&k->t, SCHED_RR, &p), 0);
    ts.push_back(k);
  }
  for (ktask *k : ts) wake_up_new_task(&k->t);
  EXPECT_TRUE(h.run_until([&] { return ts[0]->released && ts[1]->released; }, end + 200 * MS));
  ASSERT_GE(switches.size(), 5u);
  for (size_t i = 1; i + 1 < switches.size(); i++) {
    u64 len = switches[i + 1].second - switches[i].second;
    EXPECT_GE(len, 99 * MS) << "slice " << i;
    EXPECT_LE(len, 101 * MS) << "slice " << i;
  }
}

// The real-time budget is 950 ms of every second per CPU and is not lent
// between the CPUs: a FIFO hog is throttled for the last 50 ms of each
// period and a fair task on its CPU gets them.
TEST(RealTime, ThrottlingLeavesTheFairTasksTheirShare) {
  host::machine m(9);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 1500 * MS;
  ktask *fair = h.spawn("fair", [&] { hog_until(end); }, 1);
  ktask *fifo = h.spawn("fifo", [&] { hog_until(end); }, 1, false);
  varnu::sched_param p{50};
  ASSERT_EQ(sched_setscheduler_nocheck(&fifo->t, SCHED_FIFO, &p), 0);
  wake_up_new_task(&fifo->t);
  EXPECT_TRUE(h.run_until([&] { return fifo->released && fair->released; }, end + 100 * MS));
  EXPECT_TRUE(host::printk_contains("sched: RT throttling activated\n")) << host::printk_raw();
  double f = static_cast<double>(fair->t.se.total_runtime);
  // At least the 50 ms of the first period.
  EXPECT_GE(f, 45.0 * MS);
  EXPECT_LE(f, 110.0 * MS);
  EXPECT_GE(static_cast<double>(fifo->t.se.total_runtime), 1350.0 * MS);
}

TEST(Deadline, EarliestDeadlineFirst) {
  host::machine m(11);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  // A deadline of 0 is not in the past while the clock still reads 0: let
  // it run first, as any clock has by the time tasks exist.
  h.run_for(2 * MS);
  gate_run g;
  // The gate's deadline is the earliest.
  ktask *gate = h.spawn("gate", [&] {
    while (!READ_ONCE(g.open)) host::consume(10000);
  }, 1, false);
  sched_attributes ga = attr(SCHED_DEADLINE, 0, 0, 5 * MS, 5 * MS, 100 * MS);
  ASSERT_EQ(__sched_setscheduler(&gate->t, &ga, false, false), 0);
  wake_up_new_task(&gate->t);
  const int deadlines_ms[] = {30, 20, 50, 40};
  std::vector<ktask *> ts;
  for (int d : deadlines_ms) {
    ktask *k = h.spawn("dl", [&g, d] {
      host::consume(MS);
      g.order.push_back(d);
    }, 1, false);
    sched_attributes a = attr(SCHED_DEADLINE, 0, 0, 2 * MS, static_cast<u64>(d) * MS);
    ASSERT_EQ(__sched_setscheduler(&k->t, &a, false, false), 0);
    wake_up_new_task(&k->t);
    ts.push_back(k);
  }
  // A real-time task waits for all of them.
  ktask *rt = h.spawn("rt", [&g] { g.order.push_back(0); }, 1, false);
  varnu::sched_param sp{99};
  ASSERT_EQ(sched_setscheduler_nocheck(&rt->t, SCHED_FIFO, &sp), 0);
  wake_up_new_task(&rt->t);
  WRITE_ONCE(g.open, true);
  EXPECT_TRUE(h.run_until([&] {
    for (ktask *k : ts)
      if (!k->released) return false;
    return gate->released && rt->released;
  }, host::now() + 200 * MS));
  EXPECT_EQ(g.order, (std::vector<int>{20, 30, 40, 50, 0}));
}

// A deadline task that wants the CPU all the time gets its runtime in every
// period and is throttled for the rest; a fair task gets the remainder.
TEST(Deadline, BudgetIsReplenishedEachPeriod) {
  host::machine m(13);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 100 * MS;
  ktask *fair = h.spawn("fair", [&] { hog_until(end); }, 1);
  ktask *dl = h.spawn("dl", [&] { hog_until(end); }, 1, false);
  sched_attributes a = attr(SCHED_DEADLINE, 0, 0, 3 * MS, 10 * MS);
  ASSERT_EQ(__sched_setscheduler(&dl->t, &a, false, false), 0);
  wake_up_new_task(&dl->t);
  EXPECT_TRUE(h.run_until([&] { return dl->released && fair->released; }, end + 100 * MS));
  // 3 ms of every 10 ms, give or take a tick per period.
  EXPECT_NEAR(static_cast<double>(dl->t.se.total_runtime), 30.0 * MS, 10.0 * MS);
  EXPECT_GE(static_cast<double>(fair->t.se.total_runtime), 55.0 * MS);
}

// A running fair task made FIFO keeps the CPU from the other fair task
// until it is made fair again.
TEST(Policy, ChangesMoveARunningTaskBetweenClasses) {
  host::machine m(15);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 120 * MS;
  ktask *a = h.spawn("a", [&] { hog_until(end); }, 1);
  ktask *b = h.spawn("b", [&] { hog_until(end); }, 1);
  h.run_for(30 * MS);
  EXPECT_GT(b->t.se.total_runtime, 5 * MS);
  varnu::sched_param p{1};
  ASSERT_EQ(sched_setscheduler_nocheck(&a->t, SCHED_FIFO, &p), 0);
  EXPECT_EQ(a->t.sched_class, &rt_sched_class);
  h.run_for(2 * MS);
  u64 b0 = b->t.se.total_runtime;
  h.run_for(40 * MS);
  EXPECT_EQ(b->t.se.total_runtime, b0) << "the fair task ran beside a FIFO one";
  varnu::sched_param p0{0};
  ASSERT_EQ(sched_setscheduler_nocheck(&a->t, SCHED_NORMAL, &p0), 0);
  EXPECT_EQ(a->t.sched_class, &fair_sched_class);
  EXPECT_TRUE(h.run_until([&] { return a->released && b->released; }, end + 50 * MS));
  EXPECT_GT(b->t.se.total_runtime, b0 + 10 * MS);
}

// The deadline class's preemption test on CPU 0's run queue: a stand-in
// deadline task as the current one, a woken one with an earlier, later or
// equal deadline; equal deadlines preempt only when the running task could
// go to the CPU the heap offers (CPU 1 at the given deadline) and the woken
// one could not.
TEST(Deadline, PreemptionByEarlierAndEqualDeadlines) {
  host::machine m(25);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  ktask *x = h.spawn("curr", [] {}, -1, false);
  ktask *w = h.spawn("woken", [] {}, -1, false);
  sched_attributes a = attr(SCHED_DEADLINE, 0, 0, MS, 10 * MS);
  ASSERT_EQ(__sched_setscheduler(&x->t, &a, false, false), 0);
  ASSERT_EQ(__sched_setscheduler(&w->t, &a, false, false), 0);
  const u64 D = 1000 * MS;
  struct {
    const char *what;
    u64 woken_dl;
    unsigned long curr_allowed, woken_allowed;
    u64 heap_dl;  // CPU 1's deadline in the heap
    bool resched;
  } const cases[] = {
      {"earlier deadline", D - 1, 3, 3, D + 5, true},
      {"later deadline", D + 1, 3, 3, D + 5, false},
      {"equal, the running task may not move", D, 1, 1, D + 5, false},
      {"equal, the heap has no CPU for the running task", D, 3, 1, D - 5, false},
      {"equal, only the running task can move", D, 3, 1, D + 5, true},
      {"equal, both could move", D, 3, 3, D + 5, false},
  };
  rq *rq0 = cpu_rq(0);
  cpudl *cp = &rq0->root->cpudl;
  const cpumask free_before = cp->no_deadline_cpus;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    x->t.dl.deadline = D;
    w->t.dl.deadline = c.woken_dl;
    x->t.cpus_allowed = cpumask{{c.curr_allowed}};
    x->t.allowed_count = static_cast<int>(cpumask_weight(&x->t.cpus_allowed));
    w->t.cpus_allowed = cpumask{{c.woken_allowed}};
    w->t.allowed_count = static_cast<int>(cpumask_weight(&w->t.cpus_allowed));
    unsigned long flags;
    spin_lock_irqsave(&rq0->lock, flags);
    cpudl_set(cp, 1, c.heap_dl);
    task_struct *saved = rq0->curr;
    rq0->curr = &x->t;
    dl_sched_class.check_preempt_curr(rq0, &w->t, 0);
    bool got = test_tsk_need_resched(&x->t);
    clear_tsk_need_resched(&x->t);
    rq0->curr = saved;
    cpudl_clear(cp, 1);
    spin_unlock_irqrestore(&rq0->lock, flags);
    EXPECT_EQ(got, c.resched);
  }
  cp->no_deadline_cpus = free_before;
  sched_attributes n = attr(SCHED_NORMAL);
  for (ktask *k : {x, w}) {
    // An instance already over: leaving the class arms no timer.
    k->t.dl.deadline = 0;
    k->t.cpus_allowed = cpumask{{3}};
    k->t.allowed_count = 2;
    ASSERT_EQ(__sched_setscheduler(&k->t, &n, false, false), 0);
    wake_up_new_task(&k->t);
  }
  EXPECT_TRUE(h.run_until([&] { return x->released && w->released; }, host::now() + 100 * MS));
}

// The admission checks of affinity and cpuset changes: one admitted task
// with a whole CPU of bandwidth on the two-CPU domain.
TEST(Deadline, AttachAndShrinkRespectTheAdmittedBandwidth) {
  host::machine m(27);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  ktask *k = h.spawn("dl", [] {}, -1, false);
  ktask *f = h.spawn("fair", [] {}, -1, false);
  sched_attributes whole = attr(SCHED_DEADLINE, 0, 0, 1024, 1024);
  ASSERT_EQ(sched_setattr(&k->t, &whole), 0);
  const cpumask none{{0}}, cpu0{{1}}, both{{3}};
  // 0.95 of one CPU cannot hold a whole one; two CPUs can.
  EXPECT_EQ(cpuset_cpumask_can_shrink(&both, &cpu0), 0);
  EXPECT_EQ(cpuset_cpumask_can_shrink(&both, &both), 1);
  EXPECT_EQ(cpuset_cpumask_can_shrink(&none, &cpu0), 1);
  // Within the task's own domain nothing is reserved.
  const u64 allocated = dl_bw_of(0)->allocated;
  EXPECT_EQ(task_can_attach(&k->t, &cpu0), 0);
  EXPECT_EQ(task_can_attach(&f->t, &cpu0), 0);
  EXPECT_EQ(dl_bw_of(0)->allocated, allocated);
  // A set with no active CPU cannot take the bandwidth.
  EXPECT_EQ(task_can_attach(&k->t, &none), -EBUSY);
  // Fixed affinity refuses any set.
  f->t.flags |= PF_NO_SETAFFINITY;
  EXPECT_EQ(task_can_attach(&f->t, &both), -EINVAL);
  f->t.flags &= ~PF_NO_SETAFFINITY;
  sched_attributes n = attr(SCHED_NORMAL);
  ASSERT_EQ(sched_setattr(&k->t, &n), 0);
  EXPECT_EQ(cpuset_cpumask_can_shrink(&both, &cpu0), 1);
  for (ktask *t : {k, f}) wake_up_new_task(&t->t);
  EXPECT_TRUE(h.run_until([&] { return k->released && f->released; }, host::now() + 100 * MS));
}

// The fair task waiting behind a running one is made FIFO while queued: it
// takes CPU 1 at once and keeps it; made fair again while running, it
// shares the CPU again.
TEST(Policy, ChangesMoveAQueuedTaskBetweenClasses) {
  host::machine m(23);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  u64 end = host::now() + 120 * MS;
  ktask *a = h.spawn("a", [&] { hog_until(end); }, 1);
  ktask *b = h.spawn("b", [&] { hog_until(end); }, 1);
  h.run_for(20 * MS);
  rq *rq1 = cpu_rq(1);
  ktask *queued = rq1->curr == &a->t ? b : a;
  ktask *running = queued == a ? b : a;
  ASSERT_EQ(rq1->curr, &running->t);
  ASSERT_TRUE(queued->t.queued);
  varnu::sched_param p{10};
  ASSERT_EQ(sched_setscheduler_nocheck(&queued->t, SCHED_RR, &p), 0);
  EXPECT_EQ(queued->t.sched_class, &rt_sched_class);
  EXPECT_EQ(queued->t.prio, 99 - 10);
  EXPECT_TRUE(queued->t.queued);
  h.run_for(MS + MS / 2);
  EXPECT_EQ(rq1->curr, &queued->t) << "the real-time task waited for the fair one's slice";
  u64 r0 = running->t.se.total_runtime;
  h.run_for(30 * MS);
  EXPECT_EQ(running->t.se.total_runtime, r0);
  varnu::sched_param p0{0};
  ASSERT_EQ(sched_setscheduler_nocheck(&queued->t, SCHED_NORMAL, &p0), 0);
  EXPECT_EQ(queued->t.sched_class, &fair_sched_class);
  EXPECT_EQ(queued->t.prio, 120);
  EXPECT_TRUE(h.run_until([&] { return a->released && b->released; }, end + 50 * MS));
  EXPECT_GT(running->t.se.total_runtime, r0 + 10 * MS);
}

// The constant-bandwidth server's cases, one queueing each on CPU 0's run
// queue with its clock held at T: a task with 10 ms of runtime per 100 ms
// (deadline 100 ms), its instance as given, woken (1) or replenished (16).
TEST(Deadline, ConstantBandwidthServerCases) {
  host::machine m(17);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  ktask *k = h.spawn("dl", [] {}, 0, false);
  sched_attributes a = attr(SCHED_DEADLINE, 0, 0, 10 * MS, 100 * MS, 100 * MS);
  ASSERT_EQ(__sched_setscheduler(&k->t, &a, false, false), 0);
  task_struct *p = &k->t;
  const u64 T = 10000 * MS;
  constexpr s64 SMS = static_cast<s64>(MS);
  const s64 R = 10 * SMS;
  struct {
    const char *what;
    int flags;
    u64 deadline;
    s64 runtime;
    bool yielded, throttled;
    bool queued;
    u64 want_deadline;
    s64 want_runtime;
    bool lag_message;
  } const cases[] = {
      // Wake-up: a deadline in the past, or more runtime left than the
      // ratio allows for the time to the deadline, starts a new instance.
      {"woken long after its deadline", 1, T - 500 * MS, 5 * MS, false, false, true, T + 100 * MS, R, false},
      {"woken just after its deadline", 1, T - 1, R, false, false, true, T + 100 * MS, R, false},
      {"woken early with too much left", 1, T + 50 * MS, 8 * MS, false, false, true, T + 100 * MS, R, false},
      {"woken early with little left", 1, T + 50 * MS, 2 * MS, false, false, true, T + 50 * MS, 2 * MS, false},
      {"woken with exactly its ratio left", 1, T + 50 * MS, 5 * MS, false, false, true, T + 50 * MS, 5 * MS, false},
      {"woken at its deadline with nothing left", 1, T, 0, false, false, true, T, 0, false},
      // A throttled task is queued only by its replenishment.
      {"woken while throttled", 1, T + 50 * MS, -1, false, true, false, T + 50 * MS, -1, false},
      // Replenishment: runtime used up at the deadline gives a fresh
      // runtime and the next deadline.
      {"used up, replenished at its deadline", 16, T, 0, false, true, true, T + 100 * MS, R, false},
      // Overruns are paid back period by period until runtime is positive.
      {"overran by a little", 16, T, -2 * SMS, false, true, true, T + 100 * MS, 8 * MS, false},
      {"overran by exactly one instance", 16, T, -R, false, true, true, T + 200 * MS, R, false},
      {"overran by 2.5 instances", 16, T + 20 * MS, -25 * SMS, false, true, true, T + 320 * MS, 5 * MS, false},
      // A yield gives up what was left: the next instance, fresh.
      {"yielded with runtime left", 16, T, 4 * MS, true, true, true, T + 100 * MS, R, false},
      {"yielded after an overrun", 16, T, -3 * SMS, true, true, true, T + 100 * MS, 7 * MS, false},
      // Runtime still positive and no yield: only the marks are cleared.
      {"replenished with runtime left", 16, T + 30 * MS, 3 * MS, false, true, true, T + 30 * MS, 3 * MS, false},
      // Still in the past after paying back: reset, with one message for
      // the life of the system.
      {"lagged", 16, T - 500 * MS, -5 * SMS, false, true, true, T + 100 * MS, R, true},
      {"lagged again", 16, T - 300 * MS, 0, false, true, true, T + 100 * MS, R, false},
  };
  host::printk_clear();
  rq *rq = cpu_rq(0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    rq->clock = T;
    p->dl.deadline = c.deadline;
    p->dl.runtime = c.runtime;
    p->dl.yielded = c.yielded;
    p->dl.throttled = c.throttled;
    u32 before = rq->dl.queued_count;
    p->sched_class->enqueue_task(rq, p, c.flags);
    u32 after = rq->dl.queued_count;
    u64 got_deadline = p->dl.deadline;
    s64 got_runtime = p->dl.runtime;
    int got_yielded = p->dl.yielded, got_throttled = p->dl.throttled;
    u64 earliest = rq->dl.earliest_curr;
    p->sched_class->dequeue_task(rq, p, 0);
    u32 emptied = rq->dl.queued_count;
    spin_unlock_irqrestore(&rq->lock, flags);
    EXPECT_EQ(after - before, c.queued ? 1u : 0u);
    EXPECT_EQ(emptied, before);
    EXPECT_EQ(got_deadline, c.want_deadline);
    EXPECT_EQ(got_runtime, c.want_runtime);
    if (c.queued) {
      EXPECT_EQ(earliest, c.want_deadline);
      EXPECT_EQ(got_yielded, 0);
      EXPECT_EQ(got_throttled, 0);
    }
    EXPECT_EQ(host::printk_contains("sched: DL replenish lagged too much"), c.lag_message);
    host::printk_clear();
  }
  // Let the task run out as a normal deadline task.
  p->dl.throttled = 0;
  p->dl.yielded = 0;
  wake_up_new_task(p);
  EXPECT_TRUE(h.run_until([&] { return k->released; }, host::now() + 100 * MS));
}

// A deadline task (10 ms every 100 ms) that never sleeps: throttled after
// its 10 ms, it resumes at its deadline with a fresh 10 ms and the next
// deadline, instance after instance.
TEST(Deadline, ThrottledAfterItsRuntimeAndResumedAtItsDeadline) {
  host::machine m(19);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  h.run_for(2 * MS);
  u64 end = host::now() + 450 * MS;
  ktask *dl = h.spawn("dl", [&] { hog_until(end); }, 1, false);
  sched_attributes a = attr(SCHED_DEADLINE, 0, 0, 10 * MS, 100 * MS, 100 * MS);
  ASSERT_EQ(__sched_setscheduler(&dl->t, &a, false, false), 0);
  wake_up_new_task(&dl->t);
  h.run_for(MS / 2);
  const u64 d0 = dl->t.dl.deadline;
  const u64 start = d0 - 100 * MS;  // the first instance began here
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const u64 di = d0 + static_cast<u64>(i) * 100 * MS;
    // Well into the instance: it ran its 10 ms (give or take a tick) and
    // waits for its deadline.
    h.run_until([] { return false; }, start + static_cast<u64>(i) * 100 * MS + 50 * MS);
    EXPECT_EQ(dl->t.dl.throttled, 1);
    EXPECT_EQ(dl->t.dl.deadline, di);
    EXPECT_LE(dl->t.dl.runtime, 0);
    EXPECT_NEAR(static_cast<double>(dl->t.se.total_runtime), (i + 1) * 10.0 * MS, 1.5 * MS);
    // Just after its deadline (the timer may wait for the next tick): a
    // new instance, running.
    h.run_until([] { return false; }, di + 3 * MS / 2);
    EXPECT_EQ(dl->t.dl.throttled, 0);
    EXPECT_EQ(dl->t.dl.deadline, di + 100 * MS);
    EXPECT_GT(dl->t.dl.runtime, 7 * static_cast<s64>(MS));
  }
  EXPECT_TRUE(h.run_until([&] { return dl->released; }, end + 200 * MS));
}

// The sysctls of the real-time period and runtime and of the round-robin
// slice, written and read through their handlers.
TEST(Policy, SysctlWritesAreCheckedAppliedOrUndone) {
  host::machine m(21);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  host::user_space us;
  constexpr u32 UBUF = 0x20000;
  us.map(UBUF, 4096);
  host::user_thread_scope scope(us);
  ctl_table period{"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(unsigned), 0644, sched_rt_handler};
  ctl_table runtime{"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler};
  ctl_table slice{"sched_rr_timeslice_ms", &sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler};
  auto write = [&](ctl_table *t, const std::string &text) {
    us.poke(UBUF, text.data(), text.size());
    size_t len = text.size();
    loff_t pos = 0;
    return t->proc_handler(t, 1, reinterpret_cast<void __user *>(UBUF), &len, &pos);
  };
  auto read = [&](ctl_table *t) {
    size_t len = 64;
    loff_t pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, reinterpret_cast<void __user *>(UBUF), &len, &pos), 0);
    std::string out(len, '\0');
    us.peek(UBUF, out.data(), len);
    return out;
  };
  const u64 whole = 1 << 20;
  // What a write leaves everywhere the global values reach.
  auto expect_applied = [&](u64 period_ns, u64 runtime_ns, u64 dl_bw_value) {
    for (int cpu = 0; cpu < 2; cpu++) {
      EXPECT_EQ(cpu_rq(cpu)->rt.budget, runtime_ns) << "cpu " << cpu;
      EXPECT_EQ(dl_bw_of(cpu)->bw, dl_bw_value) << "cpu " << cpu;
    }
    EXPECT_EQ(static_cast<u64>(def_rt_bandwidth.period), period_ns);
    EXPECT_EQ(def_rt_bandwidth.budget, runtime_ns);
    EXPECT_EQ(def_dl_bandwidth.period, period_ns);
    EXPECT_EQ(def_dl_bandwidth.runtime, runtime_ns);
  };
  EXPECT_EQ(read(&period), "1000000\n");
  EXPECT_EQ(read(&runtime), "950000\n");
  EXPECT_EQ(read(&slice), "100\n");

  struct {
    ctl_table *t;
    const char *text;
    int want;
    unsigned period_us;  // both sysctls afterwards
    int runtime_us;
  } const rt_cases[] = {
      {&runtime, "500000", 0, 1000000, 500000},
      {&runtime, "2000000", -EINVAL, 1000000, 500000},  // above the period
      {&runtime, "-2", -EINVAL, 1000000, 500000},       // not -1: above as unsigned
      {&period, "0", -EINVAL, 1000000, 500000},
      {&period, "400000", -EINVAL, 1000000, 500000},    // the runtime would exceed it
      {&runtime, "1000000", 0, 1000000, 1000000},       // equal is allowed
      {&runtime, "-1", 0, 1000000, -1},                 // no limit
      {&period, "2000000", 0, 2000000, -1},
      {&runtime, "abc", -EINVAL, 2000000, -1},          // not a number
      {&runtime, "500000", 0, 2000000, 500000},
      {&period, "1000000", 0, 1000000, 500000},
  };
  for (auto &c : rt_cases) {
    SCOPED_TRACE(testing::Message() << c.t->procname << " <- " << c.text);
    EXPECT_EQ(write(c.t, c.text), c.want);
    EXPECT_EQ(sysctl_sched_rt_period, c.period_us);
    EXPECT_EQ(sysctl_sched_rt_runtime, c.runtime_us);
    const u64 pns = static_cast<u64>(c.period_us) * 1000;
    if (c.runtime_us < 0)
      expect_applied(pns, RUNTIME_INF, RUNTIME_INF);
    else
      expect_applied(pns, static_cast<u64>(c.runtime_us) * 1000,
                     to_ratio(pns, static_cast<u64>(c.runtime_us) * 1000));
  }
  // The deadline bandwidth already admitted bounds a new runtime: a task
  // with half a CPU.
  ktask *k = h.spawn("dl", [] {}, -1, false);
  sched_attributes half = attr(SCHED_DEADLINE, 0, 0, 1024, 2048);
  ASSERT_EQ(sched_setattr(&k->t, &half), 0);
  EXPECT_EQ(dl_bw_of(0)->allocated, whole / 2);
  EXPECT_EQ(write(&runtime, "400000"), -EBUSY);
  EXPECT_EQ(sysctl_sched_rt_runtime, 500000);
  expect_applied(1000 * MS, 500 * MS, whole / 2);
  EXPECT_EQ(write(&runtime, "950000"), 0);
  expect_applied(1000 * MS, 950 * MS, whole * 95 / 100);
  sched_attributes n = attr(SCHED_NORMAL);
  ASSERT_EQ(sched_setattr(&k->t, &n), 0);
  wake_up_new_task(&k->t);
  EXPECT_TRUE(h.run_until([&] { return k->released; }, host::now() + 200 * MS));

  // The slice: milliseconds in, jiffies kept (one each); 0 or less is the
  // default of 100.
  struct {
    const char *text;
    int want;
    int jiffies;
  } const rr_cases[] = {
      {"50", 0, 50},       {"0", 0, 100},     {"-5", 0, 100},       {"1", 0, 1},
      {"3000000", 0, 3000000},                {"2147483647", 0, 2147483647},
      {"x", -EINVAL, 2147483647},             {"100", 0, 100},
  };
  for (auto &c : rr_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write(&slice, c.text), c.want);
    EXPECT_EQ(sched_rr_timeslice, c.jiffies);
    EXPECT_EQ(read(&slice), std::to_string(c.jiffies) + "\n");
  }
}

}  // namespace
