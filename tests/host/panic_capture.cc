// Host port: watching the kernel's panic.  panic is the kernel's own
// (kernel/panic.cc): it prints, stops the other CPU, calls the panic
// notifiers, dumps the log and then waits in its blink loop or restarts.
// The port leaves it there:
//  - host::catch_panic runs a function; a panic in it is recorded (its
//    message, through a panic notifier) and the function is left at the
//    first blink of the indicator or at the restart, whichever comes first;
//    the panic's traces on the machine (the owning CPU, the console level,
//    lock debugging, the interrupt state) are undone;
//  - a panic outside catch_panic fails the test program at its first blink
//    (a test that drives the blink loop itself sets panic_blink).
#include <cstdio>
#include <string>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/atomic.h>
#include <varnu/diagnostics.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu::host {

namespace {

std::string panic_text;
bool panicked;

int record_panic(notifier *, unsigned long, void *data) {
  panicked = true;
  panic_text = data ? static_cast<const char *>(data) : "";
  return NOTIFY_DONE;
}

notifier panic_watch = {record_panic, nullptr, 0};

long port_blink(int) {
  if (escapable()) escape();
  ADD_FAILURE() << "Kernel panic - not syncing: " << panic_text;
  fatal("panic outside catch_panic: %s", panic_text.c_str());
}

void watch() {
  static bool watching;
  if (watching) return;
  // The watch runs first, before the notifiers a test adds.
  panic_watch.priority = 0x7fffffff;
  atomic_notifier_chain_register(&panic_notifier_list, &panic_watch);
  watching = true;
}

void undo_panic() {
  atomic_set(&panic_cpu, PANIC_CPU_INVALID);
  console_loglevel = default_console_loglevel;
  debug_locks = 1;
  oops_in_progress = 0;
}

}  // namespace

std::optional<std::string> catch_panic(const std::function<void()> &fn) {
  watch();
  if (!panic_blink) panic_blink = port_blink;
  panic_text.clear();
  panicked = false;
  unsigned long flags;
  local_irq_save(flags);
  local_irq_restore(flags);
  bool returned = run_escapable(fn);
  local_irq_restore(flags);
  if (!panicked) {
    // Left some other way (a BUG, a machine stop): pass it on.
    if (!returned) {
      if (escapable()) escape();
      fatal("catch_panic: left without a panic");
    }
    return std::nullopt;
  }
  undo_panic();
  return panic_text;
}

void panic_capture_reset() {
  panic_text.clear();
  panicked = false;
  undo_panic();
  panic_timeout = 0;
  panic_on_oops = 0;
  panic_on_warn = 0;
  panic_blink = port_blink;
  watch();
}

}  // namespace varnu::host
