// Reading, writing and seeking: the checks and bounds between the file
// system calls and a file's operations, the in-kernel readers and writers,
// and the seek helpers that files use as their llseek slot.
#pragma once

#include <varnu/compiler.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/types.h>
#include <varnu/uio.h>

namespace varnu {

// The largest file offset.
constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

// Seek origins.
constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
constexpr int SEEK_MAX = SEEK_HOLE;

// The unsigned-offsets mode bit of a file (offsets may be "negative").
constexpr fmode_t FMODE_UNSIGNED_OFFSET = 0x2000;

// Flags of a kiocb.
constexpr int IOCB_EVENTFD = 0x1;
constexpr int IOCB_APPEND = 0x2;
constexpr int IOCB_DIRECT = 0x4;
constexpr int IOCB_HIPRI = 0x8;
constexpr int IOCB_DSYNC = 0x10;
constexpr int IOCB_SYNC = 0x20;
constexpr int IOCB_WRITE = 0x40;

// Flags of preadv2/pwritev2.
constexpr int RWF_HIPRI = 0x1;
constexpr int RWF_DSYNC = 0x2;
constexpr int RWF_SYNC = 0x4;
constexpr int RWF_SUPPORTED = RWF_HIPRI | RWF_DSYNC | RWF_SYNC;


// One I/O request to a file's iterator slots.
struct kiocb {
  file *ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(kiocb *iocb, long ret, long ret2);  // none: synchronous
  void *private_data;
  int ki_flags;
};

int iocb_flags(file *f);
__always_inline void init_sync_kiocb(kiocb *k, file *f) {
  *k = {f, 0, nullptr, nullptr, iocb_flags(f)};
}
__always_inline bool is_sync_kiocb(const kiocb *k) { return !k->ki_complete; }

// --- Checks and transfers ------------------------------------------------------

int rw_verify_area(int read_write, file *f, const loff_t *ppos, size_t count);
ssize_t __vfs_read(file *f, char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos);
// The access and modify events of an open file (to the file's watchers and
// its parent directory's), unless the file was opened without events.
void fsnotify_access(file *f);
void fsnotify_modify(file *f);
ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos);
ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to);

// Level-1 freeze protection around writes to regular files.
void file_start_write(file *f);
void file_end_write(file *f);

// --- Seeking -------------------------------------------------------------------

loff_t vfs_llseek(file *f, loff_t offset, int whence);
loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(file *f, loff_t offset, int whence);
loff_t no_llseek(file *f, loff_t offset, int whence);
loff_t default_llseek(file *f, loff_t offset, int whence);

// --- System calls -----------------------------------------------------------------

extern "C" {
long sys_read(unsigned int fd, char __user *buf, size_t count);
long SyS_write(unsigned int fd, const char __user *buf, size_t count);
long sys_write(unsigned int fd, const char __user *buf, size_t count);
long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
long SyS_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long SyS_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h);
long sys_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long SyS_preadv2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags);
long sys_preadv2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags);
long SyS_pwritev2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags);
long sys_pwritev2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags);
long sys_lseek(unsigned int fd, s32 offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
                unsigned int whence);
}

}  // namespace varnu
