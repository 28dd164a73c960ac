// Calibrated busy-wait delays.  The loop count per tick of the running
// processor (`delay_loops` of its `cpu_data` record) scales a time into
// passes of the two-instruction loop of __delay (HZ = 1000).
#pragma once

#include <varnu/types.h>

namespace varnu {

extern "C" void __delay(unsigned long loops);  // loops + 1 passes
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);

inline void udelay(unsigned long us) { __udelay(us); }
inline void ndelay(unsigned long ns) { __ndelay(ns); }

// Loops for a delay: bits 32-63 of (t * lpj) * factor, where factor is
// 2^32 / 10^6 (or / 10^9) rounded up, times HZ, so the result is
// t * lpj * HZ / 10^6 (or / 10^9) rounded down.
constexpr u32 UDELAY_FACTOR = 0x10C7 * 1000;  // 4,295,000
constexpr u32 NDELAY_FACTOR = 5 * 1000;       // 5,000

constexpr u32 delay_loops_for(u32 t, u32 lpj, u32 factor) {
  return static_cast<u32>((static_cast<u64>(t) * lpj * factor) >> 32);
}

}  // namespace varnu
