// Heapsort of an array, with the swap chosen by element size.
#include <varnu/kernel.h>
#include <varnu/sort.h>

namespace varnu {

void u32_swap(void *a, void *b, int) {
  u32 t = *static_cast<u32 *>(a);
  *static_cast<u32 *>(a) = *static_cast<u32 *>(b);
  *static_cast<u32 *>(b) = t;
}

void u64_swap(void *a, void *b, int) {
  u64 t = *static_cast<u64 *>(a);
  *static_cast<u64 *>(a) = *static_cast<u64 *>(b);
  *static_cast<u64 *>(b) = t;
}

void generic_swap(void *a, void *b, int size) {
  auto *x = static_cast<u8 *>(a);
  auto *y = static_cast<u8 *>(b);
  do {
    u8 t = *x;
    *x++ = *y;
    *y++ = t;
  } while (--size > 0);
}

// Offsets are bytes (index × size) in signed 32-bit integers, so the array
// must stay below 2^31 bytes.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size)) {
  auto *b = static_cast<char *>(base);
  int sz = static_cast<int>(size);
  int n = static_cast<int>(num) * sz;
  int i = (static_cast<int>(num / 2) - 1) * sz;
  int r, c;

  if (!swap) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(base);
    if (size == 4 && IS_ALIGNED(addr, 4))
      swap = u32_swap;
    else if (size == 8 && IS_ALIGNED(addr, 8))
      swap = u64_swap;
    else
      swap = generic_swap;
  }

  // Build a max-heap: sift every parent down, the last one first.
  for (; i >= 0; i -= sz) {
    for (r = i; r * 2 + sz < n; r = c) {
      c = r * 2 + sz;
      if (c < n - sz && cmp(b + c, b + c + sz) < 0) c += sz;
      if (cmp(b + r, b + c) >= 0) break;
      swap(b + r, b + c, sz);
    }
  }

  // Move the largest behind the heap, shrink it and restore it.
  for (i = n - sz; i > 0; i -= sz) {
    swap(b, b + i, sz);
    for (r = 0; r * 2 + sz < i; r = c) {
      c = r * 2 + sz;
      if (c < i - sz && cmp(b + c, b + c + sz) < 0) c += sz;
      if (cmp(b + r, b + c) >= 0) break;
      swap(b + r, b + c, sz);
    }
  }
}

}  // namespace varnu
