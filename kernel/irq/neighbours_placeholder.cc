// PLACEHOLDER: services of neighbouring parts of the interrupt layer that the core
// calls, until the issues that own them build them:
//   - the spurious-interrupt detector (note_interrupt, "noirqdebug"):
//     interrupt-core follow-up issue (spurious, replay, autoprobing);
//   - suspend accounting of actions and wake-up claims (irq_pm_*):
//     interrupt suspend/resume issue.
#include "internals.h"

namespace varnu {

bool noirqdebug;

// Nothing is detected: every result is accepted.
void note_interrupt(irq_desc *, irqreturn_t) {}

// Counts the actions and their suspend flags (what the suspend code reads);
// the consistency warnings come with the suspend issue.
void irq_pm_install_action(irq_desc *desc, irqaction *action) {
  desc->nr_actions++;
  if (action->flags & IRQ_REQ_FORCE_RESUME) desc->force_resume_depth++;
  if (action->flags & IRQ_REQ_NO_SUSPEND)
    desc->no_suspend_depth++;
  else if (action->flags & IRQ_REQ_COND_SUSPEND)
    desc->cond_suspend_depth++;
}

void irq_pm_remove_action(irq_desc *desc, irqaction *action) {
  desc->nr_actions--;
  if (action->flags & IRQ_REQ_FORCE_RESUME) desc->force_resume_depth--;
  if (action->flags & IRQ_REQ_NO_SUSPEND)
    desc->no_suspend_depth--;
  else if (action->flags & IRQ_REQ_COND_SUSPEND)
    desc->cond_suspend_depth--;
}

// Nothing is armed for wake-up while suspended yet.
bool irq_pm_check_wakeup(irq_desc *) { return false; }

}  // namespace varnu
