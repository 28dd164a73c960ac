// The processor port's part of start-up: identify the processor, let the
// platform read the firmware, build the command line, run the early options,
// record the physical memory map, start the boot-memory allocator on it and
// register the memory in the resource tree.  Also the boot memory map with
// its printed form and the "mem" option, and the debugfs directory "mips".
#include <mips/smp-ops.h>
#include <mips/bmem.h>
#include <mips/bootinfo.h>
#include <mips/cpu-probe.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/sections.h>
#include <mips/time.h>
#include <mips/trap_services.h>
#include <mips/vazudav.h>
#include <varnu/boot_options.h>
#include <varnu/bitops.h>
#include <varnu/bootmem.h>
#include <varnu/cpumask.h>
#include <varnu/cmdline.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

namespace varnu {

char builtin_cmdline[COMMAND_LINE_SIZE] __initdata =
    "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8";

boot_mem_map_t boot_mem_map;
int usermem __initdata;

resource code_resource = {0, 0, "Kernel code", 0, 0, nullptr, nullptr, nullptr};
resource data_resource = {0, 0, "Kernel data", 0, 0, nullptr, nullptr, nullptr};

dentry *mips_debugfs_dir;

namespace {

// Frames from 0x50000 (physical 0x50000000) up are high memory, which this
// system does not use.
constexpr unsigned long PFN_LIMIT = 0x50000;
constexpr u64 HIGHMEM_START = 0x50000000;

unsigned long pfn_up(u64 addr) { return static_cast<unsigned long>((addr + PAGE_SIZE - 1) >> PAGE_SHIFT); }
unsigned long pfn_down(u64 addr) { return static_cast<unsigned long>(addr >> PAGE_SHIFT); }
unsigned long pfn_phys(unsigned long pfn) { return pfn << PAGE_SHIFT; }
unsigned long cap_pfn(unsigned long pfn) { return min(pfn, PFN_LIMIT); }

u64 entry_end(const boot_mem_map_entry &e) { return static_cast<u64>(e.addr) + e.size; }

// Appends to a 4096-byte command line, cutting what does not fit.
void append_cmdline(char *dst, const char *src) { strlcat(dst, src, COMMAND_LINE_SIZE); }

}  // namespace

void add_memory_region(u32 start, u32 size, long type) {
  // A region reaching the top of the address space ends one byte short.
  if (start + size == 0) size--;
  if (start + size < start) {
    pr_warn("Trying to add an invalid memory region, skipped\n");
    return;
  }
  u64 s = start, end = static_cast<u64>(start) + size;
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != type) continue;
    u64 es = e.addr, ee = entry_end(e);
    if (end < es || ee < s) continue;  // neither overlaps nor touches
    u64 ns = min(s, es), ne = max(end, ee);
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

void arch_mem_addpart(u32 start, u32 end, long type) {
  if (start == end) return;
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (start >= e.addr && start < entry_end(e)) return;
  }
  add_memory_region(start, end - start, type);
}

void print_memory_map() {
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    printk(KERN_INFO " memory: %0*Lx @ %0*Lx ", 8, static_cast<unsigned long long>(e.size), 8,
           static_cast<unsigned long long>(e.addr));
    switch (e.type) {
      case BOOT_MEM_RAM:
        pr_cont("(usable)\n");
        break;
      case BOOT_MEM_ROM_DATA:
        pr_cont("(ROM data)\n");
        break;
      case BOOT_MEM_RESERVED:
        pr_cont("(reserved)\n");
        break;
      case BOOT_MEM_INIT_RAM:
        pr_cont("(usable after init)\n");
        break;
      default:
        pr_cont("type %lu\n", static_cast<unsigned long>(e.type));
    }
  }
}

// "mem=size[@start]": the first one replaces the map, each adds a region.
int __init early_parse_mem(char *p) {
  if (!p) return 0;
  if (!usermem) {
    usermem = 1;
    boot_mem_map.entry_count = 0;
  }
  char *rest;
  u64 size = memparse(p, &rest), start = 0;
  if (*rest == '@') start = memparse(rest + 1, &rest);
  add_memory_region(static_cast<u32>(start), static_cast<u32>(size), BOOT_MEM_RAM);
  return 0;
}
early_param("mem", early_parse_mem);

// The complete command line: the built-in default, a blank and the
// firmware's flags, so the firmware's words come last and win where the last
// occurrence of an option counts.
void __init setup_command_line() {
  boot_command_line[0] = '\0';
  if (builtin_cmdline[0]) append_cmdline(boot_command_line, builtin_cmdline);
  if (arcs_cmdline[0]) {
    if (boot_command_line[0]) append_cmdline(boot_command_line, " ");
    append_cmdline(boot_command_line, arcs_cmdline);
  }
}

// Boot memory over the map's usable RAM below high memory: the bitmap goes
// to the lowest usable frame above the image; usable RAM above the image is
// freed (except the reserved media memory), everything else stays reserved.
void __init bootmem_init() {
  kernel_image_layout img;
  get_kernel_image_layout(&img);
  const unsigned long reserved_end = cap_pfn(pfn_up(img.end));

  unsigned long lo = ~0UL, hi = 0, mapstart = ~0UL;
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM) continue;
    unsigned long start = pfn_up(e.addr), end = cap_pfn(pfn_down(entry_end(e)));
    if (start >= PFN_LIMIT) continue;
    lo = min(lo, start);
    hi = max(hi, end);
    if (end > reserved_end) mapstart = min(mapstart, max(start, reserved_end));
  }
  // Without usable RAM above the image there is no place for the bitmap
  // and nothing to run on.
  if (lo >= hi || mapstart == ~0UL) panic("Incorrect memory mapping !!!");
  if (lo > 0) pr_info("Wasting %lu bytes for tracking %lu unused pages\n", static_cast<unsigned long>(lo * sizeof(page)), lo);
  min_low_pfn = 0;
  max_pfn = max_low_pfn = hi;

  unsigned long bootmap_size = init_bootmem_node(NODE_DATA(0), mapstart, min_low_pfn, max_low_pfn);

  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    unsigned long start = pfn_up(e.addr), end = min(pfn_down(entry_end(e)), max_low_pfn);
    if (end <= start) continue;
    memblock_add_node(pfn_phys(start), pfn_phys(end - start), 0);
  }

  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    unsigned long start = cap_pfn(pfn_up(e.addr)), end = cap_pfn(pfn_down(entry_end(e)));
    if (e.type == BOOT_MEM_RAM) {
      start = max(start, reserved_end);
      end = min(end, max_low_pfn);
      if (end <= start) continue;
      zzr_free_bootmem(pfn_phys(start), pfn_phys(end - start));
    } else if (e.type == BOOT_MEM_INIT_RAM) {
      if (end > start) memory_present(0, start, end);
    }
  }

  reserve_bootmem(pfn_phys(mapstart), bootmap_size, BOOTMEM_DEFAULT);

  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM) continue;
    unsigned long start = cap_pfn(pfn_up(e.addr)), end = cap_pfn(pfn_down(entry_end(e)));
    if (end > start) memory_present(0, start, end);
  }

  sparse_init();

  for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
    const memblock_region &r = memblock.reserved.regions[i];
    if (r.size) reserve_bootmem(r.base, r.size, BOOTMEM_DEFAULT);
  }

  reserve_bootmem_region(img.nosave_begin, img.nosave_end);
}

// One resource per map entry below high memory, with the image's code and
// data under the entry that holds them.
void __init resource_init() {
  kernel_image_layout img;
  get_kernel_image_layout(&img);
  code_resource.start = img.text;
  code_resource.end = img.etext - 1;
  data_resource.start = img.etext;
  data_resource.end = img.edata - 1;

  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.addr >= HIGHMEM_START) continue;
    u64 end = entry_end(e) - 1;
    if (end >= HIGHMEM_START) end = HIGHMEM_START - 1;
    auto *res = static_cast<resource *>(__alloc_bootmem(sizeof(resource), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
    res->start = e.addr;
    res->end = static_cast<u32>(end);
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    switch (e.type) {
      case BOOT_MEM_RAM:
      case BOOT_MEM_ROM_DATA:
      case BOOT_MEM_INIT_RAM:
        res->name = "System RAM";
        res->flags |= IORESOURCE_SYSRAM;
        break;
      default:
        res->name = "reserved";
    }
    request_resource(&iomem_resource, res);
    // They land under the entry that contains them; the other attempts
    // fail and are ignored.
    request_resource(res, &code_resource);
    request_resource(res, &data_resource);
  }
}

// A weak reference: the image always links the cache set-up (the
// stand-in until the cache issue lands), while a host program that only
// tests the memory set-up need not pull in the exception code with it.
void __init setup_possible_cpus() {
  // As many CPUs as the platform found, numbered from 0, but no more than
  // the "nr_cpus=" limit.
  unsigned possible = cpumask_weight(cpu_possible_mask);
  if (possible > nr_cpu_ids) possible = nr_cpu_ids;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    if (cpu < possible)
      set_bit(cpu, __cpu_possible_mask.bits);
    else
      clear_bit(cpu, __cpu_possible_mask.bits);
  }
  nr_cpu_ids = possible;
}

void cpu_cache_init() __attribute__((weak));

void __init setup_arch(char **cmdline_p) {
  cpu_probe();
  prom_init();
  cpu_report();
  // PLACEHOLDER: conswitchp = &dummy_con once the virtual-terminal console
  // exists (terminals issue).
  plat_mem_setup();

  // The image itself is memory, whatever the firmware said; the boot-only
  // part is rounded inwards so no page outside it is freed with it.
  kernel_image_layout img;
  get_kernel_image_layout(&img);
  arch_mem_addpart(img.text & PAGE_MASK, (img.edata + PAGE_SIZE - 1) & PAGE_MASK, BOOT_MEM_RAM);
  arch_mem_addpart((img.init_begin + PAGE_SIZE - 1) & PAGE_MASK, img.init_end & PAGE_MASK, BOOT_MEM_INIT_RAM);

  pr_info("Determined physical RAM map:\n");
  print_memory_map();

  setup_command_line();
  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
  *cmdline_p = command_line;
  parse_early_param();

  if (usermem) {
    pr_info("User-defined physical RAM map:\n");
    print_memory_map();
  }

  bootmem_init();
  resource_init();

  if (mp_ops) mp_ops->smp_setup();
  setup_possible_cpus();

  if (cpu_cache_init) cpu_cache_init();
  paging_init();
}

void __init time_init() {
  plat_time_init();
  r4k_clockevent_init();
}

// The debugfs directory "mips", where the port's debug files go.
int __init debugfs_mips() {
  dentry *d = debugfs_create_dir("mips", nullptr);
  if (!d) return -ENOMEM;
  mips_debugfs_dir = d;
  return 0;
}
arch_initcall(debugfs_mips);

}  // namespace varnu
