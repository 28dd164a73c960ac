// The kernfs node tree: name hashes and child order, the checks of adding,
// removal that waits for an active user on another task, concurrent
// self-removal, renaming, and relative paths.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
// Before the scheduler's headers: interrupt.h's per-CPU "kstat" would
// hide the file-system core's record of that name.
#include <varnu/kernfs.h>

#include "kernel/sched/sched_harness.h"

#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::test;

class idr_env : public testing::Environment {
 public:
  // Runs once before any test, so the idr cache used by kernfs exists for every tree.
  void SetUp() override { idr_init_cache(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new idr_env);

// A hierarchy of its own per test, torn down with the node cache.
struct tree {
  kernfs_root *root;
  explicit tree(unsigned flags = 0) {
    // Run again for each tree, because the destructor destroys the node cache and clears the
    // pointer.
    kernfs_init();
    root = kernfs_create_root(nullptr, flags, nullptr);
  }
  ~tree() {
    kernfs_destroy_root(root);
    kmem_cache_destroy(kernfs_node_cache);
    kernfs_node_cache = nullptr;
    host::rcu_grace_period();  // the inode-number allocator frees after one
  }
  // The node of the hierarchy's root directory.
  kernfs_node *top() { return root->kn; }
};

const kernfs_file_ops plain_ops = {};

kernfs_node *mkdir(kernfs_node *parent, const char *name, const void *ns = nullptr) {
  return kernfs_create_dir_ns(parent, name, 0755, nullptr, ns);
}
kernfs_node *mkfile(kernfs_node *parent, const char *name, const void *ns = nullptr) {
  return __kernfs_create_file(parent, name, 0644, 4096, &plain_ops, nullptr, ns);
}

std::vector<kernfs_node *> children(kernfs_node *dir) {
  std::vector<kernfs_node *> v;
  // An in-order walk of the children's rbtree, so the vector shows the order in which kernfs keeps
  // the children.
  for (rbtree_node *n = rb_first(&dir->dir.children); n; n = rb_next(n)) v.push_back(container_of(n, kernfs_node, rb));
  return v;
}

TEST(KernfsHash, VectorsAndReservedPositions) {
  struct {
    const char *name;
    unsigned hash;
  } const cases[] = {{"abc", 0x31b0db26}, {"uevent", 0x6dfa368b}, {"\xe9", 0x35f93336}, {"", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernfs_name_hash(c.name, nullptr), c.hash);
  }
  // The same name under two different tags gives two different hashes.
  EXPECT_NE(kernfs_name_hash("abc", reinterpret_cast<void *>(0x1000)),
            kernfs_name_hash("abc", reinterpret_cast<void *>(0x2000)));
  // No name lands on the positions of ".", ".." and the end.
  char name[4] = {};
  // Checks 20000 distinct names of three characters, built from the digits of i.
  for (unsigned i = 0; i < 20000; i++) {
    name[0] = static_cast<char>('a' + i % 26);
    name[1] = static_cast<char>('a' + i / 26 % 26);
    name[2] = static_cast<char>('a' + i / 676 % 30);
    unsigned h = kernfs_name_hash(name, nullptr);
    // Stops at the first name outside the range and prints that name.
    ASSERT_TRUE(h >= 2 && h < 0x7fffffff) << name;
  }
}

TEST(KernfsTree, ChildrenAreOrderedByHashThenTagAndLookupsHonourTags) {
  tree t;
  const char *names[] = {"uevent", "abc", "power", "subsystem", "driver", "modalias", "dev"};
  for (const char *n : names) ASSERT_FALSE(IS_ERR(mkfile(t.top(), n)));
  auto kids = children(t.top());
  ASSERT_EQ(kids.size(), 7u);
  // Strictly increasing, so these seven names have distinct hashes and are kept in hash order.
  for (size_t i = 1; i < kids.size(); i++) EXPECT_LT(kids[i - 1]->hash, kids[i]->hash);

  // A namespaced directory: equal names under two tags coexist, in tag order.
  kernfs_node *ns_dir = mkdir(t.top(), "net");
  kernfs_enable_ns(ns_dir);
  const void *tag_a = reinterpret_cast<void *>(0x1000), *tag_b = reinterpret_cast<void *>(0x1001);
  // The tag_b node is created first; it still coexists with the tag_a node of the same name, and
  // each lookup finds only the node with its own tag.
  kernfs_node *b = mkdir(ns_dir, "lo", tag_b);
  kernfs_node *a = mkdir(ns_dir, "lo", tag_a);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  // kernfs_find_ns is called with kernfs_mutex held.
  mutex_lock(&kernfs_mutex);
  EXPECT_EQ(kernfs_find_ns(ns_dir, "lo", tag_a), a);
  EXPECT_EQ(kernfs_find_ns(ns_dir, "lo", tag_b), b);
  EXPECT_EQ(kernfs_find_ns(ns_dir, "lo", reinterpret_cast<void *>(0x1002)), nullptr);
  mutex_unlock(&kernfs_mutex);
  // Both "lo" nodes count as subdirectories of net; the files under the top node do not count, so
  // the top node has only net.
  EXPECT_EQ(ns_dir->dir.subdirs, 2u);
  EXPECT_EQ(t.top()->dir.subdirs, 1u);
}

TEST(KernfsTree, AddingChecksNamespaceKindEmptinessAndDuplicates) {
  tree t;
  kernfs_node *plain = mkdir(t.top(), "plain");
  kernfs_node *tagged = mkdir(t.top(), "tagged");
  kernfs_enable_ns(tagged);
  kernfs_node *file = mkfile(t.top(), "file");
  kernfs_node *empty = kernfs_create_empty_dir(t.top(), "empty");
  kernfs_node *dying = mkdir(t.top(), "dying");
  // The extra reference keeps the node allocated after it is removed, so it can serve as a dying
  // parent below.
  kernfs_get(dying);
  kernfs_remove(dying);  // unlinked and deactivated, still referenced

  host::printk_clear();
  struct {
    const char *what;
    kernfs_node *parent;
    const void *ns;
    long err;
    const char *log;
  } const cases[] = {
      {"tag in a plain directory", plain, reinterpret_cast<void *>(1), -EINVAL,
       "kernfs: ns invalid in 'plain' for 'x'"},
      {"no tag in a namespaced one", tagged, nullptr, -EINVAL, "kernfs: ns required in 'tagged' for 'x'"},
      {"below a file", file, nullptr, -EINVAL, nullptr},
      {"below a permanently empty directory", empty, nullptr, -ENOENT, nullptr},
      {"below a directory being removed", dying, nullptr, -ENOENT, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the log check only sees what this addition printed.
    host::printk_clear();
    kernfs_node *kn = mkfile(c.parent, "x", c.ns);
    ASSERT_TRUE(IS_ERR(kn));
    EXPECT_EQ(PTR_ERR(kn), c.err);
    if (c.log) {
      EXPECT_NE(host::printk_raw().find(c.log), std::string::npos) << host::printk_raw();
      auto w = host::take_warnings();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].line, 682);
    }
  }
  EXPECT_FALSE(IS_ERR(mkfile(plain, "file")));
  // A second addition of the same name in the same directory fails with -EEXIST.
  EXPECT_EQ(PTR_ERR(mkfile(plain, "file")), -EEXIST);
  kernfs_put(dying);
}

TEST(KernfsTree, RenameCases) {
  tree t;
  kernfs_node *a = mkdir(t.top(), "a");
  kernfs_node *b = mkdir(t.top(), "b");
  kernfs_node *f = mkfile(a, "f");
  mkfile(b, "taken");

  // The root node cannot be renamed.
  EXPECT_EQ(kernfs_rename_ns(t.top(), t.top(), "x", nullptr), -EINVAL) << "the root node";
  unsigned hash = f->hash;
  // Renaming to the same parent and name succeeds and leaves the hash as it was.
  EXPECT_EQ(kernfs_rename_ns(f, a, "f", nullptr), 0) << "nothing changes";
  EXPECT_EQ(f->hash, hash);
  // A name already taken in the target fails with -EEXIST, and f stays in a.
  EXPECT_EQ(kernfs_rename_ns(f, b, "taken", nullptr), -EEXIST);
  // The move updates the parent, the name and the hash together.
  EXPECT_EQ(kernfs_rename_ns(f, b, "moved", nullptr), 0);
  EXPECT_EQ(f->parent, b);
  EXPECT_STREQ(f->name, "moved");
  EXPECT_EQ(f->hash, kernfs_name_hash("moved", nullptr));
  // kernfs_find_and_get takes a reference, which is dropped right after.
  kernfs_node *got = kernfs_find_and_get(b, "moved");
  EXPECT_EQ(got, f);
  kernfs_put(got);
  EXPECT_EQ(kernfs_find_and_get(a, "f"), nullptr);
  kernfs_node *empty = kernfs_create_empty_dir(t.top(), "empty");
  // A permanently empty directory refuses to take the node with -ENOENT.
  EXPECT_EQ(kernfs_rename_ns(f, empty, "in", nullptr), -ENOENT);
}

TEST(KernfsTree, RelativePaths) {
  tree t;
  kernfs_node *a = mkdir(t.top(), "a");
  kernfs_node *b = mkdir(a, "b");
  kernfs_node *c = mkdir(b, "c");
  kernfs_node *d = mkdir(c, "d");
  kernfs_node *e = mkdir(b, "e");
  kernfs_node *de = mkdir(d, "e");
  kernfs_node *deep = mkdir(de, "f");
  (void)deep;
  struct {
    kernfs_node *to, *from;
    const char *path;
  } const cases[] = {
      {e, d, "/../../e"}, {de, c, "/d/e"}, {c, de, "/../.."}, {a, nullptr, "/a"}, {a, a, "/"}, {t.top(), nullptr, "/"},
  };
  char buf[64];
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.path);
    int len = kernfs_path_from_node(cs.to, cs.from, buf, sizeof(buf));
    EXPECT_STREQ(buf, cs.path);
    EXPECT_EQ(len, static_cast<int>(std::strlen(cs.path)));
  }
  // A buffer too small still reports the full length.
  char small[4];
  // The buffer gets the first three characters plus the terminator, yet the return value is the
  // full length, 10.
  EXPECT_EQ(kernfs_path_from_node(de, nullptr, small, sizeof(small)), static_cast<int>(std::strlen("/a/b/c/d/e")));
  EXPECT_STREQ(small, "/a/");
  // Nodes of two hierarchies have no path between them.
  kernfs_root *other = kernfs_create_root(nullptr, 0, nullptr);
  EXPECT_EQ(kernfs_path_from_node(other->kn, a, buf, sizeof(buf)), -EINVAL);
  // The refused pair also raises one warning.
  EXPECT_EQ(host::take_warnings().size(), 1u);
  kernfs_destroy_root(other);

  // Empty components and a trailing slash are skipped.
  kernfs_node *w = kernfs_walk_and_get_ns(t.top(), "a//b/c/", nullptr);
  EXPECT_EQ(w, c);
  kernfs_put(w);
  EXPECT_EQ(kernfs_walk_and_get_ns(t.top(), "a/x/c", nullptr), nullptr);
  // The root's name is "/", which has length 1.
  EXPECT_EQ(kernfs_name(t.top(), buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "/");
}

TEST(KernfsTree, DeactivatedRootKeepsNodesInvisibleUntilActivated) {
  tree t(KERNFS_ROOT_CREATE_DEACTIVATED);
  kernfs_node *dir = mkdir(t.top(), "dir");
  kernfs_node *f = mkfile(dir, "f");
  // Under a root created deactivated, new nodes refuse active references.
  EXPECT_EQ(kernfs_get_active(f), nullptr);
  // Activating the top node also activates the nodes below it.
  kernfs_activate(t.top());
  EXPECT_EQ(kernfs_get_active(f), f);
  kernfs_put_active(f);
  EXPECT_TRUE(f->flags & KERNFS_ACTIVATED);
}

// Removal waits for an operation that holds an active reference; once it
// started, no new active reference can be taken.
TEST(KernfsRemoval, WaitsForAnActiveUserOnAnotherTask) {
  // Each seed runs the same scenario on its own single-CPU machine with ticks.
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    tree t;
    kernfs_node *dir = mkdir(t.top(), "dir");
    kernfs_node *sub = mkdir(dir, "sub");
    kernfs_node *f = mkfile(sub, "f");
    // The extra reference keeps f readable after removal so its links can be checked.
    kernfs_get(f);
    DECLARE_COMPLETION(go);
    DECLARE_COMPLETION(in);
    bool reader_in = false, reader_out = false, removed = false;
    ktask *reader = h.spawn("reader", [&] {
      ASSERT_EQ(kernfs_get_active(f), f);
      reader_in = true;
      complete(&in);
      wait_for_completion(&go);
      reader_out = true;
      kernfs_put_active(f);
    });
    ktask *remover = h.spawn("remover", [&] {
      wait_for_completion(&in);
      kernfs_remove(dir);
      removed = true;
    });
    // Waits until the reader holds its active reference and the remover is blocked in
    // uninterruptible sleep; in.done == 0 means the remover has consumed the completion.
    ASSERT_TRUE(h.run_until([&] { return reader_in && remover->t.state == TASK_UNINTERRUPTIBLE && in.done == 0; }, 10 * MS));
    EXPECT_FALSE(removed);
    // Removal deactivates the node at once, so new active references fail even while the old one
    // is held.
    EXPECT_EQ(kernfs_get_active(f), nullptr) << "deactivated at once";
    EXPECT_EQ(kernfs_find_and_get(sub, "f"), f) << "still linked while it drains";
    // Drops the reference that kernfs_find_and_get just took.
    kernfs_put(f);
    // Lets the reader drop its active reference, which allows the removal to finish.
    complete(&go);
    ASSERT_TRUE(h.run_until([&] { return removed && reader->released && remover->released; }, 10 * MS));
    EXPECT_TRUE(reader_out);
    // Once drained, f is unlinked from its parent's tree.
    EXPECT_TRUE(rb_empty_node(&f->rb));
    EXPECT_EQ(kernfs_find_and_get(t.top(), "dir"), nullptr);
    kernfs_put(f);
  }
}

TEST(KernfsRemoval, ConcurrentSelfRemovalsHaveOneWinner) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    tree t;
    kernfs_node *f = mkfile(t.top(), "f");
    kernfs_get(f);
    DECLARE_COMPLETION(first_in);
    DECLARE_COMPLETION(second_in);
    int results[2] = {-1, -1};
    ktask *k[2];
    // The first task takes its active reference, then waits until the second task holds one too,
    // so both remove_self calls overlap.
    k[0] = h.spawn("self0", [&] {
      ASSERT_EQ(kernfs_get_active(f), f);
      complete(&first_in);
      wait_for_completion(&second_in);
      results[0] = kernfs_remove_self(f);
      kernfs_put_active(f);
    });
    k[1] = h.spawn("self1", [&] {
      wait_for_completion(&first_in);
      ASSERT_EQ(kernfs_get_active(f), f);
      complete(&second_in);
      results[1] = kernfs_remove_self(f);
      kernfs_put_active(f);
    });
    ASSERT_TRUE(h.run_until([&] { return k[0]->released && k[1]->released; }, 10 * MS));
    // Exactly one call returns 1 and the other returns 0.
    EXPECT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
    EXPECT_TRUE(f->flags & KERNFS_SUICIDED);
    // A value equal to the bias means that no active reference remains.
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);
    kernfs_put(f);
  }
}

}  // namespace
