// Process identifiers: the number sequence and its wrap rule, exhaustion,
// the pid_max bounds, lookups by number and by type, attaching and moving
// tasks between records, freeing after a grace period, the failure paths
// and concurrent allocation on both CPUs.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/pid_env.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/pid.h>
#include <varnu/pid_placeholders.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

namespace {

using namespace varnu;
using pid_env = varnu::host::pid_env;

// --- The sequence and the wrap rule --------------------------------------------

TEST(Pid, BootLineAndFirstNumbersInOrder) {
  host::printk_clear();
  pid_env env;
  EXPECT_TRUE(host::printk_contains("pid_max: default: 32768 minimum: 301\n"));
  EXPECT_EQ(pid_max, 32768);
  EXPECT_EQ(pid_max_min, 301);
  for (int want = 1; want <= 5; want++) {
    int nr = env.alloc();
    ASSERT_EQ(nr, want);
    struct pid *p = env.live[nr];
    EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), p);
    EXPECT_EQ(atomic_read(&p->count), 1);
    EXPECT_EQ(p->level, 0u);
    EXPECT_EQ(ns_of_pid(p), &init_pid_ns);
    for (auto &t : p->tasks) EXPECT_TRUE(hlist_empty(&t));
  }
  EXPECT_EQ(init_pid_ns.last_pid, 5);
  EXPECT_EQ(init_pid_ns.nr_hashed, PIDNS_HASH_ADDING | 5);
  // Number 0 is the boot task's and is in no hash.
  EXPECT_EQ(find_pid_ns(0, &init_pid_ns), nullptr);
}

struct range {
  int lo, hi;
};
struct next_case {
  const char *name;
  int pid_max;
  int last;
  std::vector<range> used;
  int want;  // the number handed out, or the error
};

TEST(Pid, NextNumberAfterTheLast) {
  const next_case cases[] = {
      {"first pass hands out numbers below the reserve", 32768, 41, {}, 42},
      {"used numbers are skipped", 32768, 10, {{11, 13}}, 14},
      {"the number just below the limit", 32768, 32766, {}, 32767},
      {"after the highest number the reserve's end", 32768, 32767, {}, 300},
      {"the wrap skips used numbers", 32768, 32767, {{300, 309}}, 310},
      {"a lowered limit wraps at once", 1000, 5000, {}, 300},
      {"the number just below a lowered limit", 1000, 998, {}, 999},
      {"a full tail wraps within one scan", 32768, 400, {{401, 32767}}, 300},
      {"numbers below the reserve are never reused", 32768, 5000, {{300, 32767}}, -EAGAIN},
      {"numbers above a lowered limit are never used", 1000, 500, {{300, 999}}, -EAGAIN},
      // A scan that begins right after 300 ends when it comes back to 300.
      {"a scan from 301 stops at 300", 32768, 300, {{301, 32767}}, -EAGAIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pid_env env;
    for (const auto &r : c.used) env.occupy(r.lo, r.hi);
    pid_max = c.pid_max;
    init_pid_ns.last_pid = c.last;
    EXPECT_EQ(env.alloc(), c.want);
    if (c.want < 0) EXPECT_EQ(init_pid_ns.last_pid, c.last);
    else EXPECT_EQ(init_pid_ns.last_pid, c.want);
  }
}

// Both CPUs allocate at once: no number is handed out twice, and the last
// number published is the highest one handed out.
TEST(Pid, ConcurrentAllocationsNeverCollide) {
  constexpr int K = 120;
  for (u32 seed : host::seeds(4)) {
    pid_env env;
    host::machine m(seed);
    std::vector<struct pid *> got[2];
    auto run = [&](int cpu) {
      for (int i = 0; i < K; i++) {
        struct pid *p = alloc_pid(&init_pid_ns);
        ASSERT_FALSE(IS_ERR(p));
        got[cpu].push_back(p);
      }
    };
    struct second {
      thread_stack_head head{};
      std::function<void()> fn;
    } cpu1{{}, [&] { run(1); }};
    cpu1.head.cpu = 1;
    m.start_cpu(1, &cpu1.head, [](void *p) { static_cast<second *>(p)->fn(); }, &cpu1);
    run(0);
    while (!host::cpu_halted(1)) host::yield_to(1);

    std::set<int> numbers;
    for (auto &v : got)
      for (struct pid *p : v) {
        numbers.insert(pid_nr(p));
        env.live[pid_nr(p)] = p;
      }
    EXPECT_EQ(numbers.size(), 2u * K);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 2 * K);
    EXPECT_EQ(init_pid_ns.last_pid, 2 * K);
    EXPECT_EQ(init_pid_ns.nr_hashed, PIDNS_HASH_ADDING | (2 * K));
  }
}

// --- pid_max -----------------------------------------------------------------------

TEST(Pid, PidMaxSysctlBounds) {
  pid_env env;
  host::user_space us;
  constexpr u32 UBUF = 0x20000;
  us.map(UBUF, 4096);
  host::user_thread_scope scope(us);

  ctl_table *row = nullptr;
  for (ctl_table *dir = sysctl_base_table; dir->procname; dir++)
    if (!strcmp(dir->procname, "kernel"))
      for (ctl_table *t = dir->child; t->procname; t++)
        if (!strcmp(t->procname, "pid_max")) row = t;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mode, 0644);

  const struct {
    const char *text;
    int ret;
    int value;
  } cases[] = {
      {"300", -EINVAL, 32768}, {"301", 0, 301}, {"32768", 0, 32768}, {"32769", -EINVAL, 32768}, {"1000", 0, 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    us.poke(UBUF, c.text, strlen(c.text));
    size_t len = strlen(c.text);
    loff_t pos = 0;
    EXPECT_EQ(row->proc_handler(row, 1, reinterpret_cast<void __user *>(UBUF), &len, &pos), c.ret);
    EXPECT_EQ(pid_max, c.value);
  }
  // The lowered limit applies to the next allocation at once.
  init_pid_ns.last_pid = 999;
  EXPECT_EQ(env.alloc(), 300);
}

// --- Records, tasks and lookups --------------------------------------------------------

struct task_set {
  std::vector<std::unique_ptr<task_struct>> tasks;
  task_struct *make() {
    tasks.push_back(std::make_unique<task_struct>());
    task_struct *t = tasks.back().get();
    atomic_set(&t->usage, 2);
    t->group_leader = t;
    return t;
  }
};

void link(task_struct *t, pid_type type, struct pid *p) {
  t->pids[type].pid = p;
  attach_pid(t, type);
}

// The tasks on a record's list of one type, first to last.
std::vector<task_struct *> tasks_of(struct pid *p, pid_type type) {
  std::vector<task_struct *> out;
  for (hlist_link *l = p->tasks[type].first; l; l = l->next)
    out.push_back(reinterpret_cast<task_struct *>(reinterpret_cast<char *>(container_of(l, pid_link, node) - type) -
                                                  offsetof(task_struct, pids)));
  return out;
}

TEST(Pid, LookupsByType) {
  pid_env env;
  task_set ts;
  // A leader and one thread of it; the leader heads a process group and a
  // session of numbers of their own.
  task_struct *lead = ts.make(), *thread = ts.make();
  thread->group_leader = lead;
  int n_lead = env.alloc(), n_thread = env.alloc(), n_pgrp = env.alloc(), n_sess = env.alloc();
  struct pid *p_lead = env.live[n_lead], *p_thread = env.live[n_thread], *p_pgrp = env.live[n_pgrp],
             *p_sess = env.live[n_sess];
  link(lead, PIDTYPE_PID, p_lead);
  link(lead, PIDTYPE_PGID, p_pgrp);
  link(lead, PIDTYPE_SID, p_sess);
  link(thread, PIDTYPE_PID, p_thread);
  thread->pids[PIDTYPE_PGID].pid = p_pgrp;
  thread->pids[PIDTYPE_SID].pid = p_sess;

  EXPECT_EQ(find_task_by_pid_ns(n_lead, &init_pid_ns), lead);
  EXPECT_EQ(find_task_by_pid_ns(n_thread, &init_pid_ns), thread);
  EXPECT_EQ(find_task_by_pid_ns(n_pgrp, &init_pid_ns), nullptr);  // a number with no task of type pid
  EXPECT_EQ(find_task_by_pid_ns(77, &init_pid_ns), nullptr);
  EXPECT_EQ(pid_task(p_pgrp, PIDTYPE_PGID), lead);
  EXPECT_EQ(pid_task(p_sess, PIDTYPE_SID), lead);
  EXPECT_EQ(pid_task(p_sess, PIDTYPE_PGID), nullptr);
  EXPECT_EQ(pid_task(nullptr, PIDTYPE_PID), nullptr);
  EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);

  // Numbers by type: a thread's group and session are its leader's.
  const struct {
    task_struct *t;
    pid_type type;
    int want;
  } nrs[] = {{lead, PIDTYPE_PID, n_lead},     {lead, PIDTYPE_PGID, n_pgrp},  {lead, PIDTYPE_SID, n_sess},
             {thread, PIDTYPE_PID, n_thread}, {thread, PIDTYPE_PGID, n_pgrp}, {thread, PIDTYPE_SID, n_sess}};
  for (const auto &c : nrs) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(__task_pid_nr_ns(c.t, c.type, &init_pid_ns), c.want);
  }
  EXPECT_EQ(task_tgid_nr_ns(thread, &init_pid_ns), n_lead);
  EXPECT_EQ(task_active_pid_ns(thread), &init_pid_ns);

  // References: get_task_pid of a group type takes the leader's record.
  thread->pids[PIDTYPE_PGID].pid = nullptr;  // the thread's own link is not used
  struct pid *r = get_task_pid(thread, PIDTYPE_PGID);
  EXPECT_EQ(r, p_pgrp);
  EXPECT_EQ(atomic_read(&p_pgrp->count), 2);
  put_pid(r);
  EXPECT_EQ(atomic_read(&p_pgrp->count), 1);
  task_struct *got = get_pid_task(p_thread, PIDTYPE_PID);
  EXPECT_EQ(got, thread);
  EXPECT_EQ(atomic_read(&thread->usage), 3);
  put_task_struct(got);
  put_pid(nullptr);

  // The current task's namespace: lookups as the leader.
  task_struct *saved = current_thread_info()->task;
  current_thread_info()->task = lead;
  EXPECT_EQ(find_vpid(n_thread), p_thread);
  EXPECT_EQ(find_task_by_vpid(n_thread), thread);
  EXPECT_EQ(pid_vnr(p_sess), n_sess);
  EXPECT_EQ(task_pid_vnr(thread), n_thread);
  EXPECT_EQ(task_tgid_vnr(thread), n_lead);
  struct pid *ref = find_get_pid(n_sess);
  EXPECT_EQ(ref, p_sess);
  EXPECT_EQ(find_get_pid(9999), nullptr);
  put_pid(ref);
  current_thread_info()->task = saved;

  // The thread releases its pid: the record is unhashed at once and the
  // thread's numbers read 0.
  env.live.erase(n_thread);
  detach_pid(thread, PIDTYPE_PID);
  EXPECT_FALSE(pid_alive(thread));
  EXPECT_EQ(find_pid_ns(n_thread, &init_pid_ns), nullptr);
  EXPECT_EQ(__task_pid_nr_ns(thread, PIDTYPE_PID, &init_pid_ns), 0);
  EXPECT_EQ(__task_pid_nr_ns(thread, PIDTYPE_SID, &init_pid_ns), 0);

  // The leader leaves its records: the process group and session go, its
  // own record too.
  for (pid_type t : {PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_PID}) detach_pid(lead, t);
  for (int n : {n_lead, n_pgrp, n_sess}) {
    EXPECT_EQ(find_pid_ns(n, &init_pid_ns), nullptr);
    env.live.erase(n);
  }
}

// A record stays hashed while any of its three lists holds a task;
// transfer_pid puts the new task in the old one's place on the list;
// change_pid moves a task to another record.
TEST(Pid, TransferAndChange) {
  pid_env env;
  task_set ts;
  task_struct *a = ts.make(), *b = ts.make(), *c = ts.make();
  int na = env.alloc(), nb = env.alloc(), ng = env.alloc(), ng2 = env.alloc();
  struct pid *pa = env.live[na], *pb = env.live[nb], *pg = env.live[ng], *pg2 = env.live[ng2];
  link(a, PIDTYPE_PID, pa);
  link(b, PIDTYPE_PID, pb);
  link(a, PIDTYPE_PGID, pg);
  link(b, PIDTYPE_PGID, pg);
  EXPECT_EQ(tasks_of(pg, PIDTYPE_PGID), (std::vector<task_struct *>{b, a}));  // newest first

  // c takes a's place, in place.
  transfer_pid(a, c, PIDTYPE_PGID);
  EXPECT_EQ(c->pids[PIDTYPE_PGID].pid, pg);
  EXPECT_EQ(tasks_of(pg, PIDTYPE_PGID), (std::vector<task_struct *>{b, c}));

  // c moves to another group: the old one keeps b and stays hashed.
  change_pid(c, PIDTYPE_PGID, pg2);
  EXPECT_EQ(c->pids[PIDTYPE_PGID].pid, pg2);
  EXPECT_EQ(tasks_of(pg, PIDTYPE_PGID), (std::vector<task_struct *>{b}));
  EXPECT_EQ(pid_task(pg2, PIDTYPE_PGID), c);
  EXPECT_EQ(find_pid_ns(ng, &init_pid_ns), pg);

  // b leaves: the group empties and its number goes at once.
  detach_pid(b, PIDTYPE_PGID);
  EXPECT_EQ(find_pid_ns(ng, &init_pid_ns), nullptr);
  env.live.erase(ng);

  // A record held only by a list of another type is kept: a's own number
  // doubles as its session.
  link(a, PIDTYPE_SID, pa);
  detach_pid(a, PIDTYPE_PID);
  EXPECT_EQ(find_pid_ns(na, &init_pid_ns), pa);
  EXPECT_EQ(pid_task(pa, PIDTYPE_SID), a);
  EXPECT_EQ(pid_task(pa, PIDTYPE_PID), nullptr);

  detach_pid(a, PIDTYPE_SID);
  detach_pid(c, PIDTYPE_PGID);
  detach_pid(b, PIDTYPE_PID);
  for (int n : {na, nb, ng2}) {
    EXPECT_EQ(find_pid_ns(n, &init_pid_ns), nullptr);
    env.live.erase(n);
  }
}

// A number freed by reaping is reused at once while a reader still holds
// the old record; the lookup finds only the new one, and the old record
// goes after a grace period, once the reader let go.
TEST(Pid, FreedNumberReusedWhileAReaderHoldsTheOld) {
  pid_env env;
  ASSERT_EQ(env.alloc(), 1);  // keeps the namespace populated
  ASSERT_EQ(env.alloc(), 2);
  struct pid *old = get_pid(env.live[2]);
  env.release(2);
  EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
  EXPECT_EQ(pid_nr_ns(old, &init_pid_ns), 2);  // a reader still sees its number

  init_pid_ns.last_pid = 1;
  ASSERT_EQ(env.alloc(), 2);
  struct pid *nw = env.live[2];
  EXPECT_NE(nw, old);
  EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nw);

  put_pid(old);  // the reader is done; the hash's reference waits for the grace period
  EXPECT_EQ(atomic_read(&old->count), 1);
  unsigned long before = host::alloc_outstanding().objects;
  EXPECT_GE(host::rcu_callbacks_pending(), 1u);
  host::rcu_grace_period();
  EXPECT_EQ(host::alloc_outstanding().objects, before - 1);
  EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nw);
}

struct ge_case {
  int from;
  int want;  // 0: none
};

TEST(Pid, FindGePidAndNextPidmap) {
  pid_env env;
  for (int n : {1, 5, 300, 32767}) {
    init_pid_ns.last_pid = n - 1;
    ASSERT_EQ(env.alloc(), n);
  }
  const ge_case cases[] = {{0, 1}, {1, 1}, {2, 5}, {6, 300}, {300, 300}, {301, 32767}, {32767, 32767}, {32768, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.from);
    struct pid *p = find_ge_pid(c.from, &init_pid_ns);
    EXPECT_EQ(pid_nr(p), c.want);
    if (c.want) EXPECT_EQ(p, env.live[c.want]);
  }
  EXPECT_EQ(next_pidmap(&init_pid_ns, 0), 1);
  EXPECT_EQ(next_pidmap(&init_pid_ns, 300), 32767);
  EXPECT_EQ(next_pidmap(&init_pid_ns, 32767), -1);
  EXPECT_EQ(next_pidmap(&init_pid_ns, 40000), -1);
  // A freed number's bit is clear at once.
  env.release(5);
  EXPECT_EQ(pid_nr(find_ge_pid(2, &init_pid_ns)), 300);
  env.release(32767);
  EXPECT_EQ(find_ge_pid(301, &init_pid_ns), nullptr);
}

// --- Failures ---------------------------------------------------------------------------

TEST(Pid, AllocationFailures) {
  pid_env env;
  static int prepare_calls;
  prepare_calls = 0;

  // No record: nothing is claimed.
  host::fail_allocations(0, 1);
  EXPECT_EQ(env.alloc(), -ENOMEM);
  EXPECT_EQ(init_pid_ns.last_pid, 0);

  // No bitmap page and none to be had.
  kfree(init_pid_ns.pidmap[0].page);
  init_pid_ns.pidmap[0].page = nullptr;
  host::fail_allocations(1, 1);
  EXPECT_EQ(env.alloc(), -ENOMEM);
  EXPECT_EQ(init_pid_ns.last_pid, 0);

  // The next allocation installs a zeroed page; procfs refuses the
  // namespace's first process, so number 1 is given back.
  pid_placeholders.pid_ns_prepare_proc = [](pid_namespace *ns) {
    ++prepare_calls;
    return ns == &init_pid_ns ? -ENOMEM : 0;
  };
  EXPECT_EQ(env.alloc(), -ENOMEM);
  EXPECT_NE(init_pid_ns.pidmap[0].page, nullptr);
  EXPECT_EQ(prepare_calls, 1);
  EXPECT_EQ(next_pidmap(&init_pid_ns, 0), -1);
  pid_placeholders.pid_ns_prepare_proc = [](pid_namespace *) {
    ++prepare_calls;
    return 0;
  };
  EXPECT_EQ(env.alloc(), 2);  // only number 1 asks procfs
  EXPECT_EQ(prepare_calls, 1);

  // A namespace that accepts no more numbers gives its claim back.
  disable_pid_allocation(&init_pid_ns);
  EXPECT_EQ(env.alloc(), -ENOMEM);
  EXPECT_EQ(next_pidmap(&init_pid_ns, 2), -1);
  EXPECT_EQ(init_pid_ns.nr_hashed, 1u);
  init_pid_ns.nr_hashed |= PIDNS_HASH_ADDING;
  EXPECT_EQ(env.alloc(), 4);
}

// When the last number of a namespace goes while the adding flag is all
// that is left, the namespace shuts: procfs tears it down and new numbers
// are refused.
TEST(Pid, LastNumberGoneShutsTheNamespace) {
  pid_env env;
  static int teardowns;
  teardowns = 0;
  pid_placeholders.pid_ns_proc_teardown = [](pid_namespace *ns) {
    EXPECT_EQ(ns, &init_pid_ns);
    teardowns++;
  };
  ASSERT_EQ(env.alloc(), 1);
  ASSERT_EQ(env.alloc(), 2);
  env.release(2);
  EXPECT_EQ(teardowns, 0);
  env.release(1);
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(init_pid_ns.nr_hashed, 0u);
  EXPECT_EQ(env.alloc(), -ENOMEM);
  EXPECT_TRUE(host::take_warnings().empty());
}

}  // namespace
