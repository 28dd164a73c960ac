// PLACEHOLDER for the generic interrupt layer (interrupt-core issue): see
// <varnu/irq.h> for what it covers and what it leaves out.
#include <asm/thread_info.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/irqdesc_standin.h>
#include <varnu/irqflags.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Zero-filled until ready() sets up each entry on its first lookup.
irq_desc descs[NR_IRQS];

irq_chip *chip_of(irq_desc *desc) { return desc->irq_data.chip; }

void set_state(irq_desc *desc, unsigned bits) { desc->irq_data.state_use_accessors |= bits; }
void clear_state(irq_desc *desc, unsigned bits) { desc->irq_data.state_use_accessors &= ~bits; }

// The masked flag is cleared even when the chip has no unmask callback, or there is no chip.
void unmask_irq(irq_desc *desc) {
  irq_chip *c = chip_of(desc);
  if (c && c->irq_unmask) c->irq_unmask(&desc->irq_data);
  clear_state(desc, IRQD_IRQ_MASKED);
}

// A combined mask-and-ack callback is preferred. Otherwise mask and then ack run separately, each
// only if present. The line is recorded as masked either way.
void mask_ack_irq(irq_desc *desc) {
  irq_chip *c = chip_of(desc);
  if (c && c->irq_mask_ack) {
    c->irq_mask_ack(&desc->irq_data);
  } else {
    if (c && c->irq_mask) c->irq_mask(&desc->irq_data);
    if (c && c->irq_ack) c->irq_ack(&desc->irq_data);
  }
  set_state(desc, IRQD_IRQ_MASKED);
}

// Only the first callback present among startup, enable and unmask is called. The state bits are
// cleared whether or not any of them exists.
void startup_irq(irq_desc *desc) {
  irq_chip *c = chip_of(desc);
  clear_state(desc, IRQD_IRQ_DISABLED);
  if (c && c->irq_startup)
    c->irq_startup(&desc->irq_data);
  else if (c && c->irq_enable)
    c->irq_enable(&desc->irq_data);
  else if (c && c->irq_unmask)
    c->irq_unmask(&desc->irq_data);
  clear_state(desc, IRQD_IRQ_MASKED);
}

// Disable is preferred over mask. The line is recorded as disabled and masked even with no chip.
void shutdown_irq(irq_desc *desc) {
  irq_chip *c = chip_of(desc);
  set_state(desc, IRQD_IRQ_DISABLED);
  if (c && c->irq_disable)
    c->irq_disable(&desc->irq_data);
  else if (c && c->irq_mask)
    c->irq_mask(&desc->irq_data);
  set_state(desc, IRQD_IRQ_MASKED);
}

// Runs the line's action; false when there is none.
bool run_action(irq_desc *desc) {
  irqaction *a = desc->action;
  if (!a) return false;
  // Only the head action runs, and its return value is ignored, so handled_count counts runs, not
  // lines the handler claimed.
  a->handler(static_cast<int>(desc->irq_data.irq), a->dev_id);
  desc->handled_count++;
  return true;
}

// A fresh line is disabled once (depth 1), masked, routed to CPU 0 and handled by handle_bad_irq.
// irq_data.desc pointing at itself is the mark ready() tests.
void init_desc(unsigned irq) {
  irq_desc *d = &descs[irq];
  memset(d, 0, sizeof(*d));
  d->irq_data.irq = irq;
  d->irq_data.hwirq = irq;
  d->irq_data.desc = d;
  d->handle_irq = handle_bad_irq;
  d->depth = 1;
  d->irq_data.state_use_accessors = IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED;
  d->affinity.bits[0] = 1;
}

// Descriptors are set up on first use: a zero-filled descriptor has no
// flow handler and is made ready here.
irq_desc *ready(unsigned irq) {
  // Numbers at or past NR_IRQS have no descriptor: callers get nullptr and turn it into -EINVAL or
  // a no-op.
  if (irq >= NR_IRQS) return nullptr;
  irq_desc *d = &descs[irq];
  if (!d->irq_data.desc) init_desc(irq);
  return d;
}

}  // namespace

cpumask irq_default_affinity = {{1}};

irq_desc *irq_to_desc(unsigned int irq) { return ready(irq); }

irq_data *irq_get_irq_data(unsigned int irq) {
  irq_desc *d = ready(irq);
  return d ? &d->irq_data : nullptr;
}

int generic_handle_irq(unsigned int irq) {
  irq_desc *d = ready(irq);
  if (!d) return -EINVAL;
  d->handle_irq(d);
  return 0;
}

// Masking and acking under the lock before the handler runs keeps a still-asserted level line from
// firing again while its handler runs without the lock.
void handle_level_irq(irq_desc *desc) {
  spin_lock(&desc->lock);
  mask_ack_irq(desc);
  if (irqd_irq_disabled(&desc->irq_data)) {
    // Disabled meanwhile: it stays masked until enabled again.
    spin_unlock(&desc->lock);
    return;
  }
  spin_unlock(&desc->lock);
  // The line is unmasked again only after an action ran and only if no disable happened meanwhile,
  // so a disable_irq during the handler wins.
  if (!run_action(desc)) {
    // Nobody handles it: it stays masked.
    ack_bad_irq(desc->irq_data.irq);
    return;
  }
  spin_lock(&desc->lock);
  if (!irqd_irq_disabled(&desc->irq_data)) unmask_irq(desc);
  spin_unlock(&desc->lock);
}

// There is no lock and no masking here. The EOI is sent even when no action exists, so the chip is
// always told the interrupt is done.
void handle_percpu_irq(irq_desc *desc) {
  irq_chip *c = chip_of(desc);
  if (c && c->irq_ack) c->irq_ack(&desc->irq_data);
  if (!run_action(desc)) ack_bad_irq(desc->irq_data.irq);
  if (c && c->irq_eoi) c->irq_eoi(&desc->irq_data);
}

void handle_bad_irq(irq_desc *desc) { ack_bad_irq(desc->irq_data.irq); }

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle, const char *name) {
  irq_desc *d = ready(irq);
  if (!d) return;
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  d->irq_data.chip = chip;
  // A null handler becomes handle_bad_irq, so generic_handle_irq never calls through a null
  // pointer.
  d->handle_irq = handle ? handle : handle_bad_irq;
  d->name = name;
  spin_unlock_irqrestore(&d->lock, flags);
}

void irq_modify_status(unsigned int irq, unsigned int clr, unsigned int set) {
  irq_desc *d = ready(irq);
  if (!d) return;
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  // clr is applied before set, so a bit named in both ends up set.
  d->status_use_accessors = (d->status_use_accessors & ~clr) | set;
  spin_unlock_irqrestore(&d->lock, flags);
}

// Only one action per line: any second request gets -EBUSY, whatever its dev. The action is kept
// in the descriptor's own action_slot, and the line is started at once with depth 0.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev) {
  irq_desc *d = ready(irq);
  if (!d || !handler) return -EINVAL;
  unsigned long f;
  spin_lock_irqsave(&d->lock, f);
  if (d->action) {
    spin_unlock_irqrestore(&d->lock, f);
    return -EBUSY;
  }
  d->action_slot = {handler, dev, name, flags};
  d->action = &d->action_slot;
  d->depth = 0;
  startup_irq(d);
  spin_unlock_irqrestore(&d->lock, f);
  return 0;
}

void free_irq(unsigned int irq, void *dev) {
  irq_desc *d = ready(irq);
  if (!d) return;
  unsigned long f;
  spin_lock_irqsave(&d->lock, f);
  // Nothing happens unless dev matches the installed action's dev_id.
  if (d->action && d->action->dev_id == dev) {
    shutdown_irq(d);
    d->depth = 1;
    d->action = nullptr;
  }
  spin_unlock_irqrestore(&d->lock, f);
}

void disable_irq(unsigned int irq) {
  irq_desc *d = ready(irq);
  if (!d) return;
  unsigned long f;
  spin_lock_irqsave(&d->lock, f);
  // Disables nest. Only the call that takes depth from 0 to 1 shuts the line down, so two disables
  // and one enable leave it off.
  if (d->depth++ == 0) shutdown_irq(d);
  spin_unlock_irqrestore(&d->lock, f);
}

void enable_irq(unsigned int irq) {
  irq_desc *d = ready(irq);
  if (!d) return;
  unsigned long f;
  spin_lock_irqsave(&d->lock, f);
  // With depth 0 an extra enable is ignored instead of wrapping. The line starts only when depth
  // comes back to 0.
  if (d->depth && --d->depth == 0) startup_irq(d);
  spin_unlock_irqrestore(&d->lock, f);
}

int irq_set_affinity(unsigned int irq, const cpumask *mask) {
  irq_desc *d = ready(irq);
  if (!d) return -EINVAL;
  irq_chip *c = chip_of(d);
  if (!c || !c->irq_set_affinity) return -EINVAL;
  unsigned long f;
  spin_lock_irqsave(&d->lock, f);
  // The new mask is stored before the chip is asked, and it stays stored even if the chip returns
  // an error.
  d->affinity = *mask;
  int ret = c->irq_set_affinity(&d->irq_data, mask);
  spin_unlock_irqrestore(&d->lock, f);
  return ret;
}

// irq_enter and irq_exit: kernel/softirq.cc.

// Set by the "threadirqs" boot option once handler threads exist.
bool force_irqthreads;

void irq_placeholder_reset() {
  for (unsigned i = 0; i < NR_IRQS; i++) init_desc(i);
  irqdesc_standin_reset();
  irq_default_affinity.bits[0] = 1;
}

}  // namespace varnu
