// Signal descriptors.  The context is the set of signals the descriptor
// does NOT accept (the form dequeue_signal takes as its blocking mask).
// Signals come from whichever task reads or polls, and readers sleep on
// their own handler table's queue, which signal queueing wakes.
#include <varnu/anon_inodes.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/string.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

struct signalfd_ctx {
  sigset_t sigmask;  // complemented: a set bit is a signal not accepted
};

int signalfd_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}

unsigned int signalfd_poll(file *f, poll_table *wait) {
  signalfd_ctx *ctx = static_cast<signalfd_ctx *>(f->private_data);
  unsigned int events = 0;
  poll_wait(f, &current->sighand->signalfd_wqh, wait);
  spin_lock_irq(&current->sighand->siglock);
  if (next_signal(&current->pending, &ctx->sigmask) || next_signal(&current->signal->shared_pending, &ctx->sigmask))
    events |= POLLIN;
  spin_unlock_irq(&current->sighand->siglock);
  return events;
}

// The record for one signal.  Which members the kernel's record carries
// depends on the code's class (its upper 16 bits).
int signalfd_copyinfo(signalfd_siginfo __user *uinfo, const siginfo *kinfo) {
  signalfd_siginfo r;
  memset(&r, 0, sizeof(r));
  r.ssi_signo = static_cast<u32>(kinfo->si_signo);
  r.ssi_errno = kinfo->si_errno;
  r.ssi_code = static_cast<s16>(kinfo->si_code);
  auto sext = [](long v) { return static_cast<u64>(static_cast<s64>(v)); };
  switch (kinfo->si_code & __SI_MASK) {
    case __SI_KILL:
      r.ssi_pid = static_cast<u32>(kinfo->si_pid);
      r.ssi_uid = kinfo->si_uid;
      break;
    case __SI_TIMER:
      r.ssi_tid = static_cast<u32>(kinfo->si_tid);
      r.ssi_overrun = static_cast<u32>(kinfo->si_overrun);
      r.ssi_ptr = sext(static_cast<s32>(kinfo->si_value.sival_ptr));
      r.ssi_int = kinfo->si_value.sival_int;
      break;
    case __SI_POLL:
      r.ssi_band = static_cast<u32>(kinfo->si_band);
      r.ssi_fd = kinfo->si_fd;
      break;
    case __SI_FAULT:
      r.ssi_addr = sext(static_cast<s32>(kinfo->si_addr));
      // Only the machine-check codes of SIGBUS carry the address's
      // least significant bit.
      if (kinfo->si_signo == SIGBUS &&
          (kinfo->si_code == __SI_CODE(__SI_FAULT, 4) || kinfo->si_code == __SI_CODE(__SI_FAULT, 5)))
        r.ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
      break;
    case __SI_CHLD:
      r.ssi_pid = static_cast<u32>(kinfo->si_pid);
      r.ssi_uid = kinfo->si_uid;
      r.ssi_status = kinfo->si_status;
      r.ssi_stime = sext(kinfo->si_stime);
      r.ssi_utime = sext(kinfo->si_utime);
      break;
    default:  // real-time, message queue and anything else: a queued value
      r.ssi_pid = static_cast<u32>(kinfo->si_pid);
      r.ssi_uid = kinfo->si_uid;
      r.ssi_ptr = sext(static_cast<s32>(kinfo->si_value.sival_ptr));
      r.ssi_int = kinfo->si_value.sival_int;
      break;
  }
  return copy_to_user(uinfo, &r, sizeof(r)) ? -EFAULT : static_cast<int>(sizeof(r));
}

ssize_t signalfd_dequeue(signalfd_ctx *ctx, siginfo *info, int nonblock) {
  sighand_table *sighand = current->sighand;
  spin_lock_irq(&sighand->siglock);
  ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
  if (ret != 0 || nonblock) {
    spin_unlock_irq(&sighand->siglock);
    return ret ? ret : -EAGAIN;
  }

  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&sighand->signalfd_wqh, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret != 0) break;
    // A signal the caller does not take through here: restart the call.
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&sighand->siglock);
    schedule();
    spin_lock_irq(&sighand->siglock);
  }
  spin_unlock_irq(&sighand->siglock);
  remove_wait_queue(&sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

// A blocking read waits for the first record only, then returns as many
// as are pending.
ssize_t signalfd_read(file *f, char __user *buf, size_t count, loff_t *) {
  signalfd_ctx *ctx = static_cast<signalfd_ctx *>(f->private_data);
  count /= sizeof(signalfd_siginfo);
  if (!count) return -EINVAL;
  int nonblock = (f->f_flags & O_NONBLOCK) != 0;
  auto *uinfo = reinterpret_cast<signalfd_siginfo __user *>(buf);
  ssize_t ret, total = 0;
  siginfo info;
  do {
    ret = signalfd_dequeue(ctx, &info, nonblock);
    if (unlikely(ret <= 0)) break;
    ret = signalfd_copyinfo(uinfo, &info);
    if (ret < 0) break;
    uinfo++;
    total += ret;
    nonblock = 1;
  } while (--count);
  return total ? total : ret;
}

void signalfd_show_fdinfo(seq_file *m, file *f) {
  signalfd_ctx *ctx = static_cast<signalfd_ctx *>(f->private_data);
  sigset_t sigmask = ctx->sigmask;
  signotset(&sigmask);
  render_sigset_t(m, "sigmask:\t", &sigmask);
}

const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_cleanup(sighand_table *sighand) {
  waitqueue_head *wqh = &sighand->signalfd_wqh;
  if (likely(!waitqueue_active(wqh))) return;
  // Waiters that hooked themselves through poll (epoll) must unhook now.
  __wake_up(wqh, TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<unsigned long>(POLLHUP | POLLFREE)));
}

extern "C" long sys_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags) {
  if (static_cast<unsigned>(flags) & ~(SFD_CLOEXEC | SFD_NONBLOCK)) return -EINVAL;
  sigset_t sigmask;
  if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof(sigmask))) return -EINVAL;
  sigdelsetmask(&sigmask, sigclass::bit(SIGKILL) | sigclass::bit(SIGSTOP));
  signotset(&sigmask);

  if (ufd == -1) {
    signalfd_ctx *ctx = static_cast<signalfd_ctx *>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->sigmask = sigmask;
    ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                           static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & (O_CLOEXEC | O_NONBLOCK))));
    if (ufd < 0) kfree(ctx);
    return ufd;
  }

  fd f = fdget(static_cast<unsigned>(ufd));
  if (!f.file) return -EBADF;
  if (f.file->f_op != &signalfd_fops) {
    fdput(f);
    return -EINVAL;
  }
  signalfd_ctx *ctx = static_cast<signalfd_ctx *>(f.file->private_data);
  spin_lock_irq(&current->sighand->siglock);
  ctx->sigmask = sigmask;
  spin_unlock_irq(&current->sighand->siglock);
  // Sleeping readers re-check with the new mask.
  wake_up(&current->sighand->signalfd_wqh);
  fdput(f);
  return ufd;
}

extern "C" long SyS_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags)
    __attribute__((alias("sys_signalfd4")));

extern "C" long sys_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask) {
  return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

extern "C" long SyS_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask) __attribute__((alias("sys_signalfd")));

}  // namespace varnu
