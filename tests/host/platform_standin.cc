// Host port: how the machine stopped.  machine_restart, machine_halt and
// machine_power_off are the processor port's own (arch/mips/kernel/reset.cc);
// host::catch_machine_stop installs restart and halt hooks that record the
// stop and leave the code under test, and a power-off ends in the platform's
// final stop (zzr_halt), which leaves it too.  Without catch_machine_stop
// the final stop fails the test.
#include <string>

#include "host/machine.h"
#include "host/standins.h"

#include <mips/reboot.h>
#include <varnu/start_kernel.h>

namespace varnu::host {

namespace {

machine_stop stopped;

void stop_restart(char *cmd) {
  stopped.how = "restart";
  stopped.has_cmd = cmd != nullptr;
  stopped.cmd = cmd ? cmd : "";
  escape();
}

void stop_halt() {
  stopped.how = "halt";
  escape();
}

}  // namespace

std::optional<machine_stop> catch_machine_stop(const std::function<void()> &fn) {
  stopped = machine_stop();
  void (*saved_restart)(char *) = _machine_restart;
  void (*saved_halt)() = _machine_halt;
  _machine_restart = stop_restart;
  _machine_halt = stop_halt;
  bool returned = run_escapable(fn);
  _machine_restart = saved_restart;
  _machine_halt = saved_halt;
  if (returned) return std::nullopt;
  // Left without a hook: the power-off's final stop.
  if (stopped.how.empty()) stopped.how = "power-off";
  return stopped;
}

void platform_standin_reset() {
  _machine_restart = nullptr;
  _machine_halt = nullptr;
  pm_power_off = nullptr;
  system_state = SYSTEM_BOOTING;
}

}  // namespace varnu::host
