// The library for filesystems whose whole tree lives in the dentry and
// inode caches (ramfs, the root filesystem) and for internal pseudo
// filesystems: ready-made directory operations over the dentry cache,
// directory reading with a cursor, superblock set-up, internal mounts
// shared by reference, page-cache hooks without backing store, an
// always-empty directory and anonymous inodes.
#pragma once

#include <mips/page.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mutex.h>
#include <varnu/readdir.h>
#include <varnu/spinlock.h>
#include <varnu/stat.h>
#include <varnu/statfs.h>

namespace varnu {

struct vfsmount;

// One file of a flat filesystem made by simple_fill_super: the index in
// the table is its inode number; the table ends at an empty name.
struct tree_descr {
  const char *name;
  const file_operations *ops;
  int mode;
};

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const super_operations simple_super_operations;
extern const dentry_operations simple_dentry_operations;
extern const inode_operations simple_symlink_inode_operations;
extern const file_operations empty_dir_operations;
extern const inode_operations empty_dir_inode_operations;
extern const address_space_operations anon_aops;
extern spinlock pin_fs_lock;

// Trivial operations.
int always_delete_dentry(const dentry *d);
ssize_t generic_read_dir(file *f, char __user *buf, size_t size, loff_t *pos);
int noop_fsync(file *f, loff_t start, loff_t end, int datasync);
int anon_set_page_dirty(page *pg);
int simple_nosetlease(file *f, long arg, file_lock **lease, void **priv);
int simple_open(inode *ino, file *f);
const char *simple_get_link(dentry *d, inode *ino, delayed_call *done);
void kfree_link(void *body);
dentry *empty_dir_lookup(inode *dir, dentry *d, unsigned flags);
int empty_dir_setattr(dentry *d, iattr *attr);
int empty_dir_getattr(const path *p, struct kstat *stat, u32 request_mask, unsigned query_flags);
ssize_t empty_dir_listxattr(dentry *d, char *list, size_t size);
loff_t empty_dir_llseek(file *f, loff_t offset, int whence);
int empty_dir_readdir(file *f, dir_context *ctx);

// Directory operations on the dentry cache.
dentry *simple_lookup(inode *dir, dentry *d, unsigned flags);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
int simple_rmdir(inode *dir, dentry *d);
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags);
int simple_empty(dentry *d);
int dcache_dir_open(inode *ino, file *f);
int dcache_dir_close(inode *ino, file *f);
int dcache_readdir(file *f, dir_context *ctx);
loff_t dcache_dir_lseek(file *f, loff_t offset, int whence);

// Superblocks, inodes and internal mounts.
int simple_fill_super(super_block *sb, unsigned long magic, const tree_descr *files);
dentry *mount_pseudo_xattr(fs_type *type, const char *name, const super_operations *ops,
                           const xattr_handler *const *xattr, const dentry_operations *dops, unsigned long magic);
inline dentry *mount_pseudo(fs_type *type, const char *name, const super_operations *ops,
                            const dentry_operations *dops, unsigned long magic) {
  return mount_pseudo_xattr(type, name, ops, nullptr, dops, magic);
}
int simple_pin_fs(fs_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);
inode *alloc_anon_inode(super_block *sb);
void make_empty_dir_inode(inode *ino);
bool is_empty_dir_inode(inode *ino);
int simple_statfs(dentry *d, kstatfs *buf);
int simple_getattr(const path *p, struct kstat *stat, u32 request_mask, unsigned query_flags);
int simple_setattr(dentry *d, iattr *attr);

// Page-cache hooks for data that lives only in the page cache.
int simple_readpage(file *f, page *pg);
int simple_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **fsdata);
int simple_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                     void *fsdata);

// Block-filesystem helpers.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

// Files whose content is a kernel buffer.  The copies take the file
// position at *pos, cut the count to what the buffer holds, advance the
// position by what was copied and return that, or -EINVAL for a negative
// position, 0 at or past the end, -EFAULT when nothing could be copied.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *pos, const void *from,
                                size_t available);
// Bytes that could not be copied are zeroed in the buffer.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *pos, const void __user *from,
                               size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
                                size_t available);

// Transaction files: one write per open carries a request into a page
// held in the file's private data; the handler puts the answer over it
// and sets its length; the following reads return the answer.
struct simple_transaction_argresp {
  u32 size;  // response length; 0 until set
  char data[PAGE_SIZE - sizeof(u32)];
};
static_assert(sizeof(simple_transaction_argresp) == PAGE_SIZE);
// At least one zero byte always follows a request.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = PAGE_SIZE - sizeof(u32) - 1;

// The request in the data area, or an error pointer: -EFBIG over the
// limit, -ENOMEM, -EBUSY on a second write, -EFAULT.
char *simple_transaction_get(file *f, const char __user *buf, size_t size);
// n must not exceed the data area.
void simple_transaction_set(file *f, size_t n);
ssize_t simple_transaction_read(file *f, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *ino, file *f);

// Single-value attribute files: one number read through get and written
// through set (either may be null), formatted with fmt (one conversion of
// an unsigned 64-bit value).  The inode's i_private is passed to both.
struct simple_attr {
  int (*get)(void *data, u64 *val);
  int (*set)(void *data, u64 val);
  char get_buf[24];  // the text of the current read sequence
  char set_buf[24];  // the text of the last write
  void *data;
  const char *fmt;
  mutex mtx;         // serialises this open file's reads and writes
};

int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(inode *ino, file *f);
ssize_t simple_attr_read(file *f, char __user *buf, size_t len, loff_t *pos);
ssize_t simple_attr_write(file *f, const char __user *buf, size_t len, loff_t *pos);

// The operations table `fops` of a single-value attribute file and its
// open routine `fops`_open (users include varnu/read_write.h).
#define DEFINE_SIMPLE_ATTRIBUTE(fops, get, set, fmt)                                 \
  int fops##_open(::varnu::inode *ino, ::varnu::file *f) {                           \
    return ::varnu::simple_attr_open(ino, f, get, set, fmt);                         \
  }                                                                                  \
  const ::varnu::file_operations fops = {                                            \
      .llseek = ::varnu::generic_file_llseek,                                        \
      .read = ::varnu::simple_attr_read,                                             \
      .write = ::varnu::simple_attr_write,                                           \
      .open = fops##_open,                                                           \
      .release = ::varnu::simple_attr_release,                                       \
  }

}  // namespace varnu
