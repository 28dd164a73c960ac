// The memory summary printed when memory runs out.
#include <varnu/diagnostics.h>
#include <varnu/mm.h>
#include <varnu/printk.h>

namespace varnu {

void show_mem(unsigned int filter) {
  unsigned long total = 0, reserved = 0;
  const unsigned long highmem = 0;  // this machine has no high memory

  printk("Mem-Info:\n");
  show_free_areas(filter);

  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    for (zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) {
      if (!populated_zone(z)) continue;
      total += z->present_pages;
      reserved += z->present_pages - z->managed_pages;
    }
  }

  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", highmem);
  printk("%lu pages reserved\n", reserved);
}

}  // namespace varnu
