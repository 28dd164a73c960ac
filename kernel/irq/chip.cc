// Chips and flow handlers: the generic chip-level operations, the setters
// with which controller drivers configure a number, and the flow handlers
// that order mask, acknowledge, unmask and end-of-interrupt around the
// actions.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/kallsyms.h>
#include <mips/smp.h>
#include <varnu/percpu.h>
#include <varnu/smp.h>

#include "internals.h"

namespace varnu {

namespace {

unsigned int noop_ret(irq_data *) { return 0; }
void noop(irq_data *) {}

// The acknowledge of no_irq_chip: an interrupt on a number nobody set up.
void ack_bad(irq_data *data) {
  irq_desc *desc = irq_data_to_desc(data);
  print_irq_desc(data->irq, desc);
  ack_bad_irq(data->irq);
}

irqreturn_t bad_chained_irq(int irq, void *) {
  // The static flag limits the warning to the first call across all chained lines; every call
  // still returns IRQ_UNHANDLED.
  static bool warned;
  if (!warned) {
    warned = true;
    WARN(true, "Chained irq %d should not call an action\n", irq);
  }
  return IRQ_UNHANDLED;
}

void print_symbol_line(const void *p) {
  char buf[128];
  // The buffer is emptied first so that a null pointer prints an empty line and no stale stack
  // bytes.
  buf[0] = 0;
  if (p) sprint_symbol_no_offset(buf, reinterpret_cast<unsigned long>(p));
  printk("%s\n", buf);
}

void count_and_clear_replay(irq_desc *desc) { desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING); }

bool oneshot_pending(irq_desc *desc) { return desc->threads_oneshot != 0; }

// Unmask after the actions of a level or fast-EOI line: not when disabled,
// not when already unmasked, not while a oneshot thread still runs.
void cond_unmask_irq(irq_desc *desc) {
  if (!irqd_test(desc, IRQ_ST_DISABLED) && irqd_test(desc, IRQ_ST_MASKED) && !oneshot_pending(desc))
    unmask_irq(desc);
}

void cond_unmask_eoi_irq(irq_desc *desc, irq_chip *chip) {
  // Outside oneshot mode the fasteoi handler never masked the line, so only the EOI is sent. In
  // oneshot mode, EOI and unmask go together when nothing holds the line; otherwise the line stays
  // masked, and the EOI is sent now unless the chip has IRQCHIP_EOI_THREAD, in which case
  // unmask_threaded_irq sends it.
  if (!(desc->istate & IRQS_ONESHOT_MODE)) {
    chip->irq_eoi(&desc->irq_data);
    return;
  }
  if (!irqd_test(desc, IRQ_ST_DISABLED) && irqd_test(desc, IRQ_ST_MASKED) && !oneshot_pending(desc)) {
    chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
  } else if (!(chip->flags & IRQCHIP_EOI_THREAD)) {
    chip->irq_eoi(&desc->irq_data);
  }
}

}  // namespace

// irq_set_chip puts this chip in place when it is given no chip. Having no mask or unmask, it
// leaves the masked flag untouched in mask_irq and unmask_irq, and __irq_do_set_handler refuses
// any real handler on it.
irq_chip no_irq_chip = {
    .parent_device = nullptr,
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_NO_SET_WAKE,
};

irq_chip dummy_irq_chip = {
    .parent_device = nullptr,
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_NO_SET_WAKE,
};

// Installed as the action of chained lines so that the checks for a non-null action pass; its
// handler only warns.
irqaction chained_action = {.handler = bad_chained_irq};

irqreturn_t no_action(int, void *) { return IRQ_UNHANDLED; }

// --- Chip-level operations --------------------------------------------------

int irq_startup(irq_desc *desc, bool resend) {
  // Clears the disabled state and depth first. A chip with its own irq_startup is taken to leave
  // the line unmasked; without one, irq_enable does the work. With resend, check_irq_resend runs
  // last.
  int ret = 0;
  irqd_clear(desc, IRQ_ST_DISABLED);
  desc->depth = 0;
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_startup) {
    ret = static_cast<int>(chip->irq_startup(&desc->irq_data));
    irqd_clear(desc, IRQ_ST_MASKED);
  } else {
    irq_enable(desc);
  }
  if (resend) check_irq_resend(desc);
  return ret;
}

void irq_shutdown(irq_desc *desc) {
  // Depth 1 matches one outstanding disable. The first of shutdown, disable or mask that the chip
  // has is used, and the line is recorded as masked even when the chip has none of them.
  irqd_set(desc, IRQ_ST_DISABLED);
  desc->depth = 1;
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_shutdown)
    chip->irq_shutdown(&desc->irq_data);
  else if (chip->irq_disable)
    chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask)
    chip->irq_mask(&desc->irq_data);
  irqd_set(desc, IRQ_ST_MASKED);
}

void irq_enable(irq_desc *desc) {
  // Enable is preferred over unmask; the masked flag is cleared whether or not either callback
  // exists.
  irqd_clear(desc, IRQ_ST_DISABLED);
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_enable)
    chip->irq_enable(&desc->irq_data);
  else if (chip->irq_unmask)
    chip->irq_unmask(&desc->irq_data);
  irqd_clear(desc, IRQ_ST_MASKED);
}

void irq_disable(irq_desc *desc) {
  // The disabled flag is always set, but a chip without irq_disable is masked only under
  // IRQ_EAGER_DISABLE. Otherwise the line stays live, and the level, edge and fasteoi handlers
  // mark it pending and mask it when the next interrupt finds the flag.
  irqd_set(desc, IRQ_ST_DISABLED);
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_disable) {
    chip->irq_disable(&desc->irq_data);
    irqd_set(desc, IRQ_ST_MASKED);
  } else if (irq_settings(desc, IRQ_EAGER_DISABLE) && chip->irq_mask) {
    chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQ_ST_MASKED);
  }
}

void irq_percpu_enable(irq_desc *desc, unsigned int cpu) {
  // Per-CPU lines leave the shared disabled and masked flags alone; when the percpu_enabled bitmap
  // exists, this CPU's bit records the state.
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_enable)
    chip->irq_enable(&desc->irq_data);
  else if (chip->irq_unmask)
    chip->irq_unmask(&desc->irq_data);
  if (desc->percpu_enabled) set_bit(cpu, desc->percpu_enabled->bits);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu) {
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_disable)
    chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask)
    chip->irq_mask(&desc->irq_data);
  if (desc->percpu_enabled) clear_bit(cpu, desc->percpu_enabled->bits);
}

void mask_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  // The masked flag follows the hardware only when the chip has the callback; without irq_mask the
  // line keeps whatever state it had.
  if (chip->irq_mask) {
    chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQ_ST_MASKED);
  }
}

void unmask_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_unmask) {
    chip->irq_unmask(&desc->irq_data);
    irqd_clear(desc, IRQ_ST_MASKED);
  }
}

void unmask_threaded_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  // For chips with IRQCHIP_EOI_THREAD, this sends the EOI that cond_unmask_eoi_irq held back, then
  // unmasks.
  if ((chip->flags & IRQCHIP_EOI_THREAD) && chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
  unmask_irq(desc);
}

void mask_ack_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  // A combined mask-and-ack callback is preferred. The line is marked masked in every case.
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
  } else {
    if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  }
  irqd_set(desc, IRQ_ST_MASKED);
}

int __irq_set_trigger(irq_desc *desc, unsigned long flags) {
  irq_chip *chip = desc->irq_data.chip;
  if (!chip || !chip->irq_set_type) return 0;
  bool unmask = false;
  // Chips flagged IRQCHIP_TYPE_MASKED are masked around the change and are unmasked afterwards
  // only if the line is not disabled. That unmask runs even when the chip rejected the type.
  if (chip->flags & IRQCHIP_TYPE_MASKED) {
    if (!irqd_test(desc, IRQ_ST_MASKED)) mask_irq(desc);
    if (!irqd_test(desc, IRQ_ST_DISABLED)) unmask = true;
  }
  const unsigned type = static_cast<unsigned>(flags) & IRQ_TRIGGER_MASK;
  int ret = chip->irq_set_type(&desc->irq_data, type);
  switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
      // OK and OK_DONE copy the requested type into the state word, and OK_NOCOPY leaves the word
      // as it stands. The status word's trigger and level bits are then rebuilt from it, so a type
      // with any IRQ_TRIGGER_LEVEL_MASK bit sets both IRQ_LEVEL and IRQ_ST_LEVEL.
      irqd_word(desc) = (irqd_word(desc) & ~IRQ_TRIGGER_MASK) | type;
      [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
      const unsigned cur = irqd_word(desc) & IRQ_TRIGGER_MASK;
      desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_TRIGGER_MASK) | cur;
      desc->status_use_accessors &= ~IRQ_LEVEL;
      irqd_clear(desc, IRQ_ST_LEVEL);
      if (cur & IRQ_TRIGGER_LEVEL_MASK) {
        desc->status_use_accessors |= IRQ_LEVEL;
        irqd_set(desc, IRQ_ST_LEVEL);
      }
      ret = 0;
      break;
    }
    // Any other result is logged together with the callback's symbol and is returned unchanged.
    default: {
      char buf[128];
      buf[0] = 0;
      sprint_symbol_no_offset(buf, reinterpret_cast<unsigned long>(chip->irq_set_type));
      pr_err("genirq: Setting trigger mode %lu for irq %u failed (%s)\n", flags & IRQ_TRIGGER_MASK,
             desc->irq_data.irq, buf);
    }
  }
  if (unmask) unmask_irq(desc);
  return ret;
}

void irq_cpu_online() {
  // Walks every allocated number under that number's own lock. Chips with IRQCHIP_ONOFFLINE are
  // told only about lines that are not disabled.
  for (unsigned irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
    irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irq_chip *chip = desc->irq_data.chip;
    if (chip && chip->irq_cpu_online &&
        (!(chip->flags & IRQCHIP_ONOFFLINE) || !irqd_test(desc, IRQ_ST_DISABLED)))
      chip->irq_cpu_online(&desc->irq_data);
    spin_unlock_irqrestore(&desc->lock, flags);
  }
}

void irq_cpu_offline() {
  for (unsigned irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
    irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irq_chip *chip = desc->irq_data.chip;
    if (chip && chip->irq_cpu_offline &&
        (!(chip->flags & IRQCHIP_ONOFFLINE) || !irqd_test(desc, IRQ_ST_DISABLED)))
      chip->irq_cpu_offline(&desc->irq_data);
    spin_unlock_irqrestore(&desc->lock, flags);
  }
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg) {
  if (!data->chip || !data->chip->irq_compose_msi_msg) return -ENOSYS;
  data->chip->irq_compose_msi_msg(data, msg);
  return 0;
}

// No controller of this platform sits behind a device with runtime power
// management (every chip's parent device is null), so these only check.
int irq_chip_pm_get(irq_data *data) {
  WARN_ON_ONCE(data->chip && data->chip->parent_device);
  return 0;
}

int irq_chip_pm_put(irq_data *data) {
  WARN_ON_ONCE(data->chip && data->chip->parent_device);
  return 0;
}

// --- Setters ------------------------------------------------------------------

int irq_set_chip(unsigned int irq, irq_chip *chip) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  // A null chip is replaced by no_irq_chip, and irq_mark_irq runs after the lock is released.
  desc->irq_data.chip = chip ? chip : &no_irq_chip;
  irq_put_desc_unlock(desc, flags);
  irq_mark_irq(irq);
  return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  int ret = __irq_set_trigger(desc, type);
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  desc->irq_common_data.handler_data = data;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_chip_data(unsigned int irq, void *data) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  desc->irq_data.chip_data = data;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq_base + irq_offset, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  // No message-signalled interrupts exist on this platform and the
  // record has no layout here, so its own number is not written.
  desc->irq_common_data.msi_desc = entry;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_msi_desc(unsigned int irq, msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

void irq_modify_status(unsigned int irq, unsigned int clr, unsigned int set) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return;
  // Only bits inside IRQF_MODIFY_MASK can change. The state word's no-balance, per-CPU,
  // move-in-task, level and trigger bits are then wiped and rebuilt from the status word, so
  // removing IRQ_LEVEL here also drops IRQ_ST_LEVEL.
  desc->status_use_accessors = (desc->status_use_accessors & ~(clr & IRQF_MODIFY_MASK)) | (set & IRQF_MODIFY_MASK);
  const unsigned s = desc->status_use_accessors;
  unsigned st = irqd_word(desc) & ~(IRQ_ST_NO_BALANCE | IRQ_ST_PER_CPU | IRQ_ST_MOVE_IN_TASK | IRQ_ST_LEVEL |
                                    IRQ_TRIGGER_MASK);
  if (s & IRQ_NOBALANCE) st |= IRQ_ST_NO_BALANCE;
  if (s & IRQ_PER_CPU) st |= IRQ_ST_PER_CPU;
  if (s & IRQ_MOVE_IN_TASK) st |= IRQ_ST_MOVE_IN_TASK;
  if (s & IRQ_LEVEL) st |= IRQ_ST_LEVEL;
  st |= s & IRQ_TRIGGER_MASK;
  irqd_word(desc) = st;
  irq_put_desc_unlock(desc, flags);
}

void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name) {
  // A null handler means handle_bad_irq. A real handler on a line that still uses no_irq_chip is
  // refused with a warning, and nothing changes.
  if (!handle) {
    handle = handle_bad_irq;
  } else if (desc->irq_data.chip == &no_irq_chip) {
    WARN(true, "Trying to install type control for IRQ%d\n", desc->irq_data.irq);
    return;
  }
  if (handle == handle_bad_irq) {
    // Installing handle_bad_irq silences the line: it is masked and acknowledged if a real chip is
    // present, marked disabled with depth 1, and a chained line also loses its action.
    if (desc->irq_data.chip != &no_irq_chip) mask_ack_irq(desc);
    irqd_set(desc, IRQ_ST_DISABLED);
    if (is_chained) desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handle;
  desc->name = name;
  if (handle != handle_bad_irq && is_chained) {
    // Reapplies the recorded trigger type, then stores the handler again after the chip's set_type
    // has run. The line is then closed to probing, requests and threads, given chained_action, and
    // started with resend.
    const unsigned type = irqd_word(desc) & IRQ_TRIGGER_MASK;
    if (type != IRQ_TRIGGER_NONE) {
      __irq_set_trigger(desc, type);
      desc->handle_irq = handle;
    }
    desc->status_use_accessors |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->action = &chained_action;
    irq_startup(desc, true);
  }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
  if (!desc) return;
  __irq_do_set_handler(desc, handle, is_chained, name);
  irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle, const char *name) {
  // The chip is set first, under a separate lock, so that __irq_do_set_handler checks the new chip
  // against no_irq_chip.
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
  if (!desc) return;
  __irq_do_set_handler(desc, handle, 1, nullptr);
  desc->irq_common_data.handler_data = data;
  irq_put_desc_busunlock(desc, flags);
}

// --- Flow handlers --------------------------------------------------------------

bool irq_may_run(irq_desc *desc) {
  // Fast path: the line is neither in progress nor armed for wakeup. Otherwise irq_pm_check_wakeup
  // may claim the interrupt, and without IRQS_POLLING the run already in progress is left alone.
  if (!irqd_test(desc, IRQ_ST_INPROGRESS | IRQ_ST_WAKEUP_ARMED)) return true;
  if (irq_pm_check_wakeup(desc)) return false;
  if (!(desc->istate & IRQS_POLLING)) return false;
  // Being polled by the misrouted-interrupt poller on another CPU: wait
  // for it.
  do {
    spin_unlock(&desc->lock);
    while (irqd_irq_inprogress(&desc->irq_data)) cpu_relax();
    spin_lock(&desc->lock);
  } while (irqd_irq_inprogress(&desc->irq_data));
  // After the wait, the interrupt runs only if the line is not disabled and still has an action.
  return !irqd_test(desc, IRQ_ST_DISABLED) && desc->action;
}

void handle_simple_irq(irq_desc *desc) {
  // Runs the actions with no chip calls at all; a line that is disabled or has no action is only
  // marked pending.
  spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  count_and_clear_replay(desc);
  if (unlikely(!desc->action || irqd_test(desc, IRQ_ST_DISABLED))) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  handle_irq_event(desc);
out:
  spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc) {
  spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  count_and_clear_replay(desc);
  if (unlikely(!desc->action || irqd_test(desc, IRQ_ST_DISABLED))) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  // The in-progress flag is set and cleared here around __handle_irq_event_percpu, which runs with
  // the lock dropped. This interrupt is not counted, and the returned flags are discarded.
  desc->istate &= ~IRQS_PENDING;
  irqd_set(desc, IRQ_ST_INPROGRESS);
  spin_unlock(&desc->lock);
  {
    unsigned int flags = 0;
    __handle_irq_event_percpu(desc, &flags);
  }
  spin_lock(&desc->lock);
  irqd_clear(desc, IRQ_ST_INPROGRESS);
out:
  spin_unlock(&desc->lock);
}

void handle_level_irq(irq_desc *desc) {
  spin_lock(&desc->lock);
  // Masked and acknowledged before anything else, so a level that is still asserted cannot fire
  // again while the actions run. If the actions do not run, the line stays masked.
  mask_ack_irq(desc);
  if (!irq_may_run(desc)) goto out;
  count_and_clear_replay(desc);
  if (unlikely(!desc->action || irqd_test(desc, IRQ_ST_DISABLED))) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  handle_irq_event(desc);
  cond_unmask_irq(desc);
out:
  spin_unlock(&desc->lock);
}

void handle_edge_irq(irq_desc *desc) {
  spin_lock(&desc->lock);
  // When the actions cannot run now, the edge is kept: the line is marked pending and is masked
  // and acknowledged.
  count_and_clear_replay(desc);
  if (!irq_may_run(desc) || irqd_test(desc, IRQ_ST_DISABLED) || !desc->action) {
    desc->istate |= IRQS_PENDING;
    mask_ack_irq(desc);
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  desc->irq_data.chip->irq_ack(&desc->irq_data);
  // A round stops with the line masked if the action was removed. Otherwise it unmasks a line that
  // a pending edge masked, then runs the actions again. For example, an edge that irq_may_run
  // turns away during the first round sets IRQS_PENDING; this loop then runs a second round,
  // repeating while IRQS_PENDING is set and the line is not disabled.
  do {
    if (unlikely(!desc->action)) {
      mask_irq(desc);
      goto out;
    }
    if (unlikely(desc->istate & IRQS_PENDING)) {
      if (!irqd_test(desc, IRQ_ST_DISABLED) && irqd_test(desc, IRQ_ST_MASKED)) unmask_irq(desc);
    }
    handle_irq_event(desc);
  } while ((desc->istate & IRQS_PENDING) && !irqd_test(desc, IRQ_ST_DISABLED));
out:
  spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  count_and_clear_replay(desc);
  if (unlikely(!desc->action || irqd_test(desc, IRQ_ST_DISABLED))) {
    desc->istate |= IRQS_PENDING;
    mask_irq(desc);
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  // In oneshot mode the line is masked before the actions, so it stays quiet until
  // cond_unmask_eoi_irq or unmask_threaded_irq reopens it.
  if (desc->istate & IRQS_ONESHOT_MODE) mask_irq(desc);
  handle_irq_event(desc);
  cond_unmask_eoi_irq(desc, chip);
  spin_unlock(&desc->lock);
  return;
out:
  // Every early exit, including a refusal by irq_may_run, still sends the EOI unless the chip has
  // IRQCHIP_EOI_ONLY_HANDLED.
  if (!(chip->flags & IRQCHIP_EOI_ONLY_HANDLED)) chip->irq_eoi(&desc->irq_data);
  spin_unlock(&desc->lock);
}

void handle_percpu_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  // No lock and no disabled or in-progress checks. Acknowledge and EOI are sent only if the chip
  // has them.
  kstat_incr_irqs_this_cpu(desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  handle_irq_event_percpu(desc);
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(irq_desc *desc) {
  irq_chip *chip = desc->irq_data.chip;
  irqaction *action = desc->action;
  const unsigned irq = desc->irq_data.irq;
  kstat_incr_irqs_this_cpu(desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  if (likely(action)) {
    action->handler(static_cast<int>(irq), raw_cpu_ptr(action->percpu_dev_id));
  } else {
    // With no action, the line is disabled on this CPU if its bit showed it enabled. The static
    // flag limits the report to once across all CPUs.
    const unsigned cpu = raw_smp_processor_id();
    const bool enabled = desc->percpu_enabled && test_bit(cpu, desc->percpu_enabled->bits);
    if (enabled) irq_percpu_disable(desc, cpu);
    static bool reported;
    if (!reported) {
      reported = true;
      pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
    }
  }
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  // The thread function runs in the caller's context with the lock released, between setting and
  // clearing the in-progress flag. Unless noirqdebug is set, note_interrupt sees its result.
  spin_lock_irq(&desc->lock);
  count_and_clear_replay(desc);
  irqaction *action = desc->action;
  if (unlikely(!action || irqd_test(desc, IRQ_ST_DISABLED))) {
    desc->istate |= IRQS_PENDING;
    spin_unlock_irq(&desc->lock);
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  irqd_set(desc, IRQ_ST_INPROGRESS);
  spin_unlock_irq(&desc->lock);
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  if (!noirqdebug) note_interrupt(desc, ret);
  spin_lock_irq(&desc->lock);
  irqd_clear(desc, IRQ_ST_INPROGRESS);
  spin_unlock_irq(&desc->lock);
}

void handle_bad_irq(irq_desc *desc) {
  const unsigned irq = desc->irq_data.irq;
  print_irq_desc(irq, desc);
  kstat_incr_irqs_this_cpu(desc);
  ack_bad_irq(irq);
}

void print_irq_desc(unsigned int irq, irq_desc *desc) {
  printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", static_cast<int>(irq),
         static_cast<void *>(desc), static_cast<int>(desc->depth), static_cast<int>(desc->irq_count),
         static_cast<int>(desc->irqs_unhandled));
  printk("->handle_irq():  %p, ", reinterpret_cast<void *>(desc->handle_irq));
  print_symbol_line(reinterpret_cast<void *>(desc->handle_irq));
  printk("->irq_data.chip(): %p, ", static_cast<void *>(desc->irq_data.chip));
  print_symbol_line(desc->irq_data.chip);
  printk("->action(): %p\n", static_cast<void *>(desc->action));
  if (desc->action) {
    printk("->action->handler(): %p, ", reinterpret_cast<void *>(desc->action->handler));
    print_symbol_line(reinterpret_cast<void *>(desc->action->handler));
  }
  struct flag_name {
    bool core;
    unsigned bit;
    const char *name;
  };
  // The core field picks the word that is tested: istate for the IRQS_ flags, status_use_accessors
  // for the others. Each set bit prints one line.
  static constexpr flag_name names[] = {
      {false, IRQ_LEVEL, "IRQ_LEVEL"},           {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
      {false, IRQ_NOPROBE, "IRQ_NOPROBE"},       {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
      {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},     {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
      {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
      {true, IRQS_WAITING, "IRQS_WAITING"},       {true, IRQS_PENDING, "IRQS_PENDING"},
  };
  for (const flag_name &f : names)
    if ((f.core ? desc->istate : desc->status_use_accessors) & f.bit) printk("%14s set\n", f.name);
}

}  // namespace varnu
