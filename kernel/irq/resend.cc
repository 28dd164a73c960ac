// Replay of an edge lost while its line was disabled.
#include "internals.h"

namespace varnu {

void check_irq_resend(irq_desc *desc) {
  // A level line is still asserted: nothing was lost.
  if (irq_settings(desc, IRQ_LEVEL)) {
    desc->istate &= ~IRQS_PENDING;
    return;
  }
  if (desc->istate & IRQS_REPLAY) return;
  if (desc->istate & IRQS_PENDING) {
    desc->istate &= ~IRQS_PENDING;
    desc->istate |= IRQS_REPLAY;
    irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_retrigger) chip->irq_retrigger(&desc->irq_data);
  }
}

}  // namespace varnu
