// Pipes and FIFOs: the pipe object and its ring of page buffers, reading,
// writing, polling, opening and releasing, resizing through fcntl, the
// per-user accounting of pipe pages, the pipe system calls and pipefs.
#include <varnu/pipe_fs_i.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/ioctl.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mount.h>
#include <varnu/page_placeholder.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>

namespace varnu {

// Largest pipe size in bytes that callers without CAP_SYS_RESOURCE may start with or grow to;
// pipe_proc_fn keeps it a power-of-two number of pages.
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;
// Per-user page count at which new pipes get one buffer and unprivileged growth is refused; zero
// turns this check off.
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;  // 16384 pages
// Per-user page count at which new pipes fail and unprivileged growth is refused; while it stays
// zero the check is off.
unsigned long pipe_user_pages_hard;
// Set by init_pipe_fs; each anonymous pipe's inode and dentry come from its superblock.
vfsmount *pipe_mnt;

namespace {

bool too_many_pipe_buffers_soft(unsigned long user_bufs) {
  return pipe_user_pages_soft && user_bufs >= pipe_user_pages_soft;
}
bool too_many_pipe_buffers_hard(unsigned long user_bufs) {
  return pipe_user_pages_hard && user_bufs >= pipe_user_pages_hard;
}
bool is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// The poll bits serve as the wake key for the shared queue, and fasync readers also get SIGIO;
// wake_writers does the same for the writer side.
void wake_readers(pipe_info *pipe) {
  __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
                     reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN | POLLRDNORM)));
  kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}
void wake_writers(pipe_info *pipe) {
  __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
                     reinterpret_cast<void *>(static_cast<unsigned long>(POLLOUT | POLLWRNORM)));
  kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

}  // namespace

// --- Buffer operations ---------------------------------------------------------------

int generic_pipe_buf_confirm(pipe_info *, pipe_buffer *) { return 0; }

void generic_pipe_buf_get(pipe_info *, pipe_buffer *buf) { get_page(buf->page); }

void generic_pipe_buf_release(pipe_info *, pipe_buffer *buf) { put_page(buf->page); }

// Succeeds (0) only when the buffer holds the page's only reference, and then locks the page; any
// other count refuses with 1.
int generic_pipe_buf_steal(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  if (page_count(p) == 1) {
    __SetPageLocked(p);
    return 0;
  }
  return 1;
}

namespace {

void anon_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  page *p = buf->page;
  // The last reference of the pipe's own page: keep it for the next write.
  if (page_count(p) == 1 && !pipe->tmp_page)
    pipe->tmp_page = p;
  else
    put_page(p);
}

int anon_pipe_buf_steal(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  if (page_count(p) != 1) return 1;
  __SetPageLocked(p);
  return 0;
}

}  // namespace

// Positional tables that share every function and differ only in the leading value; pipe_write
// picks packet_pipe_buf_ops for O_DIRECT files.
const pipe_buf_ops anon_pipe_buf_ops = {1, generic_pipe_buf_confirm, anon_pipe_buf_release, anon_pipe_buf_steal,
                                        generic_pipe_buf_get};
const pipe_buf_ops packet_pipe_buf_ops = {0, generic_pipe_buf_confirm, anon_pipe_buf_release, anon_pipe_buf_steal,
                                          generic_pipe_buf_get};

// --- Locking and waiting -------------------------------------------------------------

void pipe_lock(pipe_info *pipe) {
  // No mutex is taken or released while pipe->files is zero.
  if (pipe->files) mutex_lock(&pipe->mutex_);
}

void pipe_unlock(pipe_info *pipe) {
  if (pipe->files) mutex_unlock(&pipe->mutex_);
}

// Locking in address order keeps two tasks that lock the same pair from waiting on each other
// crosswise; locking one pipe twice is a bug.
void pipe_double_lock(pipe_info *pipe1, pipe_info *pipe2) {
  BUG_ON(pipe1 == pipe2);
  if (pipe1 < pipe2) {
    pipe_lock(pipe1);
    pipe_lock(pipe2);
  } else {
    pipe_lock(pipe2);
    pipe_lock(pipe1);
  }
}

void pipe_wait(pipe_info *pipe) {
  wait_entry wait;
  init_wait_entry(&wait, 0);
  // Pipes are system-local resources: no interruption but by signals.
  prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
  // The task joins the queue before the lock is dropped, so a wake-up between unlock and schedule
  // is not lost. Callers hold the lock and have it again on return.
  pipe_unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &wait);
  pipe_lock(pipe);
}

// --- Pipe objects and accounting -----------------------------------------------------

unsigned long account_pipe_buffers(user_account *user, unsigned long old, unsigned long nr) {
  // Adds nr - old to the user's count and returns the new total. The unsigned difference cast to
  // int is negative when shrinking: old 16 and nr 1 add -15.
  return static_cast<unsigned long>(atomic_add_return(static_cast<int>(nr - old), &user->pipe_bufs));
}

// The new pipe's pages are charged to the current user first, then the limits are checked against
// the new total.
pipe_info *alloc_pipe_info() {
  user_account *user = get_uid(current_user());
  auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
  if (!pipe) {
    free_uid(user);
    return nullptr;
  }
  unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
  // Unprivileged pipes never start larger than pipe_max_size; the buffer count drops to that many
  // pages.
  if (pipe_bufs * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE)) pipe_bufs = pipe_max_size >> PAGE_SHIFT;

  unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
  // Over the soft limit the charge is cut from pipe_bufs to one page, and the pipe gets one
  // buffer. The hard limit is then checked against that reduced total.
  if (too_many_pipe_buffers_soft(user_bufs)) {
    user_bufs = account_pipe_buffers(user, pipe_bufs, 1);
    pipe_bufs = 1;
  }
  if (too_many_pipe_buffers_hard(user_bufs)) goto out_revert_acct;

  pipe->bufs = static_cast<pipe_buffer *>(kcalloc(pipe_bufs, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
  if (pipe->bufs) {
    init_waitqueue_head(&pipe->wait);
    // Both open counters start at 1; fifo_open sleeps until one of them moves.
    pipe->r_counter = pipe->w_counter = 1;
    pipe->buffers = static_cast<unsigned int>(pipe_bufs);
    pipe->user = user;
    mutex_init(&pipe->mutex_);
    return pipe;
  }

// Removes the whole charge, as on a failed ring allocation.
out_revert_acct:
  account_pipe_buffers(user, pipe_bufs, 0);
  kfree(pipe);
  free_uid(user);
  return nullptr;
}

// Removes the user's charge and reference, releases each slot whose ops are set, and frees the
// spare page, the ring and the pipe.
void free_pipe_info(pipe_info *pipe) {
  account_pipe_buffers(pipe->user, pipe->buffers, 0);
  free_uid(pipe->user);
  for (unsigned int i = 0; i < pipe->buffers; i++) {
    pipe_buffer *buf = pipe->bufs + i;
    if (buf->ops) pipe_buf_release(pipe, buf);
  }
  if (pipe->tmp_page) __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

// Only files with the pipe ops carry a pipe; any other file gives nullptr.
pipe_info *get_pipe_info(file *f) {
  return f->f_op == &pipefifo_fops ? static_cast<pipe_info *>(f->private_data) : nullptr;
}

namespace {

// The file count drops under the inode's lock, and the last file detaches the pipe there. The pipe
// is freed after the lock is released.
void put_pipe_info(inode *ino, pipe_info *pipe) {
  bool kill = false;
  spin_lock(&ino->i_lock);
  if (!--pipe->files) {
    ino->i_pipe = nullptr;
    kill = true;
  }
  spin_unlock(&ino->i_lock);
  if (kill) free_pipe_info(pipe);
}

// An O_DIRECT file writes each page-sized buffer as a packet, and a read takes at most one packet.
bool is_packetized(const file *f) { return f->f_flags & O_DIRECT; }

// --- Reading and writing -------------------------------------------------------------

ssize_t pipe_read(kiocb *iocb, iov_iter *to) {
  size_t total_len = iov_iter_count(to);
  file *filp = iocb->ki_filp;
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  if (unlikely(total_len == 0)) return 0;

  bool do_wakeup = false;
  ssize_t ret = 0;
  pipe_lock(pipe);
  for (;;) {
    // Each pass copies from the oldest occupied slot. A slot of 100 bytes read with 30 wanted
    // advances its offset by 30 and keeps len 70.
    unsigned int bufs = pipe->nrbufs;
    if (bufs) {
      unsigned int curbuf = pipe->curbuf;
      pipe_buffer *buf = pipe->bufs + curbuf;
      size_t chars = buf->len;
      if (chars > total_len) chars = total_len;

      // A failure keeps the bytes already read as the result; only a read with nothing yet reports
      // the error.
      int error = pipe_buf_confirm(pipe, buf);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
      if (unlikely(written < chars)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(chars);
      buf->offset += static_cast<unsigned int>(chars);
      buf->len -= static_cast<unsigned int>(chars);

      // A packet is read whole or its rest is dropped; it ends the read.
      if (buf->flags & PIPE_BUF_FLAG_PACKET) {
        total_len = chars;
        buf->len = 0;
      }
      if (!buf->len) {
        pipe_buf_release(pipe, buf);
        // The & wrap needs the ring size to be a power of two: with 16 slots, slot 15 is followed
        // by 0.
        curbuf = (curbuf + 1) & (pipe->buffers - 1);
        pipe->curbuf = curbuf;
        pipe->nrbufs = --bufs;
        do_wakeup = true;
      }
      total_len -= chars;
      if (!total_len) break;
    }
    if (bufs) continue;
    // An empty pipe with no writers ends the read, giving 0 at end of file or else the bytes read.
    if (!pipe->writers) break;
    // A writer asleep inside a large write is let finish it, even when
    // this read already has data or must not block.
    if (!pipe->waiting_writers) {
      if (ret) break;
      if (filp->f_flags & O_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    // Writers are woken before this reader sleeps, so they can fill the space it freed.
    if (do_wakeup) wake_writers(pipe);
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);

  // atime is touched only for reads that returned data on files without O_NOATIME.
  if (do_wakeup) wake_writers(pipe);
  if (ret > 0 && !(filp->f_flags & O_NOATIME)) touch_atime(&filp->f_path);
  return ret;
}

ssize_t pipe_write(kiocb *iocb, iov_iter *from) {
  file *filp = iocb->ki_filp;
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  size_t total_len = iov_iter_count(from);
  ssize_t ret = 0;
  bool do_wakeup = false;

  if (unlikely(total_len == 0)) return 0;
  pipe_lock(pipe);

  // Without readers the writer gets SIGPIPE and -EPIPE, and nothing is copied.
  if (!pipe->readers) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
    goto out;
  }

  {
    // A short tail goes into the newest page when it fits there.
    size_t chars = total_len & (PAGE_SIZE - 1);
    // chars is the length modulo one page. A write of two pages and 10 bytes gives 10, which joins
    // the last buffer if that buffer allows merging and the bytes end within its page; whole-page
    // writes merge nothing.
    if (pipe->nrbufs && chars != 0) {
      unsigned int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
      pipe_buffer *buf = pipe->bufs + lastbuf;
      unsigned int offset = buf->offset + buf->len;
      if (buf->ops->can_merge && offset + chars <= PAGE_SIZE) {
        int error = pipe_buf_confirm(pipe, buf);
        if (error) {
          ret = error;
          goto out;
        }
        size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
        if (unlikely(copied < chars)) {
          ret = -EFAULT;
          goto out;
        }
        do_wakeup = true;
        buf->len += static_cast<unsigned int>(copied);
        ret = static_cast<ssize_t>(copied);
        // A write completed by the merge alone skips the loop.
        if (!iov_iter_count(from)) goto out;
      }
    }
  }

  for (;;) {
    // Readers are checked again on each pass, since they may leave while this writer sleeps.
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    unsigned int bufs = pipe->nrbufs;
    if (bufs < pipe->buffers) {
      unsigned int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
      pipe_buffer *buf = pipe->bufs + newbuf;
      // A spare page, left by anon_pipe_buf_release or by a failed earlier copy, is used before a
      // new one is allocated. It stays in tmp_page until a slot takes it, so a failure does not
      // lose it.
      page *p = pipe->tmp_page;
      if (!p) {
        p = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
        if (unlikely(!p)) {
          if (!ret) ret = -ENOMEM;
          break;
        }
        pipe->tmp_page = p;
      }
      do_wakeup = true;
      size_t copied = copy_page_from_iter(p, 0, PAGE_SIZE, from);
      // A short copy is a fault only while data remains, since the last chunk of a write is
      // usually shorter than a page.
      if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(copied);

      buf->page = p;
      buf->ops = &anon_pipe_buf_ops;
      buf->offset = 0;
      buf->len = static_cast<unsigned int>(copied);
      buf->flags = 0;
      if (is_packetized(filp)) {
        buf->ops = &packet_pipe_buf_ops;
        buf->flags = PIPE_BUF_FLAG_PACKET;
      }
      pipe->nrbufs = ++bufs;
      pipe->tmp_page = nullptr;
      if (!iov_iter_count(from)) break;
    }
    if (bufs < pipe->buffers) continue;
    // With the ring full, a non-blocking writer stops with -EAGAIN unless some bytes went in, a
    // pending signal ends the write, and otherwise readers are woken and the writer sleeps.
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_readers(pipe);
      do_wakeup = false;
    }
    // Counted while asleep, so pipe_read keeps waiting for the rest of this write instead of
    // returning early.
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
out:
  pipe_unlock(pipe);
  if (do_wakeup) wake_readers(pipe);
  // The time update needs freeze protection and is skipped when that cannot be had at once; an
  // update error replaces the byte count.
  if (ret > 0) {
    super_block *sb = file_inode(filp)->i_sb;
    if (sb_start_write_trylock(sb)) {
      int err = file_update_time(filp);
      if (err) ret = err;
      sb_end_write(sb);
    }
  }
  return ret;
}

// FIONREAD sums the lengths of the occupied slots under the lock and stores that int at arg; any
// other command gives -ENOIOCTLCMD.
long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg) {
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  switch (cmd) {
    case FIONREAD: {
      pipe_lock(pipe);
      int count = 0;
      unsigned int buf = pipe->curbuf;
      for (unsigned int nrbufs = pipe->nrbufs; nrbufs > 0; nrbufs--) {
        count += static_cast<int>(pipe->bufs[buf].len);
        buf = (buf + 1) & (pipe->buffers - 1);
      }
      pipe_unlock(pipe);
      return put_user(count, reinterpret_cast<int __user *>(arg));
    }
    default:
      return -ENOIOCTLCMD;
  }
}

unsigned int pipe_poll(file *filp, poll_table *wait) {
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  poll_wait(filp, &pipe->wait, wait);

  // Read without the lock: a stale answer is followed by a wake-up.
  unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
  unsigned int mask = 0;
  if (filp->f_mode & FMODE_READ) {
    mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
    // f_version holds the w_counter stored by a non-blocking FIFO reader's open and is 0
    // otherwise, so POLLHUP needs no writers and a counter that has moved since then.
    if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter)) mask |= POLLHUP;
  }
  if (filp->f_mode & FMODE_WRITE) {
    // Writable while at least one slot is free.
    mask |= nrbufs < READ_ONCE(pipe->buffers) ? POLLOUT | POLLWRNORM : 0;
    // Writing to a pipe without readers is an error.
    if (!READ_ONCE(pipe->readers)) mask |= POLLERR;
  }
  return mask;
}

// Drops this file's reader and writer counts. While either side remains, every waiter and both
// fasync lists hear of it. The file count drops last and may free the pipe.
int pipe_release(inode *ino, file *filp) {
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ) pipe->readers--;
  if (filp->f_mode & FMODE_WRITE) pipe->writers--;
  if (pipe->readers || pipe->writers) {
    __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
                       reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN | POLLOUT | POLLRDNORM |
                                                                           POLLWRNORM | POLLERR | POLLHUP)));
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
  }
  pipe_unlock(pipe);
  put_pipe_info(ino, pipe);
  return 0;
}

// A reading file joins the readers' async list and a writing file the writers' list; if the second
// join fails, the reader registration is taken back.
int pipe_fasync(int fd, file *filp, int on) {
  auto *pipe = static_cast<pipe_info *>(filp->private_data);
  int retval = 0;
  pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ) retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
  if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
    retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
    if (retval < 0 && (filp->f_mode & FMODE_READ))
      // This can happen only if on == T.
      fasync_helper(-1, filp, 0, &pipe->fasync_readers);
  }
  pipe_unlock(pipe);
  return retval;
}

// --- FIFO open -----------------------------------------------------------------------

// Sleeps until the watched open counter moves (a partner came) or a
// signal arrives (-ERESTARTSYS).
int wait_for_partner(pipe_info *pipe, unsigned int *cnt) {
  // cur is sampled before sleeping; the loop ends once *cnt moves or a signal is pending.
  unsigned int cur = *cnt;
  while (cur == *cnt) {
    pipe_wait(pipe);
    if (signal_pending(current)) break;
  }
  return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info *pipe) { wake_up_interruptible(&pipe->wait); }

// Attaches the inode's pipe, creating it when needed, and counts this file as reader, writer or
// both. A FIFO opened for one direction waits for the other side unless O_NONBLOCK is set; pipefs
// inodes never wait.
int fifo_open(inode *ino, file *filp) {
  bool is_pipe = ino->i_sb->s_magic == PIPEFS_MAGIC;
  int ret;
  pipe_info *pipe;

  filp->f_version = 0;
  spin_lock(&ino->i_lock);
  // Under i_lock an existing pipe just gains a file. Allocation may sleep, so a new pipe is made
  // with the spinlock dropped and the inode checked again afterwards.
  if (ino->i_pipe) {
    pipe = ino->i_pipe;
    pipe->files++;
    spin_unlock(&ino->i_lock);
  } else {
    spin_unlock(&ino->i_lock);
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    pipe->files = 1;
    spin_lock(&ino->i_lock);
    if (unlikely(ino->i_pipe)) {
      // Another open attached a pipe meanwhile: use that one.
      ino->i_pipe->files++;
      spin_unlock(&ino->i_lock);
      // Freeing the unused pipe also removes its page charge.
      free_pipe_info(pipe);
      pipe = ino->i_pipe;
    } else {
      ino->i_pipe = pipe;
      spin_unlock(&ino->i_lock);
    }
  }
  filp->private_data = pipe;
  pipe_lock(pipe);

  // Only plain reading and writing on FIFOs.
  filp->f_mode &= (FMODE_READ | FMODE_WRITE);

  switch (filp->f_mode) {
    case FMODE_READ:
      // Waiting writers watch r_counter, and the first reader wakes them.
      pipe->r_counter++;
      if (pipe->readers++ == 0) wake_up_partner(pipe);
      if (!is_pipe && !pipe->writers) {
        if (filp->f_flags & O_NONBLOCK) {
          // No hang-up reported until a writer has come and gone.
          filp->f_version = pipe->w_counter;
        } else if (wait_for_partner(pipe, &pipe->w_counter)) {
          // An interrupted reader takes back its count; if it was the last reader, the queue is
          // woken.
          if (!--pipe->readers) wake_up_interruptible(&pipe->wait);
          ret = -ERESTARTSYS;
          goto err;
        }
      }
      break;

    case FMODE_WRITE:
      ret = -ENXIO;
      // A non-blocking FIFO writer with no reader fails at once with -ENXIO.
      if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) goto err;
      pipe->w_counter++;
      if (!pipe->writers++) wake_up_partner(pipe);
      if (!is_pipe && !pipe->readers) {
        if (wait_for_partner(pipe, &pipe->r_counter)) {
          // An interrupted writer takes back its count; if it was the last writer, the queue is
          // woken.
          if (!--pipe->writers) wake_up_interruptible(&pipe->wait);
          ret = -ERESTARTSYS;
          goto err;
        }
      }
      break;

    case FMODE_READ | FMODE_WRITE:
      // Never blocks: this open is its own partner.
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
      break;

    default:
      // A mode with neither read nor write is refused.
      ret = -EINVAL;
      goto err;
  }
  pipe_unlock(pipe);
  return 0;

// Drops the file count taken above, which frees the pipe if this was its only file.
err:
  pipe_unlock(pipe);
  put_pipe_info(ino, pipe);
  return ret;
}

}  // namespace

const file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

// --- Anonymous pipes -----------------------------------------------------------------

namespace {

// pipefs names are made on demand: "pipe:[<inode number>]".
char *pipefs_dname(dentry *d, char *buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipefs_dname};

// Builds a pipefs inode whose fresh pipe counts two files, one reader and one writer, owned by the
// caller's fs ids with mode 0600.
inode *get_pipe_inode() {
  inode *ino = new_inode_pseudo(pipe_mnt->sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();

  pipe_info *pipe = alloc_pipe_info();
  if (!pipe) {
    iput(ino);
    return nullptr;
  }
  ino->i_pipe = pipe;
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  ino->i_fop = &pipefifo_fops;

  // All dirty bits set: the inode is never put on a writeback list (it
  // cannot be written anywhere).
  ino->i_state = I_DIRTY;
  ino->i_mode = S_IFIFO | 0600;
  ino->i_uid = current_fsuid();
  ino->i_gid = current_fsgid();
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  return ino;
}

}  // namespace

// Makes both ends of an anonymous pipe on one shared dentry: res[0] reads and res[1] writes.
// O_NONBLOCK goes to both ends, O_DIRECT only to the write end, where pipe_write tests it.
int create_pipe_files(file **res, int flags) {
  inode *ino = get_pipe_inode();
  if (!ino) return -ENFILE;

  int err = -ENOMEM;
  static const qstr empty_name = {{{0, 0}}, reinterpret_cast<const unsigned char *>("")};
  path p;
  p.dentry = d_alloc_pseudo(pipe_mnt->sb, &empty_name);
  if (!p.dentry) {
    free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
    iput(ino);
    return err;
  }
  p.mnt = mntget(pipe_mnt);
  d_instantiate(p.dentry, ino);

  file *f = alloc_file(&p, FMODE_WRITE, &pipefifo_fops);
  if (IS_ERR(f)) {
    err = static_cast<int>(PTR_ERR(f));
    goto err_dentry;
  }
  f->f_flags = O_WRONLY | (static_cast<unsigned>(flags) & (O_NONBLOCK | O_DIRECT));
  f->private_data = ino->i_pipe;

  // If the read end cannot be made, the write end made first is freed with put_filp.
  res[0] = alloc_file(&p, FMODE_READ, &pipefifo_fops);
  if (IS_ERR(res[0])) {
    err = static_cast<int>(PTR_ERR(res[0]));
    put_filp(f);
    goto err_dentry;
  }
  // The second file needs its own path reference.
  path_get(&p);
  res[0]->private_data = ino->i_pipe;
  res[0]->f_flags = O_RDONLY | (static_cast<unsigned>(flags) & O_NONBLOCK);
  res[1] = f;
  return 0;

err_dentry:
  // On failure the pipe is freed and detached before path_put drops the dentry.
  free_pipe_info(ino->i_pipe);
  ino->i_pipe = nullptr;
  path_put(&p);
  return err;
}

namespace {

int __do_pipe_flags(int *fd, file **files, int flags) {
  // Only O_CLOEXEC, O_NONBLOCK and O_DIRECT are accepted, and O_CLOEXEC applies to both
  // descriptors.
  if (static_cast<unsigned>(flags) & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;

  int error = create_pipe_files(files, flags);
  if (error) return error;

  unsigned fdflags = static_cast<unsigned>(flags) & O_CLOEXEC;
  // Both descriptors are reserved but not installed. If either reservation fails, reserved numbers
  // go back and both files are put.
  error = get_unused_fd_flags(fdflags);
  if (error < 0) goto err_read_pipe;
  fd[0] = error;

  error = get_unused_fd_flags(fdflags);
  if (error < 0) goto err_fdr;
  fd[1] = error;
  return 0;

err_fdr:
  put_unused_fd(static_cast<unsigned>(fd[0]));
err_read_pipe:
  fput(files[0]);
  fput(files[1]);
  return error;
}

}  // namespace

// Installs both files at once: fd[0] reads and fd[1] writes.
int do_pipe_flags(int *fd, int flags) {
  file *files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    fd_install(static_cast<unsigned>(fd[0]), files[0]);
    fd_install(static_cast<unsigned>(fd[1]), files[1]);
  }
  return error;
}

// The descriptors reach the caller before they are installed: a fault
// undoes everything and no other thread can have used them.
extern "C" long sys_pipe2(int __user *fildes, int flags) {
  file *files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
      put_unused_fd(static_cast<unsigned>(fd[0]));
      put_unused_fd(static_cast<unsigned>(fd[1]));
      fput(files[0]);
      fput(files[1]);
      error = -EFAULT;
    } else {
      fd_install(static_cast<unsigned>(fd[0]), files[0]);
      fd_install(static_cast<unsigned>(fd[1]), files[1]);
    }
  }
  return error;
}

extern "C" long sys_pipe(int __user *fildes) { return sys_pipe2(fildes, 0); }

// --- Resizing ------------------------------------------------------------------------

namespace {

// The size in bytes, as a power-of-two number of pages; 0 when too large.
unsigned int round_pipe_size(unsigned long size) {
  // A request of 5 pages plus one byte needs 6 pages and is rounded up to 8; anything under one
  // page becomes one page.
  if (size > (1UL << 31)) return 0;
  if (size < PAGE_SIZE) size = PAGE_SIZE;
  unsigned long nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long pow = 1;
  while (pow < nr_pages) pow <<= 1;
  return static_cast<unsigned int>(pow << PAGE_SHIFT);
}

// Runs with the pipe locked by pipe_fcntl. The new size is charged to the user first, and each
// refusal below undoes that charge.
long pipe_set_size(pipe_info *pipe, unsigned long arg) {
  unsigned int size = round_pipe_size(arg);
  unsigned long nr_pages = size >> PAGE_SHIFT;
  // Zero pages only come from a request over 2^31 bytes.
  if (!nr_pages) return -EINVAL;

  // Growing beyond the administrator's limit takes CAP_SYS_RESOURCE;
  // shrinking is always allowed.
  if (nr_pages > pipe->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) return -EPERM;

  long ret;
  unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
  // Unprivileged users may not grow past either per-user limit; shrinking is not limited here.
  if (nr_pages > pipe->buffers && (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
      is_unprivileged_user()) {
    ret = -EPERM;
    goto out_revert_acct;
  }

  // The ring cannot shrink below the slots in use.
  if (nr_pages < pipe->nrbufs) {
    ret = -EBUSY;
    goto out_revert_acct;
  }

  {
    auto *bufs =
        static_cast<pipe_buffer *>(kcalloc(nr_pages, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (unlikely(!bufs)) {
      ret = -ENOMEM;
      goto out_revert_acct;
    }
    // The used slots move to the start of the new ring, in order: the
    // run from the current slot to the old end, then the wrapped part.
    if (pipe->nrbufs) {
      // With 8 slots, curbuf 6 and 4 used: tail = 10 & 7 = 2 and head = 2, so slots 6, 7, 0, 1
      // become 0 to 3. Without a wrap, tail is 0 and head covers all used slots.
      unsigned int tail = pipe->curbuf + pipe->nrbufs;
      if (tail < pipe->buffers)
        tail = 0;
      else
        tail &= (pipe->buffers - 1);
      unsigned int head = pipe->nrbufs - tail;
      if (head) memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(pipe_buffer));
      if (tail) memcpy(bufs + head, pipe->bufs, tail * sizeof(pipe_buffer));
    }
    pipe->curbuf = 0;
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->buffers = static_cast<unsigned int>(nr_pages);
    // The new size in bytes is returned.
    return static_cast<long>(nr_pages * PAGE_SIZE);
  }

out_revert_acct:
  // Moves the charge back from the new page count to the old.
  account_pipe_buffers(pipe->user, nr_pages, pipe->buffers);
  return ret;
}

}  // namespace

// Non-pipe files give -EBADF. Both commands run under the pipe lock, and any other command gives
// -EINVAL.
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg) {
  pipe_info *pipe = get_pipe_info(f);
  if (!pipe) return -EBADF;

  long ret;
  pipe_lock(pipe);
  switch (cmd) {
    case F_SETPIPE_SZ:
      ret = pipe_set_size(pipe, arg);
      break;
    case F_GETPIPE_SZ:
      ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
      break;
    default:
      ret = -EINVAL;
      break;
  }
  pipe_unlock(pipe);
  return ret;
}

// "pipe-max-size": at least one page, kept as a power-of-two number of
// pages.
int pipe_proc_fn(ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
  // The rounding applies only after a successful write.
  if (ret < 0 || !write) return ret;
  pipe_max_size = round_pipe_size(pipe_max_size);
  return ret;
}

// --- pipefs --------------------------------------------------------------------------

namespace {

const super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

// A pseudo filesystem whose dentries are named by pipefs_dname.
dentry *pipefs_mount(fs_type *type, int, const char *, void *) {
  return mount_pseudo_xattr(type, "pipe:", &pipefs_ops, nullptr, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

fs_type pipe_fs_type = {
    .name = "pipefs",
    .fs_flags = 0,
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

// Registers pipefs and mounts it once for the kernel. If the mount fails, the registration is
// undone and pipe_mnt stays null.
int __init init_pipe_fs() {
  int err = register_filesystem(&pipe_fs_type);
  if (!err) {
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
      err = static_cast<int>(PTR_ERR(pipe_mnt));
      pipe_mnt = nullptr;
      unregister_filesystem(&pipe_fs_type);
    }
  }
  return err;
}
fs_initcall(init_pipe_fs);

// Unmounts pipefs when it is mounted, then unregisters it and leaves pipe_mnt null.
void pipe_fs_reset_for_test() {
  if (pipe_mnt) kern_unmount(pipe_mnt);
  pipe_mnt = nullptr;
  unregister_filesystem(&pipe_fs_type);
}

}  // namespace varnu
