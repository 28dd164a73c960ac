// Host port: the processor port's machine stops and busy-waits.
// machine_restart, machine_halt and machine_power_off record how the
// machine stopped and leave the code under test through
// host::catch_machine_stop (without it the test program stops with a
// report); smp_send_stop is counted; pm_power_off is the tests' to set.
// udelay and ndelay move virtual time forward.
#include <string>

#include "host/machine.h"
#include "host/standins.h"

#include <asm/delay.h>
#include <varnu/reboot.h>
#include <varnu/start_kernel.h>

namespace varnu::host {

namespace {
machine_stop stopped;
unsigned stop_calls;
}  // namespace

std::optional<machine_stop> catch_machine_stop(const std::function<void()> &fn) {
  stopped = machine_stop();
  if (run_escapable(fn)) return std::nullopt;
  return stopped;
}

unsigned smp_send_stop_count() { return stop_calls; }

void platform_standin_reset() {
  stop_calls = 0;
  pm_power_off = nullptr;
  system_state = SYSTEM_BOOTING;
}

namespace {
[[noreturn]] void stop_machine_now(const char *how, const char *cmd) {
  stopped.how = how;
  stopped.has_cmd = cmd != nullptr;
  stopped.cmd = cmd ? cmd : "";
  if (escapable()) escape();
  fatal("%s called outside host::catch_machine_stop", how);
}
}  // namespace

}  // namespace varnu::host

namespace varnu {

void (*pm_power_off)();

void smp_send_stop() { host::stop_calls++; }

void machine_restart(char *cmd) { host::stop_machine_now("restart", cmd); }

void machine_halt() { host::stop_machine_now("halt", nullptr); }

void machine_power_off() { host::stop_machine_now("power-off", nullptr); }

void __udelay(unsigned long us) { __ndelay(us * 1000); }

void __ndelay(unsigned long ns) {
  host::switch_point();
  host::set_time(host::now() + ns);
}

}  // namespace varnu
