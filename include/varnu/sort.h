// Sorting and searching of arrays: an in-place heapsort (no memory, worst
// case O(n log n), not stable) and a binary search.  Lists are sorted by
// list_sort (<varnu/list_sort.h>).
#pragma once

#include <varnu/types.h>

namespace varnu {

// compare(a, b): negative, 0 or positive.  swap(a, b, size) exchanges two
// elements; NULL picks one by element size and alignment.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size));

void u32_swap(void *a, void *b, int size);
void u64_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);

// The element equal to `key` (any one of several), or NULL.  compare(key,
// element).
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt));

}  // namespace varnu
