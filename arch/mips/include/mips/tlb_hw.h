// The TLB instructions and the hazard barriers around them.  The processor
// has no automatic interlocks between CP0 writes and TLB operations: after
// writing EntryHi/EntryLo/Index/PageMask and before tlbp, tlbwi or tlbwr
// two ssnops and an ehb; after tlbp or a TLB write, before reading Index
// or touching the entry, three ssnops and an ehb.  The host port offers the
// same names over a modelled TLB (tests/host/include/mips/tlb_hw.h).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

__always_inline void tlbw_use_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tehb" ::: "memory"); }
__always_inline void tlb_probe_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory"); }
__always_inline void tlb_read_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory"); }

__always_inline void tlb_probe() { __asm__ __volatile__("tlbp" ::: "memory"); }
__always_inline void tlb_read() { __asm__ __volatile__("tlbr" ::: "memory"); }
__always_inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi" ::: "memory"); }
__always_inline void tlb_write_random() { __asm__ __volatile__("tlbwr" ::: "memory"); }

}  // namespace varnu
