// The platform's clocks: the Count frequency measured against the 27 MHz
// wake-up timer at boot, and the CPU clock divider.
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <asm/vazudav.h>
#include <varnu/init.h>
#include <varnu/printk.h>

namespace varnu {

u32 mips_hpt_frequency;
int cpu_div = 1;

namespace {

constexpr u32 MEASURE_TICKS = 540000;  // 20 ms of the 27 MHz wake-up timer

}  // namespace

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
}


}  // namespace varnu
