// Consoles: the outputs that print kernel log records as they are stored.
// A console driver fills a `console` record and registers it; the log code
// calls its write operation with interrupts off (it must not sleep).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct tty_driver;

// Console flags.
enum : u16 {
  CON_PRINTBUFFER = 1,  // replay the whole log on registration
  CON_CONSDEV = 2,      // the preferred console (the console device)
  CON_ENABLED = 4,
  CON_BOOT = 8,         // an early console, replaced by the real one
  CON_ANYTIME = 16,     // may print while this CPU is not online
  CON_EXTENDED = 64,    // receives records in the /dev/kmsg form
};

struct console {
  char name[16];  // driver name without index, e.g. "ttyS"
  void (*write)(console *co, const char *text, unsigned len);
  int (*read)(console *co, char *buf, unsigned len);
  tty_driver *(*device)(console *co, int *index);
  void (*unblank)();
  // Prepares the hardware for the options of console=; non-zero refuses.
  int (*setup)(console *co, char *options);
  // Own matching of a console= entry: 0 if it matches.
  int (*match)(console *co, char *name, int idx, char *options);
  u16 flags;
  s16 index;  // line; negative: taken from the matching console= entry
  int cflag;
  void *data;
  console *next;
};

// The registered consoles, in print order.
extern console *console_drivers;

void register_console(console *co);
// Tells pollers of /dev/console's "active" that the console list changed.
void console_sysfs_notify();
// 0, or 1 if it was not registered.
int unregister_console(console *co);
// Records a console as if "console=" named it (the platform's default).
int add_preferred_console(const char *name, int idx, char *options);
// Boot option "console=" (the value as given).
int console_setup(char *str);

// The console lock: held while consoles print or change.  console_lock may
// sleep; console_unlock prints the records stored meanwhile.
void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();

tty_driver *console_device(int *index);
void console_stop(console *co);
void console_start(console *co);
void console_unblank();
void console_flush_on_panic();
void suspend_console();
void resume_console();
// Hotplug callback: prints what was stored while a CPU was offline.
int console_cpu_notify(unsigned int cpu);

}  // namespace varnu
