// The per-CPU clock-event device "MIPS" on the processor's Count/Compare
// registers: one-shot events programmed as a Count delta (rescaled while
// the CPU clock is divided), the timer interrupt on CPU line 7, and the
// boot-time checks that Compare really raises it and how small a delta the
// processor can still hit.
#include <asm/time.h>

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

}  // namespace varnu
