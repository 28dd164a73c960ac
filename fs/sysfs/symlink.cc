// sysfs links between kobjects: a link holds the target's directory node,
// never the target kobject.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>

#include "sysfs.h"

namespace varnu {

namespace {

// The target's reference is taken under the same lock that sysfs_remove_dir holds while it clears
// sd. Either the link creator sees the node and pins it, or it sees null and returns -ENOENT. This
// function's reference is dropped right after kernfs_create_link.
int sysfs_do_create_link_sd(kernfs_node *parent, kobject *target_kobj, const char *name, bool warn) {
  BUG_ON(!name || !parent);
  kernfs_node *target = nullptr;

  // The target's directory may be removed by its owner at any time.
  spin_lock(&sysfs_symlink_target_lock);
  if (target_kobj->sd) {
    target = target_kobj->sd;
    kernfs_get(target);
  }
  spin_unlock(&sysfs_symlink_target_lock);
  if (!target) return -ENOENT;

  kernfs_node *kn = kernfs_create_link(parent, name, target);
  kernfs_put(target);
  if (!IS_ERR(kn)) return 0;
  if (warn && PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
  return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn) {
  // A null kobj places the link at the sysfs root. A kobj without a directory gives -EFAULT.
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  if (!parent) return -EFAULT;
  return sysfs_do_create_link_sd(parent, target, name, warn);
}

}  // namespace

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name) {
  return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
  return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name) {
  return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name) {
  const void *ns = nullptr;
  spin_lock(&sysfs_symlink_target_lock);
  // The target directory's namespace tag is used only when the parent directory has namespaces
  // enabled. Otherwise the name is looked up with a null namespace.
  if (targ->sd && kernfs_ns_enabled(kobj->sd)) ns = targ->sd->ns;
  spin_unlock(&sysfs_symlink_target_lock);
  kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(kobject *kobj, const char *name) {
  // A null kobj means the link sits at the sysfs root.
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  kernfs_remove_by_name(parent, name);
}

// The old name is looked up in the target directory's namespace. Only a link whose target node
// belongs to targ is renamed. A missing name gives -ENOENT, and a node that is not such a link
// gives -EINVAL.
int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_, const void *new_ns) {
  kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
  const void *old_ns = nullptr;
  if (targ->sd) old_ns = targ->sd->ns;

  int result = -ENOENT;
  kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
  if (!kn) goto out;
  result = -EINVAL;
  if (kernfs_type(kn) != KERNFS_LINK) goto out;
  if (kn->symlink.target_kn->priv != targ) goto out;
  result = kernfs_rename_ns(kn, parent, new_, new_ns);
out:
  kernfs_put(kn);
  return result;
}

// Links to one entry inside the target's directory, not to the directory itself. The new link
// takes the entry's name.
int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name) {
  kernfs_node *target = kernfs_find_and_get(target_kobj->sd, target_name);
  if (!target) return -ENOENT;
  kernfs_node *kn = kernfs_create_link(kobj->sd, target->name, target);
  kernfs_put(target);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(kobj->sd, target_name);
    return static_cast<int>(PTR_ERR(kn));
  }
  return 0;
}

}  // namespace varnu
