// The platform bus: devices that cannot be discovered (the blocks of the
// chip), described by a name, an instance number and their resources, and
// the drivers that bind to them by name or id table.
#pragma once

#include <varnu/device.h>
#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr unsigned PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
  char name[PLATFORM_NAME_SIZE];
  u32 driver_data;
};

struct mfd_cell;
struct property_entry;

struct platform_device {
  const char *name;
  int id;
  bool id_auto;
  device dev;
  u32 num_resources;
  varnu::resource *resource;
  const platform_device_id *id_entry;
  char *driver_override;
  mfd_cell *mfd_cell_;
};

struct platform_driver {
  int (*probe)(platform_device *pdev);
  int (*remove)(platform_device *pdev);
  void (*shutdown)(platform_device *pdev);
  int (*suspend)(platform_device *pdev, pm_message_t state);
  int (*resume)(platform_device *pdev);
  device_driver driver;
  const platform_device_id *id_table;
  bool prevent_deferred_probe;
};

struct platform_device_info {
  device *parent;
  fwnode *fwnode_;
  const char *name;
  int id;
  const resource *res;
  unsigned int num_res;
  const void *data;
  size_t size_data;
  u64 dma_mask;
  const property_entry *properties;
};

inline platform_device *to_platform_device(device *dev) { return container_of(dev, platform_device, dev); }
inline platform_driver *to_platform_driver(device_driver *drv) { return container_of(drv, platform_driver, driver); }
inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

extern device platform_bus;
extern bus_type platform_bus_type;

// A new device holding one reference, or null.
platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
int platform_device_add_properties(platform_device *pdev, const property_entry *properties);
int platform_device_add(platform_device *pdev);
int platform_device_register(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_info *pdevinfo);
inline platform_device *platform_device_register_resndata(device *parent, const char *name, int id,
                                                          const resource *res, unsigned int num,
                                                          const void *data, size_t size) {
  platform_device_info pdevinfo = {parent, nullptr, name, id, res, num, data, size, 0, nullptr};
  return platform_device_register_full(&pdevinfo);
}
inline platform_device *platform_device_register_simple(const char *name, int id, const resource *res,
                                                        unsigned int num) {
  return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}
inline platform_device *platform_device_register_data(device *parent, const char *name, int id,
                                                      const void *data, size_t size) {
  return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}
int platform_add_devices(platform_device **devs, int num);
void platform_device_del(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
void platform_device_put(platform_device *pdev);

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num);
resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(platform_device *dev, unsigned int num);
int platform_get_irq_byname(platform_device *dev, const char *name);
int platform_irq_count(platform_device *dev);

int __platform_driver_register(platform_driver *drv, module *owner);
inline int platform_driver_register(platform_driver *drv) { return __platform_driver_register(drv, nullptr); }
void platform_driver_unregister(platform_driver *drv);
int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner);
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module);
inline int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *)) {
  return __platform_driver_probe(drv, probe, nullptr);
}
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data,
                                          size_t size, module *module);
u64 dma_get_required_mask(device *dev);
void early_platform_cleanup();

// Tests: forget the automatic ids.
void platform_reset_for_test();

// ---- PLACEHOLDER for the SPI core (its own issue replaces this part): a
// registered master (the bus) and the board information of a device on
// it; the chip set-up looks the master up and adds its flash device.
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

}  // namespace varnu
