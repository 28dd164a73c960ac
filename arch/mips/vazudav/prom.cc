// The set-top platform's share of early start-up: bind the boot firmware,
// check the chip, read the firmware's environment into platform settings,
// start the early serial port, extend the firmware's command line, size
// the memory of the first controller and record its regions; then the
// memory checks and the services that live beside them (the fatal return
// to the firmware, polled early output, the system-type text and the
// processor clock-divider change).
#include <mips/smp-ops.h>
#include <mips/barrier.h>
#include <mips/bootinfo.h>
#include <mips/cfe.h>
#include <mips/cpu-probe.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/reboot.h>
#include <mips/smp.h>
#include <mips/trap_services.h>
#include <mips/zzr_mappings.h>
#include <mips/traps.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/cmdline.h>
#include <varnu/console.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

u8 zzr_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
int zzr_eth0_no_mdio;
char zzr_eth0_phy[64];
char zzr_eth0_phyaddr[64];
int zzr_eth0_speed;
unsigned long zzr_dram0_size_mb;
unsigned long zzr_dram1_size_mb;
char zzr_cfe_boardname[64];
unsigned long zzr_mtd_rootfs_start;
unsigned long zzr_mtd_rootfs_len;
unsigned long zzr_mtd_kernel_start;
unsigned long zzr_mtd_kernel_len;
unsigned long zzr_mtd_ocap_start;
unsigned long zzr_mtd_ocap_len;
unsigned long zzr_mtd_flash_size_mb;
char zzr_mtd_flash_type[64];

int zzr_dram1_varnu_mb;
unsigned long zzr_dram1_start = 0x60000000;

// The first UART until the "console=" word chooses: the firmware leaves it
// programmed, so early output works from the first instruction on.
unsigned long zzr_early_uart = ZZR_UART0;
unsigned long zzr_base_baud0 = 5062500;

char zzr_system_type[64];

unsigned long zzr_cpu_khz;
unsigned long zzr_adj_cpu_khz;
unsigned long fixup_ticks_ratio;
unsigned long orig_udelay_val[2];

char cfe_buf[4096] __initdata;
char arcs_cmdline[COMMAND_LINE_SIZE];

namespace {

// How a firmware variable's value becomes a setting.
enum class parse : u8 {
  mac,       // six hex pairs, each followed by one separator of any kind
  no_mdio,   // 1 if exactly "boot" or "0"
  text,      // cut to the buffer
  number,    // radix from its prefix; only if the whole value is a number
  int_number,
  hex_number,
};

struct fw_var {
  const char *name;
  parse how;
  void *setting;
  size_t size;  // text: the buffer; numbers: sizeof the setting
};

// In the order they are read.
const fw_var fw_vars[] = {
    {"ETH0_HWADDR", parse::mac, zzr_primary_macaddr, sizeof(zzr_primary_macaddr)},
    {"ETH0_MDIO_MODE", parse::no_mdio, &zzr_eth0_no_mdio, sizeof(int)},
    {"ETH0_PHY", parse::text, zzr_eth0_phy, sizeof(zzr_eth0_phy)},
    {"ETH0_PHYADDR", parse::text, zzr_eth0_phyaddr, sizeof(zzr_eth0_phyaddr)},
    {"ETH0_SPEED", parse::int_number, &zzr_eth0_speed, sizeof(int)},
    {"DRAM0_SIZE", parse::number, &zzr_dram0_size_mb, sizeof(unsigned long)},
    {"DRAM1_SIZE", parse::number, &zzr_dram1_size_mb, sizeof(unsigned long)},
    {"CFE_BOARDNAME", parse::text, zzr_cfe_boardname, sizeof(zzr_cfe_boardname)},
    {"BOOT_FLAGS", parse::text, arcs_cmdline, sizeof(arcs_cmdline)},
    {"VARNU_FFS_STARTAD", parse::hex_number, &zzr_mtd_rootfs_start, sizeof(unsigned long)},
    {"VARNU_FFS_SIZE", parse::hex_number, &zzr_mtd_rootfs_len, sizeof(unsigned long)},
    {"VARNU_PART_STARTAD", parse::hex_number, &zzr_mtd_kernel_start, sizeof(unsigned long)},
    {"VARNU_PART_SIZE", parse::hex_number, &zzr_mtd_kernel_len, sizeof(unsigned long)},
    {"OCAP_PART_STARTAD", parse::hex_number, &zzr_mtd_ocap_start, sizeof(unsigned long)},
    {"OCAP_PART_SIZE", parse::hex_number, &zzr_mtd_ocap_len, sizeof(unsigned long)},
    {"FLASH_SIZE", parse::number, &zzr_mtd_flash_size_mb, sizeof(unsigned long)},
    {"FLASH_TYPE", parse::text, zzr_mtd_flash_type, sizeof(zzr_mtd_flash_type)},
};
static_assert(ARRAY_SIZE(fw_vars) == 17);

void parse_mac(const char *s) {
  u8 mac[6];
  int n = 0;
  while (n < 6) {
    int hi = hex(s[0]);
    if (hi < 0) break;
    int lo = hex(s[1]);
    if (lo < 0) break;
    mac[n++] = static_cast<u8>(hi << 4 | lo);
    s += 2;
    // The separator; the end of the text is not one to step over.
    if (!*s) break;
    s++;
  }
  if (n == 6) memcpy(zzr_primary_macaddr, mac, 6);
}

void apply_fw_var(const fw_var &v, const char *value) {
  switch (v.how) {
    case parse::mac:
      parse_mac(value);
      break;
    case parse::no_mdio:
      if (!strcmp(value, "boot") || !strcmp(value, "0")) *static_cast<int *>(v.setting) = 1;
      break;
    case parse::text:
      strlcpy(static_cast<char *>(v.setting), value, v.size);
      break;
    case parse::number:
    case parse::int_number:
    case parse::hex_number: {
      char *end;
      unsigned long n = static_cast<unsigned long>(simple_strtoull(value, &end, v.how == parse::hex_number ? 16 : 0));
      if (*end) break;  // not a number as a whole: the setting keeps its value
      if (v.how == parse::int_number)
        *static_cast<int *>(v.setting) = static_cast<int>(n);
      else
        *static_cast<unsigned long *>(v.setting) = n;
      break;
    }
  }
}

int __init read_fw_vars() {
  int found = 0;
  for (const fw_var &v : fw_vars) {
    if (cfe_getenv(v.name, cfe_buf, sizeof(cfe_buf)) != 0) continue;
    found++;
    apply_fw_var(v, cfe_buf);
  }
  return found;
}

// The UART named by the first digit 0-3 of the "console=" word; the first
// UART without one or when the digit names none.
u32 __init choose_early_uart() {
  static const u32 uarts[] = {ZZR_UART0, ZZR_UART1, ZZR_UART2};
  const char *w = strstr(arcs_cmdline, "console=");
  if (!w) return uarts[0];
  for (; *w && *w != ' '; w++) {
    if (*w >= '0' && *w <= '3') {
      unsigned i = static_cast<unsigned>(*w - '0');
      return i < ARRAY_SIZE(uarts) ? uarts[i] : uarts[0];
    }
  }
  return uarts[0];
}

// 115200 baud, 8 data bits, no parity, 1 stop bit, polled.
void __init start_early_uart(u32 uart) {
  char __iomem *base = static_cast<char __iomem *>(zzr_chip_reg(uart));
  iowrite32(3, base + UART_LCR);
  iowrite32(0, base + UART_IER);
  iowrite32(0, base + UART_FCR);
  iowrite32(3, base + UART_MCR);
  u32 lcr = ioread32(base + UART_LCR);
  iowrite32(lcr | UART_LCR_DLAB, base + UART_LCR);
  u32 div = static_cast<u32>((zzr_base_baud0 + 57600) / 115200);
  iowrite32(div & 0xff, base + UART_TX);
  iowrite32(div >> 8, base + UART_IER);
  iowrite32(lcr & ~UART_LCR_DLAB, base + UART_LCR);
  zzr_early_uart = uart;
}

void __init wraparound_check(int ctrl, u32 base, u32 p) {
  if (zzr_wrap_probe(base, p)) panic("DRAM%d wraparound detected at 0x%lx\n", ctrl, static_cast<unsigned long>(p));
}

}  // namespace

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void __init prom_init() {
  cfe_init(cfe_handle, cfe_entry);
  bchip_check_compat();
  vazudav_cpu_setup();

  // PLACEHOLDER: the root defaults (read-write root, ROOT_DEV 8:1) wait
  // for root mounting's root_mountflags and ROOT_DEV (the boot options,
  // root mounting and memory map issue).

  bchip_set_features();

  pr_info("Fetching vars from bootloader... ");
  if (cfe_seal != CFE_EPTSEAL) {
    pr_cont("none present, using defaults.\n");
  } else {
    int found = read_fw_vars();
    pr_cont("found %d vars.\n", found);
  }

  start_early_uart(choose_early_uart());

  if (strstr(arcs_cmdline, "ubiroot"))
    strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs", sizeof(arcs_cmdline));

  const char *memc1 = strstr(arcs_cmdline, "memc1=");
  if (!memc1) memc1 = strstr(builtin_cmdline, "memc1=");
  if (memc1) zzr_dram1_varnu_mb = static_cast<int>(memparse(memc1 + 6, nullptr) >> 20);

  pr_info("Options: moca=%d sata=%d pcie=%d usb=%d\n", zzr_moca_enabled, zzr_sata_enabled, zzr_pcie_enabled,
          zzr_usb_enabled);

  bchip_early_setup();
  board_pinmux_setup();

  board_get_ram_size(&zzr_dram0_size_mb, &zzr_dram1_size_mb);

  unsigned long d = zzr_dram0_size_mb;
  unsigned long low = min(d, 256UL), upper = 0;
  add_memory_region(0, static_cast<u32>(low << 20), BOOT_MEM_RAM);
  if (d > 256) {
    plat_wired_tlb_setup();
    upper = min(d - 256, 768UL);
    add_memory_region(0x20000000, static_cast<u32>(upper << 20), BOOT_MEM_RAM);
  }
  if (d > low + upper && zzr_dram1_size_mb == 0) {
    unsigned long rest = d - low - upper;
    pr_info("MEMC0 split: %lu MB -> Varnu; %lu MB -> extra bmem\n", low + upper, rest);
    zzr_dram1_size_mb = rest;
    zzr_dram1_start = 0x20000000;
  }

  if (zzr_dram1_varnu_mb != 0) {
    pr_warn("warning: MEMC1 is not available on this system; ignoring\n");
    zzr_dram1_varnu_mb = 0;
  }

  board_ebase_setup = bmips_ebase_setup;
  register_smp_ops(&bmips43xx_smp_ops);
}

void __init plat_mem_setup() {
  _machine_restart = zzr_machine_restart_mips;
  _machine_halt = zzr_machine_halt;
  pm_power_off = zzr_machine_halt;
  zzr_wraparound_check();
  // A box that panics restarts by itself after three minutes.
  panic_timeout = 180;
  // The serial console is preferred unless "console=" says otherwise.
  static char serial_options[] = "115200";
  add_preferred_console("ttyS", 0, serial_options);
}

void __init board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb) {
  if (*dram0_mb) {
    pr_info("Using %lu MB + %lu MB RAM (from CFE)\n", *dram0_mb, *dram1_mb);
    return;
  }
  pr_info("Probing system memory size... ");
  unsigned long flags;
  local_irq_save(flags);
  zzr_probe_flush_line(0);
  u32 saved = zzr_probe_read(0);
  // Every store to physical 0 is written back to memory, and the line of
  // the probed address dropped, before it is read: otherwise the store sits
  // in the data cache and the read never sees memory wrap around.
  auto aliases = [](u32 at, u32 pattern) {
    zzr_probe_write(0, pattern);
    zzr_probe_flush_line(0);
    zzr_probe_flush_line(at);
    return zzr_probe_read(at) == pattern;
  };
  unsigned size = 256;
  for (unsigned s = 4; s <= 128; s *= 2) {
    u32 at = s << 20;
    if (aliases(at, 0xDEADBEEF) && aliases(at, 0xFEEDCAFE)) {
      size = s;
      break;
    }
  }
  zzr_probe_write(0, saved);
  zzr_probe_flush_line(0);
  local_irq_restore(flags);
  pr_cont("found %u MB\n", size);
  *dram0_mb = size;
}

void __init zzr_wraparound_check() {
  unsigned long d0 = zzr_dram0_size_mb;
  u32 p = static_cast<u32>(d0 << 19);
  if (d0 >= 512) p += 0x10000000;
  wraparound_check(0, 0, p);
  // The second controller's probe address lies inside its own memory:
  // half its size above its base.
  if (zzr_dram1_size_mb) wraparound_check(1, 0x60000000, 0x60000000 + static_cast<u32>(zzr_dram1_size_mb << 19));
}

void __init cfe_die(const char *fmt, ...) {
  char msg[128];
  va_list ap;
  va_start(ap, fmt);
  // Room is kept for "\r\n" and the NUL.
  int n = vscnprintf(msg, sizeof(msg) - 2, fmt, ap);
  va_end(ap);
  msg[n] = '\r';
  msg[n + 1] = '\n';
  msg[n + 2] = 0;

  if (cfe_seal == CFE_EPTSEAL) {
    // The firmware runs without the upper-memory window of register 22/3.
    write_c0_bmips22(3, read_c0_bmips22(3) & ~(1UL << 12));
    int h = cfe_getstdhandle(CFE_STDHANDLE_CONSOLE);
    if (h >= 0) {
      cfe_write(h, reinterpret_cast<const unsigned char *>(msg), n + 2);
      zzr_fw_delay();
      cfe_exit(0, 1);
      zzr_halt();
    }
  }
  printk(KERN_ERR "%s", msg);
  zzr_halt();
}

// The platform does nothing of its own with an NMI: the notifier only tells
// the chain it is done, and the exception handler goes on to report it.
int zzr_nmi_notifier(notifier *, unsigned long, void *) { return NOTIFY_DONE; }

namespace {
notifier zzr_nmi_nb = {zzr_nmi_notifier, nullptr, 0};
}  // namespace

void zzr_set_nmi_handler() { register_nmi_notifier(&zzr_nmi_nb); }

void prom_putchar(char c) {
  char __iomem *base = static_cast<char __iomem *>(zzr_chip_reg(static_cast<u32>(zzr_early_uart)));
  while (!(ioread32(base + UART_LSR) & UART_LSR_THRE)) cpu_relax();
  iowrite32(static_cast<u8>(c), base + UART_TX);
}

const char *get_system_type() {
  u32 v = ioread32(zzr_chip_reg(0x404000));
  u32 family, chip;
  if (v >= 0x10000000) {
    family = v >> 24;
    chip = v >> 16;
  } else {
    family = v >= 0x01000000 ? v >> 20 : v >> 16;
    chip = v >> 8;
  }
  u32 rev = (v & 0xff) + 0xa0;
  const char *kind = family == 0x35 ? "DTV" : family == 0x76 ? "DVD" : "STB";
  snprintf(zzr_system_type, sizeof(zzr_system_type), "ZZR%04x%02X %s platform", chip, rev, kind);
  return zzr_system_type;
}

void zzr_set_cpu_speed(void *request) {
  const cpu_div_change &q = *static_cast<const cpu_div_change *>(request);
  unsigned cpu = raw_smp_processor_id();
  cpu_info &c = cpu_data[cpu];

  if (!orig_udelay_val[cpu]) orig_udelay_val[cpu] = c.delay_loops;
  unsigned long orig = orig_udelay_val[cpu];
  if (q.new_khz == zzr_cpu_khz)
    c.delay_loops = static_cast<u32>(orig / q.new_div);
  else
    c.delay_loops = static_cast<u32>(static_cast<u64>(orig) * q.new_khz / (static_cast<u64>(q.new_div) * q.old_khz));

  s32 d = static_cast<s32>(read_c0_compare() - read_c0_count());
  if (d > 0) {
    u64 nd;
    if (fixed_counter_freq)
      nd = static_cast<u64>(d) * q.new_khz / q.old_khz;
    else
      nd = static_cast<u64>(d) * q.new_khz * q.old_div / (static_cast<u64>(q.old_khz) * q.new_div);
    write_c0_compare(read_c0_count() + static_cast<u32>(nd));
  }

  if (cpu != 0) return;

  unsigned long adj = zzr_adj_cpu_khz, base = zzr_cpu_khz, ratio;
  if (base != adj) {
    ratio = static_cast<unsigned long>(static_cast<u64>(adj) * 65536 / base);
    if (!fixed_counter_freq) ratio /= q.new_div;
  } else {
    ratio = fixed_counter_freq || q.new_div == 1 ? 0 : 65536 / q.new_div;
  }
  fixup_ticks_ratio = ratio;
  printk(KERN_DEBUG "ratio=%lu adj=%lu freq=%lu new_div=%d\n", ratio, adj, base, static_cast<int>(q.new_div));

  unsigned k = 0;
  while ((1u << k) < q.new_div && k < 3) k++;
  // The core register block through the cached kernel window, as every
  // other user of the block reaches it (the uncached segment maps upper
  // memory while the register 22/3 window is on).
  char __iomem *core = static_cast<char __iomem *>(zzr_io(static_cast<u32>(read_c0_bmips22(6) & 0x7ffc0000)));
  constexpr unsigned long field = 0x70000000;
  unsigned long v = read_c0_bmips22(5) & ~field;
  if (k == 0) {
    write_c0_bmips22(5, v | 0x10000000);
    zzr_nops(8);
    mb();
    write_c0_bmips22(5, v);
    zzr_nops(2);
    iowrite32(ioread32(core + 4), core + 4);
    mb();
  } else {
    mb();
    write_c0_bmips22(5, v | 0x10000000);
    zzr_nops(2);
    iowrite32(ioread32(core + 4), core + 4);
    mb();
    write_c0_bmips22(5, v | (static_cast<unsigned long>(k * 2 + 1) << 28));
    zzr_nops(15);
  }
}

}  // namespace varnu
