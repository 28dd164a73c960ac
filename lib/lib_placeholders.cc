// PLACEHOLDER definitions of services that other subsystems own and that
// the kernel library's text helpers need before those subsystems exist:
// printk and the console levels (kernel log), the slab allocator entry
// points, and the hooks of lib_placeholders.h.  Each goes when its owner
// lands (see the notes on the hooks).
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

lib_placeholder_hooks lib_placeholders;

// PLACEHOLDER for the kernel log: the message (level markers included) is
// formatted into one line and handed to the sink, if any.
int console_printk[4] = {7, 4, 1, 7};

int printk(const char *fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  if (lib_placeholders.log_sink) lib_placeholders.log_sink(line, n);
  return n;
}

// PLACEHOLDER for the slab allocator: allocations go to the hook, and fail
// while there is none.
void *__kmalloc_track_caller(size_t size, gfp_t gfp, unsigned long caller) {
  if (!lib_placeholders.alloc) return nullptr;
  return lib_placeholders.alloc(size, gfp, caller);
}

void *__kmalloc(size_t size, gfp_t gfp) {
  return __kmalloc_track_caller(size, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

void kfree(const void *p) {
  if (p && lib_placeholders.free) lib_placeholders.free(p);
}

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto *p = static_cast<char *>(
      __kmalloc_track_caller(len, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
  if (p) memcpy(p, s, len);
  return p;
}

static bool in_rodata(const void *p) {
  return lib_placeholders.is_kernel_rodata && lib_placeholders.is_kernel_rodata(p);
}

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (in_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *p) {
  if (!in_rodata(p)) kfree(p);
}

}  // namespace varnu

#include <varnu/cpumask.h>

namespace varnu {

// PLACEHOLDER for the CPU masks of the scheduler and start-up code: both
// ids possible, the boot CPU online.
unsigned int nr_cpu_ids = NR_CPUS;
cpumask __cpu_online_mask = {{1}};

}  // namespace varnu
