// The I/O vector iterator: one cursor over the data of an I/O, whatever
// memory lies behind it: user buffers (iovec), kernel buffers (kvec),
// pages (biovec) or the buffers of a pipe being filled.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct page;
struct pipe_info;

// User and kernel vector segments (the same layout).
struct iovec {
  void __user *iov_base;
  size_t iov_len;
};
ASSERT_SIZE(iovec, 8);
ASSERT_OFFSET(iovec, iov_len, 4);

struct kvec {
  void *iov_base;
  size_t iov_len;
};
ASSERT_SIZE(kvec, 8);

struct biovec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};
ASSERT_SIZE(biovec, 12);

// Direction (bit 0) and kind.
enum : int {
  READ = 0,   // the iterator is the destination of the data
  WRITE = 1,  // the iterator is the source of the data
  ITER_IOVEC = 0,
  ITER_KVEC = 2,
  ITER_BVEC = 4,
  ITER_PIPE = 8,
};

// One I/O moves at most this much: the largest multiple of the page size
// not above the largest signed 32-bit value.
constexpr size_t MAX_RW_COUNT = 0x7FFFF000;
// Segments of a user vector, and how many callers keep on their stack.
constexpr unsigned long UIO_MAXIOV = 1024;
constexpr unsigned long UIO_FASTIOV = 8;

struct iov_iter {
  int type;
  size_t iov_offset;  // bytes of the current segment used; for a pipe, the offset in the current page
  size_t count;       // bytes left
  union {
    const iovec *iov;
    const struct kvec *kvec;
    const biovec *bvec;
    pipe_info *pipe;
  };
  union {
    unsigned long nr_segs;  // segments left, the current one included
    struct {
      int idx;        // pipe: the current slot
      int start_idx;  // pipe: the slot the iterator started at
    };
  };
};
ASSERT_SIZE(iov_iter, 24);

__always_inline bool iter_is_iovec(const iov_iter *i) { return !(i->type & (ITER_BVEC | ITER_KVEC | ITER_PIPE)); }
__always_inline int iov_iter_type(const iov_iter *i) { return i->type & ~(READ | WRITE); }
__always_inline int iov_iter_rw(const iov_iter *i) { return i->type & (READ | WRITE); }
__always_inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

// --- Set-up ----------------------------------------------------------------------

void iov_iter_init(iov_iter *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter *i, int direction, const biovec *bvec, unsigned long nr_segs, size_t count);
void iov_iter_pipe(iov_iter *i, int direction, pipe_info *pipe, size_t count);
// Copies and checks a user vector (the first fast_segs segments in the
// caller's *iov) and sets up the iterator over it.  On success *iov is
// NULL, or the allocated array the caller frees; on error *iov is NULL.
int import_iovec(int type, const iovec __user *uvector, unsigned nr_segs, unsigned fast_segs, iovec **iov,
                 iov_iter *i);
int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i);
// The copy's own copy of the remaining segments, or NULL.
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags);

// The check of a user vector (fs/read_write.cc): at most 1024 segments,
// non-negative lengths, nameable buffers (type -1 checks the vector only),
// the total cut at MAX_RW_COUNT.  Returns the total length or an error;
// *ret_pointer is always the array used (fast or allocated).
ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec *fast_pointer, iovec **ret_pointer);

// --- Copying and moving (each advances by what it processed) ---------------------

size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i);
bool copy_from_iter_full(void *addr, size_t bytes, iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
bool copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, iov_iter *i, unsigned long offset, size_t bytes);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
void iov_iter_advance(iov_iter *i, size_t bytes);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i);

// --- Queries and pages ------------------------------------------------------------

size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages(iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
int iov_iter_fault_in_readable(iov_iter *i, size_t bytes);

}  // namespace varnu
