// Pipes: a bounded ring of page-sized buffers shared by a reading and a
// writing end.  Anonymous pipes live on the internal "pipefs"; a FIFO
// inode of any filesystem attaches the same kind of pipe at its first
// open.  The splice code fills and drains the ring through the buffer
// operations below.
#pragma once

#include <varnu/mutex.h>
#include <varnu/types.h>
#include <varnu/wait.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct page;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct fasync_struct;
struct user_account;
struct ctl_table;
struct file_operations;
struct vfsmount;
struct pipe_info;
struct pipe_buffer;

// The buffer holds one packet written in packet mode (O_DIRECT).
constexpr unsigned PIPE_BUF_FLAG_PACKET = 0x8;

// A new pipe's ring (16 pages, 64 KiB).
constexpr unsigned PIPE_DEF_BUFFERS = 16;
// The filesystem magic of pipefs.
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

struct pipe_buf_ops {
  int can_merge;  // writes may append to the buffer's page
  int (*confirm)(pipe_info *pipe, pipe_buffer *buf);  // 0: the data is ready
  void (*release)(pipe_info *pipe, pipe_buffer *buf);
  int (*steal)(pipe_info *pipe, pipe_buffer *buf);  // 0: the caller owns the (locked) page
  void (*get)(pipe_info *pipe, pipe_buffer *buf);
};

// One ring slot; ops is NULL for an empty slot.
struct pipe_buffer {
  struct page *page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_ops *ops;
  unsigned int flags;
  unsigned long private_;
};

// One pipe.  Everything but the link from the inode (the inode's lock)
// changes under `mutex`.  The ring: `buffers` slots (a power of two),
// `nrbufs` of them used from `curbuf` on, the slot after i being
// (i + 1) & (buffers - 1).
struct pipe_info {
  mutex mutex_;
  waitqueue_head wait;
  unsigned int nrbufs;
  unsigned int curbuf;
  unsigned int buffers;
  unsigned int readers;
  unsigned int writers;
  unsigned int files;  // open files (and the inode's link) using the pipe
  unsigned int waiting_writers;
  unsigned int r_counter;  // grows at every open for reading
  unsigned int w_counter;  // grows at every open for writing
  struct page *tmp_page;   // one released page kept for the next write
  fasync_struct *fasync_readers;
  fasync_struct *fasync_writers;
  pipe_buffer *bufs;
  user_account *user;  // charged for the ring's pages
};

// Buffer operations of anonymous pipe pages (merging and packets).
extern const pipe_buf_ops anon_pipe_buf_ops;
extern const pipe_buf_ops packet_pipe_buf_ops;

int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buffer *buf);
void generic_pipe_buf_get(pipe_info *pipe, pipe_buffer *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf);
int generic_pipe_buf_steal(pipe_info *pipe, pipe_buffer *buf);

// Releases a slot: its operations are cleared before the release runs.
inline void pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  const pipe_buf_ops *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}
inline int pipe_buf_confirm(pipe_info *pipe, pipe_buffer *buf) { return buf->ops->confirm(pipe, buf); }

// The open-file operations of both ends of a pipe and of FIFOs.
extern const file_operations pipefifo_fops;

// Limits: "pipe-max-size" and the per-user page limits.
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;
// The internal mount of pipefs (made at start-up).
extern vfsmount *pipe_mnt;

pipe_info *alloc_pipe_info();
void free_pipe_info(pipe_info *pipe);
pipe_info *get_pipe_info(file *f);
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_double_lock(pipe_info *pipe1, pipe_info *pipe2);
void pipe_wait(pipe_info *pipe);
unsigned long account_pipe_buffers(user_account *user, unsigned long old, unsigned long nr);

int create_pipe_files(file **res, int flags);
int do_pipe_flags(int *fd, int flags);
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg);
int pipe_proc_fn(ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos);
// Registers and mounts pipefs (a file-system initcall).
int init_pipe_fs();
// Tests: unmounts and unregisters pipefs again.
void pipe_fs_reset_for_test();

extern "C" {
long sys_pipe2(int __user *fildes, int flags);
long sys_pipe(int __user *fildes);
}

}  // namespace varnu
