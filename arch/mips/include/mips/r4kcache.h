// The MIPS cache instruction on one line, and the operation codes used.
// The host port offers the same name over a counting fake
// (tests/host/include/mips/r4kcache.h).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

enum : unsigned {
  Index_Invalidate_I = 0x00,
  Index_Writeback_Inv_D = 0x01,
  Hit_Invalidate_I = 0x10,
  Hit_Invalidate_D = 0x11,
  Hit_Writeback_Inv_D = 0x15,
};

#define cache_op(op, addr) \
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %0, 0(%1)\n\t.set pop" ::"i"(op), "r"(addr) : "memory")

// The user variants: a faulting line is skipped through an exception-table
// entry whose fix-up is the next instruction.
#define protected_cache_op(op, addr)                                     \
  __asm__ __volatile__(".set push\n\t.set noreorder\n"                   \
                       "1:\tcache %0, 0(%1)\n"                           \
                       "2:\t.set pop\n\t"                                \
                       ".section __ex_table,\"a\"\n\t.word 1b, 2b\n\t" \
                       ".previous" ::"i"(op), "r"(addr) : "memory")

__always_inline void cache_sync() { __asm__ __volatile__("sync" ::: "memory"); }

}  // namespace varnu
