// The chip's devices: the platform devices registered at start-up (serial
// ports, USB host controllers, the GENET MAC, the SD/SDIO host, the AHCI
// controller), the flash found behind the external bus chip selects with the
// partition map, the USB and SATA set-up, the MAC-address allocator, the
// restart and halt hooks and the boot options that steer registration.
#include <mips/delay.h>
#include <mips/io.h>
#include <mips/smp.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/device_records.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/string.h>

namespace varnu {

// One record per external bus chip select, filled by read_cs with both the raw register values and
// the decoded type, base, size and width; ebi_restore_settings later writes the raw values back.
ebi_cs_info cs_info[EBI_NUM_CS];
// Indexed by the EBI type value: vazudav_mtd_setup matches the flash-type option against these
// strings and uses the matching index as the wanted type, and the log lines print
// type_names[c.type].
const char *const type_names[4] = {"NONE", "NOR", "NAND", "SPI"};

int nommc;
int noflash;
// A bit mask of chip selects (bit n for CS n) to treat as SPI flash even when the select registers
// don't mark them as SPI; it is also ORed into the SPI master's chip-select data.
u32 extra_spi_cs;
// Set to 1 by the "nandcs" option for each listed chip select, which then counts as NAND whatever
// the registers report.
int nandcs[EBI_NUM_CS];
// A bit mask of SATA ports (bit p for port p) that get spread-spectrum clocking in
// bchip_sata3_init; zero leaves it off on every port.
u32 sata3_enable_ssc;

// Ports 1 and 2 get 16 times this as their UART clock, e.g. 16 * 5062500 = 81000000.
unsigned long zzr_base_baud = 5062500;
int zzr_docsis_platform;

genet_pdata_record genet_pdata[2];
zzrgenet_platform_data genetdata[2];

const mtd_partition fixed_partition_map[3] = {
    {"complete", nullptr, MTDPART_SIZ_FULL, 0x500000, 0},
    {"kernel", nullptr, 0x600000, 0x500000, 0},
    {"rootfs", nullptr, MTDPART_SIZ_FULL, 0xb00000, 0},
};

namespace {

u32 reg_read(u32 off) { return ioread32(zzr_chip_reg(off)); }
void reg_write(u32 off, u32 v) { iowrite32(v, zzr_chip_reg(off)); }
// Read-modify-write: clear then set bits.
void reg_update(u32 off, u32 clear, u32 set) { reg_write(off, (reg_read(off) & ~clear) | set); }
// The same, followed by a read-back.
void reg_update_rb(u32 off, u32 clear, u32 set) {
  reg_update(off, clear, set);
  reg_read(off);
}

// Chip registers, as offsets from physical 0x10000000.
constexpr u32 RESET_SOURCE_ENABLE = 0x404304;
constexpr u32 SW_MASTER_RESET = 0x404308;
constexpr u32 EBI_CS_BASE = 0x410800;     // + 8n; the configuration follows at + 4
constexpr u32 EBI_SPI_SELECT = 0x410920;  // bit n or 8 + n
constexpr u32 NAND_CS_SELECT = 0x412814;  // bit 8 + n
constexpr u32 USB_CTRL = 0x480200;
constexpr u32 USB_CTRL_SETUP = 0x480200, USB_CTRL_4 = 0x480204, USB_CTRL_C = 0x48020c, USB_CTRL_10 = 0x480210;
constexpr u32 SATA_TOP_CTRL = 0x180024;
constexpr u32 SATA_PHY_BANK = 0x18033c;
constexpr u32 SATA_PHY_CTRL1 = 0x180304, SATA_PHY_CTRL3 = 0x18030c, SATA_PHY_CTRL4 = 0x180310;
constexpr u32 AHCI_CAP = 0x181000, AHCI_PORTS_IMPL = 0x18100c;

// Every device registered with dma32 points its dma_mask at this single variable, so it must stay
// in storage for as long as those devices exist.
u64 dma_mask_32 = DMA_BIT_MASK(32);

constexpr resource mem_res(u32 start, u32 end) { return {start, end, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr}; }
constexpr resource irq_res(u32 irq) { return {irq, irq, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr}; }

// Allocates, fills and adds one platform device; a device that fails on
// the way is released again.
int zzr_add_device(const char *name, int id, const resource *res, unsigned nres, const void *data, size_t size,
                   bool dma32) {
  // Allocation failure is reported as -ENOMEM; after allocation, every failing step falls through
  // to platform_device_put, so nothing half-registered is left behind.
  platform_device *pdev = platform_device_alloc(name, id);
  if (!pdev) return -ENOMEM;
  if (dma32) {
    pdev->dev.dma_mask = &dma_mask_32;
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
  }
  // A device without resources or platform data skips that step rather than calling the add
  // function with nothing.
  int err = nres ? platform_device_add_resources(pdev, res, nres) : 0;
  if (!err && data) err = platform_device_add_data(pdev, data, size);
  if (!err) err = platform_device_add(pdev);
  if (err) platform_device_put(pdev);
  return err;
}

void register_device(const char *name, int id, const resource *res, unsigned nres, const void *data, size_t size,
                     bool dma32 = false) {
  int err = zzr_add_device(name, id, res, nres, data, size, dma32);
  // A failure is only logged, so one device that can't be registered does not stop the rest of the
  // setup.
  if (err) pr_warn("%s: can't register %s.%d (error %d)\n", "platform_devices_setup", name, id, err);
}

void register_uarts() {
  // The fourth, zeroed entry ends the list; the three ports sit at 0x10406800, 0x10406840 and
  // 0x10406880 with interrupts 62, 63 and 64.
  plat_serial8250_port ports[4] = {};  // three ports and the terminator
  for (unsigned i = 0; i < 3; i++) {
    plat_serial8250_port &p = ports[i];
    p.mapbase = 0x10406800 + 0x40 * i;
    p.irq = 62 + i;
    p.regshift = 2;
    p.iotype = UPIO_MEM32;
    p.flags = 0x88000040;
    p.type = PORT_16550A;
    p.uartclk = static_cast<unsigned int>(16 * (i == 0 ? zzr_base_baud0 : zzr_base_baud));
  }
  register_device("serial8250", 0, nullptr, 0, ports, sizeof(ports));
}

void register_usb() {
  // The controller is set up before the EHCI and OHCI devices are added, so their drivers find it
  // ready when they probe.
  bchip_usb_init();
  const resource ehci[] = {mem_res(0x10480300, 0x104803ff), irq_res(66)};
  const resource ohci[] = {mem_res(0x10480400, 0x104804ff), irq_res(67)};
  register_device("ehci-zzr", 0, ehci, 2, nullptr, 0, true);
  register_device("ohci-zzr", 0, ohci, 2, nullptr, 0, true);
}

// The firmware's Ethernet settings, then one device per MAC present.
void register_genet() {
  genet_pdata_record &g0 = genet_pdata[0];
  static const struct {
    const char *name;
    int type;
  } phy_names[] = {{"INT", GENET_PHY_INTERNAL},     {"MII", GENET_PHY_MII},     {"RVMII", GENET_PHY_RVMII},
                   {"RGMII", GENET_PHY_RGMII},      {"RGMII_NO_ID", GENET_PHY_RGMII_NO_ID}};
  // Only an exact match changes the PHY type; an unknown name keeps the type already held in
  // genet_pdata[0].
  for (const auto &p : phy_names)
    if (!strcmp(zzr_eth0_phy, p.name)) g0.phy_type = p.type;
  if (zzr_eth0_speed) g0.phy_speed = zzr_eth0_speed;
  // Disabling MDIO wins over every other setting; an internal PHY keeps its existing phy_id, and
  // its address is forced to 1 further down anyway.
  if (zzr_eth0_no_mdio) {
    g0.phy_id = GENET_PHY_NO_MDIO;
  } else if (g0.phy_type != GENET_PHY_INTERNAL) {
    int addr;
    // Besides "probe", only a decimal address from 0 to 31 is accepted; anything else falls back
    // to address 1 with a warning.
    if (!strcmp(zzr_eth0_phyaddr, "probe")) {
      g0.phy_id = GENET_PHY_PROBE;
    } else if (kstrtoint(zzr_eth0_phyaddr, 10, &addr) || addr < 0 || addr > 31) {
      pr_warn("Invalid ETH0_PHYADDR, ignoring\n");
      g0.phy_id = 1;
    } else {
      g0.phy_id = addr;
    }
  }

  for (int i = 0; i < 2; i++) {
    genet_pdata_record &g = genet_pdata[i];
    // A MAC whose base is zero is not present and gets no device.
    if (!g.base) continue;
    // Each MAC's address is the primary address with byte 4 raised by the MAC's index.
    zzr_get_macaddr(g.macaddr, i);
    zzrgenet_platform_data &d = genetdata[i];
    // The record is cleared first so fields not set below are zero; it lives in the global
    // genetdata array rather than on the stack.
    d = {};
    d.mdio_enabled = 1;
    d.phy_address = g.phy_id;
    d.phy_speed = g.phy_speed;
    memcpy(d.mac_address, g.macaddr, 6);
    d.genet_version = 2;
    switch (g.phy_type) {
      case GENET_PHY_INTERNAL:
        d.phy_interface = 0;
        d.phy_address = 1;
        break;
      case GENET_PHY_MII:
        d.phy_interface = 1;
        break;
      case GENET_PHY_RVMII:
        d.phy_interface = 5;
        break;
      case GENET_PHY_RGMII:
        d.phy_interface = 10;
        break;
      case GENET_PHY_RGMII_NO_ID:
        d.phy_interface = 7;
        break;
      default:
        d.phy_interface = 0;
    }
    // The base is an offset from 0x10000000, and the window is 0x5000 bytes, e.g. base 0x430000
    // gives 0x10430000 to 0x10434fff.
    u32 base = 0x10000000 + static_cast<u32>(g.base);
    const resource res[] = {mem_res(base, base + 0x4fff), irq_res(static_cast<u32>(g.irq0)),
                            irq_res(static_cast<u32>(g.irq1))};
    register_device("zzrgenet", i, res, 3, &d, sizeof(d));
  }
}

// --- Flash behind the chip selects ---------------------------------------------------------

// The partitions handed to the primary flash; the drivers keep the pointer.
mtd_partition zzr_partitions[3];
// The SPI flash records stay referenced by their devices.
flash_platform_data spi_flash_data[EBI_NUM_CS];

int nor_devices, nand_devices;
bool spi_master_registered;

int zzr_setup_spi_flash(int cs, mtd_partition *parts, int nr_parts) {
  // Bus 0 must already have a master, which zzr_setup_cs registers first; without one the flash is
  // not added.
  spi_master *master = spi_busnum_to_master(0);
  if (!master) {
    pr_warn("%s: can't locate SPI master\n", "zzr_setup_spi_flash");
    return -ENODEV;
  }
  flash_platform_data &pdata = spi_flash_data[cs];
  // The record is kept per chip select in spi_flash_data because the SPI device keeps a pointer to
  // it through platform_data.
  pdata = {nullptr, parts, static_cast<unsigned int>(nr_parts), nullptr};
  spi_board_info info = {};
  strlcpy(info.modalias, "m25p80", sizeof(info.modalias));
  info.platform_data = &pdata;
  info.bus_num = 0;
  info.chip_select = static_cast<u16>(cs);
  info.mode = SPI_MODE_3;
  spi_device *dev = spi_new_device(master, &info);
  // Drops the reference on the master taken by the lookup, whether or not the device was created.
  put_device(&master->dev);
  if (!dev) {
    pr_warn("%s: can't add SPI device\n", "zzr_setup_spi_flash");
    return -ENODEV;
  }
  return 0;
}

void zzr_setup_cs(int cs, mtd_partition *parts, int nr_parts) {
  const ebi_cs_info &c = cs_info[cs];
  switch (c.type) {
    case EBI_TYPE_NOR: {
      physmap_flash_data pdata = {};
      pdata.width = static_cast<unsigned int>(c.width);
      pdata.nr_parts = static_cast<unsigned int>(nr_parts);
      pdata.parts = parts;
      const resource res = mem_res(c.base, c.base + c.size - 1);
      // NOR devices are numbered in the order they are set up, starting from zero on each run of
      // vazudav_mtd_setup.
      register_device("physmap-flash", nor_devices++, &res, 1, &pdata, sizeof(pdata));
      break;
    }
    case EBI_TYPE_NAND: {
      zzrnand_platform_data pdata = {cs, nr_parts, parts};
      register_device("zzrnand", nand_devices++, nullptr, 0, &pdata, sizeof(pdata));
      break;
    }
    case EBI_TYPE_SPI: {
      // The SPI master is registered only once, on the first SPI chip select that is set up; its
      // data word has extra_spi_cs plus this chip select's bit set.
      if (!spi_master_registered) {
        static const resource spi_res[] = {mem_res(0x10413200, 0x10413387), irq_res(32),
                                           mem_res(0x10413000, 0x1041304f), mem_res(0x10413100, 0x10413123)};
        u32 data = extra_spi_cs | (1u << cs);
        int err = zzr_add_device("spi_vazudav", 0, spi_res, 4, &data, sizeof(data), false);
        if (err) {
          pr_warn("%s: can't register SPI master (error %d)\n", "zzr_setup_cs", err);
          // The flag stays false on failure, so the next SPI chip select tries to register the
          // master again.
          return;
        }
        spi_master_registered = true;
      }
      int err = zzr_setup_spi_flash(cs, parts, nr_parts);
      if (err < 0) pr_warn("%s: can't register SPI flash (error %d)\n", "zzr_setup_cs", err);
      break;
    }
    default:
      BUG();
  }
}

// The chip select's type and geometry from the EBI registers and the
// select registers, with the options' additions.
void read_cs(int n) {
  ebi_cs_info &c = cs_info[n];
  c.base_reg = reg_read(EBI_CS_BASE + 8 * n);
  c.config_reg = reg_read(EBI_CS_BASE + 8 * n + 4);
  unsigned code = c.base_reg & 0xf;
  // The low four bits give the size as 8 KiB shifted left, e.g. code 3 gives 64 KiB, and the base
  // is the register with the bits below that size cleared.
  c.size = 8192ul << code;
  c.base = c.base_reg & ~((1ul << (13 + code)) - 1);
  c.width = (c.config_reg & 0x10) ? 2 : 1;
  c.type = (c.config_reg & 1) ? EBI_TYPE_NOR : EBI_TYPE_NONE;
  u32 spi = reg_read(EBI_SPI_SELECT);
  // The checks run from weakest to strongest: a NOR bit is overridden by either SPI select bit or
  // extra_spi_cs, and the NAND select overrides all of them.
  if ((spi & (1u << n)) || (spi & (1u << (8 + n))) || (extra_spi_cs & (1u << n))) c.type = EBI_TYPE_SPI;
  if (reg_read(NAND_CS_SELECT) & (1u << (8 + n))) c.type = EBI_TYPE_NAND;
}

// --- Boot options --------------------------------------------------------------------------

int __init nommc_setup(char *) {
  nommc = 1;
  return 0;
}

int __init noflash_setup(char *) {
  noflash = 1;
  return 0;
}

// The handlers that take a value skip the separator after the word.
int __init spics_setup(char *str) {
  // A bare word with no value changes nothing.
  if (!*str) return 0;
  str++;
  int cs;
  // The single number is stored as the whole mask, e.g. 6 marks CS1 and CS2 as SPI.
  if (get_option(&str, &cs)) extra_spi_cs = static_cast<u32>(cs);
  return 0;
}

int __init nandcs_setup(char *str) {
  if (!*str) return 0;
  int ints[5];
  // ints[0] receives how many values were read, at most four; e.g. "nandcs=1,3" marks CS1 and CS3,
  // and numbers outside the chip-select range are dropped.
  get_options(str + 1, ARRAY_SIZE(ints), ints);
  for (int i = 1; i <= ints[0]; i++)
    if (ints[i] >= 0 && ints[i] < EBI_NUM_CS) nandcs[ints[i]] = 1;
  return 0;
}

int __init sata3_ssc_setup(char *str) {
  // The bare word turns spread-spectrum clocking on for every port.
  if (!*str) {
    sata3_enable_ssc = ~0u;
    return 0;
  }
  int ints[32];
  get_options(str + 1, ARRAY_SIZE(ints), ints);
  u32 mask = 0;
  for (int i = 1; i <= ints[0]; i++)
    if (ints[i] >= 0 && ints[i] < 32) mask |= 1u << ints[i];
  // A list that yields no valid port leaves the previous mask as it was; e.g. "sata3_ssc=0,2"
  // gives mask 0x5.
  if (mask) sata3_enable_ssc = mask;
  return 0;
}

}  // namespace

__setup("sata3_ssc", sata3_ssc_setup);
__setup("nandcs", nandcs_setup);
__setup("noflash", noflash_setup);
__setup("spics", spics_setup);
__setup("nommc", nommc_setup);

int __init platform_devices_setup() {
  // The UARTs and the MAC are always registered; USB and SATA depend on the flags from the strap
  // options, and SD/SDIO on the "nommc" option.
  register_uarts();
  if (zzr_usb_enabled) register_usb();
  register_genet();
  if (nommc) {
    pr_info("SDIO_%d: disabled via command line\n", 0);
  } else {
    const resource sdhci[] = {mem_res(0x10410000, 0x104100ff), mem_res(0x10410100, 0x104101ff), irq_res(83)};
    register_device("sdhci-vazudav", 0, sdhci, 3, nullptr, 0);
  }
  if (zzr_sata_enabled) {
    const resource ahci[] = {mem_res(0x10181000, 0x10190fff), irq_res(87)};
    register_device("ahci", 0, ahci, 2, nullptr, 0, true);
  }
  return 0;
}
arch_initcall(platform_devices_setup);

int __init vazudav_mtd_setup() {
  if (noflash) return 0;
  // The counters and the master flag are reset so device ids and SPI master registration start
  // over on every run.
  nor_devices = nand_devices = 0;
  spi_master_registered = false;

  int nr_parts = board_get_partition_map(zzr_partitions);
  mtd_partition *parts = zzr_partitions;
  if (nr_parts <= 0) {
    // The fixed map always has its three partitions; without one the
    // primary flash would go to its driver unpartitioned.
    pr_warn("warning: unable to build a flash partition map, using entire device\n");
    parts = nullptr;
    nr_parts = 0;
  }

  // NAND is the primary type unless the flash-type option names another entry of type_names.
  int wanted = EBI_TYPE_NAND;
  for (int t = 0; t < 4; t++)
    if (!strcmp(zzr_mtd_flash_type, type_names[t])) wanted = t;

  int primary = -1, first = -1;
  for (int n = 0; n < EBI_NUM_CS; n++) {
    read_cs(n);
    ebi_cs_info &c = cs_info[n];
    // A chip select forced to NAND by the option is never picked as primary here, but it can still
    // become the fallback through first.
    if (c.type != EBI_TYPE_NAND && nandcs[n]) {
      c.type = EBI_TYPE_NAND;  // never the primary by type
    } else if (primary < 0 && c.type == wanted) {
      primary = n;
    }
    if (first < 0 && c.type != EBI_TYPE_NONE) first = n;
  }

  // With no chip select of the wanted type, the lowest chip select that has any flash becomes
  // primary; with none at all, nothing is set up.
  if (primary < 0) {
    if (first < 0) {
      pr_info("EBI: No flash devices detected\n");
      return -ENODEV;
    }
    primary = first;
  }

  pr_info("EBI CS%d: setting up %s flash (primary)\n", primary, type_names[cs_info[primary].type]);
  // Only the primary flash gets the partition map; every other chip select with flash is set up
  // unpartitioned.
  zzr_setup_cs(primary, parts, nr_parts);
  for (int n = 0; n < EBI_NUM_CS; n++) {
    if (n == primary || cs_info[n].type == EBI_TYPE_NONE) continue;
    pr_info("EBI CS%d: setting up %s flash\n", n, type_names[cs_info[n].type]);
    zzr_setup_cs(n, nullptr, 0);
  }
  return 0;
}
late_initcall(vazudav_mtd_setup);

// --- Helpers -------------------------------------------------------------------------------

int zzr_alloc_macaddr(u8 *buf) {
  memcpy(buf, zzr_primary_macaddr, 6);
  zzr_primary_macaddr[4]++;  // 8-bit wrap, no carry
  return 0;
}

int zzr_get_macaddr(u8 *buf, unsigned index) {
  memcpy(buf, zzr_primary_macaddr, 6);
  // The index is added to byte 4 only and wraps at 256, e.g. byte 0x10 with index 1 gives 0x11;
  // the stored primary address itself is left unchanged.
  buf[4] = static_cast<u8>(buf[4] + index);
  return 0;
}

void zzr_get_ocap_info(zzr_ocap_info *info) {
  info->start = zzr_mtd_ocap_start;
  info->len = zzr_mtd_ocap_len;
  info->docsis_platform = zzr_docsis_platform;
}

int board_get_partition_map(mtd_partition *table) {
  memcpy(table, fixed_partition_map, sizeof(fixed_partition_map));
  // Always returns 3, since it copies the whole fixed map.
  return ARRAY_SIZE(fixed_partition_map);
}

void ebi_restore_settings() {
  for (int n = 0; n < EBI_NUM_CS; n++) {
    // Writes back the raw values that read_cs captured.
    reg_write(EBI_CS_BASE + 8 * n, cs_info[n].base_reg);
    reg_write(EBI_CS_BASE + 8 * n + 4, cs_info[n].config_reg);
  }
}

void bchip_usb_init() {
  reg_update(USB_CTRL_SETUP, 0xf, 0);
  reg_update(USB_CTRL_SETUP, 0, 0x3);
  // If the bootloader left bit 4 clear, bits 4 and 5 are both set, which the line below then
  // reports as both signals being active low.
  if (!(reg_read(USB_CTRL) & (1u << 4))) {
    pr_warn("USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
    reg_update(USB_CTRL, 0, 1u << 4);
    reg_update(USB_CTRL, 0, 1u << 5);
  }
  u32 v = reg_read(USB_CTRL);
  pr_info("USB%d: power enable is active %s; overcurrent is active %s\n", 0, (v & (1u << 5)) ? "low" : "high",
          (v & (1u << 4)) ? "low" : "high");
  reg_update(USB_CTRL_10, 1u << 0, 0);
  reg_update(USB_CTRL_C, 1u << 0, 0);
  reg_update(USB_CTRL_C, 0x1fu << 7, 1u << 10);
  reg_update(USB_CTRL_4, 0, 1u << 27);
}

void bchip_sata3_init() {
  // The port count is the position of the highest implemented port bit, e.g. mask 0x3 gives 2
  // ports, and each port's PHY registers are reached through its own bank, 0x1a0 + 0x10 per port.
  int ports = fls(reg_read(AHCI_PORTS_IMPL));
  reg_write(SATA_TOP_CTRL, 0);
  for (int p = 0; p < ports; p++) {
    const u32 bank = 0x1a0 + 0x10 * static_cast<u32>(p);
    // The bank is written again before each PHY register access, so every access goes to this
    // port's bank.
    reg_write(SATA_PHY_BANK, bank);
    reg_update(SATA_PHY_CTRL1, 0, 0x3);
    reg_write(SATA_PHY_BANK, bank);
    reg_update(SATA_PHY_CTRL3, 0x3ff, 0x3df);
    bool ssc = sata3_enable_ssc & (1u << p);
    if (ssc) pr_info("SATA3: enabling SSC on port %d\n", p);
    reg_write(SATA_PHY_BANK, bank);
    reg_update(SATA_PHY_CTRL4, 0x3ff, ssc ? 0x83 : 0x3df);
  }
  // The write that clears the queuing capability bit happens between setting and clearing bit 16
  // of the top control register.
  reg_update(SATA_TOP_CTRL, 0, 1u << 16);
  reg_update(AHCI_CAP, 1u << 30, 0);  // no native command queuing
  reg_update(SATA_TOP_CTRL, 1u << 16, 0);
}

char *vazudav_pcibios_setup(char *str) {
  // Consumes "off", which turns off SATA and PCIe; any other option is returned for further
  // handling.
  if (!strcmp(str, "off")) {
    zzr_sata_enabled = 0;
    zzr_pcie_enabled = 0;
    return nullptr;
  }
  return str;
}

void zzr_machine_restart() {
  smp_send_stop();
  udelay(10);
  // Each write is followed by a read-back, so the reset-source enable is in place before the
  // master reset is triggered.
  reg_update_rb(RESET_SOURCE_ENABLE, 0, 1);
  reg_update_rb(SW_MASTER_RESET, 0, 1);
  // The chip resets now.
  zzr_spin();
}

void zzr_machine_restart_mips(char *) { zzr_machine_restart(); }

void zzr_machine_halt() {
  zzr_pm_s3_cold_boot();
  zzr_halt();
}

void bus_error_init() {}

}  // namespace varnu
