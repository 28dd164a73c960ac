// target-only
// I/O port numbers as addresses.
#include <mips/io.h>

namespace varnu {

unsigned long mips_io_port_base = static_cast<unsigned long>(-1);

void __iomem *ioport_map(unsigned long port, unsigned int count) {
  // With no port base set, base + port would be a meaningless address that
  // looks valid: refuse it like an out-of-range port.
  if (port >= 0x10000 || mips_io_port_base == static_cast<unsigned long>(-1)) return nullptr;
  return reinterpret_cast<void __iomem *>(mips_io_port_base + port);
}

void ioport_unmap(void __iomem *) {}

}  // namespace varnu
