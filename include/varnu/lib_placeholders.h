// PLACEHOLDER: services of subsystems that are not built yet, as the kernel
// library's text and diagnostic helpers need them.  Each hook names what
// replaces it; until then a hook left unset gives the conservative answer
// noted beside it.  The kernel itself never sets these; host tests do.
// When the real service lands, its callers switch to it and the hook goes.
#pragma once

#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct file;

struct lib_placeholder_hooks {
  // Interrupt accounting: in hard-interrupt, soft-interrupt or NMI context?
  // Unset: no.
  bool (*in_irq_softirq_or_nmi)();
  // Credentials: does the current task hold the syslog capability, with its
  // effective ids equal to its real ones?  Unset: no, so %pK prints zeros.
  bool (*current_may_read_kernel_pointers)();
  // Random core and pseudo-random numbers.  Unset: a fixed non-random
  // sequence (never use it for anything but tests).
  void (*get_random_bytes)(void *buf, size_t len);
  void (*prandom_bytes)(void *buf, size_t len);
  // Virtual memory: a task's argument area.  Unset: empty.
  int (*get_cmdline)(task_struct *task, char *buf, int len);
  // Path names: the path of an open file written at the end of buf.
  // Unset: the path does not fit (an error pointer).
  char *(*file_path)(file *f, char *buf, int len);
  // Virtual terminals, used by bust_spinlocks.  Unset: nothing.
  void (*unblank_screen)();
};
extern lib_placeholder_hooks lib_placeholders;

}  // namespace varnu
