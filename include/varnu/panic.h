// Stopping the system, oops bookkeeping, warning reports and taint flags.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

namespace varnu {

struct register_frame;
struct atomic_notifier_chain;

// Prints "Kernel panic - not syncing: " with the formatted message, stops
// the other processor, tells the panic notifiers, flushes the log, and
// restarts after panic_timeout seconds or blinks for ever.  Never returns.
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
// From NMI context: panics, or stops this CPU if another one owns the
// panic (returns if this one does).
void nmi_panic(register_frame *regs, const char *msg);
[[noreturn]] void panic_smp_self_stop();
[[noreturn]] void nmi_panic_self_stop(register_frame *regs);
void crash_smp_send_stop();

// -1 while no panic is in progress, else the CPU that owns it.
constexpr int PANIC_CPU_INVALID = -1;
extern atomic_t panic_cpu;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern bool crash_kexec_post_notifiers;
// Toggles the panic indicator; returns the milliseconds it spent.
extern long (*panic_blink)(int state);
extern atomic_notifier_chain panic_notifier_list;
// Boot option "oops" (the value as given): "panic" sets panic_on_oops.
int oops_setup(char *s);

// Oops reports.
extern int pause_on_oops;
void oops_enter();
void oops_exit();
int oops_may_print();
void print_oops_end_marker();
int init_oops_id();

// Warnings.  The caller is the return address shown with %pS; args the
// optional message.
struct warn_args {
  const char *fmt;
  va_list args;
};
void __warn(const char *file, int line, void *caller, unsigned taint, register_frame *regs,
            warn_args *args);
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;
void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
    __printf(4, 5) __cold;
void warn_slowpath_null(const char *file, int line) __cold;

// Taint flags (bit numbers); each has a letter in print_tainted.  The
// flags named by their letter have no setter; the sysctl "tainted" can set
// them.
enum : unsigned {
  TAINT_FORCED_MODULE = 1,        // F: a module's version checks were overridden
  TAINT_LETTER_S = 2,
  TAINT_LETTER_R = 3,
  TAINT_LETTER_M = 4,
  TAINT_BAD_PAGE = 5,             // B: a bad page state
  TAINT_USER = 6,                 // U: a user asked for an unsafe change
  TAINT_DIE = 7,                  // D: an oops
  TAINT_LETTER_A = 8,
  TAINT_WARN = 9,                 // W: a warning
  TAINT_STAGING_MODULE = 10,      // C: a module of staging quality
  TAINT_LETTER_I = 11,
  TAINT_OUT_OF_TREE_MODULE = 12,  // O: a module built outside the tree
  TAINT_LETTER_E = 13,
  TAINT_LETTER_L = 14,
  TAINT_LETTER_K = 15,
  TAINT_FLAGS_COUNT = 16,
};
// Lock debugging: still reliable after the taint, or not.
enum : int { LOCK_DEBUG_STILL_OK = 0, LOCK_DEBUG_NOW_UNRELIABLE = 1 };
extern unsigned long tainted_mask;
void add_taint(unsigned flag, int lockdep_ok);
bool test_taint(unsigned flag);
unsigned long get_taint();
// "Not tainted", or "Tainted: " and one letter (or blank) per flag.
const char *print_tainted();

}  // namespace varnu
