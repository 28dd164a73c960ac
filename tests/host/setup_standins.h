// Host port: controls and records of the stand-ins for the services that
// start-up, the chip set-up and the restart code call before their owners
// exist (varnu/setup_placeholders.h, varnu/platform_device.h), and of the
// image layout.  Each stand-in is
// marked PLACEHOLDER and names the issue that replaces it; that issue moves
// the tests reading these records to the real service's state.  Everything
// here is reset before each test.
#pragma once

#include <string>
#include <vector>

#include <mips/sections.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu::host {

using varnu::u16;
using varnu::u32;
using varnu::u64;
using varnu::u8;

// --- The image (get_kernel_image_layout) ----------------------------------------

void set_kernel_image_layout(const varnu::kernel_image_layout &layout);

// --- Symbols, clock, other processor, restart handlers, interrupts ---------------

void set_symbol_name(const void *address, const std::string &name);
unsigned smp_send_stop_calls();
unsigned restart_handler_calls();
// The calls of the r4k_clockevent_init stand-in (plat_time_init is the
// real one: it measures against a fake wake-up timer).
const std::vector<std::string> &time_init_steps();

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
