// The platform's clocks: the Count frequency measured against the 27 MHz
// wake-up timer at boot, the rescaling of Count deltas while the CPU clock
// is divided, and the CPU clock divider.
#include <asm/time.h>
#include <asm/vazudav.h>

namespace varnu {

u32 mips_hpt_frequency;
int cpu_div = 1;

u32 zzr_fixup_ticks(u32 delta) {
  if (!zzr_adj_cpu_khz) zzr_adj_cpu_khz = zzr_cpu_khz;
  if (!fixup_ticks_ratio) return delta;
  return static_cast<u32>((static_cast<u64>(delta) * fixup_ticks_ratio) >> 16);
}

}  // namespace varnu
