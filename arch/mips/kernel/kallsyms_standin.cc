// PLACEHOLDER for the kernel symbol table (kernel-services issue): nothing
// is found until it exists, so the unwinder stops at the first frame whose
// function it would have to look up.  Its definitions replace these.
#include <asm/thread_cpu_state.h>
#include <varnu/compiler.h>

namespace varnu {

__weak bool kallsyms_lookup_size_offset(unsigned long, unsigned long *, unsigned long *) { return false; }
__weak unsigned long kallsyms_lookup_name(const char *) { return 0; }

}  // namespace varnu
