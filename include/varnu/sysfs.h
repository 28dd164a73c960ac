// sysfs: every registered kobject as a kernfs directory, its attributes as
// small files holding one value as text (or binary attributes with a
// size), attribute groups, links between objects and mount points.
#pragma once

#include <varnu/kernfs.h>
#include <varnu/sysfs_attribute.h>
#include <varnu/types.h>

namespace varnu {

// Only pointers to these types appear below, so declaring them is enough for this header.
struct kobject;
struct file;
struct vm_area_struct;

// Bit of an attribute's mode asking for a preallocated read/write buffer;
// not part of the file mode.
constexpr umode_t SYSFS_PREALLOC = 0x1000;
// Modes a group attribute may carry: the prealloc bit and 0664.
constexpr umode_t SYSFS_GROUP_MODE_MASK = 0x11b4;
// The magic number of sysfs superblocks.
constexpr unsigned long SYSFS_MAGIC = 0x62656572;

// A binary attribute. Its read, write and mmap callbacks each receive the open file, the owning
// object and this record itself, so one callback can tell which attribute it is serving. Read and
// write also get a byte position and count.
struct bin_attr {
  // This is the first member of a standard-layout struct, so a pointer to a bin_attr and a pointer
  // to its attr hold the same address. Calls that take a const attribute pointer with an is_bin
  // flag, such as sysfs_add_file, can receive a binary attribute this way.
  attribute attr;
  u32 size;  // 0: unlimited
  void *private_;
  ssize_t (*read)(file *f, kobject *kobj, bin_attr *attr, char *buf, loff_t pos, size_t count);
  ssize_t (*write)(file *f, kobject *kobj, bin_attr *attr, char *buf, loff_t pos, size_t count);
  int (*mmap)(file *f, kobject *kobj, bin_attr *attr, vm_area_struct *vma);
};

// Both visibility callbacks get the object, one attribute and an index, and return a mode.
// SYSFS_GROUP_MODE_MASK above lists the bits a group attribute's mode may carry.
struct attribute_group {
  const char *name;
  umode_t (*is_visible)(kobject *kobj, attribute *attr, int index);
  umode_t (*is_bin_visible)(kobject *kobj, bin_attr *attr, int index);
  attribute **attrs;
  bin_attr **bin_attrs;
};

// Text attribute files reach their object through these callbacks. show fills buf. store receives
// count bytes in buf. Both return an ssize_t.
struct sysfs_ops {
  ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
  ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

extern kernfs_node *sysfs_root_kn;
extern kernfs_root *sysfs_root;
extern fs_type sysfs_fs_type;

int sysfs_init();

// The kernfs tables of attribute files.
extern const kernfs_file_ops sysfs_file_kfops_empty, sysfs_file_kfops_ro, sysfs_file_kfops_wo,
    sysfs_file_kfops_rw, sysfs_prealloc_kfops_ro, sysfs_prealloc_kfops_wo, sysfs_prealloc_kfops_rw,
    sysfs_bin_kfops_ro, sysfs_bin_kfops_wo, sysfs_bin_kfops_rw, sysfs_bin_kfops_mmap;

// These are the kernfs entry points behind the file tables above. Each sees only the kernfs open
// file plus a buffer, count and position, or the mapping for mmap.
int sysfs_kf_seq_show(seq_file *sf, void *v);
ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos);
ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos);
ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos);
ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos);
int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma);

// Attribute files.
int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode, const void *ns);
int sysfs_add_file(kernfs_node *parent, const attribute *attr, bool is_bin);
int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
// Creates the file with no namespace tag.
inline int sysfs_create_file(kobject *kobj, const attribute *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
int sysfs_create_files(kobject *kobj, const attribute **attrs);
int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
int sysfs_create_bin_file(kobject *kobj, const bin_attr *attr);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
// Removes the file created with no namespace tag, the counterpart of sysfs_create_file.
inline void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject *kobj, const attribute **attrs);
void sysfs_remove_bin_file(kobject *kobj, const bin_attr *attr);
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group);
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
// Changes the mode of an existing attribute file of kobj.
int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
// Names the attribute by the string attr, inside the subdirectory dir of the object.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

// Kobject directories and mount points.
int sysfs_create_dir_ns(kobject *kobj, const void *ns);
void sysfs_remove_dir(kobject *kobj);
// Renames the object's directory and can move it to a new namespace in the same call.
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(kobject *parent_kobj, const char *name);
void sysfs_warn_dup(kernfs_node *parent, const char *name);

// Links.
int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
// Takes the directory that holds the link as a kernfs node, not a kobject. The target is still a
// kobject.
int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_delete_link(kobject *kobj, kobject *target, const char *name);
// Renames the link old_name, pointing at target, to new_name under the namespace new_ns.
int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns);
int __compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name);

// Groups.
int sysfs_create_group(kobject *kobj, const attribute_group *grp);
int sysfs_update_group(kobject *kobj, const attribute_group *grp);
// Takes the groups as an array of group pointers. sysfs_remove_groups takes the same array.
int sysfs_create_groups(kobject *kobj, const attribute_group **groups);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_groups(kobject *kobj, const attribute_group **groups);
// sysfs_unmerge_group below takes the same kobject and group record.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp);
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp);
// Names the group by string and places a link to target, called link_name, in it.
int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name);

// Mounting.
dentry *sysfs_mount(fs_type *type, int flags, const char *dev_name, void *data);
// Paired with sysfs_mount, which takes the fs_type, mount flags, device name and data.
void sysfs_kill_sb(super_block *sb);

}  // namespace varnu
