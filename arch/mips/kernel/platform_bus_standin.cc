// target-only
// PLACEHOLDER for the SPI core (its own issue; see varnu/platform_device.h),
// weak so the real one wins: no SPI master is ever registered, so the chip
// set-up finds no bus 0 and logs that.
#include <varnu/compiler.h>
#include <varnu/platform_device.h>

namespace varnu {

__weak spi_master *spi_busnum_to_master(u16) { return nullptr; }
__weak spi_device *spi_new_device(spi_master *, spi_board_info *) { return nullptr; }

}  // namespace varnu
