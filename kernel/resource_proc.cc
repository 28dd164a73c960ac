// /proc/ioports and /proc/iomem, readable by everyone.  Kept apart from the
// resource trees so that code using them does not pull in /proc.
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/proc_fs.h>

namespace varnu {

int __init ioresources_init() {
  proc_create_seq_data("ioports", 0444, nullptr, &resource_op, &ioport_resource);
  proc_create_seq_data("iomem", 0444, nullptr, &resource_op, &iomem_resource);
  return 0;
}
device_initcall(ioresources_init);

}  // namespace varnu
