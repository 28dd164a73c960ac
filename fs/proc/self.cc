// /proc/self: a symbolic link whose text is the caller's own thread-group
// number, so one dentry serves every process.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "internal.h"

namespace varnu {

namespace {

// A null dentry marks a path walk that cannot sleep, hence GFP_ATOMIC and -ECHILD, which makes the
// caller retry in a walk that can. A tgid of 0 means the caller is not visible in this namespace,
// so the link reports -ENOENT.
const char *proc_self_get_link(dentry *d, inode *ino, delayed_call *done) {
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  int tgid = task_tgid_nr_ns(current, ns);
  if (!tgid) return ERR_PTR<const char>(-ENOENT);
  // Room for any number and its NUL.
  char *name = static_cast<char *>(kmalloc(12, d ? GFP_KERNEL : GFP_ATOMIC));
  if (unlikely(!name)) return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  // Twelve bytes hold "-2147483648" plus its NUL.
  snprintf(name, 12, "%d", tgid);
  // kfree_link frees the buffer once the caller is done with the link text.
  set_delayed_call(done, kfree_link, name);
  return name;
}

const inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

}  // namespace

int proc_setup_self(super_block *s) {
  inode *root_inode = d_inode(s->s_root);
  pid_namespace *ns = proc_sb_pid_ns(s);
  // The root inode lock is held while the dentry is added. If the inode cannot be made, the dentry
  // is dropped and the function reports -ENOMEM.
  inode_lock(root_inode);
  dentry *self = d_alloc_name(s->s_root, "self");
  if (self) {
    inode *ino = new_inode_pseudo(s);
    if (ino) {
      ino->i_ino = self_inum;
      ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
      ino->i_mode = S_IFLNK | 0777;
      ino->i_uid = GLOBAL_ROOT_UID;
      ino->i_gid = GLOBAL_ROOT_GID;
      ino->i_op = &proc_self_inode_operations;
      d_add(self, ino);
    } else {
      dput(self);
      self = nullptr;
    }
  }
  inode_unlock(root_inode);
  if (!self) {
    pr_err("proc_fill_super: can't allocate /proc/self\n");
    return -ENOMEM;
  }
  // The namespace keeps this dentry until proc_kill_sb releases it.
  ns->proc_self = self;
  return 0;
}

}  // namespace varnu
