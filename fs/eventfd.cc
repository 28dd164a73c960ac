// eventfd counters.  The wait queue's lock guards the count and is taken
// with interrupts off, since eventfd_signal may run in interrupt context.
// Wake-ups carry the poll key (readable after a write or a signal,
// writable after a read) so that pollers and epoll items can filter them.
#include <varnu/anon_inodes.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/kref.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

// One context per eventfd. The file holds it in private_data, and kernel users take extra
// references through eventfd_ctx_get, so the context outlives the file while any of them remains.
struct eventfd_ctx {
  kref refcount;  // the file's and every kernel user's
  waitqueue_head wqh;
  // Guarded by wqh.lock. Writes keep it below ULLONG_MAX_, but eventfd_signal may saturate it at
  // exactly ULLONG_MAX_, which poll then reports as POLLERR.
  u64 count;
  // The creation flags; only EFD_SEMAPHORE changes behaviour in this file.
  unsigned int flags;
};

namespace {

constexpr u64 ULLONG_MAX_ = ~0ULL;

// Packs poll bits into the void pointer key that keyed wake-ups hand to each waiter's callback.
inline void *poll_key(unsigned bits) { return reinterpret_cast<void *>(static_cast<unsigned long>(bits)); }

// Release callback for kref_put; it runs once, when the last reference goes.
void eventfd_free(kref *ref) {
  eventfd_ctx *ctx = container_of(ref, eventfd_ctx, refcount);
  kfree(ctx);
}

// Takes a reading: one in semaphore mode, else everything.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt) {
  *cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  // Callers hold wqh.lock and check count > 0 first, so a semaphore read never underflows.
  // Example: count 5 gives 1 and leaves 4 in semaphore mode, or gives 5 and leaves 0 otherwise.
  ctx->count -= *cnt;
}

// POLLHUP reaches pollers before the file's reference is dropped; references held by kernel users
// keep the context alive.
int eventfd_release(inode *, file *f) {
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(f->private_data);
  __wake_up(&ctx->wqh, TASK_NORMAL, 1, poll_key(POLLHUP));
  eventfd_ctx_put(ctx);
  return 0;
}

unsigned int eventfd_poll(file *f, poll_table *wait) {
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(f->private_data);
  poll_wait(f, &ctx->wqh, wait);
  // One consistent reading: the count is 64 bits wide on a 32-bit CPU.
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  u64 count = ctx->count;
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);

  unsigned int events = 0;
  if (count > 0) events |= POLLIN;
  if (count == ULLONG_MAX_) events |= POLLERR;
  // Writable only while a write of 1 would pass the room test in eventfd_write. Example: count
  // ULLONG_MAX_-1 needs ULLONG_MAX_ - count > 1, i.e. 1 > 1, so no POLLOUT.
  if (ULLONG_MAX_ - 1 > count) events |= POLLOUT;
  return events;
}

ssize_t eventfd_read(file *f, char __user *buf, size_t size, loff_t *) {
  // Buffers shorter than eight bytes fail; longer ones receive exactly eight.
  if (size < sizeof(u64)) return -EINVAL;
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(f->private_data);
  u64 cnt;
  ssize_t res = eventfd_ctx_read(ctx, f->f_flags & O_NONBLOCK, &cnt);
  if (res < 0) return res;
  return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : static_cast<ssize_t>(sizeof(cnt));
}

ssize_t eventfd_write(file *f, const char __user *buf, size_t size, loff_t *) {
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(f->private_data);
  if (size < sizeof(u64)) return -EINVAL;
  u64 ucnt;
  if (copy_from_user(&ucnt, buf, sizeof(ucnt))) return -EFAULT;
  // No count could satisfy ULLONG_MAX_ - count > ULLONG_MAX_, so such a write would wait forever;
  // it is refused up front.
  if (ucnt == ULLONG_MAX_) return -EINVAL;

  spin_lock_irq(&ctx->wqh.lock);
  ssize_t res = -EAGAIN;
  // Written as a subtraction so it cannot overflow. It holds when count + ucnt <= ULLONG_MAX_-1;
  // for example, count 10 and ucnt 5 pass.
  if (ULLONG_MAX_ - ctx->count > ucnt) {
    res = sizeof(ucnt);
  } else if (!(f->f_flags & O_NONBLOCK)) {
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue(&ctx->wqh, &wait);
    for (res = 0;;) {
      // The state is set before the re-check, so a wake-up arriving between the check and
      // schedule() is not lost; the lock is dropped only around schedule().
      set_current_state(TASK_INTERRUPTIBLE);
      if (ULLONG_MAX_ - ctx->count > ucnt) {
        res = sizeof(ucnt);
        break;
      }
      if (signal_pending(current)) {
        res = -ERESTARTSYS;
        break;
      }
      spin_unlock_irq(&ctx->wqh.lock);
      schedule();
      spin_lock_irq(&ctx->wqh.lock);
    }
    __remove_wait_queue(&ctx->wqh, &wait);
    __set_current_state(TASK_RUNNING);
  }
  // Only a write that found room adds and wakes readers. -EAGAIN and -ERESTARTSYS leave the count
  // untouched.
  if (likely(res > 0)) {
    ctx->count += ucnt;
    if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

void eventfd_show_fdinfo(seq_file *m, file *f) {
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(ctx->count));
  spin_unlock_irq(&ctx->wqh.lock);
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

eventfd_ctx *eventfd_ctx_alloc(unsigned int count, int flags) {
  eventfd_ctx *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
  if (!ctx) return nullptr;
  kref_init(&ctx->refcount);
  init_waitqueue_head(&ctx->wqh);
  ctx->count = count;
  ctx->flags = static_cast<unsigned>(flags);
  return ctx;
}

}  // namespace

// Never sleeps and may run in interrupt context, hence irqsave. It clamps n to the room left and
// returns what was added: count ULLONG_MAX_-3 with n 10 adds 3.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  if (ULLONG_MAX_ - ctx->count < n) n = ULLONG_MAX_ - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return n;
}

// Each reference taken here must be matched by one eventfd_ctx_put.
eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx) {
  // A context whose count already reached 0 is being freed.
  WARN_ON_ONCE(!kref_read(&ctx->refcount));
  kref_get(&ctx->refcount);
  return ctx;
}

void eventfd_ctx_put(eventfd_ctx *ctx) { kref_put(&ctx->refcount, eventfd_free); }

// For a caller whose entry is on wqh: takes one reading, following the semaphore rule, and unhooks
// the entry under a single lock hold. Writers get POLLOUT only if something was taken; a zero
// count returns -EAGAIN.
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  *cnt = 0;
  if (ctx->count) eventfd_ctx_do_read(ctx, cnt);
  __remove_wait_queue(&ctx->wqh, wait);
  if (*cnt != 0 && waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return *cnt != 0 ? 0 : -EAGAIN;
}

// Shared by read(2) and kernel users. A nonzero no_wait returns -EAGAIN on a zero count instead of
// sleeping; on success *cnt holds what was taken.
ssize_t eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt) {
  spin_lock_irq(&ctx->wqh.lock);
  *cnt = 0;
  ssize_t res = -EAGAIN;
  if (ctx->count > 0) {
    res = 0;
  } else if (!no_wait) {
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue(&ctx->wqh, &wait);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (ctx->count > 0) {
        res = 0;
        break;
      }
      if (signal_pending(current)) {
        res = -ERESTARTSYS;
        break;
      }
      spin_unlock_irq(&ctx->wqh.lock);
      schedule();
      spin_lock_irq(&ctx->wqh.lock);
    }
    __remove_wait_queue(&ctx->wqh, &wait);
    __set_current_state(TASK_RUNNING);
  }
  if (likely(res == 0)) {
    eventfd_ctx_do_read(ctx, cnt);
    if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

// On success the caller owns fget's reference; on a type mismatch that reference is dropped before
// returning.
file *eventfd_fget(int fd) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f) return static_cast<file *>(ERR_PTR(-EBADF));
  if (f->f_op != &eventfd_fops) {
    fput(f);
    return static_cast<file *>(ERR_PTR(-EINVAL));
  }
  return f;
}

// The fdget reference lasts only for this call; the context reference taken by eventfd_ctx_fileget
// outlives it.
eventfd_ctx *eventfd_ctx_fdget(int ufd) {
  fd f = fdget(static_cast<unsigned>(ufd));
  if (!f.file) return static_cast<eventfd_ctx *>(ERR_PTR(-EBADF));
  eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
  fdput(f);
  return ctx;
}

eventfd_ctx *eventfd_ctx_fileget(file *f) {
  if (f->f_op != &eventfd_fops) return static_cast<eventfd_ctx *>(ERR_PTR(-EINVAL));
  return eventfd_ctx_get(static_cast<eventfd_ctx *>(f->private_data));
}

// Until anon_inode_getfile succeeds, no file owns the context, so a failure frees it here.
file *eventfd_file_create(unsigned int count, int flags) {
  if (static_cast<unsigned>(flags) & ~EFD_FLAGS_SET) return static_cast<file *>(ERR_PTR(-EINVAL));
  eventfd_ctx *ctx = eventfd_ctx_alloc(count, flags);
  if (!ctx) return static_cast<file *>(ERR_PTR(-ENOMEM));
  file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
                               static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & EFD_SHARED_FCNTL_FLAGS)));
  if (IS_ERR(f)) kfree(ctx);
  return f;
}

extern "C" long sys_eventfd2(unsigned int count, int flags) {
  // The descriptor is reserved first and handed back on every failure; fd_install publishes it
  // only once the file exists.
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags) & EFD_SHARED_FCNTL_FLAGS);
  if (fd < 0) return fd;
  if (static_cast<unsigned>(flags) & ~EFD_FLAGS_SET) {
    put_unused_fd(static_cast<unsigned>(fd));
    return -EINVAL;
  }
  file *f = eventfd_file_create(count, flags);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR(f);
  }
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

extern "C" long SyS_eventfd2(unsigned int count, int flags) __attribute__((alias("sys_eventfd2")));

// Plain eventfd is eventfd2 with no flags.
extern "C" long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

}  // namespace varnu
