// Kernel faults that end the run: each record is explicit (run only when
// named) and is judged by a simulator scenario (tests/sim/CMakeLists.txt)
// on the console text it leaves: the oops report with its fields in their
// order, the reporting stubs' "Got ... at" lines and the panics.
#include "host/ktest.h"

#include <mips/mipsregs.h>
#include <mips/tlbex.h>
#include <mips/traps.h>
#include <varnu/irqflags.h>

extern "C" char handle_reserved[];
extern "C" void nmi_handler();

namespace {

using namespace varnu;

// A reserved major opcode in kernel code: "Reserved instruction in kernel
// code", the oops report, the end of the (boot) task.
KTEST_F(TrapDeath, ReservedInstruction, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  __asm__ __volatile__(".word 0xec000000" ::: "memory");
  KTEST_EXPECT_TRUE(false);  // not reached
}

// An exception code without a handler: the reporting stub's line, then
// the register dump and the panic.
KTEST_F(TrapDeath, CodeWithoutHandler, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  set_except_vector(13, handle_reserved);
  __asm__ __volatile__("teq $0, $0" ::: "memory");
  KTEST_EXPECT_TRUE(false);
}

// Signed overflow in kernel code.
KTEST_F(TrapDeath, IntegerOverflow, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  int big = 0x7fffffff, one = 1, sum;
  __asm__ __volatile__("add %0, %1, %2" : "=r"(sum) : "r"(big), "r"(one));
  KTEST_EXPECT_TRUE(sum != 0);
}

// The kernel bug marker (BREAK 12).
KTEST_F(TrapDeath, KernelBugBreak, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  __asm__ __volatile__("break 12" ::: "memory");
  KTEST_EXPECT_TRUE(false);
}

// A kernel load from an unmapped user address without a fix-up.
KTEST_F(TrapDeath, KernelPagingRequest, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  u32 v = *reinterpret_cast<volatile u32 *>(0x2000);
  KTEST_EXPECT_EQ(v, 0u);
}

// Two TLB entries matching one address: a machine check.
KTEST_F(TrapDeath, MachineCheck, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  local_irq_disable();
  for (unsigned i = 0; i < 2; i++) {
    write_c0_index(i);
    write_c0_entryhi(0x00400000);
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_pagemask(0);
    ehb();
    __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
  }
  KTEST_EXPECT_TRUE(false);
}

// The cache-error vector, installed as the cache code does and entered
// through the uncached segment as the processor would: the kernel segment
// becomes uncached, then the cache-error report and its panic.
KTEST_F(TrapDeath, CacheError, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  local_irq_disable();
  const unsigned long size = except_vec2_generic_end - except_vec2_generic;
  KTEST_EXPECT_TRUE(size <= 0x80);
  set_uncached_handler(0x100, except_vec2_generic, size);
  const unsigned long at = (ebase & 0x1fffffffUL) | 0x80000000UL;
  local_flush_icache_range(at + 0x100, at + 0x100 + size);
  reinterpret_cast<void (*)()>((ebase & 0x1fffffffUL) + 0xa0000100UL)();
  KTEST_EXPECT_TRUE(false);
}

// An NMI, entered as the reset/NMI vector enters it (interrupts off, EPC
// and ErrorEPC as the processor left them): the report names the EPC of
// the frame, the register dump shows the interrupted address (ErrorEPC),
// and the NMI context makes the end a panic.
KTEST_F(TrapDeath, Nmi, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  local_irq_disable();
  write_c0_epc(0x80001234UL);
  write_c0_errorepc(0x80005678UL);
  ehb();
  nmi_handler();
  KTEST_EXPECT_TRUE(false);
}

}  // namespace
