// target-only
// PLACEHOLDER for the early and serial consoles (the serial console issue
// replaces this file): until they exist, a boot console writes the kernel
// log through the platform's polled early output, so that a boot shows its
// messages on the early serial port as they are stored.  It may print on a
// CPU that is not online yet, and the serial console takes over from it
// once registered (a boot console is dropped then).
#include <mips/vazudav.h>
#include <varnu/console.h>

namespace varnu {

namespace {

void early_write(console *, const char *s, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    if (s[i] == '\n') prom_putchar('\r');
    prom_putchar(s[i]);
  }
}

console early_standin_console = {
    "early", early_write, nullptr, nullptr, nullptr, nullptr, nullptr,
    CON_PRINTBUFFER | CON_BOOT | CON_ANYTIME, 0, 0, nullptr, nullptr,
};

}  // namespace

void early_console_standin_init() { register_console(&early_standin_console); }

}  // namespace varnu
