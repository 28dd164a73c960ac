// Binding devices to drivers: matching, the probe sequence and its
// results, deferred probing, and unbinding.
#include <varnu/device.h>

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "base.h"

namespace varnu {

namespace {

// Guards both deferred lists; it is never held across a probe.
DEFINE_MUTEX(deferred_probe_mutex);
list_link deferred_probe_pending_list = LIST_LINK_INIT(deferred_probe_pending_list);
list_link deferred_probe_active_list = LIST_LINK_INIT(deferred_probe_active_list);
// Bumped on each trigger; really_probe compares it across a probe to catch a trigger it missed.
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
// False until the late initcall, so earlier triggers do nothing and deferred devices wait on the
// pending list.
bool driver_deferred_probe_enable;
bool defer_all_probes;
atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void deferred_probe_work_func(work_item *);
work_item deferred_probe_work = __WORK_INITIALIZER(deferred_probe_work, deferred_probe_work_func);

// The mutex is dropped around each probe because a probe that defers again calls
// driver_deferred_probe_add, which takes it; the reference keeps the device alive meanwhile.
void deferred_probe_work_func(work_item *) {
  mutex_lock(&deferred_probe_mutex);
  while (!list_empty(&deferred_probe_active_list)) {
    device_private *p = list_first_entry(&deferred_probe_active_list, device_private, deferred_probe);
    device *dev = get_device(p->device_);
    list_del_init(&p->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
    device_pm_lock();
    device_pm_move_last(dev);
    device_pm_unlock();
    bus_probe_device(dev);
    mutex_lock(&deferred_probe_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferred_probe_mutex);
}

}  // namespace

void driver_deferred_probe_add(device *dev) {
  mutex_lock(&deferred_probe_mutex);
  // A linked node is not empty, so a device already on either list stays put and a repeated add
  // does nothing.
  if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
  mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_del(device *dev) {
  if (!dev->p) return;
  mutex_lock(&deferred_probe_mutex);
  if (!list_empty(&dev->p->deferred_probe)) list_del_init(&dev->p->deferred_probe);
  mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger() {
  if (!driver_deferred_probe_enable) return;
  mutex_lock(&deferred_probe_mutex);
  atomic_inc(&deferred_trigger_count);
  // The whole pending list moves at once, and the work starts outside the mutex.
  list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
  mutex_unlock(&deferred_probe_mutex);
  schedule_work(&deferred_probe_work);
}

void device_block_probing() {
  defer_all_probes = true;
  // The flag goes up first so new probes queue themselves, then running probes and the deferred
  // work are waited for.
  wait_for_device_probe();
}

void device_unblock_probing() {
  defer_all_probes = false;
  driver_deferred_probe_trigger();
}

int deferred_probe_initcall() {
  driver_deferred_probe_enable = true;
  driver_deferred_probe_trigger();
  // Flushed so every device deferred before this point is retried before the initcall returns.
  flush_work(&deferred_probe_work);
  return 0;
}
late_initcall(deferred_probe_initcall);

void driver_deferred_probe_reset_for_test() {
  list_init(&deferred_probe_pending_list);
  list_init(&deferred_probe_active_list);
  atomic_set(&deferred_trigger_count, 0);
  driver_deferred_probe_enable = false;
  defer_all_probes = false;
  atomic_set(&probe_count, 0);
}

// A device with no private part is never bound.
bool device_is_bound(device *dev) { return dev->p && klist_node_attached(&dev->p->knode_driver); }

namespace {

void driver_bound(device *dev) {
  if (device_is_bound(dev)) {
    printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
  device_links_driver_bound(dev);
  device_pm_check_callbacks(dev);
  driver_deferred_probe_del(dev);
  // Each new binding retries every pending device, which may have been waiting for it.
  driver_deferred_probe_trigger();
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

}  // namespace

int driver_sysfs_add(device *dev) {
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
  int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret == 0) {
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    // If the device's "driver" link fails, the driver-side link is removed too, leaving neither.
    if (ret) sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
  }
  return ret;
}

void driver_sysfs_remove(device *dev) {
  device_driver *drv = dev->driver;
  if (drv) {
    sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
    sysfs_remove_link(&dev->kobj, "driver");
  }
}

// For a device whose driver is already set: links it and marks it bound without calling any probe.
int device_bind_driver(device *dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret)
    driver_bound(dev);
  else if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
  return ret;
}

namespace {

// Returns 1 when bound and 0 after any failed probe; a negative value comes back only when probing
// is blocked or the supplier check fails, before anything is changed.
int really_probe(device *dev, device_driver *drv) {
  int ret = -EPROBE_DEFER;
  int local_trigger_count = atomic_read(&deferred_trigger_count);

  if (defer_all_probes) {
    driver_deferred_probe_add(dev);
    return ret;
  }
  ret = device_links_check_suppliers(dev);
  if (ret) return ret;

  atomic_inc(&probe_count);
  // A device entering probe should hold no managed resources yet.
  WARN_ON(!list_empty(&dev->devres_head));
  dev->driver = drv;

  if (driver_sysfs_add(dev)) {
    printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    ret = 0;
    goto probe_failed;
  }
  devices_kset_move_last(dev);
  // The bus probe wins over the driver's; with neither, the probe succeeds.
  if (dev->bus->probe)
    ret = dev->bus->probe(dev);
  else if (drv->probe)
    ret = drv->probe(dev);
  else
    ret = 0;
  if (ret) goto probe_failed;
  driver_bound(dev);
  ret = 1;
  goto done;

probe_failed:
  // Steps are undone in reverse and the driver and its data cleared, so the device can be probed
  // again.
  if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
  device_links_no_driver(dev);
  devres_release_all(dev);
  driver_sysfs_remove(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  pm_runtime_reinit(dev);
  switch (ret) {
    case -EPROBE_DEFER:
      driver_deferred_probe_add(dev);
      // The device was not pending when that trigger spliced the list: with the count 3 at the
      // start and 4 now, it triggers again at once rather than waiting for the next one.
      if (local_trigger_count != atomic_read(&deferred_trigger_count)) driver_deferred_probe_trigger();
      break;
    // The driver does not handle the device, so nothing is logged.
    case -ENODEV:
    case -ENXIO:
      break;
    default:
      printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  ret = 0;
done:
  atomic_dec(&probe_count);
  wake_up_all(&probe_waitqueue);
  return ret;
}

}  // namespace

// -ENODEV before registration; the suppliers and parent stay runtime-active through the probe.
int driver_probe_device(device_driver *drv, device *dev) {
  if (!device_is_registered(dev)) return -ENODEV;
  pm_runtime_get_suppliers(dev);
  if (dev->parent) pm_runtime_get_sync(dev->parent);
  pm_runtime_barrier(dev);
  int ret = really_probe(dev, drv);
  pm_request_idle(dev);
  if (dev->parent) pm_runtime_put(dev->parent);
  pm_runtime_put_suppliers(dev);
  return ret;
}

int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }

void wait_for_device_probe() {
  // Flushed first because the deferred work can start new probes.
  flush_work(&deferred_probe_work);
  wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
}

namespace {

int driver_match_device(device_driver *drv, device *dev) {
  // With no match callback every driver matches; the cpu bus's match always returns 0.
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// Asynchronous probing needs the asynchronous-call service, which is not
// built: a driver is asynchronous only when it asks for it explicitly, and
// even then it is probed in the calling thread (see __device_attach).
bool driver_allows_async_probing(device_driver *drv) {
  return drv->probe_type_ == PROBE_PREFER_ASYNCHRONOUS;
}

// check_async limits probing to drivers whose preference equals want_async; have_async notes that
// some matching driver preferred async.
struct device_attach_data {
  device *dev;
  bool check_async;
  bool want_async;
  bool have_async;
};

int __device_attach_driver(device_driver *drv, void *_data) {
  auto *data = static_cast<device_attach_data *>(_data);
  device *dev = data->dev;
  if (dev->driver) return -EBUSY;
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  // A deferred match queues the device but still probes it.
  if (ret == -EPROBE_DEFER) {
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  bool async_allowed = driver_allows_async_probing(drv);
  if (async_allowed) data->have_async = true;
  // With allow_async the first pass probes only synchronous drivers and the second only
  // asynchronous ones; without it every matching driver is probed.
  if (data->check_async && async_allowed != data->want_async) return 0;
  return driver_probe_device(drv, dev);
}

int __device_attach(device *dev, bool allow_async) {
  int ret = 0;
  device_lock(dev);
  if (dev->driver) {
    if (device_is_bound(dev)) {
      ret = 1;
      goto out_unlock;
    }
    ret = device_bind_driver(dev);
    if (ret == 0) {
      ret = 1;
    } else {
      // A preset driver that fails to bind is dropped.
      dev->driver = nullptr;
      ret = 0;
    }
  } else {
    device_attach_data data = {dev, allow_async, false, false};
    if (dev->parent) pm_runtime_get_sync(dev->parent);
    ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    // The second pass runs only when the first returned 0 and a matching driver preferred async.
    if (!ret && allow_async && data.have_async) {
      // PLACEHOLDER (asynchronous calls not built): the drivers that
      // prefer asynchronous probing are tried now, in this thread.
      data.check_async = true;
      data.want_async = true;
      ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    } else {
      pm_request_idle(dev);
    }
    if (dev->parent) pm_runtime_put(dev->parent);
  }
out_unlock:
  device_unlock(dev);
  return ret;
}

// Probe results are ignored and 0 is returned; only a negative match error comes back.
int __driver_attach(device *dev, void *data) {
  auto *drv = static_cast<device_driver *>(data);
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  if (ret == -EPROBE_DEFER) {
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  // Parent before child, as in device_release_driver_internal.
  if (dev->parent) device_lock(dev->parent);
  device_lock(dev);
  if (!dev->driver) driver_probe_device(drv, dev);
  device_unlock(dev);
  if (dev->parent) device_unlock(dev->parent);
  return 0;
}

}  // namespace

int device_attach(device *dev) { return __device_attach(dev, false); }
// Only the initial probe splits drivers into the two passes.
int device_initial_probe(device *dev) { return __device_attach(dev, true); }

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// A null drv unbinds whatever driver is bound; otherwise only drv is unbound.
void device_release_driver_internal(device *dev, device_driver *drv, device *parent) {
  if (parent) device_lock(parent);
  device_lock(dev);
  device_driver *cur = dev->driver;
  if (cur && (!drv || drv == cur)) {
    // Bound consumers block unbinding; the locks are dropped while they are unbound, and if the
    // driver changed meanwhile nothing more is done.
    while (device_links_busy(dev)) {
      device_unlock(dev);
      if (parent) device_unlock(parent);
      device_links_unbind_consumers(dev);
      if (parent) device_lock(parent);
      device_lock(dev);
      if (dev->driver != cur) goto out;
    }
    pm_runtime_get_sync(dev);
    driver_sysfs_remove(dev);
    if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
    pm_runtime_put_sync(dev);
    if (dev->bus && dev->bus->remove)
      dev->bus->remove(dev);
    else if (cur->remove)
      cur->remove(dev);
    device_links_driver_cleanup(dev);
    // Managed resources go after remove, which can still use them.
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    pm_runtime_reinit(dev);
    // From here device_is_bound reports false.
    klist_del(&dev->p->knode_driver);
    device_pm_check_callbacks(dev);
    if (dev->bus) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
  }
out:
  device_unlock(dev);
  if (parent) device_unlock(parent);
}

void device_release_driver(device *dev) { device_release_driver_internal(dev, nullptr, nullptr); }

void driver_detach(device_driver *drv) {
  // One device per round, newest binding first, until no live node remains; the spinlock is
  // dropped before each unbind, which takes the device locks.
  for (;;) {
    spin_lock(&drv->p->klist_devices.k_lock);
    // The last bound device that is still live.
    device_private *dev_prv = nullptr;
    for (device_private *p : list_entries_reverse(&drv->p->klist_devices.k_list, device_private,
                                                  knode_driver.n_node)) {
      if (!(reinterpret_cast<uintptr_t>(p->knode_driver.n_klist) & 1)) {
        dev_prv = p;
        break;
      }
    }
    if (!dev_prv) {
      spin_unlock(&drv->p->klist_devices.k_lock);
      break;
    }
    device *dev = dev_prv->device_;
    // Taken under the spinlock so the device survives its release.
    get_device(dev);
    spin_unlock(&drv->p->klist_devices.k_lock);
    // Passing drv leaves alone a device rebound to another driver meanwhile.
    device_release_driver_internal(dev, drv, dev->parent);
    put_device(dev);
  }
}

}  // namespace varnu
