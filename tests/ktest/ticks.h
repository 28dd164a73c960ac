// Waiting for ticks in in-image records.
#pragma once

#include <varnu/compiler.h>
#include <varnu/jiffies.h>

namespace ktest_ticks {

// The wake-up timer's rate, against which the records count time.
constexpr varnu::u32 WKTMR_HZ = 27000000;

// Waits with interrupts enabled for the next jiffies change, so that a
// measurement starts just after a tick; the new value.
inline unsigned long next_jiffy() {
  const unsigned long j = varnu::READ_ONCE(varnu::jiffies);
  while (varnu::READ_ONCE(varnu::jiffies) == j) {
  }
  return varnu::READ_ONCE(varnu::jiffies);
}

}  // namespace ktest_ticks
