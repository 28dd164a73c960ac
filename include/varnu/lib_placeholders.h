// PLACEHOLDER: services of subsystems that are not built yet, as the kernel
// library's text and diagnostic helpers need them.  Each hook names what
// replaces it; until then a hook left unset gives the conservative answer
// noted beside it.  The kernel itself never sets these; host tests do.
// When the real service lands, its callers switch to it and the hook goes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct file;

struct lib_placeholder_hooks {
  // printk (kernel log): where printk's text goes.  Unset: dropped.
  void (*log_sink)(const char *text, size_t len);
  // Slab allocator: allocation and release.  Unset: allocation fails.
  void *(*alloc)(size_t size, gfp_t gfp, unsigned long caller);
  void (*free)(const void *p);
  // Image layout: does p lie in the image's read-only data?  Unset: no, so
  // kstrdup_const always copies.
  bool (*is_kernel_rodata)(const void *p);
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
  // Processor number of the caller.  Unset: 0.
  int (*smp_processor_id)();
  // The identification line and call trace of dump_stack.  Unset: nothing.
  void (*dump_stack_print_info)(const char *log_lvl);
  void (*show_stack)();
  // The free-area report of show_mem.  Unset: nothing.
  void (*show_free_areas)(unsigned int filter);
  // Consoles and log readers used by bust_spinlocks.  Unset: nothing.
  void (*unblank_screen)();
  void (*console_unblank)();
  void (*wake_up_klogd)();
};
extern lib_placeholder_hooks lib_placeholders;

// Slab allocator entry points of the library's allocating helpers (free
// the results of kasprintf and friends with these).
void *__kmalloc(size_t size, gfp_t gfp);
void *__kmalloc_track_caller(size_t size, gfp_t gfp, unsigned long caller);
void kfree(const void *p);
char *kstrdup(const char *s, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);

// The allocation flags the library uses.
constexpr gfp_t GFP_KERNEL = 0x14000c0;
constexpr gfp_t GFP_ATOMIC = 0x1080020;

}  // namespace varnu
