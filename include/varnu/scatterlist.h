// Scatterlists: buffers made of (page, offset, length) segments for DMA and
// for block, network and crypto I/O; tables of entries, the page and
// mapping iterators, copies between a list and a flat buffer, and the
// pools of preallocated tables.
//
// Tables are never chained on this platform: one table holds at most 256
// entries (one page of them), a pooled table at most 128.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/dma_map_ops_placeholder.h>
#include <varnu/gfp.h>
#include <varnu/page_placeholder.h>
#include <varnu/types.h>

namespace varnu {

struct scatterlist {
  unsigned long page_link;  // page address | chain mark (bit 0) | end mark (bit 1)
  unsigned int offset;
  unsigned int length;
  dma_addr_t dma_address;
};
ASSERT_SIZE(scatterlist, 16);
ASSERT_OFFSET(scatterlist, offset, 4);
ASSERT_OFFSET(scatterlist, length, 8);
ASSERT_OFFSET(scatterlist, dma_address, 12);

constexpr unsigned long SG_CHAIN = 0x01;
constexpr unsigned long SG_END = 0x02;
constexpr unsigned long SG_MARKS = SG_CHAIN | SG_END;

// Entries in one page: the largest table one allocation makes.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist);
// Entries per pooled array.
constexpr unsigned int SG_CHUNK_SIZE = 128;
constexpr unsigned int SG_MAX_SEGMENTS = SG_CHUNK_SIZE;

struct sg_table {
  scatterlist *sgl;         // the first entry
  unsigned int nents;       // entries after DMA mapping
  unsigned int orig_nents;  // entries allocated
};

__always_inline bool sg_is_chain(const scatterlist *sg) { return sg->page_link & SG_CHAIN; }
__always_inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & SG_END; }
__always_inline scatterlist *sg_chain_ptr(const scatterlist *sg) {
  return reinterpret_cast<scatterlist *>(sg->page_link & ~SG_MARKS);
}

__always_inline page *sg_page(const scatterlist *sg) { return reinterpret_cast<page *>(sg->page_link & ~SG_MARKS); }

// Stores the page, keeping the end mark; a page address with a mark bit
// set cannot be stored.
__always_inline void sg_assign_page(scatterlist *sg, page *p) {
  unsigned long link = sg->page_link & SG_MARKS;
  BUG_ON(reinterpret_cast<unsigned long>(p) & SG_MARKS);
  sg->page_link = link | reinterpret_cast<unsigned long>(p);
}

__always_inline void sg_set_page(scatterlist *sg, page *p, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, p);
  sg->offset = offset;
  sg->length = len;
}

__always_inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen) {
  sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

__always_inline void sg_mark_end(scatterlist *sg) {
  sg->page_link |= SG_END;
  sg->page_link &= ~SG_CHAIN;
}
__always_inline void sg_unmark_end(scatterlist *sg) { sg->page_link &= ~SG_END; }

__always_inline void *sg_virt(const scatterlist *sg) {
  return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}
__always_inline phys_addr_t sg_phys(const scatterlist *sg) { return page_to_phys(sg_page(sg)) + sg->offset; }

// --- Entries and walking ----------------------------------------------------

void sg_init_table(scatterlist *sgl, unsigned int nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);
scatterlist *sg_next(scatterlist *sg);
int sg_nents(scatterlist *sg);
int sg_nents_for_len(scatterlist *sg, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);

#define for_each_sg(sglist, sg, nr, __i) \
  for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = ::varnu::sg_next(sg))

// --- Tables ---------------------------------------------------------------------

typedef scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(scatterlist *sgl, unsigned int nents);

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(sg_table *table);
int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn *free_fn);
int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask);

// --- Page iterator and mapping iterator ---------------------------------------

struct sg_page_iter {
  scatterlist *sg;           // the current entry
  unsigned int sg_pgoffset;  // page index within it
  unsigned int __nents;      // entries left
  int __pg_advance;          // pages to advance on the next step
};

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
__always_inline page *sg_page_iter_page(const sg_page_iter *piter);

constexpr unsigned int SG_MITER_ATOMIC = 1u << 0;     // no sleeping while a piece is mapped
constexpr unsigned int SG_MITER_TO_SG = 1u << 1;      // data is written into the list's pages
constexpr unsigned int SG_MITER_FROM_SG = 1u << 2;    // data is read from them

struct sg_mapping_iter {
  struct page *page;   // the current page
  void *addr;          // kernel address of the current piece
  size_t length;       // bytes there
  size_t consumed;     // bytes the user took (may be lowered before the next step)
  sg_page_iter piter;
  unsigned int __offset;     // offset of the next piece in the current page
  unsigned int __remaining;  // bytes left in the current page
  unsigned int __flags;
};

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_mapping_iter *miter, loff_t offset);
bool sg_miter_next(sg_mapping_iter *miter);
void sg_miter_stop(sg_mapping_iter *miter);

// --- Copies between a list and a flat buffer ------------------------------------

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, loff_t skip, bool to_buffer);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, loff_t skip);
size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, loff_t skip);

// --- Pools of preallocated tables ("sgpool-8" to "sgpool-128") --------------------

int sg_pool_init();
void sg_pool_exit();
int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk);
void sg_free_table_chained(sg_table *table, bool first_chunk);

// --- DMA operations for devices that use physical addresses directly ----------

extern const dma_map_ops dma_noop_ops;

// --- Inline definitions ---------------------------------------------------------

__always_inline page *sg_page_iter_page(const sg_page_iter *piter) {
  return pfn_to_page(page_to_pfn(sg_page(piter->sg)) + piter->sg_pgoffset);
}

}  // namespace varnu
