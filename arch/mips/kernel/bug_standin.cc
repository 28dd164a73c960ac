// target-only
// PLACEHOLDER for the oops and warning reports, until the panic/oops code
// exists: a BUG names its place on the early serial port and stops the
// processor, a warning names its place and the kernel goes on.
#include <asm/vazudav_hw.h>
#include <varnu/bug.h>
#include <varnu/printk.h>

namespace varnu {

void __bug(const char *file, int line) {
  printk(KERN_EMERG "Kernel bug detected at %s:%d (no oops report yet)\n", file, line);
  zzr_halt();
}

void __warn(const char *file, int line, void *) { printk(KERN_WARNING "WARNING: at %s:%d\n", file, line); }

}  // namespace varnu
