// A task's filesystem context: root directory, working directory and
// umask, shared between the tasks that share it (clone with the shared
// context flag) and read by lock-free path walks under `seq`.
#pragma once

#include <varnu/dcache.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>

namespace varnu {

struct task_struct;
struct kmem_cache;

struct fs_struct {
  int users;     // tasks sharing it; under lock
  spinlock lock; // guards everything below
  seqcount seq;  // bumped around every change of root or pwd
  int umask;
  int in_exec;   // an exec of a sharing task is checking for other users
  path root, pwd;
};

// The first task's context (umask 0022) and the cache of the others.
extern fs_struct init_fs;
extern kmem_cache *fs_cachep;

// Replace the root (working directory): the new path is referenced, the
// old one released after the lock is dropped.
void set_fs_root(fs_struct *fs, const path *p);
void set_fs_pwd(fs_struct *fs, const path *p);
// The root / working directory, referenced, read consistently.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
void get_fs_root_and_pwd(fs_struct *fs, path *root, path *pwd);
// Every task whose root or working directory is old_root moves to new_root.
void chroot_fs_refs(const path *old_root, const path *new_root);

// A private copy (users 1, in_exec 0, same umask, referenced paths), or
// NULL; the release of a context nobody uses any more.
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Gives the current task a private copy: 0 or -ENOMEM.
int unshare_fs_struct();
// The fork step (shares the context with CLONE_FS, else copies it) and
// the exit step (detach; the last user frees it).
int copy_fs(unsigned long clone_flags, task_struct *tsk);
void exit_fs(task_struct *tsk);

int current_umask();

}  // namespace varnu
