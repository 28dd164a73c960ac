// Restart, halt and power-off on the simulated board.  Each record ends the
// run, so each runs only when named: restart through the set-top hook ends
// it as "restart", halt and power-off through the always-on block's halt
// sequence as "poweroff", and power-off without any hook parks the
// processor ("stopped") without a word.
#include "host/ktest.h"

#include <mips/reboot.h>

namespace {

using namespace varnu;

KTEST_F(Reboot, Restart, KTEST_EXPLICIT) {
  char cmd[] = "ktest";
  machine_restart(cmd);
}

KTEST_F(Reboot, Halt, KTEST_EXPLICIT) { machine_halt(); }

KTEST_F(Reboot, PowerOff, KTEST_EXPLICIT) { machine_power_off(); }

KTEST_F(Reboot, PowerOffWithoutHooks, KTEST_EXPLICIT) {
  _machine_restart = nullptr;
  _machine_halt = nullptr;
  pm_power_off = nullptr;
  machine_power_off();
}

}  // namespace
