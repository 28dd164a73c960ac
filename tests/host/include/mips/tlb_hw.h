// Host port: the TLB instructions, over a per-CPU TLB model
// (tests/host/tlb_model.cc) that reads and writes the simulated CPU's CP0
// Index, EntryHi, EntryLo0/1, PageMask, Wired and Config1 (TLB size) as the
// processor does.  The hazard barriers have nothing to wait for.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

enum class host_tlb_op { probe, read, write_indexed, write_random };
void __host_tlb_op(host_tlb_op op);

__always_inline void tlbw_use_hazard() { barrier(); }
__always_inline void tlb_probe_hazard() { barrier(); }
__always_inline void tlb_read_hazard() { barrier(); }

__always_inline void tlb_probe() { __host_tlb_op(host_tlb_op::probe); }
__always_inline void tlb_read() { __host_tlb_op(host_tlb_op::read); }
__always_inline void tlb_write_indexed() { __host_tlb_op(host_tlb_op::write_indexed); }
__always_inline void tlb_write_random() { __host_tlb_op(host_tlb_op::write_random); }

}  // namespace varnu
