// The few kernel services the library's case tables reach, for the static
// MIPS test program that runs them under qemu-mipsel (user mode: no
// processor state of the kernel, no allocator, nothing faults).
#include <varnu/bug.h>
#include <varnu/slab.h>
#include <varnu/string.h>

extern "C" {
// Reached only through the user-access layer, which these tables do not use.
void __copy_user() { __builtin_trap(); }
// Plain byte loops: the kernel's own names route to these C names here.
void *memcpy(void *d, const void *s, size_t n) {
  auto *dp = static_cast<volatile unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
void *memmove(void *d, const void *s, size_t n) {
  auto *dp = static_cast<volatile unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  if (dp <= sp) {
    while (n--) *dp++ = *sp++;
  } else {
    while (n--) dp[n] = sp[n];
  }
  return d;
}
void *memset(void *s, int c, size_t n) {
  auto *p = static_cast<volatile unsigned char *>(s);
  while (n--) *p++ = static_cast<unsigned char>(c);
  return s;
}
int memcmp(const void *a, const void *b, size_t n) { return varnu::memcmp(a, b, n); }
}

namespace varnu {

void __bug(const char *, int) {
  for (;;) __builtin_trap();
}
void __warn(const char *, int, void *) {}

void *__kmalloc(size_t, gfp_t) { return nullptr; }
void kfree(const void *) {}
char *kstrndup(const char *, size_t, gfp_t) { return nullptr; }

}  // namespace varnu
