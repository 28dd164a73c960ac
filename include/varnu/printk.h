// Kernel messages.  A message may begin with a level marker: byte 1 and a
// digit "0" (emergency) to "7" (debug), "d" for the default level, or "c"
// for the continuation of the previous line; a message without one has the
// default level.  Every message becomes a record of the kernel log buffer;
// records below the console level are also printed on the consoles.
// printk may be called from any context and never sleeps.
#pragma once

#include <varnu/compiler.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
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

namespace varnu {

// Levels; LOGLEVEL_DEFAULT takes the level from the marker or the default
// message level, LOGLEVEL_SCHED does the same from scheduler context (the
// consoles are not called).
enum : int {
  LOGLEVEL_SCHED = -2,
  LOGLEVEL_DEFAULT = -1,
  LOGLEVEL_EMERG = 0,
  LOGLEVEL_ALERT = 1,
  LOGLEVEL_CRIT = 2,
  LOGLEVEL_ERR = 3,
  LOGLEVEL_WARNING = 4,
  LOGLEVEL_NOTICE = 5,
  LOGLEVEL_INFO = 6,
  LOGLEVEL_DEBUG = 7,
};

// Stores a record in the kernel log; returns the number of characters
// stored.  Calls this CPU's printk_func.
int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
// The full form: facility (0 kernel), level (or LOGLEVEL_DEFAULT /
// LOGLEVEL_SCHED) and an optional dictionary of NUL-separated key=value
// strings.
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) __printf(5, 0);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
    __printf(5, 6);
// For callers that hold scheduler locks: stores the record and leaves the
// printing to a deferred work item.
int printk_deferred(const char *fmt, ...) __printf(1, 2);

// The routine printk calls on each CPU (vprintk_default, or the NMI-safe
// one while the CPU handles an NMI).
using printk_func_t = int (*)(const char *fmt, va_list args);
extern printk_func_t printk_func[];

// The console log-level settings {7, 4, 1, 7}: console level (records with
// a level below it reach the consoles), default message level, minimum
// console level, default console level.
extern int console_printk[4];
#define console_loglevel (::varnu::console_printk[0])
#define default_message_loglevel (::varnu::console_printk[1])
#define minimum_console_loglevel (::varnu::console_printk[2])
#define default_console_loglevel (::varnu::console_printk[3])
constexpr int CONSOLE_LOGLEVEL_SILENT = 0;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;
// Makes every message reach the consoles (unless they were silenced).
inline void console_verbose() {
  if (console_printk[0]) console_printk[0] = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// Settings: print every record whatever its level; the time prefix; a
// delay after each message; restrict the log to privileged readers.
extern bool ignore_loglevel;
extern bool printk_time;
extern int printk_delay_msec;
extern int dmesg_restrict;
extern bool keep_bootcon;
extern bool console_suspend_enabled;

// The level of a text's first marker ('0'..'7', 'c', 'd'), or 0.
inline char printk_get_level(const char *buffer) {
  if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
    switch (buffer[1]) {
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      case 'd': case 'c':
        return buffer[1];
    }
  }
  return 0;
}
inline const char *printk_skip_level(const char *buffer) { return printk_get_level(buffer) ? buffer + 2 : buffer; }

// Wakes the readers waiting for records, from any context (through a
// deferred work item of this CPU).
void wake_up_klogd();

// Rate limits: the shared printk limit (10 messages per 5 s) for the
// caller named, and a per-caller timestamp limit in milliseconds.
int __printk_ratelimit(const char *func);
#define printk_ratelimit() ::varnu::__printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// NMI context: this CPU's messages go to its NMI-safe buffer and are
// stored later.
void printk_nmi_enter();
// A panic in NMI context prints directly once the NMI buffers are flushed.
void printk_nmi_direct_on_panic();
void printk_nmi_exit();
void printk_nmi_flush();
void printk_nmi_flush_on_panic();
void printk_nmi_init();

// Lines before stack and register dumps.
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);

// The log buffer, for crash-dump tools, and its boot-time growth.
char *log_buf_addr_get();
u32 log_buf_len_get();
void setup_log_buf(int early);
void log_buf_len_update(unsigned size);
// Boot options "log_buf_len", "ignore_loglevel", "keep_bootcon",
// "no_console_suspend" (handlers; the value as given).
int log_buf_len_setup(char *str);
int ignore_loglevel_setup(char *str);
int keep_bootcon_setup(char *str);
int console_suspend_disable(char *str);
// Late start-up: hands over from boot consoles living in boot-only memory.
int printk_late_init();

}  // namespace varnu

#define pr_emerg(fmt, ...) ::varnu::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::varnu::printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::varnu::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::varnu::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::varnu::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::varnu::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::varnu::printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::varnu::printk(KERN_CONT fmt, ##__VA_ARGS__)
