// The tick counter.
//
// PLACEHOLDER: the declaration of `jiffies` and the wrap-safe comparisons,
// so that library code can measure intervals before the time code exists.
// The interrupts-and-time issue owns the counter (and the tick that
// advances it) and replaces this header and kernel/time/jiffies_standin.cc.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Ticks since boot, 1000 per second; read as a 32-bit value and compared
// by signed difference, so it may wrap.
extern unsigned long jiffies;

// a after b, as a signed difference (correct across the wrap).
constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) {
  return static_cast<long>(a - b) >= 0;
}
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

}  // namespace varnu
