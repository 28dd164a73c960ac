// Readahead: file pages read into the page cache before they are asked
// for, in windows that grow while a file is read sequentially; the forced
// readahead of the file-advice paths and of the readahead system call, and
// the list filler that readpages implementations use.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/swap.h>

namespace varnu {

namespace {

// Read congestion: the device's callback asked about synchronous (read)
// congestion, else bit 1 of its root writeback state's congestion word.
constexpr int WB_SYNC_CONGESTED = 1;

bool bdi_read_congested(backing_dev_info *bdi) {
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, 1 << WB_SYNC_CONGESTED) != 0;
  return (READ_ONCE(bdi->wb_congested) >> WB_SYNC_CONGESTED) & 1;
}

// Readahead must not push the system into reclaim storms or warnings.
gfp_t readahead_gfp_mask(address_space *mapping) {
  return mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NOWARN | __GFP_NORETRY;
}

// The page at the tail of a list of pages (the lowest offset of a
// readahead batch).
page *lru_to_page(list_link *head) { return list_last_entry(head, page, lru); }

unsigned long roundup_pow_of_two(unsigned long n) {
  unsigned long p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The first window for a request of `size` pages.
unsigned long get_init_ra_size(unsigned long size, unsigned long max) {
  unsigned long newsize = roundup_pow_of_two(size);
  if (newsize <= max / 32)
    newsize *= 4;
  else if (newsize <= max / 4)
    newsize *= 2;
  else
    newsize = max;
  return newsize;
}

// The window after one of `cur` pages: ramp up fast while small.
unsigned long get_next_ra_size(unsigned long cur, unsigned long max) {
  unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
  return newsize < max ? newsize : max;
}

// Drops a page of a filler's list that never made it into the cache; its
// private data is released through the target mapping first.
void read_cache_pages_invalidate_page(address_space *mapping, page *pg) {
  if (page_has_private(pg)) {
    // Not yet visible: nobody else can hold its lock.
    if (!trylock_page(pg)) BUG();
    pg->mapping = mapping;
    do_invalidatepage(pg, 0, PAGE_SIZE);
    pg->mapping = nullptr;
    unlock_page(pg);
  }
  put_page(pg);
}

void read_cache_pages_invalidate_pages(address_space *mapping, list_link *pages) {
  while (!list_empty(pages)) {
    page *victim = lru_to_page(pages);
    list_del(&victim->lru);
    read_cache_pages_invalidate_page(mapping, victim);
  }
}

// Reads a batch of new pages: through readpages when the filesystem has
// it, else one readpage per page in increasing offset order.  Errors are
// left to the reader, which reads the page again.
void read_pages(address_space *mapping, file *filp, list_link *pages, unsigned nr_pages, gfp_t gfp) {
  // PLACEHOLDER: a block plug (the block layer's blk_start_plug and
  // blk_finish_plug) belongs around this batch; the block layer is not
  // built, so the batch is submitted unplugged.
  if (mapping->a_ops->readpages) {
    mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
    // Whatever the filesystem did not consume.
    put_pages_list(pages);
    return;
  }
  for (unsigned i = 0; i < nr_pages; i++) {
    page *pg = lru_to_page(pages);
    list_del(&pg->lru);
    if (!add_to_page_cache_lru(pg, mapping, pg->index, gfp)) mapping->a_ops->readpage(filp, pg);
    put_page(pg);
  }
}

}  // namespace

backing_dev_info *mapping_bdi(address_space *mapping) {
  inode *host = mapping ? mapping->host : nullptr;
  if (host && host->i_sb && host->i_sb->s_bdi) return host->i_sb->s_bdi;
  return &noop_backing_dev_info;
}

void file_ra_state_init(file_ra_state *ra, address_space *mapping) {
  ra->ra_pages = static_cast<u32>(mapping_bdi(mapping)->ra_pages);
  ra->prev_pos = -1;
}

int read_cache_pages(address_space *mapping, list_link *pages, int (*filler)(void *, page *), void *data) {
  int ret = 0;
  while (!list_empty(pages)) {
    page *pg = lru_to_page(pages);
    list_del(&pg->lru);
    if (add_to_page_cache_lru(pg, mapping, pg->index, readahead_gfp_mask(mapping))) {
      read_cache_pages_invalidate_page(mapping, pg);
      continue;
    }
    // The cache holds the page now.
    put_page(pg);
    ret = filler(data, pg);
    if (unlikely(ret)) {
      read_cache_pages_invalidate_pages(mapping, pages);
      break;
    }
  }
  return ret;
}

int __do_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset, unsigned long nr_to_read,
                              unsigned long lookahead_size) {
  inode *host = mapping->host;
  loff_t isize = host ? i_size_read(host) : 0;
  if (isize == 0) return 0;
  unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
  gfp_t gfp = readahead_gfp_mask(mapping);
  list_link page_pool;
  list_init(&page_pool);
  int ret = 0;

  for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
    unsigned long page_offset = offset + page_idx;
    if (page_offset > end_index) break;
    rcu_read_lock();
    void *entry = radix_tree_lookup(&mapping->page_tree, page_offset);
    rcu_read_unlock();
    if (entry && !radix_tree_exceptional_entry(entry)) continue;
    page *pg = alloc_pages(gfp, 0);
    if (!pg) break;
    pg->index = page_offset;
    list_add(&pg->lru, &page_pool);
    if (page_idx == nr_to_read - lookahead_size) SetPageReadahead(pg);
    ret++;
  }
  if (ret) read_pages(mapping, filp, &page_pool, static_cast<unsigned>(ret), gfp);
  BUG_ON(!list_empty(&page_pool));
  return ret;
}

int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset, unsigned long nr_to_read) {
  if (unlikely(!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages))) return -EINVAL;
  backing_dev_info *bdi = mapping_bdi(mapping);
  unsigned long ra_pages = filp ? filp->f_ra.ra_pages : 0;
  unsigned long cap = bdi->io_pages > ra_pages ? bdi->io_pages : ra_pages;
  if (nr_to_read > cap) nr_to_read = cap;
  while (nr_to_read) {
    unsigned long chunk = nr_to_read < FORCED_RA_CHUNK ? nr_to_read : FORCED_RA_CHUNK;
    __do_page_cache_readahead(mapping, filp, offset, chunk, 0);
    offset += chunk;
    nr_to_read -= chunk;
  }
  return 0;
}

unsigned long ondemand_readahead(address_space *mapping, file_ra_state *ra, file *filp, bool hit_readahead_marker,
                                 unsigned long offset, unsigned long req_size) {
  backing_dev_info *bdi = mapping_bdi(mapping);
  unsigned long max_pages = ra->ra_pages;
  // A large request on a device that likes large I/O may exceed the file's
  // window, up to the device's optimal size.
  if (req_size > max_pages && bdi->io_pages > max_pages)
    max_pages = req_size < bdi->io_pages ? req_size : bdi->io_pages;

  unsigned long prev_offset;
  if (!offset) goto initial_readahead;

  // The marked page or the page just after the window: the stream goes on.
  if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
    ra->start += ra->size;
    ra->size = static_cast<u32>(get_next_ra_size(ra->size, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }

  // A marker hit without matching state (interleaved readers): rebuild the
  // window from what is cached after the offset.
  if (hit_readahead_marker) {
    unsigned long start = page_cache_next_hole(mapping, offset + 1, max_pages);
    if (!start || start - offset > max_pages) return 0;
    ra->start = static_cast<u32>(start);
    ra->size = static_cast<u32>(start - offset);
    ra->size = static_cast<u32>(get_next_ra_size(ra->size + req_size, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }

  // An oversized read.
  if (req_size > max_pages) goto initial_readahead;

  // A sequential cache miss, or a re-read of the page the last read ended
  // in.
  prev_offset = static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT);
  if (offset - prev_offset <= 1UL) goto initial_readahead;

  // Context readahead: the pages cached just before the offset tell how
  // long this stream has been going.
  {
    unsigned long history = offset - page_cache_prev_hole(mapping, offset - 1, max_pages) - 1;
    if (history <= req_size) {
      // A random read: exactly what was asked, the state untouched.
      return static_cast<unsigned long>(__do_page_cache_readahead(mapping, filp, offset, req_size, 0));
    }
    // The stream started at the beginning of the file.
    if (history >= offset) history *= 2;
    ra->start = static_cast<u32>(offset);
    ra->size = static_cast<u32>(history + req_size < max_pages ? history + req_size : max_pages);
    ra->async_size = 1;
    goto readit;
  }

initial_readahead:
  ra->start = static_cast<u32>(offset);
  ra->size = static_cast<u32>(get_init_ra_size(req_size, max_pages));
  ra->async_size = ra->size > req_size ? static_cast<u32>(ra->size - req_size) : ra->size;

readit:
  // The read would hit its own mark at once: merge the next window now.
  if (offset == ra->start && ra->size == ra->async_size) {
    ra->async_size = static_cast<u32>(get_next_ra_size(ra->size, max_pages));
    ra->size += ra->async_size;
  }
  return static_cast<unsigned long>(
      __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size));
}

void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, unsigned long offset,
                               unsigned long req_size) {
  if (!ra->ra_pages) return;
  if (filp && (filp->f_mode & FMODE_RANDOM)) {
    force_page_cache_readahead(mapping, filp, offset, req_size);
    return;
  }
  ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *pg,
                                unsigned long offset, unsigned long req_size) {
  if (!ra->ra_pages) return;
  // Under writeback the bit is the reclaim mark, not ours.
  if (PageWriteback(pg)) return;
  ClearPageReadahead(pg);
  if (bdi_read_congested(mapping_bdi(mapping))) return;
  ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

extern "C" long SyS_readahead(int fd, loff_t offset, size_t count) {
  struct fd f = fdget(static_cast<unsigned>(fd));
  if (!f.file || !(f.file->f_mode & FMODE_READ)) {
    fdput(f);
    return -EBADF;
  }
  long ret = -EINVAL;
  address_space *mapping = f.file->f_mapping;
  if (mapping && mapping->a_ops) {
    // 64-bit arithmetic: an unaligned offset with count 0 still reads the
    // one page that holds it.
    loff_t start = offset >> PAGE_SHIFT;
    loff_t end = (offset + static_cast<loff_t>(count) - 1) >> PAGE_SHIFT;
    unsigned long len = static_cast<unsigned long>(end - start + 1);
    ret = force_page_cache_readahead(mapping, f.file, static_cast<unsigned long>(start), len);
  }
  fdput(f);
  return ret;
}
extern "C" long sys_readahead(int fd, loff_t offset, size_t count) { return SyS_readahead(fd, offset, count); }

}  // namespace varnu
