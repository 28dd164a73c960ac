// The line-discipline registry and a terminal's discipline: the numbered
// classes, the per-terminal instance, references for the users of a
// discipline, changing it, halting it at hangup and releasing it at the
// final close.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/tty.h>

namespace varnu {

namespace {

// Guards the registry table and every class's refcount; it is taken with interrupts saved, so the
// registry can be used from any context.
DEFINE_SPINLOCK(tty_ldiscs_lock);
// Indexed by discipline number; a null slot means no class is registered under that number.
line_discipline_ops *tty_ldiscs[NR_LDISCS];

// Returns -EINVAL for an empty slot and -EAGAIN when the owning module cannot be pinned. On
// success it takes both a refcount and a module reference, which the caller must release with
// put_ldops. The number is not range-checked here.
line_discipline_ops *get_ldops(int disc) {
  unsigned long flags;
  line_discipline_ops *ldops, *ret;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  ret = ERR_PTR<line_discipline_ops>(-EINVAL);
  ldops = tty_ldiscs[disc];
  if (ldops) {
    ret = ERR_PTR<line_discipline_ops>(-EAGAIN);
    if (try_module_get(ldops->owner)) {
      ldops->refcount++;
      ret = ldops;
    }
  }
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ret;
}

// Undoes get_ldops: it drops the refcount and the module reference together under the registry
// lock.
void put_ldops(line_discipline_ops *ldops) {
  unsigned long flags;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  ldops->refcount--;
  module_put(ldops->owner);
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return ERR_PTR<tty_ldisc>(-EINVAL);
  line_discipline_ops *ldops = get_ldops(disc);
  if (IS_ERR(ldops)) {
    // On any lookup error it asks for a module named from the number (3 gives "tty-ldisc-3") and
    // retries once; the second error is returned unchanged.
    __request_module(true, "tty-ldisc-%d", disc);
    ldops = get_ldops(disc);
    if (IS_ERR(ldops)) return ERR_CAST<tty_ldisc>(ldops);
  }
  // On success the instance carries the class reference and belongs to the caller until
  // tty_ldisc_put.
  tty_ldisc *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
  if (!ld) {
    put_ldops(ldops);
    return ERR_PTR<tty_ldisc>(-ENOMEM);
  }
  ld->ops = ldops;
  ld->tty = tty;
  return ld;
}

// A null instance only warns, once, and nothing is released.
void tty_ldisc_put(tty_ldisc *ld) {
  if (WARN_ON_ONCE(!ld)) return;
  put_ldops(ld->ops);
  kfree(ld);
}

// The discipline number in the settings; the discipline's private data and
// room belong to the instance that goes.
void tty_set_termios_ldisc(tty_struct *tty, int disc) {
  // c_line is written under the settings lock so that readers see consistent termios; the private
  // data and room are reset outside it.
  down_write(&tty->termios_rwsem);
  tty->termios_.c_line = static_cast<u8>(disc);
  up_write(&tty->termios_rwsem);
  tty->disc_data = nullptr;
  tty->receive_room = 0;
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld) {
  // TTY_LDISC_OPEN records a successful open; it is cleared again when the open callback fails, so
  // the flag never stays set for an instance that did not open.
  WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
  if (ld->ops->open) {
    int ret = ld->ops->open(tty);
    if (ret) clear_bit(TTY_LDISC_OPEN, &tty->flags);
    return ret;
  }
  return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld) {
  WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
  clear_bit(TTY_LDISC_OPEN, &tty->flags);
  if (ld->ops->close) ld->ops->close(tty);
}

// After a failed change: the old discipline again, else N_TTY.
void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old) {
  // Gets a fresh instance of the old number; the caller keeps and releases the old instance. If
  // getting or opening fails it falls back to N_TTY and panics if that fails too, so on return the
  // terminal always has an open discipline.
  tty_ldisc *ld = tty_ldisc_get(tty, old->ops->num);
  if (!WARN_ON(IS_ERR(ld))) {
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, old->ops->num);
    if (tty_ldisc_open(tty, ld) == 0) return;
    tty_ldisc_put(ld);
  }
  ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld)) panic("n_tty: get");
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, N_TTY);
  int r = tty_ldisc_open(tty, ld);
  if (r < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty), r);
}

void tty_ldisc_kill(tty_struct *tty) {
  if (!tty->ldisc) return;
  tty_ldisc_close(tty, tty->ldisc);
  tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

// Restores the driver's initial settings and derives both stored speeds from them.
void tty_reset_termios(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  tty->termios_ = tty->driver->init_termios;
  tty->termios_.c_ispeed = tty_termios_input_baud_rate(&tty->termios_);
  tty->termios_.c_ospeed = tty_termios_baud_rate(&tty->termios_);
  up_write(&tty->termios_rwsem);
}

// The halted flag is set only after the write lock is held, and unlock_one clears it before
// releasing the lock.
void lock_one(tty_struct *tty) {
  ldsem_down_write(&tty->ldisc_sem, LDSEM_NO_TIMEOUT);
  set_bit(TTY_LDISC_HALTED, &tty->flags);
}
void unlock_one(tty_struct *tty) {
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  ldsem_up_write(&tty->ldisc_sem);
}

}  // namespace

// Stores the class, stamps its number and starts its refcount at zero, whatever the slot held
// before.
int tty_register_ldisc(int disc, line_discipline_ops *new_ldisc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return 0;
}

// Refuses with -EBUSY while any get_ldops reference is outstanding; an empty slot still returns 0.
int tty_unregister_ldisc(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&tty_ldiscs_lock, flags);
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
    ret = -EBUSY;
  else
    tty_ldiscs[disc] = nullptr;
  spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ret;
}

// Blocks until no writer holds the lock. The read lock stays held only when a discipline is
// returned, and that must be paired with tty_ldisc_deref; a null result has already released it.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty) {
  ldsem_down_read(&tty->ldisc_sem, LDSEM_NO_TIMEOUT);
  tty_ldisc *ld = tty->ldisc;
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

// Never blocks: returns null when the trylock fails, for example while a writer holds or waits, or
// when the terminal has no discipline.
tty_ldisc *tty_ldisc_ref(tty_struct *tty) {
  tty_ldisc *ld = nullptr;
  if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
    ld = tty->ldisc;
    if (!ld) ldsem_up_read(&tty->ldisc_sem);
  }
  return ld;
}

void tty_ldisc_deref(tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

// Waits at most timeout jiffies and returns -EBUSY when it times out.
int tty_ldisc_lock(tty_struct *tty, unsigned long timeout) {
  if (!ldsem_down_write(&tty->ldisc_sem, static_cast<long>(timeout))) return -EBUSY;
  set_bit(TTY_LDISC_HALTED, &tty->flags);
  return 0;
}

void tty_ldisc_unlock(tty_struct *tty) {
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  ldsem_up_write(&tty->ldisc_sem);
}

// The buffer is flushed even when no reference is obtained; a null discipline is then passed.
void tty_ldisc_flush(tty_struct *tty) {
  tty_ldisc *ld = tty_ldisc_ref(tty);
  tty_buffer_flush(tty, ld);
  if (ld) tty_ldisc_deref(ld);
}

int tty_set_ldisc(tty_struct *tty, int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  // The new instance, and any module load for it, comes before any lock is taken.
  tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
  if (IS_ERR(new_ldisc)) return static_cast<int>(PTR_ERR(new_ldisc));

  tty_lock(tty);
  // The terminal lock comes first, then the discipline write lock, waiting at most five seconds.
  int retval = tty_ldisc_lock(tty, 5 * HZ);
  if (retval) goto err;

  if (!tty->ldisc) {
    retval = -EIO;
    goto out;
  }
  // Nothing changes when the discipline is already in force.
  if (tty->ldisc->ops->num == disc) goto out;
  if (test_bit(TTY_HUPPED, &tty->flags)) {
    retval = -EIO;
    goto out;
  }
  {
    tty_ldisc *old_ldisc = tty->ldisc;
    // The old instance is closed before the new one opens, because opening warns if TTY_LDISC_OPEN
    // is still set.
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    // retval stays negative and is returned even though the restore leaves a working discipline.
    if (retval < 0) {
      tty_ldisc_put(new_ldisc);
      tty_ldisc_restore(tty, old_ldisc);
    }
    // The driver hears only of a real change. A failed open that restores the old number makes no
    // call; a fallback from another number to N_TTY does.
    if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
      down_read(&tty->termios_rwsem);
      tty->ops->set_ldisc(tty);
      up_read(&tty->termios_rwsem);
    }
    // The old instance is the spare now.
    new_ldisc = old_ldisc;
  }
out:
  tty_ldisc_unlock(tty);
  // Input that arrived while the discipline was halted.
  if (tty->port) tty_buffer_restart_work(tty->port);
err:
  // Releases whichever instance ended up unused: the unopened new one on the early paths, the old
  // one after a change.
  tty_ldisc_put(new_ldisc);
  tty_unlock(tty);
  return retval;
}

// Replaces the discipline without trying to restore the old one. If a class other than N_TTY fails
// to open, the terminal is left without a discipline; if N_TTY fails, the unopened instance stays,
// with a warning.
int tty_ldisc_reinit(tty_struct *tty, int disc) {
  tty_ldisc *ld = tty_ldisc_get(tty, disc);
  if (IS_ERR(ld)) return static_cast<int>(PTR_ERR(ld));
  if (tty->ldisc) {
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
  }
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) {
    if (!WARN_ON_ONCE(disc == N_TTY)) {
      tty_ldisc_put(tty->ldisc);
      tty->ldisc = nullptr;
    }
  }
  return retval;
}

void tty_ldisc_hangup(tty_struct *tty, bool reinit) {
  tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
    if (ld->ops->hangup) ld->ops->hangup(tty);
    tty_ldisc_deref(ld);
  }
  // These wakes come before the unbounded wait for the write lock, so readers and writers sleeping
  // on the terminal can run and notice the hangup.
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLOUT}));
  __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLIN}));

  tty_ldisc_lock(tty, LDSEM_NO_TIMEOUT);
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) tty_reset_termios(tty);
  if (tty->ldisc) {
    if (reinit) {
      // Tries the configured number first and then N_TTY; the warning fires only when both fail.
      if (tty_ldisc_reinit(tty, tty->termios_.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
        WARN_ON(1);
    } else {
      tty_ldisc_kill(tty);
    }
  }
  tty_ldisc_unlock(tty);
}

// If the linked terminal's open fails, the first terminal is closed again, so neither is left
// open.
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty) {
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) return retval;
  if (o_tty) {
    retval = tty_ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      tty_ldisc_close(tty, tty->ldisc);
      return retval;
    }
  }
  return 0;
}

void tty_ldisc_release(tty_struct *tty) {
  tty_struct *o_tty = tty->link;
  // Both semaphores, the lower address first.
  if (o_tty == tty) {
    WARN_ON_ONCE(1);
    o_tty = nullptr;
  }
  if (!o_tty) {
    lock_one(tty);
  } else if (tty < o_tty) {
    lock_one(tty);
    lock_one(o_tty);
  } else {
    lock_one(o_tty);
    lock_one(tty);
  }
  tty_ldisc_kill(tty);
  if (o_tty) tty_ldisc_kill(o_tty);
  if (o_tty) unlock_one(o_tty);
  unlock_one(tty);
}

// The instance is only attached here; it is opened later by tty_ldisc_setup.
int tty_ldisc_init(tty_struct *tty) {
  tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld)) return static_cast<int>(PTR_ERR(ld));
  tty->ldisc = ld;
  return 0;
}

// Drops the instance without closing it.
void tty_ldisc_deinit(tty_struct *tty) {
  if (tty->ldisc) tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

// /proc/tty/ldiscs: one line per registered class.
namespace {

// Positions run from 0 to NR_LDISCS-1, and the position pointer itself serves as the element.
void *tty_ldiscs_seq_start(seq_file *, loff_t *pos) { return *pos < NR_LDISCS ? pos : nullptr; }
void *tty_ldiscs_seq_next(seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos < NR_LDISCS ? pos : nullptr;
}
void tty_ldiscs_seq_stop(seq_file *, void *) {}
int tty_ldiscs_seq_show(seq_file *m, void *v) {
  int i = static_cast<int>(*static_cast<loff_t *>(v));
  line_discipline_ops *ldops = get_ldops(i);
  if (IS_ERR(ldops)) return 0;
  seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
  put_ldops(ldops);
  return 0;
}

const seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

}  // namespace

int proc_tty_ldiscs_open(inode *, file *f) { return seq_open(f, &tty_ldiscs_seq_ops); }

const file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_ldiscs_open,
    .release = seq_release,
};

}  // namespace varnu
