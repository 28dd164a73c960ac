// The generic interrupt layer: descriptors, chips, flow handlers, domains
// and handler installation.
//
// PLACEHOLDER: the small part of it that the processor's interrupt entry
// and the platform's interrupt controllers need, with the generic names,
// until the interrupt-core issue builds the real layer (threaded handlers,
// shared lines, spurious-interrupt accounting, /proc/irq, affinity
// notifiers are not here; softirqs and irq_work are <varnu/interrupt.h>
// and <varnu/irq_work.h>).  What is here:
//   - 160 static descriptors (numbers 0-159), each with a chip, a flow
//     handler (handle_bad_irq until one is set), one action, a disable
//     depth, an affinity mask and the masked/disabled state;
//   - the flow handlers handle_level_irq and handle_percpu_irq; a line that
//     reaches either without an action is reported through ack_bad_irq;
//   - request_irq/free_irq (one action per line), enable_irq/disable_irq,
//     irq_set_affinity, irq_modify_status, irq_set_chip_and_handler_name;
//   - irq_enter/irq_exit are declared here for the platform code; they
//     live with the softirqs (kernel/softirq.cc, <varnu/hardirq.h>).
#pragma once

#include <varnu/cpumask.h>
#include <varnu/spinlock.h>
#include <varnu/preempt.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned int NR_IRQS = 160;

struct irq_desc;
struct irq_data;
struct irq_domain;
struct irq_domain_ops;

enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1 };
using irq_handler_t = irqreturn_t (*)(int irq, void *dev_id);
using irq_flow_handler_t = void (*)(irq_desc *desc);

// Descriptor status flags (irq_modify_status).
enum : unsigned int {
  IRQ_NOPROBE = 0x400,
};
// request_irq flags.
enum : unsigned long {
  IRQF_PERCPU = 0x400,
};

// preempt_count: the mask of every interrupt context (softirq, hard
// interrupt, NMI); the offsets are in preempt.h.
constexpr int IRQ_CONTEXT_MASK = 0x1fff00;

struct irq_chip {
  const char *name;
  unsigned int (*irq_startup)(irq_data *d);
  void (*irq_enable)(irq_data *d);
  void (*irq_disable)(irq_data *d);
  void (*irq_ack)(irq_data *d);
  void (*irq_mask)(irq_data *d);
  void (*irq_mask_ack)(irq_data *d);
  void (*irq_unmask)(irq_data *d);
  void (*irq_eoi)(irq_data *d);
  int (*irq_set_affinity)(irq_data *d, const cpumask *dest);
};

// irq_data state bits.
enum : unsigned int {
  IRQD_IRQ_DISABLED = 1u << 16,  // disabled by its driver (disable depth > 0)
  IRQD_IRQ_MASKED = 1u << 17,    // masked by the core (flow handler or disable)
};

struct irq_data {
  unsigned int irq;
  unsigned long hwirq;
  unsigned int state_use_accessors;
  irq_chip *chip;
  irq_domain *domain;
  void *chip_data;
  irq_desc *desc;
};

inline bool irqd_irq_disabled(const irq_data *d) { return d->state_use_accessors & IRQD_IRQ_DISABLED; }
inline bool irqd_irq_masked(const irq_data *d) { return d->state_use_accessors & IRQD_IRQ_MASKED; }

struct irqaction {
  irq_handler_t handler;
  void *dev_id;
  const char *name;
  unsigned long flags;
};

struct irq_desc {
  ::varnu::irq_data irq_data;
  irq_flow_handler_t handle_irq;
  irqaction *action;
  irqaction action_slot;        // the storage of the one action
  unsigned int status_use_accessors;
  unsigned int depth;           // disable depth
  unsigned int handled_count;   // actions run (tests and statistics)
  cpumask affinity;
  const char *name;
  spinlock lock;
};

// The descriptor of a number, or null when there is none.
irq_desc *irq_to_desc(unsigned int irq);
irq_data *irq_get_irq_data(unsigned int irq);
// The mask new interrupts get (arch_init_irq sets it).
extern cpumask irq_default_affinity;

// Runs the flow handler of the number's descriptor: 0, or -EINVAL when
// the number has none.
int generic_handle_irq(unsigned int irq);
void handle_level_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_modify_status(unsigned int irq, unsigned int clr, unsigned int set);

// One action per line: -EINVAL for a bad number or no handler, -EBUSY when
// the line has one.  The line is started (enabled) through its chip.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
void free_irq(unsigned int irq, void *dev);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
// Records the mask in the descriptor and tells the chip; -EINVAL when the
// chip cannot move the line.
int irq_set_affinity(unsigned int irq, const cpumask *mask);

// Hard-interrupt context of this CPU.
void irq_enter();
void irq_exit();

// Processor port: a number without a handler.
void ack_bad_irq(unsigned int irq);

// Back to the state after boot (every descriptor empty): host tests.
void irq_placeholder_reset();

}  // namespace varnu

// Domains (they use the records above).
#include <varnu/irqdomain.h>
