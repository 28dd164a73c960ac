// Start-up of the file-system core's global structures: the two big hash
// tables while only boot memory exists, then the object caches and the
// limit of open files once the slab allocator works.
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/mount.h>
#include <varnu/namei.h>

namespace varnu {

void __init vfs_caches_init_early() {
  dcache_init_early();
  inode_init_early();
}

void __init vfs_caches_init() {
  // PLACEHOLDER the block-device filesystem (bdev_cache_init) comes with
  // its owner.
  names_cache_init();
  dcache_init();
  inode_init();
  files_init();
  files_maxfiles_init();
  mnt_init();
  chrdev_init();
}

}  // namespace varnu
