// PLACEHOLDER: the defaults of the services the physical-memory code needs
// before their owners land (see mm_placeholders.h for who replaces each).
#include <asm/smp.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/hex.h>
#include <varnu/mm.h>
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

void mm_dump_page(page *p, const char *reason) {
  printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", p, page_ref_count(p),
         PageSlab(p) ? 0 : atomic_read(&p->_mapcount), p->mapping, p->index);
  printk(KERN_EMERG "flags: %#lx(%pGp)\n", p->flags, &p->flags);
  if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
}

bool oom_lock_trylock() { return atomic_cmpxchg(&oom_lock_held, 0, 1) == 0; }

void oom_lock_unlock() { atomic_set(&oom_lock_held, 0); }

void mm_cond_resched() {
  if (mm_placeholders.cond_resched) (mm_placeholders.cond_resched)();
}

}  // namespace varnu
