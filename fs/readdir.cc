// Directory reading: iterate_dir, which runs a filesystem's iterate slot
// under the directory's lock and keeps the file position in step, and the
// three system calls that turn entries into user records.
#include <varnu/readdir.h>

#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kernel.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Bit in i_flags marking a directory that has been removed. iterate_dir then answers -ENOENT
// instead of listing it.
constexpr unsigned S_DEAD_DIR = 0x10;  // the inode's removed-directory flag
constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_ISDIR = 0x40000000;
constexpr int FSNOTIFY_EVENT_PATH = 1;

// Records a read of the directory. Unless the file was opened with FMODE_NONOTIFY, it sends an
// access event, with FS_ISDIR for a directory, to watchers of the parent and of the inode. It then
// updates the access time unless O_NOATIME is set.
void file_accessed_dir(file *f) {
  inode *ino = file_inode(f);
  if (!(f->f_mode & FMODE_NONOTIFY)) {
    u32 mask = FS_ACCESS;
    if (S_ISDIR(ino->i_mode)) mask |= FS_ISDIR;
    __fsnotify_parent(&f->f_path, f->f_path.dentry, mask);
    fsnotify(ino, mask, &f->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
  }
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}

// Stores n bytes at a user address; false on a fault.
bool put_bytes(void __user *to, const void *from, size_t n) { return copy_to_user(to, from, n) == 0; }
// Writes the bytes of v at base + off in user memory, so each record field is placed at a fixed
// byte offset rather than through a struct layout.
template <typename T>
bool put_at(char __user *base, size_t off, T v) {
  return put_bytes(base + off, &v, sizeof(v));
}

// --- readdir: one old record per call -------------------------------------------

struct readdir_callback {
  dir_context ctx;
  old_dir_entry __user *dirent;
  // 0 until an entry is seen. It then holds 1 after one entry was stored, or a negative error.
  int result;
};

// Stores one entry per readdir call. A second call finds result set and returns -EINVAL, which
// stops the filesystem's walk after one entry. The record holds the inode at byte 0, this entry's
// own offset at 4, the name length at 8, and the name at 10 followed by a NUL. A 5-byte name
// therefore needs 16 bytes, which access_ok checks first.
int fillonedir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned) {
  auto *buf = container_of(ctx, readdir_callback, ctx);
  if (buf->result) return -EINVAL;
  const u32 d_ino = static_cast<u32>(ino);
  // An inode number that does not fit in 32 bits cannot be reported in this format.
  if (d_ino != ino) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result++;
  auto *rec = reinterpret_cast<char __user *>(buf->dirent);
  const char zero = 0;
  if (!access_ok(rec, 10 + static_cast<unsigned long>(namlen) + 1) || !put_at(rec, 0, d_ino) ||
      !put_at(rec, 4, static_cast<u32>(offset)) || !put_at(rec, 8, static_cast<u16>(namlen)) ||
      !put_bytes(rec + 10, name, static_cast<size_t>(namlen)) || !put_bytes(rec + 10 + namlen, &zero, 1)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

// --- getdents and getdents64 --------------------------------------------------------

struct getdents_callback {
  dir_context ctx;
  char __user *current_dir;
  // Last record written. Its offset field is filled only when the next entry, or the end of the
  // walk, gives the position.
  char __user *previous;
  // Bytes still free in the user buffer.
  int count;
  // Reported when no record was written.
  int error;
};

// The record holds a 32-bit inode at 0, the offset at 4, the record length at 8, the name at 10, a
// NUL, and d_type in the last byte. reclen rounds namlen + 12 up to a multiple of 4. For example,
// namlen 5 gives 20, with the NUL at byte 15 and d_type at 19.
int filldir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
  auto *buf = container_of(ctx, getdents_callback, ctx);
  const int reclen = (namlen + 15) & ~3;
  buf->error = -EINVAL;  // only used if this entry does not fit
  if (reclen > buf->count) return -EINVAL;
  const u32 d_ino = static_cast<u32>(ino);
  if (d_ino != ino) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  const char zero = 0;
  // Each entry's offset goes into the record before it, so a record's offset is where a later call
  // resumes after it. A pending signal stops the walk only after at least one record was stored.
  if (buf->previous) {
    if (signal_pending(current)) return -EINTR;
    if (!put_at(buf->previous, 4, static_cast<u32>(offset))) goto efault;
  }
  {
    char __user *rec = buf->current_dir;
    if (!put_at(rec, 0, d_ino) || !put_at(rec, 8, static_cast<u16>(reclen)) ||
        !put_bytes(rec + 10, name, static_cast<size_t>(namlen)) || !put_bytes(rec + 10 + namlen, &zero, 1) ||
        !put_at(rec, static_cast<size_t>(reclen - 1), static_cast<u8>(d_type)))
      goto efault;
    buf->previous = rec;
    buf->current_dir = rec + reclen;
    buf->count -= reclen;
  }
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

// The 64-bit record holds the inode at 0 and the offset at 8, zeroed until the next entry or the
// end of the walk fills it. It then holds the length at 16, d_type at 18, and the name at 19 with
// a NUL. reclen rounds namlen + 20 up to 8, so namlen 5 gives 32.
int filldir64(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
  auto *buf = container_of(ctx, getdents_callback, ctx);
  const int reclen = (namlen + 27) & ~7;
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  const char zero = 0;
  if (buf->previous) {
    if (signal_pending(current)) return -EINTR;
    if (!put_at(buf->previous, 8, static_cast<s64>(offset))) goto efault;
  }
  {
    char __user *rec = buf->current_dir;
    if (!put_at(rec, 0, ino) || !put_at(rec, 8, static_cast<s64>(0)) || !put_at(rec, 16, static_cast<u16>(reclen)) ||
        !put_at(rec, 18, static_cast<u8>(d_type)) || !put_bytes(rec + 19, name, static_cast<size_t>(namlen)) ||
        !put_bytes(rec + 19 + namlen, &zero, 1))
      goto efault;
    buf->previous = rec;
    buf->current_dir = rec + reclen;
    buf->count -= reclen;
  }
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

// Shared body of getdents and getdents64. The actor lays out each record, and store_last writes
// the final directory position into the last one. The whole buffer is checked with access_ok once,
// here.
template <typename Store>
long do_getdents(unsigned int fd, void __user *dirent, unsigned int count, filldir_t actor, Store store_last) {
  if (!access_ok(dirent, count)) return -EFAULT;
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  getdents_callback buf = {{actor, 0}, static_cast<char __user *>(dirent), nullptr, static_cast<int>(count), 0};
  long error = iterate_dir(f.file, &buf.ctx);
  // If the walk itself succeeded, the actor's error decides. It is 0 when no entry was offered
  // (end of directory) and -EINVAL when the first entry did not fit.
  if (error >= 0) error = buf.error;
  // Once any record was written, the result is the bytes used. For example, count 4096 with 4056
  // left returns 40, even if a later entry did not fit or a signal stopped the walk.
  if (buf.previous) {
    if (!store_last(buf.previous, buf.ctx.pos))
      error = -EFAULT;
    else
      error = static_cast<long>(count) - buf.count;
  }
  fdput_pos(f);
  return error;
}

}  // namespace

// Calls iterate_shared under a shared inode lock, or else iterate under the exclusive lock, whose
// wait a fatal signal can cut short. Returns -ENOTDIR when neither operation exists.
int iterate_dir(file *f, dir_context *ctx) {
  inode *ino = file_inode(f);
  const bool shared = f->f_op->iterate_shared != nullptr;
  if (!shared && !f->f_op->iterate) return -ENOTDIR;
  int res;
  if (shared) {
    inode_lock_shared(ino);
  } else {
    res = down_write_killable(&ino->i_rwsem);
    if (res) return res;
  }
  res = -ENOENT;
  if (!(ino->i_flags & S_DEAD_DIR)) {
    // The context starts from the file position and its final position is stored back, so the next
    // call resumes where this one stopped.
    ctx->pos = f->f_pos;
    res = shared ? f->f_op->iterate_shared(f, ctx) : f->f_op->iterate(f, ctx);
    f->f_pos = ctx->pos;
    file_accessed_dir(f);
  }
  if (shared)
    inode_unlock_shared(ino);
  else
    inode_unlock(ino);
  return res;
}

// Returns 1 when an entry was stored, 0 at the end of the directory, or an error. The count
// argument is not used.
long sys_old_readdir(unsigned int fd, old_dir_entry __user *dirent, unsigned int) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  readdir_callback buf = {{fillonedir, 0}, dirent, 0};
  long error = iterate_dir(f.file, &buf.ctx);
  if (buf.result) error = buf.result;
  fdput_pos(f);
  return error;
}

// Writes 32-bit records through filldir. After the walk, the last record's offset field at byte 4
// gets the directory position.
long SyS_getdents(unsigned int fd, dir_entry32 __user *dirent, unsigned int count) {
  return do_getdents(fd, dirent, count, filldir,
                     [](char __user *last, loff_t pos) { return put_at(last, 4, static_cast<u32>(pos)); });
}
long sys_getdents(unsigned int fd, dir_entry32 __user *dirent, unsigned int count) {
  return SyS_getdents(fd, dirent, count);
}

// Writes 64-bit records through filldir64. The last record's offset field at byte 8 gets the
// directory position.
long sys_getdents64(unsigned int fd, dir_entry64 __user *dirent, unsigned int count) {
  return do_getdents(fd, dirent, count, filldir64,
                     [](char __user *last, loff_t pos) { return put_at(last, 8, static_cast<s64>(pos)); });
}

}  // namespace varnu
