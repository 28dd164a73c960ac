// Scatterlists: entries, tables, the page and mapping iterators and the
// copies between a list and a flat buffer.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// --- Entries and walking ----------------------------------------------------

scatterlist *sg_next(scatterlist *sg) {
  // A last-marked entry ends the walk with nullptr; otherwise the next array slot is taken, and if
  // that slot is a chain link, the walk jumps to the first entry of the array it points to.
  if (sg_is_last(sg)) return nullptr;
  sg++;
  if (unlikely(sg_is_chain(sg))) sg = sg_chain_ptr(sg);
  return sg;
}

// Counts entries by following sg_next until it returns nullptr, so chain links are not counted and
// a null list gives 0.
int sg_nents(scatterlist *sg) {
  int nents;
  for (nents = 0; sg; sg = sg_next(sg)) nents++;
  return nents;
}

// Example: lengths 4096, 4096 and 512 with len 5000 give totals 4096, then 8192, which reaches
// 5000, so the result is 2. A len of 0 gives 0; a list that ends before len is covered gives
// -EINVAL.
int sg_nents_for_len(scatterlist *sg, u64 len) {
  if (!len) return 0;
  int nents = 0;
  u64 total = 0;
  for (; sg; sg = sg_next(sg)) {
    nents++;
    total += sg->length;
    if (total >= len) return nents;
  }
  return -EINVAL;
}

// Keeps the last entry that for_each_sg visits among the first nents, or nullptr when none is
// visited.
scatterlist *sg_last(scatterlist *sgl, unsigned int nents) {
  scatterlist *sg, *ret = nullptr;
  unsigned int i;
  for_each_sg(sgl, sg, nents, i) ret = sg;
  return ret;
}

// Zeroing leaves no entry with a page or a chain flag, and the end mark on the final entry makes
// sg_next stop there; nents 0 writes nothing.
void sg_init_table(scatterlist *sgl, unsigned int nents) {
  memset(sgl, 0, sizeof(*sgl) * nents);
  if (nents) sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_buf(sg, buf, buflen);
}

// --- Tables ---------------------------------------------------------------------

namespace {

// A whole table of 256 entries is exactly one page.
scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask) {
  if (nents == SG_MAX_SINGLE_ALLOC) return reinterpret_cast<scatterlist *>(__get_free_page(gfp_mask));
  return static_cast<scatterlist *>(kmalloc_array(nents, sizeof(scatterlist), gfp_mask));
}

// Must be given the same nents as the allocation, because that count alone decides between the
// page allocator and kfree.
void sg_kfree(scatterlist *sg, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC)
    free_page(reinterpret_cast<unsigned long>(sg));
  else
    kfree(sg);
}

}  // namespace

void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn *free_fn) {
  scatterlist *sgl = table->sgl;
  if (unlikely(!sgl)) return;
  // The general release of a chain of arrays, each holding max_ents - 1
  // data entries and a link in its last one (tables here have one array).
  while (table->orig_nents) {
    unsigned int alloc_size = table->orig_nents, sg_size;
    scatterlist *next;
    // Example: orig_nents 300 with max_ents 256 frees a 256-slot array holding 255 data entries,
    // leaving 45 for the next array.
    if (alloc_size > max_ents) {
      next = sg_chain_ptr(&sgl[max_ents - 1]);
      alloc_size = max_ents;
      sg_size = alloc_size - 1;
    } else {
      sg_size = alloc_size;
      next = nullptr;
    }
    table->orig_nents -= sg_size;
    // Lets a caller keep ownership of the first array while the arrays chained after it are
    // released.
    if (skip_first_chunk)
      skip_first_chunk = false;
    else
      free_fn(sgl, alloc_size);
    sgl = next;
  }
  // A second free then returns at once on the null list.
  table->sgl = nullptr;
}

void sg_free_table(sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree); }

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents, scatterlist *first_chunk,
                     gfp_t gfp_mask, sg_alloc_fn *alloc_fn) {
  // Zeroing first means every error return leaves a table whose null sgl makes a later free do
  // nothing.
  memset(table, 0, sizeof(*table));
  if (nents == 0) return -EINVAL;
  // Tables are never chained here: what one array cannot hold is refused.
  if (WARN_ON_ONCE(nents > max_ents)) return -EINVAL;

  // A caller-supplied first_chunk is used in place of a fresh allocation.
  scatterlist *sg = first_chunk ? first_chunk : alloc_fn(nents, gfp_mask);
  if (unlikely(!sg)) return -ENOMEM;
  sg_init_table(sg, nents);
  table->sgl = sg;
  table->nents = table->orig_nents = nents;
  return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp_mask) {
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp_mask, sg_kmalloc);
  if (unlikely(ret)) __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
  return ret;
}

int sg_alloc_table_from_pages(sg_table *sgt, page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask) {
  // An empty page array has no first page to describe (the run count
  // below would read one anyway).
  if (n_pages == 0) {
    memset(sgt, 0, sizeof(*sgt));
    return -EINVAL;
  }

  // One entry per run of physically consecutive pages.
  unsigned int chunks = 1;
  // Example: pfns 10, 11, 12, 20, 21 break once, at 20, so two entries are allocated.
  for (unsigned int i = 1; i < n_pages; i++)
    if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1) chunks++;

  int ret = sg_alloc_table(sgt, chunks, gfp_mask);
  if (unlikely(ret)) return ret;

  unsigned int cur_page = 0;
  scatterlist *s;
  unsigned int i;
  for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
    unsigned int j;
    for (j = cur_page + 1; j < n_pages; j++)
      if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1) break;
    // The run's bytes minus the offset into its first page. Example: offset 100 and a 3-page run
    // give 12288 - 100 = 12188, and the entry length is the smaller of that and the bytes still
    // wanted.
    unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
    sg_set_page(s, pages[cur_page], static_cast<unsigned int>(min(size, chunk_size)), offset);
    size -= chunk_size;
    // Only the first run starts inside its page.
    offset = 0;
    cur_page = j;
  }
  return 0;
}

// --- Page iterator ----------------------------------------------------------------

namespace {

// Pages the entry touches. Example: offset 100 and length 8000 give (100 + 8000 + 4095) >> 12 = 2.
unsigned int sg_page_count(const scatterlist *sg) {
  return static_cast<unsigned int>((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

void __sg_page_iter_start(sg_page_iter *piter, scatterlist *sglist, unsigned int nents, unsigned long pgoffset) {
  // An advance of 0 makes the first next call stay on the starting page instead of stepping past
  // it.
  piter->__pg_advance = 0;
  piter->__nents = nents;
  piter->sg = sglist;
  piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter *piter) {
  if (!piter->__nents || !piter->sg) return false;
  piter->sg_pgoffset += piter->__pg_advance;
  piter->__pg_advance = 1;
  // Carries the page offset into later entries and passes over entries that span no pages.
  // Example: offset 3 over entries of 2 and 4 pages lands on page 1 of the second.
  while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
    piter->sg_pgoffset -= sg_page_count(piter->sg);
    piter->sg = sg_next(piter->sg);
    if (!--piter->__nents || !piter->sg) return false;
  }
  return true;
}

// --- Mapping iterator ----------------------------------------------------------------

void sg_miter_start(sg_mapping_iter *miter, scatterlist *sgl, unsigned int nents, unsigned int flags) {
  // The null addr makes the first stop do nothing, and the zero __remaining makes the first page
  // lookup step the page iterator.
  memset(miter, 0, sizeof(*miter));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
  miter->__flags = flags;
}

namespace {

// Steps the page iterator when the current page is used up and computes
// the next piece: from the entry's offset on its first page, from 0 on the
// others, to the end of the page or of the entry.
bool sg_miter_get_next_page(sg_mapping_iter *miter) {
  if (!miter->__remaining) {
    if (!__sg_page_iter_next(&miter->piter)) return false;
    scatterlist *sg = miter->piter.sg;
    unsigned int pgoffset = miter->piter.sg_pgoffset;
    // Example: an entry with offset 100 and length 8000 gives 3996 bytes on its first page (capped
    // at the page end) and 4004 bytes on its second, 8000 in all.
    miter->__offset = pgoffset ? 0 : sg->offset;
    miter->__remaining = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) - miter->__offset;
    miter->__remaining = min<unsigned int>(miter->__remaining, PAGE_SIZE - miter->__offset);
  }
  return true;
}

}  // namespace

// Releases any held piece, then consumes pieces without mapping them; false if the list ends
// before offset bytes are skipped.
bool sg_miter_skip(sg_mapping_iter *miter, loff_t offset) {
  sg_miter_stop(miter);
  while (offset) {
    if (!sg_miter_get_next_page(miter)) return false;
    unsigned int consumed = static_cast<unsigned int>(min<loff_t>(offset, miter->__remaining));
    miter->__offset += consumed;
    miter->__remaining -= consumed;
    offset -= consumed;
  }
  return true;
}

bool sg_miter_next(sg_mapping_iter *miter) {
  sg_miter_stop(miter);
  if (!sg_miter_get_next_page(miter)) return false;
  miter->page = sg_page_iter_page(&miter->piter);
  // Consumed starts as the whole piece; a caller may lower it so the rest is handed out by the
  // next call.
  miter->consumed = miter->length = miter->__remaining;
  // Every page has a permanent kernel address; an atomic mapping only
  // keeps page faults off while the piece is held.
  if (miter->__flags & SG_MITER_ATOMIC) pagefault_disable();
  miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
  return true;
}

void sg_miter_stop(sg_mapping_iter *miter) {
  WARN_ON(miter->consumed > miter->length);
  if (miter->addr) {
    // Only a mapped piece moves the position, by the amount the caller consumed.
    miter->__offset += static_cast<unsigned int>(miter->consumed);
    miter->__remaining -= static_cast<unsigned int>(miter->consumed);
    if ((miter->__flags & SG_MITER_TO_SG) && !PageSlab(miter->page)) __flush_dcache_page(miter->page);
    // Pairs with the pagefault_disable in sg_miter_next.
    if (miter->__flags & SG_MITER_ATOMIC) pagefault_enable();
  }
  // Clearing these makes a repeated stop harmless.
  miter->page = nullptr;
  miter->addr = nullptr;
  miter->length = 0;
  miter->consumed = 0;
}

// --- Copies ------------------------------------------------------------------------

size_t sg_copy_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, loff_t skip, bool to_buffer) {
  // Copying into the buffer reads from the list; copying from it writes into the list.
  unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
  sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, sg_flags);
  // A skip past the end of the list copies nothing and returns 0.
  if (!sg_miter_skip(&miter, skip)) return 0;

  unsigned long flags;
  size_t offset = 0;
  // Interrupts stay off while the atomic pieces are held.
  local_irq_save(flags);
  // The result is the number of bytes copied, less than buflen when the list ends first.
  while (offset < buflen && sg_miter_next(&miter)) {
    size_t len = min(miter.length, buflen - offset);
    if (to_buffer)
      memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
    else
      memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
    offset += len;
  }
  sg_miter_stop(&miter);
  local_irq_restore(flags);
  return offset;
}

size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

// The p variants start skip bytes into the list; the plain ones start at its beginning.
size_t sg_pcopy_from_buffer(scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, loff_t skip) {
  return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, loff_t skip) {
  return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

}  // namespace varnu
