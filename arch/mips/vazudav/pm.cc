// Platform power management: the halt into deep power-down and the settings
// it reads.  (Clocks, standby and the wake-up sources come with the rest of
// the power-management code.)
#include <mips/delay.h>
#include <mips/io.h>
#include <mips/irq.h>
#include <mips/processor.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/setup_placeholders.h>

namespace varnu {

unsigned long zzr_pm_standby_flags;
unsigned long zzr_pm_standby_timeout;
int zzr_pm_halt_mode = 1;

namespace {

u32 reg_read(u32 off) { return ioread32(zzr_chip_reg(off)); }
void reg_write(u32 off, u32 v) { iowrite32(v, zzr_chip_reg(off)); }
void reg_update(u32 off, u32 clear, u32 set) { reg_write(off, (reg_read(off) & ~clear) | set); }

// Always-on control block.
constexpr u32 AON_CTRL_RESET = 0x408004;       // standby and power-down requests
constexpr u32 AON_CTRL_PM_IRQ = 0x408010;
constexpr u32 AON_CTRL_HANDSHAKE = 0x408088;
constexpr u32 AON_CTRL_HANDSHAKE_ACK = 0x40808c;
constexpr u32 AON_WARM_BOOT_MAGIC = 0x408200;
// Wake-up timer.
constexpr u32 WKTMR_CTRL = 0x408e80;
constexpr u32 WKTMR_COUNTER = 0x408e84;
constexpr u32 WKTMR_ALARM = 0x408e88;

// The interrupt line of the wake-up controller.
constexpr int WAKEUP_IRQ = 0x33;

// PLACEHOLDER: the wake-up source registry (zzr_pm_wakeup_enable: every
// registered source's enable callback) comes with the rest of the power
// management; until then no source is registered, so enabling them all does
// nothing.
void enable_all_wakeup_sources() {}

// Tells the always-on block that the processor is about to sleep.
void aon_handshake() {
  reg_update(AON_CTRL_HANDSHAKE_ACK, 1, 0);
  reg_update(AON_CTRL_HANDSHAKE, 1, 0);
  reg_update(AON_CTRL_HANDSHAKE, 0, 1);
  for (int i = 0; i < 10; i++) udelay(1000);
}

}  // namespace

void zzr_pm_s3_cold_boot() {
  if (zzr_pm_halt_mode == 0) return;

  zzr_irq_standby_enter(WAKEUP_IRQ);
  enable_all_wakeup_sources();

  if (zzr_pm_standby_flags & ZZR_STANDBY_TIMER) {
    reg_write(WKTMR_CTRL, 1);
    unsigned long timeout = zzr_pm_standby_timeout;
    if (timeout == 0) {
      timeout = 3;
    } else if (timeout == 1) {
      // Not within the current second, which may be almost over.
      u32 now = reg_read(WKTMR_COUNTER);
      while (reg_read(WKTMR_COUNTER) == now) cpu_relax();
    }
    reg_write(WKTMR_ALARM, reg_read(WKTMR_COUNTER) + static_cast<u32>(timeout));
  }

  aon_handshake();

  reg_write(AON_WARM_BOOT_MAGIC, 0);
  reg_write(AON_CTRL_PM_IRQ, 0xffff);
  reg_write(AON_CTRL_RESET, 0);
  reg_write(AON_CTRL_RESET, 0x1a);
  reg_write(AON_CTRL_RESET, 0x1b);
  // The chip powers off; the next wake-up is a cold boot.
  zzr_wait();
}

}  // namespace varnu
