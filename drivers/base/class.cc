// Device classes: /sys/class/<name>, class attributes, walks over a
// class's devices, class interfaces and compatibility directories.
#include <varnu/device.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "base.h"

namespace varnu {

kset *class_kset;

namespace {

// Recovers the class attribute and the class whose record embeds kobj. A missing routine gives
// -EIO.
ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *a = container_of(attr, class_attribute, attr);
  subsys_record *cp = to_subsys_private(kobj);
  return a->show ? a->show(cp->class_p, a, buf) : -EIO;
}

ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *a = container_of(attr, class_attribute, attr);
  subsys_record *cp = to_subsys_private(kobj);
  return a->store ? a->store(cp->class_p, a, buf, count) : -EIO;
}

const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

// Runs when the class set's last reference drops. It clears cls->p before the class's own release
// hook runs, so a hook that frees the class (as class_create_release does) is not followed by a
// write to freed memory.
void class_release(kobject *kobj) {
  subsys_record *cp = to_subsys_private(kobj);
  class_ *cls = cp->class_p;
  cls->p = nullptr;
  if (cls->class_release) cls->class_release(cls);
  kfree(cp);
}

// Tells sysfs which namespace type the class's children use, taken from the class's ns_type.
const kobj_ns_type_operations *class_child_ns_type(kobject *kobj) {
  return to_subsys_private(kobj)->class_p->ns_type;
}

const ktype class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

// Get/put hooks for the class device klist, which links devices directly through their embedded
// knode_class.
void klist_class_dev_get(klist_node *n) { get_device(container_of(n, device, knode_class)); }
void klist_class_dev_put(klist_node *n) { put_device(container_of(n, device, knode_class)); }

// Unlike bus_get, this reads cls->p without a check, so a non-null class must already be
// registered.
class_ *class_get(class_ *cls) {
  if (cls) kset_get(&cls->p->subsys);
  return cls;
}
void class_put(class_ *cls) {
  if (cls) kset_put(&cls->p->subsys);
}

// Removes the first upto class files in reverse order. With upto 3, indices 2, 1 and 0 go.
void remove_class_attrs(class_ *cls, int upto) {
  while (upto-- > 0) class_remove_file(cls, &cls->class_attrs[upto]);
}

// Creates files until the entry with a null name. When index i fails, the i files made so far are
// removed before the error is returned.
int add_class_attrs(class_ *cls) {
  if (!cls->class_attrs) return 0;
  for (int i = 0; cls->class_attrs[i].attr.name; i++) {
    int error = class_create_file(cls, &cls->class_attrs[i]);
    if (error) {
      remove_class_attrs(cls, i);
      return error;
    }
  }
  return 0;
}

}  // namespace

int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (!cls) return -EINVAL;
  return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (cls) sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

int __class_register(class_ *cls, lock_class_key *key) {
  auto *cp = static_cast<subsys_record *>(kzalloc(sizeof(subsys_record), GFP_KERNEL));
  if (!cp) return -ENOMEM;
  // Class devices are pinned while on the klist, as bus devices are.
  klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
  list_init(&cp->interfaces);
  kset_init(&cp->glue_dirs);
  __mutex_init(&cp->mutex_, "subsys mutex", key);
  int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(cp);
    return error;
  }
  // Classes that set no dev_kobj default to the character-device directory.
  if (!cls->dev_kobj) cls->dev_kobj = sysfs_dev_char_kobj;
  // With deprecated sysfs layout, the block class is not placed in /sys/class.
  if (!(sysfs_deprecated && cls == block_class_p)) cp->subsys.kobj.kset = class_kset;
  cp->subsys.kobj.ktype = &class_ktype;
  cp->class_p = cls;
  cls->p = cp;
  error = kset_register(&cp->subsys);
  // Registration failed before any release could run, so the name and record are freed here and
  // cls->p is cleared.
  if (error) {
    kfree_const(cp->subsys.kobj.name);
    kfree(cp);
    cls->p = nullptr;
    return error;
  }
  class_get(cls);
  // Both the groups and the attribute list are attempted. A group error is returned in preference
  // to an attribute error.
  error = sysfs_create_groups(&cls->p->subsys.kobj, cls->class_groups);
  int attrs_error = add_class_attrs(cls);
  class_put(cls);
  return error ? error : attrs_error;
}

void class_unregister(class_ *cls) {
  if (cls->class_attrs)
    for (int i = 0; cls->class_attrs[i].attr.name; i++) class_remove_file(cls, &cls->class_attrs[i]);
  sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
  kset_unregister(&cls->p->subsys);
}

namespace {
void class_create_release(class_ *cls) { kfree(cls); }
}  // namespace

// The class is allocated here with class_create_release as its hook, so the final class reference
// frees it. Failures come back as ERR_PTR values, never as nullptr.
class_ *__class_create(module *owner, const char *name, lock_class_key *key) {
  auto *cls = static_cast<class_ *>(kzalloc(sizeof(class_), GFP_KERNEL));
  if (!cls) return ERR_PTR<class_>(-ENOMEM);
  cls->name = name;
  cls->owner = owner;
  cls->class_release = class_create_release;
  int retval = __class_register(cls, key);
  if (retval) {
    if (cls->p) {
      // Registered, but its files failed: undo the registration (its
      // release frees the record).
      class_unregister(cls);
    } else {
      kfree(cls);
    }
    return ERR_PTR<class_>(retval);
  }
  return cls;
}

// Accepts null and error pointers from __class_create and does nothing for them.
void class_destroy(class_ *cls) {
  if (!cls || IS_ERR(cls)) return;
  class_unregister(cls);
}

ssize_t show_class_attr_string(class_ *, class_attribute *attr, char *buf) {
  auto *cs = container_of(attr, class_attribute_string, attr);
  // Prints the attribute's fixed string plus a newline, cut at one page.
  return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

// ---- Walks -----------------------------------------------------------------------------

void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type) {
  klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
  iter->type = type;
}

// As subsys_dev_iter_next, it skips devices of another type, and a null type matches all.
device *class_dev_iter_next(class_dev_iter *iter) {
  for (;;) {
    klist_node *knode = klist_next(&iter->ki);
    if (!knode) return nullptr;
    device *dev = container_of(knode, device, knode_class);
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *, void *)) {
  if (!cls) return -EINVAL;
  // A class not yet registered has no record to walk. The call warns and returns -EINVAL.
  if (!cls->p) {
    __warn_printf("drivers/base/class", 0, __builtin_return_address(0),
                  "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
    return -EINVAL;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  int error = 0;
  device *dev;
  while (!error && (dev = class_dev_iter_next(&iter))) error = fn(dev, data);
  class_dev_iter_exit(&iter);
  return error;
}

// Returns the first matching device with a reference taken for the caller, or nullptr.
device *class_find_device(class_ *cls, device *start, const void *data, int (*match)(device *, const void *)) {
  if (!cls) return nullptr;
  if (!cls->p) {
    __warn_printf("drivers/base/class", 0, __builtin_return_address(0),
                  "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
    return nullptr;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  device *dev;
  while ((dev = class_dev_iter_next(&iter))) {
    if (match(dev, data)) {
      get_device(dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return dev;
}

// ---- Interfaces -------------------------------------------------------------------------

int class_interface_register(class_interface *intf) {
  // The class reference taken here is held until class_interface_unregister. add_dev sees every
  // device already in the class, under the class mutex.
  if (!intf || !intf->class_p) return -ENODEV;
  class_ *parent = class_get(intf->class_p);
  if (!parent) return -EINVAL;
  mutex_lock(&parent->p->mutex_);
  list_add_tail(&intf->node, &parent->p->interfaces);
  if (intf->add_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    while (device *dev = class_dev_iter_next(&iter)) intf->add_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex_);
  return 0;
}

// Removes the interface, calls remove_dev for each current device, and drops the class reference
// kept since registration.
void class_interface_unregister(class_interface *intf) {
  class_ *parent = intf->class_p;
  if (!parent) return;
  mutex_lock(&parent->p->mutex_);
  list_del_init(&intf->node);
  if (intf->remove_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    while (device *dev = class_dev_iter_next(&iter)) intf->remove_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex_);
  class_put(parent);
}

// ---- Compatibility directories -------------------------------------------------------------

class_compat *class_compat_register(const char *name) {
  // A bare directory directly under /sys/class, with no class record behind it.
  auto *cls = static_cast<class_compat *>(kmalloc(sizeof(class_compat), GFP_KERNEL));
  if (!cls) return nullptr;
  cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(class_compat *cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

// Links the device into the compat directory under its name and, if device_link is given, adds a
// "device" link from dev. A failure of the second link removes the first.
int class_compat_create_link(class_compat *cls, device *dev, device *device_link) {
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error) return error;
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    if (error) sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

// Removes the links in reverse order of creation. device_link must be passed the same way as at
// creation.
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link) {
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init() {
  // Every registered class, except the block class under deprecated sysfs, hangs under this set.
  class_kset = kset_create_and_add("class", nullptr, nullptr);
  return class_kset ? 0 : -ENOMEM;
}

// Drops the class set and clears the pointer, so that classes_init can run again.
void classes_reset_for_test() {
  if (class_kset) kset_unregister(class_kset);
  class_kset = nullptr;
}

}  // namespace varnu
