// Test scaffolding for the driver model: sysfs as at start-up plus
// driver_init's tree, torn down after the test, and helpers to read and
// write attribute files and to follow links.  Header-only test code.
#pragma once

#include <string>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "fs/sysfs/sysfs_fixture.h"

#include <varnu/device.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/kthread.h>
#include <varnu/slab.h>

namespace varnu::test {

class dm_env {
 public:
  sysfs_env sysfs;
  // devtmpfs stays off here: its thread needs a mount namespace and a root
  // these tests do not build, so driver_init runs with no kthreadd in
  // sight (the thread cannot be made; nodes are the image's tests' part).
  dm_env() {
    task_struct *kthreadd = kthreadd_task;
    kthreadd_task = nullptr;
    driver_init();
    kthreadd_task = kthreadd;
  }
  ~dm_env() { driver_model_reset_for_test(); }

  static kernfs_node *at(const std::string &path) { return sysfs_env::at(path.c_str()); }
  static bool exists(const std::string &path) { return at(path) != nullptr; }
  // The sysfs path a link points at, or "" when it is no link.
  static std::string link(const std::string &path) {
    kernfs_node *kn = at(path);
    if (!kn || kernfs_type(kn) != KERNFS_LINK) return "";
    return sysfs_env::path(kn->symlink.target_kn);
  }
  // An attribute's show through its kobject's operations, or "error N".
  static std::string show(const std::string &path) {
    kernfs_node *kn = at(path);
    if (!kn) return "missing";
    auto *k = static_cast<kobject *>(kn->parent->priv);
    auto *a = static_cast<attribute *>(kn->priv);
    char *page = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    ssize_t r = k->ktype->sysfs_ops->show(k, a, page);
    std::string s = r < 0 ? "error " + std::to_string(r) : std::string(page, static_cast<size_t>(r));
    kfree(page);
    return s;
  }
  // An attribute's store of text; the result of the store.
  static ssize_t store(const std::string &path, const std::string &text) {
    kernfs_node *kn = at(path);
    if (!kn) return -9999;
    auto *k = static_cast<kobject *>(kn->parent->priv);
    auto *a = static_cast<attribute *>(kn->priv);
    return k->ktype->sysfs_ops->store(k, a, text.c_str(), text.size());
  }
};

}  // namespace varnu::test
