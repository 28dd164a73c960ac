// Kernel messages.  A message may begin with a level marker: byte 1 and a
// digit "0" (emergency) to "7" (debug), or "c" for the continuation of the
// previous line; a message without one has the default level.
#pragma once

#include <varnu/compiler.h>
#include <varnu/stdarg.h>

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

// Stores a record in the kernel log; returns the number of characters
// stored.
int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);

}  // namespace varnu

#define pr_emerg(fmt, ...) ::varnu::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::varnu::printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::varnu::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::varnu::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::varnu::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::varnu::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::varnu::printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::varnu::printk(KERN_CONT fmt, ##__VA_ARGS__)
