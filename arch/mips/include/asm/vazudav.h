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

}  // namespace varnu
