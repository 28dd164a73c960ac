// target-only
// PLACEHOLDER: weak stand-ins for the target-only services of
// mips/trap_services.h, until their owners land (see the header):
//  - the bus-error table search (trap handlers) and the task's fault
//    record (tasks and context switch: thread_cpu_state);
//  - seq_printf (no sequence files yet).
#include <mips/io.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/tlbex.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/printk.h>

extern "C" varnu::extable_entry __start___dbe_table[], __stop___dbe_table[];

namespace varnu {

namespace {

const extable_entry *search(const extable_entry *first, const extable_entry *end, unsigned long addr) {
  for (const extable_entry *e = first; e < end; e++)
    if (e->insn == addr) return e;
  return nullptr;
}

}  // namespace

__weak const extable_entry *search_dbe_tables(unsigned long addr) {
  return search(__start___dbe_table, __stop___dbe_table, addr);
}

// The task's fault record: only the fix-up address has a place yet (the
// copy routines' fix-ups read it at TASK_FIXUP_FAULT_ADDRESS).
__weak void trap_set_fixup_fault_address(task_struct *t, unsigned long address) {
  *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(t) + TASK_FIXUP_FAULT_ADDRESS) = address;
}
__weak void trap_set_fault_address(task_struct *, unsigned long, bool) {}

__weak void seq_printf(seq_file *, const char *, ...) { BUG(); }

}  // namespace varnu
