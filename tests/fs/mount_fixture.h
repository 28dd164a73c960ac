// A mount record for tests that need a path's mount without the mount
// tree: owned by a namespace marker, so references only count and never
// tear it down; its per-CPU counters are real.  Header-only test code.
#pragma once

#include <varnu/percpu.h>

#include "../../fs/mount.h"

namespace varnu::test {

struct held_mount {
  mount m{};
  held_mount(super_block *sb = nullptr, dentry *root = nullptr, int flags = 0) {
    m.parent = &m;
    m.vfs.sb = sb;
    m.vfs.root = root;
    m.vfs.flags = flags;
    m.mp_dentry = root;
    m.pcpu = alloc_percpu(mnt_pcp);
    m.ns = MNT_NS_INTERNAL;
    list_init(&m.children);
    list_init(&m.child_node);
    list_init(&m.sb_node);
  }
  ~held_mount() { free_percpu(m.pcpu); }
  held_mount(const held_mount &) = delete;
  held_mount &operator=(const held_mount &) = delete;
  vfsmount *vfs() { return &m.vfs; }
  int count() { return mnt_get_count(&m); }
  int writers() { return mnt_get_writers(&m); }
};

}  // namespace varnu::test
