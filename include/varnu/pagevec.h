// Page vectors: a small array of page references that batches LRU moves
// and releases, so that a lock is taken once per batch.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct address_space;

constexpr unsigned int PAGEVEC_SIZE = 14;

// A vector holds one reference on every page in it.
struct pagevec {
  unsigned long nr;
  unsigned long cold;  // non-zero: the pages are cache-cold when freed
  page *pages[PAGEVEC_SIZE];
};

__always_inline void pagevec_init(pagevec *pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = static_cast<unsigned long>(cold);
}
__always_inline void pagevec_reinit(pagevec *pvec) { pvec->nr = 0; }
__always_inline unsigned pagevec_count(const pagevec *pvec) { return static_cast<unsigned>(pvec->nr); }
__always_inline unsigned pagevec_space(const pagevec *pvec) {
  return PAGEVEC_SIZE - static_cast<unsigned>(pvec->nr);
}
// Adds a page; returns the room left (0: the vector is now full).
__always_inline unsigned pagevec_add(pagevec *pvec, page *p) {
  pvec->pages[pvec->nr] = p;
  pvec->nr++;
  return pagevec_space(pvec);
}

void __pagevec_release(pagevec *pvec);
void __pagevec_lru_add(pagevec *pvec);
__always_inline void pagevec_release(pagevec *pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}

// Filling from the page cache; each sets nr to the count and returns it.
unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages);
unsigned pagevec_lookup_entries(pagevec *pvec, address_space *mapping, unsigned long start,
                                unsigned nr_entries, unsigned long *indices);
// Drops the exceptional entries (bit 1 set), keeping the others in order.
void pagevec_remove_exceptionals(pagevec *pvec);

}  // namespace varnu
