// The namespace-type registry: lets a directory's children in sysfs be
// tagged with a namespace (only the network type exists).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct kobject;
struct sock;

enum kobj_ns_type {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES = 2,
};

struct kobj_ns_type_operations {
  kobj_ns_type type;
  bool (*current_may_mount)();
  void *(*grab_current_ns)();
  const void *(*netlink_ns)(sock *sk);
  const void *(*initial_ns)();
  void (*drop_ns)(void *ns);
};

int kobj_ns_type_register(const kobj_ns_type_operations *ops);
int kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent);
const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj);
bool kobj_ns_current_may_mount(kobj_ns_type type);
void *kobj_ns_grab_current(kobj_ns_type type);
const void *kobj_ns_netlink(kobj_ns_type type, sock *sk);
const void *kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void *ns);

// Forgets the registered types (tests).
void kobj_ns_reset_for_test();

}  // namespace varnu
