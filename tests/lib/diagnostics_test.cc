// Diagnostics and small helpers: the stack-dump lock, the lock-debugging
// and oops switches, the memory summary, CPU-mask helpers, memweight and
// the count-zeros helpers.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"

#include <mips/thread_info.h>
#include <mips/traps.h>
#include <varnu/console.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

std::string log_text;  // the levels dump_stack passed on

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_placeholders = {};
    log_text.clear();
    host::printk_clear();
  }
  void TearDown() override { lib_placeholders = {}; }
};

int dumps, depth, max_depth;
bool irqs_were_off;
bool nest_dumps;  // the call trace below dumps again (a warning inside a dump)

}  // namespace

// The call trace of a dump: counts, and dumps again while nest_dumps is set.
void varnu::show_stack(task_struct *, unsigned long *) {
  if (!nest_dumps) return;
  ++dumps;
  irqs_were_off = irqs_disabled();
  ++depth;
  max_depth = std::max(max_depth, depth);
  if (depth < 3) dump_stack();
  --depth;
}

namespace {

// The identification lines of the dumps, as printk received them.
std::string info_lines() {
  std::string s;
  for (const auto &r : host::printk_log())
    if (r.text.find("CPU: ") == 0) s += r.raw.substr(0, 2);
  return s;
}

TEST_F(Diagnostics, DumpStackNestsOnOneCpuAndReleasesTheLock) {
  host::machine m(1);
  nest_dumps = true;
  local_irq_enable();
  dump_stack();
  nest_dumps = false;
  EXPECT_EQ(dumps, 3);
  EXPECT_EQ(max_depth, 3);
  EXPECT_EQ(info_lines(), KERN_DEFAULT KERN_DEFAULT KERN_DEFAULT);
  EXPECT_TRUE(host::printk_contains("CPU: 0 PID: 0 Comm: swapper/0 Not tainted 4.10.6 #1\n"));
  EXPECT_TRUE(irqs_were_off);
  EXPECT_FALSE(irqs_disabled());
  // The lock was released: a dump on the other CPU goes ahead.
  static thread_stack_head head;
  head = thread_stack_head{};
  head.cpu = 1;
  m.start_cpu(1, &head, [](void *) { dump_stack(); }, nullptr);
  for (int i = 0; i < 1000 && !host::cpu_halted(1); i++) host::yield_to(1);
  ASSERT_TRUE(host::cpu_halted(1));
  EXPECT_EQ(info_lines(), KERN_DEFAULT KERN_DEFAULT KERN_DEFAULT KERN_DEFAULT);
  EXPECT_TRUE(host::printk_contains("CPU: 1 PID: 0"));
}

TEST_F(Diagnostics, DebugLocksOff) {
  debug_locks = 1;
  debug_locks_silent = 0;
  console_printk[0] = 7;
  EXPECT_EQ(debug_locks_off(), 1);
  EXPECT_EQ(debug_locks, 0);
  EXPECT_EQ(console_printk[0], 15);  // console made verbose
  EXPECT_EQ(debug_locks_off(), 0);   // only the first call

  debug_locks = 1;
  debug_locks_silent = 1;
  console_printk[0] = 7;
  EXPECT_EQ(debug_locks_off(), 0);
  EXPECT_EQ(debug_locks, 0);
  EXPECT_EQ(console_printk[0], 7);

  debug_locks = 1;
  debug_locks_silent = 0;
  console_printk[0] = 0;  // a silenced console stays silent
  EXPECT_EQ(debug_locks_off(), 1);
  EXPECT_EQ(console_printk[0], 0);
  console_printk[0] = 7;
  debug_locks = 1;
}

int unblanks;
void count_unblank() { ++unblanks; }

TEST_F(Diagnostics, BustSpinlocks) {
  // The consoles are unblanked (a console with an unblank operation, and
  // the virtual terminals) each time an oops report ends.
  console con = {};
  memcpy(con.name, "diag", 5);
  con.unblank = count_unblank;
  con.flags = CON_ENABLED;
  con.index = 0;
  register_console(&con);
  lib_placeholders.unblank_screen = count_unblank;
  oops_in_progress = 0;
  bust_spinlocks(1);
  bust_spinlocks(1);
  bust_spinlocks(0);
  EXPECT_EQ(oops_in_progress, 1);
  EXPECT_EQ(unblanks, 2);
  bust_spinlocks(0);
  EXPECT_EQ(oops_in_progress, 0);
  EXPECT_EQ(unblanks, 4);
  EXPECT_EQ(unregister_console(&con), 0);
}

TEST_F(Diagnostics, ShowMem) {
  // No memory set up in this program: the free-area report of empty
  // counters and no zones, then the totals.
  show_mem(5);
  std::string log = host::printk_raw();
  EXPECT_EQ(log.rfind("Mem-Info:\nactive_anon:0 inactive_anon:0 isolated_anon:0\n", 0), 0u) << log;
  EXPECT_NE(log.find("0 total pagecache pages\n0 pages RAM\n0 pages HighMem/MovableOnly\n0 pages reserved\n"),
            std::string::npos)
      << log;
}

TEST_F(Diagnostics, TaskCurrentSyscallArguments) {
  long nr;
  unsigned long args[6], sp, pc;
  EXPECT_EQ(task_current_syscall(nullptr, &nr, args, 7, &sp, &pc), -EINVAL);
}

cpumask mask(unsigned long bits) { return cpumask{{bits}}; }

TEST_F(Diagnostics, CpumaskHelpers) {
  nr_cpu_ids = 2;
  cpumask both = mask(3), cpu0 = mask(1), cpu1 = mask(2), none = mask(0);
  EXPECT_EQ(cpumask_next_and(-1, &both, &cpu1), 1);
  EXPECT_EQ(cpumask_next_and(-1, &both, &both), 0);
  EXPECT_GE(cpumask_next_and(0, &both, &cpu0), 2);
  EXPECT_GE(cpumask_next_and(-1, &cpu0, &cpu1), 2);
  EXPECT_EQ(cpumask_any_but(&both, 0), 1);
  EXPECT_EQ(cpumask_any_but(&both, 1), 0);
  EXPECT_GE(cpumask_any_but(&cpu0, 0), 2);  // only that cpu
  EXPECT_GE(cpumask_any_but(&none, 0), 2);

  cpumask saved = __cpu_online_mask;
  __cpu_online_mask = both;
  EXPECT_EQ(cpumask_local_spread(0, -1), 0u);
  EXPECT_EQ(cpumask_local_spread(1, 0), 1u);
  EXPECT_EQ(cpumask_local_spread(2, -1), 0u);  // i equal to the online count: the first
  __cpu_online_mask = cpu1;
  EXPECT_EQ(cpumask_local_spread(0, -1), 1u);
  EXPECT_EQ(cpumask_local_spread(5, -1), 1u);
  __cpu_online_mask = saved;

  nodemask_t one = {{1}}, empty = {{0}};
  EXPECT_EQ(__next_node_in(0, &one), 0);  // wraps round
  EXPECT_EQ(__next_node_in(-1, &one), 0);
  EXPECT_EQ(__next_node_in(0, &empty), MAX_NUMNODES);
}

TEST(DiagnosticsDeathTest, LocalSpreadWithoutOnlineCpus) {
  __cpu_online_mask = cpumask{{0}};
  EXPECT_DEATH(cpumask_local_spread(0, -1), "BUG at");
  __cpu_online_mask = cpumask{{1}};
}

TEST_F(Diagnostics, Memweight) {
  std::mt19937 rng(13);
  alignas(8) uint8_t buf[64];
  for (int iter = 0; iter < 2000; ++iter) {
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    size_t off = rng() % 8, len = rng() % (sizeof(buf) - off);
    size_t expect = 0;
    for (size_t i = 0; i < len; ++i) expect += __builtin_popcount(buf[off + i]);
    ASSERT_EQ(memweight(buf + off, len), expect) << off << "+" << len;
  }
  memset(buf, 0xff, sizeof(buf));
  EXPECT_EQ(memweight(buf + 1, 7), 56u);  // odd start: all bytes one at a time
  EXPECT_EQ(memweight(buf, 0), 0u);
}

TEST_F(Diagnostics, CountZeros) {
  EXPECT_EQ(__clzsi2(1), 31);
  EXPECT_EQ(__clzsi2(0), 32);
  EXPECT_EQ(__ctzsi2(8), 3);
  EXPECT_EQ(__ctzsi2(0), 0);
  EXPECT_EQ(__clzdi2(1), 63);
  EXPECT_EQ(__ctzdi2(1ULL << 32), 32);
  EXPECT_EQ(__clzdi2(0), 64);
  EXPECT_EQ(__ctzdi2(0), 64);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 10000; ++i) {
    uint64_t v = rng() >> (rng() % 64);
    if (!v) continue;
    uint32_t w = static_cast<uint32_t>(v) | 1u << (rng() % 32);
    ASSERT_EQ(__clzdi2(v), __builtin_clzll(v));
    ASSERT_EQ(__ctzdi2(v), __builtin_ctzll(v));
    ASSERT_EQ(__clzsi2(w), __builtin_clz(w));
    ASSERT_EQ(__ctzsi2(w), __builtin_ctz(w));
  }
}

}  // namespace
