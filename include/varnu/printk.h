// The kernel log: printk and its level markers (byte 1 and a level digit,
// "d" for the default level, "c" to continue the previous line).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

__printf(1, 2) int printk(const char *fmt, ...);

// The console log-level settings; the first word is the console level.
extern int console_printk[4];

}  // namespace varnu
