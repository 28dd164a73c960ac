// target-only
// PLACEHOLDER for kernel services the image needs before their owners land:
// - printk (the kernel log issue replaces it): no log buffer yet; each
//   message is formatted and written straight to the early serial port
//   (prom_putchar), its level marker dropped, so a boot shows how far it
//   gets;
// - panic and the warning report (the tasks issue replaces them; weak, so
//   the real ones win): the message on the early serial port, then panic
//   stops the processor.
#include <asm/vazudav.h>
#include <asm/vazudav_hw.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

bool line_open;  // the last message did not end its line

void early_write(const char *s) {
  for (; *s; s++) {
    if (*s == '\n') prom_putchar('\r');
    prom_putchar(*s);
    line_open = *s != '\n';
  }
}

const char *skip_level(const char *s) {
  while (s[0] == '\001' && s[1]) s += 2;
  return s;
}

}  // namespace

int vprintk(const char *fmt, va_list args) {
  char buf[512];
  vscnprintf(buf, sizeof(buf), fmt, args);
  // Every message but a continuation starts a line of its own, as it
  // starts a record of the log.
  bool cont = buf[0] == '\001' && buf[1] == 'c';
  if (line_open && !cont) early_write("\n");
  const char *text = skip_level(buf);
  early_write(text);
  int n = 0;
  while (text[n]) n++;
  return n;
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

__weak void panic(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", skip_level(buf));
  zzr_halt();
}

__weak void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  printk(KERN_WARNING "WARNING: CPU: 0 PID: 0 at %s:%d\n%s", file, line, skip_level(buf));
}

}  // namespace varnu
