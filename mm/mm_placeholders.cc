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
unsigned long mm_tainted_mask;

namespace {
unsigned int task_flags[NR_CPUS];
atomic_t oom_lock_held;
}  // namespace

unsigned int &current_task_flags() { return task_flags[raw_smp_processor_id()]; }

void mm_panic(const char *fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  BUG();
}

void mm_add_taint(unsigned int flag) { mm_tainted_mask |= 1UL << flag; }

void mm_print_modules() {}

void mm_dump_page(page *p, const char *reason) {
  printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", p, page_ref_count(p),
         PageSlab(p) ? 0 : atomic_read(&p->_mapcount), p->mapping, p->index);
  printk(KERN_EMERG "flags: %#lx(%pGp)\n", p->flags, &p->flags);
  if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
}

bool oom_lock_trylock() { return atomic_cmpxchg(&oom_lock_held, 0, 1) == 0; }

void oom_lock_unlock() { atomic_set(&oom_lock_held, 0); }

unsigned long mm_int_sqrt(unsigned long x) {
  if (x <= 1) return x;
  unsigned long m = 1UL << ((31 - __builtin_clzl(x)) & ~1UL);
  unsigned long y = 0;
  while (m) {
    unsigned long b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

unsigned long long mm_memparse(const char *ptr, char **retptr) {
  unsigned long long ret = 0;
  unsigned int base = 10;
  if (ptr[0] == '0' && (ptr[1] == 'x' || ptr[1] == 'X')) {
    base = 16;
    ptr += 2;
  } else if (ptr[0] == '0') {
    base = 8;
  }
  for (;; ptr++) {
    unsigned int d;
    char c = *ptr;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (d >= base) break;
    ret = ret * base + d;
  }
  unsigned int shift = 0;
  switch (*ptr) {
    case 'E': case 'e': shift += 10; [[fallthrough]];
    case 'P': case 'p': shift += 10; [[fallthrough]];
    case 'T': case 't': shift += 10; [[fallthrough]];
    case 'G': case 'g': shift += 10; [[fallthrough]];
    case 'M': case 'm': shift += 10; [[fallthrough]];
    case 'K': case 'k': shift += 10; ptr++; break;
    default: break;
  }
  if (retptr) *retptr = const_cast<char *>(ptr);
  return ret << shift;
}

bool slab_is_available() { return mm_placeholders.slab_is_available && mm_placeholders.slab_is_available(); }

void mm_cond_resched() {
  if (mm_placeholders.cond_resched) mm_placeholders.cond_resched();
}

}  // namespace varnu
