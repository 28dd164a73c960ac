// Anonymous-inode files: objects reached only through a descriptor
// (eventfd counters, signal and timer descriptors, epoll sets...) share one
// inode on an internal pseudo filesystem; each gets its own dentry and open
// file carrying the creator's operations and private data.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file;
struct file_operations;
struct inode;
struct vfsmount;

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

// The internal mount and the shared inode (none, or an error value, until
// start-up succeeded).
extern vfsmount *anon_inode_mnt;
extern inode *anon_inode_inode;

// A new open file named "anon_inode:<name>" with fops and priv.  flags:
// the access mode, non-blocking (kept in f_flags) and FMODE_NONOTIFY.
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
// The same file installed in the lowest free descriptor (close-on-exec
// honoured); the descriptor or a negative error.
int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);

// Start-up: mounts the filesystem and makes the shared inode.
int anon_inode_init();
// Host tests: drop the inode and the mount again.
void anon_inode_reset_for_test();

}  // namespace varnu
