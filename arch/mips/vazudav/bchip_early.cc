// Early chip set-up, run by the platform start-up before the memory is
// sized: the check that this image was built for the chip it runs on, the
// feature straps, the always-on wake-up timer and the pin multiplexing.
#include <mips/io.h>
#include <mips/processor.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/init.h>
#include <varnu/kernel.h>

namespace varnu {

int bmips_smp_enabled;
int zzr_sata_enabled;
int zzr_usb_enabled;
int zzr_pm_enabled;
int zzr_pcie_enabled;
int zzr_moca_enabled;

namespace {

constexpr u32 CHIP_FAMILY_ID = 0x404000;
constexpr u32 PRODUCT_OPTION = 0x404030;
constexpr u32 WKTMR_CTRL = 0x408e80;
constexpr u32 WKTMR_COUNTER = 0x408e84;
constexpr u32 WKTMR_PRESCALER = 0x408e8c;
constexpr u32 WKTMR_PRESCALER_VAL = 0x408e90;
constexpr u32 WKTMR_FREQ = 27000000;

u32 reg_read(u32 off) { return ioread32(zzr_chip_reg(off)); }
void reg_write(u32 off, u32 v) { iowrite32(v, zzr_chip_reg(off)); }

// A pin-multiplexing register and its fields: first bit, width, value.
struct pinmux_field {
  u8 shift, width, value;
};
struct pinmux_reg {
  u32 offset;
  u8 nfields;
  pinmux_field fields[6];
};

constexpr pinmux_reg pinmux[] = {
    {0x40412c, 4, {{16, 4, 1}, {20, 4, 1}, {24, 4, 1}, {28, 4, 1}}},
    {0x404138, 6, {{8, 4, 3}, {12, 4, 3}, {16, 4, 3}, {20, 4, 3}, {24, 4, 3}, {28, 4, 3}}},
    {0x40413c, 4, {{0, 4, 3}, {4, 4, 3}, {8, 4, 3}, {12, 4, 3}}},
    {0x40415c, 4, {{22, 2, 2}, {24, 2, 2}, {26, 2, 2}, {28, 2, 2}}},
    {0x404160, 6, {{0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}}},
};

}  // namespace

void __init bchip_check_compat() {
  u32 v = reg_read(CHIP_FAMILY_ID);
  u32 id = v >= 0x10000000 ? v >> 16 : v >> 8;
  if (id != 0x7362 && id != 0x73625) cfe_die("PANIC: ZZR%04x kernel cannot boot on ZZR%04x chip.\n", 0x7362u, id);
}

void __init bchip_set_features() {
  bmips_smp_enabled = zzr_sata_enabled = zzr_usb_enabled = zzr_pm_enabled = 1;
  u32 opt = reg_read(PRODUCT_OPTION);
  if (opt & (1u << 21)) zzr_sata_enabled = 0;
  if (opt & (1u << 27)) zzr_usb_enabled = 0;
}

void wktmr_read(wktmr_time *t) {
  u32 count;
  do {
    t->sec = reg_read(WKTMR_COUNTER);
    count = reg_read(WKTMR_PRESCALER_VAL);
  } while (count > WKTMR_FREQ - 1);  // not a valid reading: read again
  t->pre = WKTMR_FREQ - count;
}

u32 wktmr_elapsed(const wktmr_time *t) {
  wktmr_time now;
  wktmr_read(&now);
  return (now.sec - t->sec) * WKTMR_FREQ + now.pre - t->pre;
}

void __init bchip_early_setup() {
  reg_write(WKTMR_CTRL, reg_read(WKTMR_CTRL) | 1);
  reg_write(WKTMR_PRESCALER, (reg_read(WKTMR_PRESCALER) & ~0x1ffffffu) | WKTMR_FREQ);
  reg_write(WKTMR_COUNTER, 0);
  // Wait until the timer is seen running.
  wktmr_time start;
  wktmr_read(&start);
  while (wktmr_elapsed(&start) == 0) cpu_relax();
  // The first Ethernet MAC: internal PHY at address 1.
  genet_pdata[0] = {0x430000, 25, 26, GENET_PHY_INTERNAL, 1, 0, {}};
}

void __init board_pinmux_setup() {
  for (const pinmux_reg &r : pinmux) {
    u32 v = reg_read(r.offset);
    for (unsigned i = 0; i < r.nfields; i++) {
      const pinmux_field &f = r.fields[i];
      u32 mask = ((1u << f.width) - 1) << f.shift;
      v = (v & ~mask) | (static_cast<u32>(f.value) << f.shift);
    }
    reg_write(r.offset, v);
  }
}

}  // namespace varnu
