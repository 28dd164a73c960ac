// The tick counter: `jiffies_64` counts ticks, 1000 a second, and
// `jiffies` is its low word.  It starts 300 seconds before its 32-bit wrap
// so that code comparing `jiffies` values meets the wrap early.
#pragma once

#include <varnu/compiler.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

constexpr int HZ = 1000;
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * HZ);

// Ticks since boot, 1000 per second; read as a 32-bit value and compared
// by signed difference, so it may wrap.  The same storage as the low word
// of `jiffies_64`.
extern unsigned long jiffies;
extern u64 jiffies_64;

// Guards the 64-bit updates of `jiffies_64` (and the tick layer's next
// period) against readers on this 32-bit processor.
extern seqlock jiffies_lock;

// `jiffies_64`, read consistently.
u64 get_jiffies_64();

// a after b, as a signed difference (correct across the wrap).
constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) {
  return static_cast<long>(a - b) >= 0;
}
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

}  // namespace varnu
