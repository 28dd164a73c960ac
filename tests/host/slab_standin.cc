// Host port: PLACEHOLDER kernel allocator on the C library's heap, with
// failure injection and a count of outstanding allocations, until the host
// processor port's allocation stand-in replaces this file.
#include <cstdlib>
#include <cstring>

#include "host/slab_standin.h"

#include <varnu/slab.h>

namespace {
int fail_after = -1;
long outstanding = 0;
}  // namespace

namespace hostport {

void kmalloc_fail_after(int n) { fail_after = n; }
long kmalloc_outstanding() { return outstanding; }

}  // namespace hostport

namespace varnu {

void *__kmalloc(size_t size, gfp_t flags) {
  if (fail_after == 0) {
    fail_after = -1;
    return nullptr;
  }
  if (fail_after > 0) fail_after--;
  void *p = std::malloc(size ? size : 1);
  if (p && (flags & __GFP_ZERO)) std::memset(p, 0, size);
  if (p) outstanding++;
  return p;
}

void kfree(const void *p) {
  if (!p) return;
  outstanding--;
  std::free(const_cast<void *>(p));
}

char *kstrndup(const char *s, size_t max, gfp_t flags) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  char *p = static_cast<char *>(__kmalloc(len + 1, flags));
  if (p) {
    std::memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

}  // namespace varnu
