/*
 * Holds standard output in a 4096-byte static buffer that is written with one sys_write when it
 * fills or when rt_flush is called, so nothing appears before a flush. memcpy, memset and memcmp
 * work byte by byte, since no C library is linked.
 */
#include "rt.h"

static char outbuf[4096];
static size_t outlen;

size_t rt_strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void rt_flush(void) {
  if (outlen) sys_write(1, outbuf, outlen);
  outlen = 0;
}

static void putc_(char c) {
  if (outlen == sizeof outbuf) rt_flush();
  outbuf[outlen++] = c;
}

void rt_puts(const char* s) {
  while (*s) putc_(*s++);
}

void rt_puthex(u32 v) {
  for (int i = 28; i >= 0; i -= 4) putc_("0123456789abcdef"[(v >> i) & 15]);
}

void rt_putdec(s32 v) {
  char b[12];
  int n = 0;
  /* Negating in unsigned arithmetic keeps the most negative value right: -2147483648 becomes
     2147483648 and prints in full. */
  u32 u = v < 0 ? 0u - (u32)v : (u32)v;
  do {
    b[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) putc_('-');
  while (n) putc_(b[--n]);
}

void* memcpy(void* d, const void* s, size_t n) {
  char* dd = d;
  const char* ss = s;
  while (n--) *dd++ = *ss++;
  return d;
}

void* memset(void* d, int c, size_t n) {
  char* dd = d;
  while (n--) *dd++ = (char)c;
  return d;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char *x = a, *y = b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}
