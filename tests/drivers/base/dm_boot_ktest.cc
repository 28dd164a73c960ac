// The driver model as process 1 finds it after start-up: the sysfs tree
// driver_init makes, the platform devices of the chip on the platform bus,
// and the processor devices.
#include "host/ktest.h"

#include <varnu/cpu.h>
#include <varnu/device.h>
#include <varnu/kernfs.h>
#include <varnu/platform_device.h>
#include <varnu/sysfs.h>

namespace {

using namespace varnu;

bool sysfs_has(const char *path) {
  kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
  kernfs_put(kn);
  return kn != nullptr;
}

KTEST(DmBoot, StartUpDirectories) {
  static const char *const dirs[] = {"devices", "dev/block", "dev/char", "bus", "devices/system", "class",
                                     "firmware", "devices/platform", "bus/platform", "devices/system/cpu",
                                     "bus/platform/drivers_autoprobe"};
  for (const char *d : dirs) KTEST_EXPECT_TRUE(sysfs_has(d));
}

KTEST(DmBoot, ChipDevicesAreOnThePlatformBus) {
  // The console UART's device and its link in the bus's device set.
  KTEST_EXPECT_TRUE(sysfs_has("devices/platform/serial8250.0"));
  KTEST_EXPECT_TRUE(sysfs_has("bus/platform/devices/serial8250.0"));
  device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250.0");
  KTEST_EXPECT_TRUE(dev != nullptr);
  if (dev) {
    KTEST_EXPECT_TRUE(dev->parent == &platform_bus);
    put_device(dev);
  }
}

KTEST(DmBoot, ProcessorsHaveDevices) {
  KTEST_EXPECT_TRUE(get_cpu_device(0) != nullptr);
  KTEST_EXPECT_TRUE(sysfs_has("devices/system/cpu/cpu0"));
}

}  // namespace
