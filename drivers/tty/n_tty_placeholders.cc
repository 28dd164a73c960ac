// PLACEHOLDER definitions of what the N_TTY discipline calls of its
// neighbours that are not built yet.  Each is weak and goes when its owner
// lands: the terminal settings and file operations (write room, queued
// output, single-character output, stopping and starting output, input
// throttling, the discipline's ioctl helper) and the job control of the
// controlling terminal (background checks, the foreground group).
#include <varnu/errno.h>
#include <varnu/n_tty.h>
#include <varnu/pid.h>
#include <varnu/signal.h>

namespace varnu {

// ---- PLACEHOLDER (terminal settings and file operations) --------------------

__weak int tty_write_room(tty_struct *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

__weak int tty_chars_in_buffer(tty_struct *tty) {
  return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

__weak int tty_put_char(tty_struct *tty, unsigned char c) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, c);
  return tty->ops->write(tty, &c, 1);
}

__weak void stop_tty(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  if (!tty->stopped) {
    tty->stopped = 1;
    if (tty->ops->stop) tty->ops->stop(tty);
  }
  spin_unlock_irqrestore(&tty->flow_lock, flags);
}

__weak void start_tty(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  bool started = tty->stopped && !tty->flow_stopped;
  if (started) {
    tty->stopped = 0;
    if (tty->ops->start) tty->ops->start(tty);
  }
  spin_unlock_irqrestore(&tty->flow_lock, flags);
  if (started) tty_wakeup(tty);
}

__weak void tty_unthrottle(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

__weak int tty_throttle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (!test_bit(TTY_THROTTLED, &tty->flags)) {
    if (tty->flow_change != 1) {
      ret = 1;
    } else {
      set_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->throttle) tty->ops->throttle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

__weak int tty_unthrottle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (test_bit(TTY_THROTTLED, &tty->flags)) {
    if (tty->flow_change != 2) {
      ret = 1;
    } else {
      clear_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

// No settings ioctls yet.
__weak int n_tty_ioctl_helper(tty_struct *, file *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

// ---- PLACEHOLDER (controlling terminal and job control) ---------------------

// Every caller passes the background check.
__weak int __tty_check_change(tty_struct *, int) { return 0; }
__weak int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

__weak pid *tty_get_pgrp(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  pid *pgrp = get_pid(tty->pgrp);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return pgrp;
}

}  // namespace varnu
