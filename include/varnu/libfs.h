// The library for filesystems whose whole tree lives in the dentry and
// inode caches (ramfs, the root filesystem) and for internal pseudo
// filesystems: ready-made directory operations over the dentry cache,
// directory reading with a cursor, superblock set-up, internal mounts
// shared by reference, page-cache hooks without backing store, an
// always-empty directory and anonymous inodes.
#pragma once

#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fs.h>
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

}  // namespace varnu
