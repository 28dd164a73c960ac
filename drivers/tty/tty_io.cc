// The terminal core: finding or building the terminal behind a device
// number at open, tracking every open file of it, and the release that
// frees it from a work item after its last close.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/jiffies.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/timer.h>
#include <varnu/tty.h>

#include "tty_internal.h"

namespace varnu {

// Serializes the driver lookup in tty_open_by_driver with building a line in tty_init_dev and with
// release_tty taking a record out of its driver's table, so an open cannot pick up a record that a
// release is removing; release_tty warns when it is not held.
DEFINE_MUTEX(tty_mutex);

namespace {

// A pty master cannot be reopened (tty_reopen answers -EIO), never becomes a controlling terminal
// in tty_open, and its release also lowers its peer's count.
bool is_pty_master(const tty_driver *d) {
  return d->type == TTY_DRIVER_TYPE_PTY && d->subtype == PTY_TYPE_MASTER;
}
bool is_pty_slave(const tty_driver *d) { return d->type == TTY_DRIVER_TYPE_PTY && d->subtype == PTY_TYPE_SLAVE; }

}  // namespace

// A terminal record that is missing or no longer valid.
bool tty_paranoia_check(tty_struct *tty, inode *ino, const char *routine) {
  // With no inode both numbers are 0; they only label the warnings.
  unsigned ma = ino ? MAJOR(ino->i_rdev) : 0, mi = ino ? MINOR(ino->i_rdev) : 0;
  if (!tty) {
    printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", ma, mi, routine);
    return true;
  }
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_WARNING "(%d:%d): %s: bad magic number\n", ma, mi, routine);
    return true;
  }
  return false;
}

namespace {

// Each driver owns num consecutive device numbers from its major and minor_start, and the index is
// the offset into that range: major 4, minor_start 64, num 4 maps MKDEV(4, 66) to index 2. The
// first driver on the list whose range holds the number wins, returned with a reference the caller
// drops.
tty_driver *get_tty_driver(dev_t device, int *index) {
  for (tty_driver *p : list_entries(&tty_drivers, tty_driver, tty_drivers)) {
    dev_t base = MKDEV(static_cast<unsigned>(p->major), static_cast<unsigned>(p->minor_start));
    if (device < base || device >= base + p->num) continue;
    *index = static_cast<int>(device - base);
    return tty_driver_kref_get(p);
  }
  return nullptr;
}

// Null means the line has no record yet and tty_open_by_driver builds one; a lookup hook may also
// return an error pointer, which the caller checks first.
tty_struct *tty_driver_lookup_tty(tty_driver *driver, file *f, int idx) {
  if (driver->ops->lookup) return driver->ops->lookup(driver, f, idx);
  return driver->ttys[idx];
}

int tty_driver_install_tty(tty_driver *driver, tty_struct *tty) {
  return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver *driver, tty_struct *tty) {
  if (driver->ops->remove)
    driver->ops->remove(driver, tty);
  else
    driver->ttys[tty->index] = nullptr;
}

// A zero count means a last close is tearing the record down; -EAGAIN makes tty_open yield and
// start over. The discipline is rebuilt from termios_.c_line only when the record has none.
int tty_reopen(tty_struct *tty) {
  tty_driver *driver = tty->driver;
  if (is_pty_master(driver)) return -EIO;
  if (!tty->count) return -EAGAIN;
  if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
  tty->count++;
  if (!tty->ldisc) return tty_ldisc_reinit(tty, tty->termios_.c_line);
  return 0;
}

// /dev/tty: the caller's controlling terminal, reopened.
tty_struct *tty_open_current_tty(dev_t device, file *f) {
  // Only /dev/tty comes here; for any other number the null result sends tty_open on to
  // tty_open_by_driver.
  if (device != MKDEV(TTYAUX_MAJOR, 0)) return nullptr;
  tty_struct *tty = get_current_tty();
  if (!tty) return ERR_PTR<tty_struct>(-ENXIO);
  // tty_open restores its saved f_flags after the driver's open hook, so the forced O_NONBLOCK
  // lasts only for that hook.
  f->f_flags |= O_NONBLOCK;
  tty_lock(tty);
  tty_kref_put(tty);  // the lock holds a reference now
  int retval = tty_reopen(tty);
  if (retval < 0) {
    tty_unlock(tty);
    tty = ERR_PTR<tty_struct>(retval);
  }
  return tty;
}

// Under tty_mutex: the driver and line of a device number, counted.
tty_driver *tty_lookup_driver(dev_t device, file *f, int *index) {
  // /dev/tty0 opens the foreground virtual console; /dev/console opens the line console_device
  // reports, also non-blocking for the driver's open only.
  if (device == MKDEV(TTY_MAJOR, 0)) {
    if (!console_driver) return ERR_PTR<tty_driver>(-ENODEV);
    *index = fg_console;
    return tty_driver_kref_get(console_driver);
  }
  if (device == MKDEV(TTYAUX_MAJOR, 1)) {
    tty_driver *console = console_device(index);
    if (console) {
      f->f_flags |= O_NONBLOCK;
      return tty_driver_kref_get(console);
    }
    return ERR_PTR<tty_driver>(-ENODEV);
  }
  tty_driver *driver = get_tty_driver(device, index);
  if (!driver) return ERR_PTR<tty_driver>(-ENODEV);
  return driver;
}

// On success the record comes back locked with its count raised. The lookup's driver reference is
// always dropped at the end, since an installed record holds its own.
tty_struct *tty_open_by_driver(dev_t device, inode *, file *f) {
  int index = -1;
  mutex_lock(&tty_mutex);
  tty_driver *driver = tty_lookup_driver(device, f, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return ERR_CAST<tty_struct>(driver);
  }
  tty_struct *tty = tty_driver_lookup_tty(driver, f, index);
  if (IS_ERR(tty)) {
    mutex_unlock(&tty_mutex);
    goto out;
  }
  if (tty) {
    // The reference keeps the record alive between dropping tty_mutex and taking its lock, when a
    // concurrent last release could otherwise free it.
    tty_kref_get(tty);
    mutex_unlock(&tty_mutex);
    int retval = tty_lock_interruptible(tty);
    tty_kref_put(tty);  // the lock holds a reference now
    if (retval) {
      // An interrupted wait becomes -ERESTARTSYS so the open restarts after the signal is handled.
      tty = ERR_PTR<tty_struct>(retval == -EINTR ? -ERESTARTSYS : retval);
      goto out;
    }
    retval = tty_reopen(tty);
    if (retval < 0) {
      tty_unlock(tty);
      tty = ERR_PTR<tty_struct>(retval);
    }
  } else {
    // Built while tty_mutex is still held, so a second opener of the same index cannot install
    // another record.
    tty = tty_init_dev(driver, index);
    mutex_unlock(&tty_mutex);
  }
out:
  tty_driver_kref_put(driver);
  return tty;
}

// The owner is read before the driver reference goes, since that put may free the driver. Zeroing
// magic makes a later tty_lock or tty_paranoia_check on a stale pointer warn.
void release_one_tty(work_item *work) {
  tty_struct *tty = container_of(work, tty_struct, hangup_work);
  tty_driver *driver = tty->driver;
  module *owner = driver->owner;
  if (tty->ops->cleanup) tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(owner);
  spin_lock(&tty->files_lock);
  list_del_init(&tty->tty_files);
  spin_unlock(&tty->files_lock);
  put_pid(tty->pgrp);
  put_pid(tty->session);
  free_tty_struct(tty);
}

void queue_release_one_tty(kref *k) {
  tty_struct *tty = container_of(k, tty_struct, kref);
  // The last reference may go in atomic context: free from a work item.
  INIT_WORK(&tty->hangup_work, release_one_tty);
  schedule_work(&tty->hangup_work);
}

// Before the final release: the terminal and its pty peer must be where
// the driver keeps them.
int tty_release_checks(tty_struct *tty, int idx) {
  // A -1 result makes tty_release return 0 without touching counts. For a pty pair, the record and
  // its link must sit in the same slot of each driver's table and point at each other;
  // TTY_DRIVER_DEVPTS_MEM lines skip the table checks.
  if (idx < 0 || static_cast<unsigned>(idx) >= tty->driver->num) return -1;
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) return 0;
  if (tty != tty->driver->ttys[idx]) return -1;
  if (tty->driver->other) {
    tty_struct *o_tty = tty->link;
    if (!o_tty || o_tty != tty->driver->other->ttys[idx]) return -1;
    if (o_tty->link != tty) return -1;
  }
  return 0;
}

// Both sides' pending SAK and hangup work must finish before release_tty drops the references they
// run against.
void tty_flush_works(tty_struct *tty) {
  flush_work(&tty->SAK_work);
  flush_work(&tty->hangup_work);
  if (tty->link) {
    flush_work(&tty->link->SAK_work);
    flush_work(&tty->link->hangup_work);
  }
}

// At most 10 of each warning per 5 * HZ, so a driver opened in a loop cannot flood the log.
DEFINE_RATELIMIT_STATE(tty_port_warn_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(tty_ldisc_warn_rs, 5 * HZ, 10);

}  // namespace

// Valid only after tty_add_file has filled the record tty_alloc_file allocated.
tty_struct *file_tty(file *f) { return static_cast<tty_file_record *>(f->private_data)->tty; }

const char *tty_name(const tty_struct *tty) {
  if (!tty) return "NULL tty";
  return tty->name;
}

const char *tty_driver_name(const tty_struct *tty) {
  if (!tty || !tty->driver) return "";
  return tty->driver->name;
}

// The inverse of get_tty_driver: index 2 of a driver at major 4, minor_start 64 gives MKDEV(4,
// 66).
dev_t tty_devnum(tty_struct *tty) {
  return MKDEV(static_cast<unsigned>(tty->driver->major), static_cast<unsigned>(tty->driver->minor_start)) +
         static_cast<unsigned>(tty->index);
}

// A hangup shows as the file's operations swapped for hung_up_tty_fops; tty_open swaps them back
// when it retries.
bool tty_hung_up_p(file *f) { return f && f->f_op == &hung_up_tty_fops; }

// Allocated before the terminal is known, so a later failure needs only tty_free_file.
int tty_alloc_file(file *f) {
  tty_file_record *priv = static_cast<tty_file_record *>(kmalloc(sizeof(*priv), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  f->private_data = priv;
  return 0;
}

void tty_add_file(tty_struct *tty, file *f) {
  tty_file_record *priv = static_cast<tty_file_record *>(f->private_data);
  priv->tty = tty;
  priv->f = f;
  spin_lock(&tty->files_lock);
  list_add(&priv->list, &tty->tty_files);
  spin_unlock(&tty->files_lock);
}

void tty_free_file(file *f) {
  tty_file_record *priv = static_cast<tty_file_record *>(f->private_data);
  f->private_data = nullptr;
  kfree(priv);
}

// Unlinks the file from its terminal and frees the record.
static void tty_del_file(file *f) {
  tty_file_record *priv = static_cast<tty_file_record *>(f->private_data);
  tty_struct *tty = priv->tty;
  spin_lock(&tty->files_lock);
  list_del(&priv->list);
  spin_unlock(&tty->files_lock);
  tty_free_file(f);
}

// Each open file should hold one count, and a pty slave one more while its master is open, since
// the master's release lowers the slave's count too: a slave opened twice with its master open
// should show 3. A mismatch is only reported.
int check_tty_count(tty_struct *tty, const char *routine) {
  int count = 0;
  spin_lock(&tty->files_lock);
  for (tty_file_record *p : list_entries(&tty->tty_files, tty_file_record, list)) {
    (void)p;
    count++;
  }
  spin_unlock(&tty->files_lock);
  if (is_pty_slave(tty->driver) && tty->link && tty->link->count) count++;
  if (tty->count != count)
    printk(KERN_WARNING "%s %s: %s: tty->count(%d) != #fd's(%d)\n", tty_driver_name(tty), tty_name(tty), routine,
           tty->count, count);
  return count;
}

tty_struct *tty_kref_get(tty_struct *tty) {
  if (tty) {
    // A zero count means the record's release is already queued.
    WARN_ON_ONCE(kref_read(&tty->kref) < 1);
    kref_get(&tty->kref);
  }
  return tty;
}

void tty_kref_put(tty_struct *tty) {
  if (tty) kref_put(&tty->kref, queue_release_one_tty);
}

void tty_lock(tty_struct *tty) {
  // The lock holds its own reference so the record outlives every holder; a record with bad magic
  // is neither referenced nor locked.
  if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty))) return;
  tty_kref_get(tty);
  mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct *tty) {
  if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty))) return -EIO;
  tty_kref_get(tty);
  int ret = mutex_lock_interruptible(&tty->legacy_mutex);
  if (ret) {
    tty_kref_put(tty);
    return -EINTR;
  }
  return 0;
}

void tty_unlock(tty_struct *tty) {
  if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", static_cast<void *>(tty))) return;
  // Mutex first, then the put, which may be the last and queue the free.
  mutex_unlock(&tty->legacy_mutex);
  tty_kref_put(tty);
}

void tty_lock_slave(tty_struct *tty) {
  // Null for anything but a pty master's peer; a record linked to itself is already locked by the
  // caller.
  if (tty && tty != tty->link) tty_lock(tty);
}

void tty_unlock_slave(tty_struct *tty) {
  if (tty && tty != tty->link) tty_unlock(tty);
}

tty_struct *get_current_tty() {
  unsigned long flags;
  // siglock keeps signal->tty from changing between the read and the reference; the caller owns
  // the returned reference.
  spin_lock_irqsave(&current->sighand->siglock, flags);
  tty_struct *tty = tty_kref_get(current->signal->tty);
  spin_unlock_irqrestore(&current->sighand->siglock, flags);
  return tty;
}

// With TTY_DRIVER_RESET_TERMIOS each open starts from the driver's initial record; otherwise a
// line reopened after tty_save_termios gets its old settings back, except the discipline number.
// The stored speeds are then recomputed from the c_cflag codes.
void tty_init_termios(tty_struct *tty) {
  tty_driver *driver = tty->driver;
  int idx = tty->index;
  if (driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    tty->termios_ = driver->init_termios;
  } else {
    termios *tp = driver->termios_saved ? driver->termios_saved[idx] : nullptr;
    if (tp) {
      tty->termios_ = *tp;
      tty->termios_.c_line = driver->init_termios.c_line;
    } else {
      tty->termios_ = driver->init_termios;
    }
  }
  tty->termios_.c_ispeed = tty_termios_input_baud_rate(&tty->termios_);
  tty->termios_.c_ospeed = tty_termios_baud_rate(&tty->termios_);
}

// The first open's count and a driver reference are taken here; release_one_tty drops the
// reference.
int tty_standard_install(tty_driver *driver, tty_struct *tty) {
  tty_init_termios(tty);
  tty_driver_kref_get(driver);
  tty->count++;
  driver->ttys[tty->index] = tty;
  return 0;
}

tty_struct *alloc_tty_struct(tty_driver *driver, int idx) {
  // Zeroed, so fields not set below start at zero or null; release_tty drops this initial kref.
  tty_struct *tty = static_cast<tty_struct *>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
  if (!tty) return nullptr;
  kref_init(&tty->kref);
  tty->magic = TTY_MAGIC;
  tty->driver = driver;
  if (tty_ldisc_init(tty)) {
    kfree(tty);
    return nullptr;
  }
  tty->session = nullptr;
  tty->pgrp = nullptr;
  __mutex_init(&tty->legacy_mutex, "tty->legacy_mutex");
  mutex_init(&tty->throttle_mutex);
  init_rwsem(&tty->termios_rwsem);
  mutex_init(&tty->winsize_mutex);
  init_ldsem(&tty->ldisc_sem);
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  // queue_release_one_tty later points hangup_work at the free.
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  mutex_init(&tty->atomic_write_lock);
  spin_lock_init(&tty->ctrl_lock);
  spin_lock_init(&tty->flow_lock);
  spin_lock_init(&tty->files_lock);
  list_init(&tty->tty_files);
  INIT_WORK(&tty->SAK_work, do_SAK_work);
  tty->ops = driver->ops;
  tty->index = idx;
  tty_line_name(driver, idx, tty->name);
  tty->dev = tty_get_device(tty);
  return tty;
}

void free_tty_struct(tty_struct *tty) {
  tty_ldisc_deinit(tty);
  put_device(tty->dev);
  kfree(tty->write_buf);
  tty->magic = static_cast<int>(0xdeaddead);
  kfree(tty);
}

tty_struct *tty_init_dev(tty_driver *driver, int idx) {
  // The module reference keeps the driver's code loaded for the record's lifetime; release_one_tty
  // drops it, or err_module_put if nothing was installed.
  if (!try_module_get(driver->owner)) return ERR_PTR<tty_struct>(-ENODEV);
  tty_struct *tty = alloc_tty_struct(driver, idx);
  int retval;
  if (!tty) {
    retval = -ENOMEM;
    goto err_module_put;
  }
  // Locked before install, so the record is already locked when it becomes visible in the driver
  // table.
  tty_lock(tty);
  retval = tty_driver_install_tty(driver, tty);
  if (retval < 0) goto err_free_tty;

  if (!tty->port) tty->port = driver->ports ? driver->ports[idx] : nullptr;
  if (!tty->port) {
    if (__ratelimit(&tty_port_warn_rs))
      printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
             "tty_init_dev", driver->name);
    // Refuse the line rather than let the flip buffer paths meet no port.
    retval = -EINVAL;
    goto err_release_lock;
  }
  tty->port->itty = tty;

  retval = tty_ldisc_setup(tty, tty->link);
  if (retval) goto err_release_tty;
  // Return the terminal locked so that it cannot change under the opener.
  return tty;

// Nothing was installed, so the record is freed directly.
err_free_tty:
  tty_unlock(tty);
  free_tty_struct(tty);
err_module_put:
  module_put(driver->owner);
  return ERR_PTR<tty_struct>(retval);

err_release_tty:
  if (__ratelimit(&tty_ldisc_warn_rs))
    printk(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty),
           retval, idx);
// Past install the record is in the driver table, so release_tty undoes it under the tty_mutex
// tty_open_by_driver holds; the module reference goes later with release_one_tty.
err_release_lock:
  tty_unlock(tty);
  release_tty(tty, idx);
  return ERR_PTR<tty_struct>(retval);
}

void release_tty(tty_struct *tty, int idx) {
  WARN_ON(tty->index != idx);
  WARN_ON(!mutex_is_locked(&tty_mutex));
  if (tty->ops->shutdown) tty->ops->shutdown(tty);
  // Saved before the record leaves the table so the next open of the line can restore its
  // settings.
  tty_save_termios(tty);
  tty_driver_remove_tty(tty->driver, tty);
  // Clearing the ports' back-pointers keeps port code from reaching a record being released.
  if (tty->port) tty->port->itty = nullptr;
  if (tty->link && tty->link->port) tty->link->port->itty = nullptr;
  if (tty->port) tty_buffer_cancel_work(tty->port);
  // Drops a reference on the peer, then this record's initial one; the free itself runs later from
  // the work item.
  tty_kref_put(tty->link);
  tty_kref_put(tty);
}

void tty_save_termios(tty_struct *tty) {
  int idx = tty->index;
  // Nothing is kept when the driver resets settings each open or has no per-line table; if the
  // allocation fails the line reopens with the driver's initial settings.
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) return;
  if (!tty->driver->termios_saved) return;
  termios *tp = tty->driver->termios_saved[idx];
  if (!tp) {
    tp = static_cast<termios *>(kmalloc(sizeof(termios), GFP_KERNEL));
    if (!tp) return;
    tty->driver->termios_saved[idx] = tp;
  }
  *tp = tty->termios_;
}

int tty_open(inode *ino, file *f) {
  dev_t device = ino->i_rdev;
  unsigned saved_flags = f->f_flags;
  nonseekable_open(ino, f);
// Opening loops on -EAGAIN from a record mid-teardown or -ERESTARTSYS from the driver's open,
// yielding first, unless a signal is pending.
retry_open:
  int retval = tty_alloc_file(f);
  if (retval) return -ENOMEM;

  tty_struct *tty = tty_open_current_tty(device, f);
  if (!tty) tty = tty_open_by_driver(device, ino, f);
  if (IS_ERR(tty)) {
    tty_free_file(f);
    retval = static_cast<int>(PTR_ERR(tty));
    if (retval != -EAGAIN || signal_pending(current)) return retval;
    schedule();
    goto retry_open;
  }

  // Linked before the driver's open so a failure can undo the count through tty_release like any
  // close.
  tty_add_file(tty, f);
  check_tty_count(tty, "tty_open");
  if (tty->ops->open)
    retval = tty->ops->open(tty, f);
  else
    retval = -ENODEV;
  f->f_flags = saved_flags;

  if (retval) {
    tty_unlock(tty);  // the release takes the lock itself
    tty_release(ino, f);
    if (retval != -ERESTARTSYS) return retval;
    if (signal_pending(current)) return retval;
    schedule();
    // Hung up meanwhile: the file gets its terminal operations back.
    if (tty_hung_up_p(f)) f->f_op = &tty_fops;
    goto retry_open;
  }
  // A successful open clears the hung-up mark of an earlier hangup.
  clear_bit(TTY_HUPPED, &tty->flags);

  // The opener takes the terminal as controlling only as a session leader without one, for a
  // terminal in no session, on a readable file, without O_NOCTTY, and not through /dev/tty0,
  // /dev/console or a pty master. /dev/tty never qualifies, since its caller already has a
  // controlling terminal.
  bool noctty = (f->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) || device == MKDEV(TTYAUX_MAJOR, 1) ||
                is_pty_master(tty->driver);
  read_lock(&tasklist_lock);
  spin_lock_irq(&current->sighand->siglock);
  if (!noctty && current->group_leader->session_leader && !current->signal->tty && !tty->session && (f->f_mode & FMODE_READ))
    __proc_set_tty(tty);
  spin_unlock_irq(&current->sighand->siglock);
  read_unlock(&tasklist_lock);
  tty_unlock(tty);
  return 0;
}

int tty_release(inode *ino, file *f) {
  // A file whose record was never set up fails the paranoia check and is released with no effect.
  tty_struct *tty = f->private_data ? file_tty(f) : nullptr;
  if (tty_paranoia_check(tty, ino, "tty_release")) return 0;

  tty_lock(tty);
  check_tty_count(tty, "tty_release");
  __tty_fasync(-1, f, 0);

  int idx = tty->index;
  tty_struct *o_tty = nullptr;
  if (is_pty_master(tty->driver)) o_tty = tty->link;

  if (tty_release_checks(tty, idx)) {
    tty_unlock(tty);
    return 0;
  }

  if (tty->ops->close) tty->ops->close(tty, f);
  // A hung-up slave is locked by the master's holder.
  tty_lock_slave(o_tty);

  // Nobody may sleep on the queues of a terminal about to go: wake them
  // and give them time to leave, longer each round.
  long timeout = 0;
  bool once = true;
  while (true) {
    bool do_sleep = false;
    // Only the last close of a side wakes its sleepers; other opens keep the queues in use.
    if (tty->count <= 1) {
      if (waitqueue_active(&tty->read_wait)) {
        __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLIN}));
        do_sleep = true;
      }
      if (waitqueue_active(&tty->write_wait)) {
        __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLOUT}));
        do_sleep = true;
      }
    }
    if (o_tty && o_tty->count <= 1) {
      if (waitqueue_active(&o_tty->read_wait)) {
        __wake_up(&o_tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLIN}));
        do_sleep = true;
      }
      if (waitqueue_active(&o_tty->write_wait)) {
        __wake_up(&o_tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t{POLLOUT}));
        do_sleep = true;
      }
    }
    if (!do_sleep) break;
    if (once) {
      once = false;
      printk(KERN_WARNING "%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
    }
    // Killable, so a fatal signal can still end a stuck close. The wait starts at 0, a plain
    // yield, then grows 1, 3, 7, 15 jiffies and on, until past 120 * HZ it becomes unbounded.
    schedule_timeout_killable(timeout);
    if (timeout < 120 * HZ)
      timeout = 2 * timeout + 1;
    else
      timeout = MAX_SCHEDULE_TIMEOUT;
  }

  // A master's close also lowers its slave's count, the extra count check_tty_count expects; a
  // negative count is reported and clamped to zero.
  if (o_tty) {
    if (--o_tty->count < 0) {
      printk(KERN_WARNING "%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
    tty->count = 0;
  }

  tty_del_file(f);

  // Once no file holds the terminal, no session keeps it or its peer as controlling terminal.
  if (!tty->count) {
    read_lock(&tasklist_lock);
    session_clear_tty(tty->session);
    if (o_tty) session_clear_tty(o_tty->session);
    read_unlock(&tasklist_lock);
  }

  // Freed only when neither side has an open file.
  bool final = !tty->count && !(o_tty && o_tty->count);
  tty_unlock_slave(o_tty);
  tty_unlock(tty);
  if (!final) return 0;

  tty_ldisc_release(tty);
  tty_flush_works(tty);
  mutex_lock(&tty_mutex);
  release_tty(tty, idx);
  mutex_unlock(&tty_mutex);
  return 0;
}

const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Writes go through redirected_tty_write, which may send them to the file in redirect.
const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Installed on a file after hangup; release stays tty_release so closing a hung-up file still
// drops its count and unlinks it.
const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_compat_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

}  // namespace varnu
