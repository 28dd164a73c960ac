// Attribute groups: sets of attributes (and binary attributes), optionally
// in a subdirectory of their own, with a visibility callback that hides
// attributes or gives their modes.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>

#include "sysfs.h"

namespace varnu {

namespace {

// Removes by name every attribute and binary attribute in the group, including ones that were
// hidden and never created.
void remove_files(kernfs_node *parent, const attribute_group *grp) {
  if (grp->attrs)
    for (attribute *const *attr = grp->attrs; *attr; attr++) kernfs_remove_by_name(parent, (*attr)->name);
  if (grp->bin_attrs)
    for (bin_attr *const *b = grp->bin_attrs; *b; b++) kernfs_remove_by_name(parent, (*b)->attr.name);
}

// Mode bits outside SYSFS_GROUP_MODE_MASK are warned about, tagged with the caller's line
// argument, and cleared.
umode_t checked_mode(umode_t mode, const char *name, int line) {
  if (mode & ~SYSFS_GROUP_MODE_MASK)
    __warn_printf("fs/sysfs/group", line, __builtin_return_address(0), "Attribute %s: Invalid permissions 0%o\n",
                  name, mode);
  return mode & SYSFS_GROUP_MODE_MASK;
}

// i counts every array entry, hidden ones included, so is_visible sees the attribute's position in
// the array. A returned mode of 0 skips the attribute. On an update, its old file is still
// removed. After any failure, every file of the group is removed.
int create_files(kernfs_node *parent, kobject *kobj, const attribute_group *grp, bool update) {
  int error = 0;
  if (grp->attrs) {
    int i = 0;
    for (attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
      umode_t mode = (*attr)->mode;
      // An update first removes the file: its visibility or mode may have
      // changed.
      if (update) kernfs_remove_by_name(parent, (*attr)->name);
      if (grp->is_visible) {
        mode = grp->is_visible(kobj, *attr, i);
        if (!mode) continue;
      }
      mode = checked_mode(mode, (*attr)->name, 59);
      error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
    }
    if (error) {
      remove_files(parent, grp);
      return error;
    }
  }
  // Reached only when the text attributes all succeeded, so error is still 0 here.
  if (grp->bin_attrs) {
    int i = 0;
    for (bin_attr *const *b = grp->bin_attrs; *b && !error; i++, b++) {
      umode_t mode = (*b)->attr.mode;
      if (update) kernfs_remove_by_name(parent, (*b)->attr.name);
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(kobj, *b, i);
        if (!mode) continue;
      }
      mode = checked_mode(mode, (*b)->attr.name, 88);
      error = sysfs_add_file_mode_ns(parent, &(*b)->attr, true, mode, nullptr);
    }
    if (error) remove_files(parent, grp);
  }
  return error;
}

// An update requires the kobject's directory and returns -EINVAL without it, while a plain create
// asserts that it exists. A named group gets its own directory with the kobject as private data,
// so file operations find the kobject through the parent.
int internal_create_group(kobject *kobj, bool update, const attribute_group *grp) {
  BUG_ON(!kobj || (!update && !kobj->sd));
  if (update && !kobj->sd) return -EINVAL;
  if (!grp->attrs && !grp->bin_attrs) {
    __warn_printf("fs/sysfs/group", 119, __builtin_return_address(0),
                  "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
                  grp->name ? grp->name : "");
    return -EINVAL;
  }
  kernfs_node *kn;
  if (grp->name) {
    kn = kernfs_create_dir(kobj->sd, grp->name, 0755, kobj);
    if (IS_ERR(kn)) {
      if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(kobj->sd, grp->name);
      return static_cast<int>(PTR_ERR(kn));
    }
  } else {
    kn = kobj->sd;
  }
  // The extra reference keeps kn valid across the call to kernfs_remove on failure. The put that
  // follows releases it.
  kernfs_get(kn);
  int error = create_files(kn, kobj, grp, update);
  // Only a group's own directory is removed here. For an unnamed group, create_files has already
  // removed the files.
  if (error && grp->name) kernfs_remove(kn);
  kernfs_put(kn);
  return error;
}

}  // namespace

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, false, grp); }

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, true, grp); }

// When group i fails, it has cleaned up after itself. The loop then removes groups i-1 down to 0.
int sysfs_create_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(kobj, groups[i]);
    if (error) {
      while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

// A named group whose directory is missing is reported and nothing is removed. Otherwise its files
// are removed by name, and then its directory.
void sysfs_remove_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kobj->sd;
  kernfs_node *kn;
  if (grp->name) {
    kn = kernfs_find_and_get(parent, grp->name);
    if (!kn) {
      __warn_printf("fs/sysfs/group", 235, __builtin_return_address(0),
                    "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    kernfs_get(kn);
  }
  remove_files(kn, grp);
  if (grp->name) kernfs_remove(kn);
  kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

// Adds a group's text attributes to an existing named subdirectory, using each attribute's own
// mode. is_visible and the binary attributes are not used here. When entry k fails, i is k+1 and
// attr points one past it, so the predecrement removes entries k down to 0.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return -ENOENT;
  int error = 0;
  int i = 0;
  attribute *const *attr = grp->attrs;
  for (; *attr && !error; ++i, ++attr) error = sysfs_add_file(parent, *attr, false);
  if (error)
    while (--i >= 0) kernfs_remove_by_name(parent, (*--attr)->name);
  kernfs_put(parent);
  return error;
}

// Does nothing if the named directory is missing.
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return;
  for (attribute *const *attr = grp->attrs; *attr; ++attr) kernfs_remove_by_name(parent, (*attr)->name);
  kernfs_put(parent);
}

// Creates the link inside the group's subdirectory and returns -ENOENT if that directory does not
// exist.
int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent) return -ENOENT;
  int error = sysfs_create_link_sd(parent, target, link_name);
  kernfs_put(parent);
  return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name) {
  kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  if (parent) {
    kernfs_remove_by_name(parent, link_name);
    kernfs_put(parent);
  }
}

}  // namespace varnu
