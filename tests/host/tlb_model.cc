// Host port: a per-CPU TLB model for the TLB instructions of mips/tlb_hw.h.
// Matching follows the processor: an entry matches an address when the
// virtual page-pair number agrees under the entry's page mask and the entry
// is global (both EntryLo G bits) or its ASID equals EntryHi's.
#include <cstring>

#include "host/machine.h"
#include "host/tlb_model.h"

#include "host/test.h"

#include <mips/smp.h>
#include <mips/tlb_hw.h>

namespace varnu::host {

namespace {

constexpr unsigned kMax = 64;

struct cpu_tlb {
  tlb_entry_state e[kMax];
  tlb_op_counts ops;
  unsigned random_next = 0;
};
cpu_tlb tlbs[NR_CPUS];
unsigned long duplicates;

unsigned tlb_size(unsigned cpu) { return ((cp0_get(cpu, 16, 1) >> 25) & 63) + 1; }

bool global(const tlb_entry_state &e) { return (e.lo0 & e.lo1 & 1) != 0; }

// Do the two entries cover a common address for a common ASID?
bool overlap(const tlb_entry_state &a, const tlb_entry_state &b) {
  const u32 mask = ~((a.mask | b.mask | 0x1fffu));
  if ((a.hi & mask) != (b.hi & mask)) return false;
  return global(a) || global(b) || (a.hi & 0xff) == (b.hi & 0xff);
}

void write_entry(unsigned cpu, unsigned index) {
  const unsigned n = tlb_size(cpu);
  if (index >= n) return;
  tlb_entry_state w{cp0_get(cpu, 10, 0), cp0_get(cpu, 2, 0), cp0_get(cpu, 3, 0), cp0_get(cpu, 5, 0)};
  w.hi &= ~(w.mask | 0x1f00u);
  for (unsigned i = 0; i < n; i++) {
    if (i == index) continue;
    if (overlap(w, tlbs[cpu].e[i])) {
      duplicates++;
      return;
    }
  }
  tlbs[cpu].e[index] = w;
}

}  // namespace

void tlb_model_reset() {
  for (unsigned c = 0; c < NR_CPUS; c++) {
    tlbs[c] = cpu_tlb{};
    for (unsigned i = 0; i < kMax; i++) tlbs[c].e[i].hi = 0x80000000u + i * 0x2000u;
  }
  duplicates = 0;
}

tlb_entry_state tlb_entry(unsigned cpu, unsigned index) { return tlbs[cpu].e[index]; }
void tlb_set_entry(unsigned cpu, unsigned index, const tlb_entry_state &e) { tlbs[cpu].e[index] = e; }
unsigned long tlb_duplicate_writes() { return duplicates; }
tlb_op_counts tlb_ops(unsigned cpu) { return tlbs[cpu].ops; }

int tlb_lookup(unsigned cpu, u32 va, u32 asid) {
  const unsigned n = tlb_size(cpu);
  for (unsigned i = 0; i < n; i++) {
    const tlb_entry_state &e = tlbs[cpu].e[i];
    const u32 mask = ~(e.mask | 0x1fffu);
    if ((e.hi & mask) == (va & mask) && (global(e) || (e.hi & 0xff) == (asid & 0xff))) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace varnu::host

namespace varnu {

void __host_tlb_op(host_tlb_op op) {
  using namespace host;
  const unsigned cpu = raw_smp_processor_id();
  cpu_tlb &t = tlbs[cpu];
  const unsigned n = tlb_size(cpu);
  switch (op) {
    case host_tlb_op::probe: {
      t.ops.probes++;
      const u32 hi = cp0_get(cpu, 10, 0);
      const int i = tlb_lookup(cpu, hi, hi & 0xff);
      cp0_set(cpu, 0, 0, i < 0 ? 0x80000000u : static_cast<u32>(i));
      break;
    }
    case host_tlb_op::read: {
      t.ops.reads++;
      const unsigned i = cp0_get(cpu, 0, 0) % n;
      cp0_set(cpu, 10, 0, t.e[i].hi);
      cp0_set(cpu, 2, 0, t.e[i].lo0);
      cp0_set(cpu, 3, 0, t.e[i].lo1);
      cp0_set(cpu, 5, 0, t.e[i].mask);
      break;
    }
    case host_tlb_op::write_indexed:
      t.ops.indexed++;
      write_entry(cpu, cp0_get(cpu, 0, 0) & 0x3f);
      break;
    case host_tlb_op::write_random: {
      t.ops.random++;
      const unsigned wired = cp0_get(cpu, 6, 0);
      const unsigned span = n > wired ? n - wired : 1;
      write_entry(cpu, wired + (t.random_next++ % span));
      break;
    }
  }
}

}  // namespace varnu
