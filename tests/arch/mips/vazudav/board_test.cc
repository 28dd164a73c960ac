// Chip set-up and platform devices on the host port.  The chip's registers
// are register banks in the port's windows; devices go to the recording
// fake of the platform bus (tests/host/platform_bus_standin.cc), which
// keeps each device's name, id, resources, platform data and DMA masks.
// Covered: the feature straps, the pin multiplexing, the device table, the
// Ethernet settings from the firmware, the flash behind the chip selects
// with its partitions, the options that steer them, the MAC allocator, the
// USB and SATA set-up, restart and the halt into deep power-down.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/platform_fakes.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <varnu/panic.h>
#include <varnu/errno.h>
#include <mips/reboot.h>
#include <mips/vazudav.h>
#include <varnu/device_records.h>
#include <varnu/init.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>

// Weak references to the bounds of the linked boot-option records. If no record is linked, both
// resolve to null, so the loops below run zero times and each lookup reports a failure.
extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;
using host::recorded_device;
using host::register_bank;

// The chip blocks the set-up touches.
struct chip {
  // Each bank holds the registers of one chip block. The comment after each gives the physical
  // base that the matching window below maps onto it.
  register_bank regs{0x400};    // 0x10404000: id, options, pinmux, reset
  register_bank aon{0x1000};    // 0x10408000: always-on block and wake-up timer
  register_bank ebi{0x200};     // 0x10410800: chip selects, SPI select
  register_bank nand{0x100};    // 0x10412800: NAND select
  register_bank usb{0x20};      // 0x10480200: USB control
  register_bank sata{0x2000};   // 0x10180000: SATA control and AHCI
  register_bank l2{0x400};      // 0x10411400: level-2 interrupt controller banks
  // Members are constructed in declaration order, so every bank exists before the window that
  // points at it. Each window's length equals its bank's size, so accesses through it stay inside
  // the bank.
  host::mmio_window w1{0x10404000, 0x400, &regs};
  host::mmio_window w2{0x10408000, 0x1000, &aon};
  host::mmio_window w3{0x10410800, 0x200, &ebi};
  host::mmio_window w4{0x10412800, 0x100, &nand};
  host::mmio_window w5{0x10480200, 0x20, &usb};
  host::mmio_window w6{0x10180000, 0x2000, &sata};
  host::mmio_window w7{0x10411400, 0x400, &l2};
  // Every read of the always-on register 0xe90 lowers this by 1000 and returns the new value. The
  // first read yields 26998999, the next 26997999.
  u32 prescaler = 26999999;
  chip() {
    // Set in the constructor, before the fixture's SetUp runs bchip_set_features and
    // bchip_early_setup, so both already see this id value.
    regs.reg(0) = 0x73620010;
    // The wake-up timer's prescaler counts down between readings.
    aon.on_read(0xe90, [this](u32) { return prescaler -= 1000; });
  }
};

// Looks a record up by its exact name. On a miss it records a non-fatal failure and returns a
// record with a null handler, so a later check on the handler fails too.
setup_record option_record(const char *name) {
  for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++)
    if (!strcmp(r->name, name)) return *r;
  ADD_FAILURE() << "no boot option " << name << " is linked";
  return {name, nullptr, 0};
}

// The main pass hands an ordinary option the rest of its word.
int option(const char *word) {
  // The first record whose name is a prefix of the word wins, and records reserved for the early
  // pass are skipped. A record that is a prefix of another's name would therefore take that
  // option's words as well.
  for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++) {
    size_t n = strlen(r->name);
    if (!strncmp(word, r->name, n) && !r->early_only) {
      // The rest of the word is copied into a writable buffer so the handler may change it. For
      // "nommc" matched by a record of that name, the handler gets an empty string.
      std::string rest(word + n);
      return r->handler(rest.data());
    }
  }
  // An unknown word yields -1, so callers that expect 0 report a second failure.
  ADD_FAILURE() << "no option for " << word;
  return -1;
}

class Board : public testing::Test {
 protected:
  // A new fixture is built for each test, so every test gets fresh banks with empty write logs.
  // The reference is declared after the owning pointer, so it binds to a chip that already exists.
  std::unique_ptr<chip> chip_ = std::make_unique<chip>();
  chip &c = *chip_;

  // Resets the globals that tests and options change, then runs feature detection and early set-up
  // against the fresh chip. It clears the log last, so tests see only their own messages.
  // EthernetSettingsFromTheFirmware calls it again for each case.
  void SetUp() override {
    // The primary MAC that PlatformDeviceTable later expects in the Ethernet platform data.
    static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(zzr_primary_macaddr, mac, 6);
    zzr_eth0_no_mdio = zzr_eth0_speed = 0;
    zzr_eth0_phy[0] = zzr_eth0_phyaddr[0] = zzr_mtd_flash_type[0] = 0;
    zzr_base_baud0 = zzr_base_baud = 5062500;
    nommc = noflash = 0;
    extra_spi_cs = sata3_enable_ssc = 0;
    memset(nandcs, 0, sizeof(nandcs));
    memset(genet_pdata, 0, sizeof(genet_pdata));
    // Mode 1 is the halt that powers the chip down; HaltModeZeroOnlyStops sets 0 instead.
    zzr_pm_halt_mode = 1;
    zzr_pm_standby_flags = zzr_pm_standby_timeout = 0;
    bchip_set_features();
    bchip_early_setup();
    host::printk_clear();
  }
  // Undoes the settings that option handlers write, so no test leaves chip selects or SSC bits
  // behind. OptionGrammars calls it between cases for the same reason.
  void TearDown() override {
    nommc = noflash = 0;
    extra_spi_cs = sata3_enable_ssc = 0;
    memset(nandcs, 0, sizeof(nandcs));
  }
  // Joins "name.id " for each recorded device, trailing space included, e.g. "serial8250.0
  // zzrgenet.0 ".
  static std::string names(const std::vector<recorded_device> &v) {
    std::string s;
    for (const auto &d : v) s += d.name + "." + std::to_string(d.id) + " ";
    return s;
  }
  // Copies a device's recorded platform data into T. A size mismatch is a non-fatal failure, and
  // only the smaller size is copied, so fields past the recorded bytes stay value-initialised.
  template <typename T>
  static T data_as(const recorded_device &d) {
    EXPECT_EQ(d.data.size(), sizeof(T)) << d.name;
    T t{};
    memcpy(&t, d.data.data(), std::min(sizeof(T), d.data.size()));
    return t;
  }
};

// Formats a resource as "irq" or "mem" by its IORESOURCE_IRQ flag, with eight-digit hex bounds.
// Interrupt 25 becomes "irq 00000019-00000019".
std::string res_text(const resource &r) {
  char b[64];
  snprintf(b, sizeof(b), "%s %08x-%08x", (r.flags & IORESOURCE_IRQ) ? "irq" : "mem", r.start, r.end);
  return b;
}
std::vector<std::string> res_texts(const recorded_device &d) {
  std::vector<std::string> v;
  for (const resource &r : d.resources) v.push_back(res_text(r));
  return v;
}
using strings = std::vector<std::string>;

// The log as printk received it (level markers included) contains text.
bool raw_has(const std::string &text) { return host::printk_raw().find(text) != std::string::npos; }

// --- Early set-up --------------------------------------------------------------------------

TEST_F(Board, ProductOptionBitsLeaveSataAndUsbOut) {
  // The option register at 0x030: bit 21 set turns SATA off, bit 27 set turns USB off, and all
  // ones turns both off. SMP and power management stay on in every case.
  struct {
    u32 options;
    int sata, usb;
  } cases[] = {{0, 1, 1}, {1u << 21, 0, 1}, {1u << 27, 1, 0}, {(1u << 21) | (1u << 27), 0, 0}, {~0u, 0, 0}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.options);
    c.regs.reg(0x030) = cs.options;
    // Preloaded with 7 so each case proves that bchip_set_features writes both flags rather than
    // leaving a value from the previous case.
    zzr_sata_enabled = zzr_usb_enabled = 7;
    bchip_set_features();
    EXPECT_EQ(zzr_sata_enabled, cs.sata);
    EXPECT_EQ(zzr_usb_enabled, cs.usb);
    EXPECT_EQ(bmips_smp_enabled, 1);
    EXPECT_EQ(zzr_pm_enabled, 1);
  }
  // With SATA and USB both off, the table omits the EHCI, OHCI and AHCI devices.
  c.regs.reg(0x030) = (1u << 21) | (1u << 27);
  bchip_set_features();
  platform_devices_setup();
  EXPECT_EQ(names(host::platform_devices()), "serial8250.0 zzrgenet.0 sdhci-vazudav.0 ");
}

TEST_F(Board, PinmuxFieldsAreSetAndTheRestKept) {
  struct {
    u32 offset, from_ones, from_zeros;
  } want[] = {
      {0x12c, 0x1111ffff, 0x11110000}, {0x138, 0x333333ff, 0x33333300}, {0x13c, 0xffff3333, 0x00003333},
      {0x15c, 0xeabfffff, 0x2a800000}, {0x160, 0xfffffaaa, 0x00000aaa},
  };
  // Each register is filled with all ones, then all zeros. The bits set-up owns come out the same
  // both times; the others keep the fill. At 0x12c the upper half is always 0x1111 and the lower
  // half is kept.
  for (u32 fill : {~0u, 0u}) {
    for (const auto &w : want) c.regs.reg(w.offset) = fill;
    board_pinmux_setup();
    for (const auto &w : want) EXPECT_EQ(c.regs.reg(w.offset), fill ? w.from_ones : w.from_zeros) << std::hex << w.offset;
  }
}

// The timer control's bit 0 is set and the seconds counter at 0xe84 is zeroed. The prescaler at
// 0xe8c gets 27000000 in its low 25 bits while the upper seven fill bits survive. Only the first
// Ethernet slot is filled; slot 1's base stays 0.
TEST_F(Board, EarlySetupStartsTheWakeUpTimerAndFillsTheFirstMac) {
  c.aon.reg(0xe80) = 0;
  c.aon.reg(0xe84) = 1234;
  c.aon.reg(0xe8c) = 0xfe000000 | 5;
  bchip_early_setup();
  EXPECT_EQ(c.aon.reg(0xe80) & 1, 1u);
  EXPECT_EQ(c.aon.reg(0xe8c), 0xfe000000u | 27000000u);  // upper 7 bits kept
  EXPECT_EQ(c.aon.reg(0xe84), 0u);
  EXPECT_EQ(genet_pdata[0].base, 0x430000u);
  EXPECT_EQ(genet_pdata[0].irq0, 25);
  EXPECT_EQ(genet_pdata[0].irq1, 26);
  EXPECT_EQ(genet_pdata[0].phy_type, GENET_PHY_INTERNAL);
  EXPECT_EQ(genet_pdata[0].phy_id, 1);
  EXPECT_EQ(genet_pdata[1].base, 0u);
}

// --- Platform devices -------------------------------------------------------------------

TEST_F(Board, PlatformDeviceTable) {
  // A zero USB set-up word leads to the "forcing default settings" message checked at the end.
  c.usb.reg(0) = 0;  // the firmware set nothing up
  // The expected clock is 16 times the base baud: 3000000 gives port 0 48000000, and the default
  // 5062500 gives the others 81000000.
  zzr_base_baud0 = 3000000;
  EXPECT_EQ(platform_devices_setup(), 0);
  const auto &devs = host::platform_devices();
  ASSERT_EQ(names(devs), "serial8250.0 ehci-zzr.0 ohci-zzr.0 zzrgenet.0 sdhci-vazudav.0 ahci.0 ");
  // Nothing is left allocated but unregistered once set-up returns.
  EXPECT_EQ(host::platform_devices_pending(), 0u);

  // Serial: no resources; three 16550A ports and the terminator.
  EXPECT_TRUE(devs[0].resources.empty());
  // The serial data is an array of four port records, the last a terminator whose flags are 0.
  ASSERT_EQ(devs[0].data.size(), 4 * sizeof(plat_serial8250_port));
  plat_serial8250_port ports[4];
  memcpy(ports, devs[0].data.data(), sizeof(ports));
  for (unsigned i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Ports sit 0x40 apart from 0x10406800 and use interrupts 62, 63 and 64.
    EXPECT_EQ(ports[i].mapbase, 0x10406800u + 0x40 * i);
    EXPECT_EQ(ports[i].irq, 62u + i);
    EXPECT_EQ(ports[i].regshift, 2);
    EXPECT_EQ(ports[i].iotype, UPIO_MEM32);
    EXPECT_EQ(ports[i].flags, 0x88000040u);
    EXPECT_EQ(ports[i].type, PORT_16550A);
    EXPECT_EQ(ports[i].uartclk, i == 0 ? 48000000u : 81000000u);
  }
  EXPECT_EQ(ports[3].flags, 0u);

  // Interrupts print in hex: 0x42 is 66. The Ethernet window at 0x10430000 and its interrupts 0x19
  // and 0x1a match genet_pdata[0]'s base 0x430000 and interrupts 25 and 26 from early set-up.
  EXPECT_EQ(res_texts(devs[1]), (strings{"mem 10480300-104803ff", "irq 00000042-00000042"}));
  EXPECT_EQ(res_texts(devs[2]), (strings{"mem 10480400-104804ff", "irq 00000043-00000043"}));
  EXPECT_EQ(res_texts(devs[3]), (strings{"mem 10430000-10434fff", "irq 00000019-00000019", "irq 0000001a-0000001a"}));
  EXPECT_EQ(res_texts(devs[4]),
            (strings{"mem 10410000-104100ff", "mem 10410100-104101ff", "irq 00000053-00000053"}));
  EXPECT_EQ(res_texts(devs[5]), (strings{"mem 10181000-10190fff", "irq 00000057-00000057"}));
  // Only the EHCI, OHCI and AHCI devices get DMA masks, all 32 bits wide; the serial device gets
  // none.
  for (int i : {1, 2, 5}) {
    EXPECT_TRUE(devs[i].has_dma_mask) << devs[i].name;
    EXPECT_EQ(devs[i].dma_mask, 0xffffffffu);
    EXPECT_EQ(devs[i].coherent_dma_mask, 0xffffffffu);
  }
  EXPECT_FALSE(devs[0].has_dma_mask);

  auto g = data_as<zzrgenet_platform_data>(devs[3]);
  EXPECT_EQ(g.mdio_enabled, 1);
  EXPECT_EQ(g.phy_interface, 0);
  EXPECT_EQ(g.phy_address, 1);
  EXPECT_EQ(g.phy_speed, 0);
  EXPECT_EQ(g.phy_duplex, 0);
  EXPECT_EQ(memcmp(g.mac_address, "\x00\x11\x22\x33\x44\x55", 6), 0);
  EXPECT_EQ(g.genet_version, 2);

  // The USB block was set up before its controllers.
  EXPECT_TRUE(host::printk_contains("USB0: IOC was not set by the bootloader; forcing default settings\n"));
  EXPECT_TRUE(host::printk_contains("USB0: power enable is active low; overcurrent is active low\n"));
}

TEST_F(Board, NoMmcAndFailedRegistrations) {
  // "nommc" drops the SD device. The Ethernet registration is made to fail with -EBUSY, shown as
  // -16, so that device is missing while the rest still register.
  option("nommc");
  host::fail_platform_device("zzrgenet", -EBUSY);
  platform_devices_setup();
  EXPECT_EQ(names(host::platform_devices()), "serial8250.0 ehci-zzr.0 ohci-zzr.0 ahci.0 ");
  EXPECT_TRUE(raw_has(KERN_INFO "SDIO_0: disabled via command line\n"));
  EXPECT_TRUE(raw_has(KERN_WARNING "platform_devices_setup: can't register zzrgenet.0 (error -16)\n"));
  EXPECT_EQ(host::platform_devices_pending(), 0u);  // the failed one was released
}

TEST_F(Board, EthernetSettingsFromTheFirmware) {
  // Expected mode and address per firmware PHY name. "INT" always gives address 1, "probe" gives
  // -1, and a malformed or out-of-range address warns and falls back to 1. With MDIO off the
  // address is -2 whatever was given. Names match by case, so "rgmii" stays internal.
  struct {
    const char *phy, *phyaddr;
    int no_mdio, speed;
    int mode, address, want_speed;
    bool warning;
  } cases[] = {
      {"", "", 0, 0, 0, 1, 0, false},            // internal, the defaults
      {"INT", "5", 0, 0, 0, 1, 0, false},        // an internal PHY is always at 1
      {"MII", "3", 0, 100, 1, 3, 100, false},
      {"RVMII", "probe", 0, 0, 5, -1, 0, false},
      {"RGMII", "32", 0, 0, 10, 1, 0, true},
      {"RGMII", "-1", 0, 0, 10, 1, 0, true},
      {"RGMII_NO_ID", "abc", 0, 0, 7, 1, 0, true},
      {"RGMII", "31", 1, 1000, 10, -2, 1000, false},  // no MDIO bus
      {"rgmii", "7", 0, 0, 0, 1, 0, false},           // not a name: stays internal
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(std::string(cs.phy) + "/" + cs.phyaddr);
    // Each case restores the defaults and clears the recorded devices, so exactly one Ethernet
    // device is found.
    SetUp();
    host::setup_standins_reset();
    strcpy(zzr_eth0_phy, cs.phy);
    strcpy(zzr_eth0_phyaddr, cs.phyaddr);
    zzr_eth0_no_mdio = cs.no_mdio;
    zzr_eth0_speed = cs.speed;
    platform_devices_setup();
    const recorded_device *genet = nullptr;
    for (const auto &d : host::platform_devices())
      if (d.name == "zzrgenet") genet = &d;
    ASSERT_NE(genet, nullptr);
    auto g = data_as<zzrgenet_platform_data>(*genet);
    EXPECT_EQ(g.phy_interface, cs.mode);
    EXPECT_EQ(g.phy_address, cs.address);
    EXPECT_EQ(g.phy_speed, cs.want_speed);
    EXPECT_EQ(raw_has(KERN_WARNING "Invalid ETH0_PHYADDR, ignoring\n"), cs.warning);
  }
}

// Each allocation hands out the primary address, then steps byte 4, wrapping from 0xff to 0x00
// without carrying into byte 3. After two allocations byte 4 is 0x01. zzr_get_macaddr with 0xff
// gives the same bytes as the second allocation and leaves the counter alone.
TEST_F(Board, MacAddresses) {
  static const u8 primary[6] = {0x00, 0x10, 0x18, 0x01, 0xff, 0x42};
  memcpy(zzr_primary_macaddr, primary, 6);
  u8 a[6], b[6], g[6];
  EXPECT_EQ(zzr_alloc_macaddr(a), 0);
  EXPECT_EQ(zzr_alloc_macaddr(b), 0);
  EXPECT_EQ(memcmp(a, "\x00\x10\x18\x01\xff\x42", 6), 0);
  EXPECT_EQ(memcmp(b, "\x00\x10\x18\x01\x00\x42", 6), 0);  // byte 4 wraps, byte 3 untouched
  EXPECT_EQ(zzr_primary_macaddr[4], 0x01);
  EXPECT_EQ(zzr_get_macaddr(g, 0xff), 0);
  EXPECT_EQ(memcmp(g, "\x00\x10\x18\x01\x00\x42", 6), 0);
  EXPECT_EQ(zzr_primary_macaddr[4], 0x01);  // unchanged
}

TEST_F(Board, OcapAndPartitionMapAndPciOptions) {
  zzr_mtd_ocap_start = 0x1000000;
  zzr_mtd_ocap_len = 0x200000;
  zzr_docsis_platform = 1;
  zzr_ocap_info info;
  zzr_get_ocap_info(&info);
  EXPECT_EQ(info.start, 0x1000000u);
  EXPECT_EQ(info.len, 0x200000u);
  EXPECT_EQ(info.docsis_platform, 1);
  zzr_docsis_platform = 0;

  // Three partitions: "complete" spans from 0x500000 to the end; "kernel" is 0x600000 long at
  // 0x500000; "rootfs" starts right after it at 0xb00000 and runs to the end.
  mtd_partition parts[3];
  EXPECT_EQ(board_get_partition_map(parts), 3);
  EXPECT_STREQ(parts[0].name, "complete");
  EXPECT_EQ(parts[0].offset, 0x500000u);
  EXPECT_EQ(parts[0].size, MTDPART_SIZ_FULL);
  EXPECT_STREQ(parts[1].name, "kernel");
  EXPECT_EQ(parts[1].offset, 0x500000u);
  EXPECT_EQ(parts[1].size, 0x600000u);
  EXPECT_STREQ(parts[2].name, "rootfs");
  EXPECT_EQ(parts[2].offset, 0xb00000u);
  EXPECT_EQ(parts[2].size, MTDPART_SIZ_FULL);

  // "on" is returned unconsumed and leaves SATA alone. "off" is consumed, giving a null result,
  // and turns both SATA and PCIe off.
  char on[] = "on", off[] = "off";
  zzr_sata_enabled = zzr_pcie_enabled = 1;
  EXPECT_EQ(vazudav_pcibios_setup(on), on);
  EXPECT_EQ(zzr_sata_enabled, 1);
  EXPECT_EQ(vazudav_pcibios_setup(off), nullptr);
  EXPECT_EQ(zzr_sata_enabled, 0);
  EXPECT_EQ(zzr_pcie_enabled, 0);
}

// --- Options ------------------------------------------------------------------------------

TEST_F(Board, OptionGrammars) {
  // Expected results per word list. spics takes C-style numbers, so "010" is 8. nandcs keeps at
  // most four chip selects and drops out-of-range ones. A bare sata3_ssc sets every bit, while
  // numbers set bits 0 to 31: "0,40,31" gives 0x80000001. An out-of-range number is skipped
  // without clearing earlier bits.
  struct {
    std::vector<const char *> words;
    u32 spi;
    std::vector<int> nand;
    u32 ssc;
  } cases[] = {
      {{"spics=3"}, 3, {}, 0},
      {{"spics=0x5"}, 5, {}, 0},
      {{"spics=010"}, 8, {}, 0},
      {{"spics=4", "spics="}, 4, {}, 0},  // nothing after the separator: no change
      {{"spics=4", "spics"}, 4, {}, 0},
      {{"nandcs=1"}, 0, {1}, 0},
      {{"nandcs=0,2,4"}, 0, {0, 2, 4}, 0},
      {{"nandcs=0,1,2,3,4"}, 0, {0, 1, 2, 3}, 0},  // four values at most
      {{"nandcs=5", "nandcs=-1", "nandcs"}, 0, {}, 0},
      {{"sata3_ssc"}, 0, {}, ~0u},
      {{"sata3_ssc=40"}, 0, {}, 0},
      {{"sata3_ssc=0,1"}, 0, {}, 3},
      {{"sata3_ssc=0,40,31"}, 0, {}, 0x80000001},
      {{"sata3_ssc=-2"}, 0, {}, 0},
      {{"sata3_ssc", "sata3_ssc=0,1"}, 0, {}, 3},  // the numbers replace the mask
      {{"sata3_ssc=2", "sata3_ssc=40"}, 0, {}, 4},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.words.back());
    TearDown();
    for (const char *w : cs.words) EXPECT_EQ(option(w), 0);  // none consumes its word
    EXPECT_EQ(extra_spi_cs, cs.spi);
    std::vector<int> nand;
    // Lists the chip selects whose nandcs entry is set, in index order.
    for (int i = 0; i < EBI_NUM_CS; i++)
      if (nandcs[i]) nand.push_back(i);
    EXPECT_EQ(nand, cs.nand);
    EXPECT_EQ(sata3_enable_ssc, cs.ssc);
  }
  // Both options must be linked with a handler even though these cases do not use them.
  EXPECT_NE(option_record("nommc").handler, nullptr);
  EXPECT_NE(option_record("noflash").handler, nullptr);
}

// --- Flash ----------------------------------------------------------------------------------

struct cs_regs {
  // One chip select's base and config words, which sit eight bytes apart in the EBI bank.
  u32 base, config;
};

class Flash : public Board {
 protected:
  // Zeroes every chip select first so nothing from an earlier call remains, then writes the listed
  // ones. The SPI select goes to EBI 0x120 and the NAND select to NAND 0x14; in these tests bit 8
  // marks chip select 0 in either.
  void chip_selects(std::initializer_list<std::pair<int, cs_regs>> regs, u32 spi_select = 0, u32 nand_select = 0) {
    for (int n = 0; n < EBI_NUM_CS; n++) c.ebi.reg(8 * n) = c.ebi.reg(8 * n + 4) = 0;
    for (const auto &r : regs) {
      c.ebi.reg(8 * r.first) = r.second.base;
      c.ebi.reg(8 * r.first + 4) = r.second.config;
    }
    c.ebi.reg(0x120) = spi_select;
    c.nand.reg(0x14) = nand_select;
  }
  // Message texts only, one per printk call, without level markers.
  static strings log_lines() {
    strings v;
    for (const auto &r : host::printk_log()) v.push_back(r.text);
    return v;
  }
};

// ASSERTs here return from this helper only; the calling test goes on.
void expect_partitioned(const mtd_partition *parts, int nr) {
  ASSERT_EQ(nr, 3);
  ASSERT_NE(parts, nullptr);
  EXPECT_STREQ(parts[0].name, "complete");
  EXPECT_STREQ(parts[1].name, "kernel");
  EXPECT_STREQ(parts[2].name, "rootfs");
  EXPECT_EQ(parts[2].offset, 0xb00000u);
}

TEST_F(Flash, NandByItsSelectBitIsPrimaryWithThePartitions) {
  // Chip select 0 has both the SPI and the NAND select bit: NAND.
  chip_selects({{0, {0x1c000000, 0}}}, 1u << 8, 1u << 8);
  EXPECT_EQ(vazudav_mtd_setup(), 0);
  EXPECT_EQ(log_lines(), (strings{"EBI CS0: setting up NAND flash (primary)\n"}));
  const auto &devs = host::platform_devices();
  ASSERT_EQ(names(devs), "zzrnand.0 ");
  EXPECT_TRUE(devs[0].resources.empty());
  auto p = data_as<zzrnand_platform_data>(devs[0]);
  EXPECT_EQ(p.chip_select, 0);
  expect_partitioned(p.parts, p.nr_parts);
  EXPECT_EQ(cs_info[0].type, EBI_TYPE_NAND);
}

TEST_F(Flash, NandcsMakesNandButNotPrimaryByType) {
  // NOR enabled on chip select 1, named by nandcs: NAND, and with no other
  // flash still the primary as the first flash found.
  option("nandcs=1");
  chip_selects({{1, {0x1fc00004, 0x11}}});
  EXPECT_EQ(vazudav_mtd_setup(), 0);
  EXPECT_EQ(log_lines(), (strings{"EBI CS1: setting up NAND flash (primary)\n"}));
  ASSERT_EQ(names(host::platform_devices()), "zzrnand.0 ");
  auto p = data_as<zzrnand_platform_data>(host::platform_devices()[0]);
  EXPECT_EQ(p.chip_select, 1);
  EXPECT_EQ(p.nr_parts, 3);

  // With NAND on chip select 0 by its select bit, that one is the primary.
  host::setup_standins_reset();
  host::printk_clear();
  // Chip select 0, found by its select bit, is handled first and becomes primary. The NAND named
  // by nandcs on chip select 1 comes second and gets no partitions.
  chip_selects({{1, {0x1fc00004, 0x11}}}, 0, 1u << 8);
  vazudav_mtd_setup();
  EXPECT_EQ(log_lines(), (strings{"EBI CS0: setting up NAND flash (primary)\n", "EBI CS1: setting up NAND flash\n"}));
  ASSERT_EQ(names(host::platform_devices()), "zzrnand.0 zzrnand.1 ");
  auto q = data_as<zzrnand_platform_data>(host::platform_devices()[1]);
  EXPECT_EQ(q.chip_select, 1);
  EXPECT_EQ(q.nr_parts, 0);
  EXPECT_EQ(q.parts, nullptr);
}

TEST_F(Flash, FlashTypeNorChoosesTheNorPrimary) {
  // The firmware flash type picks the NOR as primary, so the NAND on chip select 1 gets no
  // partitions.
  strcpy(zzr_mtd_flash_type, "NOR");
  // NOR on chip select 0: 2 MiB (size code 8) at 0x1fc00000, 16 bits wide;
  // NAND on chip select 1.
  chip_selects({{0, {0x1fc00008, 0x11}}}, 0, 1u << 9);
  EXPECT_EQ(vazudav_mtd_setup(), 0);
  EXPECT_EQ(log_lines(), (strings{"EBI CS0: setting up NOR flash (primary)\n", "EBI CS1: setting up NAND flash\n"}));
  const auto &devs = host::platform_devices();
  ASSERT_EQ(names(devs), "physmap-flash.0 zzrnand.0 ");
  EXPECT_EQ(res_texts(devs[0]), (strings{"mem 1fc00000-1fdfffff"}));
  auto nor = data_as<physmap_flash_data>(devs[0]);
  EXPECT_EQ(nor.width, 2u);
  expect_partitioned(nor.parts, static_cast<int>(nor.nr_parts));
  auto nand = data_as<zzrnand_platform_data>(devs[1]);
  EXPECT_EQ(nand.chip_select, 1);
  EXPECT_EQ(nand.nr_parts, 0);
  EXPECT_EQ(cs_info[0].size, 0x200000u);
  EXPECT_EQ(cs_info[0].base, 0x1fc00000u);
  EXPECT_EQ(cs_info[0].width, 2);
}

TEST_F(Flash, GeometryOfTheChipSelects) {
  struct {
    u32 base, config;
    unsigned long want_base, want_size;
    int width;
  } cases[] = {
      {0x1fc00000, 0x01, 0x1fc00000, 0x2000, 1},     // code 0: 8 KiB
      {0x1fc01ff0, 0x01, 0x1fc00000, 0x2000, 1},     // low 13 bits cleared
      {0x1c0ffff7, 0x11, 0x1c000000, 0x100000, 2},   // code 7: 1 MiB, 16 bits wide
      {0x1000000f, 0x01, 0x10000000, 0x10000000, 1}, // code 15: 256 MiB
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.base);
    chip_selects({{2, {cs.base, cs.config}}});
    // Clears the devices recorded by the previous case so each run starts fresh.
    host::setup_standins_reset();
    vazudav_mtd_setup();
    EXPECT_EQ(cs_info[2].type, EBI_TYPE_NOR);
    EXPECT_EQ(cs_info[2].base, cs.want_base);
    EXPECT_EQ(cs_info[2].size, cs.want_size);
    EXPECT_EQ(cs_info[2].width, cs.width);
    // The raw words are kept as read; ebi_restore_settings writes them back.
    EXPECT_EQ(cs_info[2].base_reg, cs.base);
    EXPECT_EQ(cs_info[2].config_reg, cs.config);
  }
}

TEST_F(Flash, NoFlashAndNoflash) {
  chip_selects({});
  // With no chip select enabled, set-up reports -ENODEV with one message. With "noflash" it
  // returns 0 with no message and no device.
  EXPECT_EQ(vazudav_mtd_setup(), -ENODEV);
  EXPECT_EQ(host::printk_raw(), KERN_INFO "EBI: No flash devices detected\n");
  host::printk_clear();
  chip_selects({{0, {0x1fc00000, 1}}});
  option("noflash");
  EXPECT_EQ(vazudav_mtd_setup(), 0);
  EXPECT_EQ(host::printk_raw(), "");
  EXPECT_TRUE(host::platform_devices().empty());
}

TEST_F(Flash, SpiFlashNeedsItsMaster) {
  // SPI by the spics option on chip select 2 (the primary: no NAND), and by
  // the select register's high bit on chip select 3.
  option("spics=4");
  chip_selects({}, 1u << (8 + 3));
  vazudav_mtd_setup();
  // The master is registered once, with its resources and the chip
  // selects; bus 0 has no master (no driver bound), so each flash fails.
  EXPECT_EQ(log_lines(), (strings{"EBI CS2: setting up SPI flash (primary)\n",
                                  "zzr_setup_spi_flash: can't locate SPI master\n",
                                  "zzr_setup_cs: can't register SPI flash (error -19)\n",
                                  "EBI CS3: setting up SPI flash\n",
                                  "zzr_setup_spi_flash: can't locate SPI master\n",
                                  "zzr_setup_cs: can't register SPI flash (error -19)\n"}));
  const auto &devs = host::platform_devices();
  ASSERT_EQ(names(devs), "spi_vazudav.0 ");
  EXPECT_EQ(res_texts(devs[0]), (strings{"mem 10413200-10413387", "irq 00000020-00000020", "mem 10413000-1041304f",
                                         "mem 10413100-10413123"}));
  EXPECT_EQ(data_as<u32>(devs[0]), 4u);  // extra_spi_cs with this chip select's bit

  // With the master present, an "m25p80" device on bus 0 at the chip select.
  host::setup_standins_reset();
  host::printk_clear();
  // With bus 0 present, each SPI chip select gets an m25p80 device in mode 3, and only the primary
  // carries partitions.
  host::set_spi_bus0(true);
  vazudav_mtd_setup();
  const auto &spi = host::spi_devices();
  ASSERT_EQ(spi.size(), 2u);
  EXPECT_EQ(spi[0].modalias, "m25p80");
  EXPECT_EQ(spi[0].bus_num, 0);
  EXPECT_EQ(spi[0].chip_select, 2);
  EXPECT_EQ(spi[0].mode, 3);
  EXPECT_EQ(spi[0].max_speed_hz, 0u);
  auto *primary = static_cast<const flash_platform_data *>(spi[0].platform_data);
  expect_partitioned(primary->parts, static_cast<int>(primary->nr_parts));
  auto *other = static_cast<const flash_platform_data *>(spi[1].platform_data);
  EXPECT_EQ(spi[1].chip_select, 3);
  EXPECT_EQ(other->nr_parts, 0u);
  EXPECT_EQ(host::spi_master_refs(), 0);  // each lookup's reference dropped
}

TEST_F(Flash, FailedSpiMasterIsTriedAgainByTheNextChipSelect) {
  // The SPI master's registration fails for chip select 1 with -ENOMEM, logged as -12, so that
  // flash is not added. Chip select 3 registers the master again, with data 1 << 3, and its flash
  // is added.
  chip_selects({}, (1u << 1) | (1u << 3));
  host::fail_platform_device("spi_vazudav", -ENOMEM);
  host::set_spi_bus0(true);
  vazudav_mtd_setup();
  EXPECT_EQ(log_lines(), (strings{"EBI CS1: setting up SPI flash (primary)\n",
                                  "zzr_setup_cs: can't register SPI master (error -12)\n",
                                  "EBI CS3: setting up SPI flash\n"}));
  EXPECT_EQ(data_as<u32>(host::platform_devices()[0]), 1u << 3);
  ASSERT_EQ(host::spi_devices().size(), 1u);
  EXPECT_EQ(host::spi_devices()[0].chip_select, 3);
}

TEST_F(Flash, SavedSettingsAreWrittenBack) {
  chip_selects({{0, {0x1c000003, 0x11}}, {4, {0x1e000002, 0x1}}});
  vazudav_mtd_setup();
  // Overwrites every chip select so the restore visibly writes back what set-up saved. Chip select
  // 1, zero at set-up, returns to 0, and chip select 4 sits at offset 32.
  for (int n = 0; n < EBI_NUM_CS; n++) c.ebi.reg(8 * n) = c.ebi.reg(8 * n + 4) = 0xdead;
  ebi_restore_settings();
  EXPECT_EQ(c.ebi.reg(0), 0x1c000003u);
  EXPECT_EQ(c.ebi.reg(4), 0x11u);
  EXPECT_EQ(c.ebi.reg(8), 0u);
  EXPECT_EQ(c.ebi.reg(32), 0x1e000002u);
  EXPECT_EQ(c.ebi.reg(36), 0x1u);
}

// --- USB and SATA set-up ----------------------------------------------------------------

TEST_F(Board, UsbSetUp) {
  struct {
    u32 setup;
    const char *warning;
    const char *line;
    u32 want;
  } cases[] = {
      {0x0000000c, "USB0: IOC was not set by the bootloader; forcing default settings\n",
       "USB0: power enable is active low; overcurrent is active low\n", 0x33},
      {0x0000001f, nullptr, "USB0: power enable is active high; overcurrent is active low\n", 0x13},
      {0x00000130, nullptr, "USB0: power enable is active low; overcurrent is active low\n", 0x133},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.line);
    host::printk_clear();
    c.usb.reg(0x00) = cs.setup;
    c.usb.reg(0x04) = 0;
    c.usb.reg(0x0c) = 0xffffffff;
    c.usb.reg(0x10) = 0xffffffff;
    bchip_usb_init();
    EXPECT_EQ(c.usb.reg(0x00), cs.want);
    EXPECT_EQ(c.usb.reg(0x04), 1u << 27);
    EXPECT_EQ(c.usb.reg(0x0c), 0xfffff07eu | (1u << 10));
    EXPECT_EQ(c.usb.reg(0x10), 0xfffffffeu);
    // The warning, if any, comes before the polarity line.
    std::string want = cs.warning ? std::string(KERN_WARNING) + cs.warning : "";
    EXPECT_EQ(host::printk_raw(), want + KERN_INFO + cs.line);
  }
}

TEST_F(Board, SataSpreadSpectrum) {
  // Ports are set up up to the highest implemented bit, so 0x5 gives ports 0 to 2. sata3_ssc=1
  // turns SSC on for port 1 only. Bit 30 of 0x1000 is cleared.
  c.sata.reg(0x100c) = 0x5;  // ports 0 and 2 implemented: three ports set up
  c.sata.reg(0x1000) = 0xffffffff;
  c.sata.reg(0x0024) = 0xffffffff;
  option("sata3_ssc=1");
  bchip_sata3_init();
  EXPECT_EQ(host::printk_raw(), KERN_INFO "SATA3: enabling SSC on port 1\n");
  EXPECT_EQ(c.sata.reg(0x1000), 0xbfffffffu);  // no native command queuing
  EXPECT_EQ(c.sata.reg(0x0024), 0u);          // cleared, bit 16 pulsed
  // Every PHY access is preceded by its bank's selection.
  std::vector<std::pair<u32, u32>> phy;
  // writes() keeps every write in order. Each PHY write is preceded by the port's bank select at
  // 0x33c, 0x1a0 + 0x10 per port. Port 1 gets 0x83 at 0x310 where the others get 0x3df.
  for (const auto &w : c.sata.writes())
    if (w.offset >= 0x300 && w.offset < 0x400) phy.push_back({w.offset, w.value});
  std::vector<std::pair<u32, u32>> want;
  for (u32 p = 0; p < 3; p++) {
    u32 bank = 0x1a0 + 0x10 * p;
    want.push_back({0x33c, bank});
    want.push_back({0x304, 3});
    want.push_back({0x33c, bank});
    want.push_back({0x30c, 0x3df});
    want.push_back({0x33c, bank});
    want.push_back({0x310, p == 1 ? 0x83u : 0x3dfu});
  }
  EXPECT_EQ(phy, want);
  std::vector<u32> top;
  // Register 0x24 is written 0, then 0x10000, then 0, pulsing bit 16.
  for (const auto &w : c.sata.writes())
    if (w.offset == 0x24) top.push_back(w.value);
  EXPECT_EQ(top, (std::vector<u32>{0, 0x10000, 0}));
}

// --- Restart and halt -----------------------------------------------------------------------

TEST_F(Board, RestartStopsTheOtherProcessorAndResetsTheChip) {
  host::machine m(1);
  // catch_halt returns true when the call does not come back. The other processor is stopped once,
  // then the chip is reset by writing 1 to 0x304 and then 0x308.
  EXPECT_TRUE(host::catch_halt([] { zzr_machine_restart(); }));
  EXPECT_TRUE(host::stopped_spinning());
  EXPECT_EQ(host::smp_send_stop_calls(), 1u);
  std::vector<std::pair<u32, u32>> resets;
  for (const auto &w : c.regs.writes())
    if (w.offset == 0x304 || w.offset == 0x308) resets.push_back({w.offset, w.value});
  EXPECT_EQ(resets, (std::vector<std::pair<u32, u32>>{{0x304, 1}, {0x308, 1}}));
}

// Leaves out the wake-up timer's registers 0xe80 to 0xe90, inclusive, so the checks do not depend
// on the timer.
std::vector<std::pair<u32, u32>> aon_writes(const register_bank &b) {
  std::vector<std::pair<u32, u32>> v;
  for (const auto &w : b.writes())
    if (w.offset < 0xe80 || w.offset > 0xe90) v.push_back({w.offset, w.value});
  return v;
}

TEST_F(Board, HaltPowersTheChipDown) {
  host::machine m(1);
  c.aon.reg(0x88) = 0x10;
  c.aon.reg(0x8c) = 0x11;
  // The chip-wide halt does not end in the stopped spin, unlike restart. It masks three level-2
  // banks fully and unmasks only the wake-up line. It then writes the always-on sequence and
  // executes one wait instruction, after at least 10000000 of host time.
  EXPECT_TRUE(host::catch_halt([] { zzr_machine_halt(); }));
  EXPECT_FALSE(host::stopped_spinning());
  // Standby: bank A masked but the wake-up line 0x33 (word 1, bit 18).
  std::vector<std::pair<u32, u32>> masks;
  for (const auto &w : c.l2.writes()) masks.push_back({w.offset, w.value});
  EXPECT_EQ(masks, (std::vector<std::pair<u32, u32>>{{0x18, ~0u}, {0x1c, ~0u}, {0x20, ~0u}, {0x28, 1u << 18}}));
  EXPECT_EQ(aon_writes(c.aon), (std::vector<std::pair<u32, u32>>{{0x8c, 0x10},
                                                                  {0x88, 0x10},
                                                                  {0x88, 0x11},
                                                                  {0x200, 0},
                                                                  {0x10, 0xffff},
                                                                  {0x4, 0},
                                                                  {0x4, 0x1a},
                                                                  {0x4, 0x1b}}));
  EXPECT_EQ(host::wait_instructions(), 1u);
  EXPECT_GE(host::now(), 10000000u);  // the handshake's 10 ms
}

TEST_F(Board, HaltWithTheTimerArmed) {
  struct {
    unsigned long timeout;
    u32 alarm;
  } cases[] = {{0, 100 + 3}, {5, 100 + 5}, {1, 101 + 1}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.timeout);
    host::machine m(1);
    c.aon.reg(0xe84) = 100;
    int reads = 0;
    // The seconds counter moves on after a few readings.
    c.aon.on_read(0xe84, [&reads](u32 v) { return ++reads > 3 ? v + 1 : v; });
    zzr_pm_standby_flags = ZZR_STANDBY_TIMER;
    zzr_pm_standby_timeout = cs.timeout;
    host::catch_halt([] { zzr_machine_halt(); });
    EXPECT_EQ(c.aon.reg(0xe80), 1u);
    EXPECT_EQ(c.aon.reg(0xe88), cs.alarm);
    c.aon.on_read(0xe84, [](u32 v) { return v; });
  }
}

TEST_F(Board, HaltModeZeroOnlyStops) {
  // Mode 0 halts without powering down: no always-on or level-2 writes and no wait instruction.
  zzr_pm_halt_mode = 0;
  EXPECT_TRUE(host::catch_halt([] { zzr_machine_halt(); }));
  EXPECT_TRUE(aon_writes(c.aon).empty());
  EXPECT_TRUE(c.l2.writes().empty());
  EXPECT_EQ(host::wait_instructions(), 0u);
}

// The set-top hooks: halt and power-off end in the same platform routine.
TEST_F(Board, HooksInstalledByThePlatformStartUp) {
  // plat_mem_setup needs the first controller's size. It sets a 180-second panic timeout, which is
  // reset afterwards, and installs the restart, halt and power-off hooks.
  zzr_dram0_size_mb = 256;
  panic_timeout = 0;
  plat_mem_setup();
  EXPECT_EQ(panic_timeout, 180);  // a panicked box restarts by itself
  panic_timeout = 0;
  EXPECT_EQ(_machine_restart, zzr_machine_restart_mips);
  EXPECT_EQ(_machine_halt, zzr_machine_halt);
  EXPECT_EQ(pm_power_off, zzr_machine_halt);
  host::machine m(1);
  // Halt and power-off both go through zzr_machine_halt, each adding one wait instruction.
  for (auto stop : {machine_halt, machine_power_off}) {
    unsigned waits = host::wait_instructions();
    EXPECT_TRUE(host::catch_halt(stop));
    EXPECT_EQ(host::wait_instructions(), waits + 1);  // through the deep power-down
  }
  char cmd[] = "anything";
  // The generic restart reaches the chip reset, whatever the command string; bit 0 of 0x308 is
  // then set.
  EXPECT_TRUE(host::catch_halt([&] { machine_restart(cmd); }));
  EXPECT_TRUE(host::stopped_spinning());
  EXPECT_EQ(c.regs.reg(0x308) & 1, 1u);
  // The hooks are cleared so no later test calls into this board's routines.
  _machine_restart = nullptr;
  _machine_halt = nullptr;
  pm_power_off = nullptr;
}

}  // namespace
