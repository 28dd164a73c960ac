// Floating proportions.  A new period ages the domain's total at once; each
// type ages its own count the next time it is counted or read, under its
// lock ("reflecting" the periods it missed).  Readers take events and
// period under the domain's sequence count and clamp the fraction to at
// most 1 with a nonzero denominator, which also absorbs the error of the
// rough per-CPU counter reads.
#include <varnu/flex_proportions.h>

#include <varnu/bitops.h>
#include <varnu/cpumask.h>
#include <varnu/irqflags.h>

namespace varnu {

namespace {

// Aging by this many periods or more clears a (32-bit) count.
constexpr unsigned int FPROP_CLEAR_PERIODS = 32;

// The per-CPU flavour's fold threshold: 8 x (1 + log2(possible CPUs)).
s32 prop_batch() {
  const unsigned int cpus = cpumask_weight(cpu_possible_mask);
  return 8 * (1 + (cpus ? fls(cpus) - 1 : 0));
}

void fraction_clamp(s64 num, s64 den, unsigned long *numerator, unsigned long *denominator) {
  if (den <= num) den = num ? num : 1;
  *denominator = static_cast<unsigned long>(den);
  *numerator = static_cast<unsigned long>(num);
}

void fprop_reflect_period_single(fprop_global *p, fprop_local_single *pl) {
  const unsigned int period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  unsigned long flags;
  spin_lock_irqsave(&pl->lock, flags);
  // Someone else aged it meanwhile.
  if (pl->period >= period) {
    spin_unlock_irqrestore(&pl->lock, flags);
    return;
  }
  const unsigned int d = period - pl->period;
  if (d < FPROP_CLEAR_PERIODS)
    pl->events >>= d;
  else
    pl->events = 0;
  pl->period = period;
  spin_unlock_irqrestore(&pl->lock, flags);
}

void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl) {
  const unsigned int period = READ_ONCE(p->period);
  if (READ_ONCE(pl->period) == period) return;
  unsigned long flags;
  spin_lock_irqsave(&pl->lock, flags);
  if (pl->period >= period) {
    spin_unlock_irqrestore(&pl->lock, flags);
    return;
  }
  const unsigned int d = period - pl->period;
  if (d < FPROP_CLEAR_PERIODS) {
    const s32 batch = prop_batch();
    s64 val = percpu_counter_read(&pl->events);
    // A small rough value may be mostly deltas: take the exact one.
    if (val < static_cast<s64>(cpumask_weight(cpu_possible_mask)) * batch) val = percpu_counter_sum(&pl->events);
    __percpu_counter_add(&pl->events, -val + (val >> d), batch);
  } else {
    percpu_counter_set(&pl->events, 0);
  }
  pl->period = period;
  spin_unlock_irqrestore(&pl->lock, flags);
}

}  // namespace

int fprop_global_init(fprop_global *p, gfp_t gfp) {
  p->period = 0;
  // Starting at 1 spares every reader a zero denominator.
  int err = percpu_counter_init(&p->events, 1, gfp);
  if (err) return err;
  seqcount_init(&p->sequence);
  return 0;
}

void fprop_global_destroy(fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(fprop_global *p, int periods) {
  unsigned long flags;
  local_irq_save(flags);
  s64 events = percpu_counter_sum(&p->events);
  // No events: the proportions are not defined, nothing to age.
  if (events <= 1) {
    local_irq_restore(flags);
    return false;
  }
  write_seqcount_begin(&p->sequence);
  if (periods < 64) events -= events >> periods;
  // An addition, not a set: events counted since the sum stay.
  percpu_counter_add(&p->events, -events);
  p->period += static_cast<unsigned int>(periods);
  write_seqcount_end(&p->sequence);
  local_irq_restore(flags);
  return true;
}

// ---- Plain flavour ----------------------------------------------------------

int fprop_local_init_single(fprop_local_single *pl) {
  pl->events = 0;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_single(fprop_local_single *) {}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl) {
  fprop_reflect_period_single(p, pl);
  pl->events++;
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  s64 num, den;
  u32 seq;
  do {
    seq = read_seqcount_begin(&p->sequence);
    fprop_reflect_period_single(p, pl);
    num = static_cast<s64>(pl->events);
    den = percpu_counter_read_positive(&p->events);
  } while (read_seqcount_retry(&p->sequence, seq));
  fraction_clamp(num, den, numerator, denominator);
}

// ---- Per-CPU flavour --------------------------------------------------------

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp) {
  int err = percpu_counter_init(&pl->events, 0, gfp);
  if (err) return err;
  pl->period = 0;
  spin_lock_init(&pl->lock);
  return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl) {
  fprop_reflect_period_percpu(p, pl);
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator) {
  s64 num, den;
  u32 seq;
  do {
    seq = read_seqcount_begin(&p->sequence);
    fprop_reflect_period_percpu(p, pl);
    num = percpu_counter_read_positive(&pl->events);
    den = percpu_counter_read_positive(&p->events);
  } while (read_seqcount_retry(&p->sequence, seq));
  fraction_clamp(num, den, numerator, denominator);
}

void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac) {
  if (unlikely(max_frac < FPROP_FRAC_BASE)) {
    unsigned long numerator, denominator;
    fprop_fraction_percpu(p, pl, &numerator, &denominator);
    if (numerator > ((static_cast<u64>(denominator) * static_cast<u64>(max_frac)) >> FPROP_FRAC_SHIFT)) return;
  } else {
    fprop_reflect_period_percpu(p, pl);
  }
  __percpu_counter_add(&pl->events, 1, prop_batch());
  percpu_counter_add(&p->events, 1);
}

}  // namespace varnu
