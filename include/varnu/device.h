// The driver model: devices, buses, drivers and classes.  A device is a
// kobject under /sys/devices; a bus groups devices and the drivers that
// can handle them and binds the two; a class groups devices by what they
// do for user space.  Registration is device_initialize + device_add,
// removal device_del + the last put_device.
#pragma once

#include <varnu/compiler.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/fwnode.h>
#include <varnu/klist.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/stdarg.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

// Forward declarations let the records below hold pointers to these types without their
// definitions. module in particular is only ever passed or stored by pointer here.
struct module;
struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct bus_type;
struct class_;
struct subsys_record;
struct dev_pm_ops;
struct dev_pm_domain;
struct device_link;
struct kobj_uevent_env;

using pm_message_t = int;

// ---- Devices ---------------------------------------------------------------

struct device_type {
  // A device_type is a shared description: device::type is a pointer to const, so several devices
  // can point at one record holding the name, groups, uevent, devnode, release and pm hooks.
  const char *name;
  const attribute_group **groups;
  int (*uevent)(device *dev, kobj_uevent_env *env);
  // devnode gets pointers to a mode, a user id and a group id besides the device, so the callback
  // can set them along with the name it returns. device_get_devnode below takes the same three
  // pointers plus a tmp slot.
  char *(*devnode)(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
  void (*release)(device *dev);
  const dev_pm_ops *pm;
};

// Both callbacks receive the attribute record itself, so one show or store routine can serve
// several attributes and tell them apart by that pointer.
struct device_attribute {
  attribute attr;
  ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
  ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

// A device attribute that points at a variable (device_show_int ...).
struct dev_ext_attribute {
  // attr is the first member of this record, so a device_attribute pointer taken from a
  // dev_ext_attribute has the same address as the enclosing record. That lets a shared show or
  // store routine get from the attribute it is handed to var.
  device_attribute attr;
  void *var;
};

// Link states of a device (kept by the device-link operations).
enum dl_dev_state : int { DL_DEV_NO_DRIVER = 0, DL_DEV_PROBING, DL_DEV_DRIVER_BOUND, DL_DEV_UNBINDING };

// status is a plain int. The dl_dev_state values above (0 to 3) fit it, and 0 is DL_DEV_NO_DRIVER.
struct dev_links_info {
  list_link suppliers;
  list_link consumers;
  int status;
};

// The power-management part of a device: what the device core itself sets.
struct dev_pm_info {
  bool early_init;
  spinlock lock;
  void *qos;
  bool in_dpm_list;
};

struct device {
  device *parent;
  // The private part lives in a separate device_private record, reached only through this pointer.
  // device_private_init, declared below, is the call named for setting it up.
  device_private *p;
  // The kobject is embedded, not pointed to. kobj_to_dev gets back to the device from it by
  // address arithmetic, and device_is_registered reads its state_in_sysfs flag.
  kobject kobj;
  // dev_name returns this string whenever it is non-null and falls back to the kobject's name only
  // when it is null. For example, init_name "uart0" makes dev_name give "uart0" whatever the
  // kobject is called.
  const char *init_name;
  const device_type *type;
  mutex mutex_;  // the device lock
  bus_type *bus;
  device_driver *driver;
  void *platform_data;
  void *driver_data;
  dev_links_info links;
  dev_pm_info power;
  dev_pm_domain *pm_domain;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  list_link dma_pools;
  void *of_node;  // always null here
  fwnode *fwnode_;
  dev_t devt;
  u32 id;
  spinlock devres_lock;
  list_link devres_head;
  klist_node knode_class;
  class_ *class_p;
  const attribute_group **groups;
  void (*release)(device *dev);
  // One-bit bool fields can each hold only true or false. Adjacent bit-fields share one storage
  // unit, so offline_disabled and offline count as one memory location when written from different
  // threads.
  bool offline_disabled : 1;
  bool offline : 1;
};

struct device_private {
  klist klist_children;
  klist_node knode_parent;
  klist_node knode_driver;
  klist_node knode_bus;
  list_link deferred_probe;
  device *device_;
};

struct root_device {
  device dev;
  module *owner;
};

// container_of subtracts the offset of kobj from the pointer, so the argument must be the kobj
// member of a real device. A kobject embedded in any other record yields a pointer that is not a
// device.
inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }
inline const char *dev_name(const device *dev) {
  return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}
// These three are plain field reads and writes with no locking. driver_data and platform_data are
// opaque pointers whose meaning is up to whoever stores them.
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
// The result is true exactly while the embedded kobject's state_in_sysfs flag is set; nothing else
// about the device is consulted.
inline bool device_is_registered(device *dev) { return dev->kobj.state_in_sysfs; }
// The device lock is the mutex_ member. device_trylock passes mutex_trylock's result straight
// through, and each successful lock or trylock is paired with device_unlock.
inline void device_lock(device *dev) { mutex_lock(&dev->mutex_); }
inline int device_trylock(device *dev) { return mutex_trylock(&dev->mutex_); }
inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex_); }

extern kset *devices_kset;
extern kobject *dev_kobj;
extern kobject *sysfs_dev_block_kobj;
extern kobject *sysfs_dev_char_kobj;
extern int sysfs_deprecated;
extern const ktype device_ktype;

void device_initialize(device *dev);
// __printf(n, m) marks argument n as a printf format whose values start at argument m, so the
// compiler can check them against it. An m of 0, as on the _vargs and vprintk forms, means the
// values arrive as a va_list and go unchecked.
__printf(2, 3) int dev_set_name(device *dev, const char *name, ...);
int device_add(device *dev);
int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
int device_private_init(device *dev);

__printf(5, 6) device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...);
__printf(5, 0) device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt,
                                           va_list args);
__printf(6, 7) device *device_create_with_groups(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                                 const attribute_group **groups, const char *fmt, ...);
void device_destroy(class_ *cls, dev_t devt);

device *__root_device_register(const char *name, module *owner);
// Passes a null owner. A caller that needs a module recorded calls __root_device_register
// directly.
inline device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device *root);

int device_rename(device *dev, const char *new_name);
enum dpm_order { DPM_ORDER_NONE, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
int device_move(device *dev, device *new_parent, dpm_order order);

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));

int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
bool device_remove_file_self(device *dev, const device_attribute *attr);
int device_create_bin_file(device *dev, const bin_attr *attr);
void device_remove_bin_file(device *dev, const bin_attr *attr);
int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);
const char *dev_driver_string(const device *dev);
const char *device_get_devnode(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
void devices_kset_move_last(device *dev);
void set_primary_fwnode(device *dev, fwnode *fw);
void set_secondary_fwnode(device *dev, fwnode *fw);
int device_online(device *dev);
int device_offline(device *dev);
void lock_device_hotplug();
void unlock_device_hotplug();
// 0 with the lock held, or -ERESTARTNOINTR after a short sleep.
int lock_device_hotplug_sysfs();
// Shuts every device down for a restart, halt or power-off: children
// before parents, each through its bus's shutdown callback or else its
// driver's.
void device_shutdown();

ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t size);

// ---- Messages ---------------------------------------------------------------

__printf(3, 4) void dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) void dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
// ##__VA_ARGS__ drops the trailing comma when only a format is given, so dev_info(dev, "up")
// expands to _dev_info(dev, "up") with no dangling comma.
#define dev_info(dev, fmt, ...) ::varnu::_dev_info(dev, fmt, ##__VA_ARGS__)
// Debug messages compile away: the arguments are never evaluated, so a side effect written inside
// them does not happen. The do-while(0) keeps the macro a single statement that needs its
// semicolon and fits an unbraced if-else.
#define dev_dbg(dev, fmt, ...) \
  do {                         \
  } while (0)

// ---- Buses and drivers ------------------------------------------------------

// Bus notifier events.
constexpr unsigned long BUS_NOTIFY_ADD_DEVICE = 1;
// The event codes run from 1 to 8 with no gaps or repeats, so 0 never names an event.
constexpr unsigned long BUS_NOTIFY_DEL_DEVICE = 2;
constexpr unsigned long BUS_NOTIFY_REMOVED_DEVICE = 3;
constexpr unsigned long BUS_NOTIFY_BIND_DRIVER = 4;
constexpr unsigned long BUS_NOTIFY_BOUND_DRIVER = 5;
constexpr unsigned long BUS_NOTIFY_UNBIND_DRIVER = 6;
constexpr unsigned long BUS_NOTIFY_UNBOUND_DRIVER = 7;
constexpr unsigned long BUS_NOTIFY_DRIVER_NOT_BOUND = 8;

// The record holds no real data; only its address is handed on, to __class_register and
// __class_create below.
struct lock_class_key {
  char unused;
};

struct bus_type {
  const char *name;
  const char *dev_name;
  device *dev_root;
  device_attribute *dev_attrs;
  const attribute_group **bus_groups;
  const attribute_group **dev_groups;
  const attribute_group **drv_groups;
  int (*match)(device *dev, device_driver *drv);
  int (*uevent)(device *dev, kobj_uevent_env *env);
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*online)(device *dev);
  int (*offline)(device *dev);
  int (*suspend)(device *dev, pm_message_t state);
  int (*resume)(device *dev);
  const dev_pm_ops *pm;
  const void *iommu_ops;
  // Per-bus bookkeeping sits in a separate subsys_record. class_::p uses the same record type, so
  // buses and classes share one layout for their ksets, device and driver lists and notifier
  // chain.
  subsys_record *p;
  lock_class_key lock_key;
};

struct subsys_record {
  kset subsys;
  kset *devices_kset;
  list_link interfaces;
  mutex mutex_;
  kset *drivers_kset;
  klist klist_devices;
  klist klist_drivers;
  blocking_notifier_chain bus_notifier;
  bool drivers_autoprobe : 1;
  bus_type *bus;
  kset glue_dirs;
  class_ *class_p;
};

// PROBE_DEFAULT_STRATEGY is 0, so a device_driver whose probe_type_ is left zero-initialized gets
// the default strategy.
enum probe_type : int { PROBE_DEFAULT_STRATEGY = 0, PROBE_PREFER_ASYNCHRONOUS = 1, PROBE_FORCE_SYNCHRONOUS = 2 };

struct device_driver {
  const char *name;
  bus_type *bus;
  module *owner;
  const char *mod_name;
  bool suppress_bind_attrs;
  // The trailing underscore keeps the member from hiding the enum type probe_type inside
  // device_driver.
  probe_type probe_type_;
  const void *of_match_table;
  const void *acpi_match_table;
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*suspend)(device *dev, pm_message_t state);
  int (*resume)(device *dev);
  const attribute_group **groups;
  const dev_pm_ops *pm;
  driver_private *p;
};

struct driver_private {
  kobject kobj;
  klist klist_devices;
  klist_node knode_bus;
  void *mkobj;
  device_driver *driver;
};

struct subsys_interface {
  const char *name;
  bus_type *subsys;
  list_link node;
  int (*add_dev)(device *dev, subsys_interface *sif);
  void (*remove_dev)(device *dev, subsys_interface *sif);
};

struct bus_attribute {
  attribute attr;
  ssize_t (*show)(bus_type *bus, char *buf);
  ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
  attribute attr;
  ssize_t (*show)(device_driver *driver, char *buf);
  ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};

// The iterator wraps a klist iterator and adds the device_type given to subsys_dev_iter_init.
// class_dev_iter below has the same two members for classes.
struct subsys_dev_iter {
  klist_iter ki;
  const device_type *type;
};

extern kset *bus_kset;
extern kset *system_kset;

int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
int subsys_system_register(bus_type *subsys, const attribute_group **groups);
int subsys_virtual_register(bus_type *subsys, const attribute_group **groups);
int bus_register_notifier(bus_type *bus, notifier *nb);
int bus_unregister_notifier(bus_type *bus, notifier *nb);
int bus_create_file(bus_type *bus, bus_attribute *attr);
void bus_remove_file(bus_type *bus, bus_attribute *attr);
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
device *subsys_find_device_by_id(bus_type *bus, unsigned int id, device *hint);
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data));
void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
kset *bus_get_kset(bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));
int bus_rescan_devices(bus_type *bus);
int device_reprobe(device *dev);
int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);

int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, bus_type *bus);
int driver_attach(device_driver *drv);
void driver_detach(device_driver *drv);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data));
int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
int driver_add_groups(device_driver *drv, const attribute_group **groups);
void driver_remove_groups(device_driver *drv, const attribute_group **groups);

int device_attach(device *dev);
int device_initial_probe(device *dev);
int driver_probe_device(device_driver *drv, device *dev);
int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void device_release_driver_internal(device *dev, device_driver *drv, device *parent);
bool device_is_bound(device *dev);
int driver_sysfs_add(device *dev);
void driver_sysfs_remove(device *dev);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
void driver_deferred_probe_trigger();
int deferred_probe_initcall();
void wait_for_device_probe();
int driver_probe_done();
void device_block_probing();
void device_unblock_probing();

// ---- Classes ---------------------------------------------------------------

// `class` is a keyword here: the record is `class_`.
struct class_ {
  const char *name;
  module *owner;
  // The struct keyword here declares class_attribute in the enclosing namespace ahead of its
  // definition further down, so a pointer to it can be stored before the record is complete.
  const struct class_attribute *class_attrs;
  const attribute_group **class_groups;
  const attribute_group **dev_groups;
  kobject *dev_kobj;
  int (*dev_uevent)(device *dev, kobj_uevent_env *env);
  char *(*devnode)(device *dev, umode_t *mode);
  void (*class_release)(class_ *cls);
  void (*dev_release)(device *dev);
  int (*suspend)(device *dev, pm_message_t state);
  int (*resume)(device *dev);
  const kobj_ns_type_operations *ns_type;
  // The trailing underscore keeps the member name clear of the namespace keyword. The callback
  // maps a device to an opaque pointer.
  const void *(*namespace_)(device *dev);
  const dev_pm_ops *pm;
  subsys_record *p;
};

struct class_attribute {
  attribute attr;
  ssize_t (*show)(class_ *cls, class_attribute *attr, char *buf);
  ssize_t (*store)(class_ *cls, class_attribute *attr, const char *buf, size_t count);
};
// The check runs only where pointers are 4 bytes. There the two function pointers take 8 bytes, so
// the attribute part must be exactly 8 bytes with no padding for the total to come to 16. With
// 8-byte pointers the condition is true at once and nothing is checked.
static_assert(sizeof(void *) != 4 || sizeof(class_attribute) == 16, "class attributes are 16 bytes");

struct class_attribute_string {
  // attr comes first so the record starts at the class_attribute's address. show_class_attr_string
  // has the class_attribute show signature, so it can be placed in attr.show.
  class_attribute attr;
  const char *str;
};
ssize_t show_class_attr_string(class_ *cls, class_attribute *attr, char *buf);

struct class_interface {
  list_link node;
  class_ *class_p;
  int (*add_dev)(device *dev, class_interface *intf);
  void (*remove_dev)(device *dev, class_interface *intf);
};

struct class_dev_iter {
  klist_iter ki;
  const device_type *type;
};

// The record holds only a pointer to a kobject. class_compat_register hands it out and
// class_compat_unregister takes it back.
struct class_compat {
  kobject *kobj;
};

extern kset *class_kset;
// The block layer's class and partition type, once it exists.
extern class_ *block_class_p;
extern const device_type *part_type_p;

int __class_register(class_ *cls, lock_class_key *key);
inline int class_register(class_ *cls) {
  // The static key is a local of an inline function with external linkage, so C++ makes it one
  // object shared by every caller of class_register in the program. Every class registered through
  // this wrapper therefore passes the same key address.
  static lock_class_key key;
  return __class_register(cls, &key);
}
void class_unregister(class_ *cls);
class_ *__class_create(module *owner, const char *name, lock_class_key *key);
inline class_ *class_create(module *owner, const char *name) {
  // This works the same way as in class_register: one key shared by all callers of class_create,
  // distinct from class_register's key.
  static lock_class_key key;
  return __class_create(owner, name, &key);
}
void class_destroy(class_ *cls);
int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns);
inline int class_create_file(class_ *cls, const class_attribute *attr) {
  // This is the form without a namespace: a null namespace tag is passed through to the _ns call.
  // class_remove_file does the same, so a create and a remove made through these wrappers match.
  return class_create_file_ns(cls, attr, nullptr);
}
inline void class_remove_file(class_ *cls, const class_attribute *attr) { class_remove_file_ns(cls, attr, nullptr); }
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(class_ *cls, device *start, const void *data, int (*match)(device *dev, const void *data));
int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);

// ---- Start-up and system devices --------------------------------------------

extern kobject *firmware_kobj;
void driver_init();
// Mounts the devtmpfs instance on the directory (relative to the current
// directory) unless "devtmpfs.mount=0" turned the boot-time mount off.
int devtmpfs_mount(const char *mntdir);
int devices_init();
int buses_init();
int classes_init();
int firmware_init();
int platform_bus_init();
void cpu_dev_init();
int sysfs_deprecated_setup(char *arg);

// The callbacks take no device, since each record is system-wide, and node links the record into
// whatever list register_syscore_ops keeps. Only suspend returns a value, so it is the one
// callback that can report a failure.
struct syscore_ops {
  list_link node;
  int (*suspend)();
  void (*resume)();
  void (*shutdown)();
};
void register_syscore_ops(syscore_ops *ops);
void unregister_syscore_ops(syscore_ops *ops);
int syscore_suspend();
void syscore_resume();
// At restart, halt and power-off: every shutdown callback, the last
// registered first.
void syscore_shutdown();

// Tests: forget every top-level object and binding state made by
// driver_init (the directories themselves go with the sysfs tree).
void driver_model_reset_for_test();

}  // namespace varnu
