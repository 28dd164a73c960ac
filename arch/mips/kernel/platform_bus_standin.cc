// target-only
// PLACEHOLDER for the platform bus and the SPI core (driver-model issue; see
// varnu/platform_device.h), weak so the real ones win: no device can be
// registered yet, so every registration fails and the chip set-up logs and
// skips it.
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/platform_device.h>

namespace varnu {

__weak platform_device *platform_device_alloc(const char *, int) { return nullptr; }
__weak int platform_device_add_resources(platform_device *, const resource *, unsigned int) { return -ENOMEM; }
__weak int platform_device_add_data(platform_device *, const void *, size_t) { return -ENOMEM; }
__weak int platform_device_add(platform_device *) { return -ENODEV; }
__weak void platform_device_put(platform_device *) {}
__weak spi_master *spi_busnum_to_master(u16) { return nullptr; }
__weak spi_device *spi_new_device(spi_master *, spi_board_info *) { return nullptr; }
__weak void put_device(device *) {}

}  // namespace varnu
