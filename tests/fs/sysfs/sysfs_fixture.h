// Test scaffolding for kobjects and sysfs: the node cache and the sysfs
// hierarchy as at start-up, torn down after the test, plus helpers to read
// the tree back.  Header-only test code.
#pragma once

#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/idr.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/kobject_uevent_placeholder.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>

namespace varnu::test {

// The idr layers' cache (inode numbers) lives for the whole program, as
// the boot makes it once.
class kernfs_idr_env : public testing::Environment {
 public:
  void SetUp() override { idr_init_cache(); }
};
inline testing::Environment *const kernfs_idr_env_registered =
    testing::AddGlobalTestEnvironment(new kernfs_idr_env);

class sysfs_env {
 public:
  sysfs_env() {
    kernfs_init();
    EXPECT_EQ(sysfs_init(), 0);
  }
  ~sysfs_env() {
    kobject_uevent_placeholders = {};
    kobj_ns_reset_for_test();
    unregister_filesystem(&sysfs_fs_type);
    kernfs_destroy_root(sysfs_root);
    sysfs_root = nullptr;
    sysfs_root_kn = nullptr;
    kmem_cache_destroy(kernfs_node_cache);
    kernfs_node_cache = nullptr;
    host::rcu_grace_period();  // the inode-number allocator frees after one
  }

  // The node at a slash-separated path below the sysfs root (no reference).
  static kernfs_node *at(const char *path) {
    kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
    kernfs_put(kn);
    return kn;
  }
  // The names of a directory's children in tree order.
  static std::vector<std::string> children(kernfs_node *dir) {
    std::vector<std::string> names;
    for (rbtree_node *n = rb_first(&dir->dir.children); n; n = rb_next(n))
      names.push_back(container_of(n, kernfs_node, rb)->name);
    return names;
  }
  // The path of a node from the sysfs root.
  static std::string path(kernfs_node *kn) {
    char buf[256];
    int len = kernfs_path_from_node(kn, nullptr, buf, sizeof(buf));
    return len < 0 ? std::string("error") : std::string(buf);
  }
};

// A kobject embedded in a test record, with a release that counts.
struct test_obj {
  kobject kobj{};
  int *released = nullptr;
};

inline void test_obj_release(kobject *k) {
  auto *o = container_of(k, test_obj, kobj);
  if (o->released) ++*o->released;
  delete o;
}

// A file opened on a node, as the file-system core would hand it over.
struct open_file {
  inode ino{};
  file f{};
  int err;
  // The inode holds the node, as kernfs inodes do.
  open_file(kernfs_node *kn, fmode_t mode) {
    kernfs_get(kn);
    ino.i_private = kn;
    ino.i_mode = kn->mode;
    ino.i_size = kn->attr.size;
    f.f_inode = &ino;
    f.f_mode = mode;
    err = kernfs_fop_open(&ino, &f);
  }
  ~open_file() {
    if (!err) kernfs_fop_release(&ino, &f);
    kernfs_put(static_cast<kernfs_node *>(ino.i_private));
  }
};

}  // namespace varnu::test
