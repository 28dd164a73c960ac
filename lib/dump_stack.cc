// Stack dumps for warnings and oopses.  One CPU prints at a time so that
// two dumps never interleave; a dump started inside a dump on the same CPU
// (a warning while printing one) goes ahead at once.
#include <mips/processor.h>
#include <mips/smp.h>
#include <mips/traps.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/diagnostics.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// The CPU printing a dump, or -1.
atomic_t dump_lock = ATOMIC_INIT(-1);

int this_cpu() { return static_cast<int>(raw_smp_processor_id()); }

void print_stack() {
  dump_stack_print_info(KERN_DEFAULT);
  show_stack(nullptr, nullptr);  // this task's call trace from here
}

}  // namespace

// The processor's stack report (its trap handlers) replaces this wherever
// they are linked -- always in the image; host programs built without them
// print no call trace.
__weak void show_stack(task_struct *, unsigned long *) {}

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
