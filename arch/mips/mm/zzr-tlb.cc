// The board's TLB set-up: every entry invalid, and the wired entry that
// maps upper memory (physical 0x40000000-0x4FFFFFFF at virtual 0xC0000000,
// one 256 MiB page; its odd half is left invalid).
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/tlb_hw.h>
#include <mips/tlbex.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>

namespace varnu {

const u32 uppermem_mappings[4] = {0x0100001f, 0x00000001, 0xc0000000, 0x1fffe000};

namespace {

void write_uppermem_entry(unsigned long index) {
  write_c0_entrylo0(uppermem_mappings[0]);
  write_c0_entrylo1(uppermem_mappings[1]);
  write_c0_entryhi(uppermem_mappings[2]);
  write_c0_pagemask(uppermem_mappings[3]);
  write_c0_index(index);
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
}

}  // namespace

void plat_wired_tlb_setup() {
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_pagemask(0);
  write_c0_wired(0);
  const unsigned n = ((read_c0_config1() >> 25) & 63) + 1;
  for (unsigned i = 0; i < n; i++) {
    write_c0_entryhi(UNIQUE_ENTRYHI(i));
    write_c0_index(i);
    tlbw_use_hazard();
    tlb_write_indexed();
  }
  tlbw_use_hazard();
  write_c0_wired(0);
  write_c0_wired(1);
  write_uppermem_entry(0);
  write_c0_pagemask(0);
  tlbw_use_hazard();
}

}  // namespace varnu
