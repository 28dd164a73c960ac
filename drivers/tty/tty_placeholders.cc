// PLACEHOLDER definitions of what the terminal core calls of its
// neighbours that are not built yet.  Each is weak and goes when its owner
// lands: the terminal settings (speed decoding, driver flush, waiting for
// output to drain), the terminal file operations (read, write, poll,
// ioctl, asynchronous notification, wakeups, the hung-up file
// operations), the controlling terminal and hangup (setting and clearing
// a session's terminal, hangup, SAK) and the virtual terminals (/dev/tty0
// and their devices).
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/tty.h>

#include "tty_internal.h"

namespace varnu {

// ---- PLACEHOLDER (terminal settings) ----------------------------------------

namespace {
const speed_t baud_table[] = {0,      50,      75,      110,     134,     150,     200,     300,
                              600,    1200,    1800,    2400,    4800,    9600,    19200,   38400,
                              57600,  115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

speed_t decode_baud(u32 cbaud, speed_t custom) {
  if (cbaud == BOTHER) return custom;
  if (cbaud & CBAUDEX) return baud_table[15 + (cbaud & 0xf)];
  return baud_table[cbaud & 0xf];
}
}  // namespace

__weak speed_t tty_termios_baud_rate(const termios *t) { return decode_baud(t->c_cflag & CBAUD, t->c_ospeed); }

__weak speed_t tty_termios_input_baud_rate(const termios *t) {
  u32 cbaud = (t->c_cflag >> IBSHIFT) & CBAUD;
  if (cbaud == 0) return tty_termios_baud_rate(t);
  return decode_baud(cbaud, t->c_ispeed);
}

__weak void tty_driver_flush_buffer(tty_struct *tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

__weak void tty_wait_until_sent(tty_struct *tty, long timeout) {
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, static_cast<int>(timeout));
}

// ---- PLACEHOLDER (terminal file operations) ---------------------------------

__weak void tty_wakeup(tty_struct *tty) {
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLOUT}));
}

__weak ssize_t tty_read(file *f, char __user *buf, size_t count, loff_t *) {
  tty_struct *tty = file_tty(f);
  if (test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return 0;
  ssize_t n = ld->ops->read ? ld->ops->read(tty, f, reinterpret_cast<unsigned char __user *>(buf), count) : -EIO;
  tty_ldisc_deref(ld);
  return n;
}

__weak ssize_t tty_write(file *f, const char __user *buf, size_t count, loff_t *) {
  tty_struct *tty = file_tty(f);
  if (test_bit(TTY_IO_ERROR, &tty->flags) || !tty->ops->write) return -EIO;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  ssize_t written = 0;
  if (!ld->ops->write) {
    written = -EIO;
  } else {
    unsigned char chunk[256];
    mutex_lock(&tty->atomic_write_lock);
    while (static_cast<size_t>(written) < count) {
      size_t n = count - static_cast<size_t>(written);
      if (n > sizeof(chunk)) n = sizeof(chunk);
      if (copy_from_user(chunk, buf + written, n)) {
        if (!written) written = -EFAULT;
        break;
      }
      ssize_t r = ld->ops->write(tty, f, chunk, n);
      if (r <= 0) {
        if (!written) written = r;
        break;
      }
      written += r;
    }
    mutex_unlock(&tty->atomic_write_lock);
  }
  tty_ldisc_deref(ld);
  return written;
}

__weak ssize_t redirected_tty_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  return tty_write(f, buf, count, ppos);
}

__weak unsigned int tty_poll(file *, poll_table_struct *) { return POLLIN | POLLOUT; }
__weak long tty_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }
__weak int tty_fasync(int, file *, int) { return 0; }
__weak ssize_t hung_up_tty_read(file *, char __user *, size_t, loff_t *) { return 0; }
__weak ssize_t hung_up_tty_write(file *, const char __user *, size_t, loff_t *) { return -EIO; }
__weak unsigned int hung_up_tty_poll(file *, poll_table_struct *) {
  return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
__weak long hung_up_tty_ioctl(file *, unsigned int, unsigned long) { return -EIO; }
__weak long hung_up_tty_compat_ioctl(file *, unsigned int, unsigned long) { return -EIO; }
__weak int hung_up_tty_fasync(int, file *, int) { return -ENOTTY; }

// ---- PLACEHOLDER (controlling terminal, job control, hangup and SAK) --------

__weak void tty_hangup(tty_struct *) {}
__weak void do_tty_hangup(work_item *) {}
__weak void do_SAK_work(work_item *) {}

// The caller's session takes the terminal (caller holds its signal lock).
__weak void __proc_set_tty(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  put_pid(tty->session);
  put_pid(tty->pgrp);
  tty->pgrp = get_pid(task_pgrp(current));
  tty->session = get_pid(task_session(current));
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  tty_kref_put(current->signal->tty);
  current->signal->tty = tty_kref_get(tty);
}

// Every process of the session loses its controlling terminal.
__weak void session_clear_tty(pid *session) {
  if (!session) return;
  do_each_pid_task(
      session, PIDTYPE_SID,
      [](task_struct *p, void *) {
        unsigned long flags;
        spin_lock_irqsave(&p->sighand->siglock, flags);
        tty_struct *tty = p->signal->tty;
        p->signal->tty = nullptr;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
        tty_kref_put(tty);
        return true;
      },
      nullptr);
}

// ---- PLACEHOLDER (virtual terminals) ----------------------------------------

// No virtual terminals: /dev/tty0 has no driver.
__weak tty_driver *console_driver = nullptr;
__weak int fg_console = 0;
__weak int vty_init(const file_operations *) { return 0; }

}  // namespace varnu
