// Flexible arrays.
#include <varnu/errno.h>
#include <varnu/flex_array.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// When element_size times total fits in the bytes after the header, elements are stored inside the
// flex_array itself and no parts are used; every public function tests this first.
bool elements_fit_in_base(const flex_array *fa) {
  unsigned long data_size = static_cast<unsigned long>(fa->element_size) * fa->total_nr_elements;
  return data_size <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

// In that case the storage of parts[] holds element bytes, not pointers, which is why freeing and
// shrinking return early rather than read parts[].
char *base_elements(flex_array *fa) { return reinterpret_cast<char *>(&fa->parts[0]); }

unsigned int fa_element_to_part_nr(const flex_array *fa, unsigned int element_nr) {
  // The part number is element_nr divided by elems_per_part, done with the precomputed reciprocal;
  // with 3 elements per part, element 7 is in part 2.
  return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

// Byte offset of the element within its part.
unsigned int index_inside_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr) {
  // Continuing the example, 7 - 2*3 = 1, the second slot of part 2, times element_size gives the
  // byte offset.
  unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
  return part_offset * fa->element_size;
}

// The element's address, or NULL when its part is not allocated.
char *element_address(flex_array *fa, unsigned int element_nr) {
  if (elements_fit_in_base(fa)) return base_elements(fa) + element_nr * fa->element_size;
  unsigned int part_nr = fa_element_to_part_nr(fa, element_nr);
  flex_array_part *part = fa->parts[part_nr];
  // A read never allocates; a part not yet created gives null.
  if (!part) return nullptr;
  return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

flex_array_part *__fa_get_part(flex_array *fa, unsigned int part_nr, gfp_t flags) {
  flex_array_part *part = fa->parts[part_nr];
  if (!part) {
    part = static_cast<flex_array_part *>(kmalloc(sizeof(flex_array_part), flags));
    if (!part) return nullptr;
    // A new part is filled with FLEX_ARRAY_FREE unless __GFP_ZERO already asked the allocator for
    // zeroed memory.
    if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
    fa->parts[part_nr] = part;
  }
  return part;
}

bool part_is_free(const flex_array_part *part) {
  for (size_t i = 0; i < sizeof(part->elements); i++)
    if (static_cast<unsigned char>(part->elements[i]) != FLEX_ARRAY_FREE) return false;
  return true;
}

}  // namespace

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
  int elems_per_part = 0;
  reciprocal_value_t reciprocal_elems = {0, 0, 0};
  unsigned long max_size = 0;
  if (element_size > 0) {
    elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
    // Elements larger than a part give no elements per part and room for none.
    if (elems_per_part) reciprocal_elems = reciprocal_value(elems_per_part);
    // Capacity is the number of part pointers times elements per part; element_size 0 leaves
    // max_size 0, so only total 0 is accepted.
    max_size = FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
  } else if (element_size < 0) {
    return nullptr;
  }
  if (total > max_size) return nullptr;

  // Zeroing the whole struct makes every part pointer null, so parts are created lazily by
  // __fa_get_part.
  flex_array *ret = static_cast<flex_array *>(kzalloc(sizeof(flex_array), flags));
  if (!ret) return nullptr;
  ret->element_size = element_size;
  ret->total_nr_elements = static_cast<int>(total);
  ret->elems_per_part = elems_per_part;
  ret->reciprocal_elems = reciprocal_elems;
  if (elements_fit_in_base(ret) && !(flags & __GFP_ZERO))
    memset(base_elements(ret), FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
  return ret;
}

void flex_array_free_parts(flex_array *fa) {
  if (elements_fit_in_base(fa)) return;
  for (flex_array_part *&part : fa->parts) {
    kfree(part);
    part = nullptr;
  }
}

void flex_array_free(flex_array *fa) {
  flex_array_free_parts(fa);
  kfree(fa);
}

int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags) {
  // Out of range gives -ENOSPC; zero-sized elements copy nothing and succeed.
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements)) return -ENOSPC;
  if (!fa->element_size) return 0;
  char *dst;
  if (elements_fit_in_base(fa)) {
    dst = base_elements(fa) + element_nr * fa->element_size;
  } else {
    unsigned int part_nr = fa_element_to_part_nr(fa, element_nr);
    // Storing into a part not yet created allocates it with flags; failure gives -ENOMEM and
    // stores nothing.
    flex_array_part *part = __fa_get_part(fa, part_nr, flags);
    if (!part) return -ENOMEM;
    dst = &part->elements[index_inside_part(fa, element_nr, part_nr)];
  }
  memcpy(dst, src, fa->element_size);
  return 0;
}

int flex_array_clear(flex_array *fa, unsigned int element_nr) {
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements)) return -ENOSPC;
  if (!fa->element_size) return 0;
  char *dst = element_address(fa, element_nr);
  // Clearing an element whose part was never allocated gives -EINVAL.
  if (!dst) return -EINVAL;
  memset(dst, FLEX_ARRAY_FREE, fa->element_size);
  return 0;
}

int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
  unsigned int total = static_cast<unsigned int>(fa->total_nr_elements);
  // Start 0 with count 0 succeeds even on an empty array; otherwise a start past the end is
  // -ENOSPC before a zero count is accepted.
  if (!start && !nr_elements) return 0;
  if (start >= total) return -ENOSPC;
  if (!nr_elements) return 0;
  // start + nr_elements - 1 >= total, without overflowing.
  if (nr_elements > total - start) return -ENOSPC;
  if (!fa->element_size) return 0;
  if (elements_fit_in_base(fa)) return 0;
  unsigned int end = start + nr_elements - 1;
  unsigned int start_part = fa_element_to_part_nr(fa, start);
  unsigned int end_part = fa_element_to_part_nr(fa, end);
  // Parts allocated before a failing one stay allocated.
  for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
    if (!__fa_get_part(fa, part_nr, flags)) return -ENOMEM;
  return 0;
}

void *flex_array_get(flex_array *fa, unsigned int element_nr) {
  if (!fa->element_size) return nullptr;
  // Null means a zero element size, an index out of range, or a part never allocated.
  if (element_nr >= static_cast<unsigned int>(fa->total_nr_elements)) return nullptr;
  return element_address(fa, element_nr);
}

void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr) {
  void **tmp = static_cast<void **>(flex_array_get(fa, element_nr));
  if (!tmp) return nullptr;
  // The element is read as a stored pointer; a missing element and a stored null pointer both give
  // null.
  return *tmp;
}

// Returns how many parts were freed; only parts whose bytes are all FLEX_ARRAY_FREE are released.
int flex_array_shrink(flex_array *fa) {
  if (!fa->total_nr_elements || !fa->element_size) return 0;
  if (elements_fit_in_base(fa)) return 0;
  int ret = 0;
  for (flex_array_part *&part : fa->parts) {
    if (part && part_is_free(part)) {
      kfree(part);
      part = nullptr;
      ret++;
    }
  }
  return ret;
}

}  // namespace varnu
