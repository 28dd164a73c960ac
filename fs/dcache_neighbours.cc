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
#include <varnu/fs_placeholders.h>

namespace varnu {

__weak DEFINE_SEQLOCK(mount_lock);

__weak vfsmount *mntget(vfsmount *m) { return m; }
__weak void mntput(vfsmount *) {}
__weak void __detach_mounts(dentry *) {}
__weak mount *__lookup_mnt(vfsmount *, dentry *) { return nullptr; }
__weak vfsmount *lookup_mnt(const path *p) {
  spin_lock(&mount_lock.lock);
  mount *m = __lookup_mnt(p->mnt, p->dentry);
  vfsmount *res = m ? mntget(&m->mnt) : nullptr;
  spin_unlock(&mount_lock.lock);
  return res;
}
__weak int finish_automount(vfsmount *m, path *) {
  mntput(m);
  return -EOPNOTSUPP;
}
__weak bool __is_local_mountpoint(dentry *d) { return d_mountpoint(d); }
__weak int mnt_want_write(vfsmount *m) { return __mnt_want_write(m); }
__weak void mnt_drop_write(vfsmount *m) { __mnt_drop_write(m); }
__weak bool __mnt_is_readonly(vfsmount *m) {
  return (m->mnt_flags & MNT_READONLY) || (m->mnt_sb && (m->mnt_sb->s_flags & SB_RDONLY));
}

__weak void fsnotify_inoderemove(inode *) {}
// PLACEHOLDER (change notification): a fresh cookie for a pair of move events.
__weak u32 fsnotify_get_cookie() {
  static u32 cookie;
  return ++cookie;
}
__weak void fsnotify_nameremove(dentry *, int) {}

}  // namespace varnu

#include "file_neighbours.h"

namespace varnu {
__weak void fsnotify_close(file *) {}
__weak void eventpoll_release_file(file *) {}
__weak void locks_remove_file(file *) {}
__weak void cdev_put(cdev *) {}
}  // namespace varnu
