// PLACEHOLDER (host port): the TLB refill handler's page-table base, which
// the target loads when a processor switches address spaces
// (arch/mips/mm/tlbex.cc writes the handler).  The host has no refill
// handler: the base is only remembered.
#include <mips/tlbex.h>

namespace varnu::host {
unsigned long refill_pgd;
}  // namespace varnu::host

extern "C" void tlbmiss_handler_setup_pgd(unsigned long pgd) { varnu::host::refill_pgd = pgd; }
