// devtmpfs: a node for every device with a device number, made as the
// device is added, so that /dev is usable before any user-space device
// manager runs.  One thread, "kdevtmpfs", owns a private mount of the one
// instance and serves the create and remove requests of device_add and
// device_del; at boot the instance is mounted on the new root's /dev.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/open_attr.h>
#include <varnu/printk.h>
#include <varnu/ramfs.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/shmem_fs.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/stat.h>
#include <varnu/string.h>

#include "base.h"

namespace varnu {

// PLACEHOLDER for the block layer's device class: until it exists no
// device is a block device, and every node is a character node.
extern class_ block_class __attribute__((weak));

namespace {

constexpr unsigned long MS_SILENT_FLAG = 0x8000;

// The "kdevtmpfs" task, or null when devtmpfs does not run.  The
// variable's address marks the inodes the thread made: only those are
// ever removed.
task_struct *thread;
void *const kernel_created = &thread;

int mount_dev = 1;

DECLARE_COMPLETION(setup_done);

struct req {
  req *next;
  completion done;
  int err;
  const char *name;
  umode_t mode;  // 0: remove
  kuid_t uid;
  kgid_t gid;
  device *dev;
};

req *requests;
DEFINE_SPINLOCK(req_lock);

int __init mount_param(char *str) {
  mount_dev = static_cast<int>(simple_strtoul(str, nullptr, 0));
  return 1;
}

dentry *dev_mount(fs_type *type, int flags, const char *, void *data) {
  return mount_single(type, flags, data, shmem_fill_super);
}

fs_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

bool is_blockdev(device *dev) { return &block_class != nullptr && dev->class_p == &block_class; }

int devtmpfs_submit_req(req *r, const char *tmp) {
  init_completion(&r->done);
  spin_lock(&req_lock);
  r->next = requests;
  requests = r;
  spin_unlock(&req_lock);
  wake_up_process(thread);
  wait_for_completion(&r->done);
  kfree(tmp);
  return r->err;
}

int dev_mkdir(const char *name, umode_t mode) {
  path p;
  dentry *d = kern_path_create(AT_FDCWD, name, &p, LOOKUP_DIRECTORY);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err = vfs_mkdir(d_inode(p.dentry), d, mode);
  if (!err) d_inode(d)->i_private = kernel_created;
  done_path_create(&p, d);
  return err;
}

// Makes every missing parent directory of the node's path.
int create_path(const char *nodepath) {
  char *path = kstrdup(nodepath, GFP_KERNEL);
  if (!path) return -ENOMEM;
  int err = 0;
  for (char *s = path;; s++) {
    s = strchr(s, '/');
    if (!s) break;
    *s = '\0';
    err = dev_mkdir(path, 0755);
    if (err && err != -EEXIST) break;
    *s = '/';
  }
  kfree(path);
  return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, device *dev) {
  path p;
  dentry *d = kern_path_create(AT_FDCWD, nodename, &p, 0);
  if (d == ERR_PTR<dentry>(-ENOENT)) {
    create_path(nodename);
    d = kern_path_create(AT_FDCWD, nodename, &p, 0);
  }
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err = vfs_mknod(d_inode(p.dentry), d, mode, dev->devt);
  if (!err) {
    iattr newattrs{};
    newattrs.ia_mode = mode;
    newattrs.ia_uid = uid;
    newattrs.ia_gid = gid;
    newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
    inode_lock(d_inode(d));
    notify_change(d, &newattrs, nullptr);
    inode_unlock(d_inode(d));
    d_inode(d)->i_private = kernel_created;
  }
  done_path_create(&p, d);
  return err;
}

int dev_rmdir(const char *name) {
  path parent;
  dentry *d = kern_path_locked(name, &parent);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err;
  if (d_inode(d)) {
    if (d_inode(d)->i_private == kernel_created)
      err = vfs_rmdir(d_inode(parent.dentry), d);
    else
      err = -EPERM;
  } else {
    err = -ENOENT;
  }
  dput(d);
  inode_unlock(d_inode(parent.dentry));
  path_put(&parent);
  return err;
}

// Removes the emptied parents, innermost first, up to the first that is
// not ours or not empty.
void delete_path(const char *nodepath) {
  char *path = kstrdup(nodepath, GFP_KERNEL);
  if (!path) return;
  for (;;) {
    char *base = strrchr(path, '/');
    if (!base) break;
    *base = '\0';
    if (dev_rmdir(path)) break;
  }
  kfree(path);
}

// Only a node this thread made for this device: the marker, the type of
// the device's class and its number.
bool dev_mynode(device *dev, inode *ino, const struct kstat *stat) {
  if (ino->i_private != kernel_created) return false;
  if (is_blockdev(dev)) {
    if (!S_ISBLK(stat->mode)) return false;
  } else {
    if (!S_ISCHR(stat->mode)) return false;
  }
  return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, device *dev) {
  path parent;
  dentry *d = kern_path_locked(nodename, &parent);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  bool deleted = false;
  int err;
  if (d_inode(d)) {
    struct kstat stat;
    path p = {parent.mnt, d};
    err = vfs_getattr(&p, &stat);
    if (!err && dev_mynode(dev, d_inode(d), &stat)) {
      // Other hard links to the node lose their access first.
      iattr newattrs{};
      newattrs.ia_uid = GLOBAL_ROOT_UID;
      newattrs.ia_gid = GLOBAL_ROOT_GID;
      newattrs.ia_mode = static_cast<umode_t>(stat.mode & ~0777);
      newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
      inode_lock(d_inode(d));
      notify_change(d, &newattrs, nullptr);
      inode_unlock(d_inode(d));
      err = vfs_unlink(d_inode(parent.dentry), d, nullptr);
      if (!err || err == -ENOENT) deleted = true;
    }
  } else {
    err = -ENOENT;
  }
  dput(d);
  inode_unlock(d_inode(parent.dentry));
  path_put(&parent);
  if (deleted && strchr(nodename, '/')) delete_path(nodename);
  return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, device *dev) {
  if (mode) return handle_create(name, mode, uid, gid, dev);
  return handle_remove(name, dev);
}

int devtmpfsd(void *p) {
  int *err = static_cast<int *>(p);
  // A private mount namespace with the instance mounted over its root,
  // entered and made this thread's root.
  *err = static_cast<int>(sys_unshare(CLONE_NEWNS));
  if (*err) goto out;
  *err = static_cast<int>(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>("/"),
                                    const_cast<char *>("devtmpfs"), MS_SILENT_FLAG,
                                    const_cast<char *>("mode=0755")));
  if (*err) goto out;
  *err = static_cast<int>(sys_chdir("/.."));
  if (*err) goto out;
  *err = static_cast<int>(sys_chroot("."));
  if (*err) goto out;
  complete(&setup_done);
  for (;;) {
    spin_lock(&req_lock);
    while (requests) {
      req *r = requests;
      requests = nullptr;
      spin_unlock(&req_lock);
      while (r) {
        // The request may vanish once completed.
        req *next = r->next;
        r->err = handle(r->name, r->mode, r->uid, r->gid, r->dev);
        complete(&r->done);
        r = next;
      }
      spin_lock(&req_lock);
    }
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock(&req_lock);
    schedule();
  }
out:
  complete(&setup_done);
  return *err;
}

}  // namespace

__setup("devtmpfs.mount=", mount_param);

int devtmpfs_create_node(device *dev) {
  if (!thread) return 0;
  req r{};
  r.mode = 0;
  r.uid = GLOBAL_ROOT_UID;
  r.gid = GLOBAL_ROOT_GID;
  const char *tmp = nullptr;
  r.name = device_get_devnode(dev, &r.mode, &r.uid, &r.gid, &tmp);
  if (!r.name) return -ENOMEM;
  if (r.mode == 0) r.mode = 0600;
  r.mode = static_cast<umode_t>(r.mode | (is_blockdev(dev) ? S_IFBLK : S_IFCHR));
  r.dev = dev;
  return devtmpfs_submit_req(&r, tmp);
}

int devtmpfs_delete_node(device *dev) {
  if (!thread) return 0;
  req r{};
  umode_t mode = 0;
  kuid_t uid = GLOBAL_ROOT_UID;
  kgid_t gid = GLOBAL_ROOT_GID;
  const char *tmp = nullptr;
  r.name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
  if (!r.name) return -ENOMEM;
  r.mode = 0;
  r.dev = dev;
  return devtmpfs_submit_req(&r, tmp);
}

int devtmpfs_mount(const char *mntdir) {
  if (!mount_dev) return 0;
  if (!thread) return 0;
  int err = static_cast<int>(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>(mntdir),
                                       const_cast<char *>("devtmpfs"), MS_SILENT_FLAG, nullptr));
  if (err)
    printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
  else
    printk(KERN_INFO "devtmpfs: mounted\n");
  return err;
}

int __init devtmpfs_init() {
  int err = register_filesystem(&dev_fs_type);
  if (err) {
    printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
    return err;
  }
  task_struct *t = kthread_create_on_node(devtmpfsd, &err, -1, "kdevtmpfs");
  if (!IS_ERR(t)) {
    wake_up_process(t);
    wait_for_completion(&setup_done);
    // A thread whose set-up failed has ended: it must not be handed
    // requests it would never answer.
    if (!err) thread = t;
  } else {
    err = static_cast<int>(PTR_ERR(t));
  }
  if (err) {
    printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
    unregister_filesystem(&dev_fs_type);
    return err;
  }
  printk(KERN_INFO "devtmpfs: initialized\n");
  return 0;
}

}  // namespace varnu
