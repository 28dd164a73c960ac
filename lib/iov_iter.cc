// The I/O vector iterator.
//
// Every operation on the array kinds (iovec, kvec, biovec) visits the data
// through one walk, specialised per kind at compile time: the first piece
// is the current segment from the offset, then whole segments, zero-length
// ones skipped; a user step reports the bytes it could not handle, which
// ends the walk.  Pipes have their own algorithms below.
#include <mips/barrier.h>
#include <varnu/bug.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/page_placeholder.h>
#include <varnu/pipe_placeholder.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// --- Temporary page mappings ------------------------------------------------------
// Every page has a permanent kernel address; a temporary mapping only
// keeps page faults off while it is held.

void *kmap_atomic(page *p) {
  // Page faults stay disabled until the matching kunmap_atomic; the address handed back is the
  // page's permanent one, so callers add their own offset to it.
  pagefault_disable();
  return page_address(p);
}

// The address argument is not used: only the fault state set by kmap_atomic is restored, so each
// call must pair with exactly one kmap_atomic.
void kunmap_atomic(void *) { pagefault_enable(); }

// The caller keeps offset + len inside the page; no bound is checked here.
void memcpy_to_page(page *p, size_t offset, const void *from, size_t len) {
  char *to = static_cast<char *>(kmap_atomic(p));
  memcpy(to + offset, from, len);
  kunmap_atomic(to);
}

void memcpy_from_page(void *to, page *p, size_t offset, size_t len) {
  char *from = static_cast<char *>(kmap_atomic(p));
  memcpy(to, from + offset, len);
  kunmap_atomic(from);
}

void memzero_page(page *p, size_t offset, size_t len) {
  char *addr = static_cast<char *>(kmap_atomic(p));
  memset(addr + offset, 0, len);
  kunmap_atomic(addr);
}

// --- The segment walk ---------------------------------------------------------------

size_t seg_len(const iovec &s) { return s.iov_len; }
size_t seg_len(const kvec &s) { return s.iov_len; }
size_t seg_len(const biovec &s) { return s.bv_len; }

// Prints once for the whole system: the static flag stays set after the first overrun, so later
// overruns return at once without a warning.
void warn_bvec_overrun() {
  static bool warned;
  if (warned) return;
  warned = true;
  printk(KERN_WARNING "Attempted to advance past end of bvec iter\n");
  WARN_ON(true);
}

// Visits the first n bytes (n <= count): visit(segment, offset in it,
// length, offset in the transfer) returns the bytes it could not handle.
// Returns the bytes handled; with advance the iterator moves past them.
template <typename Seg, typename Visit>
size_t walk(iov_iter *i, const Seg *&segp, size_t n, bool advance, Visit &&visit) {
  // Example: segments of 4, 0 and 6 bytes, iov_offset 2, n 5: the first piece is 2 bytes of
  // segment 0, the empty segment is skipped, then 3 bytes of segment 2; an advancing walk leaves
  // the iterator on segment 2 at offset 3 with nr_segs 1 and count less 5.
  const Seg *seg = segp;
  unsigned long segs_left = i->nr_segs;
  size_t skip = i->iov_offset;
  size_t done = 0;
  while (done < n) {
    if (unlikely(!segs_left)) {
      // The count promised more than the segments hold.
      if constexpr (sizeof(Seg) == sizeof(biovec)) warn_bvec_overrun();
      break;
    }
    // The current segment's offset never exceeds its length, so this is the part of it still
    // unvisited, cut to what the transfer still needs; zero for an empty segment.
    size_t len = min(n - done, seg_len(*seg) - skip);
    if (len) {
      // Whatever the step did handle is counted even when it stops short, so done and skip always
      // describe the bytes really moved.
      size_t left = visit(*seg, skip, len, done);
      skip += len - left;
      done += len - left;
      // A short visit ends the walk with skip at the first byte not handled, so an advancing walk
      // leaves the iterator exactly there.
      if (left) break;
    }
    // Stepping on only while bytes remain keeps seg on the segment the last byte came from, and
    // never steps past the final segment when the transfer ends inside it.
    if (done < n) {
      seg++;
      segs_left--;
      skip = 0;
    }
  }
  // Without advance, the walk only reads: the segment pointer, offset and count are left as they
  // were.
  if (advance) {
    // When the walk stopped exactly at the end of a segment, the iterator moves to the next one,
    // so a finished segment is never left current.
    if (segs_left && skip == seg_len(*seg)) {
      seg++;
      segs_left--;
      skip = 0;
    }
    segp = seg;
    i->nr_segs = segs_left;
    i->iov_offset = skip;
    i->count -= done;
  }
  return done;
}

// One walk over any array kind: user(base, len, off), kern(base, len, off)
// and pages(page, offset, len, off) each return the bytes not handled.
template <typename User, typename Kern, typename Pages>
size_t iterate(iov_iter *i, size_t n, bool advance, User &&user, Kern &&kern, Pages &&pages) {
  // Callers branch off pipe iterators before this; any type without the BVEC or KVEC bit is walked
  // as user iovecs.
  if (i->type & ITER_BVEC) {
    return walk(i, i->bvec, n, advance, [&](const biovec &s, size_t skip, size_t len, size_t off) {
      // The page offset passed on is the segment's own offset in the page plus the bytes already
      // used of it.
      return pages(s.bv_page, s.bv_offset + skip, len, off);
    });
  }
  if (i->type & ITER_KVEC) {
    return walk(i, i->kvec, n, advance, [&](const kvec &s, size_t skip, size_t len, size_t off) {
      return kern(static_cast<char *>(s.iov_base) + skip, len, off);
    });
  }
  return walk(i, i->iov, n, advance, [&](const iovec &s, size_t skip, size_t len, size_t off) {
    return user(static_cast<char __user *>(s.iov_base) + skip, len, off);
  });
}

bool is_pipe(const iov_iter *i) { return i->type & ITER_PIPE; }

// --- Pipes ------------------------------------------------------------------------------

unsigned int next_idx(unsigned int idx, const pipe_info *pipe) { return (idx + 1) & (pipe->buffers - 1); }

// Only slots whose ops are default_pipe_buf_ops hold pages that push_pipe allocated; slots added
// by copy_page_to_iter_pipe carry page_cache_pipe_buf_ops and are never written into.
bool allocated(const pipe_buffer *buf) { return buf->ops == &default_pipe_buf_ops; }

// The iterator's position must be where the pipe's data ends.
bool sanity(const iov_iter *i) {
  // Example with 16 buffers, curbuf 14 and nrbufs 3 (slots 14, 15, 0): next is 17, so with an
  // offset idx must be 0, the last occupied slot, and without one it must be 1, the first free
  // slot.
  pipe_info *pipe = i->pipe;
  unsigned int idx = i->idx;
  unsigned int next = pipe->curbuf + pipe->nrbufs;
  // A nonzero offset means the iterator is partway through an occupied slot; zero means it sits at
  // the start of a free one.
  if (i->iov_offset) {
    const pipe_buffer *p;
    if (unlikely(!pipe->nrbufs)) goto bad;  // the pipe is empty
    p = &pipe->bufs[idx];
    if (unlikely(idx != ((next - 1) & (pipe->buffers - 1)))) goto bad;  // not the last occupied slot
    if (unlikely(p->offset + p->len != i->iov_offset)) goto bad;          // not where its data ends
  } else {
    if (idx != (next & (pipe->buffers - 1))) goto bad;  // not the first free slot
  }
  return true;
bad:
  // The dump lists the iterator position, the ring geometry and every slot before the warning.
  printk(KERN_ERR "idx = %d, offset = %zd\n", i->idx, i->iov_offset);
  printk(KERN_ERR "curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs, pipe->buffers);
  for (unsigned int k = 0; k < pipe->buffers; k++)
    printk(KERN_ERR "[%p %p %d %d]\n", pipe->bufs[k].ops, pipe->bufs[k].page, pipe->bufs[k].offset,
           pipe->bufs[k].len);
  WARN_ON(true);
  return false;
}

// Where new data goes: the current slot and offset, or the next slot when
// the current one is full or not ours to fill.
void data_start(const iov_iter *i, unsigned int *idxp, size_t *offp) {
  // Returns through the pointers only; the iterator itself is not changed.
  size_t off = i->iov_offset;
  unsigned int idx = i->idx;
  // An offset of PAGE_SIZE means the slot's page is full; a slot not allocated here holds a page
  // that is not ours to append to; in both cases new data starts at offset 0 of the next slot.
  if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
    idx = next_idx(idx, i->pipe);
    off = 0;
  }
  *idxp = idx;
  *offp = off;
}

// Makes room for up to size bytes (at most count): the rest of the current
// allocated slot, then new pages in free slots.  Returns the bytes room was
// made for and where the first of them goes.
size_t push_pipe(iov_iter *i, size_t size, unsigned int *idxp, size_t *offp) {
  // Example with 4096-byte pages, offset 1000 and size 5000: the current slot takes 3096 bytes and
  // becomes full, left drops to 1904, and one new page holds those; 5000 is returned.
  pipe_info *pipe = i->pipe;
  if (size > i->count) size = i->count;
  if (!size) return 0;
  ssize_t left = static_cast<ssize_t>(size);
  unsigned int idx;
  size_t off;
  data_start(i, &idx, &off);
  *idxp = idx;
  *offp = off;
  // A nonzero offset here means the current slot is allocated and has room, as data_start has
  // already moved past any other.
  if (off) {
    left -= static_cast<ssize_t>(PAGE_SIZE - off);
    if (left <= 0) {
      // All the data fits in the current slot: only its length grows.
      pipe->bufs[idx].len += static_cast<unsigned int>(size);
      return size;
    }
    pipe->bufs[idx].len = PAGE_SIZE;
    idx = next_idx(idx, pipe);
  }
  // The ring is full once idx comes round to curbuf with slots occupied; an empty pipe also has
  // idx at curbuf, yet all its slots are free.
  while (idx != pipe->curbuf || !pipe->nrbufs) {
    page *p = alloc_page(GFP_USER);
    if (!p) break;
    pipe->nrbufs++;
    pipe->bufs[idx].ops = &default_pipe_buf_ops;
    pipe->bufs[idx].page = p;
    pipe->bufs[idx].offset = 0;
    // The last page needed is given only the remaining length, so its slot length matches the data
    // placed.
    if (left <= static_cast<ssize_t>(PAGE_SIZE)) {
      pipe->bufs[idx].len = static_cast<unsigned int>(left);
      return size;
    }
    pipe->bufs[idx].len = PAGE_SIZE;
    left -= PAGE_SIZE;
    idx = next_idx(idx, pipe);
  }
  // Ring full or page allocation failed: only the bytes room was made for are reported, and the
  // caller fills just those.
  return size - static_cast<size_t>(left);
}

// Copies (or clears, with addr NULL) into the pipe.
size_t fill_pipe(const void *addr, size_t bytes, iov_iter *i) {
  pipe_info *pipe = i->pipe;
  // A position that does not match the pipe's data end copies nothing and changes nothing.
  if (!sanity(i)) return 0;
  unsigned int idx;
  size_t off;
  size_t n = push_pipe(i, bytes, &idx, &off);
  bytes = n;
  const char *from = static_cast<const char *>(addr);
  // The first chunk goes at the start offset, every later one at offset 0 of the next slot, each
  // at most up to the page end.
  for (; n; idx = next_idx(idx, pipe), off = 0) {
    size_t chunk = min<size_t>(n, PAGE_SIZE - off);
    if (from) {
      memcpy_to_page(pipe->bufs[idx].page, off, from, chunk);
      from += chunk;
    } else {
      memzero_page(pipe->bufs[idx].page, off, chunk);
    }
    // After each chunk the iterator sits at the end of the data just written, which is the
    // position sanity expects on the next call.
    i->idx = static_cast<int>(idx);
    i->iov_offset = off + chunk;
    n -= chunk;
  }
  // The count drops by the bytes actually placed, which may be fewer than asked when the ring
  // filled up.
  i->count -= bytes;
  return bytes;
}

// The page is not copied: a pipe slot takes a reference on it and records the offset and length of
// the data.
size_t copy_page_to_iter_pipe(page *p, size_t offset, size_t bytes, iov_iter *i) {
  pipe_info *pipe = i->pipe;
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  if (!sanity(i)) return 0;

  size_t off = i->iov_offset;
  unsigned int idx = i->idx;
  pipe_buffer *buf = &pipe->bufs[idx];
  if (off) {
    // The same page continuing exactly where the slot's data ends: nothing new is referenced.
    if (offset == off && buf->page == p) {
      // Contiguous with the current slot's data: it just grows.
      buf->len += static_cast<unsigned int>(bytes);
      i->iov_offset += bytes;
      i->count -= bytes;
      return bytes;
    }
    // Otherwise the page goes into the slot after the current one.
    idx = next_idx(idx, pipe);
    buf = &pipe->bufs[idx];
  }
  if (idx == pipe->curbuf && pipe->nrbufs) return 0;  // the ring is full
  pipe->nrbufs++;
  buf->ops = &page_cache_pipe_buf_ops;
  // The slot holds its own reference, released when the slot is released.
  get_page(p);
  buf->page = p;
  buf->offset = static_cast<unsigned int>(offset);
  buf->len = static_cast<unsigned int>(bytes);
  // The offset records the end of the data in the page, which sanity later compares with offset +
  // len of the slot.
  i->iov_offset = offset + bytes;
  i->idx = static_cast<int>(idx);
  i->count -= bytes;
  return bytes;
}

// Releases every occupied slot after the iterator's position (the current
// slot is cut to the position and kept).
void pipe_truncate(iov_iter *i) {
  // Nothing is occupied, so there is nothing to release.
  pipe_info *pipe = i->pipe;
  if (!pipe->nrbufs) return;
  size_t off = i->iov_offset;
  unsigned int idx = i->idx;
  // Slots from curbuf up to, not including, idx stay occupied. Example with 16 buffers, curbuf 14,
  // idx 1 and an offset: 3 slots (14, 15, 0), then the current one makes 4, and slots from 2 on
  // are released.
  unsigned int nrbufs = (idx - pipe->curbuf) & (pipe->buffers - 1);
  if (off) {
    // The current slot's length is cut so its data ends at the iterator's offset.
    pipe->bufs[idx].len = static_cast<unsigned int>(off - pipe->bufs[idx].offset);
    idx = next_idx(idx, pipe);
    nrbufs++;
  }
  // Releases occupied slots in ring order, starting just after the kept ones, until nrbufs falls
  // to the kept count.
  while (pipe->nrbufs > nrbufs) {
    pipe_buf_release(pipe, &pipe->bufs[idx]);
    idx = next_idx(idx, pipe);
    pipe->nrbufs--;
  }
}

// Moves forward through the data already in the pipe, then releases everything past the new
// position.
void pipe_advance(iov_iter *i, size_t size) {
  pipe_info *pipe = i->pipe;
  if (unlikely(i->count < size)) size = i->count;
  if (size && pipe->nrbufs) {
    unsigned int idx = i->idx;
    size_t left = size;
    // Relative to the start of the current slot's data.
    if (i->iov_offset) left += i->iov_offset - pipe->bufs[idx].offset;
    // Never past the last occupied slot.
    unsigned int last = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
    pipe_buffer *buf = &pipe->bufs[idx];
    while (left > buf->len && idx != last) {
      left -= buf->len;
      idx = next_idx(idx, pipe);
      buf = &pipe->bufs[idx];
    }
    // Past the end of the last occupied slot's data the position stops at its end.
    if (left > buf->len) left = buf->len;
    i->idx = static_cast<int>(idx);
    i->iov_offset = buf->offset + left;
  }
  i->count -= size;
  // Slots after the new position are dropped, so the iterator is again at the pipe's data end.
  pipe_truncate(i);
}

// Slots from the data start to the end of the free space.
unsigned int pipe_space_slots(const pipe_info *pipe, unsigned int idx) {
  // Example with 16 buffers, curbuf 14 and idx 1: 13 slots (1 to 13); with idx equal to curbuf, as
  // in an empty pipe, all 16.
  return ((pipe->curbuf - idx - 1) & (pipe->buffers - 1)) + 1;
}

// Makes room with push_pipe, which also sets the real first slot and the start offset, then takes
// a reference on each page that the room covers.
ssize_t pipe_fill_pages(iov_iter *i, size_t maxsize, page **pages, unsigned int idx, size_t *start) {
  pipe_info *pipe = i->pipe;
  ssize_t n = static_cast<ssize_t>(push_pipe(i, maxsize, &idx, start));
  if (!n) return -EFAULT;
  ssize_t pushed = n;
  // Counting from the start of the first page: start 1000 and 5000 bytes pushed make 6000, so two
  // pages are referenced.
  n += static_cast<ssize_t>(*start);
  while (n > 0) {
    get_page(*pages++ = pipe->bufs[idx].page);
    idx = next_idx(idx, pipe);
    n -= PAGE_SIZE;
  }
  return pushed;
}

// The pointer array for n pages: kmalloc, else vmalloc.
page **get_pages_array(size_t n) {
  // A count whose byte size would overflow gets no array.
  if (n > static_cast<size_t>(-1) / sizeof(page *)) return nullptr;
  page **p = static_cast<page **>(kmalloc(n * sizeof(page *), GFP_KERNEL));
  // Either allocation is released with kvfree, which callers use for arrays from here.
  if (!p) p = static_cast<page **>(vmalloc(n * sizeof(page *)));
  return p;
}

// --- User copies with the range check --------------------------------------------------

size_t user_copy_in(void *to, const char __user *from, size_t len) { return copy_from_user(to, from, len); }
size_t user_copy_out(char __user *to, const void *from, size_t len) { return copy_to_user(to, from, len); }

// Touches one byte in every page of the range (and the last byte when it
// lies in a further page) with a fault-tolerant read.
int fault_in_pages_readable(const char __user *uaddr, size_t size) {
  // Example with 4 KiB pages: address 0x1ff0 and size 0x20 end at 0x200f; the first read is at
  // 0x1ff0, the loop stops because the rest is under a page, and the end lies in a further page,
  // so it is read too.
  if (!size) return 0;
  unsigned long a = reinterpret_cast<unsigned long>(uaddr);
  unsigned long end = a + size - 1;
  // A range that wraps past the top of the address space fails before any read.
  if (unlikely(end < a)) return -EFAULT;  // wraps the address space
  [[maybe_unused]] char c;  // the byte read only proves the page is there
  for (;;) {
    if (unlikely(get_user(c, reinterpret_cast<const char __user *>(a)) != 0)) return -EFAULT;
    if (end - a < PAGE_SIZE) break;
    a += PAGE_SIZE;
  }
  // Returns get_user's result for the last byte: zero when it is readable, its error otherwise.
  if ((a & PAGE_MASK) != (end & PAGE_MASK)) return get_user(c, reinterpret_cast<const char __user *>(end));
  return 0;
}

}  // namespace

// --- Set-up ----------------------------------------------------------------------------

void iov_iter_init(iov_iter *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count) {
  // Any other type bits the caller passed are dropped; the kind is chosen below.
  direction &= READ | WRITE;
  // A thread allowed kernel addresses hands kernel buffers in user vectors.
  if (current_thread_info()->access_limit == KERNEL_ACCESS_LIMIT) {
    i->type = direction | ITER_KVEC;
    i->kvec = reinterpret_cast<const kvec *>(iov);
  } else {
    i->type = direction;
    i->iov = iov;
  }
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_kvec(iov_iter *i, int direction, const kvec *kv, unsigned long nr_segs, size_t count) {
  // Direction is stored as the whole type, so it must already carry the KVEC bit.
  BUG_ON(!(direction & ITER_KVEC));
  i->type = direction;
  i->kvec = kv;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_bvec(iov_iter *i, int direction, const biovec *bvec, unsigned long nr_segs, size_t count) {
  BUG_ON(!(direction & ITER_BVEC));
  i->type = direction;
  i->bvec = bvec;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_pipe(iov_iter *i, int direction, pipe_info *pipe, size_t count) {
  BUG_ON(direction != ITER_PIPE);
  // A full pipe leaves no slot for the iterator to start in, hence the warning.
  WARN_ON(pipe->nrbufs == pipe->buffers);
  i->type = direction;
  i->pipe = pipe;
  // The iterator starts on the first free slot after the occupied ones, at offset 0; start_idx
  // keeps that slot.
  i->idx = static_cast<int>((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
  i->start_idx = i->idx;
  i->iov_offset = 0;
  i->count = count;
}

int import_iovec(int type, const iovec __user *uvector, unsigned nr_segs, unsigned fast_segs, iovec **iov,
                 iov_iter *i) {
  iovec *p;
  // The segments are read into the caller's fast array when they fit there, else into a new one
  // returned in p; n is their total length or a negative error.
  ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
  if (n < 0) {
    // On failure a new array is freed here and the caller gets nullptr, with nothing to free.
    if (p != *iov) kfree(p);
    *iov = nullptr;
    return static_cast<int>(n);
  }
  iov_iter_init(i, type, p, nr_segs, static_cast<size_t>(n));
  *iov = p == *iov ? nullptr : p;
  return 0;
}

int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i) {
  // Clamped before the access check, so only the bytes that will really be used are checked.
  if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
  if (unlikely(!access_ok(buf, len))) return -EFAULT;
  iov->iov_base = buf;
  iov->iov_len = len;
  iov_iter_init(i, type, iov, 1, len);
  return 0;
}

// The new iterator shares the state of the old one but owns a copy of the segments still left,
// which the caller frees with the returned pointer; nullptr for a pipe or a failed allocation.
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags) {
  *new_iter = *old;
  if (unlikely(is_pipe(new_iter))) {
    WARN_ON(true);
    return nullptr;
  }
  if (new_iter->type & ITER_BVEC)
    return new_iter->bvec =
               static_cast<const biovec *>(kmemdup(new_iter->bvec, new_iter->nr_segs * sizeof(biovec), flags));
  // iovec and kvec share the layout.
  return new_iter->iov = static_cast<const iovec *>(kmemdup(new_iter->iov, new_iter->nr_segs * sizeof(iovec), flags));
}

// --- Copying and moving ---------------------------------------------------------------------

size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i) {
  // The pipe path clamps to the count itself, in push_pipe.
  if (unlikely(is_pipe(i))) return fill_pipe(addr, bytes, i);
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  const char *from = static_cast<const char *>(addr);
  // Copies and advances; only the user step can stop short, by reporting bytes it could not write.
  return iterate(
      i, bytes, true, [&](char __user *base, size_t len, size_t off) { return user_copy_out(base, from + off, len); },
      [&](char *base, size_t len, size_t off) {
        memcpy(base, from + off, len);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        memcpy_to_page(p, offset, from + off, len);
        return size_t(0);
      });
}

size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return 0;
  }
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  char *to = static_cast<char *>(addr);
  // The kernel and page steps always copy everything, so a short result comes only from a faulting
  // user segment.
  return iterate(
      i, bytes, true, [&](char __user *base, size_t len, size_t off) { return user_copy_in(to + off, base, len); },
      [&](char *base, size_t len, size_t off) {
        memcpy(to + off, base, len);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        memcpy_from_page(to + off, p, offset, len);
        return size_t(0);
      });
}

// All or nothing: a count too small fails up front instead of being clamped, and a walk that stops
// short leaves the iterator where it was, though the destination may already be partly written.
bool copy_from_iter_full(void *addr, size_t bytes, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return false;
  }
  if (unlikely(bytes > i->count)) return false;
  if (unlikely(!bytes)) return true;
  char *to = static_cast<char *>(addr);
  size_t done = iterate(
      i, bytes, false, [&](char __user *base, size_t len, size_t off) { return user_copy_in(to + off, base, len); },
      [&](char *base, size_t len, size_t off) {
        memcpy(to + off, base, len);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        memcpy_from_page(to + off, p, offset, len);
        return size_t(0);
      });
  // Only a complete copy moves the iterator, by a second, non-copying walk.
  if (done != bytes) return false;
  iov_iter_advance(i, bytes);
  return true;
}

// The processor has no cache-bypassing copy: these are the ordinary ones.
size_t copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i) { return copy_from_iter(addr, bytes, i); }

bool copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i) {
  return copy_from_iter_full(addr, bytes, i);
}

// The iterator is not advanced: the caller moves it by the returned count afterwards.
size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset, size_t bytes) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return 0;
  }
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  // Faults stay disabled for the whole walk, which is why user pieces use the in-atomic copy and
  // may come up short instead of faulting pages in.
  char *kaddr = static_cast<char *>(kmap_atomic(p));
  char *to = kaddr + offset;
  size_t done = iterate(
      i, bytes, false,
      [&](char __user *base, size_t len, size_t off) {
        // Page faults are off: a page that is not present makes it short.
        return access_ok(base, len) ? __copy_from_user_inatomic(to + off, base, len) : len;
      },
      [&](char *base, size_t len, size_t off) {
        memcpy(to + off, base, len);
        return size_t(0);
      },
      [&](page *src, size_t soff, size_t len, size_t off) {
        memcpy_from_page(to + off, src, soff, len);
        return size_t(0);
      });
  // The destination page mapping is released only after every piece was copied.
  kunmap_atomic(kaddr);
  return done;
}

// For kernel and page segments the source page is held under kmap_atomic across the copy.
size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i) {
  if (unlikely(is_pipe(i))) return copy_page_to_iter_pipe(p, offset, bytes, i);
  // Pipes were dealt with above, so these bits pick the kernel and page kinds.
  if (i->type & (ITER_BVEC | ITER_KVEC)) {
    char *kaddr = static_cast<char *>(kmap_atomic(p));
    size_t wanted = copy_to_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return wanted;
  }
  // User segments: the ordinary user copy, which may fault pages in.
  return copy_to_iter(static_cast<char *>(page_address(p)) + offset, bytes, i);
}

size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return 0;
  }
  // Same split as copy_page_to_iter: only user segments are copied without faults disabled.
  if (i->type & (ITER_BVEC | ITER_KVEC)) {
    char *kaddr = static_cast<char *>(kmap_atomic(p));
    size_t wanted = copy_from_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return wanted;
  }
  return copy_from_iter(static_cast<char *>(page_address(p)) + offset, bytes, i);
}

// The pipe path fills new pages with zeros through fill_pipe with no source.
size_t iov_iter_zero(size_t bytes, iov_iter *i) {
  if (unlikely(is_pipe(i))) return fill_pipe(nullptr, bytes, i);
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  return iterate(
      i, bytes, true, [&](char __user *base, size_t len, size_t) { return static_cast<size_t>(clear_user(base, len)); },
      [&](char *base, size_t len, size_t) {
        memset(base, 0, len);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t) {
        memzero_page(p, offset, len);
        return size_t(0);
      });
}

void iov_iter_advance(iov_iter *i, size_t size) {
  if (unlikely(is_pipe(i))) {
    pipe_advance(i, size);
    return;
  }
  if (unlikely(size > i->count)) size = i->count;
  if (unlikely(!size)) return;
  // Every step reports everything handled, so the walk only moves the position; on a biovec
  // iterator it still warns when the count runs past the segments.
  auto nothing = [](auto &&...) { return size_t(0); };
  iterate(i, size, true, nothing, nothing, nothing);
}

// The checksum of each block copied is added at its byte position in the transfer, so the total
// matches one checksum over the whole copied data.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return 0;
  }
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  char *to = static_cast<char *>(addr);
  // The running sum is kept locally and written back after the walk, including the part summed
  // before any fault.
  u32 sum = *csum;
  size_t done = iterate(
      i, bytes, true,
      [&](char __user *base, size_t len, size_t off) {
        int err = 0;
        u32 next = csum_and_copy_from_user(base, to + off, static_cast<int>(len), 0, &err);
        if (err) return len;  // a faulting piece is not counted
        sum = csum_block_add(sum, next, off);
        return size_t(0);
      },
      [&](char *base, size_t len, size_t off) {
        sum = csum_block_add(sum, csum_partial_copy_nocheck(base, to + off, static_cast<int>(len), 0), off);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        char *kaddr = static_cast<char *>(kmap_atomic(p));
        sum = csum_block_add(sum, csum_partial_copy_nocheck(kaddr + offset, to + off, static_cast<int>(len), 0), off);
        kunmap_atomic(kaddr);
        return size_t(0);
      });
  *csum = sum;
  return done;
}

// All or nothing: the checksum and the iterator change only when every byte was copied.
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return false;
  }
  if (unlikely(bytes > i->count)) return false;
  char *to = static_cast<char *>(addr);
  u32 sum = *csum;
  size_t done = iterate(
      i, bytes, false,
      [&](char __user *base, size_t len, size_t off) {
        int err = 0;
        u32 next = csum_and_copy_from_user(base, to + off, static_cast<int>(len), 0, &err);
        if (err) return len;
        sum = csum_block_add(sum, next, off);
        return size_t(0);
      },
      [&](char *base, size_t len, size_t off) {
        sum = csum_block_add(sum, csum_partial_copy_nocheck(base, to + off, static_cast<int>(len), 0), off);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        char *kaddr = static_cast<char *>(kmap_atomic(p));
        sum = csum_block_add(sum, csum_partial_copy_nocheck(kaddr + offset, to + off, static_cast<int>(len), 0), off);
        kunmap_atomic(kaddr);
        return size_t(0);
      });
  // A short copy returns false with *csum unchanged and the iterator not moved, though the
  // destination may be partly written.
  if (done != bytes) return false;
  *csum = sum;
  iov_iter_advance(i, bytes);
  return true;
}

// Like csum_and_copy_from_iter, but the data goes into the iterator and a faulting user piece ends
// the walk.
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    return 0;
  }
  if (unlikely(bytes > i->count)) bytes = i->count;
  if (unlikely(!bytes)) return 0;
  const char *from = static_cast<const char *>(addr);
  u32 sum = *csum;
  size_t done = iterate(
      i, bytes, true,
      [&](char __user *base, size_t len, size_t off) {
        int err = 0;
        u32 next = csum_and_copy_to_user(from + off, base, static_cast<int>(len), 0, &err);
        if (err) return len;
        sum = csum_block_add(sum, next, off);
        return size_t(0);
      },
      [&](char *base, size_t len, size_t off) {
        sum = csum_block_add(sum, csum_partial_copy_nocheck(from + off, base, static_cast<int>(len), 0), off);
        return size_t(0);
      },
      [&](page *p, size_t offset, size_t len, size_t off) {
        char *kaddr = static_cast<char *>(kmap_atomic(p));
        sum = csum_block_add(sum, csum_partial_copy_nocheck(from + off, kaddr + offset, static_cast<int>(len), 0), off);
        kunmap_atomic(kaddr);
        return size_t(0);
      });
  *csum = sum;
  return done;
}

// --- Queries and pages ---------------------------------------------------------------------

size_t iov_iter_single_seg_count(const iov_iter *i) {
  // A pipe counts as one segment, as does an iterator with one segment left.
  if (unlikely(is_pipe(i))) return i->count;
  if (i->nr_segs == 1) return i->count;
  // The current segment's full length, taken from whichever array the type selects.
  size_t len = i->type & ITER_BVEC ? i->bvec->bv_len : i->type & ITER_KVEC ? i->kvec->iov_len : i->iov->iov_len;
  // Example: a current segment of 100 bytes with offset 30 gives 70, unless the count left is
  // smaller.
  return min(i->count, len - i->iov_offset);
}

// ORs the address and length of every piece, so the low bits set in the result show the worst
// alignment of any of them.
unsigned long iov_iter_alignment(const iov_iter *i) {
  size_t size = i->count;
  if (unlikely(is_pipe(i))) {
    // For a pipe only the count, and the offset into a slot that will be appended to, can break
    // alignment.
    if (size && i->iov_offset && allocated(&i->pipe->bufs[i->idx])) return size | i->iov_offset;
    return size;
  }
  if (!size) return 0;
  unsigned long res = 0;
  // The walk takes a mutable iterator; the copy lets a const one be walked, and with advance off
  // the copy is unchanged too.
  iov_iter copy = *i;
  iterate(
      &copy, size, false,
      [&](char __user *base, size_t len, size_t) {
        res |= reinterpret_cast<unsigned long>(base) | len;
        return size_t(0);
      },
      [&](char *base, size_t len, size_t) {
        res |= reinterpret_cast<unsigned long>(base) | len;
        return size_t(0);
      },
      [&](page *, size_t offset, size_t len, size_t) {
        // For page pieces the offset in the page stands in for an address.
        res |= offset | len;
        return size_t(0);
      });
  return res;
}

// Whether the data could go in one request to a device that cannot take a
// gap inside a page-sized virtual boundary: the value ORs the start of
// every piece after the first with the end of the piece before it, so that
// masking it with the boundary shows a misaligned joint.  (ORing in the
// total count instead of the ends would hide a piece that ends off a
// boundary while the total is aligned: two half pages at page starts.)
unsigned long iov_iter_gap_alignment(const iov_iter *i) {
  if (unlikely(is_pipe(i))) {
    WARN_ON(true);
    // All bits set, so a mask with any alignment test reports a misaligned joint.
    return ~0UL;
  }
  size_t size = i->count;
  if (!size) return 0;
  unsigned long res = 0, prev_end = 0;
  bool first = true;
  auto joint = [&](unsigned long start, size_t len) {
    // The first piece's start and the last piece's end are not included. Example: pieces (0x1000,
    // 0x800) and (0x2000, 0x1000) give 0x1800 | 0x2000, whose low 12 bits show the first piece
    // ending mid page.
    if (!first) res |= prev_end | start;
    first = false;
    prev_end = start + len;
    return size_t(0);
  };
  iov_iter copy = *i;
  iterate(
      &copy, size, false,
      [&](char __user *base, size_t len, size_t) { return joint(reinterpret_cast<unsigned long>(base), len); },
      [&](char *base, size_t len, size_t) { return joint(reinterpret_cast<unsigned long>(base), len); },
      [&](page *, size_t offset, size_t len, size_t) { return joint(offset, len); });
  return res;
}

// Counts pages that the data touches, capped at maxpages; for a pipe, the free slots from where
// new data would start.
int iov_iter_npages(const iov_iter *i, int maxpages) {
  size_t size = i->count;
  if (!size) return 0;
  if (unlikely(is_pipe(i))) {
    if (!sanity(i)) return 0;
    unsigned int idx;
    size_t off;
    data_start(i, &idx, &off);
    int npages = static_cast<int>(pipe_space_slots(i->pipe, idx));
    return npages >= maxpages ? maxpages : npages;
  }
  int npages = 0;
  auto count_pages = [&](unsigned long p, size_t len) {
    // Pages spanned by one piece. Example with 4 KiB pages: address 0x1ff0 and length 0x20 end at
    // 0x2010, giving 3 minus 1, so 2 pages.
    npages += static_cast<int>(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
    if (npages >= maxpages) {
      npages = maxpages;
      // Returning the whole length as not handled stops the walk; no further pages are counted.
      return len;  // enough: end the walk
    }
    return size_t(0);
  };
  iov_iter copy = *i;
  iterate(
      &copy, size, false,
      [&](char __user *base, size_t len, size_t) { return count_pages(reinterpret_cast<unsigned long>(base), len); },
      [&](char *base, size_t len, size_t) { return count_pages(reinterpret_cast<unsigned long>(base), len); },
      [&](page *, size_t, size_t len, size_t) {
        // Each page piece counts as one page.
        if (++npages >= maxpages) {
          npages = maxpages;
          return len;
        }
        return size_t(0);
      });
  return npages;
}

// Takes references on the pages under the first non-empty piece only, at most maxpages of them,
// and returns the bytes they cover from *start; kernel segments give -EFAULT.
ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned maxpages, size_t *start) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize) return 0;
  if (unlikely(is_pipe(i))) {
    if (!sanity(i)) return -EFAULT;
    unsigned int idx;
    data_start(i, &idx, start);
    // For a pipe, room is made in as many free slots as maxpages allows; capacity excludes the
    // start offset in the first page.
    size_t npages = min<size_t>(pipe_space_slots(i->pipe, idx), maxpages);
    size_t capacity = npages * PAGE_SIZE - *start;
    return pipe_fill_pages(i, min(maxsize, capacity), pages, idx, start);
  }
  if (i->type & ITER_KVEC) return -EFAULT;

  // The first non-empty piece.
  ssize_t ret = 0;
  iov_iter copy = *i;
  iterate(
      &copy, maxsize, false,
      [&](char __user *base, size_t len, size_t) {
        unsigned long addr = reinterpret_cast<unsigned long>(base);
        *start = addr & ~PAGE_MASK;
        size_t span = len + *start;
        // The span is cut to maxpages whole pages, so at most maxpages are pinned.
        if (span > static_cast<size_t>(maxpages) * PAGE_SIZE) span = static_cast<size_t>(maxpages) * PAGE_SIZE;
        int n = static_cast<int>(DIV_ROUND_UP(span, PAGE_SIZE));
        int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) != WRITE, pages);
        if (unlikely(res < 0))
          ret = res;
        else
          ret = static_cast<ssize_t>((res == n ? span : static_cast<size_t>(res) * PAGE_SIZE) - *start);
        // Returning the whole length as not handled stops the walk after this piece.
        return len;  // one piece only
      },
      [&](char *, size_t len, size_t) { return len; },
      [&](page *p, size_t offset, size_t len, size_t) {
        *start = offset;
        get_page(*pages = p);
        ret = static_cast<ssize_t>(len);
        return len;
      });
  return ret;
}

// Like iov_iter_get_pages, but the page array is allocated here for every page the piece spans and
// handed to the caller, who frees it with kvfree.
ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize) return 0;
  if (unlikely(is_pipe(i))) {
    if (!sanity(i)) return -EFAULT;
    unsigned int idx;
    data_start(i, &idx, start);
    size_t npages = pipe_space_slots(i->pipe, idx);
    size_t n = npages * PAGE_SIZE - *start;
    // Example with 4 KiB pages: 5 free slots and start 1000 give 19480 bytes of room; a maxsize of
    // 3000 needs only 1 page, since 3000 plus 1000 fit in it.
    if (maxsize > n)
      maxsize = n;
    else
      npages = DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);
    page **p = get_pages_array(npages);
    if (!p) return -ENOMEM;
    ssize_t got = pipe_fill_pages(i, maxsize, p, idx, start);
    // The array passes to the caller only when pages were filled; otherwise it is freed here.
    if (got > 0)
      *pages = p;
    else
      kvfree(p);
    return got;
  }
  if (i->type & ITER_KVEC) return -EFAULT;

  ssize_t ret = 0;
  iov_iter copy = *i;
  iterate(
      &copy, maxsize, false,
      [&](char __user *base, size_t len, size_t) {
        unsigned long addr = reinterpret_cast<unsigned long>(base);
        *start = addr & ~PAGE_MASK;
        size_t span = len + *start;
        int n = static_cast<int>(DIV_ROUND_UP(span, PAGE_SIZE));
        // One pointer for every page the span touches, from the page holding the first byte.
        page **p = get_pages_array(n);
        if (!p) {
          ret = -ENOMEM;
          return len;
        }
        int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) != WRITE, p);
        if (unlikely(res < 0)) {
          // On a pin failure the array is freed and the caller gets the error with *pages
          // untouched.
          kvfree(p);
          ret = res;
          return len;
        }
        *pages = p;
        ret = static_cast<ssize_t>((res == n ? span : static_cast<size_t>(res) * PAGE_SIZE) - *start);
        return len;
      },
      [&](char *, size_t len, size_t) { return len; },
      [&](page *pg, size_t offset, size_t len, size_t) {
        page **p = get_pages_array(1);
        if (!p) {
          ret = -ENOMEM;
          return len;
        }
        *pages = p;
        *start = offset;
        get_page(*p = pg);
        ret = static_cast<ssize_t>(len);
        return len;
      });
  return ret;
}

// Only user iovecs can fault; every other kind reports success at once.
int iov_iter_fault_in_readable(iov_iter *i, size_t bytes) {
  if (!iter_is_iovec(i)) return 0;
  if (bytes > i->count) bytes = i->count;
  int err = 0;
  iov_iter copy = *i;
  iterate(
      &copy, bytes, false,
      [&](char __user *base, size_t len, size_t) {
        err = fault_in_pages_readable(base, len);
        // A range that cannot be read ends the walk, and its error is returned.
        return err ? len : size_t(0);
      },
      [&](char *, size_t, size_t) { return size_t(0); }, [&](page *, size_t, size_t, size_t) { return size_t(0); });
  return err;
}

}  // namespace varnu
