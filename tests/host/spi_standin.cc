// Host port: PLACEHOLDER for the SPI core (its own issue; see
// varnu/platform_device.h): no SPI master is ever registered.  Weak, as is
// the reset of the chip set-up's recording fake, which board_test links
// in (tests/arch/mips/vazudav/platform_bus_fake.cc).
#include "host/test.h"

#include <varnu/platform_device.h>

namespace varnu {

__attribute__((weak)) spi_master *spi_busnum_to_master(u16) { return nullptr; }
__attribute__((weak)) spi_device *spi_new_device(spi_master *, spi_board_info *) { return nullptr; }

namespace host {
__attribute__((weak)) void platform_bus_standin_reset() {}
}  // namespace host

}  // namespace varnu
