// PLACEHOLDER for the file-change notification hooks that the dentry cache
// calls (the notification work replaces them; weak definitions in
// fs/dcache_neighbours.cc do nothing until then), and for the writeback
// call of d_tmpfile.
#pragma once

#include <varnu/list_bl.h>
#include <varnu/mount_placeholder.h>

namespace varnu {

struct inode;
struct dentry;

// Event 0x400 (delete-self) and the inode-deletion hook.
void fsnotify_inoderemove(inode *ino);
// Event 0x200 to the parent (0x40000200 for a directory).
void fsnotify_nameremove(dentry *d, int isdir);
// Marks the inode dirty (flags 7: inode and data).
void __mark_inode_dirty(inode *ino, int flags);

}  // namespace varnu
