// Processor-level helpers for busy-wait loops.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

__always_inline void cpu_relax() { barrier(); }

}  // namespace varnu
