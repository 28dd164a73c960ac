// Host port: inspection of the per-CPU TLB model behind mips/tlb_hw.h.
// Each simulated CPU has a TLB of Config1 bits 25-30 + 1 entries (32 by
// default), all holding unique invalid entries after a reset.  A write that
// would make two entries match one address (as the processor's machine
// check would refuse it) is counted and not performed.
#pragma once

#include <varnu/types.h>

namespace varnu::host {

struct tlb_entry_state {
  u32 hi = 0, lo0 = 0, lo1 = 0, mask = 0;
};

tlb_entry_state tlb_entry(unsigned cpu, unsigned index);
void tlb_set_entry(unsigned cpu, unsigned index, const tlb_entry_state &e);
// Writes refused as duplicates since the test began.
unsigned long tlb_duplicate_writes();
// TLB operations executed by a CPU since the test began (probes, reads,
// indexed and random writes).
struct tlb_op_counts {
  unsigned long probes = 0, reads = 0, indexed = 0, random = 0;
};
tlb_op_counts tlb_ops(unsigned cpu);
// The index the given address (with the CPU's current EntryHi ASID)
// matches, or -1.
int tlb_lookup(unsigned cpu, u32 va, u32 asid);

}  // namespace varnu::host
