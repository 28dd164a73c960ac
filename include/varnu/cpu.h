// The CPU subsystem: one device per processor under /sys/devices/system/cpu,
// registered by the processor-topology code.
#pragma once

#include <varnu/device.h>
#include <varnu/types.h>

namespace varnu {

struct cpu {
  int node_id;
  int hotpluggable;  // non-zero when the processor may be taken offline
  ::varnu::device dev;
};

extern bus_type cpu_subsys;

// Registers the record as the device of processor `num`: 0 or a negative
// error.
int register_cpu(cpu *c, int num);
void unregister_cpu(cpu *c);
// The device of a processor, or null.
device *get_cpu_device(unsigned cpu);
bool cpu_is_hotpluggable(unsigned cpu);
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);

}  // namespace varnu
