// PLACEHOLDER: the defaults of the services the physical-memory code needs
// before their owners land (see mm_placeholders.h for who replaces each).
#include <mips/smp.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/hex.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

#include "mm_placeholders.h"

namespace varnu {

mm_placeholder_hooks mm_placeholders;

namespace {
unsigned int task_flags[NR_CPUS];
atomic_t oom_lock_held;
}  // namespace

unsigned int &current_task_flags() { return task_flags[raw_smp_processor_id()]; }

void mm_print_modules() {}

void mm_dump_page(page *p, const char *reason) { __dump_page(p, reason); }

bool oom_lock_trylock() { return atomic_cmpxchg(&oom_lock_held, 0, 1) == 0; }

void oom_lock_unlock() { atomic_set(&oom_lock_held, 0); }

void mm_cond_resched() {
  if (mm_placeholders.cond_resched) (mm_placeholders.cond_resched)();
}

}  // namespace varnu
