// The processor's part of an address space: one ASID word per processor
// (0 = no ASID there yet; otherwise the ASID cache value it was given:
// the 8-bit ASID in bits 0-7, the generation above) and where the vDSO
// lies, and the flag that holds the address space's threads off the FPU
// while its floating-point register mode changes, and the bookkeeping of
// the delay-slot emulation frames its threads share.
#pragma once

#include <mips/dsemul_mm_state.h>
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

namespace varnu {

struct mm_context_t {
  unsigned long asid[NR_CPUS];
  // The user address of the process's vDSO code page (recorded when the
  // vDSO is mapped at exec); the signal-return trampolines lie in it.
  unsigned long vdso;
  atomic_t fp_mode_switch;
  // Delay-slot emulation frames: the map of frames in use (absent until
  // first needed) under its lock, and the threads waiting for a free frame.
  spinlock bd_emupage_lock;
  dsemul_mm_state bd_emupage;
  waitqueue_head bd_emupage_queue;
};

}  // namespace varnu
