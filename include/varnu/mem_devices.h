// The memory devices of character major 1 (/dev/mem, kmem, null, zero,
// full, random, urandom, kmsg): the minor table and the operations.
#pragma once

#include <varnu/fs.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct file_operations;
struct kiocb;
struct iov_iter;
struct device;

struct memdev {
  const char *name;
  umode_t mode;  // node mode; 0 leaves the default
  const file_operations *fops;
  fmode_t fmode;  // open-mode bits added at open
};
extern const memdev devlist[12];

extern const file_operations memory_fops, mem_fops, kmem_fops, null_fops, zero_fops, full_fops, kmsg_fops;

int memory_open(inode *ino, file *filp);
int open_port(inode *ino, file *filp);
ssize_t read_mem(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_mem(file *f, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_kmem(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_kmem(file *f, const char __user *buf, size_t count, loff_t *ppos);
loff_t memory_lseek(file *f, loff_t offset, int orig);
bool uncached_access(file *f, unsigned long paddr);
ssize_t read_iter_zero(kiocb *iocb, iov_iter *iter);
char *mem_devnode(device *dev, umode_t *mode);
int tty_init();
int chr_dev_init();

}  // namespace varnu
