// Installing and removing actions, handler threads, and control of an
// installed line: enable/disable depth, affinity, wake-up, chip line state.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/kthread.h>
#include <varnu/printk.h>
#include <varnu/devres.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <mips/smp.h>
#include <varnu/percpu.h>
#include <varnu/smp.h>

#include "internals.h"

namespace varnu {

// Set only by the "threadirqs" boot parameter. When true, irq_setup_forced_threading moves
// eligible handlers into threads, and irq_thread runs actions marked IRQ_THREAD_FORCED through
// irq_forced_thread_fn.
bool force_irqthreads;

// Any use of the parameter turns forced threading on. The argument text is ignored and 0 is
// returned.
int __init setup_forced_irqthreads(char *) {
  force_irqthreads = true;
  return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// Used as the primary for requests that have only a thread function, and for forced threading. It
// does no work in hard-irq context and returns IRQ_WAKE_THREAD for the action's thread.
// __setup_irq rejects this handler without ONESHOT unless the chip is flagged IRQCHIP_ONESHOT_OK.
irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

namespace {

// Installed by __setup_irq as the primary on nested lines, where only thread_fn is expected to
// run. Reaching it therefore warns and reports the interrupt as unhandled.
irqreturn_t irq_nested_primary_handler(int irq, void *) {
  WARN(true, "Primary handler called for nested irq %d\n", irq);
  return IRQ_UNHANDLED;
}

// Primary handler of the secondary action built by irq_setup_forced_threading. Only its thread,
// woken through irq_wake_secondary, is expected to run, so a hard-irq call warns.
// irq_finalize_oneshot returns early for actions carrying this handler.
irqreturn_t irq_forced_secondary_handler(int irq, void *) {
  WARN(true, "Secondary action handler called for irq %d\n", irq);
  return IRQ_UNHANDLED;
}

// --- Synchronisation ---------------------------------------------------------

bool __synchronize_hardirq(irq_desc *desc) {
  // Spins without the lock until the in-progress flag clears, then rechecks under desc->lock. A
  // handler that started between the spin and the check is caught, and the outer loop repeats
  // until the locked check sees the flag clear. Always returns true.
  bool inprogress;
  do {
    while (irqd_irq_inprogress(&desc->irq_data)) cpu_relax();
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    inprogress = irqd_irq_inprogress(&desc->irq_data);
    spin_unlock_irqrestore(&desc->lock, flags);
  } while (inprogress);
  return true;
}

// --- Handler threads ------------------------------------------------------------

void wake_threads_waitq(irq_desc *desc) {
  // Each finished thread pass drops threads_active. The pass that brings it to zero wakes everyone
  // in synchronize_irq sleeping on wait_for_threads.
  if (atomic_dec_and_test(&desc->threads_active)) wake_up_all(&desc->wait_for_threads);
}

// A oneshot line is unmasked once every thread that its interrupt woke has
// finished; never while the primary still runs on another CPU.
void irq_finalize_oneshot(irq_desc *desc, irqaction *action) {
  // Only lines in oneshot mode have thread bits to release. The forced secondary is skipped: it is
  // allocated zeroed and never given a thread_mask.
  if (!(desc->istate & IRQS_ONESHOT_MODE) || action->handler == irq_forced_secondary_handler) return;
  // Lock order is bus lock, then desc->lock. Both are dropped before cpu_relax, so the running
  // primary can take desc->lock and finish before the next try.
  for (;;) {
    chip_bus_lock(desc);
    spin_lock_irq(&desc->lock);
    if (!irqd_irq_inprogress(&desc->irq_data)) break;
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
    cpu_relax();
  }
  // If IRQ_THREAD_RUN is set again, the interrupt fired while this thread ran and the thread will
  // make another pass. Its bit stays in threads_oneshot, and the line stays masked until that pass
  // ends.
  if (!test_bit(IRQ_THREAD_RUN, &action->thread_flags)) {
    // The line is unmasked only when no thread bits remain, it is not disabled, and it is masked
    // now. Example: shared oneshot actions with masks 0b01 and 0b10 are both woken, giving 0b11.
    // The first to finish leaves 0b10, so the line stays masked; the second leaves 0 and unmasks
    // it.
    desc->threads_oneshot &= ~action->thread_mask;
    if (!desc->threads_oneshot && !irqd_test(desc, IRQ_ST_DISABLED) && irqd_test(desc, IRQ_ST_MASKED))
      unmask_threaded_irq(desc);
  }
  spin_unlock_irq(&desc->lock);
  chip_bus_sync_unlock(desc);
}

void irq_thread_check_affinity(irq_desc *desc, irqaction *action) {
  // Works only when IRQ_THREAD_AFFINITY was set by setup_irq_thread or irq_set_thread_affinity.
  // The flag is cleared atomically, so a change requested meanwhile sets it again and is applied
  // on the next pass.
  if (!test_and_clear_bit(IRQ_THREAD_AFFINITY, &action->thread_flags)) return;
  // The mask is copied under desc->lock into a local. This lets set_cpus_allowed_ptr on the
  // current thread run without holding the spinlock.
  cpumask mask;
  spin_lock_irq(&desc->lock);
  cpumask_copy(&mask, &desc->irq_common_data.affinity);
  spin_unlock_irq(&desc->lock);
  set_cpus_allowed_ptr(current, &mask);
}

// Runs thread_fn first and only then releases this action's oneshot bit. The line therefore stays
// masked for the whole run of thread_fn.
irqreturn_t irq_thread_fn(irq_desc *desc, irqaction *action) {
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  irq_finalize_oneshot(desc, action);
  return ret;
}

// Same as irq_thread_fn, but bottom halves are disabled on this CPU around both the handler and
// the oneshot release.
irqreturn_t irq_forced_thread_fn(irq_desc *desc, irqaction *action) {
  local_bh_disable();
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  irq_finalize_oneshot(desc, action);
  local_bh_enable();
  return ret;
}

// Sleeps until woken with work (true) or asked to stop (false).
bool irq_wait_for_interrupt(irqaction *action) {
  set_current_state(TASK_INTERRUPTIBLE);
  for (;;) {
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      return false;
    }
    if (test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags)) {
      __set_current_state(TASK_RUNNING);
      return true;
    }
    schedule();
    set_current_state(TASK_INTERRUPTIBLE);
  }
}

// Called when a thread function returns IRQ_WAKE_THREAD. Only irq_setup_forced_threading creates a
// secondary. A missing one warns once, through a static flag shared by all lines.
void irq_wake_secondary(irq_desc *desc, irqaction *action) {
  irqaction *secondary = action->secondary;
  if (!secondary) {
    static bool warned;
    if (!warned) {
      warned = true;
      WARN(true, "irq %u: no secondary action to wake\n", action->irq);
    }
    return;
  }
  spin_lock_irq(&desc->lock);
  __irq_wake_thread(desc, secondary);
  spin_unlock_irq(&desc->lock);
}

// Body of every handler thread; data is the irqaction passed to kthread_create by
// setup_irq_thread. handler_fn is chosen once, at thread start, from force_irqthreads and the
// action's forced flag.
int irq_thread(void *data) {
  irqaction *action = static_cast<irqaction *>(data);
  irq_desc *desc = irq_to_desc(action->irq);
  irqreturn_t (*handler_fn)(irq_desc *, irqaction *) =
      (force_irqthreads && test_bit(IRQ_THREAD_FORCED, &action->thread_flags)) ? irq_forced_thread_fn
                                                                                : irq_thread_fn;
  // PLACEHOLDER (task work, tasks issue): the exit hook that cleans up a
  // thread dying while active is registered here once task work exists.
  irq_thread_check_affinity(desc, action);
  // Each pass applies any pending affinity change, runs the handler, and counts IRQ_SERVED results
  // in threads_handled. It forwards IRQ_WAKE_THREAD to the secondary, then drops threads_active
  // via wake_threads_waitq. The loop ends only when kthread_stop is called.
  while (irq_wait_for_interrupt(action)) {
    irq_thread_check_affinity(desc, action);
    irqreturn_t ret = handler_fn(desc, action);
    if (ret == IRQ_SERVED)
      atomic_inc(&desc->threads_handled);
    else if (ret == IRQ_WAKE_THREAD)
      irq_wake_secondary(desc, action);
    wake_threads_waitq(desc);
  }
  return 0;
}

// Creates the thread without starting it; __setup_irq wakes it only after the action is linked.
// Both threads use SCHED_FIFO, the primary at priority 50 and the secondary at 49.
int setup_irq_thread(irqaction *action, unsigned int irq, bool secondary) {
  task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
                             : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
  if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
  const sched_param param = {secondary ? 49 : 50};
  sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
  // The extra task reference stored in action->thread is paired with put_task_struct in
  // stop_thread.
  get_task_struct(t);
  action->thread = t;
  // Makes the new thread apply the line's affinity on its first run, through
  // irq_thread_check_affinity.
  set_bit(IRQ_THREAD_AFFINITY, &action->thread_flags);
  return 0;
}

// Accepts a null action or one without a thread, so error paths can call it on any state. Clearing
// the pointer makes a second call do nothing.
void stop_thread(irqaction *action) {
  if (!action || !action->thread) return;
  kthread_stop(action->thread);
  put_task_struct(action->thread);
  action->thread = nullptr;
}

// Actions are left unchanged when forcing is off, or when they are NO_THREAD, per-CPU or already
// ONESHOT. Otherwise the original primary becomes the thread function and the default primary only
// wakes it. ONESHOT is added so the line stays masked until that thread finishes.
int irq_setup_forced_threading(irqaction *new_action) {
  if (!force_irqthreads) return 0;
  if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT)) return 0;
  new_action->flags |= IRQ_REQ_ONESHOT;
  // When both a real primary and a thread_fn were given, the original thread_fn moves to a zeroed
  // secondary action with a thread of its own. On failure __setup_irq frees it; otherwise
  // __free_irq does.
  if (new_action->handler != irq_default_primary_handler && new_action->thread_fn) {
    irqaction *sec = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!sec) return -ENOMEM;
    sec->handler = irq_forced_secondary_handler;
    sec->thread_fn = new_action->thread_fn;
    sec->dev_id = new_action->dev_id;
    sec->irq = new_action->irq;
    sec->name = new_action->name;
    new_action->secondary = sec;
  }
  set_bit(IRQ_THREAD_FORCED, &new_action->thread_flags);
  new_action->thread_fn = new_action->handler;
  new_action->handler = irq_default_primary_handler;
  return 0;
}

// Called by setup_locked with the bus lock held. It settles the trigger and creates the threads.
// Under desc->lock it checks sharing, assigns a oneshot bit, configures the line for a first
// action, and links the action at the tail. It then wakes the threads. Failures stop the threads
// and free the secondary, but the action itself is the caller's to free.
int __setup_irq(unsigned int irq, irq_desc *desc, irqaction *new_action) {
  if (!desc) return -EINVAL;
  if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
  // (Modules do not exist yet: the owner reference always succeeds.)
  new_action->irq = irq;
  // An action with no trigger bits takes the line's current trigger. Shared actions are then
  // compared on concrete trigger values.
  if (!(new_action->flags & IRQ_TRIGGER_MASK)) new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

  int ret = 0;
  // Nested lines need a thread_fn and get no thread of their own (see the check below). Lines with
  // IRQ_NOTHREAD skip forced threading.
  if (irq_settings(desc, IRQ_NESTED)) {
    if (!new_action->thread_fn) return -EINVAL;
    new_action->handler = irq_nested_primary_handler;
  } else if (!irq_settings(desc, IRQ_NOTHREAD)) {
    ret = irq_setup_forced_threading(new_action);
    if (ret) return ret;
  }

  // Threads are created before desc->lock is taken. If the secondary's thread fails, the jump to
  // out_thread also stops the primary's.
  if (new_action->thread_fn && !irq_settings(desc, IRQ_NESTED)) {
    ret = setup_irq_thread(new_action, irq, false);
    if (ret) goto out_free_secondary;
    if (new_action->secondary) {
      ret = setup_irq_thread(new_action->secondary, irq, true);
      if (ret) goto out_thread;
    }
  }

  // On chips flagged IRQCHIP_ONESHOT_OK the ONESHOT request is dropped. Such an action gets no
  // thread_mask, and the line is not put into oneshot mode.
  if (irq_chip_flag(desc, IRQCHIP_ONESHOT_OK)) new_action->flags &= ~IRQ_REQ_ONESHOT;

  {
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irqaction *old = desc->action;
    irqaction **old_ptr = &desc->action;
    unsigned long thread_mask = 0;
    // True when an action is already installed. It decides whether the line is configured from
    // scratch or only joined.
    const bool shared = old != nullptr;
    if (old) {
      // Joining requires both the first installed action and the new one to be SHARED, with equal
      // trigger, ONESHOT and PERCPU bits. Every later action passed the same check when it joined.
      // IRQ_REQ_PROBE_SHARED requests fail without the error message.
      if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
          ((old->flags ^ new_action->flags) &
           (static_cast<unsigned long>(IRQ_TRIGGER_MASK) | IRQ_REQ_ONESHOT | IRQ_REQ_PERCPU))) {
        if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
          pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", static_cast<int>(irq),
                 static_cast<unsigned>(new_action->flags), new_action->name, static_cast<unsigned>(old->flags),
                 old->name);
        ret = -EBUSY;
        goto out_unlock;
      }
      // Walks to the tail so the new action is appended, ORing together every thread_mask bit
      // already in use.
      do {
        thread_mask |= old->thread_mask;
        old_ptr = &old->next;
        old = *old_ptr;
      } while (old);
    }

    if (new_action->flags & IRQ_REQ_ONESHOT) {
      // A oneshot action takes the lowest free bit. Example: bits in use 0b0101 give ffz = 1, so
      // the new mask is 0b0010. When every bit is taken (~0UL), no further oneshot sharer fits and
      // -EBUSY is returned.
      if (thread_mask == ~0UL) {
        ret = -EBUSY;
        goto out_unlock;
      }
      new_action->thread_mask = 1UL << ffz(thread_mask);
    } else if (new_action->handler == irq_default_primary_handler && !irq_chip_flag(desc, IRQCHIP_ONESHOT_OK)) {
      pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", static_cast<int>(irq));
      ret = -EINVAL;
      goto out_unlock;
    }

    // Only the first action configures the line. If setting the trigger fails, the chip resources
    // requested just before are released again.
    if (!shared) {
      irq_chip *chip = desc->irq_data.chip;
      if (chip->irq_request_resources) {
        ret = chip->irq_request_resources(&desc->irq_data);
        if (ret) {
          pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
                 static_cast<int>(irq), chip->name);
          goto out_unlock;
        }
      }
      // The wait queue is set up here, before any thread of this line exists to wake waiters on
      // it.
      init_waitqueue_head(&desc->wait_for_threads);
      if (new_action->flags & IRQ_TRIGGER_MASK) {
        ret = __irq_set_trigger(desc, new_action->flags & IRQ_TRIGGER_MASK);
        if (ret) {
          if (chip->irq_release_resources) chip->irq_release_resources(&desc->irq_data);
          goto out_unlock;
        }
      }
      // Clears state a previous user of the line may have left behind.
      desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MODE | IRQS_WAITING);
      irqd_clear(desc, IRQ_ST_INPROGRESS);
      if (new_action->flags & IRQ_REQ_PERCPU) {
        irqd_set(desc, IRQ_ST_PER_CPU);
        desc->status_use_accessors |= IRQ_PER_CPU;
      }
      if (new_action->flags & IRQ_REQ_ONESHOT) desc->istate |= IRQS_ONESHOT_MODE;
      // Lines marked IRQ_NOAUTOEN stay off with depth 1. A single enable_irq then starts them:
      // __enable_irq takes depth from 1 to 0.
      if (!irq_settings(desc, IRQ_NOAUTOEN))
        irq_startup(desc, true);
      else
        desc->depth = 1;
      if (new_action->flags & IRQ_REQ_NOBALANCING) {
        desc->status_use_accessors |= IRQ_NOBALANCE;
        irqd_set(desc, IRQ_ST_NO_BALANCE);
      }
      cpumask scratch;
      // scratch only receives the mask computed by setup_affinity.
      setup_affinity(desc, &scratch);
    } else if (new_action->flags & IRQ_TRIGGER_MASK) {
      // A sharer asking for another trigger only gets a warning; the line keeps its current
      // trigger.
      const unsigned nmsk = static_cast<unsigned>(new_action->flags) & IRQ_TRIGGER_MASK;
      const unsigned omsk = irqd_get_trigger_type(&desc->irq_data);
      if (nmsk != omsk)
        pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", static_cast<int>(irq), omsk, nmsk);
    }

    *old_ptr = new_action;
    // The action is now linked and visible to the line's flow handler.
    irq_pm_install_action(desc, new_action);
    // Spurious-interrupt counts restart for the new set of actions.
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    // A line turned off as spurious gets one more chance when a new sharer arrives: the flag is
    // cleared and the line enabled once.
    if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
      desc->istate &= ~IRQS_SPURIOUS_OFF;
      __enable_irq(desc);
    }
    spin_unlock_irqrestore(&desc->lock, flags);

    // Threads start only after the action is linked and the lock is dropped.
    if (new_action->thread) wake_up_process(new_action->thread);
    if (new_action->secondary && new_action->secondary->thread) wake_up_process(new_action->secondary->thread);
    // (The /proc/irq entries come with the proc filesystem.)
    new_action->dir = nullptr;
    return 0;

  out_unlock:
    spin_unlock_irqrestore(&desc->lock, flags);
  }
// Also reached by falling through from out_unlock, so failures under the lock stop both threads
// too.
out_thread:
  stop_thread(new_action);
  stop_thread(new_action->secondary);
// The secondary pointer is cleared, so a caller's kfree(action->secondary) receives null.
out_free_secondary:
  kfree(new_action->secondary);
  new_action->secondary = nullptr;
  return ret;
}

// Unlinks the first action whose dev_id matches. If it was the last, the line is shut down.
// Outside the locks it waits for running handlers and threads, stops the threads, frees the
// secondary and drops the chip pm reference taken by setup_locked. It returns the action for the
// caller to free, or null when none matched.
irqaction *__free_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", static_cast<int>(irq));
  if (!desc) return nullptr;
  chip_bus_lock(desc);
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  irqaction **action_ptr = &desc->action;
  irqaction *action;
  // Should several actions share a dev_id, only the first found is removed.
  for (;;) {
    action = *action_ptr;
    if (!action) {
      WARN(true, "Trying to free already-free IRQ %d\n", static_cast<int>(irq));
      spin_unlock_irqrestore(&desc->lock, flags);
      chip_bus_sync_unlock(desc);
      return nullptr;
    }
    if (action->dev_id == dev_id) break;
    action_ptr = &action->next;
  }
  *action_ptr = action->next;
  irq_pm_remove_action(desc, action);
  // With no action left, EAGER_DISABLE is cleared, the line shut down and the chip's resources
  // released.
  if (!desc->action) {
    desc->status_use_accessors &= ~IRQ_EAGER_DISABLE;
    irq_shutdown(desc);
    if (desc->irq_data.chip->irq_release_resources) desc->irq_data.chip->irq_release_resources(&desc->irq_data);
  }
  // A leftover affinity hint is warned about once, through a static flag for all lines, then
  // cleared.
  if (desc->affinity_hint) {
    static bool warned;
    if (!warned) {
      warned = true;
      WARN(true, "irq %u: affinity hint still set on free\n", irq);
    }
    desc->affinity_hint = nullptr;
  }
  spin_unlock_irqrestore(&desc->lock, flags);
  chip_bus_sync_unlock(desc);
  // Waits for running hard-irq and thread handlers before the threads are stopped. No handler or
  // thread is still using the action when it is handed back.
  synchronize_irq(irq);
  stop_thread(action);
  if (action->secondary) {
    stop_thread(action->secondary);
    kfree(action->secondary);
    action->secondary = nullptr;
  }
  irq_chip_pm_put(&desc->irq_data);
  return action;
}

// A per-CPU line holds a single action, matched by its per-CPU cookie. Freeing is refused while
// any CPU still has the line enabled. free_percpu_irq holds the bus lock around this call;
// remove_percpu_irq does not.
irqaction *__free_percpu_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", static_cast<int>(irq));
  if (!desc) return nullptr;
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  irqaction *action = desc->action;
  if (!action || action->percpu_dev_id != dev_id) {
    WARN(true, "Trying to free already-free IRQ %d\n", static_cast<int>(irq));
    spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
  }
  // When percpu_enabled is null, the still-enabled check is skipped.
  if (desc->percpu_enabled && !cpumask_empty(desc->percpu_enabled)) {
    WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", static_cast<int>(irq),
         static_cast<int>(cpumask_first(desc->percpu_enabled)));
    spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
  }
  desc->action = nullptr;
  spin_unlock_irqrestore(&desc->lock, flags);
  irq_chip_pm_put(&desc->irq_data);
  return action;
}

// Takes a chip runtime-pm reference before setup. It is kept on success, to be dropped by the free
// path, and dropped here on failure.
int setup_locked(unsigned int irq, irq_desc *desc, irqaction *act) {
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) return ret;
  chip_bus_lock(desc);
  ret = __setup_irq(irq, desc, act);
  chip_bus_sync_unlock(desc);
  if (ret) irq_chip_pm_put(&desc->irq_data);
  return ret;
}

}  // namespace

// --- Requests ---------------------------------------------------------------------

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id) {
  // Shared requests need a dev_id, since freeing matches on it. COND_SUSPEND is allowed only on
  // shared lines and never together with NO_SUSPEND.
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
      (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
      ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
    return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || irq_settings(desc, IRQ_NOREQUEST)) return -EINVAL;
  if (irq_is_percpu_cookie(desc)) {
    WARN(true, "irq %u is a per-CPU-cookie line\n", irq);
    return -EINVAL;
  }
  // A thread-only request gets the default primary, which just wakes the thread.
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary_handler;
  }
  irqaction *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = irqflags;
  action->name = devname;
  action->dev_id = dev_id;
  int ret = setup_locked(irq, desc, action);
  // After a failure the secondary pointer is null or already cleared, and kfree accepts null.
  if (ret) {
    kfree(action->secondary);
    kfree(action);
  }
  return ret;
}

// On a nested line the handler is installed as a thread function, and success returns 1. Otherwise
// the result of request_irq is returned, which is why the device-managed variant treats only
// negative values as failure.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_settings(desc, IRQ_NESTED)) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_irq(irq, handler, flags, name, dev_id);
}

// act stays owned by the caller and is not freed on failure.
int setup_irq(unsigned int irq, irqaction *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_is_percpu_cookie(desc)) {
    WARN(true, "irq %u is a per-CPU-cookie line\n", irq);
    return -EINVAL;
  }
  return setup_locked(irq, desc, act);
}

// act is not freed here. A missing descriptor falls through to __free_irq, which returns null.
void remove_irq(unsigned int irq, irqaction *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (desc && irq_is_percpu_cookie(desc)) {
    WARN(true, "irq %u is a per-CPU-cookie line\n", irq);
    return;
  }
  __free_irq(irq, act->dev_id);
}

// A registered affinity notifier is warned about and detached before the action is removed. The
// returned action is freed, or null is passed to kfree when nothing matched.
void free_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  if (irq_is_percpu_cookie(desc)) {
    WARN(true, "irq %u is a per-CPU-cookie line\n", irq);
    return;
  }
  if (desc->affinity_notify) {
    WARN(true, "irq %u: affinity notifier still registered\n", irq);
    desc->affinity_notify = nullptr;
  }
  kfree(__free_irq(irq, dev_id));
}

// The cookie is stored in percpu_dev_id, and flags are fixed to per-CPU and no-suspend. No thread
// is created, since thread_fn stays null.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *dev_id) {
  if (!dev_id) return -EINVAL;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || irq_settings(desc, IRQ_NOREQUEST) || !irq_is_percpu_cookie(desc)) return -EINVAL;
  irqaction *action = static_cast<irqaction *>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
  action->name = devname;
  action->percpu_dev_id = dev_id;
  int ret = setup_locked(irq, desc, action);
  if (ret) kfree(action);
  return ret;
}

int setup_percpu_irq(unsigned int irq, irqaction *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_is_percpu_cookie(desc)) return -EINVAL;
  return setup_locked(irq, desc, act);
}

void free_percpu_irq(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_is_percpu_cookie(desc)) return;
  chip_bus_lock(desc);
  kfree(__free_percpu_irq(irq, dev_id));
  chip_bus_sync_unlock(desc);
}

void remove_percpu_irq(unsigned int irq, irqaction *act) {
  irq_desc *desc = irq_to_desc(irq);
  if (desc && irq_is_percpu_cookie(desc)) __free_percpu_irq(irq, act->percpu_dev_id);
}

// Waits only for hard-irq handlers. It returns true when no handler thread is active either, and
// also when the line does not exist.
bool synchronize_hardirq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return true;
  __synchronize_hardirq(desc);
  return !atomic_read(&desc->threads_active);
}

// Waits for hard-irq handlers, then sleeps until threads_active reaches zero, so it must be called
// from a context that can sleep.
void synchronize_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  __synchronize_hardirq(desc);
  wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// Wakes the thread of the first action matching dev_id; a match without a thread does nothing.
void irq_wake_thread(unsigned int irq, void *dev_id) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  if (irq_is_percpu_cookie(desc)) {
    WARN(true, "irq %u is a per-CPU-cookie line\n", irq);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  for (irqaction *action = desc->action; action; action = action->next) {
    if (action->dev_id == dev_id) {
      if (action->thread) __irq_wake_thread(desc, action);
      break;
    }
  }
  spin_unlock_irqrestore(&desc->lock, flags);
}

// Returns 1 if the line has no action, or if both the request and the first action carry SHARED.
// Trigger and ONESHOT bits are not compared, so __setup_irq may still refuse.
int can_request_irq(unsigned int irq, unsigned long irqflags) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return 0;
  int ok = 0;
  if (!irq_settings(desc, IRQ_NOREQUEST)) {
    irqaction *action = desc->action;
    ok = !action || ((irqflags & action->flags) & IRQ_REQ_SHARED) ? 1 : 0;
  }
  irq_put_desc_unlock(desc, flags);
  return ok;
}

// Device-managed requests: a record of the number and cookie, released
// when the device's driver detaches.
namespace {

// Device resource record; irq and dev_id identify the request for both release and matching.
struct irq_devres {
  unsigned int irq;
  void *dev_id;
};

void devm_irq_release(device *, void *res) {
  irq_devres *r = static_cast<irq_devres *>(res);
  free_irq(r->irq, r->dev_id);
}

// A record matches only when both the number and the cookie are equal.
int devm_irq_match(device *, void *res, void *data) {
  irq_devres *r = static_cast<irq_devres *>(res), *m = static_cast<irq_devres *>(data);
  return r->irq == m->irq && r->dev_id == m->dev_id;
}

}  // namespace

// The record is allocated before the request, so a failed allocation never leaves a line
// installed. It is added to the device only on success.
int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id) {
  irq_devres *dr = static_cast<irq_devres *>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return 0;
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id) {
  irq_devres *dr = static_cast<irq_devres *>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  // rc is 1 on success for nested lines; only negative values are failures, and rc is passed on.
  int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
  if (rc < 0) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return rc;
}

void devm_free_irq(device *dev, unsigned int irq, void *dev_id) {
  irq_devres match = {irq, dev_id};
  // Warns when no matching record was registered, but frees the line in either case.
  WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
  free_irq(irq, dev_id);
}

// --- Enable and disable -------------------------------------------------------------

void __disable_irq(irq_desc *desc) {
  // depth counts nested disables, and only the 0 to 1 step touches the chip. Example: two disables
  // give depth 2; the first enable takes it to 1, the second to 0 and enables the line.
  if (!desc->depth++) irq_disable(desc);
}

// Does not wait for running handlers. It returns -EINVAL when the CHECK_GLOBAL lookup finds no
// usable line.
int disable_irq_nosync(unsigned int irq) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  __disable_irq(desc);
  irq_put_desc_busunlock(desc, flags);
  return 0;
}

// Waits for both hard-irq and thread handlers, only if the disable succeeded.
void disable_irq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) synchronize_irq(irq);
}

// Returns true only when no thread is active after the hard-irq wait. It returns false when the
// disable failed.
bool disable_hardirq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) return synchronize_hardirq(irq);
  return false;
}

// At depth 1 the line is enabled and depth set to 0, unless it is PM-suspended, which is treated
// as unbalanced. At depth 0 it warns. Above 1 it only decrements.
void __enable_irq(irq_desc *desc) {
  switch (desc->depth) {
    case 0:
    err_out:
      WARN(true, "Unbalanced enable for IRQ %d\n", static_cast<int>(desc->irq_data.irq));
      break;
    case 1:
      if (desc->istate & IRQS_PM_SUSPENDED) goto err_out;
      desc->status_use_accessors |= IRQ_NOPROBE;
      irq_enable(desc);
      check_irq_resend(desc);
      desc->depth = 0;
      break;
    default:
      desc->depth--;
  }
}

// A line still on no_irq_chip only logs an error and leaves depth unchanged.
void enable_irq(unsigned int irq) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return;
  if (desc->irq_data.chip == &no_irq_chip)
    pr_err("enable_irq before setup/request_irq: irq %u\n", irq);
  else
    __enable_irq(desc);
  irq_put_desc_busunlock(desc, flags);
}

// A chip without the callback gives -EINVAL. The bus lock is held around the chip call.
int irq_get_irqchip_state(unsigned int irq, int which, bool *state) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  irq_chip *chip = desc->irq_data.chip;
  int err = chip->irq_get_irqchip_state ? chip->irq_get_irqchip_state(&desc->irq_data, which, state) : -EINVAL;
  irq_put_desc_busunlock(desc, flags);
  return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  irq_chip *chip = desc->irq_data.chip;
  int err = chip->irq_set_irqchip_state ? chip->irq_set_irqchip_state(&desc->irq_data, which, val) : -EINVAL;
  irq_put_desc_busunlock(desc, flags);
  return err;
}

// Uses only desc->lock, and a chip without the callback gives -ENOSYS.
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  irq_chip *chip = desc->irq_data.chip;
  int ret = chip->irq_set_vcpu_affinity ? chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info) : -ENOSYS;
  irq_put_desc_unlock(desc, flags);
  return ret;
}

// Acts on the calling CPU. Trigger NONE means the line's current trigger is used, and if that is
// also NONE the trigger is left alone. If setting the trigger fails, it warns and the CPU stays
// disabled.
void enable_percpu_irq(unsigned int irq, unsigned int type) {
  const unsigned cpu = raw_smp_processor_id();
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return;
  type &= IRQ_TRIGGER_MASK;
  if (type == IRQ_TRIGGER_NONE) type = irqd_get_trigger_type(&desc->irq_data);
  if (type != IRQ_TRIGGER_NONE) {
    if (__irq_set_trigger(desc, type)) {
      WARN(true, "failed to set type for IRQ%d\n", static_cast<int>(irq));
      irq_put_desc_unlock(desc, flags);
      return;
    }
  }
  irq_percpu_enable(desc, cpu);
  irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq) {
  const unsigned cpu = raw_smp_processor_id();
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return;
  irq_percpu_disable(desc, cpu);
  irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return false;
  // Reports only the calling CPU's bit.
  bool on = test_bit(raw_smp_processor_id(), desc->percpu_enabled->bits);
  irq_put_desc_unlock(desc, flags);
  return on;
}

// --- Affinity -------------------------------------------------------------------------

namespace {

// A line can be balanced when neither NO_BALANCE nor PER_CPU is set and its chip has
// irq_set_affinity.
bool can_balance(irq_desc *desc) {
  return !irqd_test(desc, IRQ_ST_NO_BALANCE | IRQ_ST_PER_CPU) && desc->irq_data.chip &&
         desc->irq_data.chip->irq_set_affinity;
}

}  // namespace

bool irq_can_set_affinity(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  return desc && can_balance(desc);
}

// Lines with managed affinity are also closed to user changes.
bool irq_can_set_affinity_usr(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  return desc && can_balance(desc) && !irqd_test(desc, IRQ_ST_AFFINITY_MANAGED);
}

// Each thread applies the new mask on its next pass, through irq_thread_check_affinity.
void irq_set_thread_affinity(irq_desc *desc) {
  for (irqaction *action = desc->action; action; action = action->next)
    if (action->thread) set_bit(IRQ_THREAD_AFFINITY, &action->thread_flags);
}

// OK and OK_DONE copy the accepted mask into the line. OK_NOCOPY skips the copy. All three flag
// the threads and return 0; any other result is returned unchanged.
int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force) {
  irq_desc *desc = irq_data_to_desc(data);
  int ret = data->chip->irq_set_affinity(data, mask, force);
  switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
      cpumask_copy(&desc->irq_common_data.affinity, mask);
      [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
      irq_set_thread_affinity(desc);
      ret = 0;
      break;
    default:
      break;
  }
  return ret;
}

// Caller holds desc->lock. AFFINITY_SET is marked even when the chip rejected the mask.
int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force) {
  irq_desc *desc = irq_data_to_desc(data);
  if (!data->chip || !data->chip->irq_set_affinity) return -EINVAL;
  int ret = irq_do_set_affinity(data, mask, force);
  if (irq_affinity_notifier *notify = desc->affinity_notify) {
    // The queued notification holds a reference of its own.  If one is
    // queued already it reports the newest mask anyway: give the extra
    // reference back (the line's own keeps the count above 0).
    kref_get(&notify->kref);
    if (!queue_work_on(WORK_CPU_UNBOUND, system_wq, &notify->work)) kref_put(&notify->kref, notify->release);
  }
  irqd_set(desc, IRQ_ST_AFFINITY_SET);
  return ret;
}

// Takes desc->lock around irq_set_affinity_locked; force is passed through to the chip.
int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
  spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

// The hint is stored under the lock, then applied after unlocking, since __irq_set_affinity takes
// the lock itself. A null hint clears it without changing affinity. It returns 0 whatever the
// affinity result.
int irq_set_affinity_hint(unsigned int irq, const cpumask *m) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  desc->affinity_hint = m;
  irq_put_desc_unlock(desc, flags);
  if (m) __irq_set_affinity(irq, m, false);
  return 0;
}

// Runs from the work queue. It copies the mask under the lock, calls notify without it, then drops
// the reference taken when the work was queued.
void irq_affinity_notify(work_item *work) {
  irq_affinity_notifier *notify = container_of(work, irq_affinity_notifier, work);
  if (irq_desc *desc = irq_to_desc(notify->irq)) {
    cpumask mask;
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    cpumask_copy(&mask, &desc->irq_common_data.affinity);
    spin_unlock_irqrestore(&desc->lock, flags);
    notify->notify(notify, &mask);
  }
  kref_put(&notify->kref, notify->release);
}

// A null notify removes the current one. kref_init gives the line its reference to the new
// notifier, and replacing drops the line's reference to the old one.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier *notify) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (notify) {
    notify->irq = irq;
    kref_init(&notify->kref);
    INIT_WORK(&notify->work, irq_affinity_notify);
  }
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  irq_affinity_notifier *old = desc->affinity_notify;
  desc->affinity_notify = notify;
  spin_unlock_irqrestore(&desc->lock, flags);
  // A notification of the old one still queued keeps it alive until it ran.
  if (old) kref_put(&old->kref, old->release);
  return 0;
}

// A managed or previously set mask is kept while it still meets an online CPU. Otherwise the
// default affinity is used and AFFINITY_SET cleared. The result is ANDed with the online CPUs.
// Example: stored {2,3} with online {0,1,2} gives {2}; stored {3} with CPU 3 offline falls back to
// the default.
int setup_affinity(irq_desc *desc, cpumask *mask) {
  if (!can_balance(desc)) return 0;
  const cpumask *set = &irq_default_affinity;
  if (irqd_test(desc, IRQ_ST_AFFINITY_MANAGED | IRQ_ST_AFFINITY_SET)) {
    if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
      set = &desc->irq_common_data.affinity;
    else
      irqd_clear(desc, IRQ_ST_AFFINITY_SET);
  }
  cpumask_and(mask, cpu_online_mask, set);
  irq_do_set_affinity(&desc->irq_data, mask, false);
  return 0;
}

// Returns 0 whenever the line exists, since setup_affinity always returns 0.
int irq_select_affinity_usr(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  cpumask scratch;
  unsigned long flags;
  spin_lock_irqsave(&desc->lock, flags);
  int ret = setup_affinity(desc, &scratch);
  spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

// --- Wake-up ----------------------------------------------------------------------------

int set_irq_wake_real(unsigned int irq, unsigned int on) {
  // Chips flagged NO_SET_WAKE report success without a call; a chip lacking irq_set_wake gives
  // -ENXIO.
  irq_desc *desc = irq_to_desc(irq);
  if (irq_chip_flag(desc, IRQCHIP_NO_SET_WAKE)) return 0;
  if (desc->irq_data.chip->irq_set_wake) return desc->irq_data.chip->irq_set_wake(&desc->irq_data, on);
  return -ENXIO;
}

// wake_depth counts nested wake enables, and the chip is called only on the 0 to 1 and 1 to 0
// steps. A chip failure restores the old depth. Example: on, on gives depth 2 with one chip call;
// off gives 1; off gives 0 and calls the chip. A further off warns and returns 0.
int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  unsigned long flags;
  irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(irq, on);
      if (ret)
        desc->wake_depth = 0;
      else
        irqd_set(desc, IRQ_ST_WAKEUP);
    }
  } else {
    if (desc->wake_depth == 0) {
      WARN(true, "Unbalanced IRQ %d wake disable\n", static_cast<int>(irq));
    } else if (--desc->wake_depth == 0) {
      ret = set_irq_wake_real(irq, on);
      if (ret)
        desc->wake_depth = 1;
      else
        irqd_clear(desc, IRQ_ST_WAKEUP);
    }
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

}  // namespace varnu
