// PLACEHOLDER (interrupt-core issue, irqcore branch): the descriptor-layer
// calls the interrupt domains need that the placeholder interrupt layer of
// <varnu/irq.h> does not have yet, with their own names and arguments.
// Definitions in kernel/irq/irqdesc_standin.cc; both go when the real
// descriptor layer lands.
#pragma once

#include <varnu/irq.h>

namespace varnu {

struct module;

// Settings flag: the line may not be requested.
constexpr unsigned int IRQ_NOREQUEST = 0x0800;
// Trigger types (bits 0-3 of the state word).
enum : unsigned int {
  IRQ_TRIGGER_NONE = 0,
  IRQ_TRIGGER_RISING = 1,
  IRQ_TRIGGER_FALLING = 2,
  IRQ_TRIGGER_BOTH = 3,
  IRQ_TRIGGER_HIGH = 4,
  IRQ_TRIGGER_LOW = 8,
};
constexpr unsigned int IRQ_TRIGGER_MASK = 0xf;

// Reserves cnt consecutive numbers (irq >= 0: exactly from irq) and
// returns the first, or -EINVAL, -EEXIST, -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const cpumask *affinity);
// Returns the numbers to defaults and frees them; out-of-range is ignored.
void irq_free_descs(unsigned int from, unsigned int cnt);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_handler_data(unsigned int irq, void *data);
void *irq_get_handler_data(unsigned int irq);
// Waits until the line's handlers have finished.
void synchronize_irq(unsigned int irq);

inline unsigned int irqd_get_trigger_type(const irq_data *d) {
  return d->state_use_accessors & IRQ_TRIGGER_MASK;
}
inline void irqd_set_trigger_type(irq_data *d, unsigned int type) {
  d->state_use_accessors = (d->state_use_accessors & ~IRQ_TRIGGER_MASK) | (type & IRQ_TRIGGER_MASK);
}
inline unsigned int irq_get_trigger_type(unsigned int irq) {
  irq_data *d = irq_get_irq_data(irq);
  return d ? irqd_get_trigger_type(d) : 0;
}

// Host tests: every number free again.
void irqdesc_standin_reset();

}  // namespace varnu
