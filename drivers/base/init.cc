// Bringing the driver model up at boot, the firmware directory, and the
// system-core operations run with one processor and interrupts off.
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

// ---- System-core operations ----------------------------------------------------------

namespace {

list_link syscore_ops_list = LIST_LINK_INIT(syscore_ops_list);
DEFINE_MUTEX(syscore_ops_lock);

// PLACEHOLDER for power management's wake-up events: nothing can be
// pending before the wake-up sources exist.
bool pm_wakeup_pending() { return false; }

}  // namespace

void register_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_del(&ops->node);
  mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend() {
  if (pm_wakeup_pending()) return -EBUSY;
  WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
  for (syscore_ops *ops : list_entries_reverse(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->suspend) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->suspend));
    int ret = ops->suspend();
    if (ret) {
      printk(KERN_ERR "PM: System core suspend callback %pF failed.\n", reinterpret_cast<void *>(ops->suspend));
      // Resume the ones suspended before it (those after it in the list).
      for (list_link *l = ops->node.next; l != &syscore_ops_list; l = l->next) {
        syscore_ops *o = list_entry(l, syscore_ops, node);
        if (o->resume) o->resume();
      }
      return ret;
    }
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->suspend));
  }
  return 0;
}

void syscore_resume() {
  WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
  for (syscore_ops *ops : list_entries(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->resume) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->resume));
    ops->resume();
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->resume));
  }
}

void syscore_shutdown() {
  mutex_lock(&syscore_ops_lock);
  for (syscore_ops *ops : list_entries_reverse(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->shutdown) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->shutdown));
    ops->shutdown();
  }
  mutex_unlock(&syscore_ops_lock);
}

// ---- Tests ------------------------------------------------------------------------------

void devices_reset_for_test();
void buses_reset_for_test();
void cpu_subsys_reset_for_test();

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
  list_init(&syscore_ops_list);
}

}  // namespace varnu
