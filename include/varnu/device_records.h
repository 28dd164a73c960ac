// PLACEHOLDER for the platform-data records of the drivers the chip set-up
// registers devices for: the 8250 serial ports (terminals issue), the GENET
// Ethernet MAC (Ethernet issue), the flash partitions and the NOR, NAND and
// SPI flash drivers (MTD issue).  Each driver's issue replaces its part with
// its own header; the fields and their order are those the drivers read.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// --- 8250 serial: the "serial8250" device's port records, ended by one
// with no flags.
struct plat_serial8250_port {
  unsigned long iobase;
  void *membase;
  u32 mapbase;  // physical register address
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;  // Hz
  void *private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  unsigned int flags;  // port flags
  unsigned int type;   // port type
};
constexpr u8 UPIO_MEM32 = 3;
constexpr unsigned int PORT_16550A = 4;

// --- GENET: the "zzrgenet" device's platform data.
struct zzrgenet_platform_data {
  u8 mdio_enabled;
  int phy_interface;  // the driver's interface-mode numbering
  int phy_address;    // -1 probe the MDIO bus, -2 no MDIO bus
  int phy_speed;      // 0 automatic
  int phy_duplex;     // not set by the platform (0)
  u8 mac_address[6];
  int genet_version;
};
ASSERT_SIZE(zzrgenet_platform_data, 32);
ASSERT_OFFSET(zzrgenet_platform_data, mac_address, 20);
ASSERT_OFFSET(zzrgenet_platform_data, genet_version, 28);

// --- MTD: a partition (size 0: up to the end of the device).
struct mtd_partition {
  const char *name;
  const char *const *types;
  u64 size;
  u64 offset;
  u32 mask_flags;
};
constexpr u64 MTDPART_SIZ_FULL = 0;

// NOR flash ("physmap-flash"): bus width in bytes and the partitions; the
// other fields stay 0.
struct physmap_flash_data {
  unsigned int width;
  int (*init)(void *);
  void (*exit)(void *);
  void (*set_vpp)(void *, int);
  unsigned int nr_parts;
  unsigned int pfow_base;
  char *probe_type;
  mtd_partition *parts;
  const char *const *part_probe_types;
};

// NAND flash ("zzrnand"): its chip select and the partitions.
struct zzrnand_platform_data {
  int chip_select;
  int nr_parts;
  mtd_partition *parts;
};

// SPI flash ("m25p80"): name, partitions, count, type.
struct flash_platform_data {
  const char *name;
  mtd_partition *parts;
  unsigned int nr_parts;
  const char *type;
};

}  // namespace varnu
