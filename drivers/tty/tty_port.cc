// Terminal ports: the state of a line that outlives any one open terminal
// (its flip buffer, the terminal open on it, open counts, blocked openers,
// close timing), and the open, close and hangup helpers drivers delegate
// to, supplying a small table of port operations.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timer.h>
#include <varnu/tty.h>

namespace varnu {

namespace {

// Stops the hardware (never a console's); HUPCL drops DTR and RTS.
void tty_port_shutdown(tty_port *port, tty_struct *tty) {
  // Runs under the port mutex and clears the initialized flag first, so the shutdown callback runs
  // once per initialization. DTR and RTS are lowered only when a terminal is passed.
  mutex_lock(&port->mutex_);
  if (!port->console && tty_port_initialized(port)) {
    tty_port_set_initialized(port, false);
    if (tty && C_HUPCL(tty)) tty_port_lower_dtr_rts(port);
    if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
  }
  mutex_unlock(&port->mutex_);
}

// Called by kref_put when the last reference goes. A destruct callback, if present, takes over
// freeing the port; otherwise the port is freed with kfree.
void tty_port_destructor(kref *k) {
  tty_port *port = container_of(k, tty_port, kref);
  // A terminal still points here: keep the port rather than free it under it.
  if (WARN_ON(port->itty)) return;
  if (port->xmit_buf) free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}

// The extra time a line needs to drain after the driver's buffer is empty.
void tty_port_drain_delay(tty_port *port, tty_struct *tty) {
  // Above 1200 bps the wait is HZ*10*drain_delay/bps, with a floor of HZ/10. For example,
  // drain_delay 256 at 9600 bps gives about 0.27*HZ, while at 115200 bps it gives about 0.02*HZ,
  // which is raised to HZ/10. At 1200 bps or below the wait is 2*HZ. The sleep is interruptible,
  // so a signal ends it early.
  unsigned bps = tty_termios_baud_rate(&tty->termios_);
  long timeout;
  if (bps > 1200) {
    timeout = static_cast<long>((HZ * 10 * port->drain_delay) / static_cast<int>(bps));
    if (timeout < HZ / 10) timeout = HZ / 10;
  } else {
    timeout = 2 * HZ;
  }
  schedule_timeout_interruptible(timeout);
}

}  // namespace

void tty_port_init(tty_port *port) {
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  __mutex_init(&port->mutex_, "&port->mutex");
  __mutex_init(&port->buf_mutex, "&port->buf_mutex");
  spin_lock_init(&port->lock);
  // Defaults: a close delay of half a second and a closing wait of thirty seconds. The initial
  // kref belongs to the caller and is dropped through tty_port_put.
  port->close_delay = (50 * HZ) / 100;
  port->closing_wait = (3000 * HZ) / 100;
  kref_init(&port->kref);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index) {
  // An index beyond the driver's table warns and leaves the port unlinked.
  if (WARN_ON(index >= driver->num)) return;
  driver->ports[index] = port;
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent) {
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, parent);
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp) {
  tty_port_link_device(port, driver, index);
  return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty) {
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(tty_port *port) {
  mutex_lock(&port->buf_mutex);
  // Repeated calls keep the existing page; buf_mutex serialises this with freeing.
  if (!port->xmit_buf) port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
  mutex_unlock(&port->buf_mutex);
  return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (port->xmit_buf) {
    free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    port->xmit_buf = nullptr;
  }
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port) {
  // Pending buffer work is cancelled before the buffers it uses are freed.
  tty_buffer_cancel_work(port);
  tty_buffer_free_all(port);
}

void tty_port_put(tty_port *port) {
  if (port) kref_put(&port->kref, tty_port_destructor);
}

tty_struct *tty_port_tty_get(tty_port *port) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // The reference is taken under the lock, so the terminal cannot be swapped between reading and
  // referencing it. The result may be null and must be released with tty_kref_put.
  tty_struct *tty = tty_kref_get(port->tty);
  spin_unlock_irqrestore(&port->lock, flags);
  return tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  tty_struct *old = port->tty;
  port->tty = tty_kref_get(tty);
  spin_unlock_irqrestore(&port->lock, flags);
  // The old terminal's reference is dropped only after the lock is released.
  tty_kref_put(old);
}

int tty_port_carrier_raised(tty_port *port) {
  // Without a carrier callback the carrier counts as raised, so blocking openers do not wait.
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal) {
  tty_struct *tty = tty_port_tty_get(port);
  // With check_clocal set, a terminal using CLOCAL is not hung up.
  if (tty && (!check_clocal || !C_CLOCAL(tty))) tty_hangup(tty);
  tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port *port) {
  tty_struct *tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}

void tty_port_hangup(tty_port *port) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // The count is zeroed and the terminal detached under the lock. The detached reference is kept
  // until after shutdown, so HUPCL can still read the settings.
  port->count = 0;
  tty_struct *tty = port->tty;
  if (tty) set_bit(TTY_IO_ERROR, &tty->flags);
  port->tty = nullptr;
  spin_unlock_irqrestore(&port->lock, flags);
  tty_port_set_active(port, false);
  tty_port_shutdown(port, tty);
  tty_kref_put(tty);
  // Woken openers find the port no longer initialized and give up.
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
}

int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f) {
  if (test_bit(TTY_IO_ERROR, &tty->flags)) {
    tty_port_set_active(port, true);
    return 0;
  }
  if (!f || (f->f_flags & O_NONBLOCK)) {
    // No raised lines at the hang-up speed.
    if (C_BAUD(tty)) tty_port_raise_dtr_rts(port);
    tty_port_set_active(port, true);
    return 0;
  }
  bool do_clocal = C_CLOCAL(tty);
  int retval = 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // While waiting, this opener leaves the open count and is counted as blocked. Afterwards it
  // rejoins the count only if no hangup occurred, because a hangup has already zeroed the count.
  port->count--;
  port->blocked_open++;
  spin_unlock_irqrestore(&port->lock, flags);

  wait_entry wait;
  init_wait_entry(&wait, 0);
  while (true) {
    if (C_BAUD(tty) && tty_port_initialized(port)) tty_port_raise_dtr_rts(port);
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    if (tty_hung_up_p(f) || !tty_port_initialized(port)) {
      // ASYNC_HUP_NOTIFY makes the open fail with -EAGAIN; otherwise -ERESTARTSYS is returned.
      retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (do_clocal || tty_port_carrier_raised(port)) break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    // Hangup and close need the terminal lock meanwhile.
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);

  spin_lock_irqsave(&port->lock, flags);
  if (!tty_hung_up_p(f)) port->count++;
  port->blocked_open--;
  spin_unlock_irqrestore(&port->lock, flags);
  if (retval == 0) tty_port_set_active(port, true);
  return retval;
}

int tty_port_open(tty_port *port, tty_struct *tty, file *f) {
  spin_lock_irq(&port->lock);
  // The count is raised and the terminal attached before activation, and activation runs once per
  // initialization under the mutex.
  ++port->count;
  spin_unlock_irq(&port->lock);
  tty_port_tty_set(port, tty);

  mutex_lock(&port->mutex_);
  if (!tty_port_initialized(port)) {
    clear_bit(TTY_IO_ERROR, &tty->flags);
    if (port->ops && port->ops->activate) {
      // The count stays raised: the close that follows takes it back.
      int retval = port->ops->activate(port, tty);
      if (retval) {
        mutex_unlock(&port->mutex_);
        return retval;
      }
    }
    tty_port_set_initialized(port, true);
  }
  mutex_unlock(&port->mutex_);
  return tty_port_block_til_ready(port, tty, f);
}

int tty_port_close_start(tty_port *port, tty_struct *tty, file *f) {
  if (tty_hung_up_p(f)) return 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // A last terminal close with a different port count forces the port count to 1, so this close
  // becomes the port's last; a negative result is clamped to 0. The function returns 1 only for
  // the last close, after draining.
  if (tty->count == 1 && port->count != 1) {
    printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
           "tty_port_close_start", port->count);
    port->count = 1;
  }
  if (--port->count < 0) {
    printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
           "tty_port_close_start", port->count);
    port->count = 0;
  }
  if (port->count) {
    spin_unlock_irqrestore(&port->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&port->lock, flags);

  tty->closing = 1;
  if (tty_port_initialized(port)) {
    // Output stopped by flow control would never drain.
    if (tty->flow_stopped) tty_driver_flush_buffer(tty);
    // Waits for output to be sent, bounded by closing_wait, unless that wait is disabled.
    if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) tty_wait_until_sent(tty, port->closing_wait);
    if (port->drain_delay) tty_port_drain_delay(port, tty);
  }
  tty_ldisc_flush(tty);
  return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty) {
  tty_ldisc_flush(tty);
  tty->closing = 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // When openers are blocked, the lock is dropped for the close delay, and they are woken
  // afterwards.
  if (port->blocked_open) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    spin_lock_irqsave(&port->lock, flags);
    wake_up_interruptible(&port->open_wait);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  tty_port_set_active(port, false);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *f) {
  if (tty_port_close_start(port, tty, f) == 0) return;
  // Shutdown comes before the terminal is marked in error and before it is detached from the port.
  tty_port_shutdown(port, tty);
  set_bit(TTY_IO_ERROR, &tty->flags);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

}  // namespace varnu
