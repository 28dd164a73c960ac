// A position in a scatterlist, and copying between scatterlists and flat
// buffers.  Every page of this machine has a permanent kernel address, so
// mapping a page is taking its address.
#pragma once

#include <mips/page.h>
#include <varnu/crypto.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/scatterlist.h>

namespace varnu {

struct scatter_walk {
  scatterlist *sg;
  unsigned int offset;  // from the start of the entry's first page
};
using scatterwalk = scatter_walk;

// Chains spare entry head[num - 1] to the list sg (or ends head there).
__always_inline void scatterwalk_crypto_chain(scatterlist *head, scatterlist *sg, int num) {
  if (sg) {
    head[num - 1].page_link = reinterpret_cast<unsigned long>(sg) | SG_CHAIN;
    head[num - 1].offset = 0;
    head[num - 1].length = 0;
    sg_unmark_end(&head[num - 2]);
  } else {
    sg_mark_end(&head[num - 2]);
  }
}

__always_inline unsigned int scatterwalk_pagelen(scatter_walk *walk) {
  unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
  unsigned int len_this_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
  return len_this_page > len ? len : len_this_page;
}

__always_inline unsigned int scatterwalk_clamp(scatter_walk *walk, unsigned int nbytes) {
  unsigned int len_this_page = scatterwalk_pagelen(walk);
  return nbytes > len_this_page ? len_this_page : nbytes;
}

__always_inline void scatterwalk_advance(scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }

__always_inline unsigned int scatterwalk_aligned(scatter_walk *walk, unsigned int alignmask) {
  return !(walk->offset & alignmask);
}

__always_inline page *scatterwalk_page(scatter_walk *walk) {
  // Entries may describe runs longer than a page: pages are consecutive
  // descriptors.
  return virt_to_page(static_cast<u8 *>(page_address(sg_page(walk->sg))) + (walk->offset >> PAGE_SHIFT) * PAGE_SIZE);
}

__always_inline void scatterwalk_unmap(void *) {}

__always_inline void scatterwalk_start(scatter_walk *walk, scatterlist *sg) {
  walk->sg = sg;
  walk->offset = sg->offset;
}

__always_inline void *scatterwalk_map(scatter_walk *walk) {
  return static_cast<u8 *>(page_address(sg_page(walk->sg))) + walk->offset;
}

// Leaves the current page: a page written through the kernel address has
// its data-cache lines written back unless it belongs to the slab
// allocator (the data cache can alias; a slab of several pages is marked on
// its head page only); at the end of the entry the walk moves to the next
// one.
__always_inline void scatterwalk_pagedone(scatter_walk *walk, int out, unsigned int more) {
  if (out) {
    // The page of the last byte handled is the one being left.
    page *p = virt_to_page(static_cast<u8 *>(page_address(sg_page(walk->sg))) + ((walk->offset - 1) >> PAGE_SHIFT) * PAGE_SIZE);
    if (!PageSlab(compound_head(p))) __flush_dcache_page(p);
  }
  if (more && walk->offset >= walk->sg->offset + walk->sg->length) scatterwalk_start(walk, sg_next(walk->sg));
}

__always_inline void scatterwalk_done(scatter_walk *walk, int out, int more) {
  if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & (PAGE_SIZE - 1)))
    scatterwalk_pagedone(walk, out, more);
}

void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len);

}  // namespace varnu
