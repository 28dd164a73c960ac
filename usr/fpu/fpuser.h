/* What the floating-point programs that run under the kernel share: file
 * and mount helpers and the bits of small doubles.  The programs are
 * soft-float C (no floating-point instruction of their own); their
 * floating-point instructions are in asm blocks marked hard-float, so the
 * kernel's emulator sees exactly the instructions written there. */
#pragma once

#include "../kernel/kernel.h"

#define EEXIST 17
#define EBUSY 16

/* Reads the decimal number at the start of the file `path`: 0, or a
 * negative error number (-EINVAL when the file holds no number). */
static inline long read_number(const char* path, u64* out) {
  char buf[32];
  long fd = sys_open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long n = sys_read((int)fd, buf, sizeof buf - 1);
  sys_close((int)fd);
  if (n < 0) return n;
  u64 v = 0;
  long i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) v = v * 10 + (u64)(buf[i] - '0');
  if (i == 0) return -EINVAL;
  *out = v;
  return 0;
}

/* Mounts a filesystem of `type` at `dir`, making the directory first; an
 * already mounted one (EBUSY) is fine. */
static inline long mount_at(const char* type, const char* dir) {
  long r = sys_mkdir(dir, 0755);
  if (r < 0 && r != -EEXIST) return r;
  r = sys_mount(type, dir, type, 0, 0);
  return r == -EBUSY ? 0 : r;
}

/* The bits of the double equal to n (exact: n < 2^32). */
static inline u64 dbits(u32 n) {
  if (!n) return 0;
  int top = 31;
  while (!(n >> top)) top--;
  return ((u64)(1023 + top) << 52) | (((u64)n << (52 - top)) & 0xFFFFFFFFFFFFFull);
}

static inline void put_u32(u32 v) {
  char b[11];
  int i = 10;
  b[i] = 0;
  do {
    b[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  rt_puts(b + i);
}
