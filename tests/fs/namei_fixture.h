// A tiny in-memory filesystem for the path-walk, permission, open and
// name-space tests: every name lives only in the dentry cache (lookups of
// unknown names add negative dentries), positive dentries are pinned by
// one extra reference until unlinked, symlink bodies are inline text.
// On top: one mount, the current task's filesystem context, the path-name
// cache and a user address space for names.  Header-only test code.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fs/fs_fixture.h"
#include "host/user_memory.h"
#include "host/fcntl_undefs.h"
#include "host/stat_undefs.h"

#include <varnu/fcntl.h>
#include <varnu/fs_struct.h>
#include <varnu/namei.h>

namespace varnu::test {

class namei_env : public fs_env {
 public:
  static inline namei_env *me = nullptr;
  bool own_files_cache_ = false;
  fs_type type{};
  vfsmount &mnt = *mount.vfs();  // the fixture's mount of sb
  fs_struct fsx{};
  dentry *root = nullptr;
  std::deque<std::string> bodies;  // symlink texts
  host::user_space us;
  static constexpr u32 UNAME = 0x10000;  // user page(s) for names

  inode_operations dir_iops{}, file_iops{}, link_iops{};
  file_operations fops{};

  namei_env() : fs_env(true) {
    me = this;
    names_cache_init();
    files_init();
    type.name = "nameitest";
    sb.s_type = &type;
    sb.s_user_ns = &init_user_ns;
    init_rwsem(&sb.s_umount);
    mutex_init(&sb.s_vfs_rename_mutex);
    dir_iops.lookup = [](inode *, dentry *d, unsigned) -> dentry * {
      if (d->d_name.len > 255) return ERR_PTR<dentry>(-ENAMETOOLONG);
      d_add(d, nullptr);
      return nullptr;
    };
    dir_iops.create = [](inode *dir, dentry *d, umode_t mode, bool) { return me->mknod(dir, d, mode, 0); };
    dir_iops.mkdir = [](inode *dir, dentry *d, umode_t mode) {
      return me->mknod(dir, d, static_cast<umode_t>(mode | S_IFDIR), 0);
    };
    dir_iops.mknod = [](inode *dir, dentry *d, umode_t mode, dev_t dev) { return me->mknod(dir, d, mode, dev); };
    dir_iops.symlink = [](inode *dir, dentry *d, const char *body) {
      int err = me->mknod(dir, d, S_IFLNK | 0777, 0);
      if (!err) {
        me->bodies.push_back(body);
        d_inode(d)->i_link = me->bodies.back().data();
      }
      return err;
    };
    dir_iops.link = [](dentry *old, inode *dir, dentry *d) {
      inode *ino = d_inode(old);
      inc_nlink(ino);
      ihold(ino);
      dget(d);
      d_instantiate(d, ino);
      return 0;
    };
    dir_iops.unlink = [](inode *dir, dentry *d) {
      drop_nlink(d_inode(d));
      dput(d);
      return 0;
    };
    dir_iops.rmdir = [](inode *dir, dentry *d) {
      if (!me->empty(d)) return -ENOTEMPTY;
      drop_nlink(d_inode(d));
      drop_nlink(d_inode(d));
      drop_nlink(dir);
      dput(d);
      return 0;
    };
    dir_iops.rename = [](inode *odir, dentry *od, inode *ndir, dentry *nd, unsigned flags) {
      if (flags & RENAME_EXCHANGE) return 0;
      bool isdir = d_is_dir(od);
      if (d_inode(nd)) {
        if (d_is_dir(nd) && !me->empty(nd)) return -ENOTEMPTY;
        if (d_is_dir(nd)) {
          drop_nlink(d_inode(nd));
          drop_nlink(ndir);
        }
        drop_nlink(d_inode(nd));
        dput(nd);
      }
      if (isdir && odir != ndir) {
        drop_nlink(odir);
        inc_nlink(ndir);
      }
      return 0;
    };
    link_iops.get_link = [](dentry *, inode *ino, delayed_call *) -> const char * { return ino->i_link; };
    fops.open = [](inode *, file *) { return 0; };

    inode *ri = new_node(nullptr, S_IFDIR | 0755);
    root = d_make_root(ri);
    sb.s_root = root;
    mount.m.vfs.root = root;
    mount.m.mp_dentry = root;
    fsx.users = 1;
    fsx.umask = 022;
    fsx.root = {&mnt, root};
    fsx.pwd = fsx.root;
    path_get(&fsx.root);
    path_get(&fsx.pwd);
    task.fs = &fsx;
    us.map(UNAME, 0x2000);
    // A descriptor table for the opens.
    if (!files_cachep) {
      files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), alignof(files_struct), 0, nullptr);
      own_files_cache_ = true;
    }
    int err = 0;
    task.files = dup_fd(&init_files, &err);
  }

  ~namei_env() {
    exit_files(&task);
    task_work_run();
    if (own_files_cache_) {
      kmem_cache_destroy(files_cachep);
      files_cachep = nullptr;
    }
    task.fs = nullptr;
    path_put(&fsx.root);
    path_put(&fsx.pwd);
    // Unpin every name, then let the dentries and their inodes go.
    d_genocide(root);
    down_write(&sb.s_umount);
    shrink_dcache_for_umount(&sb);
    up_write(&sb.s_umount);
    host::rcu_grace_period();
    files_reset_for_test();
    kmem_cache_destroy(names_cachep);
    names_cachep = nullptr;
    me = nullptr;
  }

  inode *new_node(const inode *dir, umode_t mode) {
    inode *ino = new_inode(&sb);
    ino->i_ino = get_next_ino();
    inode_init_owner(ino, dir, mode);
    ino->i_op = S_ISDIR(mode) ? &dir_iops : S_ISLNK(mode) ? &link_iops : &file_iops;
    ino->i_fop = &fops;
    if (S_ISDIR(mode)) inc_nlink(ino);
    return ino;
  }

  int mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
    inode *ino = new_node(dir, mode);
    if (!ino) return -ENOMEM;
    ino->i_rdev = dev;
    if (S_ISDIR(mode)) inc_nlink(dir);
    d_instantiate(d, ino);
    dget(d);  // pinned while it has a name
    return 0;
  }

  bool empty(dentry *d) {
    bool ret = true;
    spin_lock(&d->d_lockref.lock);
    for (list_link *l = d->d_subdirs.next; l != &d->d_subdirs; l = l->next) {
      dentry *child = container_of(l, dentry, d_child);
      if (child->d_inode && !d_unhashed(child)) ret = false;
    }
    spin_unlock(&d->d_lockref.lock);
    return ret;
  }

  // Makes a name below an existing directory (kernel path) and returns
  // its dentry (unreferenced: the name pins it).
  dentry *make(const char *dir, const char *name, umode_t mode, const char *body = nullptr) {
    path p;
    EXPECT_EQ(kern_path(dir, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p), 0) << dir;
    inode *di = d_inode(p.dentry);
    inode_lock(di);
    dentry *d = lookup_one_len(name, p.dentry, static_cast<int>(strlen(name)));
    EXPECT_FALSE(IS_ERR(d)) << name;
    int err = S_ISLNK(mode) ? vfs_symlink(di, d, body)
              : S_ISDIR(mode) ? vfs_mkdir(di, d, mode & 07777)
              : S_ISREG(mode) ? vfs_create(di, d, mode & 07777, true)
                              : vfs_mknod(di, d, mode, 0);
    EXPECT_EQ(err, 0) << name;
    inode_unlock(di);
    dput(d);
    path_put(&p);
    return d;
  }

  // Copies a name to user memory and returns its user address.
  const char *uname(const std::string &s, u32 at = UNAME) {
    us.poke(at, s.data(), s.size() + 1);
    return reinterpret_cast<const char *>(static_cast<uintptr_t>(at));
  }

  // Looks a kernel name up; the final dentry's name ("/" for the root) or
  // the error as "E<n>".
  std::string walk(const char *name, unsigned flags = LOOKUP_FOLLOW) {
    path p;
    int err = kern_path(name, flags, &p);
    if (err) return "E" + std::to_string(-err);
    std::string r = p.dentry == root ? "/" : std::string(reinterpret_cast<const char *>(p.dentry->d_name.name));
    path_put(&p);
    return r;
  }
};

}  // namespace varnu::test
