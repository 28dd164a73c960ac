// Restart, halt and power-off: the platform's hook first, then the generic
// stop of the other processor, and the calling processor parked with
// interrupts off if the hook came back.
#include <mips/delay.h>
#include <mips/reboot.h>
#include <varnu/reboot.h>
#include <mips/vazudav_hw.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>

namespace varnu {

void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*pm_power_off)();

void machine_restart(char *command) {
  if (_machine_restart) _machine_restart(command);
  smp_send_stop();
  do_kernel_restart(command);
  // One second for a restart handler's reset to take effect.
  for (int i = 0; i < 1000; i++) udelay(1000);
  pr_emerg("Reboot failed -- System halted\n");
  zzr_spin();
}

void machine_halt() {
  if (_machine_halt) _machine_halt();
  smp_send_stop();
  zzr_halt();
}

void machine_power_off() {
  if (pm_power_off) pm_power_off();
  smp_send_stop();
  zzr_halt();
}

}  // namespace varnu
