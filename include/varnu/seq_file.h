// Sequential text files: a producer that prints one record at a time
// becomes a readable, seekable file.  The producer's four callbacks are
// asked to start at a record index, show a record, give the next and stop;
// buffering, partial reads, seeking and records too large for the buffer
// are handled here.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // marks a user-space address
#endif

namespace varnu {

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;
using file_cptr = const file *;

struct seq_file {
  char *buf;
  size_t size;       // 4096 when first allocated, doubled on overflow
  size_t from;       // first byte not yet given to the reader
  size_t count;      // bytes pending; == size means the buffer overflowed
  size_t pad_until;  // seq_pad fills with spaces up to this count
  loff_t index;      // record the next start() begins with
  loff_t read_pos;   // file position the buffer corresponds to
  u64 version;
  mutex lock;
  const seq_operations *op;
  int poll_event;
  file_cptr file;
  void *private_;
};

struct seq_operations {
  void *(*start)(seq_file *m, loff_t *pos);
  void (*stop)(seq_file *m, void *v);
  void *(*next)(seq_file *m, void *v, loff_t *pos);
  int (*show)(seq_file *m, void *v);
};

// The record that stands for a header line.
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))

__always_inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }
__always_inline void seq_setwidth(seq_file *m, size_t size) { m->pad_until = m->count + size; }

int seq_open(file *f, const seq_operations *op);
ssize_t seq_read(file *f, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *f, loff_t offset, int whence);
int seq_release(inode *ino, file *f);
int single_open(file *f, int (*show)(seq_file *, void *), void *data);
int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size);
int single_release(inode *ino, file *f);
void *__seq_open_private(file *f, const seq_operations *op, int psize);
int seq_open_private(file *f, const seq_operations *op, int psize);
int seq_release_private(inode *ino, file *f);

void seq_putc(seq_file *m, char c);
void seq_puts(seq_file *m, const char *s);
int seq_write(seq_file *m, const void *data, size_t len);
void seq_vprintf(seq_file *m, const char *fmt, va_list args);
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_escape(seq_file *m, const char *s, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(seq_file *m, const path *p, const char *esc);
int seq_file_path(seq_file *m, file *f, const char *esc);
int seq_dentry(seq_file *m, dentry *d, const char *esc);
int seq_path_root(seq_file *m, const path *p, const path *root, const char *esc);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);
void seq_pad(seq_file *m, char c);

list_link *seq_list_start(list_link *head, loff_t pos);
list_link *seq_list_start_head(list_link *head, loff_t pos);
list_link *seq_list_next(void *v, list_link *head, loff_t *ppos);
hlist_link *seq_hlist_start(hlist_anchor *head, loff_t pos);
hlist_link *seq_hlist_start_head(hlist_anchor *head, loff_t pos);
hlist_link *seq_hlist_next(void *v, hlist_anchor *head, loff_t *ppos);
hlist_link *seq_hlist_start_rcu(hlist_anchor *head, loff_t pos);
hlist_link *seq_hlist_start_head_rcu(hlist_anchor *head, loff_t pos);
hlist_link *seq_hlist_next_rcu(void *v, hlist_anchor *head, loff_t *ppos);
hlist_link *seq_hlist_start_percpu(hlist_anchor *head, int *cpu, loff_t pos);
hlist_link *seq_hlist_next_percpu(void *v, hlist_anchor *head, int *cpu, loff_t *pos);

}  // namespace varnu
