// Delay-loop calibration: how many passes of the delay loop one tick takes,
// measured once per processor against the tick or preset by "lpj=", and the
// processor's speed in BogoMIPS.
#include <mips/delay.h>
#include <mips/processor.h>
#include <mips/smp.h>
#include <varnu/calibrate.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>

namespace varnu {

unsigned long loops_per_jiffy;
DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
unsigned long preset_lpj;

// Set after the first calibration; later ones print nothing.
bool calibration_printed;

namespace {

constexpr unsigned long LPS_PREC = 8;  // bits of precision of the measurement
constexpr unsigned long PROBE_UNIT = 4096;

// Spins until the tick counter changes; the new count.
unsigned long wait_for_tick_edge() {
  unsigned long t = READ_ONCE(jiffies);
  while (READ_ONCE(jiffies) == t) cpu_relax();
  return READ_ONCE(jiffies);
}

// Whether `loops` passes of the delay loop end within the tick they start
// at the beginning of.
bool fits_in_tick(unsigned long loops) {
  unsigned long t = wait_for_tick_edge();
  __delay(loops);
  return READ_ONCE(jiffies) == t;
}

int __init lpj_setup(char *str) {
  preset_lpj = simple_strtoul(str, nullptr, 0);
  return 1;
}

}  // namespace

__setup("lpj=", lpj_setup);

unsigned long calibrate_delay_converge() {
  // Coarse search: probes that grow in bands (band b runs 2^b times with b
  // units) until one overshoots the tick; the sum of the fitting ones is
  // certainly shorter than a tick.
  unsigned long total = 0, band = 0, trials_in_band = 0;
  unsigned long t = wait_for_tick_edge();
  for (;;) {
    if (++trials_in_band == (1UL << band)) {
      band++;
      trials_in_band = 0;
    }
    __delay(band * PROBE_UNIT);
    if (READ_ONCE(jiffies) != t) break;
    total += band;
  }
  unsigned long base = total * PROBE_UNIT, step = band * PROBE_UNIT;

  // Binary refinement to 8 bits of precision; when every step fitted the
  // estimate was far too low: start again from it with a larger step.
  for (;;) {
    unsigned long lpj = base, add = step;
    while (add > (base >> LPS_PREC)) {
      if (fits_in_tick(lpj + add)) lpj += add;
      add >>= 1;
    }
    if (lpj + 2 * add != base + 2 * step) return lpj;
    base = lpj;
    step *= 4;
  }
}

void calibrate_delay() {
  unsigned cpu = raw_smp_processor_id();
  unsigned long lpj;
  if (per_cpu(cpu_loops_per_jiffy, cpu)) {
    lpj = per_cpu(cpu_loops_per_jiffy, cpu);
    if (!calibration_printed) pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (preset_lpj) {
    lpj = preset_lpj;
    if (!calibration_printed) pr_info("Calibrating delay loop (skipped) preset value.. ");
  } else {
    if (!calibration_printed) pr_info("Calibrating delay loop... ");
    lpj = calibrate_delay_converge();
  }
  per_cpu(cpu_loops_per_jiffy, cpu) = lpj;
  if (!calibration_printed) pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 500, (lpj / 5) % 100, lpj);
  loops_per_jiffy = lpj;
  calibration_printed = true;
}

}  // namespace varnu
