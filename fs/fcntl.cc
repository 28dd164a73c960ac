// fcntl: duplication, close-on-exec, status flags, the owner of a file's
// asynchronous-I/O signals and the signal number; the lock, lease,
// notification, pipe and seal commands go to their owners.  The owner's
// signals (send_sigio, send_sigurg) and the asynchronous-notification
// lists that drivers keep (fasync_helper, kill_fasync).
#include <varnu/fasync.h>

#include <varnu/signal.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "fcntl_placeholders.h"
#include <varnu/filelock.h>

namespace varnu {

namespace {

// Slab cache for the fasync_struct entries of every driver's list; fcntl_init creates it and
// fcntl_reset_for_test destroys it and sets it back to null.
kmem_cache *fasync_cache;
// This one lock covers every list: it serializes each insert and removal on any list, and it is
// always taken after the file's f_lock.
DEFINE_SPINLOCK(fasync_lock);

// Highest number F_SETSIG accepts. Zero is also accepted, and send_sigio_to_task then sends plain
// SIGIO with no siginfo.
constexpr int SIGRTMAX_ = 128;

// Poll bits reported with each reason.
constexpr long band_table[6] = {0x41, 0x104, 0x441, 0x8, 0x82, 0x18};

// F_SETFL checks every requested change against the inode and the file's operations first, and
// only then rewrites the SETFL_MASK bits of f_flags. The fasync call is the last step that can
// fail, so any error leaves both f_flags and the notification list as they were.
int setfl(int fd, file *filp, unsigned long arg) {
  inode *ino = file_inode(filp);
  const unsigned flags = static_cast<unsigned>(arg);
  // Append-only inodes keep their files appending.
  if (((flags ^ filp->f_flags) & O_APPEND) && IS_APPEND(ino)) return -EPERM;
  // Only turning O_NOATIME on needs the inode owner or the capability; keeping it set or clearing
  // it passes freely.
  if ((flags & O_NOATIME) && !(filp->f_flags & O_NOATIME))
    if (!inode_owner_or_capable(ino)) return -EPERM;
  // O_DIRECT needs a direct_IO hook in the mapping's address-space operations; FIFOs skip this
  // check.
  if ((flags & O_DIRECT) && !S_ISFIFO(ino->i_mode)) {
    if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO) return -EINVAL;
  }
  // The file's own operations may reject the combination, and their error is returned unchanged.
  if (filp->f_op->check_flags) {
    const int error = filp->f_op->check_flags(static_cast<int>(flags));
    if (error) return error;
  }
  unsigned new_flags = flags;
  // The asynchronous bit changes only through the fasync slot.
  if (((flags ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
    // The hook sees 1 for on and 0 for off. A positive result, such as fasync_helper's 1 after
    // adding an entry, counts as success.
    const int error = filp->f_op->fasync(fd, filp, (flags & FASYNC) != 0);
    if (error < 0) return error;
  }
  // fasync_insert_entry and fasync_remove_entry hold this same f_lock when they set or clear
  // FASYNC, so these updates do not overwrite each other.
  spin_lock(&filp->f_lock);
  // Bits outside SETFL_MASK keep their current values whatever arg holds.
  filp->f_flags = (new_flags & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
  spin_unlock(&filp->f_lock);
  return 0;
}

// f_modown replaces the owner only when force is set or there is no owner yet. It drops the old
// pid reference and takes one on the new pid. The caller's uid and euid are recorded for
// sigio_perm only when pid is non-null, so clearing the owner keeps the previous ids.
void f_modown(file *filp, struct pid *pid, pid_type type, int force) {
  // f_getown, f_getown_ex and signal_owner take the read side of this lock.
  write_lock_irq(&filp->f_owner.lock);
  if (force || !filp->f_owner.pid) {
    put_pid(filp->f_owner.pid);
    filp->f_owner.pid = get_pid(pid);
    filp->f_owner.pid_type_ = type;
    if (pid) {
      const cred *c = current_cred();
      filp->f_owner.uid = c->uid;
      filp->f_owner.euid = c->euid;
    }
  }
  write_unlock_irq(&filp->f_owner.lock);
}

// F_SETOWN_EX copies in the user's f_owner_ex, maps its kind to a pid type and always forces the
// new owner. A pid of 0 finds no struct pid and so clears the owner. A non-zero pid that is not
// found returns -ESRCH and leaves the owner unchanged.
int f_setown_ex(file *filp, unsigned long arg) {
  auto *owner_p = reinterpret_cast<f_owner_ex __user *>(arg);
  f_owner_ex owner;
  if (copy_from_user(&owner, owner_p, sizeof(owner))) return -EFAULT;
  pid_type type;
  switch (owner.type) {
    case F_OWNER_TID:
      type = PIDTYPE_THREAD;
      break;
    case F_OWNER_PID:
      type = PIDTYPE_PID;
      break;
    case F_OWNER_PGRP:
      type = PIDTYPE_PGID;
      break;
    default:
      return -EINVAL;
  }
  // find_vpid's result is valid only inside this RCU section; __f_setown takes its own reference
  // through get_pid before the section ends.
  rcu_read_lock();
  struct pid *pid = find_vpid(owner.pid);
  int ret = 0;
  if (owner.pid && !pid)
    ret = -ESRCH;
  else
    __f_setown(filp, pid, type, 1);
  rcu_read_unlock();
  return ret;
}

// F_GETOWN_EX fills a zeroed struct while holding the read lock and copies it to the user only
// after unlocking. A pid type outside the three kinds warns and returns -EINVAL without copying
// anything.
int f_getown_ex(file *filp, unsigned long arg) {
  auto *owner_p = reinterpret_cast<f_owner_ex __user *>(arg);
  f_owner_ex owner{};
  int ret = 0;
  read_lock(&filp->f_owner.lock);
  owner.pid = pid_vnr(filp->f_owner.pid);
  switch (filp->f_owner.pid_type_) {
    case PIDTYPE_THREAD:
      owner.type = F_OWNER_TID;
      break;
    case PIDTYPE_PID:
      owner.type = F_OWNER_PID;
      break;
    case PIDTYPE_PGID:
      owner.type = F_OWNER_PGRP;
      break;
    default:
      WARN_ON(1);
      ret = -EINVAL;
      break;
  }
  read_unlock(&filp->f_owner.lock);
  if (!ret && copy_to_user(owner_p, &owner, sizeof(owner))) ret = -EFAULT;
  return ret;
}

// Dispatches one command on a file that is already resolved; unknown commands return -EINVAL. The
// lock, lease, notification, pipe and seal commands are forwarded with arg reinterpreted as each
// callee expects.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file *filp) {
  switch (cmd) {
    case F_DUPFD:
      // arg is the lowest descriptor number the duplicate may take.
      return f_dupfd(static_cast<unsigned>(arg), filp, 0);
    case F_DUPFD_CLOEXEC:
      return f_dupfd(static_cast<unsigned>(arg), filp, O_CLOEXEC);
    case F_GETFD:
      // Close-on-exec lives in the current task's descriptor table, not in the file, so this uses
      // fd rather than filp.
      return get_close_on_exec(static_cast<unsigned>(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
      // Only the FD_CLOEXEC bit of arg is used.
      set_close_on_exec(static_cast<unsigned>(fd), static_cast<int>(arg & FD_CLOEXEC));
      return 0;
    case F_GETFL:
      return filp->f_flags;
    case F_SETFL:
      return setfl(fd, filp, arg);
    case F_GETLK:
    case F_OFD_GETLK:
      return fcntl_getlk(filp, cmd, reinterpret_cast<void __user *>(arg));
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      return fcntl_setlk(static_cast<unsigned>(fd), filp, cmd, reinterpret_cast<void __user *>(arg));
    case F_GETOWN:
      // Process groups come back negated.
      return f_getown(filp);
    case F_SETOWN:
      // Passing force 1 means F_SETOWN always replaces the current owner.
      return f_setown(filp, arg, 1);
    case F_GETOWN_EX:
      return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
      return f_setown_ex(filp, arg);
    case F_GETSIG:
      return filp->f_owner.signum;
    case F_SETSIG:
      // Accepts 0 through SIGRTMAX_. arg is unsigned, so a negative value from user space arrives
      // as a huge number and fails this test.
      if (arg > static_cast<unsigned long>(SIGRTMAX_)) return -EINVAL;
      filp->f_owner.signum = static_cast<int>(arg);
      return 0;
    case F_GETLEASE:
      return fcntl_getlease(filp);
    case F_SETLEASE:
      return fcntl_setlease(static_cast<unsigned>(fd), filp, static_cast<long>(arg));
    case F_NOTIFY:
      return fcntl_dirnotify(fd, filp, arg);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
      return pipe_fcntl(filp, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
      return shmem_fcntl(filp, cmd, arg);
    default:
      return -EINVAL;
  }
}

// These are the only commands allowed on FMODE_PATH files. The syscalls refuse everything else,
// including F_SETFL, before do_fcntl runs.
bool check_fcntl_cmd(unsigned cmd) {
  switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
      return true;
    default:
      return false;
  }
}

// The owner may signal p: root, or a uid of the owner matching the
// target's real or saved uid.
bool sigio_perm(task_struct *p, fown_struct *fown, int sig) {
  // fown's ids are the ones captured by f_modown, not those of the task that is sending now.
  rcu_read_lock();
  const cred *c = __task_cred(p);
  const bool ok = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, c->suid) ||
                   uid_eq(fown->euid, c->uid) || uid_eq(fown->uid, c->suid) || uid_eq(fown->uid, c->uid));
  rcu_read_unlock();
  (void)sig;
  return ok;
}


// With a number chosen by F_SETSIG, sends that signal with a siginfo holding the reason as
// si_code, its band and the descriptor. If no number was chosen, or that send returns non-zero,
// plain SIGIO goes instead. Permission is checked once, before either send.
void send_sigio_to_task(task_struct *p, fown_struct *fown, int fd, int reason, bool group) {
  // The number is read once: F_SETSIG may change it meanwhile.
  const int signum = READ_ONCE(fown->signum);
  if (!sigio_perm(p, fown, signum)) return;
  if (signum) {
    siginfo si;
    memset(&si, 0, sizeof(si));
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    // Only the poll class carries a band.
    BUG_ON((reason & __SI_MASK) != __SI_POLL);
    // The low 16 bits of reason index band_table starting from 1. For example, low bits 1 select
    // band_table[0], while 0 or anything above 6 gives ~0L.
    const int idx = (reason & 0xffff) - 1;
    si.si_band = (idx >= 0 && idx < 6) ? band_table[idx] : ~0L;
    si.si_fd = fd;
    if (!do_send_sig_info(signum, &si, p, group)) return;
    // The queue is full: fall back to plain SIGIO.
  }
  do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// SIGURG carries no siginfo and has no fallback; it is dropped when sigio_perm refuses.
void send_sigurg_to_task(task_struct *p, fown_struct *fown, bool group) {
  if (sigio_perm(p, fown, SIGURG)) do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

// Packs one delivery's arguments so owner_walk_one can run as a callback that takes a single void
// pointer.
struct owner_walk {
  fown_struct *fown;
  int fd;
  int reason;
  bool group;
  bool urg;
};

// urg picks the SIGURG path, which ignores fd and reason, or the SIGIO path.
bool owner_walk_one(task_struct *p, void *arg) {
  auto *w = static_cast<owner_walk *>(arg);
  if (w->urg)
    send_sigurg_to_task(p, w->fown, w->group);
  else
    send_sigio_to_task(p, w->fown, w->fd, w->reason, w->group);
  return true;
}

// Sends to every task of the owner: one thread, or whole thread groups.
int signal_owner(fown_struct *fown, int fd, int reason, bool urg) {
  // The owner read lock keeps pid and type fixed for the whole walk.
  read_lock(&fown->lock);
  pid_type type = fown->pid_type_;
  struct pid *pid = fown->pid;
  int ret = 0;
  if (pid) {
    // 1 means the file had an owner, even if sigio_perm then refused every task.
    ret = 1;
    bool group = true;
    // A thread owner is found through PIDTYPE_PID and signalled alone, with group false. Process
    // and group owners are signalled with group true.
    if (type == PIDTYPE_THREAD) {
      group = false;
      type = PIDTYPE_PID;
    }
    owner_walk w = {fown, fd, reason, group, urg};
    // The tasklist read lock keeps the tasks found alive while they are being signalled.
    read_lock(&tasklist_lock);
    if (type == PIDTYPE_PID) {
      if (task_struct *p = pid_task(pid, PIDTYPE_PID)) owner_walk_one(p, &w);
    } else {
      do_each_pid_task(pid, type, owner_walk_one, &w);
    }
    read_unlock(&tasklist_lock);
  }
  read_unlock(&fown->lock);
  return ret;
}

// Frees an entry unlinked by fasync_remove_entry once no kill_fasync RCU reader can still see it.
void fasync_free_rcu(rcu_callback *head) {
  kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu));
}

}  // namespace

// --- Owners ---------------------------------------------------------------------

void __f_setown(file *filp, struct pid *pid, pid_type type, int force) { f_modown(filp, pid, type, force); }

// F_SETOWN takes a negative arg as a process group given by its absolute value, so -42 means PGID
// 42; anything else names a process. It returns 0 even when the number matches no pid.
int f_setown(file *filp, unsigned long arg, int force) {
  pid_type type = PIDTYPE_PID;
  long who = static_cast<long>(arg);
  if (who < 0) {
    type = PIDTYPE_PGID;
    who = -who;
  }
  rcu_read_lock();
  // A number that does not exist clears the owner (the kind stays).
  __f_setown(filp, find_vpid(static_cast<int>(who)), type, force);
  rcu_read_unlock();
  return 0;
}

// Forces the owner to none; the recorded uid and euid are left as they were.
void f_delown(file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, 1); }

// Returns the owner's number in the caller's pid namespace, negated for a process group: PGID 42
// comes back as -42.
int f_getown(file *filp) {
  read_lock(&filp->f_owner.lock);
  int pid = pid_vnr(filp->f_owner.pid);
  if (filp->f_owner.pid_type_ == PIDTYPE_PGID) pid = -pid;
  read_unlock(&filp->f_owner.lock);
  return pid;
}

// band becomes the reason that send_sigio_to_task puts in si_code; signal_owner's result is
// dropped.
void send_sigio(fown_struct *fown, int fd, int band) { signal_owner(fown, fd, band, false); }

// Returns 1 when the file has an owner and 0 otherwise.
int send_sigurg(fown_struct *fown) { return signal_owner(fown, 0, 0, true); }

// --- Asynchronous-notification lists ------------------------------------------------

fasync_struct *fasync_alloc() { return static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

// Frees at once, with no grace period, so it only suits entries never linked into a list, like
// fasync_helper's spare.
void fasync_free(fasync_struct *newp) { kmem_cache_free(fasync_cache, newp); }

// Unlinks the file's entry and clears FASYNC, returning 1 if an entry was found and 0 if not.
// fasync_insert_entry keeps at most one entry per file on a list.
int fasync_remove_entry(file *filp, fasync_struct **fapp) {
  int result = 0;
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  for (fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
    fasync_struct *fa = *fp;
    if (fa->fa_file != filp) continue;
    // With fa_file null, a kill_fasync still walking the old list sends nothing through this
    // entry.
    spin_lock_irq(&fa->fa_lock);
    fa->fa_file = nullptr;
    spin_unlock_irq(&fa->fa_lock);
    *fp = fa->fa_next;
    call_rcu(&fa->fa_rcu, fasync_free_rcu);
    filp->f_flags &= ~FASYNC;
    result = 1;
    break;
  }
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return result;
}

// If filp already has an entry, updates its descriptor and returns it. Otherwise links newp at the
// head and returns null; newp is used only in that case.
fasync_struct *fasync_insert_entry(int fd, file *filp, fasync_struct **fapp, fasync_struct *newp) {
  fasync_struct *fa;
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  for (fasync_struct **fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
    if (fa->fa_file != filp) continue;
    spin_lock_irq(&fa->fa_lock);
    fa->fa_fd = fd;
    spin_unlock_irq(&fa->fa_lock);
    goto out;
  }
  spin_lock_init(&newp->fa_lock);
  newp->magic = FASYNC_MAGIC;
  newp->fa_file = filp;
  newp->fa_fd = fd;
  // newp is fully set up before rcu_assign_pointer publishes it, so kill_fasync never sees a
  // half-built entry.
  newp->fa_next = *fapp;
  rcu_assign_pointer(*fapp, newp);
  filp->f_flags |= FASYNC;
out:
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return fa;
}

// Drivers call this from their fasync hook. It returns 1 when an entry was added or removed, 0
// when nothing changed, and -ENOMEM if allocation fails. The allocation happens before any
// spinlock is taken.
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp) {
  if (!on) return fasync_remove_entry(filp, fapp);
  fasync_struct *newp = fasync_alloc();
  if (!newp) return -ENOMEM;
  // An entry for the file already there: only its descriptor changed.
  if (fasync_insert_entry(fd, filp, fapp, newp)) {
    fasync_free(newp);
    return 0;
  }
  return 1;
}

// Walks the list under RCU only, taking each entry's fa_lock with interrupts saved but never
// fasync_lock or f_lock. Each live entry's file owner gets send_sigio with band as the reason.
void kill_fasync(fasync_struct **fp, int sig, int band) {
  // Empty lists are common: no locking for them.
  if (!*fp) return;
  rcu_read_lock();
  for (fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
    // A bad magic number stops the walk after logging an error, so later entries get nothing.
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    unsigned long flags;
    spin_lock_irqsave(&fa->fa_lock, flags);
    if (fa->fa_file) {
      fown_struct *fown = &fa->fa_file->f_owner;
      // SIGURG goes only to owners that chose a signal.
      if (!(sig == SIGURG && fown->signum == 0)) send_sigio(fown, fa->fa_fd, band);
    }
    spin_unlock_irqrestore(&fa->fa_lock, flags);
  }
  rcu_read_unlock();
}

// --- System calls --------------------------------------------------------------------

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  // fdget_raw also accepts O_PATH files; those are limited to check_fcntl_cmd's commands and get
  // -EBADF for anything else.
  struct fd f = fdget_raw(fd);
  long err = -EBADF;
  if (!f.file) return err;
  if (unlikely(f.file->f_mode & FMODE_PATH)) {
    if (!check_fcntl_cmd(cmd)) goto out;
  }
  err = do_fcntl(static_cast<int>(fd), cmd, arg, f.file);
out:
  fdput(f);
  return err;
}

// Like sys_fcntl, except the lock commands go to fcntl_getlk64 and fcntl_setlk64; every other
// command goes to do_fcntl.
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
  struct fd f = fdget_raw(fd);
  long err = -EBADF;
  if (!f.file) return err;
  if (unlikely(f.file->f_mode & FMODE_PATH)) {
    if (!check_fcntl_cmd(cmd)) goto out;
  }
  switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK:
      err = fcntl_getlk64(f.file, cmd, reinterpret_cast<void __user *>(arg));
      break;
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      err = fcntl_setlk64(fd, f.file, cmd, reinterpret_cast<void __user *>(arg));
      break;
    default:
      err = do_fcntl(static_cast<int>(fd), cmd, arg, f.file);
      break;
  }
out:
  fdput(f);
  return err;
}

int __init fcntl_init() {
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT,
                                   nullptr);
  return 0;
}
device_initcall(fcntl_init);

// Destroys the cache and sets the pointer to null, so a second call does nothing.
void fcntl_reset_for_test() {
  if (fasync_cache) kmem_cache_destroy(fasync_cache);
  fasync_cache = nullptr;
}

}  // namespace varnu
