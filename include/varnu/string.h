// String and memory routines.
#pragma once

#include <varnu/types.h>

namespace varnu {

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

}  // namespace varnu
