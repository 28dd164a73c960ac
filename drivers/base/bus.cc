// Buses and drivers: /sys/bus/<bus> with its "devices" and "drivers" sets,
// subsystem buses with a root device, the bus walks, subsystem interfaces,
// and driver registration with the bind and unbind files.
#include <varnu/device.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uevent_env_placeholder.h>

#include "base.h"

namespace varnu {

kset *bus_kset;
kset *system_kset;

namespace {

// Takes a reference on the bus's set and returns the bus, or returns nullptr when the bus is null
// or not registered (p unset). Each successful call must be matched by bus_put.
bus_type *bus_get(bus_type *bus) {
  if (bus && bus->p) {
    kset_get(&bus->p->subsys);
    return bus;
  }
  return nullptr;
}

// Drops the reference taken by bus_get. The bus must still have its record, because p is read
// without a check.
void bus_put(bus_type *bus) {
  if (bus) kset_put(&bus->p->subsys);
}

// Maps the iterator's next node on a bus device list back to its device through knode_bus, or
// returns nullptr when the walk is done.
device *next_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, device_private, knode_bus)->device_ : nullptr;
}

// Same as next_device, but for the bus's driver list, through the driver record's knode_bus.
device_driver *next_driver(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

// ---- sysfs operations of drivers and buses ---------------------------------------

ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf) {
  // Recovers the driver_attribute that embeds attr and the driver that owns kobj. A file with no
  // show routine reads as -EIO.
  auto *a = container_of(attr, driver_attribute, attr);
  return a->show ? a->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *a = container_of(attr, driver_attribute, attr);
  return a->store ? a->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

// Release of a driver's kobject: frees the driver_private record that embeds it. It runs when the
// last kobject_put drops, as on the failure path of bus_add_driver.
void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }

const ktype driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

// Unlike the driver files, a bus file with no show or store routine returns 0 rather than -EIO.
ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *a = container_of(attr, bus_attribute, attr);
  return a->show ? a->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *a = container_of(attr, bus_attribute, attr);
  return a->store ? a->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

// Runs when the bus set's last reference drops. The bus pointer is saved before the record is
// freed, then bus->p is cleared so bus_get refuses the bus afterwards.
void bus_release(kobject *kobj) {
  subsys_record *priv = to_subsys_private(kobj);
  bus_type *bus = priv->bus;
  kfree(priv);
  bus->p = nullptr;
}

// Lets uevents through only for the bus directories themselves. Other kobjects in bus_kset, such
// as the devices and drivers sets, are filtered out.
int bus_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &bus_ktype; }
const kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

// ---- Driver files: uevent, bind, unbind -------------------------------------------

ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count) {
  // The written text names an action. Text that does not parse raises no event, but the whole
  // count is still reported as consumed.
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&drv->p->kobj, action);
  return static_cast<ssize_t>(count);
}
driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

// A bus without a match routine treats every driver as matching every device.
int driver_match_device(device_driver *drv, device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// Looks the device up by the written name. It unbinds only if the device is bound to this very
// driver, with the parent locked around the release. Any other case returns -ENODEV.
ssize_t unbind_store(device_driver *drv, const char *buf, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  ssize_t err = -ENODEV;
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && dev->driver == drv) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
    err = static_cast<ssize_t>(count);
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

// Binds only a device that is unbound and that the bus matches to this driver. Locks go parent
// first, then the device, and are released in reverse order.
ssize_t bind_store(device_driver *drv, const char *buf, size_t count) {
  bus_type *bus = bus_get(drv->bus);
  ssize_t err = -ENODEV;
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && dev->driver == nullptr && driver_match_device(drv, dev)) {
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    err = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    // A positive probe result means the device bound, so the write succeeds. Zero means the driver
    // declined, which is reported as -ENODEV. Negative errors pass through unchanged.
    if (err > 0)
      err = static_cast<ssize_t>(count);
    else if (err == 0)
      err = -ENODEV;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

// ---- Bus files ----------------------------------------------------------------------

ssize_t show_drivers_autoprobe(bus_type *bus, char *buf) { return sprintf(buf, "%d\n", bus->p->drivers_autoprobe); }

ssize_t store_drivers_autoprobe(bus_type *bus, const char *buf, size_t count) {
  // Only a leading '0' turns autoprobe off. "1", "yes", or a buffer starting with a NUL all turn
  // it on, and the rest of the buffer is ignored.
  bus->p->drivers_autoprobe = buf[0] != '0';
  return static_cast<ssize_t>(count);
}
bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, show_drivers_autoprobe,
                                            store_drivers_autoprobe};

// The rescan step: attach an unbound device (its parent locked).
int bus_rescan_device(device *dev, void *) {
  // An already bound device counts as success. A positive attach result is folded to 0, so that
  // only real errors stop bus_for_each_dev.
  if (dev->driver) return 0;
  if (dev->parent) device_lock(dev->parent);
  int ret = device_attach(dev);
  if (dev->parent) device_unlock(dev->parent);
  return ret < 0 ? ret : 0;
}

ssize_t store_drivers_probe(bus_type *bus, const char *buf, size_t count) {
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev) return -ENODEV;
  // Any rescan error is reported as -EINVAL, not as the underlying code. The reference from the
  // lookup is dropped either way.
  ssize_t err = bus_rescan_device(dev, nullptr) == 0 ? static_cast<ssize_t>(count) : -EINVAL;
  put_device(dev);
  return err;
}
bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, store_drivers_probe};

ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&bus->p->subsys.kobj, action);
  return static_cast<ssize_t>(count);
}
bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

// Get/put hooks for the bus device klist. A device keeps a reference while its node is on the list
// or held by an iterator.
void klist_devices_get(klist_node *n) { get_device(container_of(n, device_private, knode_bus)->device_); }
void klist_devices_put(klist_node *n) { put_device(container_of(n, device_private, knode_bus)->device_); }

}  // namespace

const ktype bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

// ---- Buses ----------------------------------------------------------------------------

int bus_create_file(bus_type *bus, bus_attribute *attr) {
  // The temporary bus reference keeps the bus record alive while the file is created. An
  // unregistered bus gives -EINVAL.
  if (!bus_get(bus)) return -EINVAL;
  int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
  return error;
}

void bus_remove_file(bus_type *bus, bus_attribute *attr) {
  if (bus_get(bus)) {
    sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
  }
}

int bus_register(bus_type *bus) {
  // The record is zeroed, so every flag and list starts empty. bus->p is set early because
  // bus_create_file below goes through bus_get, which needs it.
  auto *priv = static_cast<subsys_record *>(kzalloc(sizeof(subsys_record), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  priv->bus = bus;
  bus->p = priv;
  BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
  list_init(&priv->interfaces);

  // Failures up to kset_register jump to out, because no release hook can free the record yet.
  // Later failures unwind through the labels in reverse order of creation.
  int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
  if (retval) goto out;
  priv->subsys.kobj.kset = bus_kset;
  priv->subsys.kobj.ktype = &bus_ktype;
  // Autoprobe starts on, so new devices and drivers try to bind as they are added until
  // drivers_autoprobe is written as 0.
  priv->drivers_autoprobe = 1;
  retval = kset_register(&priv->subsys);
  if (retval) goto out;

  retval = bus_create_file(bus, &bus_attr_uevent);
  if (retval) goto bus_uevent_fail;
  priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
  if (!priv->devices_kset) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
  if (!priv->drivers_kset) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  list_init(&priv->interfaces);
  __mutex_init(&priv->mutex_, "subsys mutex", &bus->lock_key);
  // Only the device list pins its members: drivers on klist_drivers have no get/put hooks.
  klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
  klist_init(&priv->klist_drivers, nullptr, nullptr);

  retval = bus_create_file(bus, &bus_attr_drivers_probe);
  if (retval) goto bus_probe_files_fail;
  retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
  if (retval) goto bus_autoprobe_fail;
  retval = sysfs_create_groups(&bus->p->subsys.kobj, bus->bus_groups);
  if (retval) goto bus_groups_fail;
  return 0;

bus_groups_fail:
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
  bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
  kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
  kset_unregister(bus->p->devices_kset);
bus_devices_fail:
  bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
  // The set's release frees the record and clears the bus's pointer.
  kset_unregister(&bus->p->subsys);
  return retval;
// Reached before the set was registered, so no release runs. The name and record are freed by
// hand, and p is cleared so later bus_get calls fail.
out:
  kfree_const(priv->subsys.kobj.name);
  kfree(bus->p);
  bus->p = nullptr;
  return retval;
}

// Undoes bus_register in reverse. The root device of a subsystem bus goes first, and the final
// kset_unregister lets bus_release free the record and clear bus->p.
void bus_unregister(bus_type *bus) {
  if (bus->dev_root) device_unregister(bus->dev_root);
  sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
  bus_remove_file(bus, &bus_attr_drivers_probe);
  kset_unregister(bus->p->drivers_kset);
  kset_unregister(bus->p->devices_kset);
  bus_remove_file(bus, &bus_attr_uevent);
  kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(bus_type *bus, notifier *nb) {
  return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier *nb) {
  return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }
klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

// Calls fn on each device from start's position, or from the head when start is null or has no
// record. It stops at the first nonzero return and passes that value back. An unregistered bus
// gives -EINVAL.
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!bus || !bus->p) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  int error = 0;
  device *dev;
  while (!error && (dev = next_device(&i))) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// Returns the first device that matches and whose reference get_device grants, so the caller must
// put_device it. A match whose get fails is skipped. It returns nullptr when nothing matches.
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!bus || !bus->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device *dev;
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

namespace {
// sysfs_streq lets a name written through sysfs match even with its trailing newline.
int match_name(device *dev, void *data) { return sysfs_streq(dev_name(dev), static_cast<const char *>(data)); }
}  // namespace

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name) {
  return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

// With a hint, only the first device the iterator yields from the hint's position is tried. On a
// miss, the whole list is scanned from the head. A found device is returned with a reference
// taken.
device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint) {
  if (!subsys) return nullptr;
  klist_iter i;
  device *dev;
  if (hint) {
    klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
    dev = next_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
  while ((dev = next_device(&i))) {
    if (dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
  }
  klist_iter_exit(&i);
  return nullptr;
}

// Same contract as bus_for_each_dev, over the bus's drivers. Unlike there, start must have its
// record when it is given.
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data)) {
  if (!bus || !bus->p) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
  int error = 0;
  device_driver *drv;
  while (!error && (drv = next_driver(&i))) error = fn(drv, data);
  klist_iter_exit(&i);
  return error;
}

void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type) {
  klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
  iter->type = type;
}

// Skips devices whose type differs from the filter. A null type yields every device.
device *subsys_dev_iter_next(subsys_dev_iter *iter) {
  for (;;) {
    device *dev = next_device(&iter->ki);
    if (!dev) return nullptr;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int bus_rescan_devices(bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_device); }

// Unbinds the current driver under the parent lock, if there is one, and then lets the bus attach
// the device afresh. The device may end up bound to the same driver or to another.
int device_reprobe(device *dev) {
  if (dev->driver) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
  }
  return bus_rescan_device(dev, nullptr);
}

// Insertion sort under the list spinlock. It repeatedly takes the head device and places it before
// the first already-sorted device it compares less than or equal to, or at the tail. For keys
// 2,1,2 the steps are [A], [B,A], [B,C,A], so an equal device goes in front of ones placed
// earlier.
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b)) {
  klist *devs = &bus->p->klist_devices;
  list_link sorted;
  list_init(&sorted);
  spin_lock(&devs->k_lock);
  while (!list_empty(&devs->k_list)) {
    device_private *p = container_of(devs->k_list.next, device_private, knode_bus.n_node);
    list_link *pos = &sorted;
    for (device_private *q : list_entries(&sorted, device_private, knode_bus.n_node)) {
      if (compare(p->device_, q->device_) <= 0) {
        pos = &q->knode_bus.n_node;
        break;
      }
    }
    list_move_tail(&p->knode_bus.n_node, pos);
  }
  // The device list is empty at this point, so the splice makes the sorted order the list.
  list_splice(&sorted, &devs->k_list);
  spin_unlock(&devs->k_lock);
}

// ---- Subsystem interfaces --------------------------------------------------------------

int subsys_interface_register(subsys_interface *sif) {
  // The bus reference taken here is kept while the interface stays registered and is dropped in
  // subsys_interface_unregister. add_dev runs for every existing device under the subsystem mutex,
  // so bus_probe_device cannot call it a second time for the same device.
  if (!sif || !sif->subsys) return -ENODEV;
  bus_type *subsys = bus_get(sif->subsys);
  if (!subsys) return -EINVAL;
  mutex_lock(&subsys->p->mutex_);
  list_add_tail(&sif->node, &subsys->p->interfaces);
  if (sif->add_dev) {
    subsys_dev_iter iter;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while (device *dev = subsys_dev_iter_next(&iter)) sif->add_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  mutex_unlock(&subsys->p->mutex_);
  return 0;
}

// Mirror of registration. The interface leaves the list, remove_dev runs for each current device,
// and then the bus reference kept since registration is dropped.
void subsys_interface_unregister(subsys_interface *sif) {
  if (!sif || !sif->subsys) return;
  bus_type *subsys = sif->subsys;
  mutex_lock(&subsys->p->mutex_);
  list_del_init(&sif->node);
  if (sif->remove_dev) {
    subsys_dev_iter iter;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while (device *dev = subsys_dev_iter_next(&iter)) sif->remove_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  mutex_unlock(&subsys->p->mutex_);
  bus_put(subsys);
}

// ---- Subsystem buses ---------------------------------------------------------------------

namespace {

void system_root_device_release(device *dev) { kfree(dev); }

// Registers the bus, then a zeroed root device named after it under parent_of_root. Failures undo
// in reverse, ending with bus_unregister.
int subsys_register(bus_type *subsys, const attribute_group **groups, kobject *parent_of_root) {
  int err = bus_register(subsys);
  if (err < 0) return err;
  auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err < 0) goto err_name;
  dev->kobj.parent = parent_of_root;
  dev->groups = groups;
  dev->release = system_root_device_release;
  err = device_register(dev);
  if (err < 0) goto err_dev_reg;
  subsys->dev_root = dev;
  return 0;
// Once device_register has been tried, the device must be freed through put_device, which ends in
// system_root_device_release. dev is cleared so the kfree below is skipped.
err_dev_reg:
  put_device(dev);
  dev = nullptr;
err_name:
  if (dev) {
    kfree_const(dev->kobj.name);
    kfree(dev);
  }
err_dev:
  bus_unregister(subsys);
  return err;
}

}  // namespace

int subsys_system_register(bus_type *subsys, const attribute_group **groups) {
  return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(bus_type *subsys, const attribute_group **groups) {
  // The virtual directory is fetched first. When it cannot be had, nothing is registered and
  // -ENOMEM is returned.
  kobject *virtual_dir = virtual_device_parent(nullptr);
  if (!virtual_dir) return -ENOMEM;
  return subsys_register(subsys, groups, virtual_dir);
}

// ---- Devices on a bus -----------------------------------------------------------------------

int bus_add_device(device *dev) {
  // A device with no bus needs no bus files and succeeds. On success, the bus reference is kept
  // until bus_remove_device.
  bus_type *bus = bus_get(dev->bus);
  if (!bus) return 0;
  int error = 0;
  int made = 0;
  if (bus->dev_attrs) {
    // made counts the files created. If the file at index 2 fails, made is 2, and the cleanup
    // removes indices 1 and 0.
    for (; bus->dev_attrs[made].attr.name; made++) {
      error = device_create_file(dev, &bus->dev_attrs[made]);
      if (error) goto out_attrs;
    }
  }
  error = device_add_groups(dev, bus->dev_groups);
  if (error) goto out_attrs;
  // Two links: the bus's devices directory gets one under the device's name, and the device gets a
  // "subsystem" link back to the bus.
  error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_groups;
  error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
  if (error) goto out_subsys;
  // Joining the bus list comes last, so bus walks only ever see devices whose bus files already
  // exist.
  klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
  return 0;
out_subsys:
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
  device_remove_groups(dev, bus->dev_groups);
out_attrs:
  while (made-- > 0) device_remove_file(dev, &bus->dev_attrs[made]);
  bus_put(dev->bus);
  return error;
}

void bus_probe_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus) return;
  // Autoprobe runs before the interfaces are told of the device. Interfaces are called under the
  // subsystem mutex, which keeps the interface list fixed while it is walked.
  if (bus->p->drivers_autoprobe) device_initial_probe(dev);
  mutex_lock(&bus->p->mutex_);
  for (subsys_interface *sif : list_entries(&bus->p->interfaces, subsys_interface, node))
    if (sif->add_dev) sif->add_dev(dev, sif);
  mutex_unlock(&bus->p->mutex_);
}

// Undoes bus_add_device in reverse. The driver is released after the device leaves the bus list,
// and the final bus_put drops the reference kept since the add.
void bus_remove_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus) return;
  mutex_lock(&bus->p->mutex_);
  for (subsys_interface *sif : list_entries(&bus->p->interfaces, subsys_interface, node))
    if (sif->remove_dev) sif->remove_dev(dev, sif);
  mutex_unlock(&bus->p->mutex_);
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
  if (bus->dev_attrs)
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) device_remove_file(dev, &bus->dev_attrs[i]);
  device_remove_groups(dev, bus->dev_groups);
  // Removes the node only if it is attached, which covers a device that never joined the list.
  if (klist_node_attached(&dev->p->knode_bus)) klist_del(&dev->p->knode_bus);
  device_release_driver(dev);
  bus_put(dev->bus);
}

// ---- Drivers --------------------------------------------------------------------------------

int bus_add_driver(device_driver *drv) {
  // The bus reference is kept for the driver's lifetime and dropped in bus_remove_driver.
  bus_type *bus = bus_get(drv->bus);
  if (!bus) return -EINVAL;
  auto *priv = static_cast<driver_private *>(kzalloc(sizeof(driver_private), GFP_KERNEL));
  int error;
  if (!priv) {
    bus_put(bus);
    return -ENOMEM;
  }
  klist_init(&priv->klist_devices, nullptr, nullptr);
  priv->driver = drv;
  drv->p = priv;
  priv->kobj.kset = bus->p->drivers_kset;
  // From here on, a failure frees the record through kobject_put and driver_release, not through
  // kfree.
  error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
  if (error) goto out_unregister;

  klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
  if (bus->p->drivers_autoprobe) {
    // Asynchronous probing has no thread pool yet: every driver attaches
    // here, in the registering thread.
    error = driver_attach(drv);
    if (error) {
      klist_del(&priv->knode_bus);
      goto out_unregister;
    }
  }
  // Failures past this point are only logged: the driver stays registered and 0 is returned.
  module_add_driver(drv->owner, drv);

  error = driver_create_file(drv, &driver_attr_uevent);
  if (error) printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  error = driver_add_groups(drv, bus->drv_groups);
  if (error) printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->suppress_bind_attrs) {
    error = driver_create_file(drv, &driver_attr_unbind);
    // bind and unbind are made as a pair. If bind fails, unbind is removed again, so either both
    // exist or neither does.
    if (!error) {
      error = driver_create_file(drv, &driver_attr_bind);
      if (error) driver_remove_file(drv, &driver_attr_unbind);
    }
    if (error) printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  }
  return 0;

out_unregister:
  kobject_put(&priv->kobj);
  drv->p = nullptr;
  bus_put(bus);
  return error;
}

// Reverse of bus_add_driver. Files go first, then the driver leaves the bus list before its
// devices are detached, and the kobject_put finally frees the record.
void bus_remove_driver(device_driver *drv) {
  if (!drv->bus) return;
  if (!drv->suppress_bind_attrs) {
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
  }
  driver_remove_groups(drv, drv->bus->drv_groups);
  driver_remove_file(drv, &driver_attr_uevent);
  klist_del(&drv->p->knode_bus);
  driver_detach(drv);
  module_remove_driver(drv);
  kobject_put(&drv->p->kobj);
  bus_put(drv->bus);
}

int driver_create_file(device_driver *drv, const driver_attribute *attr) {
  return drv ? sysfs_create_file(&drv->p->kobj, &attr->attr) : -EINVAL;
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr) {
  if (drv) sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(device_driver *drv, const attribute_group **groups) {
  return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(device_driver *drv, const attribute_group **groups) {
  sysfs_remove_groups(&drv->p->kobj, groups);
}

// Looks the name up among the bus's driver directories. It returns nullptr when no driver has that
// name, and never hands a reference to the caller.
device_driver *driver_find(const char *name, bus_type *bus) {
  kobject *k = kset_find_obj(bus->p->drivers_kset, name);
  if (!k) return nullptr;
  kobject_put(k);  // the driver holds its own directory
  return to_driver(k)->driver;
}

int driver_register(device_driver *drv) {
  // The bus must already be registered, and violating that is a fatal bug.
  BUG_ON(!drv->bus->p);
  // A driver that supplies probe, remove or shutdown alongside the bus's own gets a warning but is
  // still registered.
  if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
      (drv->bus->shutdown && drv->shutdown))
    printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  // Driver names must be unique on a bus. A second driver of the same name gets -EBUSY.
  if (driver_find(drv->name, drv->bus)) {
    printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret) return ret;
  ret = driver_add_groups(drv, drv->groups);
  if (ret) {
    bus_remove_driver(drv);
    return ret;
  }
  // The add event is sent only after the driver's own groups exist.
  kobject_uevent(&drv->p->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(device_driver *drv) {
  // A driver never registered, or already unregistered, has no record. It only triggers a warning.
  if (!drv || !drv->p) {
    __warn_printf("drivers/base/driver", 0, __builtin_return_address(0), "Unexpected driver unregister!\n");
    return;
  }
  driver_remove_groups(drv, drv->groups);
  bus_remove_driver(drv);
}

namespace {
device *next_bound_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, device_private, knode_driver)->device_ : nullptr;
}
}  // namespace

// Walks the devices bound to this driver through their knode_driver links, with the same
// stop-on-nonzero contract as bus_for_each_dev.
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!drv) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
  int error = 0;
  device *dev;
  while (!error && (dev = next_bound_device(&i))) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// As bus_find_device, but over the driver's bound devices. The device returned carries a reference
// that the caller must drop.
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!drv || !drv->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
  device *dev;
  while ((dev = next_bound_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

int buses_init() {
  // /sys/bus sits at the top level. system goes under the devices set, which must already exist.
  bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
  if (!bus_kset) return -ENOMEM;
  system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
  if (!system_kset) return -ENOMEM;
  return 0;
}

void buses_reset_for_test() {
  // Tears down in reverse order of buses_init and clears both pointers, so that buses_init can run
  // again.
  if (system_kset) kset_unregister(system_kset);
  if (bus_kset) kset_unregister(bus_kset);
  system_kset = bus_kset = nullptr;
}

}  // namespace varnu
