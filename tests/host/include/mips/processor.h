// Host port: processor-level helpers for busy-wait loops.  A busy-wait
// step is a switch point: the other simulated CPU runs if it can, so that
// whatever the loop waits for can happen.
#pragma once

#include <mips/barrier.h>

namespace varnu {

__always_inline void cpu_relax() {
  barrier();
  __host_switch_point(HOST_SP_RELAX);
}

}  // namespace varnu
