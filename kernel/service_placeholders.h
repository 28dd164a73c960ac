// PLACEHOLDER: services of subsystems that are not built yet, as the kernel
// log, panic and reboot code need them.  Each hook names what replaces it;
// a hook left unset gives the answer noted beside it.  The kernel itself
// never sets these; host tests do.  When the real service lands, its
// callers switch to it and the hook goes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct register_frame;

struct service_placeholder_hooks {
  // The current task's pid and command name (tasks).  Unset: 0 and
  // "swapper/0", the boot processor's idle task.
  int (*current_pid)();
  const char *(*current_comm)();
  // A scheduling point (scheduler).  Unset: nothing.
  void (*cond_resched)();
  // Are tasks frozen for a suspend (power management)?  Unset: no.
  bool (*tasks_frozen)();
  // The module list of an oops or warning (modules).  Unset: the header
  // line alone.
  void (*print_modules)();
  // The register dump of a report (trap handlers).  Unset: a stack dump.
  void (*show_regs)(register_frame *regs);
  // Runs a function as work on the system workqueue (workqueues).  Unset:
  // runs it at once.
  void (*schedule_work)(void (*fn)());
  // Emergency sync of the filesystems (file-system core).  Unset: nothing.
  void (*emergency_sync)();
  // Suspend to disk (power management).  Unset: -ENOSYS.
  int (*hibernate)();
  // SIGINT as a kernel-private signal to the restart-key process (signals).
  // Unset: nothing.
  void (*kill_cad_pid)(int sig, int priv);
  // CPU hotplug off, then pin the current task to one CPU (hotplug,
  // scheduler).  Unset: nothing.
  void (*cpu_hotplug_disable)();
  void (*pin_current_to_cpu)(int cpu);
};
extern service_placeholder_hooks service_placeholders;

// The current task's pid and command name, through the hooks above.
int placeholder_current_pid();
const char *placeholder_current_comm();

}  // namespace varnu
