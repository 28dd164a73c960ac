// Floating proportions: the share of a stream of events that belongs to
// each event type, weighted towards recent events.  Time is cut into
// periods; at each new period every count is halved (aged), lazily for the
// types, when a type is next touched.
#pragma once

#include <varnu/gfp.h>
#include <varnu/percpu_counter.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// Fraction limits are in units of 1/1024.
constexpr int FPROP_FRAC_SHIFT = 10;
constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

// One proportion domain.
struct fprop_global {
  percpu_counter events;  // all events; starts at 1, never a 0 denominator
  unsigned int period;    // periods declared so far
  seqcount sequence;      // events and period, seen consistently
};

int fprop_global_init(fprop_global *p, gfp_t gfp);
void fprop_global_destroy(fprop_global *p);
// Declares `periods` new periods; false (and nothing done) when the domain
// had no events.  Period changes must not run concurrently.
bool fprop_new_period(fprop_global *p, int periods);

// An event type with few events.
struct fprop_local_single {
  unsigned long events;
  unsigned int period;  // the global period the events are aged to
  spinlock lock;        // interrupts disabled
};

int fprop_local_init_single(fprop_local_single *pl);
void fprop_local_destroy_single(fprop_local_single *pl);
void __fprop_inc_single(fprop_global *p, fprop_local_single *pl);
void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

// An event type with many events, counted per CPU.
struct fprop_local_percpu {
  percpu_counter events;
  unsigned int period;
  spinlock lock;
};

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu *pl);
void __fprop_inc_percpu(fprop_global *p, fprop_local_percpu *pl);
// Counts the event only while the type holds at most max_frac/1024 of all
// events.
void __fprop_inc_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);

}  // namespace varnu
