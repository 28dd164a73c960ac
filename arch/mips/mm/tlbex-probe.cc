// target-only
// The EntryLo fill-bit probe of the TLB handler generator.
#include <mips/tlbex.h>

namespace varnu {

// Run at start-up with interrupts off, before the TLB is set up, so
// EntryLo0 holds nothing anyone needs.
u32 tlbex_probe_entrylo0() {
  u32 v;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "	mtc0	%1, $2\n"
      "	ssnop\n"
      "	ssnop\n"
      "	ssnop\n"
      "	ehb\n"
      "	mfc0	%0, $2\n"
      "	.set	pop\n"
      : "=r"(v)
      : "r"(0xffffffffu));
  return v;
}

}  // namespace varnu
