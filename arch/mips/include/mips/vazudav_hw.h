// The set-top platform's lowest layer: where the kernel reaches chip
// registers, the memory accesses of the RAM-size probe and the wrap-around
// check, and the waits and stops of the early start-up code.  The host port
// provides the same names (tests/host/include/mips/vazudav_hw.h) over
// register and memory fakes.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

// The fixed window of the unmapped kernel segment: physical address p
// (below 0x20000000) is reached at 0x80000000 + p.  Chip registers
// (physical 0x10000000 and up) are therefore at 0x90000000 and up.
__always_inline void __iomem *zzr_io(u32 phys) {
  return reinterpret_cast<void __iomem *>(static_cast<unsigned long>(0x80000000u | phys));
}

// A chip register given by its offset from physical 0x10000000.
__always_inline void __iomem *zzr_chip_reg(u32 offset) {
  return reinterpret_cast<void __iomem *>(static_cast<unsigned long>(0x90000000u + (offset & 0x1fffffffu)));
}

// RAM-size probe accesses: one word at physical address `phys` (below
// 256 MiB) through the cached kernel segment, and the write-back and
// invalidation of its data-cache line.
u32 zzr_probe_read(u32 phys);
void zzr_probe_write(u32 phys, u32 value);
void zzr_probe_flush_line(u32 phys);

// The memory wrap-around test of one controller: maps `base` and `p` with
// a temporary uncached TLB entry at the Wired index, flips the alternate
// bits of the word at p and back, and reports whether that changed the
// word at base.  The entry is invalidated again before it returns.
bool zzr_wrap_probe(u32 base, u32 p);

// About 2^31 loop iterations, each with a memory barrier: the pause before
// the fatal return to the firmware, long enough to read the message.
void zzr_fw_delay();

// Stops this processor for good: interrupts off, waiting.
[[noreturn]] void zzr_halt();
// Stops this processor for good in a tight loop (interrupts off, no wait):
// what is left when a reset that should have happened did not.
[[noreturn]] void zzr_spin();
// One wait instruction (the processor sleeps until an interrupt is due, or
// for good when the chip powers down meanwhile).
void zzr_wait();

}  // namespace varnu

// Waits n (a constant) no-operation cycles.
#define zzr_nops(n) __asm__ __volatile__(".rept " #n "\n\tnop\n\t.endr" ::: "memory")
