// PLACEHOLDER for the file-change notification hooks that the dentry cache
// calls (the notification work replaces them; weak definitions in
// fs/dcache_neighbours.cc do nothing until then).  d_tmpfile's writeback
// call, __mark_inode_dirty, is the stand-in in include/varnu/fs_placeholders.h.
#pragma once

#include <varnu/fs_placeholders.h>
#include <varnu/list_bl.h>
#include <varnu/fs_struct.h>
#include <varnu/mount.h>
#include <varnu/namei.h>

namespace varnu {

struct inode;
struct dentry;

// Event 0x400 (delete-self) and the inode-deletion hook.
void fsnotify_inoderemove(inode *ino);
// Event 0x200 to the parent (0x40000200 for a directory).
void fsnotify_nameremove(dentry *d, int isdir);
// A fresh cookie joining the two events of one move.
u32 fsnotify_get_cookie();

}  // namespace varnu
