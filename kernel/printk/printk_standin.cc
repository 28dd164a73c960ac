// target-only
// PLACEHOLDER for the kernel log (printk issue): messages are dropped until
// the log buffer and the console exist.
#include <varnu/printk.h>

namespace varnu {

int vprintk(const char *, va_list) { return 0; }

int printk(const char *, ...) { return 0; }

}  // namespace varnu
