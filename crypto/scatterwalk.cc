// Copying between flat buffers and scatterlists.
#include "internal.h"

#include <varnu/crypto/scatterwalk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// A nonzero out copies buf into the list; zero copies from the list into buf.
void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out) {
  void *src = out ? buf : sgdata;
  void *dst = out ? sgdata : buf;
  memcpy(dst, src, nbytes);
}

}  // namespace

// Copies nbytes chunk by chunk, each chunk clamped to what is left of the current page. With out
// equal to 2, the walk only advances and neither memory nor buf is touched.
void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out) {
  u8 *b = static_cast<u8 *>(buf);
  for (;;) {
    unsigned int len_this_page = scatterwalk_pagelen(walk);
    if (len_this_page > nbytes) len_this_page = static_cast<unsigned int>(nbytes);
    if (out != 2) {
      u8 *vaddr = static_cast<u8 *>(scatterwalk_map(walk));
      memcpy_dir(b, vaddr, len_this_page, out);
      scatterwalk_unmap(vaddr);
    }
    scatterwalk_advance(walk, len_this_page);
    // The last chunk breaks out before pagedone, so the final page is left to the caller's
    // scatterwalk_done.
    if (nbytes == len_this_page) break;
    if (out != 2) b += len_this_page;
    nbytes -= len_this_page;
    scatterwalk_pagedone(walk, out & 1, 1);
  }
}

void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start, unsigned int nbytes, int out) {
  // A zero length returns before the list is walked at all.
  if (!nbytes) return;
  scatterlist tmp[2];
  sg = scatterwalk_ffwd(tmp, sg, start);
  scatter_walk walk;
  scatterwalk_start(&walk, sg);
  scatterwalk_copychunks(buf, &walk, nbytes, out);
  scatterwalk_done(&walk, out, 0);
}

// Whole entries are stepped past. If len lands inside an entry, dst[0] is built from that offset
// and chained to the rest, so src is never modified. Example: entries of 100 and 50 bytes with len
// 120 skip the first entry (len becomes 20), and dst[0] covers 30 bytes at offset+20. A len of 0,
// or one ending exactly on an entry boundary, returns an original entry.
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *src, unsigned int len) {
  for (;;) {
    if (!len) return src;
    if (src->length > len) break;
    len -= src->length;
    src = sg_next(src);
  }
  sg_init_table(dst, 2);
  sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
  scatterwalk_crypto_chain(dst, sg_next(src), 2);
  return dst;
}

}  // namespace varnu
