// PLACEHOLDER declarations of the services the start-up code (architecture
// set-up, boot options and initcalls, chip set-up, restart and halt) calls
// before their owners exist.  Each group names the issue whose header
// replaces it; the names and signatures are those the owners give them.
// Stand-ins: arch/mips/kernel/setup_standins.cc (target, weak, so the real
// definitions win), tests/host/setup_standins.cc (host, with controls in
// tests/host/setup_standins.h).
#pragma once

#include <varnu/types.h>

namespace varnu {

// Stopping the other processor (second-processor issue).
void smp_send_stop();



}  // namespace varnu
