// The platform's clocks: the Count frequency measured against the 27 MHz
// wake-up timer at boot (which then registers the wake-up timer as a clock
// source), and the CPU clock divider (the `cpu_div` attribute's
// operations, which run the speed change on every CPU).
#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/clocksource.h>
#include <varnu/printk.h>
#include <varnu/smp.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/sscanf.h>

namespace varnu {

u32 mips_hpt_frequency;
int cpu_div = 1;

namespace {

constexpr u32 MEASURE_TICKS = 540000;  // 20 ms of the 27 MHz wake-up timer

// Serialises the two-register reads of the clock source.
DEFINE_SPINLOCK(wktmr_lock);

}  // namespace

// ---- The wake-up timer as the clock source "wktmr" -------------------------------------

u64 wktmr_cs_read(clocksource *) {
  unsigned long flags;
  wktmr_time t;
  spin_lock_irqsave(&wktmr_lock, flags);
  wktmr_read(&t);
  spin_unlock_irqrestore(&wktmr_lock, flags);
  return wktmr_ticks(t);
}

// The rating is set when plat_time_init registers it.
clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "wktmr",
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void __init plat_time_init() {
  printk(KERN_INFO "Measuring MIPS counter frequency...\n");
  wktmr_time start;
  wktmr_read(&start);
  write_c0_count(0);
  while (wktmr_elapsed(&start) < MEASURE_TICKS) cpu_relax();
  const u32 c = static_cast<u32>(read_c0_count());
  mips_hpt_frequency = c * 50;
  zzr_cpu_khz = c * 100 / 1000;  // the CPU clock is twice the Count rate
  printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
         static_cast<unsigned long>(c * 100 / 1000000), mips_hpt_frequency / 1000000,
         (mips_hpt_frequency / 1000) % 1000);
  clocksource_wktmr.rating = 250;
  clocksource_register_hz(&clocksource_wktmr, 27000000);
}

// ---- The CPU clock divider (the `cpu_div` attribute) --------------------------------------

ssize_t zzr_pm_show_cpu_div(char *buf) { return snprintf(buf, 4096, "%d\n", cpu_div); }

ssize_t zzr_pm_store_cpu_div(const char *buf, size_t count) {
  int v;
  if (sscanf(buf, "%d", &v) != 1 || (v != 1 && v != 2 && v != 4 && v != 8)) return -EINVAL;
  // The adjusted clock defaults to the measured one on first use; the
  // speed change divides by it.
  zzr_fixup_ticks(0);
  cpu_div_change req = {static_cast<u32>(cpu_div), static_cast<u32>(v), static_cast<u32>(zzr_adj_cpu_khz),
                        static_cast<u32>(zzr_adj_cpu_khz)};
  on_each_cpu(zzr_set_cpu_speed, &req, 1);
  cpu_div = v;
  return static_cast<ssize_t>(count);
}

}  // namespace varnu
