// Kobjects: the reference-counted, named base object embedded in devices,
// drivers, buses, classes and the other objects that have a directory in
// sysfs.  A ktype says how the container is released and how its
// attributes are shown; a kset is a kobject that keeps a list of members.
#pragma once

#include <varnu/kobject_ns.h>
#include <varnu/kref.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/stdarg.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

struct kobject;
struct kset;
struct kobj_uevent_env;

// Actions of uevents.
enum kobject_action {
  KOBJ_ADD,
  KOBJ_REMOVE,
  KOBJ_CHANGE,
  KOBJ_MOVE,
  KOBJ_ONLINE,
  KOBJ_OFFLINE,
};

struct ktype {
  void (*release)(kobject *kobj);
  const struct sysfs_ops *sysfs_ops;
  attribute **default_attrs;
  const kobj_ns_type_operations *(*child_ns_type)(kobject *kobj);
  const void *(*namespace_)(kobject *kobj);
};

struct kobject {
  const char *name;
  list_link entry;
  kobject *parent;
  struct kset *kset;
  const struct ktype *ktype;
  kernfs_node *sd;
  struct kref kref;
  u8 state_initialized : 1;
  u8 state_in_sysfs : 1;
  u8 state_add_uevent_sent : 1;
  u8 state_remove_uevent_sent : 1;
  u8 uevent_suppress : 1;
};

// The hooks of a kset's members' uevents.
struct kset_uevent_ops {
  int (*filter)(struct kset *kset, kobject *kobj);
  const char *(*name)(struct kset *kset, kobject *kobj);
  int (*uevent)(struct kset *kset, kobject *kobj, kobj_uevent_env *env);
};

struct kset {
  list_link list;
  spinlock list_lock;
  kobject kobj;
  const kset_uevent_ops *uevent_ops;
};

// A plain attribute of a bare kobject.
struct kobj_attr {
  attribute attr;
  ssize_t (*show)(kobject *kobj, kobj_attr *attr, char *buf);
  ssize_t (*store)(kobject *kobj, kobj_attr *attr, const char *buf, size_t count);
};

extern const struct ktype kset_ktype;
extern const struct ktype dynamic_kobj_ktype;
extern const sysfs_ops kobj_sysfs_ops;

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
inline const struct ktype *get_ktype(kobject *kobj) { return kobj->ktype; }

void kobject_init(kobject *kobj, const struct ktype *ktype);
__printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
__printf(4, 5) int kobject_init_and_add(kobject *kobj, const struct ktype *ktype, kobject *parent, const char *fmt,
                                        ...);
kobject *kobject_create();
kobject *kobject_create_and_add(const char *name, kobject *parent);

// /sys/fs, made when the mount tree starts.
extern kobject *fs_kobj;
// /sys/kernel, made by the "core" initcall ksysfs_init.
extern kobject *kernel_kobj;
int ksysfs_init();
// The uevent sequence number and the program run for each uevent (the
// same buffer is /proc/sys/kernel/hotplug).
extern u64 uevent_seqnum;
extern char uevent_helper[];
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs);
char *kobject_get_path(kobject *kobj, gfp_t gfp);
int kobject_rename(kobject *kobj, const char *new_name);
int kobject_move(kobject *kobj, kobject *new_parent);
const void *kobject_namespace(kobject *kobj);

void kset_init(kset *k);
int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_uevent_ops *u, kobject *parent_kobj);
kobject *kset_find_obj(kset *k, const char *name);
inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(kset *k) { kobject_put(&k->kobj); }

ssize_t kobj_attr_show(kobject *kobj, attribute *attr, char *buf);
ssize_t kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count);

// Uevents (sent by the uevent layer).
int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);

}  // namespace varnu
