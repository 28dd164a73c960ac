// The page cache: the index of a mapping (page offset to page), its
// lookups, the page lock and the waits on page bits, I/O completion and the
// write-out-and-wait routines.
#pragma once

#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/radix-tree.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct mm_struct;
struct pagevec;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct backing_dev_info;
struct file_ra_state;

// Tags of the page-cache tree.
constexpr unsigned int PC_TAG_DIRTY = 0;
constexpr unsigned int PC_TAG_WRITEBACK = 1;
constexpr unsigned int PC_TAG_TOWRITE = 2;

// readpage's answer when the page was truncated and unlocked: look again.
constexpr int READPAGE_TRUNCATED = 0x80001;

// pagecache_get_page flags.
constexpr int PCG_ACCESSED = 0x01;
constexpr int PCG_LOCK = 0x02;
constexpr int PCG_CREATE = 0x04;
constexpr int PCG_WRITE = 0x08;
constexpr int PCG_NOFS = 0x10;
constexpr int PCG_NOWAIT = 0x20;

// Page offsets.
constexpr unsigned int PAGE_CACHE_SHIFT = PAGE_SHIFT;

// The readahead mark shares its bit with the reclaim mark: on a page under
// writeback the bit means "reclaim", otherwise "start the next window".
__always_inline bool PageReadahead(const page *p) { return PageReclaim(p); }
__always_inline void SetPageReadahead(page *p) { SetPageReclaim(p); }
__always_inline void ClearPageReadahead(page *p) { ClearPageReclaim(p); }
__always_inline bool TestClearPageReadahead(page *p) { return TestClearPageReclaim(p); }
// Private data of either kind (buffers, or the owner's second word).
__always_inline bool page_has_private(const page *p) { return PagePrivate(p) || PagePrivate2(p); }

// Whether the file has shared writable memory mappings.
__always_inline bool mapping_writably_mapped(const address_space *m) {
  return atomic_read(&m->i_mmap_writable) > 0;
}

__always_inline gfp_t mapping_gfp_mask(const address_space *mapping) { return mapping->gfp_mask; }
__always_inline gfp_t mapping_gfp_constraint(const address_space *mapping, gfp_t gfp) {
  return mapping->gfp_mask & gfp;
}
__always_inline void mapping_set_gfp_mask(address_space *m, gfp_t mask) { m->gfp_mask = mask; }
__always_inline void mapping_set_unevictable(address_space *m) { set_bit(AS_UNEVICTABLE, &m->flags); }
__always_inline void mapping_clear_unevictable(address_space *m) { clear_bit(AS_UNEVICTABLE, &m->flags); }
__always_inline bool mapping_unevictable(const address_space *m) {
  return m && test_bit(AS_UNEVICTABLE, &m->flags);
}
__always_inline void mapping_set_exiting(address_space *m) { set_bit(AS_EXITING, &m->flags); }
__always_inline bool mapping_exiting(const address_space *m) { return test_bit(AS_EXITING, &m->flags); }
__always_inline void mapping_set_no_writeback_tags(address_space *m) { set_bit(AS_NO_WRITEBACK_TAGS, &m->flags); }
__always_inline bool mapping_use_writeback_tags(const address_space *m) {
  return !test_bit(AS_NO_WRITEBACK_TAGS, &m->flags);
}
// Records an asynchronous write error in the mapping.
__always_inline void mapping_set_error(address_space *mapping, int error) {
  if (unlikely(error)) {
    if (error == -ENOSPC)
      set_bit(AS_ENOSPC, &mapping->flags);
    else
      set_bit(AS_EIO, &mapping->flags);
  }
}

// Whether a mapping is shmem or tmpfs (their slots hold swap entries).
bool shmem_mapping(address_space *mapping);
// PLACEHOLDER for the shmem issue's operations table, by which its
// mappings are recognised (unset: no mapping is shmem).
extern const address_space_operations *shmem_placeholder_aops;

// --- Page references ---------------------------------------------------------------

// A reference unless the page is being freed (count 0).
__always_inline bool page_cache_get_speculative(page *p) { return atomic_inc_not_zero(&p->_refcount); }

// --- Insertion and removal -------------------------------------------------------

int add_to_page_cache_locked(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask);
int add_to_page_cache_lru(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask);
__always_inline int add_to_page_cache(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  __SetPageLocked(p);
  int error = add_to_page_cache_locked(p, mapping, offset, gfp_mask);
  if (unlikely(error)) __ClearPageLocked(p);
  return error;
}
void __delete_from_page_cache(page *p, void *shadow);
void delete_from_page_cache(page *p);
int replace_page_cache_page(page *old, page *fresh, gfp_t gfp_mask);

// --- Lookups (each page returned with a reference) -------------------------------

void *find_get_entry(address_space *mapping, unsigned long offset);
void *find_lock_entry(address_space *mapping, unsigned long offset);
page *pagecache_get_page(address_space *mapping, unsigned long offset, int fgp_flags, gfp_t cache_gfp_mask);
__always_inline page *find_get_page(address_space *mapping, unsigned long offset) {
  return pagecache_get_page(mapping, offset, 0, 0);
}
__always_inline page *find_get_page_flags(address_space *mapping, unsigned long offset, int fgp_flags) {
  return pagecache_get_page(mapping, offset, fgp_flags, 0);
}
__always_inline page *find_lock_page(address_space *mapping, unsigned long offset) {
  return pagecache_get_page(mapping, offset, PCG_LOCK, 0);
}
__always_inline page *find_or_create_page(address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  return pagecache_get_page(mapping, offset, PCG_LOCK | PCG_ACCESSED | PCG_CREATE, gfp_mask);
}
unsigned find_get_entries(address_space *mapping, unsigned long start, unsigned nr_entries, page **entries,
                          unsigned long *indices);
unsigned find_get_pages(address_space *mapping, unsigned long start, unsigned nr_pages, page **pages);
unsigned find_get_pages_contig(address_space *mapping, unsigned long start, unsigned nr_pages, page **pages);
unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
                            page **pages);
unsigned find_get_entries_tag(address_space *mapping, unsigned long start, int tag, unsigned nr_entries,
                              page **entries, unsigned long *indices);
unsigned long page_cache_next_hole(address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(address_space *mapping, unsigned long index, unsigned long max_scan);

// --- Page lock and bit waits ------------------------------------------------------

// A waiter on one bit of one page.
struct page_waiter {
  page *pg;
  int bit_nr;
  wait_entry wait;
};

// What a wake-up looks for; page_match is set when some entry was for
// this page.
struct page_wake_key {
  page *pg;
  int bit_nr;
  int page_match;
};

void __lock_page(page *p);
int __lock_page_killable(page *p);
int __lock_page_or_retry(page *p, mm_struct *mm, unsigned int flags);
void unlock_page(page *p);

__always_inline bool trylock_page(page *p) {
  p = compound_head(p);
  return !test_and_set_bit_lock(PG_locked, &p->flags);
}
__always_inline void lock_page(page *p) {
  if (!trylock_page(p)) __lock_page(p);
}
__always_inline int lock_page_killable(page *p) {
  if (!trylock_page(p)) return __lock_page_killable(p);
  return 0;
}
__always_inline int lock_page_or_retry(page *p, mm_struct *mm, unsigned int flags) {
  return trylock_page(p) || __lock_page_or_retry(p, mm, flags);
}

void wait_on_page_bit(page *p, int bit_nr);
int wait_on_page_bit_killable(page *p, int bit_nr);
void wake_up_page_bit(page *p, int bit_nr);
void add_page_wait_queue(page *p, wait_entry *waiter);
__always_inline void wait_on_page_locked(page *p) {
  if (PageLocked(p)) wait_on_page_bit(compound_head(p), PG_locked);
}
__always_inline int wait_on_page_locked_killable(page *p) {
  if (!PageLocked(p)) return 0;
  return wait_on_page_bit_killable(compound_head(p), PG_locked);
}
__always_inline void wait_on_page_writeback(page *p) {
  if (PageWriteback(p)) wait_on_page_bit(p, PG_writeback);
}

// --- I/O completion ---------------------------------------------------------------

void end_page_writeback(page *p);
void page_endio(page *p, bool is_write, int err);

// --- Errors and write-out ---------------------------------------------------------

int filemap_check_errors(address_space *mapping);
int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(address_space *mapping);
int filemap_flush(address_space *mapping);
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(address_space *mapping);
void filemap_fdatawait_keep_errors(address_space *mapping);
int filemap_write_and_wait(address_space *mapping);
int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);
int try_to_release_page(page *p, gfp_t gfp_mask);
int pagecache_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata);
int pagecache_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                        void *fsdata);

void pagecache_init();

// --- Buffered read and file mappings ------------------------------------------

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter);
page *do_read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data,
                         gfp_t gfp);
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
__always_inline page *read_mapping_page(address_space *mapping, unsigned long index, file *data) {
  return read_cache_page(mapping, index, mapping->a_ops->readpage, data);
}
// The operations of file areas: fault, fault-around and make-writable.
struct vm_operations_struct;
struct fault_request;
extern const vm_operations_struct generic_file_vm_ops;
unsigned int filemap_fault(vm_area_struct *vma, fault_request *vmf);
void filemap_map_pages(fault_request *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
unsigned int filemap_page_mkwrite(vm_area_struct *vma, fault_request *vmf);
int generic_file_mmap(file *f, vm_area_struct *vma);
int generic_file_readonly_mmap(file *f, vm_area_struct *vma);

// --- Buffered and direct write ---------------------------------------------------

// write_begin flags: the source cannot fault part-way (a kernel or page
// buffer); no filesystem recursion in allocations.
constexpr unsigned AOP_FLAG_UNINTERRUPTIBLE = 0x1;
constexpr unsigned AOP_FLAG_NOFS = 0x4;

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from);
ssize_t generic_perform_write(file *f, iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from);
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from);
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags);

// --- Readahead -------------------------------------------------------------------------

// The largest chunk a forced readahead submits at once (2 MiB).
constexpr unsigned long FORCED_RA_CHUNK = 512;

void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp, unsigned long offset,
                               unsigned long req_size);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *pg,
                                unsigned long offset, unsigned long req_size);
unsigned long ondemand_readahead(address_space *mapping, file_ra_state *ra, file *filp, bool hit_readahead_marker,
                                 unsigned long offset, unsigned long req_size);
int __do_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset, unsigned long nr_to_read,
                              unsigned long lookahead_size);
int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset, unsigned long nr_to_read);
int read_cache_pages(address_space *mapping, list_link *pages, int (*filler)(void *, page *), void *data);
// The backing device of a mapping: the superblock's, or the no-op one for
// a mapping without host.
backing_dev_info *mapping_bdi(address_space *mapping);
extern "C" {
long SyS_readahead(int fd, loff_t offset, size_t count);
long sys_readahead(int fd, loff_t offset, size_t count);
}

// --- Truncation and invalidation -------------------------------------------------

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
void truncate_pagecache(inode *ino, loff_t newsize);
void truncate_setsize(inode *ino, loff_t newsize);
void truncate_pagecache_range(inode *ino, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode *ino, loff_t from, loff_t to);
int truncate_inode_page(address_space *mapping, page *pg);
int generic_error_remove_page(address_space *mapping, page *pg);
void do_invalidatepage(page *pg, unsigned offset, unsigned length);
int invalidate_inode_page(page *pg);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(address_space *mapping);

}  // namespace varnu
