// What the boot firmware hands over and what start-up builds from it: the
// hand-off words saved by the entry routine, the firmware's part of the
// command line, and the physical memory map.
#pragma once

#include <varnu/compiler.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

// Hand-off words, stored by the entry routine before it clears the
// zero-initialised data (so they live in boot-only initialised data): the
// firmware handle (a0), its call-back entry point (a2) and the seal (a3).
extern u32 cfe_handle __asm__("cfe_handle");
extern u32 cfe_entry __asm__("cfe_entry");
extern u32 cfe_seal __asm__("cfe_seal");

// Raw copies of a0 to a3 at entry, stored after the clearing.
extern u32 fw_arg0 __asm__("fw_arg0");
extern u32 fw_arg1 __asm__("fw_arg1");
extern u32 fw_arg2 __asm__("fw_arg2");
extern u32 fw_arg3 __asm__("fw_arg3");

// The firmware's "BOOT_FLAGS": its part of the command line.
constexpr unsigned COMMAND_LINE_SIZE = 4096;
extern char arcs_cmdline[COMMAND_LINE_SIZE];
// The built-in default command line.
extern char builtin_cmdline[COMMAND_LINE_SIZE];

// Physical memory map entry types.
enum : long {
  BOOT_MEM_RAM = 1,
  BOOT_MEM_ROM_DATA = 2,
  BOOT_MEM_RESERVED = 3,
  BOOT_MEM_INIT_RAM = 4,
};

constexpr int BOOT_MEM_MAP_MAX = 32;
struct boot_mem_map_entry {
  u32 addr;
  u32 size;
  long type;
};
struct boot_mem_map_t {
  int entry_count;
  boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};
extern boot_mem_map_t boot_mem_map;

// Adds a region, merging it into the first entry of the same type that it
// overlaps or touches.
void add_memory_region(u32 start, u32 size, long type);
// Adds [start, end) unless it is empty or its start lies in an entry.
void arch_mem_addpart(u32 start, u32 end, long type);
// Prints the map, one " memory: size @ address (type)" line per entry.
void print_memory_map();
// 1 once a "mem" option replaced the map.
extern int usermem;
// Handler of the early option "mem".
int early_parse_mem(char *p);

// Steps of setup_arch: the command line in boot_command_line (built-in
// default, then the firmware's flags), boot memory over the map and the
// map's resources.
void setup_command_line();
void bootmem_init();
void resource_init();
// Marks CPUs 0 to p - 1 possible and the rest not, p being the number the
// platform's set-up found possible but at most nr_cpu_ids; nr_cpu_ids
// becomes p.
void setup_possible_cpus();
// The zones of boot memory (the last step of setup_arch), and the hand-over
// of boot memory to the page allocator with the memory banner (start_kernel).
void paging_init();
void mem_init();

void setup_arch(char **cmdline_p);

// After timekeeping has started: the platform's clocks, then the processor
// timer's clock events.
void time_init();

// The image's code and data in the resource tree ("Kernel code", "Kernel
// data").
extern resource code_resource;
extern resource data_resource;

// The debugfs directory "mips" (null until the "arch" initcall made it).
struct dentry;
extern dentry *mips_debugfs_dir;
int debugfs_mips();

}  // namespace varnu
