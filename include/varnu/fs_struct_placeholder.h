// PLACEHOLDER for the per-task filesystem context and the path-name
// buffers (the namei branch's fs_struct.h and namei.h replace this header
// and the weak definitions in fs/dcache_neighbours.cc).  Only what the
// dentry cache's path text uses is here, under its owner's names.
#pragma once

#include <varnu/mount.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>

namespace varnu {

// A task's root and working directory, read together under `seq`.
struct fs_struct {
  int users;
  spinlock lock;
  seqcount seq;
  int umask;
  int in_exec;
  path root, pwd;
};

// The current task's root (and working directory), referenced.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_root_and_pwd(fs_struct *fs, path *root, path *pwd);

// The "names_cache" buffers of PATH_MAX bytes.
void *__getname();
void __putname(void *name);

}  // namespace varnu
