// Restart, halt and power-off: the processor port's routines that end the
// generic reboot paths, and the platform hooks they call first.
#pragma once

namespace varnu {

// Platform hooks (null when not set); the set-top platform's start-up
// installs its own (restart: zzr_machine_restart_mips; halt and power-off:
// zzr_machine_halt).
extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

// Each calls its hook, stops the other processor and parks the caller; a
// restart that did not happen also runs the restart handlers and reports
// after one second.  None returns.
[[noreturn]] void machine_restart(char *command);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();

}  // namespace varnu
