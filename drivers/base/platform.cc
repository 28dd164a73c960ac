// The platform bus: allocation, naming and registration of platform
// devices with their resources, resource and interrupt look-up, matching
// by override, id table or name, and the probe glue of platform drivers.
#include <varnu/platform_device.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/irq.h>
#include <varnu/kernel.h>
#include <varnu/bitops.h>
#include <varnu/bootmem.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uevent_env_placeholder.h>

#include "base.h"

namespace varnu {

// The parent given to every platform device that has none when it is added; registered by
// platform_bus_init and reset by platform_reset_for_test.
device platform_bus = {.init_name = "platform"};

namespace {

// Hands out the ids of PLATFORM_DEVID_AUTO devices; an id returns here on deletion or on a failed
// add.
DEFINE_IDA(platform_devid_ida);

// The low flag bits of a resource: for interrupts, the trigger type in
// the low four.
constexpr unsigned long IORESOURCE_BITS = 0xff;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;

ssize_t modalias_show(device *dev, device_attribute *, char *buf) {
  platform_device *pdev = to_platform_device(dev);
  int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
  // snprintf returns the length it wanted, so an over-long name is clamped to what fits the page
  // less its terminator.
  return len > static_cast<int>(PAGE_SIZE) - 1 ? static_cast<ssize_t>(PAGE_SIZE) - 1 : len;
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

ssize_t driver_override_show(device *dev, device_attribute *, char *buf) {
  platform_device *pdev = to_platform_device(dev);
  // The lock keeps driver_override_store from freeing the string while it is printed.
  device_lock(dev);
  ssize_t len = sprintf(buf, "%s\n", pdev->driver_override);
  device_unlock(dev);
  return len;
}

ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count) {
  platform_device *pdev = to_platform_device(dev);
  if (count > PAGE_SIZE) return -EINVAL;
  char *driver_override = kstrndup(buf, count, GFP_KERNEL);
  if (!driver_override) return -ENOMEM;
  // Only the text before the first newline is kept, so a value written with a trailing newline
  // still matches a driver name.
  char *cp = strchr(driver_override, '\n');
  if (cp) *cp = '\0';
  device_lock(dev);
  char *old = pdev->driver_override;
  // An empty value clears the override, letting normal matching apply again.
  if (strlen(driver_override)) {
    pdev->driver_override = driver_override;
  } else {
    kfree(driver_override);
    pdev->driver_override = nullptr;
  }
  device_unlock(dev);
  // The old string is freed after unlocking, when no reader under the lock can still see it; all
  // of count is reported as consumed.
  kfree(old);
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                             driver_override_store};

attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const attribute_group platform_dev_group = {nullptr, nullptr, nullptr, platform_dev_attrs, nullptr};
// Reaches each device through the bus type's dev_groups.
const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

const platform_device_id *platform_match_id(const platform_device_id *id, platform_device *pdev) {
  // The table ends at an entry whose name is empty; the matching entry is also stored in id_entry.
  for (; id->name[0]; id++) {
    if (strcmp(pdev->name, id->name) == 0) {
      pdev->id_entry = id;
      return id;
    }
  }
  return nullptr;
}

int platform_match(device *dev, device_driver *drv) {
  platform_device *pdev = to_platform_device(dev);
  platform_driver *pdrv = to_platform_driver(drv);
  // An override decides alone: with one set, neither the id table nor the device name is
  // consulted.
  if (pdev->driver_override) return strcmp(pdev->driver_override, drv->name) == 0;
  if (pdrv->id_table) return platform_match_id(pdrv->id_table, pdev) != nullptr;
  return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(device *dev, kobj_uevent_env *env) {
  add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
  return 0;
}

// ---- Driver glue ----------------------------------------------------------------------

// No power domain exists on this platform: attaching finds none (-ENODEV)
// and the probe goes on.
int dev_pm_domain_attach(device *, bool) { return -ENODEV; }
void dev_pm_domain_detach(device *, bool) {}

int platform_drv_probe(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  platform_device *dev = to_platform_device(_dev);
  // Attaching always returns -ENODEV here, so the driver's probe always runs; only -EPROBE_DEFER
  // would skip it.
  int ret = dev_pm_domain_attach(_dev, true);
  if (ret != -EPROBE_DEFER) {
    if (drv->probe) {
      ret = drv->probe(dev);
      // A failed probe undoes the attach.
      if (ret) dev_pm_domain_detach(_dev, true);
    } else {
      ret = 0;
    }
  }
  // prevent_deferred_probe is set by __platform_driver_probe, whose probe is gone by the time of
  // any retry, so a deferral becomes -ENXIO.
  if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
    dev_warn(_dev, "probe deferral not supported\n");
    ret = -ENXIO;
  }
  return ret;
}

// Installed by __platform_driver_probe once its one chance to bind is over, so any later binding
// fails.
int platform_drv_probe_fail(device *) { return -ENXIO; }

int platform_drv_remove(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  int ret = 0;
  if (drv->remove) ret = drv->remove(to_platform_device(_dev));
  dev_pm_domain_detach(_dev, true);
  return ret;
}

void platform_drv_shutdown(device *_dev) {
  platform_driver *drv = to_platform_driver(_dev->driver);
  if (drv->shutdown) drv->shutdown(to_platform_device(_dev));
}

// Runs when the last reference is dropped; the name needs no free because it shares the device's
// allocation.
void platform_device_release(device *dev) {
  platform_device *pdev = to_platform_device(dev);
  kfree(dev->platform_data);
  kfree(pdev->mfd_cell_);
  kfree(pdev->resource);
  kfree(pdev->driver_override);
  kfree(pdev);
}

}  // namespace

bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
};

// ---- Devices ------------------------------------------------------------------------------

platform_device *platform_device_alloc(const char *name, int id) {
  size_t len = strlen(name);
  // The name is stored right after the structure in the same allocation.
  auto *pa = static_cast<platform_device *>(kzalloc(sizeof(platform_device) + len + 1, GFP_KERNEL));
  if (!pa) return nullptr;
  char *copy = reinterpret_cast<char *>(pa + 1);
  memcpy(copy, name, len + 1);
  pa->name = copy;
  pa->id = id;
  device_initialize(&pa->dev);
  // From here the device is released with platform_device_put, not kfree, so that the release
  // above frees what it owns.
  pa->dev.release = platform_device_release;
  return pa;
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num) {
  resource *r = nullptr;
  if (res) {
    // The caller's array is copied, so it may be temporary; any earlier copy is freed.
    r = static_cast<resource *>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
    if (!r) return -ENOMEM;
  }
  kfree(pdev->resource);
  pdev->resource = r;
  pdev->num_resources = num;
  return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size) {
  void *d = nullptr;
  if (data) {
    d = kmemdup(data, size, GFP_KERNEL);
    if (!d) return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = d;
  return 0;
}

// Device properties are not built: no device carries any, and a request to
// add some is refused.
int platform_device_add_properties(platform_device *, const property_entry *properties) {
  return properties ? -EOPNOTSUPP : 0;
}

int platform_device_add(platform_device *pdev) {
  if (!pdev) return -EINVAL;
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;

  int ret;
  unsigned int i = 0;
  // For the name serial: id 2 gives serial.2, PLATFORM_DEVID_NONE gives serial, and an automatic
  // id 0 gives serial.0.auto.
  switch (pdev->id) {
    default:
      dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
      break;
    case PLATFORM_DEVID_NONE:
      dev_set_name(&pdev->dev, "%s", pdev->name);
      break;
    case PLATFORM_DEVID_AUTO:
      ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
      if (ret < 0) goto err_out;
      pdev->id = ret;
      pdev->id_auto = true;
      dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
      break;
  }

  for (i = 0; i < pdev->num_resources; i++) {
    resource *p, *r = &pdev->resource[i];
    if (r->name == nullptr) r->name = dev_name(&pdev->dev);
    p = r->parent;
    // A resource without a parent is placed in the global memory or I/O port tree by its type; one
    // of any other type is not inserted.
    if (!p) {
      if (resource_type(r) == IORESOURCE_MEM)
        p = &iomem_resource;
      else if (resource_type(r) == IORESOURCE_IO)
        p = &ioport_resource;
    }
    if (p && insert_resource(p, r)) {
      dev_err(&pdev->dev, "failed to claim resource %d\n", i);
      ret = -EBUSY;
      goto failed;
    }
  }
  // On failure i equals num_resources, so the loop below releases every claimed resource.
  ret = device_add(&pdev->dev);
  if (ret == 0) return ret;

failed:
  // The automatic id goes back to the IDA, and the device goes back to asking for one, so a later
  // add can retry.
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, static_cast<unsigned>(pdev->id));
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  // Releases the resources before index i, those claimed so far; only those with a parent were
  // inserted.
  while (i-- > 0) {
    resource *r = &pdev->resource[i];
    if (r->parent) release_resource(r);
  }
err_out:
  return ret;
}

int platform_device_register(platform_device *pdev) {
  device_initialize(&pdev->dev);
  return platform_device_add(pdev);
}

void platform_device_del(platform_device *pdev) {
  if (!pdev) return;
  // Undoes platform_device_add in reverse: the device leaves the bus first, then its automatic id
  // and claimed resources are given back; the memory stays until the last put.
  device_remove_properties(&pdev->dev);
  device_del(&pdev->dev);
  if (pdev->id_auto) {
    ida_simple_remove(&platform_devid_ida, static_cast<unsigned>(pdev->id));
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->id_auto = false;
  }
  for (unsigned i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource[i];
    if (r->parent) release_resource(r);
  }
}

void platform_device_put(platform_device *pdev) {
  if (pdev) put_device(&pdev->dev);
}

void platform_device_unregister(platform_device *pdev) {
  platform_device_del(pdev);
  platform_device_put(pdev);
}

int platform_add_devices(platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0) platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

platform_device *platform_device_register_full(const platform_device_info *pdevinfo) {
  int ret = -ENOMEM;
  platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
  if (!pdev) return ERR_PTR<platform_device>(-ENOMEM);
  pdev->dev.parent = pdevinfo->parent;
  pdev->dev.fwnode_ = pdevinfo->fwnode_;
  if (pdevinfo->dma_mask) {
    // The mask lives in its own allocation, which platform_device_release does not free, so the
    // error path frees it before the put.
    pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(u64), GFP_KERNEL));
    if (!pdev->dev.dma_mask) goto err;
    *pdev->dev.dma_mask = pdevinfo->dma_mask;
    pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
  }
  ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
  if (ret) goto err;
  ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
  if (ret) goto err;
  // Any non-null property list fails here, since platform_device_add_properties refuses them.
  if (pdevinfo->properties) {
    ret = platform_device_add_properties(pdev, pdevinfo->properties);
    if (ret) goto err;
  }
  ret = platform_device_add(pdev);
  if (ret) goto err;
  return pdev;
err:
  kfree(pdev->dev.dma_mask);
  pdev->dev.dma_mask = nullptr;
  // Drops the reference from platform_device_alloc, which reaches platform_device_release to free
  // the resources, the data and the device.
  platform_device_put(pdev);
  return ERR_PTR<platform_device>(ret);
}

// ---- Resources and interrupts ----------------------------------------------------------------

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource[i];
    // num counts only resources of the requested type: with resources MEM, IRQ, MEM, asking for
    // MEM number 1 returns the third.
    if (type == resource_type(r) && num-- == 0) return r;
  }
  return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name) {
  for (u32 i = 0; i < dev->num_resources; i++) {
    resource *r = &dev->resource[i];
    // Unnamed resources can never match a name.
    if (!r->name) continue;
    if (type == resource_type(r) && strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

int platform_get_irq(platform_device *dev, unsigned int num) {
  resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
  if (!r) return -ENXIO;
  // Nonzero low flag bits ask for the interrupt's trigger to be set from the low four bits before
  // its number is returned; this needs the interrupt's data to exist.
  if (r->flags & IORESOURCE_BITS) {
    irq_data *irqd = irq_get_irq_data(static_cast<unsigned>(r->start));
    if (!irqd) return -ENXIO;
    irq_set_irq_type(static_cast<unsigned>(r->start), r->flags & IRQ_TYPE_SENSE_MASK);
  }
  return static_cast<int>(r->start);
}

int platform_irq_count(platform_device *dev) {
  int ret, nr = 0;
  while ((ret = platform_get_irq(dev, static_cast<unsigned>(nr))) >= 0) nr++;
  // Counts interrupts from 0 until the first failure; -EPROBE_DEFER is passed on instead of a
  // count.
  return ret == -EPROBE_DEFER ? ret : nr;
}

int platform_get_irq_byname(platform_device *dev, const char *name) {
  resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
  return r ? static_cast<int>(r->start) : -ENXIO;
}

// ---- Drivers ----------------------------------------------------------------------------------

int __platform_driver_register(platform_driver *drv, module *owner) {
  drv->driver.owner = owner;
  drv->driver.bus = &platform_bus_type;
  // The bus-level callbacks wrap the driver's own probe, remove and shutdown.
  drv->driver.probe = platform_drv_probe;
  drv->driver.remove = platform_drv_remove;
  drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner) {
  for (unsigned int i = 0; i < count; i++) {
    int err = __platform_driver_register(drivers[i], owner);
    if (err < 0) {
      printk(KERN_ERR "failed to register platform driver %ps: %d\n", static_cast<void *>(drivers[i]), err);
      while (i-- > 0) platform_driver_unregister(drivers[i]);
      return err;
    }
  }
  return 0;
}

void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count) {
  while (count--) platform_driver_unregister(drivers[count]);
}

int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module) {
  // Binding must happen inside driver_register for the empty-list check below, which asynchronous
  // probing would defeat.
  if (drv->driver.probe_type_ == PROBE_PREFER_ASYNCHRONOUS) {
    printk(KERN_ERR "%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
           "__platform_driver_probe");
    return -EINVAL;
  }
  drv->driver.probe_type_ = PROBE_FORCE_SYNCHRONOUS;
  drv->prevent_deferred_probe = true;
  drv->driver.suppress_bind_attrs = true;
  drv->probe = probe;
  int retval = __platform_driver_register(drv, module);
  int code = retval;
  // From now on devices can no longer bind to this driver.
  spin_lock(&platform_bus_type.p->klist_drivers.k_lock);
  // The driver's probe is cleared and the bus-level one is swapped for platform_drv_probe_fail,
  // both under the bus's driver-list lock.
  drv->probe = nullptr;
  // A registration that bound no device is reported as -ENODEV.
  if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list)) retval = -ENODEV;
  drv->driver.probe = platform_drv_probe_fail;
  spin_unlock(&platform_bus_type.p->klist_drivers.k_lock);
  // Only the -ENODEV case unregisters here; a failed registration left nothing registered.
  if (code != retval) platform_driver_unregister(drv);
  return retval;
}

platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data,
                                          size_t size, module *module) {
  int error = -ENOMEM;
  // The device, named after the driver, is added before the driver so that __platform_driver_probe
  // finds it to bind.
  platform_device *pdev = platform_device_alloc(driver->driver.name, -1);
  if (!pdev) goto err_out;
  error = platform_device_add_resources(pdev, res, n_res);
  if (error) goto err_pdev_put;
  error = platform_device_add_data(pdev, data, size);
  if (error) goto err_pdev_put;
  error = platform_device_add(pdev);
  if (error) goto err_pdev_put;
  error = __platform_driver_probe(driver, probe, module);
  if (error) goto err_pdev_del;
  return pdev;
// The labels unwind in reverse: a device that was added is deleted before its reference is
// dropped.
err_pdev_del:
  platform_device_del(pdev);
err_pdev_put:
  platform_device_put(pdev);
err_out:
  return ERR_PTR<platform_device>(error);
}

u64 dma_get_required_mask(device *) {
  // low and high are the top page's address split at bit 32; each keeps only its highest set bit
  // and every bit below it. With a PAGE_SHIFT of 12 and max_pfn 0x10000, low is 0x0FFFF000 and
  // high is 0, giving 0x0FFFFFFF.
  u32 low_totalram = static_cast<u32>((max_pfn - 1) << PAGE_SHIFT);
  u32 high_totalram = static_cast<u32>((max_pfn - 1) >> (32 - PAGE_SHIFT));
  u64 mask;
  if (!low_totalram && !high_totalram) return 0;
  if (!high_totalram) {
    // The highest set bit, then everything below it.
    low_totalram = (1u << (fls(low_totalram) - 1));
    low_totalram += low_totalram - 1;
    mask = low_totalram;
  } else {
    high_totalram = (1u << (fls(high_totalram) - 1));
    high_totalram += high_totalram - 1;
    // Above 4 GiB the whole low word is set.
    mask = (static_cast<u64>(high_totalram) << 32) + 0xffffffff;
  }
  return mask;
}

// Nothing registers early platform devices here: the list is always empty.
void early_platform_cleanup() {}

int platform_bus_init() {
  early_platform_cleanup();
  int error = device_register(&platform_bus);
  if (error) return error;
  error = bus_register(&platform_bus_type);
  // A failed bus registration takes the parent device back out.
  if (error) device_unregister(&platform_bus);
  return error;
}

void platform_reset_for_test() {
  ida_destroy(&platform_devid_ida);
  ida_init(&platform_devid_ida);
  // Reassigning the static device clears every field left by its unregistration, so
  // platform_bus_init can register it again.
  platform_bus = device{};
  platform_bus.init_name = "platform";
}

}  // namespace varnu
