// target-only
// PLACEHOLDER for the processor port's restart, halt and power-off
// routines and the stop of the other processor (platform start-up and SMP
// work): until they exist the machine parks the calling processor with
// interrupts off, which the board simulator reports as "stopped".
#include <asm/irqflags.h>
#include <varnu/reboot.h>

namespace varnu {

void (*pm_power_off)();

void smp_send_stop() {}

namespace {
[[noreturn]] void park() {
  arch_local_irq_disable();
  for (;;) __asm__ __volatile__("wait");
}
}  // namespace

void machine_restart(char *) { park(); }

void machine_halt() { park(); }

void machine_power_off() { park(); }

}  // namespace varnu
