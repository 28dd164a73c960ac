// Stopping the system and formatted warning reports.  Both belong to the
// tasks code (panic and reboot); until it exists the target links weak
// stand-ins and host tests supply their own.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Prints "Kernel panic - not syncing: " with the formatted message, stops
// the other processors and halts or reboots.  Never returns.
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;

// Prints the warning report ("WARNING: CPU: %d PID: %d at %s:%d %pS"
// between cut marks) with the formatted message, taints the kernel and
// returns.
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;

}  // namespace varnu
