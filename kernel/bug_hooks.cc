// target-only
// The report hooks behind BUG and WARN (<varnu/bug.h>) on the processor:
// a warning prints the warning report; a BUG names its place and stops the
// processor.
#include <asm/vazudav_hw.h>
#include <varnu/bug.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

// The report names the function that warned: the hooks' own return
// address lies in it (the macros pass their caller's instead).
__noinline void __warn(const char *file, int line, void *) {
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

__noinline void __warn_printf(const char *file, int line, void *, const char *fmt, ...) {
  warn_args args;
  args.fmt = fmt;
  va_start(args.args, fmt);
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, &args);
  va_end(args.args);
}

// PLACEHOLDER for the kernel-bug break (code 12), which the trap handlers
// turn into the oops report (exception vectors and trap handlers issue):
// until they exist a break would be an exception before the vectors, so
// the place is printed and the processor stops.
void __bug(const char *file, int line) {
  pr_emerg("Kernel bug detected at %s:%d (no oops report yet)\n", file, line);
  zzr_halt();
}

}  // namespace varnu
