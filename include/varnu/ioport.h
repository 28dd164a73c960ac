// Resource records: ranges of physical addresses, I/O ports, interrupts and
// DMA channels, with their type and state flags.  (The trees that hold them
// come with the resource-tree code.)
#pragma once

#include <varnu/types.h>

namespace varnu {

struct resource {
  u32 start;
  u32 end;  // inclusive
  const char *name;
  u32 flags;
  u32 desc;
  resource *parent, *sibling, *child;
};

constexpr u32 IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr u32 IORESOURCE_IO = 0x00000100;
constexpr u32 IORESOURCE_MEM = 0x00000200;
constexpr u32 IORESOURCE_IRQ = 0x00000400;
constexpr u32 IORESOURCE_DMA = 0x00000800;
constexpr u32 IORESOURCE_BUS = 0x00001000;
constexpr u32 IORESOURCE_PREFETCH = 0x00002000;
constexpr u32 IORESOURCE_MEM_64 = 0x00100000;
constexpr u32 IORESOURCE_WINDOW = 0x00200000;
constexpr u32 IORESOURCE_DISABLED = 0x10000000;
constexpr u32 IORESOURCE_UNSET = 0x20000000;

}  // namespace varnu
