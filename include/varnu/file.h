// Open files: the `file` record behind every descriptor, mapping and
// kernel-internal open, its operations table, allocation against the
// system-wide limit, references and the deferred final release.
#pragma once

#include <varnu/atomic.h>
#include <varnu/dcache.h>
#include <varnu/fs.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/task_work.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct cred;
struct kiocb;
struct iov_iter;
struct dir_context;
struct poll_table_struct;
struct vm_area_struct;
struct file_lock;
struct pipe_inode_info;
struct page;
struct seq_file;
struct module;
struct ctl_table;

// File mode bits (f_mode).
constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_LSEEK = 0x4;
constexpr fmode_t FMODE_PREAD = 0x8;
constexpr fmode_t FMODE_PWRITE = 0x10;
constexpr fmode_t FMODE_EXEC = 0x20;
constexpr fmode_t FMODE_RANDOM = 0x1000;
constexpr fmode_t FMODE_PATH = 0x4000;
constexpr fmode_t FMODE_ATOMIC_POS = 0x8000;
constexpr fmode_t FMODE_WRITER = 0x10000;
constexpr fmode_t FMODE_CAN_READ = 0x20000;
constexpr fmode_t FMODE_CAN_WRITE = 0x40000;
constexpr fmode_t FMODE_NONOTIFY = 0x4000000;

// The asynchronous-notification open flag.
constexpr unsigned FASYNC = 0x1000;

// The readahead window of one open file (the page cache's).
struct file_ra_state {
  u32 start;
  u32 size;
  u32 async_size;
  u32 ra_pages;
  u32 mmap_miss;
  loff_t prev_pos;
};

// The receiver of asynchronous-I/O signals.
struct fown_struct {
  rwlock lock;
  struct pid *pid;
  pid_type pid_type_;
  kuid_t uid, euid;
  int signum;
};

struct file {
  union {
    llist_link fu_llist;        // on the delayed-release list
    rcu_callback fu_rcuhead;    // the deferred free
    task_work fu_task_work;     // the release at return to user space
  } f_u;
  path f_path;
  inode *f_inode;
  const file_operations *f_op;
  spinlock f_lock;
  atomic_t f_count;             // a long on this 32-bit system
  unsigned int f_flags;
  fmode_t f_mode;
  mutex f_pos_lock;
  loff_t f_pos;
  fown_struct f_owner;
  const cred *f_cred;
  file_ra_state f_ra;
  u64 f_version;
  void *private_data;
  list_link f_ep_links;
  list_link f_tfile_llink;
  address_space *f_mapping;
};

struct file_operations {
  module *owner;
  loff_t (*llseek)(file *f, loff_t offset, int whence);
  ssize_t (*read)(file *f, char __user *buf, size_t size, loff_t *pos);
  ssize_t (*write)(file *f, const char __user *buf, size_t size, loff_t *pos);
  ssize_t (*read_iter)(kiocb *iocb, iov_iter *to);
  ssize_t (*write_iter)(kiocb *iocb, iov_iter *from);
  int (*iterate)(file *f, dir_context *ctx);
  int (*iterate_shared)(file *f, dir_context *ctx);
  unsigned int (*poll)(file *f, poll_table_struct *pt);
  long (*unlocked_ioctl)(file *f, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(file *f, unsigned int cmd, unsigned long arg);
  int (*mmap)(file *f, vm_area_struct *vma);
  int (*open)(inode *ino, file *f);
  int (*flush)(file *f, void *id);
  int (*release)(inode *ino, file *f);
  int (*fsync)(file *f, loff_t start, loff_t end, int datasync);
  int (*fasync)(int fd, file *f, int on);
  int (*lock)(file *f, int cmd, file_lock *fl);
  ssize_t (*sendpage)(file *f, page *pg, int offset, size_t size, loff_t *pos, int more);
  unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
  int (*check_flags)(int flags);
  int (*flock)(file *f, int cmd, file_lock *fl);
  ssize_t (*splice_write)(pipe_inode_info *pipe, file *out, loff_t *pos, size_t len, unsigned int flags);
  ssize_t (*splice_read)(file *in, loff_t *pos, pipe_inode_info *pipe, size_t len, unsigned int flags);
  int (*setlease)(file *f, long arg, file_lock **lease, void **priv);
  long (*fallocate)(file *f, int mode, loff_t offset, loff_t len);
  void (*show_fdinfo)(seq_file *m, file *f);
  ssize_t (*copy_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int flags);
  int (*clone_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, u64 len);
  ssize_t (*dedupe_file_range)(file *src, u64 loff, u64 len, file *dst, u64 dst_loff);
};

__always_inline inode *file_inode(const file *f) { return f->f_inode; }
__always_inline dentry *file_dentry(const file *f) { return f->f_path.dentry; }
__always_inline file *get_file(file *f) {
  atomic_inc(&f->f_count);
  return f;
}
// A reference unless the count already reached 0 (lockless lookups).
__always_inline bool get_file_rcu(file *f) { return atomic_inc_not_zero(&f->f_count); }

// "file-nr": files, free files (0), the file limit ("file-max").
extern unsigned long files_stat[3];

file *get_empty_filp();
file *alloc_file(const path *p, fmode_t mode, const file_operations *fop);
void fput(file *f);
void __fput_sync(file *f);
void put_filp(file *f);
void flush_delayed_fput();
unsigned long get_max_files();
int proc_nr_files(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
// The current number of files (the per-CPU counter's sum, negative as 0).
long get_nr_files();

// Boot: the "filp" cache and the counter; the limit from memory.
void files_init();
void files_maxfiles_init();
void files_reset_for_test();

}  // namespace varnu
