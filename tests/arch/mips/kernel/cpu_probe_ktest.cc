// The processor probe's record of the processor it ran on (the board
// simulator's BMIPS4380: PRId 0x0002A044, 32 TLB entries, no FPU), and the
// BMIPS core set-up's register bits.
#include "host/ktest.h"

#include <mips/cpu-probe.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/vazudav_hw.h>

namespace {

using namespace varnu;

KTEST(CpuProbeOnTarget, RecordOfTheBootProcessor) {
  const cpu_info &c = cpu_data[0];
  KTEST_EXPECT_EQ(c.prid, static_cast<u32>(read_c0_prid()));
  KTEST_EXPECT_EQ(c.core_type, CPU_TYPE_BMIPS4380);
  KTEST_EXPECT_EQ(c.isa_bits, CPU_ISA_MIPS32R1_LEVELS);
  KTEST_EXPECT_EQ(c.tlb_entries, static_cast<s32>(((read_c0_config1() >> 25) & 0x3f) + 1));
  KTEST_EXPECT_TRUE(c.option_bits & CPU_OPT_TLB);
  KTEST_EXPECT_TRUE(c.option_bits & CPU_OPT_LLSC);
  KTEST_EXPECT_TRUE(c.option_bits & CPU_OPT_RIXI);
  KTEST_EXPECT_FALSE(c.option_bits & CPU_OPT_FPU);
  KTEST_EXPECT_EQ(c.fpu_ident, 0x830000u);
  KTEST_EXPECT_EQ(c.wc_attr, 0x400u);
  KTEST_EXPECT_TRUE(mips_use_nan_legacy);
  KTEST_EXPECT_TRUE(mips_use_nan_2008);
  KTEST_EXPECT_EQ(__cpu_name[0][9], 'B');  // "Zuzireru BMIPS4380"
}

KTEST(CpuProbeOnTarget, CoreSetUp) {
  // Read/execute inhibit switched on, bit 21 of 22/0 clear.
  KTEST_EXPECT_TRUE(read_c0_bmips22(0) & (1UL << 23));
  KTEST_EXPECT_FALSE(read_c0_bmips22(0) & (1UL << 21));
  KTEST_EXPECT_TRUE(read_c0_bmips22(2) & (1UL << 15));
  // PRId 0x2a044 is an early revision: bits 26..24 of core register 0xc
  // are clear.
  char __iomem *core = static_cast<char __iomem *>(zzr_io(static_cast<u32>(read_c0_bmips22(6) & 0x7ffc0000)));
  if (read_c0_prid() == 0x2a044) KTEST_EXPECT_EQ(ioread32(core + 0xc) & (7u << 24), 0u);
}

}  // namespace
