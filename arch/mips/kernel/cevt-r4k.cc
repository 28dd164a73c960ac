// target-only
// The per-CPU clock-event device "MIPS" on the processor's Count/Compare
// registers: one-shot events programmed as a Count delta (rescaled while
// the CPU clock is divided), the timer interrupt on CPU line 7, and the
// boot-time checks that Compare really raises it and how small a delta the
// processor can still hit.
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <varnu/errno.h>

namespace varnu {

int cp0_timer_irq_installed;

namespace {

int null_perf_irq() { return 0; }

u32 count() { return static_cast<u32>(read_c0_count()); }

// The Cause bit that shows the timer pending.
bool timer_pending() { return read_c0_cause() & (1UL << (8 + cp0_compare_irq_shift)); }

// Watches the pending bit for up to 50 Count ticks until it equals `want`.
bool pending_becomes(bool want) {
  const u32 start = count();
  while (count() - start < 50)
    if (timer_pending() == want) return true;
  return timer_pending() == want;
}

}  // namespace

int (*perf_irq)() = null_perf_irq;

u32 calculate_min_delta() {
  u32 samples[MIN_DELTA_SERIES][MIN_DELTA_SAMPLES];
  for (auto &series : samples) {
    for (u32 &s : series) {
      // How long a Compare write takes to land.
      const u32 x = count();
      write_c0_compare(x);
      s = count() - x;
    }
  }
  return min_delta_from_samples(samples);
}

int get_c0_compare_int() { return static_cast<int>(MIPS_CPU_IRQ_BASE) + cp0_compare_irq; }

int mips_next_event(unsigned long delta, clock_event_device *) {
  const u32 cmp = count() + zzr_fixup_ticks(static_cast<u32>(delta));
  write_c0_compare(cmp);
  // The moment may have passed while Compare was written: the caller
  // tries again.
  return static_cast<s32>(count() - cmp) >= 0 ? -ETIME : 0;
}

int c0_compare_int_usable() {
  // 1. A pending timer must clear when acknowledged.
  if (timer_pending()) {
    write_c0_compare(count());
    if (!pending_becomes(false)) return 0;
  }
  // 2. A Compare value that Count has not passed yet.
  u32 cmp = 0;
  for (u32 delta = 0x10; delta <= 0x400000; delta <<= 1) {
    cmp = count() + delta;
    write_c0_compare(cmp);
    if (static_cast<s32>(count() - cmp) < 0) break;
  }
  // 3. Once Count passes it, the bit shows.
  while (static_cast<s32>(count() - cmp) <= 0) cpu_relax();
  if (!pending_becomes(true)) return 0;
  // 4. And clears again when acknowledged.
  write_c0_compare(count());
  return pending_becomes(false) ? 1 : 0;
}

}  // namespace varnu
