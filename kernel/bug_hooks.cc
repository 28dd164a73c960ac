// target-only
// The report hooks behind BUG and WARN (<varnu/bug.h>) on the processor:
// a warning prints the warning report; a BUG executes the kernel-bug break
// (code 12), which the trap handlers turn into the oops report "Kernel bug
// detected".
#include <varnu/bug.h>
#include <varnu/panic.h>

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

void __bug(const char *, int) {
  __asm__ __volatile__("break 12");
  for (;;) __asm__ __volatile__("wait");
}

}  // namespace varnu
