// PLACEHOLDER for the interrupt-descriptor layer's side of the tick (the
// interrupted register frame, the affinity check of interrupt lines) until
// the interrupt core's descriptor Parts land.  Weak so that the real ones
// replace them.
#include <asm/register_frame.h>

#include "tick_internal.h"

namespace varnu {

__weak register_frame *get_irq_regs() { return nullptr; }

__weak bool irq_can_set_affinity(unsigned int) { return true; }

}  // namespace varnu
