// Binary search of a sorted array.
#include <varnu/sort.h>

namespace varnu {

// Halves the half-open range [start, end) by the sign of cmp; mid is formed so start + end cannot
// overflow. Returns some matching element, not necessarily the first, or nullptr.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt)) {
  const char *b = static_cast<const char *>(base);
  size_t start = 0, end = num;

  while (start < end) {
    size_t mid = start + (end - start) / 2;
    int r = cmp(key, b + mid * size);
    if (r < 0)
      end = mid;
    else if (r > 0)
      start = mid + 1;
    else
      return const_cast<char *>(b + mid * size);
  }
  return nullptr;
}

}  // namespace varnu
