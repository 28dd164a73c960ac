// The CPU subsystem: /sys/devices/system/cpu with the processor masks, and
// one device per processor whose "online" file takes it up and down.
#include <varnu/cpu.h>

#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "base.h"

namespace varnu {

namespace {

// Always reports no match, so no driver is ever bound to a processor device on this bus.
int cpu_subsys_match(device *, device_driver *) { return 0; }

// The device id holds the processor number that register_cpu stored.
int cpu_subsys_online(device *dev) { return cpu_up(dev->id); }
int cpu_subsys_offline(device *dev) { return cpu_down(dev->id); }

// Indexed by processor number; filled only by a successful register_cpu below NR_CPUS, and cleared
// by unregister_cpu and the test reset.
device *cpu_sys_devices[NR_CPUS];

ssize_t print_mask(char *buf, const cpumask *mask) {
  // The field width gives nr_cpu_ids as the bitmap length, so bits past the last possible
  // processor are never printed.
  return sprintf(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), mask->bits);
}

ssize_t show_online(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_online_mask); }
ssize_t show_possible(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_possible_mask); }
ssize_t show_present(device *, device_attribute *, char *buf) { return print_mask(buf, cpu_present_mask); }

ssize_t print_cpus_kernel_max(device *, device_attribute *, char *buf) {
  // With NR_CPUS of 8 the file reads 7.
  return sprintf(buf, "%d\n", NR_CPUS - 1);
}

ssize_t print_cpus_offline(device *, device_attribute *, char *buf) {
  cpumask offline;
  // Possible but not online: possible 0b1111 and online 0b0101 give 0b1010, which is processors 1
  // and 3.
  offline.bits[0] = cpu_possible_mask->bits[0] & ~cpu_online_mask->bits[0];
  // The list is capped two bytes short of the full limit, so the newline appended next always
  // fits; n counts both.
  int n = scnprintf(buf, 4094, "%*pbl", static_cast<int>(nr_cpu_ids), offline.bits);
  n += scnprintf(&buf[n], 4096 - n, "\n");
  return n;
}

// PLACEHOLDER for the isolated-processor mask (boot option isolcpus,
// scheduler issue): no processor is ever isolated yet.
ssize_t print_cpus_isolated(device *, device_attribute *, char *buf) {
  // Zero-initialised, so the list is empty and a read returns only the newline.
  cpumask isolated{};
  return sprintf(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), isolated.bits);
}

// Mode 0444 with no store callback: every root file is read-only.
device_attribute dev_attr_online = {{"online", 0444}, show_online, nullptr};
device_attribute dev_attr_possible = {{"possible", 0444}, show_possible, nullptr};
device_attribute dev_attr_present = {{"present", 0444}, show_present, nullptr};
device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, print_cpus_kernel_max, nullptr};
device_attribute dev_attr_offline = {{"offline", 0444}, print_cpus_offline, nullptr};
device_attribute dev_attr_isolated = {{"isolated", 0444}, print_cpus_isolated, nullptr};

attribute *cpu_root_attrs[] = {&dev_attr_online.attr,     &dev_attr_possible.attr, &dev_attr_present.attr,
                               &dev_attr_kernel_max.attr, &dev_attr_offline.attr,  &dev_attr_isolated.attr,
                               nullptr};
const attribute_group cpu_root_attr_group = {nullptr, nullptr, nullptr, cpu_root_attrs, nullptr};
const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// No extra files for hot-pluggable or other processors.
attribute *cpu_common_attrs[] = {nullptr};
const attribute_group cpu_common_attr_group = {nullptr, nullptr, nullptr, cpu_common_attrs, nullptr};
const attribute_group *common_cpu_attr_groups[] = {&cpu_common_attr_group, nullptr};
attribute *cpu_hotplug_attrs[] = {nullptr};
const attribute_group cpu_hotplug_attr_group = {nullptr, nullptr, nullptr, cpu_hotplug_attrs, nullptr};
const attribute_group *hotplugable_cpu_attr_groups[] = {&cpu_hotplug_attr_group, nullptr};

// Empty because the device is embedded in the caller's cpu record, which this file never frees.
void cpu_device_release(device *) {}
void device_create_release(device *dev) { kfree(dev); }

}  // namespace

bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

// The embedded device starts clean, is marked offline when the processor is not online, and may be
// taken offline only when the record is hot-pluggable.
int register_cpu(cpu *c, int num) {
  c->node_id = 0;
  c->dev = device{};
  c->dev.id = static_cast<u32>(num);
  c->dev.bus = &cpu_subsys;
  c->dev.release = cpu_device_release;
  c->dev.offline_disabled = !c->hotpluggable;
  c->dev.offline = !cpu_online(static_cast<unsigned>(num));
  c->dev.groups = c->hotpluggable ? hotplugable_cpu_attr_groups : common_cpu_attr_groups;
  int error = device_register(&c->dev);
  // A number outside [0, NR_CPUS) still registers but stays out of the table, so get_cpu_device
  // never returns it.
  if (!error && num >= 0 && num < NR_CPUS) cpu_sys_devices[num] = &c->dev;
  return error;
}

void unregister_cpu(cpu *c) {
  // Read first; as an unsigned value, a negative number registered earlier fails the bound check
  // below.
  unsigned num = c->dev.id;
  device_unregister(&c->dev);
  if (num < NR_CPUS) cpu_sys_devices[num] = nullptr;
}

device *get_cpu_device(unsigned cpu) {
  // Null past nr_cpu_ids, for impossible processors and for slots never filled.
  if (cpu < nr_cpu_ids && cpu_possible(cpu)) return cpu_sys_devices[cpu];
  return nullptr;
}

bool cpu_is_hotpluggable(unsigned cpu) {
  device *dev = get_cpu_device(cpu);
  // container_of holds because every table entry is a device embedded in a cpu record by
  // register_cpu.
  return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

// On failure returns an error pointer, never null.
device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...) {
  auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return ERR_PTR<device>(-ENOMEM);
  device_initialize(dev);
  dev->parent = parent;
  dev->groups = groups;
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  va_list vargs;
  va_start(vargs, fmt);
  int retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
  va_end(vargs);
  if (!retval) retval = device_add(dev);
  if (retval) {
    // Once initialised the device is reference-counted, so failure drops the reference and
    // device_create_release frees it.
    put_device(dev);
    return ERR_PTR<device>(retval);
  }
  return dev;
}

void cpu_dev_init() {
  if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups)) panic("Failed to register CPU subsystem");
}

// Unregisters the bus only if it was registered, and clears the root so cpu_dev_init can register
// it afresh.
void cpu_subsys_reset_for_test() {
  for (auto &d : cpu_sys_devices) d = nullptr;
  if (cpu_subsys.p) bus_unregister(&cpu_subsys);
  cpu_subsys.dev_root = nullptr;
}

}  // namespace varnu
