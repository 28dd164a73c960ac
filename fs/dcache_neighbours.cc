// PLACEHOLDER definitions for the neighbours of the dentry cache and the
// open-file code: mounts, the per-task filesystem context, path-name
// buffers and file-change notification.  Each is weak so that the real
// one replaces it; see include/varnu/mount_placeholder.h and
// fs/dcache_neighbours.h.
#include "dcache_neighbours.h"

#include <varnu/fs.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

__weak DEFINE_SEQLOCK(mount_lock);

__weak vfsmount *mntget(vfsmount *m) { return m; }
__weak void mntput(vfsmount *) {}
__weak void __detach_mounts(dentry *) {}
__weak mount *__lookup_mnt(vfsmount *, dentry *) { return nullptr; }

__weak void get_fs_root(fs_struct *fs, path *root) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
  } while (read_seqcount_retry(&fs->seq, seq));
  path_get(root);
}

__weak void get_fs_root_and_pwd(fs_struct *fs, path *root, path *pwd) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (read_seqcount_retry(&fs->seq, seq));
  path_get(root);
  path_get(pwd);
}

__weak void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

__weak void path_put(const path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}

__weak void *__getname() { return __kmalloc(PATH_MAX, GFP_KERNEL); }
__weak void __putname(void *name) { kfree(name); }

__weak void fsnotify_inoderemove(inode *) {}
__weak void fsnotify_nameremove(dentry *, int) {}

}  // namespace varnu

#include "file_neighbours.h"

namespace varnu {
__weak void fsnotify_close(file *) {}
__weak void eventpoll_release_file(file *) {}
__weak void locks_remove_file(file *) {}
}  // namespace varnu
