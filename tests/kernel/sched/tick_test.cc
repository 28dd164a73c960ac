// Tick accounting, the user/system split, the load average and the
// scheduler tick's global counters, on the host port's machine.
#include <cstring>
#include <random>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// Which counters and task fields one tick lands in, by who was running and
// what the interrupt part of preempt_count held when the tick came.
TEST(TickAccounting, Classification) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  enum field { UT = 1, ST = 2, GT = 4 };
  struct c {
    const char *what;
    bool idle;     // the CPU's idle task was running
    int user;      // the tick came from user mode
    int count;     // interrupt part of preempt_count
    int nice;
    bool vcpu;
    int iowait;    // tasks of this CPU sleeping in I/O wait
    int counter;   // expected counter (second one for guest time, or -1)
    int counter2;
    unsigned fields;
  };
  constexpr int H = 0x10000, S = 0x100;
  const c cases[] = {
      {"user", false, 1, H, 0, false, 0, CPUTIME_USER, -1, UT},
      {"user niced", false, 1, H, 5, false, 0, CPUTIME_NICE, -1, UT},
      {"user nice -3", false, 1, H, -3, false, 0, CPUTIME_USER, -1, UT},
      {"system", false, 0, H, 0, false, 0, CPUTIME_SYSTEM, -1, ST},
      {"system, softirqs only disabled", false, 0, H + 0x200, 0, false, 0, CPUTIME_SYSTEM, -1, ST},
      {"softirq", false, 0, H + S, 0, false, 0, CPUTIME_SOFTIRQ, -1, ST},
      {"nested irq", false, 0, 2 * H, 0, false, 0, CPUTIME_IRQ, -1, ST},
      {"idle", true, 0, H, 0, false, 0, CPUTIME_IDLE, -1, 0},
      {"idle, iowait", true, 0, H, 0, false, 1, CPUTIME_IOWAIT, -1, 0},
      {"idle, nested irq", true, 0, 2 * H, 0, false, 0, CPUTIME_IRQ, -1, ST},
      {"idle, softirq", true, 0, H + S, 0, false, 1, CPUTIME_SOFTIRQ, -1, ST},
      {"idle, user tick", true, 1, H, 0, false, 0, CPUTIME_USER, -1, UT},
      {"guest", false, 0, H, 0, true, 0, CPUTIME_USER, CPUTIME_GUEST, UT | GT},
      {"guest niced", false, 0, H, 2, true, 0, CPUTIME_NICE, CPUTIME_GUEST_NICE, UT | GT},
      {"guest in softirq", false, 0, H + S, 0, true, 0, CPUTIME_SOFTIRQ, -1, ST},
      {"guest, nested irq", false, 0, 2 * H, 0, true, 0, CPUTIME_IRQ, -1, ST},
  };
  task_struct *self = current;
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    task_struct other{};
    sched_harness::init_task_fields(&other, "t", PF_KTHREAD | (k.vcpu ? PF_VCPU : 0));
    other.nice_prio = NICE_TO_PRIO(k.nice);
    other.stack = self->stack;
    task_struct *p = k.idle ? self : &other;
    u64 before[NR_STATS];
    std::memcpy(before, kcpustat_cpu(0)->cpustat, sizeof before);
    u32 ut = p->utime, st = p->stime, gt = p->gtime;
    atomic_set(&cpu_rq(0)->nr_iowait, k.iowait);
    local_irq_disable();
    __preempt_count_add(k.count);
    account_process_tick(p, k.user);
    __preempt_count_sub(k.count);
    local_irq_enable();
    atomic_set(&cpu_rq(0)->nr_iowait, 0);
    for (int i = 0; i < NR_STATS; i++) {
      u64 want = before[i] + (i == k.counter || i == k.counter2 ? 1 : 0);
      EXPECT_EQ(kcpustat_cpu(0)->cpustat[i], want) << "counter " << i;
    }
    EXPECT_EQ(p->utime - ut, (k.fields & UT) ? 1u : 0u);
    EXPECT_EQ(p->stime - st, (k.fields & ST) ? 1u : 0u);
    EXPECT_EQ(p->gtime - gt, (k.fields & GT) ? 1u : 0u);
  }
}

TEST(TickAccounting, CputimeAdjustNeverGoesBackwards) {
  host::machine m(1);
  struct c {
    const char *what;
    u64 utime, stime, runtime_ms;
    u64 prev_u, prev_s;
    u64 want_u, want_s;
  };
  constexpr c cases[] = {
      {"no system ticks: all user", 5, 0, 8, 0, 0, 8, 0},
      {"no user ticks: all system", 0, 5, 8, 0, 0, 0, 8},
      {"split 3:1", 3, 1, 8, 0, 0, 6, 2},
      {"truncated split", 1, 2, 10, 0, 0, 4, 6},
      {"reported already covers it", 3, 1, 8, 5, 3, 5, 3},
      {"reported more than run time", 3, 1, 8, 6, 4, 6, 4},
      {"system floor", 9, 1, 10, 1, 5, 5, 5},
      {"user floor", 1, 9, 10, 7, 1, 7, 3},
      {"less than a jiffy", 1, 1, 0, 0, 0, 0, 0},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    task_cputime cur{k.utime, k.stime, k.runtime_ms * 1000000 + 999999 * (k.runtime_ms > 0)};
    prev_cputime prev{k.prev_u, k.prev_s, __SPIN_LOCK_UNLOCKED};
    u64 ut = 0, st = 0;
    cputime_adjust(&cur, &prev, &ut, &st);
    EXPECT_EQ(ut, k.want_u);
    EXPECT_EQ(st, k.want_s);
  }
  // Random growth of the ticks and the run time: the reported split never
  // decreases and covers the run time once it grew past the report.
  std::mt19937 rng(11);
  for (int run = 0; run < 50; run++) {
    task_cputime cur{0, 0, 0};
    prev_cputime prev{0, 0, __SPIN_LOCK_UNLOCKED};
    u64 lu = 0, ls = 0;
    for (int i = 0; i < 200; i++) {
      cur.utime += rng() % 3;
      cur.stime += rng() % 3;
      cur.sum_exec_runtime += rng() % 4000000;
      u64 ut, st;
      cputime_adjust(&cur, &prev, &ut, &st);
      ASSERT_GE(ut, lu);
      ASSERT_GE(st, ls);
      ASSERT_GE(ut + st, cur.sum_exec_runtime / 1000000);
      lu = ut;
      ls = st;
    }
  }
}

TEST(LoadAverage, RisesTowardsTheRunnableCountAndDecays) {
  host::machine m(1);
  unsigned long saved_j = jiffies;
  jiffies = 100000;
  calc_load_update = jiffies;
  avenrun[0] = avenrun[1] = avenrun[2] = 0;
  atomic_set(&calc_load_tasks, 1);
  // Not yet: every CPU folds first (10 ticks of grace).
  jiffies = calc_load_update + 9;
  calc_global_load(1);
  EXPECT_EQ(avenrun[0], 0u);
  EXPECT_EQ(calc_load_update, 100000u);
  // One update from 0 with one task: 2048 - e each, rounded up.
  jiffies = calc_load_update + 10;
  calc_global_load(1);
  EXPECT_EQ(avenrun[0], 164u);
  EXPECT_EQ(avenrun[1], 34u);
  EXPECT_EQ(avenrun[2], 11u);
  EXPECT_EQ(calc_load_update, 105001u);
  unsigned long prev = avenrun[0];
  for (int i = 0; i < 150; i++) {
    jiffies = calc_load_update + 10;
    calc_global_load(1);
    EXPECT_GE(avenrun[0], prev);
    prev = avenrun[0];
  }
  EXPECT_EQ(avenrun[0], 2048u);  // 1.00
  unsigned long loads[3];
  get_avenrun(loads, 1, 2);
  EXPECT_EQ(loads[0], 2049u << 2);
  // Nothing runnable: multiplied by the factor and truncated each time.
  atomic_set(&calc_load_tasks, 0);
  avenrun[0] = 2048;
  const unsigned long falls[] = {1884, 1733, 1594};
  for (unsigned long want : falls) {
    jiffies = calc_load_update + 10;
    calc_global_load(1);
    EXPECT_EQ(avenrun[0], want);
  }
  for (int i = 0; i < 300; i++) {
    jiffies = calc_load_update + 10;
    calc_global_load(1);
  }
  EXPECT_EQ(avenrun[0], 0u);
  // A negative count counts as none.
  atomic_set(&calc_load_tasks, -3);
  avenrun[0] = 100;
  jiffies = calc_load_update + 10;
  calc_global_load(1);
  EXPECT_EQ(avenrun[0], 100u * 1884 / 2048);
  avenrun[0] = avenrun[1] = avenrun[2] = 0;
  atomic_set(&calc_load_tasks, 0);
  jiffies = saved_j;
}

// The ticks fold each CPU's runnable and uninterruptible count into the
// global count once every 5001 ticks.
TEST(LoadAverage, TicksFoldTheRunQueues) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  atomic_set(&calc_load_tasks, 0);
  rq *rq1 = cpu_rq(1);
  long contrib = rq1->calc_load_contrib;
  unsigned long next = rq1->calc_load_update;
  unsigned long flags;
  spin_lock_irqsave(&rq1->lock, flags);
  rq1->uninterruptible_count += 2;
  jiffies = next - 1;
  calc_global_load_tick(rq1);  // not due
  EXPECT_EQ(atomic_read(&calc_load_tasks), 0);
  jiffies = next;
  calc_global_load_tick(rq1);
  EXPECT_EQ(atomic_read(&calc_load_tasks), 2 + static_cast<int>(rq1->nr_running) - static_cast<int>(contrib));
  EXPECT_EQ(rq1->calc_load_update, next + 5001);
  calc_global_load_tick(rq1);  // again in the same interval: nothing
  EXPECT_EQ(rq1->calc_load_update, next + 5001);
  rq1->uninterruptible_count -= 2;
  jiffies = next + 5001;
  calc_global_load_tick(rq1);
  EXPECT_EQ(atomic_read(&calc_load_tasks), static_cast<int>(rq1->nr_running) - static_cast<int>(contrib));
  spin_unlock_irqrestore(&rq1->lock, flags);
  atomic_set(&calc_load_tasks, 0);
  jiffies = 0;
}

TEST(TickAccounting, TaskDumpLetters) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  struct c {
    long state;
    char letter;
  };
  constexpr c cases[] = {
      {0, 'R'}, {TASK_INTERRUPTIBLE, 'S'}, {TASK_UNINTERRUPTIBLE, 'D'}, {0x400, 'N'}, {0x402, 'D'},
      {0x800, 'n'}, {0x1000, '?'}, {0x4000, '?'},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.state);
    task_struct t{};
    sched_harness::init_task_fields(&t, "dumped", PF_KTHREAD);
    t.stack = current->stack;
    t.state = k.state;
    host::printk_clear();
    sched_show_task(&t);
    std::string out = host::printk_raw();
    char want[32];
    snprintf(want, sizeof want, "%-15.15s %c", "dumped", k.letter);
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

}  // namespace
