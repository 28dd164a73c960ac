// What the files of the interrupt core share among themselves.
#pragma once

#include <varnu/irq.h>
#include <varnu/irqflags.h>

namespace varnu {

// State word of the descriptor (common data).
inline unsigned &irqd_word(irq_desc *desc) { return desc->irq_common_data.state_use_accessors; }
inline void irqd_set(irq_desc *desc, unsigned bits) { irqd_word(desc) |= bits; }
inline void irqd_clear(irq_desc *desc, unsigned bits) { irqd_word(desc) &= ~bits; }
inline bool irqd_test(irq_desc *desc, unsigned bits) { return irqd_word(desc) & bits; }
inline bool irq_settings(irq_desc *desc, unsigned bits) { return desc->status_use_accessors & bits; }
inline bool irq_chip_flag(irq_desc *desc, unsigned long bits) { return desc->irq_data.chip->flags & bits; }

inline irq_desc *irq_get_desc_lock(unsigned irq, unsigned long *flags, unsigned check) {
  return __irq_get_desc_lock(irq, flags, false, check);
}
inline irq_desc *irq_get_desc_buslock(unsigned irq, unsigned long *flags, unsigned check) {
  return __irq_get_desc_lock(irq, flags, true, check);
}
inline void irq_put_desc_unlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
inline void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }

inline void chip_bus_lock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
inline void chip_bus_sync_unlock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_sync_unlock) desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

inline bool irq_is_percpu_cookie(irq_desc *desc) { return irq_settings(desc, IRQ_PERCPU_COOKIE); }

// Counts one interrupt of the descriptor on this CPU (and the CPU total).
void kstat_incr_irqs_this_cpu(irq_desc *desc);

// Mask-and-acknowledge of the level and edge handlers.
void mask_ack_irq(irq_desc *desc);
void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);
void print_irq_desc(unsigned int irq, irq_desc *desc);
void desc_set_defaults(unsigned int irq, irq_desc *desc);

// Suspend accounting of installed actions.
void irq_pm_install_action(irq_desc *desc, irqaction *action);
void irq_pm_remove_action(irq_desc *desc, irqaction *action);
bool irq_pm_check_wakeup(irq_desc *desc);

// Entropy from interrupt timing.
void add_interrupt_randomness(int irq, int irq_flags);

// The domain layer's state, forgotten by irq_reset_for_test.
void irq_domain_placeholder_reset();

}  // namespace varnu
