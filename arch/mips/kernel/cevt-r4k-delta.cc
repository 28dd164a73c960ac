// The arithmetic of the processor's clocks: the statistics that turn the
// Compare-write samples into the minimum programmable delta, the rescaling
// of a delta while the CPU clock is divided, and the wake-up timer's
// reading as one tick count and as seconds and nanoseconds.
#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/ktime.h>

namespace varnu {

namespace {

// Keeps the `cap` smallest values seen so far in ascending order.
void keep_smallest(u32 *low, unsigned *n, unsigned cap, u32 v) {
  unsigned j;
  if (*n < cap) {
    j = (*n)++;
  } else {
    if (v >= low[cap - 1]) return;
    j = cap - 1;
  }
  while (j > 0 && low[j - 1] > v) {
    low[j] = low[j - 1];
    j--;
  }
  low[j] = v;
}

}  // namespace

u32 min_delta_from_samples(const u32 (&samples)[MIN_DELTA_SERIES][MIN_DELTA_SAMPLES]) {
  u32 top3[3];
  unsigned n3 = 0;
  for (const auto &series : samples) {
    // The 4 smallest of the series; its value is the largest of them (the
    // 75th percentile).
    u32 low[MIN_DELTA_SAMPLES - 1];
    unsigned n = 0;
    for (u32 v : series) keep_smallest(low, &n, MIN_DELTA_SAMPLES - 1, v);
    keep_smallest(top3, &n3, 3, low[n - 1]);
  }
  // The median of the series values: the largest of the 3 smallest.
  const u32 d = 2 * top3[n3 - 1];
  return d < MIN_DELTA_FLOOR ? MIN_DELTA_FLOOR : d;
}

u32 zzr_fixup_ticks(u32 delta) {
  if (!zzr_adj_cpu_khz) zzr_adj_cpu_khz = zzr_cpu_khz;
  if (!fixup_ticks_ratio) return delta;
  return static_cast<u32>((static_cast<u64>(delta) * fixup_ticks_ratio) >> 16);
}

u64 wktmr_ticks(const wktmr_time &t) { return static_cast<u64>(t.sec) * 27000000 + t.pre; }

void wktmr_to_timespec(const wktmr_time &t, timespec *ts) {
  ts->tv_sec = static_cast<long>(t.sec);
  ts->tv_nsec = static_cast<long>(t.pre * 37);  // about 1e9 / 27e6 ns per tick
}

}  // namespace varnu
