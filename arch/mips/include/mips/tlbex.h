// TLB exception handlers written at start-up with the micro-assembler,
// specialised to the processor in `cpu_data`: the refill handler at the
// exception base, the fast paths of the TLB load, store and modify
// exceptions (placeholders `handle_tlbl`, `handle_tlbs`, `handle_tlbm` in
// the kernel text) and `tlbmiss_handler_setup_pgd`.  A fast path that cannot
// resolve its exception jumps to `tlb_do_page_fault_0` (load) or
// `tlb_do_page_fault_1` (store, modify), which build a full register frame
// and call the page-fault handler.
#pragma once

#include <mips/cpu-info.h>
#include <mips/uasm.h>
#include <varnu/types.h>

namespace varnu {

// Builds every handler on the first call; later calls (each further
// processor as it starts) rebuild and reinstall only the refill handler.
void build_tlb_refill_handler();

// The lowest KScratch register that `cpu_data` marks usable and nobody has
// taken yet, now taken; -1 when none is left.
int allocate_kscratch();

// Records `pgd` (kernel address of a page directory) as the page directory
// of the calling processor.  Generated code.
extern "C" void tlbmiss_handler_setup_pgd(unsigned long pgd);

// Fixed slow paths, entered only by jumps from the generated fast paths.
extern "C" void tlb_do_page_fault_0();
extern "C" void tlb_do_page_fault_1();

// Per processor, a 64-byte slot in which the fast paths keep $1 and $2 when
// no KScratch register is free.
extern u32 handler_reg_save[NR_CPUS * 16];

// Writes all ones to CP0 EntryLo0, waits out the hazard and returns what
// reads back: the bits the hardware implements.
u32 tlbex_probe_entrylo0();

// What the generated code depends on.  build_tlb_refill_handler derives it
// from `cpu_data` and its own state; the writers below are pure functions
// of it.
struct tlbex_config {
  int scratch_reg;  // KScratch select that saves $1 in the fast paths, or -1
  int pgd_reg;      // KScratch select that holds the page directory, or -1
  bool rixi;        // PTE no-exec/no-read become EntryLo XI/RI
  bool fill_includes_sw_bits;  // EntryLo fill bits take the software bits
  bool r6;          // release 6: a hazard barrier before each TLB write
};

// Each writer puts its code at p and returns the end; branches to labels
// are recorded in the (cleared) arrays l and r, left for the caller to
// resolve.
u32 *tlbex_write_setup_pgd(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c);
u32 *tlbex_write_refill(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c);
u32 *tlbex_write_load(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c);
u32 *tlbex_write_store(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c);
u32 *tlbex_write_modify(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c);

// Sizes of the places the handlers go to, in words.
constexpr unsigned int TLB_REFILL_WORDS = 64;     // the refill vector at the exception base
constexpr unsigned int TLB_FASTPATH_WORDS = 128;  // each of handle_tlbl, handle_tlbs, handle_tlbm
constexpr unsigned int TLB_SETUP_PGD_WORDS = 18;  // tlbmiss_handler_setup_pgd

// From the exception set-up: the exception base, where the refill handler
// goes.  From the cache code: make [start, end) coherent for instruction
// fetch on this processor.
extern unsigned long ebase;
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);

// Boot option "noxpa": accepted; there is no extended physical addressing
// in this configuration.
int xpa_disable(char *);

}  // namespace varnu
