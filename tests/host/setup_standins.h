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

// --- Platform bus and SPI (tests/host/platform_bus_standin.cc) ------------------------

struct recorded_device {
  std::string name;
  int id;
  std::vector<varnu::resource> resources;
  std::vector<u8> data;  // the platform data as copied
  bool has_dma_mask;
  u64 dma_mask, coherent_dma_mask;
};
// The devices added to the platform bus, in order.
const std::vector<recorded_device> &platform_devices();
// The next platform_device_add of a device of this name fails with err.
void fail_platform_device(const std::string &name, int err);
// Devices allocated and neither added nor put.
unsigned platform_devices_pending();
// Whether SPI bus 0 has a master (the master's driver bound).
void set_spi_bus0(bool present);
struct recorded_spi_device {
  std::string modalias;
  const void *platform_data;
  u32 max_speed_hz;
  u16 bus_num, chip_select, mode;
};
const std::vector<recorded_spi_device> &spi_devices();
// spi_busnum_to_master references not yet dropped with put_device.
int spi_master_refs();

void setup_standins_reset();

}  // namespace varnu::host
