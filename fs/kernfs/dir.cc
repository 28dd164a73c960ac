// The kernfs node tree: hierarchies, node creation and linking, the child
// order, active references with their deactivation bias, removal that
// waits for running operations, self-removal, renaming, names and paths.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernfs.h>
#include <varnu/ktime.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "kernfs-internal.h"

// A once-only warning reported at a fixed place of this file.
#define KN_WARN_ONCE(cond, line)                                           \
  ({                                                                       \
    static bool __warned;                                                  \
    bool __w = !!(cond);                                                   \
    if (unlikely(__w) && !__warned) {                                      \
      __warned = true;                                                     \
      ::varnu::__warn("fs/kernfs/dir", (line), __builtin_return_address(0)); \
    }                                                                      \
    __w;                                                                   \
  })

namespace varnu {

DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
kmem_cache *kernfs_node_cache;

namespace {

char kernfs_pr_cont_buf[4096];  // under kernfs_rename_lock

// Null stays null, so tree-walk helpers can pass a missing neighbour straight through without a
// separate check.
kernfs_node *rb_to_kn(rbtree_node *n) { return n ? container_of(n, kernfs_node, rb) : nullptr; }

// Only a parent that already has an attribute record is stamped. A parent without one is skipped,
// so removal and linking never allocate here.
void set_parent_times(kernfs_node *parent) {
  if (!parent || !parent->iattr) return;
  timespec now = __current_kernel_time();
  parent->iattr->ia_iattr.ia_ctime = now;
  parent->iattr->ia_iattr.ia_mtime = now;
}

// Children are ordered by hash first, then by the namespace pointer's value, then by name. A full
// strcmp runs only when both hash and namespace match. kernfs_link_sibling and kernfs_find_ns must
// both use this order, or lookups would miss linked nodes.
int kernfs_name_compare(unsigned hash, const char *name, const void *ns, const kernfs_node *kn) {
  if (hash < kn->hash) return -1;
  if (hash > kn->hash) return 1;
  auto a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
  if (a < b) return -1;
  if (a > b) return 1;
  return strcmp(name, kn->name);
}

// left must already carry its hash, so kernfs_add_one and kernfs_rename_ns compute kn->hash before
// linking.
int kernfs_sd_compare(const kernfs_node *left, const kernfs_node *right) {
  return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Links kn into its parent's child tree; -EEXIST for an equal key.
int kernfs_link_sibling(kernfs_node *kn) {
  // node walks the link slots down the parent's tree, and parent remembers the last node passed.
  // Together they give rb_link_node the exact place to attach kn.
  rbtree_node **node = &kn->parent->dir.children.node, *parent = nullptr;
  while (*node) {
    kernfs_node *pos = rb_to_kn(*node);
    parent = *node;
    int result = kernfs_sd_compare(kn, pos);
    if (result < 0)
      node = &pos->rb.left;
    else if (result > 0)
      node = &pos->rb.right;
    else
      return -EEXIST;
  }
  rb_link_node(&kn->rb, parent, node);
  rb_insert_color(&kn->rb, &kn->parent->dir.children);
  // subdirs counts only directory children. kernfs_unlink_sibling reverses the count, so the two
  // must stay paired.
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs++;
  return 0;
}

// Unlinks kn; false when it was not linked.
bool kernfs_unlink_sibling(kernfs_node *kn) {
  // An empty rb node means the node is not linked. This also makes a second unlink harmless, which
  // __kernfs_remove relies on when two removals overlap.
  if (rb_empty_node(&kn->rb)) return false;
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs--;
  rb_erase(&kn->rb, &kn->parent->dir.children);
  // Clearing the node marks it unlinked for the rb_empty_node checks in removal, add and
  // remove_self.
  rb_clear_node(&kn->rb);
  return true;
}

// Follows first children down until it reaches a non-directory or an empty directory. The result
// is the first node of a post-order walk of pos's subtree.
kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos) {
  for (;;) {
    if (kernfs_type(pos) != KERNFS_DIR) break;
    rbtree_node *rbn = rb_first(&pos->dir.children);
    if (!rbn) break;
    pos = rb_to_kn(rbn);
  }
  return pos;
}

// Parent steps from kn up to `from` (or the root node).
int kernfs_depth(kernfs_node *from, kernfs_node *to) {
  // Counts parent links until it reaches `from` or a parentless node. If `from` is not an
  // ancestor, the count runs to the root. For example, /a/b/c measured from /a gives 2.
  int depth = 0;
  while (to->parent && to != from) {
    depth++;
    to = to->parent;
  }
  return depth;
}

kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b) {
  // Nodes of different hierarchies share no ancestor, and the caller turns that into -EINVAL.
  if (kernfs_root_of(a) != kernfs_root_of(b)) return nullptr;
  kernfs_node *root = kernfs_root_of(a)->kn;
  // Lifts the deeper node until both depths are equal, then steps both up together until they
  // meet. For /a/b/c and /a/d, depths 3 and 2 first become b and d, then both reach a.
  int da = kernfs_depth(root, a), db = kernfs_depth(root, b);
  while (da > db) {
    a = a->parent;
    da--;
  }
  while (db > da) {
    b = b->parent;
    db--;
  }
  while (b != a) {
    b = b->parent;
    a = a->parent;
  }
  return a;
}

// Appends src at *len of buf (size buflen) while counting the full length.
void append(char *buf, size_t buflen, int *len, const char *src) {
  // Once the buffer is full, strlen keeps the count growing. strlcpy also returns the full source
  // length. The result is therefore the length the whole path needs, even when only part of it
  // fit.
  size_t at = static_cast<size_t>(*len);
  size_t n = at < buflen ? strlcpy(buf + at, src, buflen - at) : strlen(src);
  *len += static_cast<int>(n);
}

int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf, size_t buflen) {
  // With no starting node, the path is absolute from the hierarchy's root.
  if (!kn_from) kn_from = kernfs_root_of(kn_to)->kn;
  if (kn_from == kn_to) return static_cast<int>(strlcpy(buf, "/", buflen));

  kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
  if (KN_WARN_ONCE(!common, 133)) return -EINVAL;

  // Example from /a/b to /a/c/d: the common node is a, depth_from is 1 and depth_to is 2. The
  // loops build "/.." and then "/c/d", giving "/../c/d" with length 7.
  int depth_to = kernfs_depth(common, kn_to);
  int depth_from = kernfs_depth(common, kn_from);
  // Keeps the buffer a valid empty string even when depth_to is 0 and nothing gets appended.
  if (buf && buflen) buf[0] = '\0';

  int len = 0;
  for (int i = 0; i < depth_from; i++) append(buf, buflen, &len, "/..");
  for (int i = depth_to - 1; i >= 0; i--) {
    kernfs_node *kn = kn_to;
    // Each component is found by climbing i parents from kn_to again, so the names come out from
    // the top down without any extra storage.
    for (int j = 0; j < i; j++) kn = kn->parent;
    append(buf, buflen, &len, "/");
    append(buf, buflen, &len, kn->name);
  }
  return len;
}

int kernfs_name_locked(kernfs_node *kn, char *buf, size_t buflen) {
  if (!kn) return static_cast<int>(strlcpy(buf, "(null)", buflen));
  // The root node's name is "", so a parentless node prints as "/".
  return static_cast<int>(strlcpy(buf, kn->parent ? kn->name : "/", buflen));
}

// kernfs_mutex is dropped while waiting because the last active user may need it before its
// kernfs_put_active wakes the queue. The wait ends when every active reference is gone, leaving
// only the bias. The mutex is taken again before returning, but the tree may have changed in
// between.
void kernfs_drain(kernfs_node *kn) {
  kernfs_root *root = kernfs_root_of(kn);
  KN_WARN_ONCE(kernfs_active(kn), 452);
  mutex_unlock(&kernfs_mutex);
  wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
  kernfs_unmap_bin_file(kn);
  mutex_lock(&kernfs_mutex);
}

void __kernfs_remove(kernfs_node *kn) {
  // Nothing to do for none or a node that is already unlinked.
  if (!kn || (kn->parent && rb_empty_node(&kn->rb))) return;

  // No new active reference can be taken on the subtree from here on.
  kernfs_node *pos = nullptr;
  // Adding the bias to every still-active node turns its count negative, so kernfs_get_active
  // fails from here on. Nodes that were never activated already sit at the bias and are skipped.
  while ((pos = kernfs_next_descendant_post(pos, kn)))
    if (kernfs_active(pos)) atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

  // Children go before their parents, kn last.
  do {
    // The leftmost descendant is recomputed each round because draining drops the mutex and the
    // subtree may change meanwhile. Unlinked nodes leave the tree, so each round moves toward kn.
    pos = kernfs_leftmost_descendant(kn);
    // The temporary reference keeps pos alive while kernfs_drain runs unlocked; the final
    // kernfs_put below releases it.
    kernfs_get(pos);
    if (kn->flags & KERNFS_ACTIVATED)
      kernfs_drain(pos);
    else
      KN_WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS, 1222);

    // A successful unlink, or a node with no parent (the root), drops the base reference held
    // since creation. The unlink check stops a node removed twice from losing that reference
    // twice.
    if (!pos->parent || kernfs_unlink_sibling(pos)) {
      set_parent_times(pos->parent);
      kernfs_put(pos);
    }
    kernfs_put(pos);
  } while (pos != kn);
}

// Reports a namespace mismatch: a namespaced directory given no namespace, or a plain one given
// one.
void ns_warning(const char *why, const char *parent, const char *name, int line) {
  __warn_printf("fs/kernfs/dir", line, __builtin_return_address(0), "kernfs: ns %s in '%s' for '%s'\n", why,
                parent, name);
}

kernfs_node *kernfs_walk_ns(kernfs_node *parent, const char *path, const void *ns) {
  unsigned long flags;
  // The rename lock guards the shared buffer as well as names and parents during the walk.
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
  // A path that does not fit the buffer is refused rather than walked partly.
  if (len >= sizeof(kernfs_pr_cont_buf)) {
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return nullptr;
  }
  char *p = kernfs_pr_cont_buf;
  char *name;
  // Empty components from leading, trailing or doubled slashes are skipped. The walk stops with
  // nullptr at the first name not found. An empty path returns parent itself.
  while ((name = strsep(&p, "/")) && parent) {
    if (*name == '\0') continue;
    parent = kernfs_find_ns(parent, name, ns);
  }
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
  return parent;
}

}  // namespace

void kernfs_init() {
  // SLAB_FAIL_PANIC makes a cache failure stop the system, so later node allocations never see a
  // missing cache. This must run before any node is created.
  kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_FAIL_PANIC, nullptr);
}

unsigned kernfs_name_hash(const char *name, const void *ns) {
  u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
  for (const char *p = name; *p; p++) {
    // Each character goes through a signed 8-bit conversion, so bytes above 0x7f are sign-extended
    // before mixing.
    u32 c = static_cast<u32>(static_cast<s32>(static_cast<s8>(*p)));
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  hash *= 0x61c88647u;
  // The clamps that follow keep every name's hash strictly between 1 and 0x7fffffff. For example,
  // a raw 0 becomes 2 and a raw 1 becomes 3.
  hash &= 0x7fffffff;
  // 0, 1 and 0x7fffffff are the reading positions of ".", ".." and the end.
  if (hash < 2) hash += 2;
  if (hash >= 0x7fffffff) hash = 0x7ffffffe;
  return hash;
}

void kernfs_enable_ns(kernfs_node *kn) {
  static bool warned1, warned2;
  if (kernfs_type(kn) != KERNFS_DIR && !warned1) {
    warned1 = true;
    __warn("include/varnu/kernfs", 255, __builtin_return_address(0));
  }
  // Each check warns only once. The flag is still set even when a check fails.
  if (!rb_empty_root(&kn->dir.children) && !warned2) {
    warned2 = true;
    __warn("include/varnu/kernfs", 256, __builtin_return_address(0));
  }
  kn->flags |= KERNFS_NS;
}

// --- References ---------------------------------------------------------------------

void kernfs_get(kernfs_node *kn) {
  if (!kn) return;
  // A zero count means the node is already freed or about to be, so taking a reference there is a
  // use after release.
  KN_WARN_ONCE(!atomic_read(&kn->count), 483);
  atomic_inc(&kn->count);
}

void kernfs_put(kernfs_node *kn) {
  // Only the last reference frees the node. The loop then releases the parent reference that
  // kernfs_new_node took, climbing for as long as each parent also drops to zero.
  if (!kn || !atomic_dec_and_test(&kn->count)) return;
  kernfs_root *root = kernfs_root_of(kn);
  for (;;) {
    kernfs_node *parent = kn->parent;
    int active = atomic_read(&kn->active);
    // A node freed while still active, or still counting users, is reported once but freed anyway.
    if (active != KN_DEACTIVATED_BIAS) {
      static bool warned;
      if (!warned) {
        warned = true;
        __warn_printf("fs/kernfs/dir", 510, __builtin_return_address(0),
                      "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                      kn->name, active);
      }
    }
    // Link nodes hold a reference on their target, taken in kernfs_create_link, which is dropped
    // here.
    if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr) kernfs_free_iattrs(kn->iattr);
    // The inode number goes back to the hierarchy's ida so a new node can reuse it.
    ida_simple_remove(&root->ino_ida, kn->ino);
    kmem_cache_free(kernfs_node_cache, kn);

    kn = parent;
    if (!kn) {
      // The root node went: the hierarchy goes with it.
      ida_destroy(&root->ino_ida);
      kfree(root);
      return;
    }
    if (!atomic_dec_and_test(&kn->count)) return;
  }
}

kernfs_node *kernfs_get_active(kernfs_node *kn) {
  if (!kn) return nullptr;
  // The compare-and-swap retries with the value it observed, so a concurrent get or put never
  // loses an increment. Any negative count (deactivated or being removed) fails with nullptr.
  int c = atomic_read(&kn->active);
  for (;;) {
    if (c < 0) return nullptr;
    int old = atomic_cmpxchg(&kn->active, c, c + 1);
    if (old == c) return kn;
    c = old;
  }
}

void kernfs_put_active(kernfs_node *kn) {
  if (!kn) return;
  kernfs_root *root = kernfs_root_of(kn);
  int v = atomic_dec_return(&kn->active);
  // Only the drop that brings the count back to exactly the bias wakes waiters. Those waiters are
  // kernfs_drain and losing kernfs_remove_self callers.
  if (v != KN_DEACTIVATED_BIAS) return;
  wake_up_all(&root->deactivate_waitq);
}

// The caller holds an active reference from its own running operation. Dropping it lets removal of
// that same node drain instead of waiting on itself.
void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }

// Restores the dropped reference without the negative-count check in kernfs_get_active, because
// the caller's operation is still running.
void kernfs_unbreak_active_protection(kernfs_node *kn) { atomic_inc(&kn->active); }

// --- Creation ---------------------------------------------------------------------------

kernfs_node *__kernfs_new_node(kernfs_root *root, const char *name, umode_t mode, unsigned flags) {
  const char *n = kstrdup_const(name, GFP_KERNEL);
  if (!n) return nullptr;
  auto *kn = static_cast<kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
  if (!kn) {
    kfree_const(n);
    return nullptr;
  }
  // Inode numbers start at 1 with no upper bound. On failure the earlier allocations are undone in
  // reverse order.
  int ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
  if (ret < 0) {
    kmem_cache_free(kernfs_node_cache, kn);
    kfree_const(n);
    return nullptr;
  }
  kn->ino = static_cast<unsigned>(ret);
  // The single reference belongs to the creator. The node starts deactivated and unlinked until
  // kernfs_add_one and kernfs_activate.
  atomic_set(&kn->count, 1);
  atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
  rb_clear_node(&kn->rb);
  kn->name = n;
  kn->mode = mode;
  kn->flags = static_cast<u16>(flags);
  return kn;
}

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, unsigned flags) {
  kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
  if (kn) {
    // Each child pins its parent; kernfs_put releases that reference when the child is freed.
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

int kernfs_add_one(kernfs_node *kn) {
  kernfs_node *parent = kn->parent;
  kernfs_root *root = kernfs_root_of(parent);
  int ret;

  mutex_lock(&kernfs_mutex);
  bool has_ns = kernfs_ns_enabled(parent);
  // A namespaced parent requires a namespace and a plain one forbids it, so lookups and removal
  // use the same key shape.
  if (has_ns != (kn->ns != nullptr)) {
    ns_warning(has_ns ? "required" : "invalid", parent->name, kn->name, 682);
    ret = -EINVAL;
    goto out_unlock;
  }
  if (kernfs_type(parent) != KERNFS_DIR) {
    ret = -EINVAL;
    goto out_unlock;
  }
  // An activated parent that is no longer active is being removed, so adding under it fails as not
  // found.
  if ((parent->flags & KERNFS_EMPTY_DIR) || ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))) {
    ret = -ENOENT;
    goto out_unlock;
  }
  // The hash must be set before linking because the child order compares it first.
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  ret = kernfs_link_sibling(kn);
  if (ret) goto out_unlock;
  set_parent_times(parent);
  mutex_unlock(&kernfs_mutex);

  // Activate unless the owner wants to publish the node itself.
  if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return 0;

out_unlock:
  mutex_unlock(&kernfs_mutex);
  return ret;
}

kernfs_root *kernfs_create_root(kf_syscall_ops *scops, unsigned flags, void *priv) {
  auto *root = static_cast<kernfs_root *>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
  if (!root) return ERR_PTR<kernfs_root>(-ENOMEM);
  ida_init(&root->ino_ida);
  list_init(&root->supers);
  // The root node has no parent, and its name is "".
  kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) {
    ida_destroy(&root->ino_ida);
    kfree(root);
    return ERR_PTR<kernfs_root>(-ENOMEM);
  }
  kn->priv = priv;
  kn->dir.root = root;
  root->syscall_ops = scops;
  root->flags = flags;
  root->kn = kn;
  init_waitqueue_head(&root->deactivate_waitq);
  // A hierarchy created deactivated stays invisible to kernfs_get_active until its owner calls
  // kernfs_activate.
  if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return root;
}

void kernfs_destroy_root(kernfs_root *root) { kernfs_remove(root->kn); }

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                  const void *ns) {
  kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, KERNFS_DIR);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->dir.root = parent->dir.root;
  kn->ns = ns;
  kn->priv = priv;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  // On failure the put frees the unlinked node and drops its reference on the parent.
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name) {
  kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->flags |= KERNFS_EMPTY_DIR;
  kn->dir.root = parent->dir.root;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                  const kernfs_file_ops *ops, void *priv, const void *ns) {
  unsigned flags = KERNFS_FILE;
  // Only the low twelve mode bits are kept, so the node is always a regular file whatever type
  // bits the caller passed.
  kernfs_node *kn = kernfs_new_node(parent, name, (mode & 0xfff) | S_IFREG, flags);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->attr.ops = ops;
  kn->attr.size = size;
  kn->ns = ns;
  kn->priv = priv;
  // These flags record which operations the file offers, so other code can test the flags instead
  // of the ops table.
  if (ops->seq_show) kn->flags |= KERNFS_HAS_SEQ_SHOW;
  if (ops->mmap) kn->flags |= KERNFS_HAS_MMAP;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target) {
  kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
  if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
  // In a namespaced directory the link takes its target's namespace, which satisfies the namespace
  // check in kernfs_add_one.
  if (kernfs_ns_enabled(parent)) kn->ns = target->ns;
  kn->symlink.target_kn = target;
  // If adding fails, kernfs_put on the link releases this target reference as well.
  kernfs_get(target);
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

// --- Lookup -------------------------------------------------------------------------------

kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns) {
  bool has_ns = kernfs_ns_enabled(parent);
  if (has_ns != (ns != nullptr)) {
    ns_warning(has_ns ? "required" : "invalid", parent->name, name, 748);
    return nullptr;
  }
  unsigned hash = kernfs_name_hash(name, ns);
  // Binary search in the same order that kernfs_link_sibling keeps.
  rbtree_node *node = parent->dir.children.node;
  while (node) {
    kernfs_node *kn = rb_to_kn(node);
    int result = kernfs_name_compare(hash, name, ns, kn);
    if (result < 0)
      node = node->left;
    else if (result > 0)
      node = node->right;
    else
      return kn;
  }
  return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns) {
  mutex_lock(&kernfs_mutex);
  kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  // kernfs_get on nullptr does nothing, so a miss returns nullptr without a reference. A hit is
  // returned with one reference, which the caller must put.
  kernfs_get(kn);
  mutex_unlock(&kernfs_mutex);
  return kn;
}

kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns) {
  mutex_lock(&kernfs_mutex);
  kernfs_node *kn = kernfs_walk_ns(parent, path, ns);
  kernfs_get(kn);
  mutex_unlock(&kernfs_mutex);
  return kn;
}

kernfs_node *kernfs_get_parent(kernfs_node *kn) {
  unsigned long flags;
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  // The rename lock keeps kernfs_rename_ns from swapping the parent between the read and the get.
  kernfs_node *parent = kn->parent;
  kernfs_get(parent);
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
  return parent;
}

// --- Activation and removal -----------------------------------------------------------------

kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root) {
  // Post-order: each node comes after all its descendants, and root comes last. The walk is only
  // sound while the tree cannot change under it.
  if (!pos) return kernfs_leftmost_descendant(root);
  if (pos == root) return nullptr;
  rbtree_node *rbn = rb_next(&pos->rb);
  if (rbn) return kernfs_leftmost_descendant(rb_to_kn(rbn));
  return pos->parent;
}

void kernfs_activate(kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  kernfs_node *pos = nullptr;
  while ((pos = kernfs_next_descendant_post(pos, kn))) {
    if (pos->flags & KERNFS_ACTIVATED) continue;
    KN_WARN_ONCE(pos->parent && rb_empty_node(&pos->rb), 1169);
    KN_WARN_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS, 1170);
    // Lifts the count out of the deactivated bias so kernfs_get_active can succeed.
    atomic_add(0x7fffffff, &pos->active);
    pos->flags |= KERNFS_ACTIVATED;
  }
  mutex_unlock(&kernfs_mutex);
}

void kernfs_remove(kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  __kernfs_remove(kn);
  mutex_unlock(&kernfs_mutex);
}

bool kernfs_remove_self(kernfs_node *kn) {
  bool ret;
  mutex_lock(&kernfs_mutex);
  // The caller is inside an operation on kn, so its own active reference has to go first or the
  // drain in __kernfs_remove would never end.
  kernfs_break_active_protection(kn);

  // Only the first caller removes the node and returns true. Later callers wait until that removal
  // has finished and the node is drained, then return false.
  if (!(kn->flags & KERNFS_SUICIDAL)) {
    kn->flags |= KERNFS_SUICIDAL;
    __kernfs_remove(kn);
    kn->flags |= KERNFS_SUICIDED;
    ret = true;
  } else {
    // Another caller is removing it: wait until that one is done and the
    // node is drained.
    waitqueue_head *waitq = &kernfs_root_of(kn)->deactivate_waitq;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
      // This check runs after prepare_to_wait and under the mutex, so a wake-up between the check
      // and schedule is not lost.
      if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) break;
      mutex_unlock(&kernfs_mutex);
      schedule();
      mutex_lock(&kernfs_mutex);
    }
    finish_wait(waitq, &wait);
    KN_WARN_ONCE(!rb_empty_node(&kn->rb), 1376);
    ret = false;
  }

  // Taken back under the mutex so that a loser's wait cannot end before
  // this caller's operation has returned.
  kernfs_unbreak_active_protection(kn);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns) {
  if (!parent) {
    __warn_printf("fs/kernfs/dir", 1405, __builtin_return_address(0), "kernfs: can not remove '%s', no directory\n",
                  name);
    return -ENOENT;
  }
  mutex_lock(&kernfs_mutex);
  kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  if (kn) __kernfs_remove(kn);
  mutex_unlock(&kernfs_mutex);
  return kn ? 0 : -ENOENT;
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns) {
  // The root node has no parent and cannot be moved.
  if (!kn->parent) return -EINVAL;

  int error;
  kernfs_node *old_parent;
  const char *old_name = nullptr;
  mutex_lock(&kernfs_mutex);

  error = -ENOENT;
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR)) goto out;

  error = 0;
  // A rename to the same parent, namespace and name succeeds without doing anything.
  if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0) goto out;

  error = -EEXIST;
  if (kernfs_find_ns(new_parent, new_name, new_ns)) goto out;

  // A new name is copied only when the text differs. nullptr marks a name that is kept, and
  // kfree_const(nullptr) below then frees nothing.
  if (strcmp(kn->name, new_name) != 0) {
    error = -ENOMEM;
    new_name = kstrdup_const(new_name, GFP_KERNEL);
    if (!new_name) goto out;
  } else {
    new_name = nullptr;
  }

  // The node is unlinked before its key fields change, because the child tree is ordered by hash,
  // namespace and name.
  kernfs_unlink_sibling(kn);
  kernfs_get(new_parent);

  // Parent and name change together under the rename lock, so name and path readers never see half
  // of a rename.
  spin_lock_irq(&kernfs_rename_lock);
  old_parent = kn->parent;
  kn->parent = new_parent;
  kn->ns = new_ns;
  if (new_name) {
    old_name = kn->name;
    kn->name = new_name;
  }
  spin_unlock_irq(&kernfs_rename_lock);

  // The hash is recomputed from the new name and namespace before relinking under the new parent.
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  kernfs_link_sibling(kn);

  // Drops the old parent's reference only after kn is relinked under the new one, which has
  // already been pinned.
  kernfs_put(old_parent);
  kfree_const(old_name);
  error = 0;
out:
  mutex_unlock(&kernfs_mutex);
  return error;
}

// --- Names and paths --------------------------------------------------------------------------

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen) {
  unsigned long flags;
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  int ret = kernfs_name_locked(kn, buf, buflen);
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
  return ret;
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen) {
  unsigned long flags;
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
  return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn) {
  unsigned long flags;
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  // Output goes through the shared buffer, so it is printed while still holding the lock that
  // guards the buffer.
  kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  pr_cont("%s", kernfs_pr_cont_buf);
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(kernfs_node *kn) {
  unsigned long flags;
  spin_lock_irqsave(&kernfs_rename_lock, flags);
  int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  // A result at or above the buffer size means the path was cut short, because the length counts
  // the whole path.
  if (sz < 0)
    pr_cont("(error)");
  else if (static_cast<size_t>(sz) >= sizeof(kernfs_pr_cont_buf))
    pr_cont("(name too long)");
  else
    pr_cont("%s", kernfs_pr_cont_buf);
  spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

}  // namespace varnu
