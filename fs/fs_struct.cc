// The per-task filesystem context: root, working directory and umask.
// Root and working directory change inside `seq` write sections so that
// lock-free walks read both consistently; references of replaced paths
// are dropped only after the locks are released.
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>

namespace varnu {

fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED,
    .seq = SEQCNT_ZERO(init_fs.seq),
    .umask = 0022,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

kmem_cache *fs_cachep;

void set_fs_root(fs_struct *fs, const path *p) {
  path_get(p);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  path old = fs->root;
  fs->root = *p;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

void set_fs_pwd(fs_struct *fs, const path *p) {
  path_get(p);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  path old = fs->pwd;
  fs->pwd = *p;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

void get_fs_root(fs_struct *fs, path *root) {
  spin_lock(&fs->lock);
  *root = fs->root;
  path_get(root);
  spin_unlock(&fs->lock);
}

void get_fs_pwd(fs_struct *fs, path *pwd) {
  spin_lock(&fs->lock);
  *pwd = fs->pwd;
  path_get(pwd);
  spin_unlock(&fs->lock);
}

void get_fs_root_and_pwd(fs_struct *fs, path *root, path *pwd) {
  spin_lock(&fs->lock);
  *root = fs->root;
  path_get(root);
  *pwd = fs->pwd;
  path_get(pwd);
  spin_unlock(&fs->lock);
}

static bool replace_path(path *p, const path *old, const path *repl) {
  if (p->dentry != old->dentry || p->mnt != old->mnt) return false;
  *p = *repl;
  return true;
}

void chroot_fs_refs(const path *old_root, const path *new_root) {
  int count = 0;
  task_struct *g, *p;
  read_lock(&tasklist_lock);
  for_each_process_thread(g, p) {
    task_lock(p);
    fs_struct *fs = p->fs;
    if (fs) {
      spin_lock(&fs->lock);
      write_seqcount_begin(&fs->seq);
      int hits = replace_path(&fs->root, old_root, new_root);
      hits += replace_path(&fs->pwd, old_root, new_root);
      write_seqcount_end(&fs->seq);
      count += hits;
      spin_unlock(&fs->lock);
    }
    task_unlock(p);
  }
  read_unlock(&tasklist_lock);
  // The boot task is not on the process list; its context may be
  // init_fs, which the loop then did not see.
  while (count--) {
    path_get(new_root);
    path_put(old_root);
  }
}

fs_struct *copy_fs_struct(fs_struct *old) {
  auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  seqcount_init(&fs->seq);
  fs->umask = old->umask;
  spin_lock(&old->lock);
  fs->root = old->root;
  path_get(&fs->root);
  fs->pwd = old->pwd;
  path_get(&fs->pwd);
  spin_unlock(&old->lock);
  return fs;
}

void free_fs_struct(fs_struct *fs) {
  if (fs->root.dentry) path_put(&fs->root);
  if (fs->pwd.dentry) path_put(&fs->pwd);
  kmem_cache_free(fs_cachep, fs);
}

int unshare_fs_struct() {
  fs_struct *fs = current->fs;
  fs_struct *new_fs = copy_fs_struct(fs);
  if (!new_fs) return -ENOMEM;
  task_lock(current);
  spin_lock(&fs->lock);
  bool kill = !--fs->users;
  current->fs = new_fs;
  spin_unlock(&fs->lock);
  task_unlock(current);
  if (kill) free_fs_struct(fs);
  return 0;
}

int copy_fs(unsigned long clone_flags, task_struct *tsk) {
  fs_struct *fs = current->fs;
  // A task without a context (a host test's bare boot task) passes none on.
  if (!fs) return 0;
  if (clone_flags & CLONE_FS) {
    // An exec in progress of a sharing task counts its users: no new one.
    spin_lock(&fs->lock);
    if (fs->in_exec) {
      spin_unlock(&fs->lock);
      return -EAGAIN;
    }
    fs->users++;
    spin_unlock(&fs->lock);
    return 0;
  }
  tsk->fs = copy_fs_struct(fs);
  return tsk->fs ? 0 : -ENOMEM;
}

void exit_fs(task_struct *tsk) {
  fs_struct *fs = tsk->fs;
  if (!fs) return;
  task_lock(tsk);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  bool kill = !--fs->users;
  spin_unlock(&fs->lock);
  task_unlock(tsk);
  if (kill) free_fs_struct(fs);
}

int current_umask() { return current->fs->umask; }

}  // namespace varnu
