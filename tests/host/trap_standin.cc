// PLACEHOLDER: weak host stand-ins for the target-only services the
// exception code calls (arch/mips/include/mips/trap_services.h), until their
// owners bring portable versions: the bus-error table search (the host
// image has no table), the kernel-text test (host code is never kernel
// text to the report), the second processor's exception-base hook (the
// relocation register lives in the simulator's core block) and seq_printf
// (no sequence files yet); the image's exception table (a test sets one)
// and the task's fault record (tasks and context switch issues), which the
// port keeps for the tests to read.
#include "host/standins.h"

#include "host/test.h"

#include <mips/irq.h>
#include <mips/trap_services.h>
#include <varnu/bug.h>

namespace varnu::host {
namespace {
const extable_entry *ex_table;
size_t ex_count;
}  // namespace
fault_record task_fault_record;
void set_exception_table(const void *entries, size_t count) {
  ex_table = static_cast<const extable_entry *>(entries);
  ex_count = count;
}
void trap_standin_reset() {
  ex_table = nullptr;
  ex_count = 0;
  task_fault_record = {};
}
fault_record last_fault_record() { return task_fault_record; }
}  // namespace varnu::host

namespace varnu {

__attribute__((weak)) const extable_entry *search_exception_tables(unsigned long addr) {
  if (!host::ex_table || !host::ex_count) return nullptr;
  return search_extable(host::ex_table, host::ex_table + host::ex_count - 1, addr);
}
__attribute__((weak)) void trap_set_fault_address(task_struct *, unsigned long address, bool write) {
  host::task_fault_record.address = address;
  host::task_fault_record.write = write;
}
__attribute__((weak)) void trap_set_fixup_fault_address(task_struct *, unsigned long address) {
  host::task_fault_record.fixup_address = address;
}

__attribute__((weak)) const extable_entry *search_dbe_tables(unsigned long) { return nullptr; }
__attribute__((weak)) int __kernel_text_address(unsigned long) { return 0; }
// The exception base the trap set-up keeps (target code) and the vector
// copies of the second thread (the vectors are target code).
__attribute__((weak)) unsigned long ebase;
__attribute__((weak)) void bmips_nmi_handler_setup() {}
__attribute__((weak)) void seq_printf(seq_file *, const char *, ...) { BUG(); }

}  // namespace varnu
