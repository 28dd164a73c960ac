// PLACEHOLDER for the platform bus and SPI core of the driver model (the
// driver-model issue, next wave): the device records and the registration
// calls the chip set-up uses, with their names and meaning.
// That issue replaces this header with the real device, platform-device and
// SPI types; its code replaces the stand-ins (the recording fake of the host
// port, tests/host/platform_bus_standin.cc, and the target's refusal,
// arch/mips/kernel/platform_bus_standin.cc).
#pragma once

#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

struct device {
  void *platform_data;     // the driver's platform data (a copy the device owns)
  u64 *dma_mask;           // streaming DMA mask, or null
  u64 coherent_dma_mask;   // coherent DMA mask
};

struct platform_device {
  const char *name;
  int id;  // instance number; -1 none
  device dev;
  u32 num_resources;
  varnu::resource *resource;
};

// A new device holding one reference, or null.
platform_device *platform_device_alloc(const char *name, int id);
// Copy the resources / the platform data into the device: 0 or -ENOMEM.
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
// Names the device "name.id" (or "name" for id -1), inserts its resources
// and registers it on the platform bus: 0 or a negative error.
int platform_device_add(platform_device *pdev);
// Drops the reference (frees a device never added); null is ignored.
void platform_device_put(platform_device *pdev);

// SPI: a registered master (the bus) and the board information of a device
// on it.
struct spi_master {
  device dev;
  s16 bus_num;
};
struct spi_device;
struct spi_board_info {
  char modalias[32];          // driver name
  const void *platform_data;  // the driver's platform data
  u32 max_speed_hz;           // 0: no limit given
  u16 bus_num;
  u16 chip_select;
  u16 mode;
};
constexpr u16 SPI_MODE_3 = 3;

// The master of that bus number with a reference taken, or null.
spi_master *spi_busnum_to_master(u16 bus_num);
// The new SPI device, or null.
spi_device *spi_new_device(spi_master *master, spi_board_info *chip);
// Drops a reference to a device.
void put_device(device *dev);

}  // namespace varnu
