// The namespace-type registry: which namespace type tags the children of a
// directory, and that type's operations.  Only the network type exists.
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {
// Guards the table. Every lookup and callback below runs with this lock held, so a callback must
// not take it again.
DEFINE_SPINLOCK(kobj_ns_type_lock);
// Indexed by namespace type; a null slot means that type is not registered.
const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// True only for a type strictly between NONE and KOBJ_NS_TYPES whose slot is filled; the bounds
// are checked before indexing.
bool valid_registered(kobj_ns_type type) {
  return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES && kobj_ns_ops_tbl[type];
}
}  // namespace

int kobj_ns_type_register(const kobj_ns_type_operations *ops) {
  kobj_ns_type type = ops->type;
  int error;
  spin_lock(&kobj_ns_type_lock);
  // Only the network type is accepted; a second registration of it gives -EBUSY and keeps the
  // first.
  if (type != KOBJ_NS_TYPE_NET) {
    error = -EINVAL;
  } else if (kobj_ns_ops_tbl[type]) {
    error = -EBUSY;
  } else {
    kobj_ns_ops_tbl[type] = ops;
    error = 0;
  }
  spin_unlock(&kobj_ns_type_lock);
  return error;
}

int kobj_ns_type_registered(kobj_ns_type type) {
  spin_lock(&kobj_ns_type_lock);
  // Any type other than network reports unregistered without reading the table.
  int registered = type == KOBJ_NS_TYPE_NET && kobj_ns_ops_tbl[type] != nullptr;
  spin_unlock(&kobj_ns_type_lock);
  return registered;
}

const kobj_ns_type_operations *kobj_child_ns_ops(kobject *parent) {
  // A parent's ktype chooses the namespace type of its children; a missing parent, ktype or hook
  // means none.
  if (parent && parent->ktype && parent->ktype->child_ns_type) return parent->ktype->child_ns_type(parent);
  return nullptr;
}

// An object's own namespace type is the one its parent assigns to its children; kobj must not be
// null.
const kobj_ns_type_operations *kobj_ns_ops(kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(kobj_ns_type type) {
  bool may_mount = true;
  spin_lock(&kobj_ns_type_lock);
  // An unregistered type or a missing hook permits the mount.
  if (valid_registered(type) && kobj_ns_ops_tbl[type]->current_may_mount)
    may_mount = kobj_ns_ops_tbl[type]->current_may_mount();
  spin_unlock(&kobj_ns_type_lock);
  return may_mount;
}

void *kobj_ns_grab_current(kobj_ns_type type) {
  void *ns = nullptr;
  spin_lock(&kobj_ns_type_lock);
  if (valid_registered(type) && kobj_ns_ops_tbl[type]->grab_current_ns) ns = kobj_ns_ops_tbl[type]->grab_current_ns();
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

const void *kobj_ns_netlink(kobj_ns_type type, sock *sk) {
  const void *ns = nullptr;
  spin_lock(&kobj_ns_type_lock);
  if (valid_registered(type) && kobj_ns_ops_tbl[type]->netlink_ns) ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

const void *kobj_ns_initial(kobj_ns_type type) {
  const void *ns = nullptr;
  spin_lock(&kobj_ns_type_lock);
  if (valid_registered(type) && kobj_ns_ops_tbl[type]->initial_ns) ns = kobj_ns_ops_tbl[type]->initial_ns();
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

void kobj_ns_drop(kobj_ns_type type, void *ns) {
  spin_lock(&kobj_ns_type_lock);
  // For an unregistered type or a missing hook, ns is left untouched.
  if (valid_registered(type) && kobj_ns_ops_tbl[type]->drop_ns) kobj_ns_ops_tbl[type]->drop_ns(ns);
  spin_unlock(&kobj_ns_type_lock);
}

void kobj_ns_reset_for_test() {
  // Clears every slot without taking the lock.
  for (auto &o : kobj_ns_ops_tbl) o = nullptr;
}

}  // namespace varnu
