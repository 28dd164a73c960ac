// target-only
// The C-linkage names the compiler itself calls for block copies and fills.
#include <varnu/string.h>

extern "C" {

void *memcpy(void *dst, const void *src, size_t n) { return varnu::memcpy(dst, src, n); }
void *memmove(void *dst, const void *src, size_t n) { return varnu::memmove(dst, src, n); }
void *memset(void *s, int c, size_t n) { return varnu::memset(s, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return varnu::memcmp(a, b, n); }

}
