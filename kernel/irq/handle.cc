// Running the actions of a line: the walk over the action list, waking
// handler threads, and the accounting around it.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

#include "internals.h"

namespace varnu {

// test_and_set_bit returns the old bit, so a thread already marked to run is neither counted again
// in threads_active nor woken again; threads_oneshot and the active count grow only on the first
// wake of each run.
void __irq_wake_thread(irq_desc *desc, irqaction *action) {
  // (Tasks have no exiting state yet: a dying thread is cleaned up when
  // task exit exists.)
  if (test_and_set_bit(IRQ_THREAD_RUN, &action->thread_flags)) return;
  desc->threads_oneshot |= action->thread_mask;
  atomic_inc(&desc->threads_active);
  wake_up_process(action->thread);
}

// Every action on the list runs, whatever the earlier ones returned, and their results are ORed:
// one IRQ_SERVED and one IRQ_WAKE_THREAD give both bits. *flags gathers the flags of each action
// that served or woke its thread.
irqreturn_t __handle_irq_event_percpu(irq_desc *desc, unsigned int *flags) {
  unsigned retval = IRQ_UNHANDLED;
  const unsigned irq = desc->irq_data.irq;
  for (irqaction *action = desc->action; action; action = action->next) {
    irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
    // Handlers must leave interrupts off. The warning is printed once for all lines, and
    // interrupts are turned off again so the rest of the walk still runs with them off.
    if (unlikely(!irqs_disabled())) {
      static bool warned;
      if (!warned) {
        warned = true;
        WARN(true, "irq %u handler %p enabled interrupts\n", irq, reinterpret_cast<void *>(action->handler));
      }
      local_irq_disable();
    }
    switch (res) {
      case IRQ_WAKE_THREAD:
        if (unlikely(!action->thread_fn)) {
          // IRQ_THREAD_WARNED limits this message to once per action.
          if (!test_and_set_bit(IRQ_THREAD_WARNED, &action->thread_flags))
            pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                    static_cast<int>(irq), action->name);
          break;
        }
        __irq_wake_thread(desc, action);
        *flags |= static_cast<unsigned>(action->flags);
        break;
      case IRQ_SERVED:
        *flags |= static_cast<unsigned>(action->flags);
        break;
      default:
        break;
    }
    retval |= res;
  }
  return static_cast<irqreturn_t>(retval);
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc) {
  unsigned int flags = 0;
  irqreturn_t retval = __handle_irq_event_percpu(desc, &flags);
  add_interrupt_randomness(static_cast<int>(desc->irq_data.irq), static_cast<int>(flags));
  if (!noirqdebug) note_interrupt(desc, retval);
  return retval;
}

// The caller holds desc->lock. It is dropped while the handlers run and taken again before return,
// and IRQ_ST_INPROGRESS marks the window in between.
irqreturn_t handle_irq_event(irq_desc *desc) {
  desc->istate &= ~IRQS_PENDING;
  irqd_set(desc, IRQ_ST_INPROGRESS);
  spin_unlock(&desc->lock);
  irqreturn_t ret = handle_irq_event_percpu(desc);
  spin_lock(&desc->lock);
  irqd_clear(desc, IRQ_ST_INPROGRESS);
  return ret;
}

}  // namespace varnu
