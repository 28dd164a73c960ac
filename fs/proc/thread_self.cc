// /proc/thread-self: a symbolic link to the calling thread's own
// directory, "<tgid>/task/<tid>".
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

// Two numbers and "/task/" with the NUL.
constexpr size_t THREAD_SELF_LEN = 10 + 6 + 10 + 1;

// Builds the link text from the calling thread's group id and thread id as numbered in this proc
// instance's pid namespace: tgid 120 and tid 125 give "120/task/125". A null dentry means the
// caller cannot sleep, so the buffer is then allocated atomically and a failed allocation returns
// -ECHILD instead of -ENOMEM.
const char *proc_thread_self_get_link(dentry *d, inode *ino, delayed_call *done) {
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  int tgid = task_tgid_nr_ns(current, ns);
  int pid = task_pid_nr_ns(current, ns);
  // A thread id of zero means the thread has no number in this namespace, so there is nothing for
  // the link to point at.
  if (!pid) return ERR_PTR<const char>(-ENOENT);
  char *name = static_cast<char *>(kmalloc(THREAD_SELF_LEN, d ? GFP_KERNEL : GFP_ATOMIC));
  if (unlikely(!name)) return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  snprintf(name, THREAD_SELF_LEN, "%d/task/%d", tgid, pid);
  // The caller frees the buffer through kfree_link once it is done with the link text.
  set_delayed_call(done, kfree_link, name);
  return name;
}

const inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

}  // namespace

int proc_setup_thread_self(super_block *s) {
  inode *root_inode = d_inode(s->s_root);
  pid_namespace *ns = proc_sb_pid_ns(s);
  // The root directory stays locked while the named child is allocated and bound to its new inode.
  inode_lock(root_inode);
  dentry *thread_self = d_alloc_name(s->s_root, "thread-self");
  if (thread_self) {
    inode *ino = new_inode_pseudo(s);
    if (ino) {
      ino->i_ino = thread_self_inum;
      ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
      ino->i_mode = S_IFLNK | 0777;
      ino->i_uid = GLOBAL_ROOT_UID;
      ino->i_gid = GLOBAL_ROOT_GID;
      ino->i_op = &proc_thread_self_inode_operations;
      d_add(thread_self, ino);
    } else {
      dput(thread_self);
      thread_self = nullptr;
    }
  }
  inode_unlock(root_inode);
  if (!thread_self) {
    pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
    return -ENOMEM;
  }
  ns->proc_thread_self = thread_self;
  return 0;
}

}  // namespace varnu
