// Per-processor TLB set-up of the board: the boot processor's TLB set-up
// plus the upper-memory wired entry; the second processor (whose TLB got
// that entry when it started) needs only its refill handler.
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/tlb_hw.h>
#include <mips/tlbex.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>

namespace varnu {

void zzr_tlb_init() {
  const unsigned cpu = raw_smp_processor_id();
  if (cpu != 0) {
    // Its TLB was cleared and given the wired entry when it started.
    cpu_data[cpu].tlb_entries = cpu_data[0].tlb_entries;
    build_tlb_refill_handler();
    return;
  }
  tlb_init();
  const unsigned long w = read_c0_wired();
  write_c0_wired(w + 1);
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_entrylo0(uppermem_mappings[0]);
  write_c0_entrylo1(uppermem_mappings[1]);
  write_c0_entryhi(uppermem_mappings[2]);
  write_c0_pagemask(uppermem_mappings[3]);
  write_c0_index(w);
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0_entryhi(old_hi);
  write_c0_pagemask(0);
  tlbw_use_hazard();
}

}  // namespace varnu
