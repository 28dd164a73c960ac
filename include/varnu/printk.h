// Kernel messages.
//
// PLACEHOLDER: only the declaration and the level markers, so that library
// code can report what its Parts say it reports.  The kernel log buffer and
// the console come with the kernel-services (printk) issue, which replaces
// this header and the stand-in definitions (kernel/printk/printk_standin.cc
// on the target, tests/host/printk_standin.cc on the host).
#pragma once

#include <varnu/compiler.h>

// A message may start with a level marker: byte 1 and a digit, "0"
// emergency to "7" debug, or "c" for the continuation of the previous line.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

namespace varnu {

int printk(const char *fmt, ...) __printf(1, 2);

}  // namespace varnu
