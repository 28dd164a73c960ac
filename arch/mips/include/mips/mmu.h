// The processor's part of an address space: one ASID word per processor
// (0 = no ASID there yet; otherwise the ASID cache value it was given:
// the 8-bit ASID in bits 0-7, the generation above) and where the vDSO
// lies, and the flag that holds the address space's threads off the FPU
// while its floating-point register mode changes.
#pragma once

#include <varnu/atomic.h>
#include <varnu/cpumask.h>

namespace varnu {

struct mm_context_t {
  unsigned long asid[NR_CPUS];
  // The user address of the process's vDSO code page (recorded when the
  // vDSO is mapped at exec); the signal-return trampolines lie in it.
  unsigned long vdso;
  atomic_t fp_mode_switch;
};

}  // namespace varnu
