// Processor topology: every present processor is registered with the CPU
// subsystem as a device that may be taken offline.
#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/init.h>
#include <varnu/printk.h>

namespace varnu {

cpu cpu_devices[NR_CPUS];

int __init topology_init() {
  for_each_cpu(i, cpu_present_mask) {
    cpu *c = &cpu_devices[i];
    c->hotpluggable = 1;
    int ret = register_cpu(c, i);
    if (ret) printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", i, ret);
  }
  return 0;
}
subsys_initcall(topology_init);

}  // namespace varnu
