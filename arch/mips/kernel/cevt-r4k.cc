// target-only
// The per-CPU clock-event device "MIPS" on the processor's Count/Compare
// registers: one-shot events programmed as a Count delta (rescaled while
// the CPU clock is divided), the timer interrupt on CPU line 7, and the
// boot-time checks that Compare really raises it and how small a delta the
// processor can still hit.
#include <mips/cpu-info.h>
#include <mips/irq.h>
#include <mips/smp.h>
#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/time.h>
#include <mips/traps.h>
#include <varnu/clockchips.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/percpu.h>
#include <varnu/smp.h>

namespace varnu {

int cp0_timer_irq_installed;

DEFINE_PER_CPU(clock_event_device, mips_clockevent_device);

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

namespace {

// Each CPU's device serves that CPU only.
const cpumask this_cpu_only[NR_CPUS] = {{{1UL << 0}}, {{1UL << 1}}};

// Until the generic code installs its own handler, events go nowhere.
void mips_event_handler(clock_event_device *) {}

}  // namespace

irqreturn_t c0_compare_interrupt(int, void *) {
  // Release 6 has the TI bit; this processor (release 1) always owns the
  // line's interrupt.
  const bool r6 = cpu_data[0].isa_bits & 0x300;
  if (cp0_perfcount_irq < 0 && perf_irq() && !r6) return IRQ_SERVED;
  if (!r6 || (read_c0_cause() & (1UL << 30))) {
    write_c0_compare(read_c0_compare());  // acknowledge
    clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
    cd->event_handler(cd);
    return IRQ_SERVED;
  }
  return IRQ_UNHANDLED;
}

// The timer action: shared, per-CPU, a timer (never threaded, not
// suspended); installed once for both CPUs.
irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQ_REQ_SHARED | IRQ_REQ_TIMER | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD,
    .name = "timer",
};

int r4k_clockevent_init() {
  const unsigned cpu = raw_smp_processor_id();
  if (!(cpu_data[0].option_bits & CPU_OPT_COUNTER) || !mips_hpt_frequency || !c0_compare_int_usable())
    return -ENXIO;
  clock_event_device *cd = &per_cpu(mips_clockevent_device, cpu);
  const int irq = get_c0_compare_int();
  cd->name = "MIPS";
  cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  cd->rating = 300;
  cd->irq = irq;
  cd->cpumask = &this_cpu_only[cpu];
  cd->set_next_event = mips_next_event;
  cd->event_handler = mips_event_handler;
  clockevents_config_and_register(cd, mips_hpt_frequency, calculate_min_delta(), MAX_DELTA);
  if (cp0_timer_irq_installed) return 0;
  cp0_timer_irq_installed = 1;
  setup_irq(static_cast<unsigned>(irq), &c0_compare_irqaction);
  return 0;
}

}  // namespace varnu
