// Flexible arrays: arrays of fixed-size elements stored in a one-page base
// plus separately allocated one-page parts, so that no allocation is ever
// larger than a page.  Arrays whose elements fit in the base's spare room
// live there.  Bytes of elements never written or cleared hold 0x6c (0 when
// the memory was allocated with __GFP_ZERO).
#pragma once

#include <mips/page.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/math.h>
#include <varnu/types.h>

namespace varnu {

constexpr size_t FLEX_ARRAY_PART_SIZE = PAGE_SIZE;
constexpr size_t FLEX_ARRAY_BASE_SIZE = PAGE_SIZE;
constexpr unsigned char FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
  char elements[FLEX_ARRAY_PART_SIZE];
};

constexpr size_t FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - 3 * sizeof(int) - sizeof(reciprocal_value_t);
constexpr size_t FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part *);

// One 4096-byte block: the header, then either the part pointers or, for
// small arrays, the elements themselves.
struct flex_array {
  int element_size;
  int total_nr_elements;
  int elems_per_part;
  reciprocal_value_t reciprocal_elems;
  flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};
static_assert(sizeof(flex_array) == FLEX_ARRAY_BASE_SIZE, "the base is one page");
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019);

constexpr int FLEX_ARRAY_ELEMENTS_PER_PART(int size) { return static_cast<int>(FLEX_ARRAY_PART_SIZE) / size; }

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
void flex_array_free(flex_array *fa);
void flex_array_free_parts(flex_array *fa);
int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags);
int flex_array_clear(flex_array *fa, unsigned int element_nr);
void *flex_array_get(flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr);
int flex_array_shrink(flex_array *fa);

}  // namespace varnu
