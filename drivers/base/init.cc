// Bringing the driver model up at boot and the firmware directory.
#include <varnu/device.h>

#include <varnu/boot_options.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kallsyms.h>
#include <varnu/platform_device.h>

#include "base.h"

namespace varnu {

kobject *firmware_kobj;

int firmware_init() {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  return firmware_kobj ? 0 : -ENOMEM;
}

namespace {
int __init sysfs_deprecated_option(char *arg) { return sysfs_deprecated_setup(arg); }
}  // namespace
early_param("sysfs.deprecated", sysfs_deprecated_option);

void __init driver_init() {
  devtmpfs_init();
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  // The hypervisor directory exists only on virtualised systems: none here.
  platform_bus_init();
  cpu_dev_init();
  // Memory blocks are not hot-pluggable on this platform: no memory devices.
  container_dev_init();
}

// ---- Tests ------------------------------------------------------------------------------

void devices_reset_for_test();
void buses_reset_for_test();
void cpu_subsys_reset_for_test();
void syscore_reset_for_test();

void driver_model_reset_for_test() {
  cpu_subsys_reset_for_test();
  if (platform_bus_type.p) bus_unregister(&platform_bus_type);
  if (platform_bus.p) {
    platform_bus.release = [](device *) {};  // static: nothing to free
    device_unregister(&platform_bus);
  }
  platform_reset_for_test();
  driver_deferred_probe_reset_for_test();
  kobject_put(firmware_kobj);
  firmware_kobj = nullptr;
  classes_reset_for_test();
  buses_reset_for_test();
  devices_reset_for_test();
  syscore_reset_for_test();
}

}  // namespace varnu
