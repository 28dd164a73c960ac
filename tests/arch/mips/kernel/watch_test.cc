// The watch registers against a model of the register pairs on the host
// port's CP0 fake: the probe's findings, loading a thread's watchpoints,
// reading the hit bits back, clearing, the tracer's get and set requests,
// and the probe register-name table.
#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/user_memory.h"

#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/thread_info.h>
#include <mips/watch.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace {

using namespace varnu;
using host::user_space;
using host::user_thread_scope;

// Eight pairs: which enable bits and mask bits each implements, whether
// another pair follows (M), and the hit bits the hardware would set.
struct watch_model {
  // Enable bits pair n implements: a WatchLo write keeps the address bits 0xfffffff8 plus these,
  // so unimplemented enable bits read back as zero.
  u32 lo_bits[8] = {};
  // Mask bits pair n implements: a WatchHi write keeps these plus bit 30 (0x40000000), which the
  // install test expects to find set.
  u32 hi_bits[8] = {};
  // Whether WatchHi of pair n reads back with its top bit (0x80000000) set, the sign that another
  // pair follows.
  bool more[8] = {};
  u32 lo[8] = {};
  u32 hi[8] = {};
  // Hit bits the model reports in the low three bits of WatchHi; writing a 1 to one of them clears
  // it.
  u32 hits[8] = {};
  std::vector<unsigned> lo_writes;  // pair numbers, in write order

  void attach() {
    for (unsigned n = 0; n < 8; n++) {
      // CP0 register 18, select n, is WatchLo n. Writes are masked as the hardware would mask them
      // and logged, so a test can check which pairs were written and in what order.
      host::cp0_on_write(18, n, [this, n](unsigned, u32 v) {
        lo[n] = v & (0xfffffff8u | lo_bits[n]);
        lo_writes.push_back(n);
      });
      host::cp0_on_read(18, n, [this, n](unsigned, u32) { return lo[n]; });
      host::cp0_on_write(19, n, [this, n](unsigned, u32 v) {
        hi[n] = v & (hi_bits[n] | 0x40000000u);
        hits[n] &= ~(v & 7);  // write one to clear
      });
      // A read combines the stored mask, any pending hits and the follow-on bit. The probe and the
      // read-back both see this value.
      host::cp0_on_read(19, n, [this, n](unsigned, u32) { return hi[n] | hits[n] | (more[n] ? 0x80000000u : 0); });
    }
  }
};

// Points the boot thread's task at a fresh task for the test. TearDown restores the task and
// cpu_data[0], so probe results and watch state do not carry into the next test.
struct watch : ::testing::Test {
  watch_model hw;
  // Taken when the fixture is constructed, before any test changes cpu_data[0].
  cpu_info saved = cpu_data[0];
  // The thread whose watchpoints are loaded: the boot thread as a task.
  std::unique_ptr<task_struct> task{new task_struct{}};
  task_struct *saved_task = nullptr;
  void SetUp() override {
    hw.attach();
    task->stack = host::boot_head(0);
    saved_task = host::boot_head(0)->task;
    host::boot_head(0)->task = task.get();
  }
  void TearDown() override {
    host::boot_head(0)->task = saved_task;
    cpu_data[0] = saved;
  }

  // A processor with `pairs` pairs, each with every enable and mask bit.
  void full_pairs(unsigned pairs) {
    // Example: pairs=6 gives enable bits 7 and mask 0xff8 to pairs 0..5, and the follow-on bit to
    // pairs 0..4, so the chain ends at pair 5. Pairs 6 and 7 implement nothing.
    for (unsigned n = 0; n < 8; n++) {
      hw.lo_bits[n] = n < pairs ? 7 : 0;
      hw.hi_bits[n] = n < pairs ? 0xff8 : 0;
      hw.more[n] = n + 1 < pairs;
    }
    // The probe finds no pairs unless this option bit is set, as the first probe case shows.
    cpu_data[0].option_bits |= CPU_OPT_WATCH;
    mips_probe_watch_registers(&cpu_data[0]);
  }
};

TEST_F(watch, ProbeFindsPairsAndTheirBits) {
  struct probe_case {
    const char *what;
    bool option;
    unsigned pairs;
    u32 lo_bits0, hi_bits0;
    unsigned count, usable;
    u16 mask0;
  };
  // The expected mask0 is pair 0's mask bits ORed with its enable bits: 0xff8|7 = 0xfff and
  // 0x0f8|3 = 0x0fb. At most four pairs are usable, even when six or eight are counted.
  const probe_case cases[] = {
      {"no watch option", false, 2, 7, 0xff8, 0, 0, 0},
      {"one pair, everything", true, 1, 7, 0xff8, 1, 1, 0xfff},
      {"one pair, R and W, small mask", true, 1, 3, 0x0f8, 1, 1, 0x0fb},
      {"two pairs", true, 2, 7, 0xff8, 2, 2, 0xfff},
      {"six pairs: four used", true, 6, 7, 0xff8, 6, 4, 0xfff},
      {"eight pairs: four used", true, 8, 7, 0xff8, 8, 4, 0xfff},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cpu_info ci{};
    ci.option_bits = c.option ? CPU_OPT_WATCH : 0;
    for (unsigned n = 0; n < 8; n++) {
      hw.lo_bits[n] = n < c.pairs ? 7 : 0;
      hw.hi_bits[n] = n < c.pairs ? 0xff8 : 0;
      hw.more[n] = n + 1 < c.pairs;
      // Zeroed so the check at the end sees only what the probe left in each WatchLo.
      hw.lo[n] = 0;
    }
    hw.lo_bits[0] = c.lo_bits0;
    hw.hi_bits[0] = c.hi_bits0;
    mips_probe_watch_registers(&ci);
    EXPECT_EQ(ci.watch_count, c.count);
    EXPECT_EQ(ci.watch_usable, c.usable);
    EXPECT_EQ(ci.watch_masks[0], c.mask0);
    for (unsigned n = 0; n < 8; n++) EXPECT_EQ(hw.lo[n], 0u) << "the probe leaves pair " << n << " disabled";
  }
}

TEST_F(watch, InstallReadBackAndClear) {
  full_pairs(6);
  ASSERT_EQ(cpu_data[0].watch_usable, 4u);
  mips_watch_state &w = current->thread.watch;
  w = {};
  // The low three bits of WatchLo are enable bits, with 2 as the read bit, as the tracer cases
  // name it. Pair 3 here enables bits 0 and 1.
  w.watchlo[0] = 0x00401000 | 4;
  w.watchhi[0] = 0x0ff8;
  w.watchlo[3] = 0x7fff0000 | 3;
  w.watchhi[3] = 0x0008;
  // Left over from an earlier run. Installing must clear them, or the first read-back would report
  // a hit that did not happen.
  hw.hits[3] = 7;  // stale hits from an earlier run
  mips_install_watch_registers(current);
  EXPECT_EQ(hw.lo[0], 0x00401004u);
  // Installing adds bit 30 to the mask the thread asked for: 0x40000000 | 0xff8.
  EXPECT_EQ(hw.hi[0], 0x40000ff8u) << "G set, the mask kept";
  EXPECT_EQ(hw.lo[3], 0x7fff0003u);
  EXPECT_EQ(hw.hits[3], 0u) << "stale hit bits cleared";

  hw.hits[3] = 2;  // a read hit
  mips_read_watch_registers();
  // Read-back ORs the hit bits into the saved WatchHi: 0x0008 | 2 = 0x000a. Pair 0 had no hit and
  // keeps 0x0ff8.
  EXPECT_EQ(w.watchhi[3], 0x000a);
  EXPECT_EQ(w.watchhi[0], 0x0ff8);

  hw.lo_writes.clear();
  mips_clear_watch_registers();
  // Clearing walks all six counted pairs, not only the four usable ones.
  EXPECT_EQ(hw.lo_writes, (std::vector<unsigned>{5, 4, 3, 2, 1, 0})) << "every present pair, highest first";
  for (unsigned n = 0; n < 8; n++) EXPECT_EQ(hw.lo[n], 0u);
}

// With no hit bits set, read-back reports the enable bits from WatchLo instead: 0x18 | 1 = 0x19.
TEST_F(watch, OnePairWithoutHitReportsTheRequestedConditions) {
  full_pairs(1);
  mips_watch_state &w = current->thread.watch;
  w = {};
  w.watchlo[0] = 0x1000 | 1;
  w.watchhi[0] = 0x18;
  hw.hi[0] = 0x18;
  hw.hits[0] = 0;
  mips_read_watch_registers();
  EXPECT_EQ(w.watchhi[0], 0x0019);
}

TEST_F(watch, TracerGetsAndSetsWatchpoints) {
  user_space us;
  us.map(0x10000, 0x1000);
  user_thread_scope s(us);
  // The tracer's record lives at the one mapped user page.
  auto *rec = reinterpret_cast<pt_watch_regs __user *>(uintptr_t{0x10000});
  task_struct *child = current;
  mips_watch_state &w = child->thread.watch;
  const unsigned long saved_flags = current_thread_info()->flags;

  cpu_data[0].option_bits &= ~CPU_OPT_WATCH;
  EXPECT_EQ(ptrace_get_watch_regs(child, rec), -EIO) << "no watch registers";
  EXPECT_EQ(ptrace_set_watch_regs(child, rec), -EIO);

  full_pairs(2);
  w = {};
  w.watchlo[1] = 0x2000 | 2;
  w.watchhi[1] = 0x10 | 2;
  // The record is prefilled with 0xa5 bytes, so the checks below prove that get writes zeros into
  // every entry past num_valid.
  std::vector<unsigned char> junk(sizeof(pt_watch_regs), 0xa5);
  us.poke(0x10000, junk.data(), junk.size());
  ASSERT_EQ(ptrace_get_watch_regs(child, rec), 0);
  pt_watch_regs got;
  us.peek(0x10000, &got, sizeof got);
  EXPECT_EQ(got.style, 0u);
  EXPECT_EQ(got.num_valid, 2u);
  EXPECT_EQ(got.watchlo[1], 0x2002u);
  EXPECT_EQ(got.watchhi[1], 0x12);
  // The same mask the probe derived for a full pair: 0xff8 | 7.
  EXPECT_EQ(got.watch_masks[0], 0xfff);
  for (unsigned i = 2; i < 8; i++) {
    EXPECT_EQ(got.watchlo[i], 0u);
    EXPECT_EQ(got.watchhi[i], 0);
    EXPECT_EQ(got.watch_masks[i], 0);
  }
  // 0x7fffffc0 is not mapped, so the write-out faults and get returns -EIO.
  EXPECT_EQ(ptrace_get_watch_regs(child, reinterpret_cast<pt_watch_regs __user *>(uintptr_t{0x7fffffc0})), -EIO);

  struct set_case {
    const char *what;
    u32 lo0, lo1;
    u16 hi0, hi1;
    long ret;
    bool flag;
  };
  // Rejected inputs: hit bits in WatchHi (0x0001), bits above the mask (0x1000 beyond 0xff8) and a
  // kernel-range address (0x80001000). The last case has addresses but no enable bits.
  const set_case cases[] = {
      {"a read watchpoint", 0x4000 | 2, 0, 0x0ff8, 0, 0, true},
      {"hit bits may not be given", 0x4000 | 2, 0, 0x0001, 0, -EINVAL, true},
      {"nor the high bits", 0, 0x4000 | 1, 0, 0x1000, -EINVAL, true},
      {"a kernel address", 0x80001000 | 1, 0, 0, 0, -EINVAL, true},
      {"nothing enabled clears the flag", 0x4000, 0x5000, 0x0008, 0, 0, false},
  };
  // Set before the loop: failing cases must leave it set, and only the all-disabled case clears
  // it.
  set_tsk_thread_flag(child, TIF_LOAD_WATCH);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A snapshot, so the rejected cases can be checked to change nothing at all.
    const mips_watch_state before = w;
    pt_watch_regs in{};
    in.watchlo[0] = c.lo0;
    in.watchlo[1] = c.lo1;
    in.watchhi[0] = c.hi0;
    in.watchhi[1] = c.hi1;
    us.poke(0x10000, &in, sizeof in);
    EXPECT_EQ(ptrace_set_watch_regs(child, rec), c.ret);
    EXPECT_EQ(test_tsk_thread_flag(child, TIF_LOAD_WATCH), c.flag);
    if (c.ret) {
      EXPECT_EQ(std::memcmp(&before, &w, sizeof w), 0) << "nothing changed";
    } else {
      EXPECT_EQ(w.watchlo[0], c.lo0);
      EXPECT_EQ(w.watchhi[0], c.hi0);
      EXPECT_EQ(w.watchlo[1], c.lo1);
    }
  }
  set_tsk_thread_flag(child, TIF_LOAD_WATCH);
  // Disabling tracing clears the load-watch flag, even though it was just set.
  ptrace_disable(child);
  EXPECT_FALSE(test_tsk_thread_flag(child, TIF_LOAD_WATCH));
  current_thread_info()->flags = saved_flags;
}

// GPRs start at offset 32, 4 bytes each: r31 = 32 + 31*4 = 156. The CP0 and hi/lo slots follow
// every 4 bytes. Names must match exactly, so case changes, a trailing space, "r32" and "pc" all
// give -EINVAL.
TEST(register_names, OffsetsInTheRegisterFrame) {
  struct name_case {
    const char *name;
    int offset;
  };
  const name_case cases[] = {
      {"r0", 32},          {"r2", 40},      {"r31", 156},       {"c0_status", 160},    {"hi", 164},
      {"lo", 168},         {"c0_badvaddr", 172}, {"c0_cause", 176}, {"c0_epc", 180},    {"pc", -EINVAL},
      {"r32", -EINVAL},    {"R1", -EINVAL}, {"", -EINVAL},      {"c0_epc ", -EINVAL},
  };
  for (const auto &c : cases) EXPECT_EQ(regs_query_register_offset(c.name), c.offset) << c.name;
}

}  // namespace
