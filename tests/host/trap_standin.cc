// PLACEHOLDER: weak host stand-ins for the target-only services the
// exception code calls (arch/mips/include/asm/trap_services.h), until their
// owners bring portable versions: the bus-error table search (the host
// image has no table), the kernel-text test (host code is never kernel
// text to the report), the second processor's exception-base hook (the
// relocation register lives in the simulator's core block) and seq_printf
// (no sequence files yet).
#include <asm/irq.h>
#include <asm/trap_services.h>
#include <varnu/bug.h>

namespace varnu {

__attribute__((weak)) const extable_entry *search_dbe_tables(unsigned long) { return nullptr; }
__attribute__((weak)) int __kernel_text_address(unsigned long) { return 0; }
__attribute__((weak)) void bmips_ebase_setup() {}
__attribute__((weak)) int seq_printf(seq_file *, const char *, ...) { BUG(); }

}  // namespace varnu
