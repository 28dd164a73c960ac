// target-only
// The report hooks behind BUG and WARN (<varnu/bug.h>) on the processor:
// a warning prints the warning report; a BUG names its place and ends in
// the oops report.
#include <mips/traps.h>
#include <mips/vazudav_hw.h>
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

// A BUG names its place, then takes the kernel-bug break (code 12), which
// the trap handlers turn into the "Kernel bug detected" oops report.  Before
// trap_init has installed the break handler a break would land in the
// firmware, so then the processor stops after the place line instead.
void __bug(const char *file, int line) {
  pr_emerg("Kernel bug detected at %s:%d\n", file, line);
  if (READ_ONCE(exception_handlers[9]) == 0) zzr_halt();
  // A die notifier may resume the break; a BUG never returns.
  for (;;) __asm__ volatile("break 12" ::: "memory");
}

}  // namespace varnu
