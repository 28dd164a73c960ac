// Platform start-up on the host port: the firmware's variables read in
// their order and parsed into settings, the early UART, the command-line
// extensions, the memory regions, the RAM-size probe against a memory with
// a write-back cache, the wrap-around checks, the fatal return to the
// firmware, the chip checks, the system-type text and the clock-divider
// change.  Chip registers are register banks in the port's windows; the
// firmware is a function that answers from a table.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/platform_fakes.h"
#include "host/standins.h"

#include <mips/bootinfo.h>
#include <mips/cfe.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/vazudav.h>

namespace {

using namespace varnu;
using host::register_bank;

// ---- the fake firmware --------------------------------------------------------

std::map<std::string, std::string> fw_env;
// Each firmware call appends one entry, so a test can compare both which calls were made and their
// order; getenv_order filters the "getenv" entries back out.
std::vector<std::string> fw_log;  // "getenv NAME", "stdhandle", "write TEXT", "exit W S"

// The reply is written into the request block itself. Status starts at 0 and becomes -1 for an
// unknown variable and -2 for any other function code, while the return value is always 0, so a
// caller must look at b->status to see a failure.
int fake_firmware(long, cfe_request_block *b) {
  // The block holds addresses as 64-bit fields; this lambda narrows them through uintptr_t back to
  // host pointers.
  auto str = [](u64 p) { return reinterpret_cast<char *>(static_cast<uintptr_t>(p)); };
  b->status = 0;
  switch (b->fcode) {
    case CFE_CMD_ENV_GET: {
      std::string name(str(b->plist.envbuf.name_ptr), b->plist.envbuf.name_length);
      fw_log.push_back("getenv " + name);
      auto it = fw_env.find(name);
      if (it == fw_env.end()) {
        b->status = -1;
        break;
      }
      // Copies at most val_length - 1 bytes so the terminator always fits: a buffer of N bytes
      // gets N - 1 characters, which is how a 100-character CFE_BOARDNAME ends up cut to 63
      // characters.
      size_t n = std::min<size_t>(it->second.size(), b->plist.envbuf.val_length - 1);
      memcpy(str(b->plist.envbuf.val_ptr), it->second.data(), n);
      str(b->plist.envbuf.val_ptr)[n] = 0;
      break;
    }
    case CFE_CMD_DEV_GETHANDLE:
      fw_log.push_back("stdhandle");
      b->handle = 1;
      break;
    case CFE_CMD_DEV_WRITE:
      fw_log.push_back("write " + std::string(str(b->plist.buffer.ptr), b->plist.buffer.length));
      // Reports every byte as written.
      b->plist.buffer.retlen = b->plist.buffer.length;
      break;
    case CFE_CMD_FW_RESTART:
      // The entry reads "exit F S" with the flags and the exit status printed as a signed number,
      // e.g. "exit 0 1" after a refused chip.
      fw_log.push_back("exit " + std::to_string(b->flags) + " " + std::to_string(static_cast<s64>(b->plist.exitstat.status)));
      break;
    default:
      b->status = -2;
  }
  return 0;
}

// rfind with position 0 matches only at the start of an entry; substr(7) drops the 7-character
// "getenv " prefix.
std::vector<std::string> getenv_order() {
  std::vector<std::string> v;
  for (const std::string &s : fw_log)
    if (s.rfind("getenv ", 0) == 0) v.push_back(s.substr(7));
  return v;
}

// ---- settings back to their defaults ----------------------------------------------

void reset_settings() {
  // Puts back every setting prom_init writes, so a case run in a loop never sees the previous
  // case's results; the malformed-address cases expect this default MAC to survive.
  static const u8 default_mac[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  memcpy(zzr_primary_macaddr, default_mac, 6);
  zzr_eth0_no_mdio = zzr_eth0_speed = 0;
  zzr_eth0_phy[0] = zzr_eth0_phyaddr[0] = zzr_cfe_boardname[0] = zzr_mtd_flash_type[0] = 0;
  zzr_dram0_size_mb = zzr_dram1_size_mb = 0;
  zzr_mtd_rootfs_start = zzr_mtd_rootfs_len = zzr_mtd_kernel_start = zzr_mtd_kernel_len = 0;
  zzr_mtd_ocap_start = zzr_mtd_ocap_len = zzr_mtd_flash_size_mb = 0;
  zzr_dram1_varnu_mb = 0;
  // Only a MEMC0 split moves this start to 0x20000000, as MemoryRegionsOfTheFirstController
  // checks.
  zzr_dram1_start = 0x60000000;
  zzr_early_uart = ZZR_UART0;
  zzr_base_baud0 = 5062500;
  arcs_cmdline[0] = 0;
  memset(&boot_mem_map, 0, sizeof(boot_mem_map));
  // Cleared because the Divider tests read delay_loops and the remembered value back afterwards.
  memset(cpu_data, 0, sizeof(cpu_data));
  orig_udelay_val[0] = orig_udelay_val[1] = 0;
  fixed_counter_freq = 0;
}

// ---- the chip ----------------------------------------------------------------------

struct chip {
  // Each bank is mapped at its physical base by a window that lives as long as the chip object, so
  // a new chip means fresh registers and an empty write log.
  register_bank regs{0x400};    // 0x10404000: id, options, pinmux, reset
  register_bank uarts{0xc0};    // 0x10406800: the three UARTs
  register_bank wktmr{0x20};    // 0x10408e80: the wake-up timer
  register_bank core{0x100};    // 0x1ff00000: the core register block
  host::mmio_window w1{0x10404000, 0x400, &regs};
  host::mmio_window w2{0x10406800, 0xc0, &uarts};
  host::mmio_window w3{0x10408e80, 0x20, &wktmr};
  host::mmio_window w4{0x1ff00000, 0x100, &core};
  u32 prescaler = 26999999;
  chip() {
    // This id makes get_system_type give "ZZR7362B0 STB platform" and lets the compatibility check
    // pass by default.
    regs.reg(0x000) = 0x73620010;
    // 0x60 sets the 16550 transmitter-empty bits on all three UARTs, so any wait for the
    // transmitter ends on the first read.
    for (u32 u : {0x00u, 0x40u, 0x80u}) uarts.on_read(u + UART_LSR, [](u32) { return 0x60u; });
    // The prescaler counts down a little between readings.
    wktmr.on_read(0x10, [this](u32) { return prescaler -= 100; });
    // CP0 register 22 select 6 is set to 0x1ff00000, the base of window w4; the Divider fixture
    // sets the same value.
    host::cp0_set(0, 22, 6, 0x1ff00000);
  }
};

class Prom : public testing::Test {
 protected:
  // A unique_ptr lets a test drop and rebuild the chip between cases. c stays bound to the first
  // chip, so a test that rebuilds chip_ uses its own reference instead.
  std::unique_ptr<chip> chip_ = std::make_unique<chip>();
  chip &c = *chip_;
  void SetUp() override {
    reset_settings();
    fw_env.clear();
    fw_log.clear();
    // SetUp installs fake_firmware as the entry and sets the seal, so prom_init reaches the fake.
    // WithoutTheSealNoFirmwareCallIsMade changes only the seal to show that no call is made
    // without it.
    cfe_handle = 1;
    cfe_entry = static_cast<u32>(reinterpret_cast<uintptr_t>(&fake_firmware));
    cfe_seal = CFE_EPTSEAL;
  }
  // Calls cfe_init with zero handle and entry after each test, undoing the cfe_init calls some
  // tests make.
  void TearDown() override { cfe_init(0, 0); }
  // prom_init with DRAM0_SIZE given unless the test gives its own.
  void boot(std::map<std::string, std::string> env) {
    // Without a usable DRAM0_SIZE the RAM is probed instead (see
    // A256MSizeIsNotANumberAndTheMemoryIsProbed); defaulting to 256 keeps ordinary boots away from
    // the probe.
    if (!env.count("DRAM0_SIZE")) env["DRAM0_SIZE"] = "256";
    fw_env = env;
    host::printk_clear();
    prom_init();
  }
};

// The seventeen names, in the order prom_init asks the firmware for them.
const char *const kVarOrder[] = {
    "ETH0_HWADDR",     "ETH0_MDIO_MODE",    "ETH0_PHY",       "ETH0_PHYADDR",      "ETH0_SPEED",     "DRAM0_SIZE",
    "DRAM1_SIZE",      "CFE_BOARDNAME",     "BOOT_FLAGS",     "VARNU_FFS_STARTAD", "VARNU_FFS_SIZE", "VARNU_PART_STARTAD",
    "VARNU_PART_SIZE", "OCAP_PART_STARTAD", "OCAP_PART_SIZE", "FLASH_SIZE",        "FLASH_TYPE"};

TEST_F(Prom, ReadsTheSeventeenVariablesInOrderAndCountsTheFoundOnes) {
  // Two variables given plus the defaulted DRAM0_SIZE make three found. ETH0_SPEED counts as found
  // although its value does not parse and leaves the speed at 0.
  boot({{"CFE_BOARDNAME", "BOARDSIM"}, {"ETH0_SPEED", "not a number"}});
  std::vector<std::string> want(std::begin(kVarOrder), std::end(kVarOrder));
  EXPECT_EQ(getenv_order(), want);
  // A malformed value still counts.
  EXPECT_TRUE(host::printk_contains("Fetching vars from bootloader... found 3 vars.\n"));
  EXPECT_STREQ(zzr_cfe_boardname, "BOARDSIM");
  EXPECT_EQ(zzr_eth0_speed, 0);
}

TEST_F(Prom, WithoutTheSealNoFirmwareCallIsMade) {
  // Any value other than CFE_EPTSEAL.
  cfe_seal = 0x12345678;
  boot({{"BOOT_FLAGS", "console=ttyS1"}});
  EXPECT_TRUE(fw_log.empty());
  EXPECT_TRUE(host::printk_contains("Fetching vars from bootloader... none present, using defaults.\n"));
  EXPECT_STREQ(arcs_cmdline, "");
  EXPECT_EQ(zzr_early_uart, ZZR_UART0);
  EXPECT_EQ(zzr_primary_macaddr[5], 0xef);
}

struct var_case {
  const char *name, *value;
  std::function<bool()> check;
  const char *what;
};

TEST_F(Prom, VariableParsing) {
  // Static because the check lambdas capture nothing and must still read them.
  static std::string long_name(100, 'n');
  static std::string long_flags(5000, 'f');
  // The numeric settings follow C base rules: "0x3e8" gives 1000, "012" gives 10, "019" gives 0.
  // The flash addresses and lengths are read as hex even without a prefix, so "10" gives 0x10. Any
  // trailing character makes the value 0, and so does a MAC address with fewer than six pairs.
  const var_case cases[] = {
      {"ETH0_HWADDR", "00:11:22:33:44:55",
       [] { return !memcmp(zzr_primary_macaddr, "\x00\x11\x22\x33\x44\x55", 6); }, "colons"},
      {"ETH0_HWADDR", "0A-1b-2C-3d-4E-5f",
       [] { return !memcmp(zzr_primary_macaddr, "\x0a\x1b\x2c\x3d\x4e\x5f", 6); }, "hyphens, mixed case"},
      {"ETH0_HWADDR", "00.11/22 33x44:55",
       [] { return !memcmp(zzr_primary_macaddr, "\x00\x11\x22\x33\x44\x55", 6); }, "any separator"},
      {"ETH0_HWADDR", "00:11:22:33:44",
       [] { return !memcmp(zzr_primary_macaddr, "\x00\x00\xde\xad\xbe\xef", 6); }, "five pairs: default"},
      {"ETH0_HWADDR", "00:11:22:33:44:5g",
       [] { return !memcmp(zzr_primary_macaddr, "\x00\x00\xde\xad\xbe\xef", 6); }, "bad digit: default"},
      {"ETH0_MDIO_MODE", "boot", [] { return zzr_eth0_no_mdio == 1; }, "boot"},
      {"ETH0_MDIO_MODE", "0", [] { return zzr_eth0_no_mdio == 1; }, "0"},
      {"ETH0_MDIO_MODE", "Boot", [] { return zzr_eth0_no_mdio == 0; }, "Boot is not boot"},
      {"ETH0_MDIO_MODE", "00", [] { return zzr_eth0_no_mdio == 0; }, "00 is not 0"},
      {"ETH0_SPEED", "100", [] { return zzr_eth0_speed == 100; }, "decimal"},
      {"ETH0_SPEED", "0x3e8", [] { return zzr_eth0_speed == 1000; }, "hexadecimal"},
      {"ETH0_SPEED", "012", [] { return zzr_eth0_speed == 10; }, "octal"},
      {"ETH0_SPEED", "019", [] { return zzr_eth0_speed == 0; }, "9 is no octal digit"},
      {"DRAM0_SIZE", "0x100", [] { return zzr_dram0_size_mb == 256; }, "0x100 is 256"},
      {"DRAM1_SIZE", "64", [] { return zzr_dram1_size_mb == 64; }, "decimal MiB"},
      {"DRAM1_SIZE", "64M", [] { return zzr_dram1_size_mb == 0; }, "a size is not a number"},
      {"VARNU_FFS_STARTAD", "500000", [] { return zzr_mtd_rootfs_start == 0x500000; }, "hex without prefix"},
      {"VARNU_FFS_SIZE", "0x600000", [] { return zzr_mtd_rootfs_len == 0x600000; }, "hex with prefix"},
      {"VARNU_PART_STARTAD", "10", [] { return zzr_mtd_kernel_start == 0x10; }, "hex, not decimal"},
      {"VARNU_PART_SIZE", "12z", [] { return zzr_mtd_kernel_len == 0; }, "trailing junk"},
      {"OCAP_PART_STARTAD", "abc", [] { return zzr_mtd_ocap_start == 0xabc; }, "hex letters"},
      {"OCAP_PART_SIZE", "ABC", [] { return zzr_mtd_ocap_len == 0xabc; }, "upper-case hex"},
      {"FLASH_SIZE", "0100", [] { return zzr_mtd_flash_size_mb == 64; }, "octal MiB"},
      {"FLASH_TYPE", "NAND", [] { return std::string(zzr_mtd_flash_type) == "NAND"; }, "text"},
      {"ETH0_PHY", "RGMII_NO_ID", [] { return std::string(zzr_eth0_phy) == "RGMII_NO_ID"; }, "text"},
      {"ETH0_PHYADDR", "probe", [] { return std::string(zzr_eth0_phyaddr) == "probe"; }, "text"},
      {"CFE_BOARDNAME", long_name.c_str(), [] { return std::string(zzr_cfe_boardname) == long_name.substr(0, 63); },
       "cut to 63 characters"},
      {"BOOT_FLAGS", long_flags.c_str(), [] { return std::string(arcs_cmdline) == long_flags.substr(0, 4095); },
       "cut to 4095 characters"},
  };
  // Each case boots with only its own variable and DRAM0_SIZE, so "found" is 2, or 1 when the
  // case's own variable is DRAM0_SIZE.
  for (const var_case &vc : cases) {
    SCOPED_TRACE(std::string(vc.name) + "=\"" + vc.value + "\": " + vc.what);
    reset_settings();
    fw_log.clear();
    std::map<std::string, std::string> env = {{vc.name, vc.value}};
    if (std::string(vc.name) != "DRAM0_SIZE") env["DRAM0_SIZE"] = "256";
    boot(env);
    EXPECT_TRUE(vc.check());
    EXPECT_TRUE(host::printk_contains(std::string("found ") + (std::string(vc.name) == "DRAM0_SIZE" ? "1" : "2") +
                                      " vars."));
  }
}

TEST_F(Prom, A256MSizeIsNotANumberAndTheMemoryIsProbed) {
  // The probed memory holds 64 MiB; "256M" does not parse, so the boot falls back to the probe and
  // records 64 MiB at address 0.
  host::set_probe_memory(64);
  boot({{"DRAM0_SIZE", "256M"}});
  EXPECT_TRUE(host::printk_contains("Probing system memory size... found 64 MB\n"));
  EXPECT_EQ(zzr_dram0_size_mb, 64u);
  ASSERT_EQ(boot_mem_map.entry_count, 1);
  EXPECT_EQ(boot_mem_map.map[0].addr, 0u);
  EXPECT_EQ(boot_mem_map.map[0].size, 64u << 20);
  EXPECT_EQ(boot_mem_map.map[0].type, BOOT_MEM_RAM);
}

// The UART's programming, as 32-bit register writes (offset, value).
std::vector<std::pair<u32, u32>> uart_writes(const register_bank &b, u32 uart) {
  // Keeps the writes that fall in one UART's 0x40-byte window and rebases their offsets, so a
  // single expected programming serves all three UARTs.
  std::vector<std::pair<u32, u32>> v;
  for (const auto &w : b.writes())
    if (w.offset >= uart && w.offset < uart + 0x40) v.push_back({w.offset - uart, w.value});
  return v;
}

TEST_F(Prom, TheEarlyUartIsChosenByTheConsoleWordAndProgrammed) {
  // The expected sequence is 8-bit words with interrupts and FIFO off, then LCR 0x83 opens the
  // divisor latch so TX and IER take the divisor bytes 44 and 0, and LCR 3 closes it again.
  const std::vector<std::pair<u32, u32>> programming = {
      {UART_LCR, 3}, {UART_IER, 0}, {UART_FCR, 0}, {UART_MCR, 3}, {UART_LCR, 0x83}, {UART_TX, 44}, {UART_IER, 0},
      {UART_LCR, 3}};
  struct {
    const char *flags;
    u32 uart;
  } cases[] = {
      {"", ZZR_UART0},
      {"quiet console=ttyS1,115200", ZZR_UART1},
      {"console=ttyS2", ZZR_UART2},
      {"console=ttyS3", ZZR_UART0},  // no fourth UART
      {"console=tty0", ZZR_UART0},
      {"console=ttyS root=/dev/sda1", ZZR_UART0},  // the word has no digit
      {"xconsole=ttyS1", ZZR_UART1},                // found anywhere
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.flags);
    // The old chip goes first so its windows are gone before the new chip maps the same addresses.
    chip_.reset();
    chip_ = std::make_unique<chip>();
    chip &fresh = *chip_;
    reset_settings();
    std::map<std::string, std::string> env = {};
    // An empty flags string leaves BOOT_FLAGS absent rather than set to "".
    if (*cs.flags) env["BOOT_FLAGS"] = cs.flags;
    boot(env);
    EXPECT_EQ(zzr_early_uart, cs.uart);
    EXPECT_EQ(uart_writes(fresh.uarts, cs.uart - ZZR_UART0), programming);
    for (u32 other : {ZZR_UART0, ZZR_UART1, ZZR_UART2})
      if (other != cs.uart) EXPECT_TRUE(uart_writes(fresh.uarts, other - ZZR_UART0).empty());
  }
}

TEST_F(Prom, PromPutcharWaitsForRoomInTheTransmitter) {
  int reads = 0;
  // LSR reads 0 twice and then 0x20 (holding register empty), so prom_putchar must poll three
  // times before it writes the character.
  c.uarts.on_read(UART_LSR, [&](u32) { return ++reads < 3 ? 0x00u : 0x20u; });
  prom_putchar('V');
  EXPECT_EQ(reads, 3);
  ASSERT_FALSE(c.uarts.writes().empty());
  EXPECT_EQ(c.uarts.writes().back().offset, UART_TX);
  EXPECT_EQ(c.uarts.writes().back().value, u32{'V'});
}

TEST_F(Prom, UbirootAppendsTheUbiRootOptions) {
  boot({{"BOOT_FLAGS", "root=/dev/sda1 rootfstype=ext4 ubiroot"}});
  EXPECT_STREQ(arcs_cmdline,
               "root=/dev/sda1 rootfstype=ext4 ubiroot ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs");
  // No room left: the line stays within its 4096 bytes.
  reset_settings();
  // 4090 x's plus " ubiroot" make 4098 characters. That is cut to 4095 before the UBI options
  // could be appended, so nothing fits and the line stays at 4095.
  std::string full = std::string(4090, 'x') + " ubiroot";
  boot({{"BOOT_FLAGS", full}});
  EXPECT_EQ(strlen(arcs_cmdline), 4095u);
}

TEST_F(Prom, Memc1IsReadAndDropped) {
  // memc1= is parsed and warned about, but zzr_dram1_varnu_mb stays 0.
  boot({{"BOOT_FLAGS", "memc1=256M"}});
  EXPECT_TRUE(host::printk_contains("warning: MEMC1 is not available on this system; ignoring\n"));
  EXPECT_EQ(zzr_dram1_varnu_mb, 0);
  host::printk_clear();
  reset_settings();
  boot({{"BOOT_FLAGS", "quiet"}});
  EXPECT_FALSE(host::printk_contains("MEMC1"));
}

TEST_F(Prom, FeatureStrapsAndTheOptionsLine) {
  // Bit 21 of the strap register at 0x030 is set; the options line then shows sata=0 next to the
  // other features.
  c.regs.reg(0x030) = 1u << 21;  // SATA left out
  boot({});
  EXPECT_TRUE(host::printk_contains("Options: moca=0 sata=0 pcie=0 usb=1\n"));
  EXPECT_EQ(bmips_smp_enabled, 1);
  EXPECT_EQ(zzr_pm_enabled, 1);
}

// The first 256 MiB sits at 0 and anything beyond it at 0x20000000, at most 768 MiB there. Of 2048
// MiB, 1024 MiB is used and the other 1024 MiB becomes dram1 starting at 0x20000000.
TEST_F(Prom, MemoryRegionsOfTheFirstController) {
  struct {
    const char *dram0;
    std::vector<std::pair<u32, u32>> regions;  // address, MiB
    unsigned long dram1;
    const char *split;
  } cases[] = {
      {"256", {{0, 256}}, 0, nullptr},
      {"128", {{0, 128}}, 0, nullptr},
      {"512", {{0, 256}, {0x20000000, 256}}, 0, nullptr},
      {"1024", {{0, 256}, {0x20000000, 768}}, 0, nullptr},
      {"2048", {{0, 256}, {0x20000000, 768}}, 1024, "MEMC0 split: 1024 MB -> Varnu; 1024 MB -> extra bmem\n"},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.dram0);
    reset_settings();
    boot({{"DRAM0_SIZE", cs.dram0}});
    ASSERT_EQ(boot_mem_map.entry_count, static_cast<int>(cs.regions.size()));
    for (size_t i = 0; i < cs.regions.size(); i++) {
      EXPECT_EQ(boot_mem_map.map[i].addr, cs.regions[i].first);
      EXPECT_EQ(boot_mem_map.map[i].size, cs.regions[i].second << 20);
      EXPECT_EQ(boot_mem_map.map[i].type, BOOT_MEM_RAM);
    }
    EXPECT_EQ(zzr_dram1_size_mb, cs.dram1);
    if (cs.split) {
      EXPECT_TRUE(host::printk_contains(cs.split));
      EXPECT_EQ(zzr_dram1_start, 0x20000000u);
    } else {
      EXPECT_FALSE(host::printk_contains("MEMC0 split"));
    }
    // The "Using" line carries the firmware's number before capping or splitting, e.g. "Using 2048
    // MB + 0 MB".
    EXPECT_TRUE(host::printk_contains("Using " + std::string(cs.dram0) + " MB + 0 MB RAM (from CFE)\n"));
  }
}

TEST_F(Prom, RamProbeFindsTheWrapAroundThroughTheCache) {
  // 512 MiB does not wrap below 256 MiB, so the probe stops at 256.
  for (u32 mb : {4u, 8u, 32u, 64u, 128u, 256u, 512u}) {
    SCOPED_TRACE(mb);
    host::set_probe_memory(mb);
    host::set_probe_memory_word(0, 0x12345678);
    host::printk_clear();
    // d1 starts at 7 to show that probing leaves the second controller's size untouched.
    unsigned long d0 = 0, d1 = 7;
    board_get_ram_size(&d0, &d1);
    EXPECT_EQ(d0, mb > 256 ? 256u : mb);  // 256 MiB when nothing wraps below it
    EXPECT_EQ(d1, 7u);
    EXPECT_TRUE(host::printk_contains("Probing system memory size... found " + std::to_string(d0) + " MB\n"));
    // The word at physical 0 is back in memory, and nothing is left dirty.
    EXPECT_EQ(host::probe_memory_word(0), 0x12345678u);
    EXPECT_EQ(host::probe_dirty_lines(), 0u);
  }
}

TEST_F(Prom, RamSizeFromTheFirmwareIsNotProbed) {
  // Nonzero sizes count as coming from the firmware, so no probe runs, which the zero line-flush
  // count confirms.
  unsigned long d0 = 512, d1 = 128;
  board_get_ram_size(&d0, &d1);
  EXPECT_EQ(d0, 512u);
  EXPECT_TRUE(host::printk_contains("Using 512 MB + 128 MB RAM (from CFE)\n"));
  EXPECT_EQ(host::probe_line_flushes(), 0u);
}

// Each controller is probed at half its size from its base: 256 MiB at 0 gives 0x08000000 and 64
// MiB gives 0x02000000. A 512 MiB second controller at 0x60000000 is probed at 0x70000000.
TEST_F(Prom, WrapAroundChecksProbeTheMiddleOfEachController) {
  struct {
    unsigned long d0, d1;
    std::vector<std::pair<u32, u32>> probes;
  } cases[] = {
      {256, 0, {{0, 0x08000000}}},
      {64, 0, {{0, 0x02000000}}},
      {512, 0, {{0, 0x20000000}}},
      {1024, 0, {{0, 0x30000000}}},
      {256, 512, {{0, 0x08000000}, {0x60000000, 0x70000000}}},  // inside the second controller's memory
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.d0);
    // Clears the wrap calls recorded by earlier cases.
    host::platform_fakes_reset();
    zzr_dram0_size_mb = cs.d0;
    zzr_dram1_size_mb = cs.d1;
    plat_mem_setup();
    ASSERT_EQ(host::wrap_calls().size(), cs.probes.size());
    for (size_t i = 0; i < cs.probes.size(); i++) {
      EXPECT_EQ(host::wrap_calls()[i].base, cs.probes[i].first);
      EXPECT_EQ(host::wrap_calls()[i].p, cs.probes[i].second);
    }
  }
}

TEST_F(Prom, WrapAroundPanicsNamingTheControllerAndAddress) {
  zzr_dram0_size_mb = 512;
  // Every probe reports aliasing, so the first controller fails at its probe point 0x20000000.
  host::set_wrap_answer([](u32, u32) { return true; });
  auto msg = host::catch_panic([] { zzr_wraparound_check(); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "DRAM0 wraparound detected at 0x20000000\n");

  zzr_dram0_size_mb = 256;
  zzr_dram1_size_mb = 256;
  // Only nonzero bases report aliasing, so DRAM0 passes and DRAM1 fails at 0x60000000 plus 128
  // MiB.
  host::set_wrap_answer([](u32 base, u32) { return base != 0; });
  msg = host::catch_panic([] { zzr_wraparound_check(); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "DRAM1 wraparound detected at 0x68000000\n");
}

TEST_F(Prom, ChipCheckAcceptsTheFamilyAndStopsOnOthers) {
  // Connects the fake firmware so the refusal path can write and exit through it.
  cfe_init(cfe_handle, cfe_entry);
  // Each of these ids passes with its revision and layout, and none of them calls the firmware.
  for (u32 id : {0x73620010u, 0x73620000u, 0x07362500u, 0x00736200u}) {
    c.regs.reg(0) = id;
    EXPECT_FALSE(host::catch_halt([] { bchip_check_compat(); })) << std::hex << id;
  }
  EXPECT_TRUE(fw_log.empty());

  struct {
    u32 id;
    const char *text;
  } refused[] = {
      {0x74250010, "PANIC: ZZR7362 kernel cannot boot on ZZR7425 chip.\n\r\n"},
      {0x73630000, "PANIC: ZZR7362 kernel cannot boot on ZZR7363 chip.\n\r\n"},
      {0x07362600, "PANIC: ZZR7362 kernel cannot boot on ZZR73626 chip.\n\r\n"},
      {0x00073620, "PANIC: ZZR7362 kernel cannot boot on ZZR0736 chip.\n\r\n"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.text);
    fw_log.clear();
    c.regs.reg(0) = r.id;
    // The refusal must clear bit 12 of CP0 22 select 3, turning 0x1210 into 0x0210, before the
    // firmware is called.
    host::cp0_set(0, 22, 3, 0x1210);
    unsigned delays = host::fw_delays();
    EXPECT_TRUE(host::catch_halt([] { bchip_check_compat(); }));
    // The refusal goes out on the firmware console: get the handle, write the text, then exit with
    // flags 0 and status 1.
    EXPECT_EQ(fw_log, (std::vector<std::string>{"stdhandle", std::string("write ") + r.text, "exit 0 1"}));
    EXPECT_EQ(host::fw_delays(), delays + 1);  // the pause comes before the exit
    EXPECT_EQ(host::cp0_get(0, 22, 3), 0x0210u);  // the upper-memory window is off for the firmware
  }
}

TEST_F(Prom, FatalMessageWithoutFirmwareGoesToTheLog) {
  cfe_seal = 0;
  // Without the seal, cfe_die formats the message into the kernel log at level 3 with "\r\n"
  // appended, then halts.
  auto halted = host::catch_halt([] { cfe_die("no %s here", "firmware"); });
  EXPECT_TRUE(halted);
  EXPECT_TRUE(fw_log.empty());
  ASSERT_FALSE(host::printk_log().empty());
  EXPECT_EQ(host::printk_log().back().level, 3);
  EXPECT_EQ(host::printk_log().back().text, "no firmware here\r\n");
}

TEST_F(Prom, FatalMessageIsCutToFitItsBuffer) {
  cfe_init(cfe_handle, cfe_entry);
  std::string longtext(300, 'm');
  host::catch_halt([&] { cfe_die("%s", longtext.c_str()); });
  ASSERT_EQ(fw_log.size(), 3u);
  // A 300-character message becomes 125 characters plus "\r\n" in the single write.
  EXPECT_EQ(fw_log[1], "write " + std::string(125, 'm') + "\r\n");
}

TEST(SystemType, FromTheChipRegister) {
  register_bank regs(0x400);
  host::mmio_window w(0x10404000, 0x400, &regs);
  struct {
    u32 v;
    const char *text;
  } cases[] = {
      {0x73620010, "ZZR7362B0 STB platform"},
      {0x73620000, "ZZR7362A0 STB platform"},
      {0x73620001, "ZZR7362A1 STB platform"},
      {0x73620021, "ZZR7362C1 STB platform"},
      {0x35000000, "ZZR3500A0 DTV platform"},
      {0x76000010, "ZZR7600B0 DVD platform"},
      {0x07362500, "ZZR73625A0 STB platform"},   // family from bits 27..20
      {0x03561001, "ZZR35610A1 DTV platform"},
      {0x00350021, "ZZR3500C1 DTV platform"},    // below 0x01000000: family from bits 23..16
      {0x000076ff, "ZZR007619F STB platform"},   // revision byte 0xff: three digits
  };
  for (const auto &cs : cases) {
    // The revision byte's upper nibble picks the letter and its lower nibble the digit: 0x21 gives
    // C1 and 0x10 gives B0.
    regs.reg(0) = cs.v;
    EXPECT_STREQ(get_system_type(), cs.text) << std::hex << cs.v;
  }
}

TEST(Hex, Digits) {
  const char digits[] = "0123456789abcdefABCDEF";
  // 'A' to 'F' sit at indices 16 to 21 and map to 10 to 15 through i - 6; any other character
  // gives -1, including the terminator.
  for (int i = 0; digits[i]; i++) EXPECT_EQ(hex(digits[i]), i < 16 ? i : i - 6) << digits[i];
  for (char ch : {'g', 'G', ' ', ':', '/', '@', '`', '\0'}) EXPECT_EQ(hex(ch), -1) << int(ch);
}

// ---- clock divider ----------------------------------------------------------------

struct Divider : testing::Test {
  // Maps only the core block and records bits 30..28 of each write to CP0 22 select 5 as the
  // divider field.
  register_bank core{0x100};
  host::mmio_window w{0x1ff00000, 0x100, &core};
  std::vector<u32> div_writes;
  void SetUp() override {
    reset_settings();
    host::cp0_set(0, 22, 6, 0x1ff00000);
    host::cp0_on_write(22, 5, [this](unsigned, u32 v) { div_writes.push_back((v >> 28) & 7); });
    // A marker value at +4 lets the test see that word read and written back unchanged.
    core.reg(4) = 0xc0ffee;
  }
};

TEST_F(Divider, FixedRateCounterOneToFour) {
  zzr_cpu_khz = zzr_adj_cpu_khz = 750000;
  fixed_counter_freq = 1;
  cpu_data[0].delay_loops = 1000;
  write_c0_count(1000);
  write_c0_compare(5000);
  cpu_div_change q{1, 4, 750000, 750000};
  // With a fixed-rate counter the compare distance of 4000 stays as it was and the ratio is 0.
  // delay_loops drops from 1000 to 250 at divider 4, and 1000 is remembered.
  zzr_set_cpu_speed(&q);
  EXPECT_EQ(read_c0_compare() - read_c0_count(), 4000u);  // the pending event unchanged
  EXPECT_EQ(fixup_ticks_ratio, 0u);
  EXPECT_EQ(cpu_data[0].delay_loops, 250u);
  EXPECT_EQ(orig_udelay_val[0], 1000u);
  EXPECT_EQ(div_writes, (std::vector<u32>{1, 5}));  // 001, then (2 << 1) | 1
  // The core block's word at +4 was read and written back.
  bool wrote4 = false;
  for (const auto &wr : core.writes()) wrote4 |= wr.offset == 4 && wr.value == 0xc0ffee;
  EXPECT_TRUE(wrote4);
}

TEST_F(Divider, DividerFollowingCounterAndBackToOne) {
  zzr_cpu_khz = 750000;
  zzr_adj_cpu_khz = 600000;
  cpu_data[0].delay_loops = 800;
  write_c0_count(0);
  write_c0_compare(1200);
  cpu_div_change q{1, 2, 600000, 600000};
  zzr_set_cpu_speed(&q);
  // Count follows the divider: a pending event of 1200 becomes 600.
  EXPECT_EQ(read_c0_compare() - read_c0_count(), 600u);
  // 600000 * 65536 / 750000 is 52428 in integers, and divided by 2 that gives 26214.
  EXPECT_EQ(fixup_ticks_ratio, (600000ull * 65536 / 750000) / 2);
  // new_khz differs from the undivided clock: scaled by the clocks.
  EXPECT_EQ(cpu_data[0].delay_loops, 800u * 600000 / (2 * 600000ul));
  div_writes.clear();
  cpu_div_change back{2, 1, 600000, 600000};
  zzr_set_cpu_speed(&back);
  EXPECT_EQ(div_writes, (std::vector<u32>{1, 0}));
  // Returning to divider 1 restores the 800 remembered in orig_udelay_val rather than scaling
  // again.
  EXPECT_EQ(cpu_data[0].delay_loops, 800u);  // from the count remembered at divider 1
}

TEST_F(Divider, AnEventAlreadyDueIsLeftAlone) {
  zzr_cpu_khz = zzr_adj_cpu_khz = 750000;
  write_c0_count(5000);
  // Compare is already behind count, so the event is due and keeps its value; the ratio is 65536 /
  // 8, which is 8192.
  write_c0_compare(4000);
  cpu_div_change q{1, 8, 750000, 750000};
  zzr_set_cpu_speed(&q);
  EXPECT_EQ(read_c0_compare(), 4000u);
  EXPECT_EQ(fixup_ticks_ratio, 65536u / 8);
}

}  // namespace
