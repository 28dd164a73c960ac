// The entry routine, checked on the processor it ran on: what it kept of
// the firmware hand-off (as the board simulator hands over: handle 1,
// entry point 0x9fc00500, the seal), the processor state it set and the
// first stack.
#include "host/ktest.h"

#include <mips/bootinfo.h>
#include <mips/mipsregs.h>
#include <varnu/start_kernel.h>

namespace {

using namespace varnu;

KTEST(BootEntry, HandOffKeptThroughTheClearing) {
  KTEST_EXPECT_EQ(fw_arg0, 1u);
  KTEST_EXPECT_EQ(fw_arg1, 0u);
  KTEST_EXPECT_EQ(fw_arg2, 0x9fc00500u);
  KTEST_EXPECT_EQ(fw_arg3, 0x43464531u);
  KTEST_EXPECT_EQ(cfe_handle, fw_arg0);
  KTEST_EXPECT_EQ(cfe_entry, fw_arg2);
  KTEST_EXPECT_EQ(cfe_seal, fw_arg3);
}

KTEST(BootEntry, ProcessorState) {
  unsigned long status = read_c0_status();
  KTEST_EXPECT_TRUE(status & ST0_CU0);
  KTEST_EXPECT_EQ(status & 0x1e, 0u);         // EXL, ERL, KSU: kernel mode
  // The firmware's boot vectors (BEV) gave way to the kernel's exception
  // vectors, and start_kernel has enabled interrupts by the time the
  // runner looks.
  KTEST_EXPECT_FALSE(status & ST0_BEV);
  KTEST_EXPECT_EQ(read_c0_context(), 0u);     // processor 0
  // The upper-memory window of this processor revision: bits 12 and 9 of
  // 22/3 set, the rest of 12..4 clear.
  KTEST_EXPECT_EQ(read_c0_bmips22(3) & 0x1ff0, 0x1200u);
}

KTEST(BootEntry, FirstStack) {
  unsigned long base = reinterpret_cast<unsigned long>(&init_thread_union);
  KTEST_EXPECT_EQ(base % 8192, 0u);
  KTEST_EXPECT_EQ(kernelsp[0], base + 8192 - 32 - 184);
  unsigned long gp, sp;
  __asm__("move %0, $28" : "=r"(gp));
  __asm__("move %0, $29" : "=r"(sp));
  KTEST_EXPECT_EQ(gp, base);
  KTEST_EXPECT_GT(sp, base);
  KTEST_EXPECT_LT(sp, kernelsp[0]);
}

}  // namespace
