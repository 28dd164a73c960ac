// Conversions between nanoseconds and seconds+nanoseconds that the time
// code needs from the start.
#include <varnu/ktime.h>
#include <varnu/math64.h>

namespace varnu {

timespec64 ns_to_timespec64(s64 nsec) {
  if (!nsec) return timespec64{0, 0};
  s32 rem;
  timespec64 ts;
  ts.tv_sec = div_s64_rem(nsec, static_cast<s32>(NSEC_PER_SEC), &rem);
  if (unlikely(rem < 0)) {
    ts.tv_sec--;
    rem += static_cast<s32>(NSEC_PER_SEC);
  }
  ts.tv_nsec = rem;
  return ts;
}

s64 __ktime_divns(ktime kt, s64 div) {
  bool negative = kt < 0;
  u64 dclc = negative ? static_cast<u64>(-kt) : static_cast<u64>(kt);
  u64 d = static_cast<u64>(div);
  u64 q = div64_u64(dclc, d);
  return negative ? -static_cast<s64>(q) : static_cast<s64>(q);
}

}  // namespace varnu
