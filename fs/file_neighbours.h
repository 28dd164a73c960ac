// PLACEHOLDER for the neighbours of the final release of open files:
// file-change notification (its own work replaces these; weak definitions
// in fs/dcache_neighbours.cc do nothing until then; epoll's is
// fs/eventpoll.cc's, the locks' fs/locks.cc's, the character-device
// reference fs/char_dev.cc's).
#pragma once

#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/mount.h>

namespace varnu {

struct cdev;

// The close event (0x8 after writing, 0x10 otherwise, plus 0x40000000 for
// a directory) to the parent's watchers and the inode.
void fsnotify_close(file *f);
void eventpoll_release_file(file *f);
void cdev_put(cdev *p);

}  // namespace varnu
