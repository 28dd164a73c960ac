// Probes of the exception entry (trap_probes_ktest.cc): each loads every
// register but k0, k1 and sp with pattern(n) = 0xa5000000 | n << 16 | n (HI
// with pattern(33), LO pattern(34)), r24 with probe_operand, records its
// stack pointer in probe_sp, executes one faulting instruction
// (probe_<name>_fault) and, at probe_<name>_resume, stores every register
// in probe_after (HI at 32, LO at 33) and copies the 46 words below
// probe_sp into probe_frame.
#pragma once

#include <varnu/types.h>

// An address with no memory or device behind it (a bus error), and a user
// address with no mapping.
constexpr varnu::u32 PROBE_NO_MEMORY = 0x9e000000u;
constexpr varnu::u32 PROBE_USER_HOLE = 0x00001000u;

extern "C" {
extern varnu::u32 probe_sp, probe_operand, probe_word;
extern varnu::u32 probe_after[34];
extern varnu::u32 probe_frame[46];

#define PROBE_DECLARE(name) \
  void probe_##name();      \
  extern const varnu::u32 probe_##name##_fault[], probe_##name##_resume[];
PROBE_DECLARE(break)
PROBE_DECLARE(teq)
PROBE_DECLARE(ri)
PROBE_DECLARE(cop2)
PROBE_DECLARE(dbe)
PROBE_DECLARE(ibe)
PROBE_DECLARE(adel)
PROBE_DECLARE(ades)
PROBE_DECLARE(tlbl)
PROBE_DECLARE(tlbs)
PROBE_DECLARE(mod)
#undef PROBE_DECLARE
}
