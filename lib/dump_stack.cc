// Stack dumps for warnings and oopses.  One CPU prints at a time so that
// two dumps never interleave; a dump started inside a dump on the same CPU
// (a warning while printing one) goes ahead at once.
#include <asm/processor.h>
#include <varnu/atomic.h>
#include <varnu/diagnostics.h>
#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// The CPU printing a dump, or -1.
atomic_t dump_lock = ATOMIC_INIT(-1);

int this_cpu() {
  // PLACEHOLDER for smp_processor_id (the per-CPU code).
  return lib_placeholders.smp_processor_id ? lib_placeholders.smp_processor_id() : 0;
}

void print_stack() {
  dump_stack_print_info(KERN_DEFAULT);
  // PLACEHOLDER for show_stack (trap handlers): through the hook, nothing
  // while it is unset.
  if (lib_placeholders.show_stack) lib_placeholders.show_stack();
}

}  // namespace

void dump_stack() {
  unsigned long flags;
  bool owner;
  for (;;) {
    local_irq_save(flags);
    int cpu = this_cpu();
    int old = atomic_cmpxchg(&dump_lock, -1, cpu);
    if (old == -1) {
      owner = true;
      break;
    }
    if (old == cpu) {  // nested on this CPU
      owner = false;
      break;
    }
    local_irq_restore(flags);
    cpu_relax();
  }

  print_stack();

  if (owner) atomic_set(&dump_lock, -1);
  local_irq_restore(flags);
}

}  // namespace varnu
