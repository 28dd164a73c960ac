// What the host port's stand-ins for not-yet-built services record, for
// tests to look at.
//
// PLACEHOLDER: the warning/bug reports (panic/oops code, tasks issue) and
// the kernel log (printk issue) are recorded here until those issues bring
// the real code; the host-port issue may fold this into its own capture.
#pragma once

#include <string>

namespace varnu::host {

// Warnings reported through WARN_ON and friends since the last reset.
int warn_count();
void warn_reset();

// Every message printed since the last clear, level markers included.
const std::string &printk_log();
void printk_clear();

}  // namespace varnu::host
