// The per-processor device record the processor-topology code hands to the
// CPU subsystem, and its registration.
//
// PLACEHOLDER for the driver model's CPU subsystem (driver-model issue,
// next wave): the record has its fields in their order (node id,
// hot-pluggable flag, embedded device), but there is no device core to
// register into yet, so register_cpu (drivers/base/cpu_placeholder.cc)
// refuses every record with -ENODEV and nothing is recorded for the
// processor.  That issue replaces this header and the stand-in.
#pragma once

#include <varnu/platform_device.h>
#include <varnu/types.h>

namespace varnu {

struct cpu {
  int node_id;
  int hotpluggable;  // non-zero when the processor may be taken offline
  ::varnu::device dev;
};

// Registers the record as the device of processor `num`: 0 or a negative
// error.
int register_cpu(cpu *c, int num);

}  // namespace varnu
