// String and memory routines: searching, comparing, bounded copying and
// concatenation, splitting and trimming of byte strings.  No routine sleeps,
// locks or allocates; all may run in any context.
#pragma once

#include <varnu/types.h>

#ifdef __mips__
// On the target the processor's tuned assembly routines do block copies and
// fills under the C names the compiler also calls.
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
}
#endif

namespace varnu {

// Block copy and fill.  On the target these are the processor's tuned
// routines; the portable ones in lib/string.cc are the host's and the
// reference the tuned ones are checked against.
#ifdef __mips__
__attribute__((__always_inline__)) inline void *memcpy(void *dst, const void *src, size_t n) {
  return ::memcpy(dst, src, n);
}
__attribute__((__always_inline__)) inline void *memmove(void *dst, const void *src, size_t n) {
  return ::memmove(dst, src, n);
}
__attribute__((__always_inline__)) inline void *memset(void *s, int c, size_t n) {
  return ::memset(s, c, n);
}
#else
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
#endif
// Fills with zeros in a way the compiler cannot drop as a dead store: for
// wiping keys and other secrets.
void memzero_explicit(void *s, size_t n);

// Searching.
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
void *memchr(const void *p, int c, size_t n);
void *memscan(void *p, int c, size_t n);
void *memchr_inv(const void *p, int c, size_t n);
char *skip_spaces(const char *s);

// Comparing.
int memcmp(const void *a, const void *b, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
bool sysfs_streq(const char *a, const char *b);
int match_string(const char *const *array, size_t n, const char *s);

// Copying, concatenating and editing.
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
ssize_t strscpy(char *dst, const char *src, size_t size);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
char *strsep(char **s, const char *delims);
char *strim(char *s);
char *strreplace(char *s, char old, char new_);

}  // namespace varnu
