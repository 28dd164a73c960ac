// The device core: device records, their sysfs directories and files,
// glue directories of class devices, registration and removal, class
// devices and root devices, renaming and moving, online and offline, and
// the device messages.
#include <varnu/device.h>

#include <varnu/boot_options.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/sched.h>
#include <varnu/timer.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uevent_env_placeholder.h>

#include "base.h"

namespace varnu {

// Each device joins this kset through device_initialize; device_shutdown walks its list from the
// tail, and the devices_kset_move_* helpers reorder that list.
kset *devices_kset;
// Top-level "dev" directory that holds the "block" and "char" directories of "major:minor" links.
kobject *dev_kobj;
kobject *sysfs_dev_block_kobj;
// Used by device_to_dev_kobj as the link directory for a device without a class.
kobject *sysfs_dev_char_kobj;
// Nonzero selects the flat block layout: block-class devices sit directly under a block parent or
// the class directory, and the class directory gets no link to them.
int sysfs_deprecated;
class_ *block_class_p;
// When part_type_p is null, is_partition is false for every device, so every device with a parent
// gets a "device" link.
const device_type *part_type_p;

namespace {

// Held across the glue-directory search and creation in get_device_parent, so two devices of one
// class under one parent share a single glue directory rather than racing to make two.
DEFINE_MUTEX(gdp_mutex);
DEFINE_MUTEX(device_hotplug_lock);
// Created on the first call to virtual_device_parent, and cleared only by devices_reset_for_test.
kobject *virtual_dir;

}  // namespace

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

// Returns 0 with the lock held, and the caller must then call unlock_device_hotplug, as
// online_store does. Any other return means the lock was not taken.
int lock_device_hotplug_sysfs() {
  if (mutex_trylock(&device_hotplug_lock)) return 0;
  // Sleep a little, then have the system call restarted rather than
  // waiting here with sysfs references held.
  schedule_timeout_uninterruptible(5);
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// Parses in base 10. When the text is not a valid number, kstrtoint returns its error and
// sysfs_deprecated keeps its old value.
int sysfs_deprecated_setup(char *arg) { return kstrtoint(arg, 10, &sysfs_deprecated); }

// ---- Names, references, release ----------------------------------------------

int dev_set_name(device *dev, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  // The name is stored on the kobject, and dev_name reads it from there. device_add fails with
  // -EINVAL if no name is ever set.
  int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
  va_end(vargs);
  return err;
}

// A null device gives null. Otherwise the kobject's count goes up, and each call needs a matching
// put_device.
device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

// When the last reference goes, the kobject runs device_release through device_ktype.
void put_device(device *dev) {
  if (dev) kobject_put(&dev->kobj);
}

// The first that exists wins: driver name, bus name, class name, then the empty string. For
// example, a device with only class "tty" gives "tty".
const char *dev_driver_string(const device *dev) {
  // The driver pointer is read once, so the null check and the name lookup use the same value even
  // if the driver is being bound or unbound at the same time.
  device_driver *drv = READ_ONCE(dev->driver);
  if (drv) return drv->name;
  if (dev->bus) return dev->bus->name;
  if (dev->class_p) return dev->class_p->name;
  return "";
}

namespace {

// Runs when the last reference to the device is dropped. Managed resources are freed first, then
// exactly one release hook runs: the device's own, else its type's, else its class's.
void device_release(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  // p is saved before the release hook runs, because a hook such as device_create_release frees
  // the device itself. After that, dev->p could not be read.
  device_private *p = dev->p;
  devres_release_all(dev);
  if (dev->release)
    dev->release(dev);
  else if (dev->type && dev->type->release)
    dev->type->release(dev);
  else if (dev->class_p && dev->class_p->dev_release)
    dev->class_p->dev_release(dev);
  else
    WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
         dev_name(dev));
  kfree(p);
}

// A namespace tag is returned only when the class has both an ns_type and a namespace_ hook. Null
// means the device is in no namespace.
const void *device_namespace(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->class_p && dev->class_p->ns_type && dev->class_p->namespace_) return dev->class_p->namespace_(dev);
  return nullptr;
}

// Maps the sysfs attribute back to its device_attribute. A missing show gives -EIO. A result of
// PAGE_SIZE or more only logs a warning and is still returned.
ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *dev_attr = container_of(attr, device_attribute, attr);
  if (!dev_attr->show) return -EIO;
  ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
  if (ret >= static_cast<ssize_t>(PAGE_SIZE))
    printk(KERN_WARNING "dev_attr_show: %pS returned bad count\n", reinterpret_cast<void *>(dev_attr->show));
  return ret;
}

// A missing store gives -EIO, so a write to a read-only device file fails.
ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *dev_attr = container_of(attr, device_attribute, attr);
  if (!dev_attr->store) return -EIO;
  return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

// Only kobjects of device_ktype that have a bus or a class send uevents. Any other kobject in the
// devices kset, and any device with neither, stays silent.
int dev_uevent_filter(kset *, kobject *kobj) {
  if (kobj->ktype != &device_ktype) return 0;
  device *dev = kobj_to_dev(kobj);
  return dev->bus || dev->class_p;
}

// The bus name is preferred over the class name, as the subsystem that events are reported under.
const char *dev_uevent_name(kset *, kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->bus) return dev->bus->name;
  if (dev->class_p) return dev->class_p->name;
  return nullptr;
}

// MAJOR and MINOR are added only when the major number is nonzero. The bus, class and type hooks
// then run in that order, each overwriting retval, so the last hook that runs decides the return
// value.
int dev_uevent(kset *, kobject *kobj, kobj_uevent_env *env) {
  device *dev = kobj_to_dev(kobj);
  int retval = 0;
  if (MAJOR(dev->devt)) {
    add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
    add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
    umode_t mode = 0;
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    const char *tmp;
    // tmp receives any buffer that device_get_devnode allocated. It is freed below once DEVNAME
    // has been copied into the environment.
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (name) {
      add_uevent_var(env, "DEVNAME=%s", name);
      // For example, mode 0660 gives "DEVMODE=0660": the mask keeps only the permission bits, and
      // the # flag adds the leading 0.
      if (mode) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
      // DEVUID and DEVGID appear only when they differ from root, the default the lookup starts
      // from.
      if (!uid_eq(uid, GLOBAL_ROOT_UID)) add_uevent_var(env, "DEVUID=%u", __kuid_val(uid));
      if (!gid_eq(gid, GLOBAL_ROOT_GID)) add_uevent_var(env, "DEVGID=%u", __kgid_val(gid));
      kfree(tmp);
    }
  }
  if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
  if (dev->driver) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
  if (dev->bus && dev->bus->uevent) retval = dev->bus->uevent(dev, env);
  if (dev->class_p && dev->class_p->dev_uevent) retval = dev->class_p->dev_uevent(dev, env);
  if (dev->type && dev->type->uevent) retval = dev->type->uevent(dev, env);
  return retval;
}

const kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// ---- Standard files ------------------------------------------------------------

ssize_t uevent_show(device *dev, device_attribute *, char *buf) {
  // The walk climbs parents until it reaches a kobject that belongs to a kset, so a device outside
  // any kset still uses its ancestor's uevent ops.
  kobject *top = &dev->kobj;
  while (!top->kset && top->parent) top = top->parent;
  // With no kset, no uevent hook, or a filter that rejects the device, the file reads as empty
  // rather than failing.
  if (!top->kset) return 0;
  kset *ks = top->kset;
  if (!ks->uevent_ops || !ks->uevent_ops->uevent) return 0;
  if (ks->uevent_ops->filter && !ks->uevent_ops->filter(ks, &dev->kobj)) return 0;
  // The environment is allocated on the heap and zeroed, so envp_idx starts at 0.
  auto *env = static_cast<kobj_uevent_env *>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
  if (!env) return -ENOMEM;
  size_t count = 0;
  // The variables are printed one per line, and only when the uevent hook succeeded. scnprintf
  // stops at the page's remaining room, so count stays below PAGE_SIZE.
  if (ks->uevent_ops->uevent(ks, &dev->kobj, env) == 0) {
    for (int i = 0; i < env->envp_idx; i++)
      count += scnprintf(&buf[count], PAGE_SIZE - count, "%s\n", env->envp[i]);
  }
  kfree(env);
  return static_cast<ssize_t>(count);
}

// Writing an action name replays that uevent for the device. An unknown name only logs an error,
// and the whole count is still reported as written.
ssize_t uevent_store(device *dev, device_attribute *, const char *buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0)
    kobject_uevent(&dev->kobj, action);
  else
    dev_err(dev, "uevent: unknown action-string\n");
  return static_cast<ssize_t>(count);
}

device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

// Example: major 8, minor 1 reads as "8:1\n".
ssize_t dev_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

// offline is read under the device lock, so the value is never taken in the middle of
// device_online or device_offline. It prints 1 for online and 0 for offline.
ssize_t online_show(device *dev, device_attribute *, char *buf) {
  device_lock(dev);
  bool val = !dev->offline;
  device_unlock(dev);
  return sprintf(buf, "%u\n", val);
}

// The input is parsed before the hotplug lock is tried, so bad text fails without touching the
// lock. Both device_online and device_offline return 1 when the device is already in the requested
// state, and that counts as success here.
ssize_t online_store(device *dev, device_attribute *, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret < 0) return ret;
  // A busy lock makes this return -ERESTARTNOINTR, and the write is then restarted.
  ret = lock_device_hotplug_sysfs();
  if (ret) return ret;
  ret = val ? device_online(dev) : device_offline(dev);
  unlock_device_hotplug();
  return ret < 0 ? ret : static_cast<ssize_t>(count);
}
device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

// ---- Children lists ---------------------------------------------------------------

void klist_children_get(klist_node *n) {
  device_private *p = container_of(n, device_private, knode_parent);
  get_device(p->device_);
}
void klist_children_put(klist_node *n) {
  device_private *p = container_of(n, device_private, knode_parent);
  put_device(p->device_);
}

// Returns null at the end of the list.
device *next_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, device_private, knode_parent)->device_ : nullptr;
}

// ---- Glue directories ----------------------------------------------------------------

struct class_dir {
  // A glue directory: a kobject named after the class, placed under a parent so the class's
  // devices can sit inside it.
  kobject kobj;
  // Tells the glue directory's children which namespace type they use.
  class_ *class_p;
};

// Runs on the last put of a glue directory, whether after a failed add or after cleanup_glue_dir.
void class_dir_release(kobject *kobj) { kfree(container_of(kobj, class_dir, kobj)); }

const kobj_ns_type_operations *class_dir_child_ns_type(kobject *kobj) {
  return container_of(kobj, class_dir, kobj)->class_p->ns_type;
}

}  // namespace

// Device kobjects are freed by device_release, read and written through dev_sysfs_ops, and tagged
// by device_namespace.
const ktype device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};
const ktype class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr, class_dir_child_ns_type, nullptr};

// The "virtual" directory is made once under the devices kset. If that creation fails, this
// returns null, and the next call tries again.
kobject *virtual_device_parent(device *) {
  if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
  return virtual_dir;
}

namespace {

// Chooses the sysfs directory for dev. Class devices go to a class-named glue directory under the
// parent, or under "virtual" when there is no parent. They go straight under a classed parent when
// their class has no ns_type. The flat block layout has its own rules. Other devices go under the
// parent, or else the bus's dev_root. A glue directory comes back holding a reference, and the
// caller drops it with cleanup_glue_dir.
kobject *get_device_parent(device *dev, device *parent) {
  if (dev->class_p) {
    // Flat block layout: under a block parent's own directory, otherwise directly in the block
    // class directory.
    if (sysfs_deprecated && dev->class_p == block_class_p) {
      if (parent && parent->class_p == block_class_p) return &parent->kobj;
      return &block_class_p->p->subsys.kobj;
    }
    kobject *parent_kobj;
    if (parent == nullptr)
      parent_kobj = virtual_device_parent(dev);
    else if (parent->class_p && !dev->class_p->ns_type)
      return &parent->kobj;
    else
      parent_kobj = &parent->kobj;
    if (!parent_kobj) return nullptr;

    mutex_lock(&gdp_mutex);
    kset *glue = &dev->class_p->p->glue_dirs;
    kobject *kobj = nullptr;
    spin_lock(&glue->list_lock);
    // A match needs the same parent kobject. For example, a second "tty" device under the same
    // parent reuses the first one's glue directory and takes one more reference on it.
    for (kobject *k : list_entries(&glue->list, kobject, entry)) {
      if (k->parent == parent_kobj) {
        kobj = kobject_get(k);
        break;
      }
    }
    spin_unlock(&glue->list_lock);
    if (kobj) {
      mutex_unlock(&gdp_mutex);
      return kobj;
    }
    // No glue directory exists yet for this class and parent, so a new one is created.
    auto *dir = static_cast<class_dir *>(kzalloc(sizeof(class_dir), GFP_KERNEL));
    if (!dir) {
      mutex_unlock(&gdp_mutex);
      return nullptr;
    }
    dir->class_p = dev->class_p;
    kobject_init(&dir->kobj, &class_dir_ktype);
    // The kset is set before kobject_add, so the new directory joins glue_dirs. The lookup above
    // and cleanup_glue_dir both depend on that membership.
    dir->kobj.kset = glue;
    if (kobject_add(&dir->kobj, parent_kobj, "%s", dev->class_p->name)) {
      // The put frees the directory through class_dir_release.
      kobject_put(&dir->kobj);
      mutex_unlock(&gdp_mutex);
      return nullptr;
    }
    mutex_unlock(&gdp_mutex);
    // Returned with the reference from kobject_init, which now belongs to the device.
    return &dir->kobj;
  }
  if (parent) return &parent->kobj;
  // A device with neither class nor parent goes under its bus's dev_root if the bus has one.
  // Otherwise it returns null, and the kobject keeps whatever parent it already had.
  if (dev->bus && dev->bus->dev_root) return &dev->bus->dev_root->kobj;
  return nullptr;
}

// Drops the reference a device held on the glue directory it left.
void cleanup_glue_dir(device *dev, kobject *glue_dir) {
  // Only a kobject from this class's glue_dirs kset is put here. A parent device's directory or
  // the virtual directory comes from get_device_parent without an extra reference, so it is
  // skipped.
  if (!glue_dir || !dev->class_p || glue_dir->kset != &dev->class_p->p->glue_dirs) return;
  // The put happens under the same mutex that get_device_parent holds while it searches and
  // creates.
  mutex_lock(&gdp_mutex);
  kobject_put(glue_dir);
  mutex_unlock(&gdp_mutex);
}

bool is_partition(const device *dev) { return part_type_p && dev->type == part_type_p; }

// Creates up to three links: "subsystem" from the device to its class, "device" to the parent (not
// for partitions), and a link named after the device inside the class directory (not in the flat
// block layout). A failure removes the links already made, in reverse order.
int device_add_class_symlinks(device *dev) {
  if (!dev->class_p) return 0;
  int error = sysfs_create_link(&dev->kobj, &dev->class_p->p->subsys.kobj, "subsystem");
  if (error) return error;
  if (dev->parent && !is_partition(dev)) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error) goto out_subsys;
  }
  if (sysfs_deprecated && dev->class_p == block_class_p) return 0;
  error = sysfs_create_link(&dev->class_p->p->subsys.kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_device;
  return 0;
out_device:
  sysfs_remove_link(&dev->kobj, "device");
out_subsys:
  sysfs_remove_link(&dev->kobj, "subsystem");
  return error;
}

// Removes the links made by device_add_class_symlinks, under the same conditions.
void device_remove_class_symlinks(device *dev) {
  if (!dev->class_p) return;
  if (dev->parent && !is_partition(dev)) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  if (sysfs_deprecated && dev->class_p == block_class_p) return;
  sysfs_delete_link(&dev->class_p->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Adds the class groups, then the type groups, then the device's own groups. The "online" file
// comes last, only when the bus has both online and offline and offline is not disabled. A failure
// removes the groups already added, newest first.
int device_add_attrs(device *dev) {
  class_ *cls = dev->class_p;
  const device_type *type = dev->type;
  int error;
  if (cls) {
    error = device_add_groups(dev, cls->dev_groups);
    if (error) return error;
  }
  if (type) {
    error = device_add_groups(dev, type->groups);
    if (error) goto err_remove_class_groups;
  }
  error = device_add_groups(dev, dev->groups);
  if (error) goto err_remove_type_groups;
  if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
    error = device_create_file(dev, &dev_attr_online);
    if (error) goto err_remove_dev_groups;
  }
  return 0;
err_remove_dev_groups:
  device_remove_groups(dev, dev->groups);
err_remove_type_groups:
  if (type) device_remove_groups(dev, type->groups);
err_remove_class_groups:
  if (cls) device_remove_groups(dev, cls->dev_groups);
  return error;
}

// Removes the files and groups in the reverse of the order device_add_attrs adds them.
void device_remove_attrs(device *dev) {
  device_remove_file(dev, &dev_attr_online);
  device_remove_groups(dev, dev->groups);
  if (dev->type) device_remove_groups(dev, dev->type->groups);
  if (dev->class_p) device_remove_groups(dev, dev->class_p->dev_groups);
}

// A class device uses its class's dev_kobj, which may be null. A device without a class uses
// /sys/dev/char.
kobject *device_to_dev_kobj(device *dev) {
  return dev->class_p ? dev->class_p->dev_kobj : sysfs_dev_char_kobj;
}

// Writes "major:minor" with no newline, for example "8:1".
void format_dev_t(char *buf, dev_t devt) { sprintf(buf, "%u:%u", MAJOR(devt), MINOR(devt)); }

// Makes the link named "major:minor" in the chosen directory, pointing at the device. With no
// directory, nothing is made and 0 is returned.
int device_create_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj) return 0;
  char devt_str[15];
  format_dev_t(devt_str, dev->devt);
  return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj) return;
  char devt_str[15];
  format_dev_t(devt_str, dev->devt);
  sysfs_remove_link(kobj, devt_str);
}

}  // namespace

// ---- Life cycle --------------------------------------------------------------------

void device_initialize(device *dev) {
  // The kset is set before the kobject is added, so device_add's kobject_add places the device in
  // devices_kset, and device_uevent_ops applies to it.
  dev->kobj.kset = devices_kset;
  kobject_init(&dev->kobj, &device_ktype);
  list_init(&dev->dma_pools);
  __mutex_init(&dev->mutex_, "&dev->mutex", nullptr);
  spin_lock_init(&dev->devres_lock);
  list_init(&dev->devres_head);
  // early_init guards these fields, so a device whose power fields were set up earlier keeps its
  // qos pointer and lock.
  if (!dev->power.early_init) {
    dev->power.qos = nullptr;
    spin_lock_init(&dev->power.lock);
    dev->power.early_init = true;
  }
  device_pm_sleep_init(dev);
  pm_runtime_init(dev);
  list_init(&dev->links.suppliers);
  list_init(&dev->links.consumers);
  dev->links.status = DL_DEV_NO_DRIVER;
}

// The private data starts zeroed and points back to the device. Its children klist uses the get
// and put hooks, so iteration holds a reference on each child. Allocation failure gives -ENOMEM.
int device_private_init(device *dev) {
  dev->p = static_cast<device_private *>(kzalloc(sizeof(device_private), GFP_KERNEL));
  if (!dev->p) return -ENOMEM;
  dev->p->device_ = dev;
  klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
  list_init(&dev->p->deferred_probe);
  return 0;
}

// Names the device, places it in sysfs, adds its files, links and bus membership, registers it for
// power management, and creates its dev entries and node. It then notifies the bus, sends
// KOBJ_ADD, probes for a driver, and joins the parent's and the class's lists. Each error label
// undoes only the steps finished before the failing one, in reverse order.
int device_add(device *dev) {
  int error = -EINVAL;
  kobject *kobj;
  device *parent;
  class_interface *intf;

  // The extra reference keeps dev alive for the whole call. It is dropped on both the success and
  // the error path.
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  if (!dev->p) {
    error = device_private_init(dev);
    if (error) goto done;
  }
  // init_name is used once and cleared either way, so later naming follows dev_name.
  if (dev->init_name) {
    error = dev_set_name(dev, "%s", dev->init_name);
    dev->init_name = nullptr;
    if (error) goto name_error;
  }
  // The fallback is bus prefix plus id. For example, dev_name "serial" with id 3 gives "serial3".
  if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
    error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (error) goto name_error;
  }
  if (!dev_name(dev)) {
    error = -EINVAL;
    goto name_error;
  }

  // This parent reference is kept on success and is dropped in device_del.
  parent = get_device(dev->parent);
  kobj = get_device_parent(dev, parent);
  if (kobj) dev->kobj.parent = kobj;

  // The name was already set, so no format is passed.
  error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
  if (error) {
    // The device kobject was never added, so only the glue reference needs to be dropped.
    cleanup_glue_dir(dev, kobj);
    goto parent_error;
  }
  error = device_create_file(dev, &dev_attr_uevent);
  if (error) goto attr_error;
  error = device_add_class_symlinks(dev);
  if (error) goto symlink_error;
  error = device_add_attrs(dev);
  if (error) goto attrs_error;
  error = bus_add_device(dev);
  if (error) goto bus_error;
  error = dpm_sysfs_add(dev);
  if (error) goto dpm_error;
  device_pm_add(dev);

  // A device with a zero major gets no "dev" file, no /sys/dev link and no devtmpfs node.
  if (MAJOR(dev->devt)) {
    error = device_create_file(dev, &dev_attr_dev);
    if (error) goto devattr_error;
    error = device_create_sys_dev_entry(dev);
    if (error) goto devtattr_error;
    devtmpfs_create_node(dev);
  }
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);
  // KOBJ_ADD is sent only after every file and link exists, so anything reacting to the event
  // finds them.
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  bus_probe_device(dev);
  // The device joins the parent's children list only after probing, which is the list that
  // device_for_each_child and device_check_offline walk.
  if (parent) klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
  if (dev->class_p) {
    // The class mutex covers both joining the class list and the add_dev call of each registered
    // interface.
    mutex_lock(&dev->class_p->p->mutex_);
    klist_add_tail(&dev->knode_class, &dev->class_p->p->klist_devices);
    for (class_interface *i : list_entries(&dev->class_p->p->interfaces, class_interface, node)) {
      intf = i;
      if (intf->add_dev) intf->add_dev(dev, intf);
    }
    mutex_unlock(&dev->class_p->p->mutex_);
  }
  put_device(dev);
  return 0;

devtattr_error:
  device_remove_file(dev, &dev_attr_dev);
devattr_error:
  device_pm_remove(dev);
  dpm_sysfs_remove(dev);
dpm_error:
  bus_remove_device(dev);
bus_error:
  device_remove_attrs(dev);
attrs_error:
  device_remove_class_symlinks(dev);
symlink_error:
  device_remove_file(dev, &dev_attr_uevent);
attr_error:
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, kobj);
parent_error:
  put_device(parent);
name_error:
  // The private data is freed and cleared, so a later device_add allocates it afresh.
  kfree(dev->p);
  dev->p = nullptr;
done:
  put_device(dev);
  return error;
}

// On failure the caller still holds the reference from initialization and must drop it with
// put_device, as __root_device_register does.
int device_register(device *dev) {
  device_initialize(dev);
  return device_add(dev);
}

// Undoes device_add. The bus hears BUS_NOTIFY_DEL_DEVICE first and BUS_NOTIFY_REMOVED_DEVICE after
// the files are gone, and KOBJ_REMOVE is sent while the kobject is still in sysfs.
void device_del(device *dev) {
  device *parent = dev->parent;
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
  device_links_purge(dev);
  dpm_sysfs_remove(dev);
  if (parent) klist_del(&dev->p->knode_parent);
  if (MAJOR(dev->devt)) {
    devtmpfs_delete_node(dev);
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->class_p) {
    device_remove_class_symlinks(dev);
    mutex_lock(&dev->class_p->p->mutex_);
    for (class_interface *intf : list_entries(&dev->class_p->p->interfaces, class_interface, node))
      if (intf->remove_dev) intf->remove_dev(dev, intf);
    klist_del(&dev->knode_class);
    mutex_unlock(&dev->class_p->p->mutex_);
  }
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  device_pm_remove(dev);
  driver_deferred_probe_del(dev);
  device_remove_properties(dev);
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  // The glue directory, if any, is the parent kobject. It is held across kobject_del, so
  // cleanup_glue_dir can still test it and drop the device's reference.
  kobject *glue_dir = dev->kobj.parent;
  kobject_get(glue_dir);  // kobject_del drops the directory's own reference
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, glue_dir);
  kobject_put(glue_dir);
  // Drops the parent reference taken in device_add.
  put_device(parent);
}

// After the device is removed, the registration reference is dropped. If it was the last one,
// device_release runs.
void device_unregister(device *dev) {
  device_del(dev);
  put_device(dev);
}

// ---- Children --------------------------------------------------------------------------

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  // A device that was never added has no private data and so no children. The result is then 0.
  if (!parent->p) return 0;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  int error = 0;
  device *child;
  while (!error && (child = next_device(&i))) error = fn(child, data);
  klist_iter_exit(&i);
  return error;
}

// The first pass counts the children. The second pass holds a reference on at most that many, so
// children added between the passes are skipped. fn then runs from the last child to the first.
// For example, with children A, B and C, fn sees C, B, A. If B fails, A is never visited but is
// still put.
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  if (!parent->p) return 0;
  // Collect the children first (with references), then visit them from
  // the last to the first.
  int n = 0;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  while (next_device(&i)) n++;
  klist_iter_exit(&i);
  if (!n) return 0;
  auto **list = static_cast<device **>(kcalloc(static_cast<size_t>(n), sizeof(device *), GFP_KERNEL));
  if (!list) return -ENOMEM;
  int got = 0;
  device *child;
  klist_iter_init(&parent->p->klist_children, &i);
  while (got < n && (child = next_device(&i))) list[got++] = get_device(child);
  klist_iter_exit(&i);
  int error = 0;
  for (int k = got - 1; k >= 0; k--) {
    // After an error, the remaining entries only have their references dropped.
    if (!error) error = fn(list[k], data);
    put_device(list[k]);
  }
  kfree(list);
  return error;
}

// Returns the first child that match accepts, with an extra reference the caller must drop with
// put_device. It returns null when there is no match, no parent, or no private data.
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data)) {
  if (!parent || !parent->p) return nullptr;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  device *child;
  while ((child = next_device(&i)))
    if (match(child, data) && get_device(child)) break;
  klist_iter_exit(&i);
  return child;
}

// ---- Files and groups ----------------------------------------------------------------------

int device_create_file(device *dev, const device_attribute *attr) {
  // A null device makes this return 0 and create nothing. The mode checks only warn. For example,
  // 0644 without store warns, because 0200 is a write bit, and the file is still created.
  if (!dev) return 0;
  if ((attr->attr.mode & 0222) && !attr->store)
    __warn_printf("drivers/base/core", 0, __builtin_return_address(0), "Attribute %s: write permission without 'store'\n",
                  attr->attr.name);
  if ((attr->attr.mode & 0444) && !attr->show)
    __warn_printf("drivers/base/core", 0, __builtin_return_address(0), "Attribute %s: read permission without 'show'\n",
                  attr->attr.name);
  return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attribute *attr) {
  if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

// Returns whether this call removed the file. A null device gives false.
bool device_remove_file_self(device *dev, const device_attribute *attr) {
  return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

// A null device here gives -EINVAL, unlike device_create_file, which returns 0.
int device_create_bin_file(device *dev, const bin_attr *attr) {
  return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const bin_attr *attr) {
  if (dev) sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group **groups) {
  return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device *dev, const attribute_group **groups) { sysfs_remove_groups(&dev->kobj, groups); }

// The type's devnode hook is tried first, then the class's, which can set only the mode. After
// those, the device name is used with each '!' turned into '/'. For example, "input!event0"
// becomes "input/event0" in a new buffer left in *tmp for the caller to kfree. A name with no '!'
// is returned as is, with *tmp null.
const char *device_get_devnode(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp) {
  *tmp = nullptr;
  if (dev->type && dev->type->devnode) {
    *tmp = dev->type->devnode(dev, mode, uid, gid);
    if (*tmp) return *tmp;
  }
  if (dev->class_p && dev->class_p->devnode) {
    *tmp = dev->class_p->devnode(dev, mode);
    if (*tmp) return *tmp;
  }
  if (!strchr(dev_name(dev), '!')) return dev_name(dev);
  char *s = kstrdup(dev_name(dev), GFP_KERNEL);
  // Returns null if the copy cannot be allocated, and dev_uevent then adds no DEVNAME.
  if (!s) return nullptr;
  for (char *c = s; *c; c++)
    if (*c == '!') *c = '/';
  *tmp = s;
  return s;
}

// Moves dev to the tail of devices_kset, where device_shutdown starts. This does nothing before
// devices_init.
void devices_kset_move_last(device *dev) {
  if (!devices_kset) return;
  spin_lock(&devices_kset->list_lock);
  list_del_init(&dev->kobj.entry);
  list_add_tail(&dev->kobj.entry, &devices_kset->list);
  spin_unlock(&devices_kset->list_lock);
}

namespace {

// Puts deva right after devb, nearer the tail, so deva is shut down before devb.
void devices_kset_move_after(device *deva, device *devb) {
  spin_lock(&devices_kset->list_lock);
  list_move(&deva->kobj.entry, &devb->kobj.entry);
  spin_unlock(&devices_kset->list_lock);
}

// Puts deva right before devb, so devb is shut down first.
void devices_kset_move_before(device *deva, device *devb) {
  spin_lock(&devices_kset->list_lock);
  list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
  spin_unlock(&devices_kset->list_lock);
}

}  // namespace

// ---- Firmware nodes -------------------------------------------------------------------------

namespace {
// This error-pointer value is stored in a secondary node's own secondary field. fwnode_is_primary
// then treats that node as not primary. A null secondary still counts as primary.
fwnode *const FWNODE_SECONDARY_MARK = reinterpret_cast<fwnode *>(static_cast<intptr_t>(-ENODEV));
bool fwnode_is_primary(const fwnode *fw) { return fw && !IS_ERR(fw->secondary); }
}  // namespace

// With fw given, any secondary node is kept behind it. A primary's secondary is carried over, and
// a bare secondary (marked) becomes fw's secondary. With fw null, only the primary is dropped,
// leaving the secondary or null.
void set_primary_fwnode(device *dev, fwnode *fw) {
  if (fw) {
    fwnode *fn = dev->fwnode_;
    if (fwnode_is_primary(fn)) fn = fn->secondary;
    if (fn) {
      // Warns if fw already has a secondary, then overwrites it.
      WARN_ON(fw->secondary);
      fw->secondary = fn;
    }
    dev->fwnode_ = fw;
  } else {
    dev->fwnode_ = fwnode_is_primary(dev->fwnode_) ? dev->fwnode_->secondary : nullptr;
  }
}

// fw is marked as a secondary. It is attached behind the device's primary if there is one, and
// otherwise becomes the device's node. A null fw clears the primary's secondary or the node
// itself.
void set_secondary_fwnode(device *dev, fwnode *fw) {
  if (fw) fw->secondary = FWNODE_SECONDARY_MARK;
  if (fwnode_is_primary(dev->fwnode_))
    dev->fwnode_->secondary = fw;
  else
    dev->fwnode_ = fw;
}

// ---- Class devices and root devices -----------------------------------------------------

namespace {

// Frees the device that device_create_groups_vargs allocated.
void device_create_release(device *dev) { kfree(dev); }

// Returns an error pointer, never null: -ENODEV for a null or error class, -ENOMEM, or the naming
// or add error. On failure, put_device runs device_create_release, which frees the device.
device *device_create_groups_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                   const attribute_group **groups, const char *fmt, va_list args) {
  if (!cls || IS_ERR(cls)) return ERR_PTR<device>(-ENODEV);
  auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  int retval;
  if (!dev) return ERR_PTR<device>(-ENOMEM);
  device_initialize(dev);
  dev->devt = devt;
  dev->class_p = cls;
  dev->parent = parent;
  dev->groups = groups;
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  // The name is set before device_add, so the init_name and bus-id fallbacks do not apply.
  retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
  if (retval) goto error;
  retval = device_add(dev);
  if (retval) goto error;
  return dev;
error:
  put_device(dev);
  return ERR_PTR<device>(retval);
}

}  // namespace

device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
                            va_list args) {
  return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
  va_end(vargs);
  return dev;
}

device *device_create_with_groups(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
  va_end(vargs);
  return dev;
}

namespace {
int match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }
}  // namespace

// Finds a device of the class whose devt matches. A miss does nothing. On a hit, one reference is
// dropped here before device_unregister drops another.
void device_destroy(class_ *cls, dev_t devt) {
  device *dev = class_find_device(cls, nullptr, &devt, match_devt);
  if (dev) {
    put_device(dev);
    device_unregister(dev);
  }
}

namespace {
void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }
}  // namespace

// Returns an error pointer on failure. After a naming failure the device was never initialized, so
// it is freed with kfree. After a failed device_register, put_device frees it through
// root_device_release.
device *__root_device_register(const char *name, module *owner) {
  auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
  if (!root) return ERR_PTR<device>(-ENOMEM);
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    kfree(root);
    return ERR_PTR<device>(err);
  }
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    put_device(&root->dev);
    return ERR_PTR<device>(err);
  }
  // No module has a directory here: an owner gets no "module" link.
  root->owner = owner;
  return &root->dev;
}

// Removes any "module" link when an owner is recorded, then unregisters the device.
void root_device_unregister(device *dev) {
  root_device *root = container_of(dev, root_device, dev);
  if (root->owner) sysfs_remove_link(&root->dev.kobj, "module");
  device_unregister(dev);
}

// ---- Rename and move --------------------------------------------------------------------

int device_rename(device *dev, const char *new_name) {
  // Renames the class directory's link first, inside the device's namespace, and then the device
  // itself. For example, "ttyS0" to "ttyS9" renames the class link, then the directory. If the
  // link rename fails, the device keeps its old name.
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error = 0;
  // The old name is copied because the rename replaces the string that dev_name returns, and the
  // class link is found by the old name.
  char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!old_device_name) {
    error = -ENOMEM;
    goto out;
  }
  if (dev->class_p) {
    error = sysfs_rename_link_ns(&dev->class_p->p->subsys.kobj, &dev->kobj, old_device_name, new_name,
                                 kobject_namespace(&dev->kobj));
    if (error) goto out;
  }
  error = kobject_rename(&dev->kobj, new_name);
out:
  put_device(dev);
  kfree(old_device_name);
  return error;
}

// The power-management lock is held for the whole move. On success the device keeps the reference
// on new_parent, and the old parent's reference is dropped. If the "device" link to the new parent
// cannot be created, the old directory, parent, child list and link are restored.
int device_move(device *dev, device *new_parent, dpm_order order) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error;
  device *old_parent;
  kobject *new_parent_kobj;
  device_pm_lock();
  new_parent = get_device(new_parent);
  new_parent_kobj = get_device_parent(dev, new_parent);
  // If the move fails, nothing has changed yet except the new directory reference and the new
  // parent reference, and both are dropped.
  error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    cleanup_glue_dir(dev, new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  old_parent = dev->parent;
  dev->parent = new_parent;
  // The device leaves the old parent's children list and joins the new one, so iteration follows
  // the move.
  if (old_parent) klist_del(&dev->p->knode_parent);
  if (new_parent) klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
  if (dev->class_p) {
    if (old_parent) sysfs_remove_link(&dev->kobj, "device");
    if (new_parent) {
      error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
      if (error) {
        if (old_parent) sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
        // Back where it was: the old parent's directory, or where a
        // parentless device lives.
        kobject_move(&dev->kobj, get_device_parent(dev, old_parent));
        if (new_parent) klist_del(&dev->p->knode_parent);
        dev->parent = old_parent;
        if (old_parent) klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
      }
    }
  }
  // Reorders devices_kset, and therefore shutdown order, to match the new parent: the device goes
  // right after the parent, the parent goes right before the device, or the device goes to the end
  // of both the PM list and the kset.
  switch (order) {
    case DPM_ORDER_NONE:
      break;
    case DPM_ORDER_DEV_AFTER_PARENT:
      if (new_parent) devices_kset_move_after(dev, new_parent);
      break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
      if (new_parent) devices_kset_move_before(new_parent, dev);
      break;
    case DPM_ORDER_DEV_LAST:
      device_pm_move_last(dev);
      devices_kset_move_last(dev);
      break;
  }
  put_device(old_parent);
out:
  device_pm_unlock();
  put_device(dev);
  return error;
}

// ---- Online and offline -------------------------------------------------------------------

namespace {

// Offline is supported only when the bus provides both an offline and an online hook.
bool device_supports_offline(device *dev) { return dev->bus && dev->bus->offline && dev->bus->online; }

// Depth-first over the whole subtree. It returns -EBUSY when any descendant that supports offline
// is still online. Descendants without support never block.
int device_check_offline(device *dev, void *) {
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

}  // namespace

// Returns -EPERM when offline is disabled, and -EBUSY when a descendant is still online. It
// returns 1 if the device is already offline, 0 on success or when offline is unsupported, and
// otherwise the bus hook's error.
int device_offline(device *dev) {
  if (dev->offline_disabled) return -EPERM;
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = 1;
    } else {
      ret = dev->bus->offline(dev);
      if (!ret) {
        // The KOBJ_OFFLINE event and the flag change both happen under the device lock, after the
        // bus hook succeeds.
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        dev->offline = true;
      }
    }
  }
  device_unlock(dev);
  return ret;
}

// Unlike device_offline, this does not look at children. It returns 1 if the device is already
// online, 0 when offline is unsupported, and otherwise the bus hook's result.
int device_online(device *dev) {
  int ret = 0;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = dev->bus->online(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        dev->offline = false;
      }
    } else {
      ret = 1;
    }
  }
  device_unlock(dev);
  return ret;
}

// ---- Shutdown --------------------------------------------------------------------------------

void device_shutdown() {
  // Nothing is shut down before devices_init has run.
  if (!devices_kset) return;
  spin_lock(&devices_kset->list_lock);
  // From the end of the list: children were added after their parents and
  // probed devices were moved to the end, so they go down first.
  while (!list_empty(&devices_kset->list)) {
    // The device at the tail of the list is taken first.
    device *dev = kobj_to_dev(list_entry(devices_kset->list.prev, kobject, entry));
    device *parent = get_device(dev->parent);
    get_device(dev);
    // Taking the device off the list makes the loop reach an end, and each device is handled once.
    list_del_init(&dev->kobj.entry);
    // The spinlock is dropped because device_lock and the shutdown hooks may sleep.
    spin_unlock(&devices_kset->list_lock);

    // The parent is locked before the child and released after it.
    if (parent) device_lock(parent);
    device_lock(dev);
    // Holds a runtime PM usage count without resuming, then waits for any runtime PM work in
    // progress before the hook runs.
    pm_runtime_get_noresume(dev);
    pm_runtime_barrier(dev);
    // A bus shutdown hook takes precedence. The driver's hook runs only when the bus has none.
    if (dev->bus && dev->bus->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->bus->shutdown(dev);
    } else if (dev->driver && dev->driver->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->driver->shutdown(dev);
    }
    device_unlock(dev);
    if (parent) device_unlock(parent);
    // Drops the two references taken when the device was removed from the list.
    put_device(dev);
    put_device(parent);

    spin_lock(&devices_kset->list_lock);
  }
  spin_unlock(&devices_kset->list_lock);
}

// ---- Variable attributes ---------------------------------------------------------------------

namespace {
// Works only on a device_attribute embedded in a dev_ext_attribute, whose var points to the value
// being read or written.
dev_ext_attribute *to_ext_attr(device_attribute *a) { return container_of(a, dev_ext_attribute, attr); }

// Base-detecting parse of a whole number; -EINVAL without digits.
int parse_long(const char *buf, long *out) {
  char *end;
  long v = simple_strtol(buf, &end, 0);
  // No digits consumed means no number. Base 0 detects the prefix: "0x1f" gives 31, "010" gives 8,
  // and "12abc" gives 12.
  if (end == buf) return -EINVAL;
  *out = v;
  return 0;
}
}  // namespace

// Prints in hex with no prefix. For example, storing "255" reads back as "ff\n".
ssize_t device_show_ulong(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long *>(to_ext_attr(attr)->var));
}

// Parses with base detection. Only text with no digits at all is rejected, and the whole write
// size is reported.
ssize_t device_store_ulong(device *, device_attribute *attr, const char *buf, size_t size) {
  char *end;
  unsigned long v = simple_strtoul(buf, &end, 0);
  if (end == buf) return -EINVAL;
  *static_cast<unsigned long *>(to_ext_attr(attr)->var) = v;
  return static_cast<ssize_t>(size);
}

ssize_t device_show_int(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int *>(to_ext_attr(attr)->var));
}

// Parsed as a long, then stored in the int that var points to. For example, "-5" stores -5.
ssize_t device_store_int(device *, device_attribute *attr, const char *buf, size_t size) {
  long v;
  if (parse_long(buf, &v)) return -EINVAL;
  *static_cast<int *>(to_ext_attr(attr)->var) = static_cast<int>(v);
  return static_cast<ssize_t>(size);
}

// Prints 0 or 1.
ssize_t device_show_bool(device *, device_attribute *attr, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool *>(to_ext_attr(attr)->var));
}

// kstrtobool writes straight into the variable only when it succeeds. On failure the variable is
// left as it was and -EINVAL is returned.
ssize_t device_store_bool(device *, device_attribute *attr, const char *buf, size_t size) {
  if (kstrtobool(buf, static_cast<bool *>(to_ext_attr(attr)->var)) < 0) return -EINVAL;
  return static_cast<ssize_t>(size);
}

// ---- Messages ------------------------------------------------------------------------------

namespace {

// The log dictionary of a device: SUBSYSTEM and DEVICE.
size_t create_syslog_header(const device *dev, char *hdr, size_t hdrlen) {
  // The class name is preferred over the bus name. A device with neither gets no header.
  const char *subsys;
  if (dev->class_p)
    subsys = dev->class_p->name;
  else if (dev->bus)
    subsys = dev->bus->name;
  else
    return 0;
  int pos = snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
  if (pos >= static_cast<int>(hdrlen)) goto overflow;
  // For example, class "block" with devt 8:1 gives "SUBSYSTEM=block", a NUL, then "DEVICE=b8:1".
  // pos is 15, then 16, then 27, and the final NUL is not counted. 'b' is used only for the name
  // "block"; everything else gets 'c'.
  if (MAJOR(dev->devt)) {
    char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
    // The increment steps past the NUL that snprintf wrote, so the two entries are separated by
    // that NUL.
    pos++;
    pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
  } else {
    // Network interfaces are not built: no "n<index>" form yet.
    pos++;
    // Devices without a major number are keyed by subsystem and name. For example, bus "platform"
    // and name "foo" give "DEVICE=+platform:foo".
    pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
  }
  // If either entry did not fit, a warning is logged and 0 is returned, so the message is sent
  // with no header.
  if (pos >= static_cast<int>(hdrlen)) goto overflow;
  return static_cast<size_t>(pos);
overflow:
  printk(KERN_WARNING "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
  return 0;
}

// level[1] is the digit after the level's leading marker, so its value minus '0' is the numeric
// level passed on. The text is prefixed with the driver string and the device name, or with "(NULL
// device *)" when there is no device.
void __dev_printk(const char *level, const device *dev, const char *fmt, va_list args) {
  va_format vaf = {fmt, &args};
  if (dev)
    dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
  else
    printk("%s(NULL device *): %pV", level, &vaf);
}

}  // namespace

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args) {
  char hdr[128];
  size_t hdrlen = 0;
  // The header is built in a 128-byte buffer. A length of 0, because there is no device or because
  // of overflow, passes no header at all.
  if (dev) hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
  return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = dev_vprintk_emit(level, dev, fmt, args);
  va_end(args);
  return r;
}

void dev_printk(const char *level, const device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __dev_printk(level, dev, fmt, args);
  va_end(args);
}

// Each generated function passes its fixed level to __dev_printk.
#define DEFINE_DEV_PRINTK(func, kern_level)               \
  void func(const device *dev, const char *fmt, ...) {    \
    va_list args;                                         \
    va_start(args, fmt);                                  \
    __dev_printk(kern_level, dev, fmt, args);             \
    va_end(args);                                         \
  }

DEFINE_DEV_PRINTK(dev_emerg, KERN_EMERG)
DEFINE_DEV_PRINTK(dev_alert, KERN_ALERT)
DEFINE_DEV_PRINTK(dev_crit, KERN_CRIT)
DEFINE_DEV_PRINTK(dev_err, KERN_ERR)
DEFINE_DEV_PRINTK(dev_warn, KERN_WARNING)
DEFINE_DEV_PRINTK(dev_notice, KERN_NOTICE)
DEFINE_DEV_PRINTK(_dev_info, KERN_INFO)

// ---- Start-up ---------------------------------------------------------------------------------

int devices_init() {
  // Creates the devices kset with device_uevent_ops, then "dev" with "block" and "char" under it.
  // A failure undoes the earlier steps in reverse, clears those globals, and returns -ENOMEM.
  devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
  if (!devices_kset) return -ENOMEM;
  dev_kobj = kobject_create_and_add("dev", nullptr);
  if (!dev_kobj) goto dev_kobj_err;
  sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
  if (!sysfs_dev_block_kobj) goto block_kobj_err;
  sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
  if (!sysfs_dev_char_kobj) goto char_kobj_err;
  return 0;
char_kobj_err:
  kobject_put(sysfs_dev_block_kobj);
  sysfs_dev_block_kobj = nullptr;
block_kobj_err:
  kobject_put(dev_kobj);
  dev_kobj = nullptr;
dev_kobj_err:
  kset_unregister(devices_kset);
  devices_kset = nullptr;
  return -ENOMEM;
}

// Drops the virtual directory, the dev directories and the devices kset. It clears every global
// and resets sysfs_deprecated, so the next devices_init and virtual_device_parent start over.
void devices_reset_for_test() {
  if (virtual_dir) kobject_put(virtual_dir);
  virtual_dir = nullptr;
  kobject_put(sysfs_dev_char_kobj);
  kobject_put(sysfs_dev_block_kobj);
  kobject_put(dev_kobj);
  if (devices_kset) kset_unregister(devices_kset);
  devices_kset = nullptr;
  dev_kobj = sysfs_dev_block_kobj = sysfs_dev_char_kobj = nullptr;
  sysfs_deprecated = 0;
}

}  // namespace varnu
