// The memory summary printed when memory runs out.
#include <varnu/diagnostics.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>

namespace varnu {

void show_mem(unsigned int filter) {
  unsigned long total = 0, reserved = 0;
  const unsigned long highmem = 0;  // this machine has no high memory

  printk("Mem-Info:\n");
  // PLACEHOLDER for show_free_areas and the walk over the online nodes and
  // their populated zones (physical memory): the report comes from the hook
  // and the totals stay 0 until the zones exist.  Per zone: total += present
  // pages, reserved += present - managed pages.
  if (lib_placeholders.show_free_areas) lib_placeholders.show_free_areas(filter);

  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", highmem);
  printk("%lu pages reserved\n", reserved);
}

}  // namespace varnu
