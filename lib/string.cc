// String and memory routines.
//
// The processor's hand-tuned block copy and fill replace memcpy and memset
// on the target; these portable versions serve the host build and define the
// behaviour the tuned ones must match.
#include <varnu/string.h>

namespace varnu {

void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  if (d <= s || d >= s + n) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dst;
}

void *memset(void *s, int c, size_t n) {
  auto *p = static_cast<u8 *>(s);
  while (n--) *p++ = static_cast<u8>(c);
  return s;
}

int memcmp(const void *a, const void *b, size_t n) {
  auto *p = static_cast<const u8 *>(a);
  auto *q = static_cast<const u8 *>(b);
  for (; n; n--, p++, q++)
    if (*p != *q) return *p - *q;
  return 0;
}

size_t strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return static_cast<size_t>(p - s);
}

}  // namespace varnu
