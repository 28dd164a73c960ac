// Internal interfaces of the driver model, shared by its files.
#pragma once

#include <varnu/device.h>

namespace varnu {

inline subsys_record *to_subsys_private(kobject *kobj) { return container_of(kobj, subsys_record, subsys.kobj); }
inline driver_private *to_driver(kobject *kobj) { return container_of(kobj, driver_private, kobj); }

// core.cc
int device_add_class_symlinks_for_test(device *dev);
kobject *virtual_device_parent(device *dev);
extern const ktype class_dir_ktype;

// bus.cc
extern const ktype bus_ktype;
int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
void driver_bound_for_bus(device *dev);

// dd.cc
void driver_deferred_probe_reset_for_test();

// class.cc
void classes_reset_for_test();

// --- PLACEHOLDERs for neighbours that are not built yet ----------------------
// Power management (sleep lists, runtime PM and PM domains): nothing to
// record yet, so every hook succeeds and does nothing.
inline int dpm_sysfs_add(device *) { return 0; }
inline void dpm_sysfs_remove(device *) {}
inline void device_pm_add(device *dev) { dev->power.in_dpm_list = true; }
inline void device_pm_remove(device *dev) { dev->power.in_dpm_list = false; }
inline void device_pm_sleep_init(device *) {}
inline void pm_runtime_init(device *) {}
inline void pm_runtime_reinit(device *) {}
inline void pm_runtime_get_suppliers(device *) {}
inline void pm_runtime_put_suppliers(device *) {}
inline void pm_runtime_barrier(device *) {}
inline void pm_runtime_get_noresume(device *) {}
inline void pm_runtime_get_sync(device *) {}
inline void pm_runtime_put(device *) {}
inline void pm_runtime_put_sync(device *) {}
inline void pm_request_idle(device *) {}
inline void device_pm_check_callbacks(device *) {}
inline void device_pm_move_last(device *) {}
inline void device_pm_lock() {}
inline void device_pm_unlock() {}
// Device links: no link is ever made, so the supplier check passes and
// the state hooks only keep the status.
inline int device_links_check_suppliers(device *dev) {
  dev->links.status = DL_DEV_PROBING;
  return 0;
}
inline void device_links_driver_bound(device *dev) { dev->links.status = DL_DEV_DRIVER_BOUND; }
inline void device_links_no_driver(device *dev) { dev->links.status = DL_DEV_NO_DRIVER; }
inline void device_links_driver_cleanup(device *dev) { dev->links.status = DL_DEV_NO_DRIVER; }
inline bool device_links_busy(device *) { return false; }
inline void device_links_unbind_consumers(device *) {}
inline void device_links_purge(device *) {}
// Device properties: none is ever added.
inline void device_remove_properties(device *) {}
// devtmpfs (devtmpfs.cc); the container bus: see drivers/base/neighbour_placeholders.cc.
int devtmpfs_create_node(device *dev);
int devtmpfs_delete_node(device *dev);
int devtmpfs_init();
void container_dev_init();
// Modules: none is loaded, so drivers and root devices get no module links.
inline void module_add_driver(module *, device_driver *) {}
inline void module_remove_driver(device_driver *) {}

}  // namespace varnu
