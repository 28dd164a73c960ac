// The set-top platform: the settings start-up reads from the boot firmware,
// the early serial port, the fatal return to the firmware, the system-type
// text, the processor clock-divider change, and the early chip set-up.
#pragma once

#include <varnu/compiler.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

namespace varnu {

// The seal word the firmware passes when it is present ("CFE1").
constexpr u32 CFE_EPTSEAL = 0x43464531;

// Settings from the firmware's environment.
extern u8 zzr_primary_macaddr[6];
extern int zzr_eth0_no_mdio;
extern char zzr_eth0_phy[64];
extern char zzr_eth0_phyaddr[64];
extern int zzr_eth0_speed;
extern unsigned long zzr_dram0_size_mb;
extern unsigned long zzr_dram1_size_mb;
extern char zzr_cfe_boardname[64];
extern unsigned long zzr_mtd_rootfs_start;
extern unsigned long zzr_mtd_rootfs_len;
extern unsigned long zzr_mtd_kernel_start;
extern unsigned long zzr_mtd_kernel_len;
extern unsigned long zzr_mtd_ocap_start;
extern unsigned long zzr_mtd_ocap_len;
extern unsigned long zzr_mtd_flash_size_mb;
extern char zzr_mtd_flash_type[64];

// Memory of the second controller.
extern int zzr_dram1_varnu_mb;
extern unsigned long zzr_dram1_start;

// The early serial port: register offset (from physical 0x10000000) of the
// UART in use, and the UART base baud (clock / 16).
extern unsigned long zzr_early_uart;
extern unsigned long zzr_base_baud0;
constexpr u32 ZZR_UART0 = 0x406800;
constexpr u32 ZZR_UART1 = 0x406840;
constexpr u32 ZZR_UART2 = 0x406880;
// 16550 registers, 4 bytes apart.
enum : u32 {
  UART_TX = 0x00,   // transmit holding / divisor latch low
  UART_IER = 0x04,  // interrupt enable / divisor latch high
  UART_FCR = 0x08,
  UART_LCR = 0x0c,
  UART_MCR = 0x10,
  UART_LSR = 0x14,
};
constexpr u32 UART_LCR_DLAB = 0x80;
constexpr u32 UART_LSR_THRE = 0x20;

extern char zzr_system_type[64];

// Clock divider state.
extern unsigned long zzr_cpu_khz;
extern unsigned long zzr_adj_cpu_khz;
extern int fixed_counter_freq;
extern unsigned long fixup_ticks_ratio;
extern unsigned long orig_udelay_val[2];

// A clock-divider change request.
struct cpu_div_change {
  u32 old_div;  // divider in effect: 1, 2, 4 or 8
  u32 new_div;  // requested divider
  u32 old_khz;  // base clock before
  u32 new_khz;  // and after
};

// Feature flags of the chip (1 = present).
extern int bmips_smp_enabled;
extern int zzr_sata_enabled;
extern int zzr_usb_enabled;
extern int zzr_pm_enabled;
extern int zzr_pcie_enabled;
extern int zzr_moca_enabled;

// The firmware's environment buffer.
extern char cfe_buf[4096];

void prom_init();
void plat_mem_setup();
void board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb);
void zzr_wraparound_check();
[[noreturn]] void cfe_die(const char *fmt, ...) __printf(1, 2);
void prom_putchar(char c);
const char *get_system_type();
void zzr_set_cpu_speed(void *request);
int hex(char c);

// Early chip set-up.
void bchip_check_compat();
void bchip_set_features();
void bchip_early_setup();
void board_pinmux_setup();

// The always-on wake-up timer: a time stamp of whole seconds and 27 MHz
// ticks into the second.
struct wktmr_time {
  u32 sec;
  u32 pre;
};
void wktmr_read(wktmr_time *t);
u32 wktmr_elapsed(const wktmr_time *t);

// --- Chip set-up and platform devices ---------------------------------------------------

// The external bus chip selects: type, geometry and the raw register values
// (kept for the restore after S3).
constexpr int EBI_NUM_CS = 5;
enum : int { EBI_TYPE_NONE = 0, EBI_TYPE_NOR = 1, EBI_TYPE_NAND = 2, EBI_TYPE_SPI = 3 };
struct ebi_cs_info {
  int type;
  unsigned long base;
  unsigned long size;
  int width;  // bus width in bytes
  u32 base_reg;
  u32 config_reg;
};
extern ebi_cs_info cs_info[EBI_NUM_CS];
extern const char *const type_names[4];  // "NONE", "NOR", "NAND", "SPI"

// Boot-option state.
extern int nommc;
extern int noflash;
extern u32 extra_spi_cs;
extern int nandcs[EBI_NUM_CS];
extern u32 sata3_enable_ssc;

// Base baud (clock / 16) of the second and third UART.
extern unsigned long zzr_base_baud;

// The Ethernet MACs: register-block offset (0: absent), interrupts, PHY
// type, PHY address, speed and MAC address.
enum : int {
  GENET_PHY_INTERNAL = 1,
  GENET_PHY_MII = 2,
  GENET_PHY_RVMII = 3,
  GENET_PHY_RGMII = 4,
  GENET_PHY_RGMII_NO_ID = 6,
};
constexpr int GENET_PHY_PROBE = -1;    // probe the MDIO bus
constexpr int GENET_PHY_NO_MDIO = -2;  // no MDIO bus
struct genet_pdata_record {
  unsigned long base;
  int irq0, irq1;
  int phy_type;
  int phy_id;
  int phy_speed;
  u8 macaddr[6];
};
extern genet_pdata_record genet_pdata[2];
struct zzrgenet_platform_data;
extern zzrgenet_platform_data genetdata[2];

// The flash partitions: "complete", "kernel", "rootfs".
struct mtd_partition;
extern const mtd_partition fixed_partition_map[3];
// Copies the map into `table` (3 entries); returns 3.
int board_get_partition_map(mtd_partition *table);

// OCAP partition.
struct zzr_ocap_info {
  unsigned long start;
  unsigned long len;
  int docsis_platform;
};
extern int zzr_docsis_platform;
void zzr_get_ocap_info(zzr_ocap_info *info);

// Hands out the primary MAC address and steps byte 4 of it (8-bit wrap);
// the other gives the primary address plus index in byte 4.  Both return 0.
int zzr_alloc_macaddr(u8 *buf);
int zzr_get_macaddr(u8 *buf, unsigned index);

void ebi_restore_settings();
void bchip_usb_init();
void bchip_sata3_init();
char *vazudav_pcibios_setup(char *str);
void bus_error_init();

// Initcalls: the platform devices ("arch") and the flash ("late").
int platform_devices_setup();
int vazudav_mtd_setup();

// Restart and halt hooks.
[[noreturn]] void zzr_machine_restart();
[[noreturn]] void zzr_machine_restart_mips(char *command);
// The platform's NMI notifier (priority 0) and its registration on the NMI
// chain.
struct notifier;
int zzr_nmi_notifier(notifier *nb, unsigned long event, void *data);
void zzr_set_nmi_handler();
[[noreturn]] void zzr_machine_halt();

// --- Power management: the halt into deep power-down --------------------------------

constexpr unsigned long ZZR_STANDBY_TIMER = 0x1;  // arm the wake-up timer
extern unsigned long zzr_pm_standby_flags;
extern unsigned long zzr_pm_standby_timeout;  // seconds
extern int zzr_pm_halt_mode;
// Powers the chip down (a later wake-up is a cold boot); returns at once
// when halt mode is 0.
void zzr_pm_s3_cold_boot();

// --- The platform's attribute files ----------------------------------------------------

struct platform_device;
// The device "vazudav" whose files show the chip and the platform
// settings (/sys/devices/platform/vazudav); made by the "arch" initcall.
extern platform_device *vazudav_pdev;
int zzr_pdev_init();
// Tests: removes the device and the region files again.
void zzr_pdev_reset_for_test();

}  // namespace varnu
