// Descriptor tables: the map from a task's small descriptor numbers to its
// open files, shared by threads, copied by fork, grown on demand, read
// without locks under RCU.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;
struct kmem_cache;

// Slots of the table embedded in every files_struct (one bitmap word).
constexpr unsigned NR_OPEN_DEFAULT = 32;

struct fdtable {
  unsigned int max_fds;  // a multiple of 32
  file **fd;             // max_fds slots
  unsigned long *close_on_exec;
  unsigned long *open_fds;
  unsigned long *full_fds_bits;  // bit k: word k of open_fds is all ones
  rcu_callback rcu;
};

struct files_struct {
  // Read mostly.
  atomic_t count;
  bool resize_in_progress;
  waitqueue_head resize_wait;
  fdtable *fdt;
  fdtable fdtab;
  // Written on every open and close: a cache line of its own.
  alignas(64) spinlock table_lock;
  unsigned int next_fd;  // no descriptor below it is free
  unsigned long close_on_exec_init[1];
  unsigned long open_fds_init[1];
  unsigned long full_fds_bits_init[1];
  file *fd_array[NR_OPEN_DEFAULT];
};

extern files_struct init_files;
// The "files_cache" slab cache (made with the process caches).
extern kmem_cache *files_cachep;
// "nr_open": no table grows to hold a descriptor at or above it.
extern int sysctl_nr_open;

// The current table of a files_struct (readers under RCU or table_lock).
__always_inline fdtable *files_fdtable(files_struct *files) { return rcu_dereference(files->fdt); }

// The file in a descriptor's slot, or NULL (caller under RCU or the lock).
__always_inline file *__fcheck_files(files_struct *files, unsigned int fd) {
  fdtable *fdt = rcu_dereference(files->fdt);
  if (fd < fdt->max_fds) return READ_ONCE(fdt->fd[fd]);
  return nullptr;
}
file *fcheck_files(files_struct *files, unsigned int fd);
file *fcheck(unsigned int fd);

// --- Lookup --------------------------------------------------------------------

file *__fget(unsigned int fd, fmode_t mask);
file *fget(unsigned int fd);
file *fget_raw(unsigned int fd);

// The packed descriptor word: the file with FDPUT_FPUT (drop a reference
// at the end) and FDPUT_POS_UNLOCK (release the position lock) in its low
// bits; 0: no such descriptor.
constexpr unsigned FDPUT_FPUT = 1;
constexpr unsigned FDPUT_POS_UNLOCK = 2;
unsigned long __fget_light(unsigned int fd, fmode_t mask);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(file *f);

// The unpacked word.
struct fd {
  struct file *file;
  unsigned int flags;
};
__always_inline fd __to_fd(unsigned long v) {
  return {reinterpret_cast<struct file *>(v & ~3ul), static_cast<unsigned int>(v & 3)};
}
__always_inline fd fdget(unsigned int n) { return __to_fd(__fdget(n)); }
__always_inline fd fdget_raw(unsigned int n) { return __to_fd(__fdget_raw(n)); }
__always_inline fd fdget_pos(unsigned int n) { return __to_fd(__fdget_pos(n)); }
__always_inline void fdput(fd f) {
  if (f.flags & FDPUT_FPUT) fput(f.file);
}
__always_inline void fdput_pos(fd f) {
  if (f.flags & FDPUT_POS_UNLOCK) __f_unlock_pos(f.file);
  fdput(f);
}

// --- Allocation, installation, closing ------------------------------------------

int __alloc_fd(files_struct *files, unsigned start, unsigned end, unsigned flags);
int get_unused_fd_flags(unsigned flags);
void __put_unused_fd(files_struct *files, unsigned int fd);
void put_unused_fd(unsigned int fd);
void __fd_install(files_struct *files, unsigned int fd, file *f);
void fd_install(unsigned int fd, file *f);
int __close_fd(files_struct *files, unsigned int fd);
void do_close_on_exec(files_struct *files);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int expand_files(files_struct *files, unsigned int nr);

// Flushes and drops an open file as a descriptor of the table `id` goes
// (fs/open.cc).
int filp_close(file *f, void *id);

// --- Duplication ---------------------------------------------------------------

int f_dupfd(unsigned int from, file *f, unsigned flags);
int replace_fd(unsigned fd, file *f, unsigned flags);
int iterate_fd(files_struct *files, unsigned start, int (*f)(const void *data, file *filp, unsigned fd),
               const void *data);

// --- Whole tables -----------------------------------------------------------------

files_struct *dup_fd(files_struct *oldf, int *errorp);
files_struct *get_files_struct(task_struct *task);
void put_files_struct(files_struct *files);
void reset_files_struct(files_struct *files);
void exit_files(task_struct *tsk);
// The fork step: share (clone flag 0x400) or copy the caller's table.
int copy_files(unsigned long clone_flags, task_struct *tsk);

extern "C" {
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}

}  // namespace varnu
