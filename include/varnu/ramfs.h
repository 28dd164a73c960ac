// ramfs: files and directories that live only in the page cache and the
// dentry cache; also the filler of the early root filesystem "rootfs".
#pragma once

#include <varnu/fs.h>

namespace varnu {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

extern fs_type ramfs_fs_type;
extern fs_type rootfs_fs_type;

int ramfs_fill_super(super_block *sb, void *data, int silent);
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
int ramfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
int ramfs_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ramfs_mkdir(inode *dir, dentry *d, umode_t mode);
int ramfs_symlink(inode *dir, dentry *d, const char *symname);
unsigned long ramfs_mmu_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags);
int init_ramfs_fs();

// The early root: registers "rootfs" and prepares its backing.
int init_rootfs();
// Mounts the real root filesystem and makes it the root (when the early
// root holds no "/init").
void prepare_namespace();

// Symbolic links whose target is kept in the link's first page.
int page_symlink(inode *ino, const char *symname, int len);
const char *page_get_link(dentry *d, inode *ino, delayed_call *done);

}  // namespace varnu
