// The per-processor TLB set-up and the "ntlb=" option, which keeps only
// the given number of entries for random replacement by wiring the rest.
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/tlb_hw.h>
#include <mips/tlbex.h>
#include <mips/tlbflush.h>
#include <varnu/cmdline.h>
#include <varnu/init.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

int ntlb;

namespace {

int tlb_size() { return cpu_data[raw_smp_processor_id()].tlb_entries; }

int __init set_ntlb(char *str) {
  get_option(&str, &ntlb);
  return 1;
}
__setup("ntlb=", set_ntlb);

int __init r4k_tlb_init_pm() { return 0; }
arch_initcall(r4k_tlb_init_pm);

}  // namespace

void tlb_init() {
  write_c0_pagemask(0);
  tlbw_use_hazard();
  if (read_c0_pagemask() != 0) panic("MMU doesn't support PAGE_SIZE=0x%lx", 0x1000UL);
  write_c0_wired(0);
  if (cpu_has_rixi()) write_c0_pagegrain(read_c0_pagegrain() | 0xc0000000UL);
  temp_tlb_entry = tlb_size() - 1;
  local_flush_tlb_all();
  if (ntlb) {
    if (ntlb > 1 && ntlb <= tlb_size()) {
      const int wired = tlb_size() - ntlb;
      write_c0_wired(static_cast<unsigned long>(wired));
      write_c0_index(static_cast<unsigned long>(wired - 1));
      printk("Restricting TLB to %d entries\n", ntlb);
    } else {
      printk("Ignoring invalid argument ntlb=%d\n", ntlb);
    }
  }
  build_tlb_refill_handler();
}

}  // namespace varnu
