// Byte FIFOs: plain and record forms, user copies and DMA preparation.
#include <mips/barrier.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kfifo.h>
#include <varnu/page_placeholder.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The smallest power of two >= n (n >= 1), or 0 when it does not fit.
unsigned int roundup_pow_of_two(unsigned int n) {
  unsigned int p = 1;
  while (p < n) {
    // With p at 2^31 and still below n, one more doubling would wrap to 0, so 0 is returned on
    // purpose as the "does not fit" signal that __kfifo_alloc checks.
    if (p == 0x80000000u) return 0;
    p <<= 1;
  }
  return p;
}

// The largest power of two <= n (n >= 1).
unsigned int rounddown_pow_of_two(unsigned int n) {
  // Testing p against n / 2 before doubling keeps p from overflowing. For example, n = 12 goes 1,
  // 2, 4, 8 and stops because 8 > 6.
  unsigned int p = 1;
  while (p <= n / 2) p <<= 1;
  return p;
}

// Nothing ever masks in and out; they run freely, so in - out is the fill level even after
// wrapping. For example, mask 7, in 3 and out 0xFFFFFFFE give a fill of 5 and leave 3 unused.
unsigned int kfifo_unused(const kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// Ring offset and lengths in bytes for len elements at position off.
struct ring_span {
  unsigned int off;   // byte offset of the first part
  unsigned int len;   // bytes in all
  unsigned int first; // bytes up to the end of the buffer
};

// Positions are element counts. They are masked into the ring first and only then scaled to bytes.
// For example, mask 7, esize 4, len 3 and off 14 give off 24, len 12 and first min(12, 32 - 24) =
// 8: 8 bytes at the end and 4 at the start.
ring_span span(const kfifo *fifo, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1;
  unsigned int esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  return {off, len, min(len, size - off)};
}

// Copies at position off but leaves in alone; callers advance it afterwards. The second memcpy
// moves len - first bytes from the buffer start, which is zero when nothing wraps. Room is not
// checked here.
void kfifo_copy_in(kfifo *fifo, const void *src, unsigned int len, unsigned int off) {
  ring_span s = span(fifo, len, off);
  char *data = static_cast<char *>(fifo->data);
  memcpy(data + s.off, src, s.first);
  memcpy(data, static_cast<const char *>(src) + s.first, s.len - s.first);
  // The data is in place before the producer publishes the new `in`.
  smp_wmb();
}

// Reads at off without moving out, which is what lets peek leave the FIFO unchanged.
void kfifo_copy_out(const kfifo *fifo, void *dst, unsigned int len, unsigned int off) {
  ring_span s = span(fifo, len, off);
  const char *data = static_cast<const char *>(fifo->data);
  memcpy(dst, data + s.off, s.first);
  memcpy(static_cast<char *>(dst) + s.first, data, s.len - s.first);
  // The data is read before the consumer publishes the new `out`.
  smp_wmb();
}

// Returns the elements not copied: the bytes not copied rounded up to
// whole elements, the whole second part counting when the first faulted.
unsigned long kfifo_copy_from_user(kfifo *fifo, const void __user *from, unsigned int len, unsigned int off,
                                   unsigned int *copied) {
  ring_span s = span(fifo, len, off);
  char *data = static_cast<char *>(fifo->data);
  unsigned long ret = copy_from_user(data + s.off, from, s.first);
  if (unlikely(ret)) {
    // When the first part faults, the second part is never tried, so all its bytes count as not
    // copied. For example, esize 4, first 8, len 12 and 3 bytes left over give DIV_ROUND_UP(7, 4)
    // = 2 elements.
    ret = DIV_ROUND_UP(ret + s.len - s.first, fifo->esize);
  } else {
    ret = copy_from_user(data, static_cast<const char __user *>(from) + s.first, s.len - s.first);
    if (unlikely(ret)) ret = DIV_ROUND_UP(ret, fifo->esize);
  }
  // *copied is bytes minus whole elements not copied. In the example above that is 12 - 2 * 4 = 4,
  // so a partly copied element counts as not copied.
  smp_wmb();
  *copied = s.len - static_cast<unsigned int>(ret) * fifo->esize;
  return ret;
}

// Mirrors kfifo_copy_from_user, with the ring as source and user memory as destination.
unsigned long kfifo_copy_to_user(kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
                                 unsigned int *copied) {
  ring_span s = span(fifo, len, off);
  const char *data = static_cast<const char *>(fifo->data);
  unsigned long ret = copy_to_user(to, data + s.off, s.first);
  if (unlikely(ret)) {
    ret = DIV_ROUND_UP(ret + s.len - s.first, fifo->esize);
  } else {
    ret = copy_to_user(static_cast<char __user *>(to) + s.first, data, s.len - s.first);
    if (unlikely(ret)) ret = DIV_ROUND_UP(ret, fifo->esize);
  }
  smp_wmb();
  *copied = s.len - static_cast<unsigned int>(ret) * fifo->esize;
  return ret;
}

}  // namespace

// --- Plain FIFOs ------------------------------------------------------------------

int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask) {
  // The fields are reset before any check, so every failure leaves null data, mask 0 and an empty
  // FIFO.
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned int>(esize);
  fifo->data = nullptr;
  fifo->mask = 0;
  if (size < 2) return -EINVAL;
  // Positions are reduced with & mask, so the element count must be a power of two. For example,
  // 100 becomes 128 with mask 127.
  size = roundup_pow_of_two(size);
  if (!size) return -ENOMEM;  // beyond any buffer that could be had
  fifo->data = kmalloc_array(esize, size, gfp_mask);
  if (!fifo->data) return -ENOMEM;
  fifo->mask = size - 1;
  return 0;
}

// Leaves the same all-zero state as a failed allocation.
void __kfifo_free(kfifo *fifo) {
  kfree(fifo->data);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = 0;
  fifo->data = nullptr;
  fifo->mask = 0;
}

int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned int>(esize);
  fifo->data = buffer;
  fifo->mask = 0;
  if (!esize) return -EINVAL;
  // The size arrives in bytes and becomes an element count. For example, 100 bytes with esize 8
  // give 12 elements, rounded down to 8 with mask 7.
  size /= esize;
  if (size < 2) return -EINVAL;
  // Rounded down: a capacity rounded up would reach beyond the buffer.
  fifo->mask = rounddown_pow_of_two(size) - 1;
  return 0;
}

// Stores as many elements as fit and returns that count, which is 0 when the FIFO is full.
unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len) {
  unsigned int l = kfifo_unused(fifo);
  if (len > l) len = l;
  kfifo_copy_in(fifo, buf, len, fifo->in);
  // in moves only after kfifo_copy_in's barrier, so the new data is in place before the consumer
  // can see the new in.
  fifo->in += len;
  return len;
}

unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len) {
  // Takes at most the current fill, so it returns 0 on an empty FIFO.
  unsigned int l = fifo->in - fifo->out;
  if (len > l) len = l;
  kfifo_copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  fifo->out += len;
  return len;
}

int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied) {
  // len is in bytes and becomes whole elements; trailing bytes of a partial element are dropped.
  // For example, 10 bytes with esize 4 give 2 elements.
  if (fifo->esize != 1) len /= fifo->esize;
  unsigned int l = kfifo_unused(fifo);
  if (len > l) len = l;
  unsigned long ret = kfifo_copy_from_user(fifo, from, static_cast<unsigned int>(len), fifo->in, copied);
  int err = 0;
  if (unlikely(ret)) {
    // Only whole elements that were fully copied get published. On a fault in advances by fewer
    // than requested, -EFAULT is returned, and *copied gives the bytes.
    len -= ret;
    err = -EFAULT;
  }
  fifo->in += static_cast<unsigned int>(len);
  return err;
}

// Mirrors __kfifo_from_user, with the fill level as the limit and out as the counter that
// advances.
int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied) {
  if (fifo->esize != 1) len /= fifo->esize;
  unsigned int l = fifo->in - fifo->out;
  if (len > l) len = l;
  unsigned long ret = kfifo_copy_to_user(fifo, to, static_cast<unsigned int>(len), fifo->out, copied);
  int err = 0;
  if (unlikely(ret)) {
    len -= ret;
    err = -EFAULT;
  }
  fifo->out += static_cast<unsigned int>(len);
  return err;
}

// --- DMA preparation ----------------------------------------------------------------

namespace {

// Describes len bytes of the buffer at buf, page by page, in at most nents
// entries: a run of physically contiguous pages becomes one entry.
unsigned int setup_sgl_buf(scatterlist *sgl, const void *buf, int nents, unsigned int len) {
  // Returns the number of entries filled; an empty request or an empty list gives 0.
  if (nents <= 0 || !len || !sgl) return 0;
  const char *p = static_cast<const char *>(buf);
  page *run_page = virt_to_page(p);
  unsigned int run_off = static_cast<unsigned int>(offset_in_page(p));
  // The first entry may begin partway into a page, so it reaches at most to that page's end.
  unsigned int run_len = min<unsigned int>(len, PAGE_SIZE - run_off);
  // next_phys is the physical address a following page must have to extend the current run.
  phys_addr_t next_phys = page_to_phys(run_page) + PAGE_SIZE;
  unsigned int left = len - run_len;
  p += run_len;
  unsigned int n = 0;
  while (left) {
    page *np = virt_to_page(p);
    unsigned int chunk = min<unsigned int>(left, PAGE_SIZE);
    // A physical gap closes the current run into an entry and starts a new run at this page.
    if (page_to_phys(np) != next_phys) {
      sg_set_page(sgl, run_page, run_len, run_off);
      n++;
      sgl = sg_next(sgl);
      // Running out of entries or list stops early. The bytes left over are not described, so the
      // count returned tells the caller how much to use.
      if (n == static_cast<unsigned int>(nents) || !sgl) return n;
      run_page = np;
      run_off = 0;
      run_len = 0;
    }
    run_len += chunk;
    next_phys = page_to_phys(np) + PAGE_SIZE;
    p += chunk;
    left -= chunk;
  }
  // The loop writes only the runs it closes, so the open run is written here.
  sg_set_page(sgl, run_page, run_len, run_off);
  return n + 1;
}

unsigned int setup_sgl(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, unsigned int off) {
  ring_span s = span(fifo, len, off);
  const char *data = static_cast<const char *>(fifo->data);
  unsigned int n = setup_sgl_buf(sgl, data + s.off, nents, s.first);
  // The second part continues in the next entry, unless the first used
  // the list's last one.
  if (n && sg_is_last(&sgl[n - 1])) return n;
  // The wrapped part starts at the buffer start. When nothing wraps, s.len - s.first is 0 and the
  // call adds nothing.
  n += setup_sgl_buf(sgl + n, data, nents - static_cast<int>(n), s.len - s.first);
  return n;
}

}  // namespace

// Only describes free space; the caller moves in once the transfer is done.
unsigned int __kfifo_dma_in_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = kfifo_unused(fifo);
  if (len > l) len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = fifo->in - fifo->out;
  if (len > l) len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

// --- Record FIFOs ---------------------------------------------------------------------

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  // The header has recsize bytes, so it holds at most 2^(8 * recsize) - 1: 255 for a recsize of 1
  // and 65535 for 2.
  unsigned int max = (1u << (recsize << 3)) - 1;
  return len > max ? max : len;
}

namespace {

// The length in the header at `out` (each header byte at its own ring
// position, so a header may wrap).
unsigned int kfifo_peek_n(const kfifo *fifo, size_t recsize) {
  const unsigned char *data = static_cast<const unsigned char *>(fifo->data);
  unsigned int mask = fifo->mask;
  // The low byte comes first. At most two header bytes are read, whatever recsize is.
  unsigned int l = data[fifo->out & mask];
  // --recsize is nonzero only when recsize was 2 or more.
  if (--recsize) l |= static_cast<unsigned int>(data[(fifo->out + 1) & mask]) << 8;
  return l;
}

void kfifo_poke_n(kfifo *fifo, unsigned int n, size_t recsize) {
  unsigned char *data = static_cast<unsigned char *>(fifo->data);
  unsigned int mask = fifo->mask;
  // Written at in, which does not move here, so the header is not visible until the caller
  // advances in.
  data[fifo->in & mask] = static_cast<unsigned char>(n);
  if (recsize > 1) data[(fifo->in + 1) & mask] = static_cast<unsigned char>(n >> 8);
}

// Returns the bytes copied, and *n receives the full record length so a caller can step past the
// whole record.
unsigned int kfifo_out_copy_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n) {
  *n = kfifo_peek_n(fifo, recsize);
  if (len > *n) len = *n;
  kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
  return len;
}

}  // namespace

unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize) {
  // The header can only say so much: longer records are cut to it.
  len = __kfifo_max_r(len, recsize);
  // Records go in whole or not at all. For example, recsize 1 and len 300 cut the record to 255,
  // which needs 256 free bytes.
  if (len + recsize > kfifo_unused(fifo)) return 0;
  kfifo_poke_n(fifo, len, recsize);
  kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
  fifo->in += len + static_cast<unsigned int>(recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  unsigned int n;
  return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out) return 0;
  unsigned int n;
  len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
  // out advances past the whole record even when buf took only part of it, so the rest of that
  // record is dropped.
  fifo->out += n + static_cast<unsigned int>(recsize);
  return len;
}

void __kfifo_skip_r(kfifo *fifo, size_t recsize) {
  // An empty FIFO has no record to skip (its "header" is stale data).
  if (fifo->in == fifo->out) return;
  unsigned int n = kfifo_peek_n(fifo, recsize);
  fifo->out += n + static_cast<unsigned int>(recsize);
}

int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize) {
  // len is clamped to 32 bits before the header limit is applied.
  unsigned int l = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : static_cast<unsigned int>(len), recsize);
  // Too little room counts as no copy, not an error: 0 is returned with nothing written.
  if (l + recsize > kfifo_unused(fifo)) {
    *copied = 0;
    return 0;
  }
  kfifo_poke_n(fifo, l, recsize);
  unsigned long ret = kfifo_copy_from_user(fifo, from, l, fifo->in + static_cast<unsigned int>(recsize), copied);
  // in stays put on a fault, so the header already poked at in is never published.
  if (unlikely(ret)) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->in += l + static_cast<unsigned int>(recsize);
  return 0;
}

int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied, size_t recsize) {
  if (fifo->in == fifo->out) {
    *copied = 0;
    return 0;
  }
  unsigned int n = kfifo_peek_n(fifo, recsize);
  // A short user buffer gets only the first l bytes, yet out still moves past the whole record
  // afterwards.
  unsigned int l = len > n ? n : static_cast<unsigned int>(len);
  unsigned long ret = kfifo_copy_to_user(fifo, to, l, fifo->out + static_cast<unsigned int>(recsize), copied);
  if (unlikely(ret)) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->out += n + static_cast<unsigned int>(recsize);
  return 0;
}

unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (len + recsize > kfifo_unused(fifo)) return 0;
  // Describes only the payload area after the header; __kfifo_dma_in_finish_r writes the header
  // later.
  return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize) {
  // The room check is done in the prepare call; len here should be what the transfer actually
  // stored.
  len = __kfifo_max_r(len, recsize);
  kfifo_poke_n(fifo, len, recsize);
  fifo->in += len + static_cast<unsigned int>(recsize);
}

unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  // Compares against the fill level, not against the length stored in the header at out.
  if (len + recsize > fifo->in - fifo->out) return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize) {
  // As for skipping: an empty FIFO has no record to finish.
  if (fifo->in == fifo->out) return;
  // Steps past the record named by the header, whatever length was prepared.
  unsigned int len = kfifo_peek_n(fifo, recsize);
  fifo->out += len + static_cast<unsigned int>(recsize);
}

}  // namespace varnu
