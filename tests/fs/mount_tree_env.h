// A mount namespace on a ramfs root for the tests of the mount system
// calls, propagation and the /proc mount tables: the current task's root,
// working directory and namespace are the fixture's, names go through a
// user address space, and a small text form of the tree makes tables of
// expectations readable.  Header-only test code.
#pragma once

#include <string>

#include "fs/mount_env.h"
#include "host/user_memory.h"

#include <varnu/fcntl.h>
#include <varnu/fs_struct.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>

#include "../../fs/pnode.h"

namespace varnu {
// Forgets the proc inode-number allocator (namespace numbers come from it).
void proc_reset_for_test();
}  // namespace varnu

namespace varnu::test {

struct tree_env {
  mnt_env e;
  host::user_space us;
  static constexpr u32 UBASE = 0x10000;  // four pages of user names

  // Runs fn as a task whose namespace is a fresh one on a ramfs root.
  void run(std::function<void(tree_env &)> fn) {
    us.map(UBASE, 0x4000);
    e.run([&] {
      names_cache_init();
      host::user_thread_scope scope(us);
      vfsmount *rootm = mount_ramfs();
      mnt_namespace *ns = create_mnt_ns(rootm);
      ASSERT_FALSE(IS_ERR(ns));
      nsproxy proxy{};
      atomic_set(&proxy.count, 1);
      proxy.mnt_ns = ns;
      fs_struct fs{};
      fs.users = 1;
      fs.umask = 022;
      spin_lock_init(&fs.lock);
      path root{rootm, rootm->root};
      fs.root = fs.pwd = root;
      path_get(&fs.root);
      path_get(&fs.pwd);
      fs_struct *saved_fs = current->fs;
      nsproxy *saved_proxy = current->nsproxy;
      current->fs = &fs;
      current->nsproxy = &proxy;
      this->ns = ns;
      fn(*this);
      current->fs = saved_fs;
      current->nsproxy = saved_proxy;
      path_put(&fs.root);
      path_put(&fs.pwd);
      put_mnt_ns(proxy.mnt_ns);
      sysctl_mount_max = 100000;
      kmem_cache_destroy(names_cachep);
      names_cachep = nullptr;
    });
    e.w.h.run_for(5 * MS);
    proc_reset_for_test();
  }

  mnt_namespace *ns = nullptr;

  // A user copy of a kernel string (slot 0 to 3, one page each), or null.
  char *u(const char *s, int slot) {
    if (!s) return nullptr;
    u32 at = UBASE + static_cast<u32>(slot) * 0x1000;
    us.poke_string(at, s);
    return reinterpret_cast<char *>(static_cast<uintptr_t>(at));
  }

  long mount(const char *src, const char *dir, const char *type, unsigned long flags, const char *data = nullptr) {
    return sys_mount(u(src, 0), u(dir, 1), u(type, 2), flags, u(data, 3));
  }
  long umount(const char *dir, int flags = 0) { return sys_umount(u(dir, 1), flags); }
  long mkdir(const char *dir) { return sys_mkdir(u(dir, 1), 0755); }
  long pivot(const char *new_root, const char *put_old) { return sys_pivot_root(u(new_root, 0), u(put_old, 1)); }

  // The mount at a place (its topmost), referenced.
  path at(const char *name) {
    path p{};
    EXPECT_EQ(kern_path(name, LOOKUP_FOLLOW, &p), 0) << name;
    return p;
  }
  struct mount *mnt_at(const char *name) {
    path p = at(name);
    struct mount *m = real_mount(p.mnt);
    path_put(&p);
    return m;
  }

  // Where a mount sits, as the names from the namespace root.
  static std::string where(struct mount *m) {
    std::string s;
    while (mnt_has_parent(m)) {
      for (dentry *d = m->mp_dentry; d != m->parent->vfs.root && !IS_ROOT(d); d = d->d_parent)
        s = "/" + std::string(reinterpret_cast<const char *>(d->d_name.name)) + s;
      m = m->parent;
    }
    return s.empty() ? "/" : s;
  }

  // "where[ shared:G][ master:G][ unbindable]" for a mount: its place and
  // propagation.
  static std::string info(struct mount *m) {
    std::string s = where(m);
    if (IS_MNT_SHARED(m)) s += " shared:" + std::to_string(m->group_id);
    if (IS_MNT_SLAVE(m)) s += " master:" + std::to_string(m->master->group_id);
    if (IS_MNT_UNBINDABLE(m)) s += " unbindable";
    return s;
  }

  // Every mount of a namespace in list order, as info lines joined by ", ".
  static std::string tree(mnt_namespace *n) {
    std::string s;
    for (struct mount *m : list_entries(&n->list, struct mount, ns_node)) s += (s.empty() ? "" : ", ") + info(m);
    return s;
  }
  std::string tree() { return tree(ns); }
};

}  // namespace varnu::test
