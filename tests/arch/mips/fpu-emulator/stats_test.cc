// The emulator's statistics: per-CPU counting, the sum over online CPUs,
// the exception counters of the Cause rebuild, and the debugfs files.
#include <string>

#include "fake_port.h"
#include "fpuemu_insns.h"

#include <mips/fpu_emulator.h>
#include <mips/signal.h>
#include <varnu/errno.h>

namespace {

using namespace varnu;
using namespace fpuinsn;
using fpufake::g;

constexpr u32 CODE = 0x00400000;

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    fpufake::reset();
    fpufake::map(CODE, 4096);
  }
  int emulate(u32 insn, u32 fcsr = 0) {
    fpufake::poke32(CODE, insn);
    fpufake::poke32(CODE + 4, 0);
    g->current->fpu.fcr31 = fcsr;
    register_frame regs{};
    regs.c0_epc = CODE;
    u32 fault;
    return fpu_emulator_cop1Handler(&regs, &g->current->fpu, 1, &fault);
  }
  u64 read(u32 offset) {
    u64 v = ~0ull;
    EXPECT_EQ(fpuemu_stat_get(reinterpret_cast<void *>(offset), &v), 0);
    return v;
  }
};

TEST_F(Stats, EachCpuCountsItsOwnAndReadersSumTheOnlineOnes) {
  g->cpu = 0;
  emulate(ADD_S_F0_F2_F4);
  g->cpu = 1;
  emulate(ADD_S_F0_F2_F4);
  emulate(ADD_S_F0_F2_F4);
  EXPECT_EQ(fpuemu_stats[0].s.emulated, 1u);
  EXPECT_EQ(fpuemu_stats[1].s.emulated, 2u);
  EXPECT_EQ(read(offsetof(fpuemustats, emulated)), 3u);
  EXPECT_EQ(read(offsetof(fpuemustats, cp1ops)), 3u);
  g->online[1] = false;
  EXPECT_EQ(read(offsetof(fpuemustats, emulated)), 1u);
}

TEST_F(Stats, TheSumWrapsAt32Bits) {
  fpuemu_stats[0].s.ds_emul = 0xFFFFFFFF;
  fpuemu_stats[1].s.ds_emul = 2;
  EXPECT_EQ(read(offsetof(fpuemustats, ds_emul)), 1u);
}

TEST_F(Stats, TheCopiesLiveOnTheirOwnCacheLines) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&fpuemu_stats[1]) - reinterpret_cast<uintptr_t>(&fpuemu_stats[0]),
            64u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&fpuemu_stats[0]) % 64, 0u);
}

// ADD.S that overflows with Enable O: SIGFPE, Cause O and I, the overflow
// and inexact counters each + 1.
TEST_F(Stats, TheRebuildCountsEachRaisedException) {
  g->current->fpu.fpr[2] = 0x7F7FFFFF;
  g->current->fpu.fpr[4] = 0x7F7FFFFF;
  EXPECT_EQ(emulate(ADD_S_F0_F2_F4, FPU_CSR_OVF_E), SIGFPE);
  const fpuemustats &s = fpuemu_stats[0].s;
  EXPECT_EQ(s.ieee754_overflow, 1u);
  EXPECT_EQ(s.ieee754_inexact, 1u);
  EXPECT_EQ(s.ieee754_underflow + s.ieee754_zerodiv + s.ieee754_invalidop, 0u);

  g->current->fpu.fpr[4] = 0;
  EXPECT_EQ(emulate(DIV_D_F0_F2_F4), 0);
  EXPECT_EQ(s.ieee754_zerodiv, 1u);

  // A signalling compare that raises invalid sets V without the counter; a
  // quiet one on a signalling NaN rebuilds and counts.
  g->current->fpu.fpr[2] = 0x7FBFFFFF;
  emulate(C_SEQ_S_F2_F4);
  EXPECT_EQ(s.ieee754_invalidop, 0u);
  g->current->fpu.fpr[2] = 0x7FC00000;
  emulate(C_EQ_D_F2_F4);
  EXPECT_EQ(s.ieee754_invalidop, 0u);  // a double with that low word is a number
  g->current->fpu.fpr[2] = 0x7FF8000000000000ull;  // signalling in the legacy encoding
  emulate(C_EQ_D_F2_F4);
  EXPECT_EQ(s.ieee754_invalidop, 1u);
}

TEST_F(Stats, DebugfsHasTheTwelveFilesInOrder) {
  EXPECT_EQ(debugfs_fpuemu(), 0);
  const char *names[] = {"emulated", "loads", "stores", "cp1ops", "cp1xops", "errors",
                         "ieee754_inexact", "ieee754_underflow", "ieee754_overflow",
                         "ieee754_zerodiv", "ieee754_invalidop", "ds_emul"};
  ASSERT_EQ(g->files.size(), 12u);
  for (unsigned i = 0; i < 12; i++) {
    EXPECT_EQ(g->files[i].name, names[i]);
    EXPECT_EQ(g->files[i].mode, 0444);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g->files[i].data), 4 * i);
  }
  // Reading "emulated" after one ADD.S on CPU 0 and two on CPU 1 shows 3.
  emulate(ADD_S_F0_F2_F4);
  g->cpu = 1;
  emulate(ADD_S_F0_F2_F4);
  emulate(ADD_S_F0_F2_F4);
  EXPECT_EQ(read(reinterpret_cast<uintptr_t>(g->files[0].data)), 3u);
}

TEST_F(Stats, DebugfsFailures) {
  g->no_debugfs_parent = true;
  EXPECT_EQ(debugfs_fpuemu(), -ENODEV);
  EXPECT_EQ(g->debugfs_created, 0);
  g->no_debugfs_parent = false;
  g->debugfs_fail_at = 0;
  EXPECT_EQ(debugfs_fpuemu(), -ENOMEM);
  EXPECT_TRUE(g->files.empty());
  g->debugfs_created = 0;
  g->debugfs_fail_at = 4;  // the fourth file: the first three stay
  EXPECT_EQ(debugfs_fpuemu(), -ENOMEM);
  EXPECT_EQ(g->files.size(), 3u);
}

}  // namespace
