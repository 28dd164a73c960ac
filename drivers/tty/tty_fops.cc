// The file operations of an open terminal: read and poll through the line
// discipline, write in chunks through the terminal's write buffer, the
// ioctls the terminal answers itself (window size, breaks, modem lines,
// console redirection, discipline choice, exclusive mode...) before the
// driver and the discipline see the rest; the operations a hung-up file
// keeps; and the write lock, wakeup, flow and break helpers drivers and
// disciplines use.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/ioctl.h>
#include <varnu/jiffies.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/uaccess.h>

#include "tty_internal.h"

namespace varnu {

// Guards redirect, the file that /dev/console writes go to after TIOCCONS; a reference to it is
// held while it is set.
DEFINE_SPINLOCK(redirect_lock);
file *redirect = nullptr;

namespace {

// Most writes are fed to the discipline 2048 bytes at a time, and terminals with
// TTY_NO_WRITE_SPLIT take up to 65536 per call. The write buffer is never allocated below 1024
// bytes.
constexpr size_t TTY_WRITE_CHUNK = 2048;
constexpr size_t TTY_WRITE_CHUNK_NOSPLIT = 65536;
constexpr size_t TTY_WRITE_BUF_MIN = 1024;
// Everything poll reports on a hung-up terminal at once: readable, writable, error and hangup, so
// waiters return immediately.
constexpr unsigned HUNG_UP_POLL = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;

// Deprecated-flag warnings are limited to 10 per 5 seconds.
DEFINE_RATELIMIT_STATE(depr_flags_rs, 5 * HZ, 10);

void wake_writers(tty_struct *tty) {
  // Wakes one exclusive waiter on write_wait, passing POLLOUT as the key.
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLOUT}));
}

// Access and modification times move in 8-second steps: a busy terminal
// does not touch its inode at every byte.
void tty_update_time(timespec *t) {
  s64 sec = ktime_get_real_seconds();
  // Stores the time only when the seconds differ above bit 2. Example: stored 100, now 103:
  // 100^103 is 3, masked to 0, so there is no update. Now 104: 100^104 is 12, masked to 8, so it
  // is stored.
  if ((sec ^ t->tv_sec) & ~7LL) t->tv_sec = static_cast<decltype(t->tv_sec)>(sec);
}

// Holds the write lock for the whole call, so data from concurrent writers does not interleave.
// The shared write buffer grows to the chunk size, at least 1024 bytes, and never shrinks.
// Example: 5000 bytes without the no-split flag gives a chunk of 2048, so three passes if the
// discipline takes everything.
ssize_t do_tty_write(ssize_t (*write)(tty_struct *, file *, const unsigned char *, size_t), tty_struct *tty,
                     file *f, const char __user *buf, size_t count) {
  ssize_t ret = tty_write_lock(tty, f->f_flags & O_NONBLOCK);
  if (ret < 0) return ret;

  size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
  if (count < chunk) chunk = count;
  ssize_t written = 0;
  if (static_cast<size_t>(tty->write_cnt) < chunk) {
    size_t size = chunk < TTY_WRITE_BUF_MIN ? TTY_WRITE_BUF_MIN : chunk;
    unsigned char *nb = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
    if (!nb) {
      ret = -ENOMEM;
      goto out;
    }
    kfree(tty->write_buf);
    tty->write_cnt = static_cast<int>(size);
    tty->write_buf = nb;
  }

  for (;;) {
    size_t size = count < chunk ? count : chunk;
    ret = -EFAULT;
    // Each pass copies from buf, which has only advanced by what the discipline accepted, so bytes
    // it did not take are copied again on the next pass.
    if (copy_from_user(tty->write_buf, buf, size)) break;
    ret = write(tty, f, tty->write_buf, size);
    if (ret <= 0) break;
    written += ret;
    buf += ret;
    count -= static_cast<size_t>(ret);
    if (!count) break;
    // A pending signal stops a long write between chunks.
    ret = -ERESTARTSYS;
    if (signal_pending(current)) break;
    cond_resched();
  }
  // Any progress overrides a later error: the caller sees the byte count.
  if (written) {
    inode *ino = file_inode(f);
    if (ino) tty_update_time(&ino->i_mtime);
    ret = written;
  }
out:
  tty_write_unlock(tty);
  return ret;
}

// Pushes one byte into the discipline as if it had been received, with a zero flag byte. Only
// allowed on the caller's controlling terminal unless the caller has CAP_SYS_ADMIN.
int tiocsti(tty_struct *tty, const char __user *p) {
  if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned char ch;
  if (get_user(ch, reinterpret_cast<const unsigned char __user *>(p))) return -EFAULT;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  char mbz = 0;
  tty_ldisc_receive_buf(ld, &ch, &mbz, 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocgwinsz(tty_struct *tty, winsize __user *arg) {
  mutex_lock(&tty->winsize_mutex);
  // Copied under the mutex so a concurrent resize cannot change it halfway.
  winsize ws = tty->winsize_;
  mutex_unlock(&tty->winsize_mutex);
  return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct *tty, const winsize __user *arg) {
  winsize ws;
  if (copy_from_user(&ws, arg, sizeof(ws))) return -EFAULT;
  // A driver's own resize method replaces tty_do_resize.
  if (tty->ops->resize) return tty->ops->resize(tty, &ws);
  return tty_do_resize(tty, &ws);
}

// On /dev/console, whose write is redirected_tty_write, the call ends redirection. On any other
// terminal the file becomes the target, holding a reference, unless a target is already set, which
// gives -EBUSY.
int tioccons(file *f) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (f->f_op->write == redirected_tty_write) {
    // On /dev/console itself: the redirection ends.
    spin_lock(&redirect_lock);
    file *old = redirect;
    redirect = nullptr;
    spin_unlock(&redirect_lock);
    if (old) fput(old);
    return 0;
  }
  spin_lock(&redirect_lock);
  if (redirect) {
    spin_unlock(&redirect_lock);
    return -EBUSY;
  }
  redirect = get_file(f);
  spin_unlock(&redirect_lock);
  return 0;
}

// Any nonzero value sets O_NONBLOCK and zero clears it; the change is made under f_lock.
int fionbio(file *f, const int __user *p) {
  int nonblock;
  if (get_user(nonblock, p)) return -EFAULT;
  spin_lock(&f->f_lock);
  if (nonblock)
    f->f_flags |= O_NONBLOCK;
  else
    f->f_flags &= ~O_NONBLOCK;
  spin_unlock(&f->f_lock);
  return 0;
}

// Reports 0 when there is no foreground group. Through a pty master, real_tty is the slave, so the
// session check is skipped.
int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, int __user *p) {
  // On the terminal itself only its own session may ask.
  if (tty == real_tty && current->signal->tty != real_tty) return -ENOTTY;
  pid *pgrp = tty_get_pgrp(real_tty);
  int ret = put_user(pgrp ? pid_vnr(pgrp) : 0, p);
  put_pid(pgrp);
  return ret;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, int __user *p) {
  if (tty == real_tty && current->signal->tty != real_tty) return -ENOTTY;
  unsigned long flags;
  // The reference is taken under ctrl_lock so the session pid stays valid for pid_vnr after
  // unlocking.
  spin_lock_irqsave(&real_tty->ctrl_lock, flags);
  pid *session = get_pid(real_tty->session);
  spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
  if (!session) return -ENOTTY;
  int ret = put_user(pid_vnr(session), p);
  put_pid(session);
  return ret;
}

int tiocgetd(tty_struct *tty, int __user *p) {
  tty_ldisc *ld = tty_ldisc_ref(tty);
  if (!ld) return -EIO;
  int ret = put_user(ld->ops->num, p);
  tty_ldisc_deref(ld);
  return ret;
}

int tiocsetd(tty_struct *tty, const int __user *p) {
  int disc;
  if (get_user(disc, p)) return -EFAULT;
  return tty_set_ldisc(tty, disc);
}

// Drivers without break_ctl succeed doing nothing, and hardware-break drivers get the duration
// directly. Otherwise the break is held on for duration milliseconds under the write lock, so no
// data is written during it. It is then turned off even if the sleep was cut short, and a pending
// signal turns the result into -EINTR.
int send_break(tty_struct *tty, unsigned int duration) {
  if (!tty->ops->break_ctl) return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return tty->ops->break_ctl(tty, static_cast<int>(duration));
  if (tty_write_lock(tty, 0) < 0) return -EINTR;
  int retval = tty->ops->break_ctl(tty, -1);
  if (!retval) {
    if (!signal_pending(current)) msleep_interruptible(duration);
    retval = tty->ops->break_ctl(tty, 0);
  }
  tty_write_unlock(tty);
  if (signal_pending(current)) retval = -EINTR;
  return retval;
}

int tty_tiocmget(tty_struct *tty, int __user *p) {
  if (!tty->ops->tiocmget) return -EINVAL;
  int retval = tty->ops->tiocmget(tty);
  // A negative value from the driver passes through as the error; otherwise the modem bits are
  // stored for the caller.
  if (retval >= 0) retval = put_user(retval, p);
  return retval;
}

// TIOCMBIS sets the given bits, TIOCMBIC clears them, and TIOCMSET sets them and clears all
// others. Both masks are cut to TIOCM_SETTABLE before the driver sees them. Example: TIOCMSET with
// TIOCM_RTS raises RTS and asks to drop every other settable line.
int tty_tiocmset(tty_struct *tty, unsigned int cmd, const unsigned __user *p) {
  if (!tty->ops->tiocmset) return -EINVAL;
  unsigned val;
  if (get_user(val, p)) return -EFAULT;
  unsigned set = 0, clear = 0;
  switch (cmd) {
    case TIOCMBIS:
      set = val;
      break;
    case TIOCMBIC:
      clear = val;
      break;
    case TIOCMSET:
      set = val;
      clear = ~val;
      break;
  }
  return tty->ops->tiocmset(tty, set & TIOCM_SETTABLE, clear & TIOCM_SETTABLE);
}

int tty_tiocgicount(tty_struct *tty, void __user *arg) {
  serial_icounter_struct icount;
  // Zeroed so fields the driver leaves unset reach the user as 0.
  memset(&icount, 0, sizeof(icount));
  int retval = tty->ops->get_icount(tty, &icount);
  if (retval) return retval;
  return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

// Reads only the flags word at SERIAL_FLAGS_OFFSET in the user's serial structure and warns if any
// deprecated bit is set.
void tty_warn_deprecated_flags(const void __user *arg) {
  u32 flags;
  auto __user *fp = reinterpret_cast<const u32 __user *>(static_cast<const char __user *>(arg) + SERIAL_FLAGS_OFFSET);
  if (get_user(flags, fp)) return;  // the driver reports the bad pointer
  flags &= ASYNC_DEPRECATED;
  if (flags && __ratelimit(&depr_flags_rs))
    printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
           "tty_warn_deprecated_flags", current->comm, flags);
}

}  // namespace

// Line operations on a pty master act on its slave; every other terminal is its own pair.
tty_struct *tty_pair_get_tty(tty_struct *tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) return tty->link;
  return tty;
}

// Tries first without sleeping. With ndelay, a held lock gives -EAGAIN; otherwise it waits
// interruptibly, and a signal gives -ERESTARTSYS.
int tty_write_lock(tty_struct *tty, int ndelay) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (ndelay) return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  }
  return 0;
}

// Each unlock also wakes one writer waiting on write_wait.
void tty_write_unlock(tty_struct *tty) {
  mutex_unlock(&tty->atomic_write_lock);
  wake_writers(tty);
}

// The discipline is told there is room only if it asked through TTY_DO_WRITE_WAKEUP; writers are
// woken either way.
void tty_wakeup(tty_struct *tty) {
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  wake_writers(tty);
}

// Falls back to a one-byte write when the driver has no put_char.
int tty_put_char(tty_struct *tty, unsigned char ch) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, ch);
  return tty->ops->write(tty, &ch, 1);
}

// Writes only while the terminal is open (count above 0) and the driver can write. It takes the
// write lock first, then the tty lock.
void tty_write_message(tty_struct *tty, char *msg) {
  if (!tty) return;
  mutex_lock(&tty->atomic_write_lock);
  tty_lock(tty);
  if (tty->ops->write && tty->count > 0)
    tty->ops->write(tty, reinterpret_cast<const unsigned char *>(msg), static_cast<int>(strlen(msg)));
  tty_unlock(tty);
  tty_write_unlock(tty);
}

// Sends one character even while output is stopped. Without send_xchar, output is started around a
// one-byte write and stopped again if it was stopped when the call began.
int tty_send_xchar(tty_struct *tty, char ch) {
  bool was_stopped = tty->stopped;
  if (tty->ops->send_xchar) {
    down_read(&tty->termios_rwsem);
    tty->ops->send_xchar(tty, ch);
    up_read(&tty->termios_rwsem);
    return 0;
  }
  if (tty_write_lock(tty, 0) < 0) return -ERESTARTSYS;
  down_read(&tty->termios_rwsem);
  if (was_stopped) start_tty(tty);
  tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
  if (was_stopped) stop_tty(tty);
  up_read(&tty->termios_rwsem);
  tty_write_unlock(tty);
  return 0;
}

// Callers hold flow_lock, which stop_tty takes for them; stopping an already stopped terminal does
// not call the driver again.
void __stop_tty(tty_struct *tty) {
  if (tty->stopped) return;
  tty->stopped = 1;
  if (tty->ops->stop) tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  __stop_tty(tty);
  spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(tty_struct *tty) {
  // While flow_stopped is set, output stays stopped and this does nothing.
  if (!tty->stopped || tty->flow_stopped) return;
  tty->stopped = 0;
  if (tty->ops->start) tty->ops->start(tty);
  tty_wakeup(tty);
}

void start_tty(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  __start_tty(tty);
  spin_unlock_irqrestore(&tty->flow_lock, flags);
}

// Only a real change stores the new size and sends SIGWINCH to the foreground group; an equal size
// does nothing. It always returns 0.
int tty_do_resize(tty_struct *tty, winsize *ws) {
  mutex_lock(&tty->winsize_mutex);
  if (memcmp(ws, &tty->winsize_, sizeof(*ws)) != 0) {
    pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize_ = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

// With no discipline, as on a hung-up terminal, a read returns 0 as end of file. The access time
// moves only after data was read.
ssize_t tty_read(file *f, char __user *buf, size_t count, loff_t *) {
  inode *ino = file_inode(f);
  tty_struct *tty = file_tty(f);
  if (tty_paranoia_check(tty, ino, "tty_read")) return -EIO;
  if (test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return 0;  // hung up
  ssize_t n = ld->ops->read ? ld->ops->read(tty, f, reinterpret_cast<unsigned char __user *>(buf), count) : -EIO;
  tty_ldisc_deref(ld);
  if (n > 0 && ino) tty_update_time(&ino->i_atime);
  return n;
}

// Needs both a driver write method and a discipline write method; missing either gives -EIO.
ssize_t tty_write(file *f, const char __user *buf, size_t count, loff_t *) {
  tty_struct *tty = file_tty(f);
  if (tty_paranoia_check(tty, file_inode(f), "tty_write")) return -EIO;
  if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  if (!tty->ops->write_room)
    printk(KERN_WARNING "%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  ssize_t ret = ld->ops->write ? do_tty_write(ld->ops->write, tty, f, buf, count) : -EIO;
  tty_ldisc_deref(ld);
  return ret;
}

// While redirection is set, console writes go to that file. The reference is taken under the lock
// so a TIOCCONS that clears redirection cannot release the file mid-write.
ssize_t redirected_tty_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  file *p = nullptr;
  spin_lock(&redirect_lock);
  if (redirect) p = get_file(redirect);
  spin_unlock(&redirect_lock);
  if (p) {
    ssize_t res = vfs_write(p, buf, count, &p->f_pos);
    fput(p);
    return res;
  }
  return tty_write(f, buf, count, ppos);
}

unsigned int tty_poll(file *f, poll_table_struct *wait) {
  tty_struct *tty = file_tty(f);
  if (tty_paranoia_check(tty, file_inode(f), "tty_poll")) return 0;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  // With no discipline the terminal is treated as hung up.
  if (!ld) return hung_up_tty_poll(f, wait);
  unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, f, wait) : 0;
  tty_ldisc_deref(ld);
  return ret;
}

int __tty_fasync(int fd, file *f, int on) {
  tty_struct *tty = file_tty(f);
  if (tty_paranoia_check(tty, file_inode(f), "tty_fasync")) return 0;
  int retval = fasync_helper(fd, f, on, &tty->fasync);
  // Ownership is set only when fasync_helper reports a newly added entry and on is set.
  if (retval <= 0 || !on) return retval;
  // Signals go to the foreground group, or to the caller.
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  pid *owner;
  pid_type type;
  if (tty->pgrp) {
    owner = tty->pgrp;
    type = PIDTYPE_PGID;
  } else {
    owner = task_pid(current);
    type = PIDTYPE_PID;
  }
  // The pid reference is held because ctrl_lock is dropped before __f_setown.
  get_pid(owner);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  __f_setown(f, owner, type, 0);
  put_pid(owner);
  return 0;
}

int tty_fasync(int fd, file *f, int on) {
  tty_struct *tty = file_tty(f);
  tty_lock(tty);
  // A hung-up file gets -ENOTTY; the check and the change both happen under the tty lock.
  int retval = tty_hung_up_p(f) ? -ENOTTY : __tty_fasync(fd, f, on);
  tty_unlock(tty);
  return retval;
}

// Works in three stages. Commands the terminal answers itself return here; the rest go to the
// driver's ioctl. If the driver returns -ENOIOCTLCMD they go to the discipline, whose -ENOIOCTLCMD
// becomes -ENOTTY. Window size, process group, session, controlling terminal and device number act
// on real_tty.
long tty_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  tty_struct *tty = file_tty(f);
  void __user *p = reinterpret_cast<void __user *>(arg);
  if (tty_paranoia_check(tty, file_inode(f), "tty_ioctl")) return -EINVAL;
  tty_struct *real_tty = tty_pair_get_tty(tty);
  int retval;

  // Commands that change the line wait for its output to drain.
  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
      // A nonzero result from tty_check_change ends the call before any waiting.
      retval = tty_check_change(tty);
      if (retval) return retval;
      // Clearing a break does not wait for output to drain.
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current)) return -EINTR;
      }
      break;
  }

  switch (cmd) {
    case TIOCSTI:
      return tiocsti(tty, static_cast<const char __user *>(p));
    case TIOCGWINSZ:
      return tiocgwinsz(real_tty, static_cast<winsize __user *>(p));
    case TIOCSWINSZ:
      return tiocswinsz(real_tty, static_cast<const winsize __user *>(p));
    case TIOCCONS:
      // Only valid on the terminal itself, not through a pty master.
      return real_tty != tty ? -EINVAL : tioccons(f);
    case FIONBIO:
      return fionbio(f, static_cast<const int __user *>(p));
    case TIOCEXCL:
      set_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCNXCL:
      clear_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCGEXCL:
      return put_user(test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0, static_cast<int __user *>(p));
    case TIOCNOTTY:
      if (current->signal->tty != tty) return -ENOTTY;
      no_tty();
      return 0;
    case TIOCSCTTY:
      return tiocsctty(real_tty, f, static_cast<int>(arg));
    case TIOCGPGRP:
      return tiocgpgrp(tty, real_tty, static_cast<int __user *>(p));
    case TIOCSPGRP:
      return tiocspgrp(tty, real_tty, static_cast<int __user *>(p));
    case TIOCGSID:
      return tiocgsid(tty, real_tty, static_cast<int __user *>(p));
    case TIOCGETD:
      return tiocgetd(tty, static_cast<int __user *>(p));
    case TIOCSETD:
      return tiocsetd(tty, static_cast<const int __user *>(p));
    case TIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_vhangup(tty);
      return 0;
    case TIOCGDEV: {
      dev_t dev = tty_devnum(real_tty);
      unsigned ma = MAJOR(dev), mi = MINOR(dev);
      // Example: major 4 and minor 300 give 44 | 1024 | (256 << 12), which is 1049644.
      unsigned enc = (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
      return put_user(enc, static_cast<unsigned __user *>(p));
    }
    case TIOCSBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
      // Only an argument of 0 sends a break.
      return arg ? 0 : send_break(tty, 250);
    case TCSBRKP:
      // TCSBRKP counts in tenths of a second: arg 3 gives 300 ms, and 0 gives 250 ms.
      return send_break(tty, arg ? static_cast<unsigned>(arg) * 100 : 250);
    case TIOCMGET:
      return tty_tiocmget(tty, static_cast<int __user *>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
      return tty_tiocmset(tty, cmd, static_cast<const unsigned __user *>(p));
    case TIOCGICOUNT:
      // Without get_icount the command falls through to the driver and the discipline.
      if (tty->ops->get_icount) return tty_tiocgicount(tty, p);
      break;
    case TCFLSH:
      // The received input not yet handed to the discipline goes too; the
      // driver and the discipline then flush their own queues.
      if (arg == TCIFLUSH || arg == TCIOFLUSH) tty_buffer_flush(tty, nullptr);
      break;
    case TIOCSSERIAL:
      // Only warns; the driver and the discipline still handle the command after the switch.
      tty_warn_deprecated_flags(p);
      break;
  }

  if (tty->ops->ioctl) {
    retval = tty->ops->ioctl(tty, cmd, arg);
    if (retval != -ENOIOCTLCMD) return retval;
  }
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return hung_up_tty_ioctl(f, cmd, arg);
  retval = -EINVAL;
  if (ld->ops->ioctl) {
    retval = ld->ops->ioctl(tty, f, cmd, arg);
    if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return retval;
}

// A hung-up file's operations: reads return 0 as end of file, writes give -EIO, and poll reports
// every event ready. Every ioctl gives -EIO except TIOCSPGRP, which gives -ENOTTY.
ssize_t hung_up_tty_read(file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t hung_up_tty_write(file *, const char __user *, size_t, loff_t *) { return -EIO; }

unsigned int hung_up_tty_poll(file *, poll_table_struct *) { return HUNG_UP_POLL; }

long hung_up_tty_ioctl(file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

long hung_up_tty_compat_ioctl(file *, unsigned int cmd, unsigned long) {
  return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

int hung_up_tty_fasync(int, file *, int) { return -ENOTTY; }

}  // namespace varnu
