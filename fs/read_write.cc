// Reading, writing and seeking: mode and range checks, the bound on one
// transfer, the plain or iterator slot, freeze protection of writes,
// access and modify notifications, the file position, the user-vector
// check, and the generic seek helpers.
#include <varnu/read_write.h>

#include <varnu/sched.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kernel.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>

#include <varnu/filelock.h>

namespace varnu {

namespace {

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ISDIR = 0x40000000;
constexpr int FSNOTIFY_EVENT_PATH = 1;

// Nothing is reported for files opened with FMODE_NONOTIFY. Otherwise the parent directory is told
// first, then the inode itself, with FS_ISDIR added for directories.
void notify(file *f, u32 mask) {
  if (f->f_mode & FMODE_NONOTIFY) return;
  inode *ino = file_inode(f);
  if (S_ISDIR(ino->i_mode)) mask |= FS_ISDIR;
  __fsnotify_parent(&f->f_path, f->f_path.dentry, mask);
  fsnotify(ino, mask, &f->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// Files with FMODE_UNSIGNED_OFFSET may use negative positions; the range and seek checks below
// consult this.
__always_inline bool unsigned_offsets(const file *f) { return f->f_mode & FMODE_UNSIGNED_OFFSET; }

// Mandatory locking applies: the superblock allows it and the inode is
// set-group-ID without group execute.
bool mandatory_lock(const inode *ino) {
  return (ino->i_sb->s_flags & SB_MANDLOCK) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// Runs fn with the kernel's address limit (kernel buffers pass the
// user-buffer checks of the slots).
template <typename Fn>
ssize_t with_kernel_limit(Fn fn) {
  thread_stack_head *ti = current_thread_info();
  const unsigned long old = ti->access_limit;
  // The old limit is restored after fn returns, whatever its result, so the caller's limit is
  // unchanged.
  ti->access_limit = 0;
  ssize_t r = fn();
  ti->access_limit = old;
  return r;
}

ssize_t new_sync_read(file *f, char __user *buf, size_t len, loff_t *ppos) {
  // Wraps one user buffer as a one-segment iterator, so files with only an iterator slot still
  // serve plain reads. The sync kiocb must complete in place, hence the BUG on a queued result.
  iovec iov = {buf, len};
  kiocb kiocb;
  iov_iter iter;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ssize_t ret = f->f_op->read_iter(&kiocb, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t new_sync_write(file *f, const char __user *buf, size_t len, loff_t *ppos) {
  iovec iov = {const_cast<char __user *>(buf), len};
  kiocb kiocb;
  iov_iter iter;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ssize_t ret = f->f_op->write_iter(&kiocb, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  // Unlike the read side, the position moves only when something was written.
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

// The RWF flags of a vector call as kiocb flags; -EOPNOTSUPP for others.
int rwf_to_kiocb_flags(int flags, int *kflags) {
  if (unlikely(flags & ~RWF_SUPPORTED)) return -EOPNOTSUPP;
  if (flags & RWF_HIPRI) *kflags |= IOCB_HIPRI;
  if (flags & RWF_DSYNC) *kflags |= IOCB_DSYNC;
  // RWF_SYNC implies data sync as well. Bits are ORed into whatever init_sync_kiocb already set.
  if (flags & RWF_SYNC) *kflags |= IOCB_DSYNC | IOCB_SYNC;
  return 0;
}

ssize_t do_iter_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags) {
  kiocb kiocb;
  init_sync_kiocb(&kiocb, filp);
  ssize_t ret = rwf_to_kiocb_flags(flags, &kiocb.ki_flags);
  if (ret) return ret;
  kiocb.ki_pos = *ppos;
  if (type == READ)
    ret = filp->f_op->read_iter(&kiocb, iter);
  else
    ret = filp->f_op->write_iter(&kiocb, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  *ppos = kiocb.ki_pos;
  return ret;
}

// One plain-slot call per segment, stopping at an error or a short one.
ssize_t do_loop_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags) {
  // Only RWF_HIPRI is accepted here, and it is not passed on to the plain slots.
  if (flags & ~RWF_HIPRI) return -EOPNOTSUPP;
  ssize_t ret = 0;
  while (iov_iter_count(iter)) {
    iovec seg;
    seg.iov_base = static_cast<char __user *>(iter->iov->iov_base) + iter->iov_offset;
    seg.iov_len = min(iter->count, iter->iov->iov_len - iter->iov_offset);
    ssize_t nr;
    if (type == READ)
      nr = filp->f_op->read(filp, static_cast<char __user *>(seg.iov_base), seg.iov_len, ppos);
    else
      nr = filp->f_op->write(filp, static_cast<const char __user *>(seg.iov_base), seg.iov_len, ppos);
    // An error after some progress returns the progress. Example: with segments of 100 and 50
    // bytes, if the first call returns 60, ret is 60 and the loop stops at that short segment.
    if (nr < 0) {
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    if (static_cast<size_t>(nr) != seg.iov_len) break;
    // The slot has already advanced ppos; only the iterator needs moving.
    iov_iter_advance(iter, static_cast<size_t>(nr));
  }
  return ret;
}

ssize_t do_readv_writev(int type, file *f, const iovec __user *uvector, unsigned long nr_segs, loff_t *pos,
                        int flags) {
  iovec iovstack[UIO_FASTIOV];
  iovec *iov = iovstack;
  iov_iter iter;
  // On success iov may point to a heap array; every path past this point reaches the kfree at out.
  ssize_t ret = import_iovec(type, uvector, static_cast<unsigned>(nr_segs), ARRAY_SIZE(iovstack), &iov, &iter);
  if (ret < 0) return ret;
  const size_t tot_len = iov_iter_count(&iter);
  // An empty vector returns without calling the file.
  if (!tot_len) goto out;
  ret = rw_verify_area(type, f, pos, tot_len);
  if (ret < 0) goto out;
  // Freeze protection brackets only writes and is released on the same path.
  if (type != READ) file_start_write(f);
  if ((type == READ ? f->f_op->read_iter : f->f_op->write_iter) != nullptr)
    ret = do_iter_readv_writev(f, &iter, pos, type, flags);
  else
    ret = do_loop_readv_writev(f, &iter, pos, type, flags);
  if (type != READ) file_end_write(f);
out:
  kfree(iov);
  // Reads notify on any non-negative result, writes only on progress. A read returning 0 gives 0 +
  // 1 > 0 and notifies; a write returning 0 gives 0 and does not.
  if ((ret + (type == READ)) > 0) {
    if (type == READ)
      fsnotify_access(f);
    else
      fsnotify_modify(f);
  }
  return ret;
}

inline loff_t pos_from_hilo(unsigned long high, unsigned long low) {
  // The high half is shifted up and ORed with the low half: high 1 and low 0x10 give 0x100000010.
  return static_cast<loff_t>((static_cast<u64>(high) << 32) | low);
}

__always_inline loff_t file_pos_read(file *f) { return f->f_pos; }
__always_inline void file_pos_write(file *f, loff_t pos) { f->f_pos = pos; }

long do_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen, int flags) {
  struct fd f = fdget_pos(static_cast<unsigned>(fd));
  ssize_t ret = -EBADF;
  if (f.file) {
    // The position is copied out of the file, advanced by the call and stored back only when ret
    // >= 0, so a failed call leaves f_pos unchanged.
    loff_t pos = file_pos_read(f.file);
    ret = vfs_readv(f.file, vec, vlen, &pos, flags);
    if (ret >= 0) file_pos_write(f.file, pos);
    fdput_pos(f);
  }
  return ret;
}

long do_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen, int flags) {
  struct fd f = fdget_pos(static_cast<unsigned>(fd));
  ssize_t ret = -EBADF;
  if (f.file) {
    loff_t pos = file_pos_read(f.file);
    ret = vfs_writev(f.file, vec, vlen, &pos, flags);
    if (ret >= 0) file_pos_write(f.file, pos);
    fdput_pos(f);
  }
  return ret;
}

long do_preadv(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos, int flags) {
  // Positioned calls use the given offset and never touch f_pos. Files without FMODE_PREAD fail
  // with -ESPIPE.
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(static_cast<unsigned>(fd));
  ssize_t ret = -EBADF;
  if (f.file) {
    ret = -ESPIPE;
    if (f.file->f_mode & FMODE_PREAD) ret = vfs_readv(f.file, vec, vlen, &pos, flags);
    fdput(f);
  }
  return ret;
}

long do_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos, int flags) {
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(static_cast<unsigned>(fd));
  ssize_t ret = -EBADF;
  if (f.file) {
    ret = -ESPIPE;
    if (f.file->f_mode & FMODE_PWRITE) ret = vfs_writev(f.file, vec, vlen, &pos, flags);
    fdput(f);
  }
  return ret;
}

}  // namespace

void fsnotify_access(file *f) { notify(f, FS_ACCESS); }
void fsnotify_modify(file *f) { notify(f, FS_MODIFY); }

// Translates open flags and sync settings into the kiocb flags used by each iterator call.
int iocb_flags(file *f) {
  int res = 0;
  if (f->f_flags & O_APPEND) res |= IOCB_APPEND;
  if (f->f_flags & O_DIRECT) res |= IOCB_DIRECT;
  if (f->f_flags & O_DSYNC) res |= IOCB_DSYNC;
  // A synchronous superblock or inode makes every write data-synchronous.
  if (const inode *host = f->f_mapping ? f->f_mapping->host : nullptr) {
    if ((host->i_sb && (host->i_sb->s_flags & SB_SYNCHRONOUS)) || (host->i_flags & S_SYNC)) res |= IOCB_DSYNC;
  }
  if (f->f_flags & __O_SYNC) res |= IOCB_SYNC;
  return res;
}

// --- Checks --------------------------------------------------------------------

int rw_verify_area(int read_write, file *f, const loff_t *ppos, size_t count) {
  // Counts that turn negative as ssize_t are refused outright.
  if (unlikely(static_cast<ssize_t>(count) < 0)) return -EINVAL;
  inode *ino = file_inode(f);
  const loff_t pos = *ppos;
  // With unsigned offsets, a negative position passes if the range stays below the wrap. For pos
  // -4096, a count of 4095 passes and a count of 4096 gives -EOVERFLOW.
  if (unlikely(pos < 0)) {
    if (!unsigned_offsets(f)) return -EINVAL;
    if (count >= static_cast<u64>(-pos)) return -EOVERFLOW;
  } else if (unlikely(static_cast<loff_t>(static_cast<u64>(pos) + count) < 0)) {
    if (!unsigned_offsets(f)) return -EINVAL;
  }
  if (unlikely(ino->i_flctx && mandatory_lock(ino))) {
    // Only a file with a lock context on a mandatory-locking inode checks [pos, pos + count - 1]
    // for conflicting locks, as a read or write lock by direction.
    const int r = locks_mandatory_area(ino, f, pos, pos + count - 1, read_write == READ ? F_RDLCK : F_WRLCK);
    if (r < 0) return r;
  }
  return 0;
}

void file_start_write(file *f) {
  // Only regular files take superblock freeze protection. file_end_write skips the same files, so
  // the two calls always pair.
  if (!S_ISREG(file_inode(f)->i_mode)) return;
  __sb_start_write(file_inode(f)->i_sb, SB_FREEZE_WRITE, true);
}

void file_end_write(file *f) {
  if (!S_ISREG(file_inode(f)->i_mode)) return;
  __sb_end_write(file_inode(f)->i_sb, SB_FREEZE_WRITE);
}

// --- Single-buffer transfers ------------------------------------------------------

ssize_t __vfs_read(file *f, char __user *buf, size_t count, loff_t *pos) {
  // A plain slot wins over an iterator slot; -EINVAL is returned when neither exists.
  if (f->f_op->read) return f->f_op->read(f, buf, count, pos);
  if (f->f_op->read_iter) return new_sync_read(f, buf, count, pos);
  return -EINVAL;
}

ssize_t __vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos) {
  if (f->f_op->write) return f->f_op->write(f, buf, count, pos);
  if (f->f_op->write_iter) return new_sync_write(f, buf, count, pos);
  return -EINVAL;
}

ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos) {
  // The checks run in order: opened for reading, able to read, buffer in range, file range
  // allowed. Only then is count cut to MAX_RW_COUNT, so the range check sees the full request.
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_READ)) return -EINVAL;
  if (unlikely(!access_ok(buf, count))) return -EFAULT;
  ssize_t ret = rw_verify_area(READ, f, pos, count);
  if (ret) return ret;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  ret = __vfs_read(f, buf, count, pos);
  if (ret > 0) fsnotify_access(f);
  return ret;
}

ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos) {
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
  if (unlikely(!access_ok(buf, count))) return -EFAULT;
  ssize_t ret = rw_verify_area(WRITE, f, pos, count);
  if (ret) return ret;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  file_start_write(f);
  ret = __vfs_write(f, buf, count, pos);
  // The notification is sent while freeze protection is still held.
  if (ret > 0) fsnotify_modify(f);
  file_end_write(f);
  return ret;
}

ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos) {
  // Unlike vfs_write, there is no FMODE_WRITE, buffer or range check here and no freeze
  // protection. The address limit is lifted so the kernel buffer passes the slot's user-buffer
  // checks.
  if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  ssize_t ret = with_kernel_limit([&] { return __vfs_write(f, static_cast<const char __user *>(buf), count, pos); });
  if (ret > 0) fsnotify_modify(f);
  return ret;
}

ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos) {
  // All of vfs_read's checks run, with the limit lifted so access_ok accepts a kernel pointer.
  return with_kernel_limit([&] { return vfs_read(f, static_cast<char __user *>(buf), count, pos); });
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos) {
  return with_kernel_limit([&] { return vfs_write(f, static_cast<const char __user *>(buf), count, pos); });
}

ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos) {
  if (!f->f_op->read_iter) return -EINVAL;
  kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  // Sets the iterator's direction before handing it to the slot; the position moves only on
  // progress.
  iter->type |= READ;
  ssize_t ret = f->f_op->read_iter(&kiocb, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos) {
  if (!f->f_op->write_iter) return -EINVAL;
  kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  iter->type |= WRITE;
  ssize_t ret = f->f_op->write_iter(&kiocb, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

// --- Vectors -----------------------------------------------------------------------

ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec *fast_pointer, iovec **ret_pointer) {
  ssize_t ret = 0;
  iovec *iov = fast_pointer;
  // Zero segments returns 0 and leaves *ret_pointer at the fast array.
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  // More segments than the caller's fast array holds are copied into a heap array, which the
  // caller frees through *ret_pointer.
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec *>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  // Lengths are non-negative as signed values, buffers nameable by the
  // caller (unless only the vector is checked); the total is cut at the
  // largest transfer, so later segments become empty.
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    void __user *buf = iov[seg].iov_base;
    ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
    if (len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && unlikely(!access_ok(buf, static_cast<unsigned long>(len)))) {
      ret = -EFAULT;
      goto out;
    }
    // Example: if earlier segments already total MAX_RW_COUNT - 10, a 100-byte segment is cut to
    // 10 and each one after it to 0, so the sum never exceeds MAX_RW_COUNT.
    if (static_cast<size_t>(len) > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = static_cast<ssize_t>(MAX_RW_COUNT - static_cast<size_t>(ret));
      iov[seg].iov_len = static_cast<size_t>(len);
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

// Example: with lengths 10, 20 and 30 and to 25, the second segment becomes 15 and 2 is returned.
// If the segments total less than to, nothing changes and nr_segs is returned.
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = to - len;
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}

ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags) {
  // Same mode checks as vfs_read; buffer and range checks happen over the whole vector in
  // do_readv_writev.
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_READ)) return -EINVAL;
  return do_readv_writev(READ, f, vec, vlen, pos, flags);
}

ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags) {
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
  return do_readv_writev(WRITE, f, vec, vlen, pos, flags);
}

// --- Seeking -------------------------------------------------------------------------

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize) {
  // Negative offsets need unsigned offsets, and offsets past maxsize fail. f_version is reset only
  // when the position really changes.
  if (offset < 0 && !unsigned_offsets(f)) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_END:
      // SEEK_END is relative to eof; vfs_setpos then checks the sum.
      offset += eof;
      break;
    case SEEK_CUR:
      // The position query takes no lock.
      if (offset == 0) return f->f_pos;
      // The lock makes the read, add and store of f_pos one step against other relative seeks on
      // the same file.
      spin_lock(&f->f_lock);
      offset = vfs_setpos(f, f->f_pos + offset, maxsize);
      spin_unlock(&f->f_lock);
      return offset;
    // The unsigned compare also catches negative offsets: -1 becomes the largest value and gets
    // -ENXIO.
    case SEEK_DATA:
      // The whole file is data.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof)) return -ENXIO;
      break;
    case SEEK_HOLE:
      // One virtual hole at the end.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof)) return -ENXIO;
      offset = eof;
      break;
    default:
      break;
  }
  return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(file *f, loff_t offset, int whence) {
  inode *ino = f->f_mapping->host;
  // The limit comes from the superblock's s_maxbytes and the end from the inode size.
  return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, i_size_read(ino));
}

loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      // size serves as both the limit and the end; SEEK_DATA and SEEK_HOLE are refused.
      return generic_file_llseek_size(f, offset, whence, size, size);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek(file *f, loff_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      // No end is known, so SEEK_END is refused and eof is passed as 0; only OFFSET_MAX bounds the
      // position.
      return generic_file_llseek_size(f, offset, whence, OFFSET_MAX, 0);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      return generic_file_llseek_size(f, offset, whence, size, 0);
    default:
      return -EINVAL;
  }
}

// Reports the current position and never moves it.
loff_t noop_llseek(file *f, loff_t, int) { return f->f_pos; }

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(file *f, loff_t offset, int whence) {
  inode *ino = file_inode(f);
  loff_t retval;
  // The whole seek runs under the inode lock, and no upper bound is applied.
  inode_lock(ino);
  switch (whence) {
    case SEEK_END:
      offset += i_size_read(ino);
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = f->f_pos;
        goto out;
      }
      offset += f->f_pos;
      break;
    case SEEK_DATA:
      if (offset >= ino->i_size) {
        retval = -ENXIO;
        goto out;
      }
      break;
    case SEEK_HOLE:
      if (offset >= ino->i_size) {
        retval = -ENXIO;
        goto out;
      }
      offset = ino->i_size;
      break;
    default:
      break;
  }
  retval = -EINVAL;
  // A negative result stands only with unsigned offsets; otherwise the call returns -EINVAL.
  if (offset >= 0 || unsigned_offsets(f)) {
    if (offset != f->f_pos) {
      f->f_pos = offset;
      f->f_version = 0;
    }
    retval = offset;
  }
out:
  inode_unlock(ino);
  return retval;
}

loff_t vfs_llseek(file *f, loff_t offset, int whence) {
  loff_t (*fn)(file *, loff_t, int) = no_llseek;
  // Files opened without FMODE_LSEEK, or without an llseek slot, get no_llseek and -ESPIPE.
  if ((f->f_mode & FMODE_LSEEK) && f->f_op->llseek) fn = f->f_op->llseek;
  return fn(f, offset, whence);
}

// --- System calls ---------------------------------------------------------------------

long sys_read(unsigned int fd, char __user *buf, size_t count) {
  struct fd f = fdget_pos(fd);
  ssize_t ret = -EBADF;
  if (f.file) {
    loff_t pos = file_pos_read(f.file);
    ret = vfs_read(f.file, buf, count, &pos);
    if (ret >= 0) file_pos_write(f.file, pos);
    fdput_pos(f);
  }
  return ret;
}

long SyS_write(unsigned int fd, const char __user *buf, size_t count) {
  struct fd f = fdget_pos(fd);
  ssize_t ret = -EBADF;
  if (f.file) {
    loff_t pos = file_pos_read(f.file);
    ret = vfs_write(f.file, buf, count, &pos);
    if (ret >= 0) file_pos_write(f.file, pos);
    fdput_pos(f);
  }
  return ret;
}
long sys_write(unsigned int fd, const char __user *buf, size_t count) { return SyS_write(fd, buf, count); }

long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos) {
  // Negative positions are rejected before the descriptor is looked up.
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(fd);
  ssize_t ret = -EBADF;
  if (f.file) {
    ret = -ESPIPE;
    if (f.file->f_mode & FMODE_PREAD) ret = vfs_read(f.file, buf, count, &pos);
    fdput(f);
  }
  return ret;
}

long SyS_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos) {
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(fd);
  ssize_t ret = -EBADF;
  if (f.file) {
    ret = -ESPIPE;
    if (f.file->f_mode & FMODE_PWRITE) ret = vfs_write(f.file, buf, count, &pos);
    fdput(f);
  }
  return ret;
}
long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos) {
  return SyS_pwrite64(fd, buf, count, pos);
}

long sys_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen) { return do_readv(fd, vec, vlen, 0); }
long SyS_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen) { return do_writev(fd, vec, vlen, 0); }
long sys_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen) { return SyS_writev(fd, vec, vlen); }

long sys_preadv(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h) {
  return do_preadv(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

long sys_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h) {
  return do_pwritev(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

long SyS_preadv2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags) {
  const loff_t pos = pos_from_hilo(pos_h, pos_l);
  // A position of -1 selects the file's own position, used and advanced as by readv.
  if (pos == -1) return do_readv(fd, vec, vlen, flags);
  return do_preadv(fd, vec, vlen, pos, flags);
}
long sys_preadv2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags) {
  return SyS_preadv2(fd, vec, vlen, pos_l, pos_h, flags);
}

long SyS_pwritev2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags) {
  const loff_t pos = pos_from_hilo(pos_h, pos_l);
  if (pos == -1) return do_writev(fd, vec, vlen, flags);
  return do_pwritev(fd, vec, vlen, pos, flags);
}
long sys_pwritev2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags) {
  return SyS_pwritev2(fd, vec, vlen, pos_l, pos_h, flags);
}

long sys_lseek(unsigned int fd, s32 offset, unsigned int whence) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  long retval = -EINVAL;
  // A whence above SEEK_MAX is refused before the file is called.
  if (whence <= SEEK_MAX) {
    const loff_t res = vfs_llseek(f.file, offset, static_cast<int>(whence));
    retval = static_cast<long>(res);
    // The result is narrowed to long; if that changes the value, -EOVERFLOW is returned instead.
    if (res != static_cast<loff_t>(retval)) retval = -EOVERFLOW;
  }
  fdput_pos(f);
  return retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
                unsigned int whence) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  long retval = -EINVAL;
  if (whence <= SEEK_MAX) {
    // The 64-bit offset is rebuilt from two halves. On success the new position is copied to
    // result and 0 is returned; a negative seek result is returned as the error itself.
    loff_t offset = vfs_llseek(f.file, pos_from_hilo(offset_high, offset_low), static_cast<int>(whence));
    retval = static_cast<long>(offset);
    if (offset >= 0) {
      retval = -EFAULT;
      if (!copy_to_user(result, &offset, sizeof(offset))) retval = 0;
    }
  }
  fdput_pos(f);
  return retval;
}

}  // namespace varnu
