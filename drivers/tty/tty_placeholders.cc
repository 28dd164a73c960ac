// PLACEHOLDER definitions of what the terminal core calls of its
// neighbours that are not built yet.  Each is weak and goes when its owner
// lands: the controlling terminal and hangup (the job-control check, the
// foreground group, the set-terminal and set-group ioctls, giving up the
// terminal, virtual hangup, setting and clearing a session's terminal,
// hangup, SAK) and the virtual terminals (/dev/tty0 and their devices).
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/tty.h>

#include "tty_internal.h"

namespace varnu {

// ---- PLACEHOLDER (controlling terminal, job control, hangup and SAK) --------

__weak void tty_hangup(tty_struct *) {}
__weak void tty_vhangup(tty_struct *) {}

// No job control: every caller passes the background check.
__weak int __tty_check_change(tty_struct *, int) { return 0; }
__weak int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

__weak pid *tty_get_pgrp(tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  pid *pgrp = get_pid(tty->pgrp);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return pgrp;
}

// Taking a terminal or changing its foreground group is refused.
__weak int tiocsctty(tty_struct *, file *, int) { return -EPERM; }
__weak int tiocspgrp(tty_struct *, tty_struct *, int __user *) { return -ENOTTY; }

// The caller gives up its controlling terminal (no signals sent).
__weak void no_tty() {
  unsigned long flags;
  spin_lock_irqsave(&current->sighand->siglock, flags);
  tty_struct *tty = current->signal->tty;
  current->signal->tty = nullptr;
  spin_unlock_irqrestore(&current->sighand->siglock, flags);
  tty_kref_put(tty);
}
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
