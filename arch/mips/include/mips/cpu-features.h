// Feature tests on the boot processor's `cpu_data` record.  Both hardware
// threads are the same processor type (the probe refuses anything else), so
// code that is shared by both asks the boot processor's record.
#pragma once

#include <mips/cpu-info.h>

namespace varnu {

inline const cpu_info &boot_cpu_data() { return cpu_data[0]; }

inline bool cpu_has_option(u64 opt) { return (boot_cpu_data().option_bits & opt) != 0; }
inline bool cpu_has_rixi() { return cpu_has_option(CPU_OPT_RIXI); }
inline bool cpu_has_llsc() { return cpu_has_option(CPU_OPT_LLSC); }
inline bool cpu_has_prefetch() { return cpu_has_option(CPU_OPT_PREFETCH); }
inline bool cpu_has_cache_cdex_p() { return cpu_has_option(CPU_OPT_CACHE_CDEX_P); }
inline bool cpu_has_cache_cdex_s() { return cpu_has_option(CPU_OPT_CACHE_CDEX_S); }

// Any of the 64-bit instruction-set levels (MIPS III, IV, V, MIPS64).
inline bool cpu_has_64bit_isa() {
  return (boot_cpu_data().isa_bits &
          (CPU_ISA_III | CPU_ISA_IV | CPU_ISA_V | CPU_ISA_M64R1 | CPU_ISA_M64R2 | CPU_ISA_M64R6)) != 0;
}

// Architecture release 6 (MIPS32 or MIPS64).
inline bool cpu_has_mips_r6() { return (boot_cpu_data().isa_bits & (CPU_ISA_M32R6 | CPU_ISA_M64R6)) != 0; }

}  // namespace varnu
