// target-only
// PLACEHOLDER: weak stand-ins for the target-only services of
// asm/trap_services.h, until their owners land (see the header):
//  - the MMU port's page-fault handler (an exception-table fix-up, else the
//    "Unable to handle kernel paging request" message and an oops), its
//    exception-table search (linear) and sort, the bus-error table search,
//    and the per-processor TLB set-up (every entry invalid, then the
//    generated handlers; the wired entry of upper memory waits for the
//    kernel-mappings work);
//  - the unaligned-access emulation's do_ade (a fix-up, else the oops);
//  - the second processor's exception-base hook (thread 0's relocation
//    register and ebase; the reset/NMI and warm-restart vectors it would
//    install with board_nmi_handler_setup come with that issue);
//  - __kernel_text_address over the image's text;
//  - seq_printf (no sequence files yet).
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <asm/trap_services.h>
#include <asm/traps.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/printk.h>

extern "C" char _text[], _etext[], _sinittext[], _einittext[];
extern "C" varnu::extable_entry __start___ex_table[], __stop___ex_table[];
extern "C" varnu::extable_entry __start___dbe_table[], __stop___dbe_table[];

namespace varnu {

namespace {

const extable_entry *search(const extable_entry *first, const extable_entry *end, unsigned long addr) {
  for (const extable_entry *e = first; e < end; e++)
    if (e->insn == addr) return e;
  return nullptr;
}

void tlb_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory"); }

}  // namespace

__weak int fixup_exception(register_frame *regs) {
  const extable_entry *e = search(__start___ex_table, __stop___ex_table, exception_epc(regs));
  if (!e) return 0;
  regs->c0_epc = e->fixup;
  return 1;
}

__weak const extable_entry *search_dbe_tables(unsigned long addr) {
  return search(__start___dbe_table, __stop___dbe_table, addr);
}

__weak void sort_extable(extable_entry *start, extable_entry *finish) {
  for (extable_entry *i = start + 1; i < finish; i++) {
    extable_entry v = *i, *j = i;
    for (; j > start && (j - 1)->insn > v.insn; j--) *j = *(j - 1);
    *j = v;
  }
}

__weak void do_page_fault(register_frame *regs, unsigned long, unsigned long address) {
  if (!user_mode(regs) && fixup_exception(regs)) {
    // The copy routines' fix-ups read the failing address from the task.
    if (task_struct *t = current_thread_info()->task)
      *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(t) + TASK_FIXUP_FAULT_ADDRESS) = address;
    return;
  }
  bust_spinlocks(1);
  printk(KERN_ALERT
         "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
         static_cast<int>(raw_smp_processor_id()), 8, address, 8, static_cast<unsigned long>(regs->c0_epc), 8,
         static_cast<unsigned long>(regs->regs[31]));
  die("Oops", regs);
}

__weak void do_ade(register_frame *regs) {
  if (!user_mode(regs) && fixup_exception(regs)) return;
  die(regs->c0_badvaddr == regs->c0_epc ? "Kernel unaligned instruction access" : "Unhandled kernel unaligned access",
      regs);
}

__weak void zzr_tlb_init() {
  const unsigned entries = ((read_c0_config1() >> 25) & 63) + 1;
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_pagemask(0);
  write_c0_wired(0);
  const unsigned long old_hi = read_c0_entryhi();
  for (unsigned i = 0; i < entries; i++) {
    write_c0_index(i);
    write_c0_entryhi(0x80000000UL + i * 0x2000UL);
    tlb_hazard();
    __asm__ __volatile__("tlbwi" ::: "memory");
    tlb_hazard();
  }
  write_c0_entryhi(old_hi);
  tlb_hazard();
  build_tlb_refill_handler();
}

__weak void bmips_ebase_setup() {
  char __iomem *core = reinterpret_cast<char __iomem *>((read_c0_bmips22(6) & 0x7ffc0000UL) | 0x80000000UL);
  iowrite32(0x80080800, core + 0x30000);  // thread 0's relocation vector
  __asm__ __volatile__("sync\n\tehb" ::: "memory");
  ebase = 0x80000400;
}

__weak int __kernel_text_address(unsigned long addr) {
  const unsigned long a = addr;
  return (a >= reinterpret_cast<unsigned long>(_text) && a < reinterpret_cast<unsigned long>(_etext)) ||
         (a >= reinterpret_cast<unsigned long>(_sinittext) && a < reinterpret_cast<unsigned long>(_einittext));
}

__weak int seq_printf(seq_file *, const char *, ...) { BUG(); }

}  // namespace varnu
