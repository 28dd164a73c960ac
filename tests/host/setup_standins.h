// Host port: controls and records of the stand-ins for the services that
// start-up, the chip set-up and the restart code call before their owners
// exist (varnu/setup_placeholders.h, varnu/boot_memory_placeholder.h,
// varnu/platform_device.h), and of the image layout.  Each stand-in is
// marked PLACEHOLDER and names the issue that replaces it; that issue moves
// the tests reading these records to the real service's state.  Everything
// here is reset before each test.
#pragma once

#include <string>
#include <vector>

#include <asm/sections.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu::host {

using varnu::u16;
using varnu::u32;
using varnu::u64;
using varnu::u8;

// --- Boot memory (tests/host/boot_memory_standin.cc) -------------------------

struct mem_range {
  unsigned long start, size;
  bool operator==(const mem_range &) const = default;
};
struct frame_range {
  unsigned long start, end;  // frames [start, end)
  bool operator==(const frame_range &) const = default;
};
struct bootmem_node_start {
  unsigned long freepfn, startpfn, endpfn;
};
const std::vector<bootmem_node_start> &bootmem_node_starts();  // init_bootmem_node
const std::vector<mem_range> &bootmem_freed();                 // free_bootmem, in order
const std::vector<mem_range> &bootmem_reserved();              // reserve_bootmem, in order
const std::vector<mem_range> &memblock_added();                // memblock_add_node
const std::vector<frame_range> &frames_present();              // memory_present
const std::vector<frame_range> &descriptor_ranges_reserved();  // reserve_bootmem_region (physical)
unsigned sparse_inits();
// The memory list's reserved regions that boot memory set-up reserves.
void set_memblock_reserved(const std::vector<mem_range> &regions);
struct boot_allocation {
  unsigned long size, align, goal;
};
const std::vector<boot_allocation> &boot_allocations();

// --- The image (get_kernel_image_layout) ----------------------------------------

void set_kernel_image_layout(const varnu::kernel_image_layout &layout);

// --- Resource tree (request_resource, insert_resource) --------------------------------

struct resource_call {
  const varnu::resource *parent;
  const varnu::resource *res;
  int result;
  bool insert;  // insert_resource rather than request_resource
};
const std::vector<resource_call> &resource_calls();

// --- Symbols, clock, other processor, restart handlers, debugfs, interrupts ------

void set_symbol_name(const void *address, const std::string &name);
unsigned smp_send_stop_calls();
unsigned restart_handler_calls();
void set_debugfs_works(bool works);
const std::vector<int> &standby_enter_calls();  // zzr_irq_standby_enter

void setup_standins_reset();

}  // namespace varnu::host
