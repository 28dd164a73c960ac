// PLACEHOLDER for the architecture set-up (setup_arch and the boot memory
// map), until the memory-map issue builds it: the steps that exist run in
// their order (processor probe, firmware and platform start-up, processor
// report, platform memory set-up, the command line), the memory map keeps
// the regions the platform adds, and everything else (the image's own
// entries, boot memory, resources, the possible processors, caches and
// paging) waits for its owners.
#include <asm/bootinfo.h>
#include <asm/cpu-probe.h>
#include <asm/vazudav.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

namespace varnu {

char builtin_cmdline[COMMAND_LINE_SIZE] __initdata =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8";

boot_mem_map_t boot_mem_map;

void add_memory_region(u32 start, u32 size, long type) {
  if (start + size == 0) size--;  // reaches the top of the address space
  if (start + size < start) {
    pr_warn("Trying to add an invalid memory region, skipped\n");
    return;
  }
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != type) continue;
    u64 s = start, end = static_cast<u64>(start) + size, es = e.addr, ee = static_cast<u64>(e.addr) + e.size;
    if (end < es || ee < s) continue;
    u64 ns = s < es ? s : es, ne = end > ee ? end : ee;
    e.addr = static_cast<u32>(ns);
    e.size = static_cast<u32>(ne - ns);
    return;
  }
  if (boot_mem_map.entry_count == BOOT_MEM_MAP_MAX) {
    pr_err("Ooops! Too many entries in the memory map!\n");
    return;
  }
  boot_mem_map.map[boot_mem_map.entry_count++] = {start, size, type};
}

namespace {

void append(char *dst, const char *src) {
  size_t used = strlen(dst), n = strlen(src);
  if (used + n > COMMAND_LINE_SIZE - 1) n = COMMAND_LINE_SIZE - 1 - used;
  memcpy(dst + used, src, n);
  dst[used + n] = 0;
}

}  // namespace

void __init setup_arch(char **cmdline_p) {
  cpu_probe();
  prom_init();
  cpu_report();
  // conswitchp = &dummy_con waits for the virtual-terminal console.
  plat_mem_setup();
  // The image's entries and the printed map wait for the memory-map issue.

  if (builtin_cmdline[0]) append(boot_command_line, builtin_cmdline);
  if (arcs_cmdline[0]) {
    if (boot_command_line[0]) append(boot_command_line, " ");
    append(boot_command_line, arcs_cmdline);
  }
  memcpy(command_line, boot_command_line, sizeof(command_line));
  *cmdline_p = command_line;
  // The early options, boot memory, resources, the SMP set-up, the
  // possible processors, cpu_cache_init and paging_init wait for their
  // issues.
}

}  // namespace varnu
