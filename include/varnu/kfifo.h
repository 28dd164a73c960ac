// Byte FIFOs: a ring of fixed-size elements whose capacity is a power of
// two, with free-running 32-bit positions.  One producer (advancing `in`)
// and one consumer (advancing `out`) need no lock; more of either must
// serialise with a lock of their own.  Record FIFOs store variable-length
// records behind a 1- or 2-byte little-endian length header; the DMA
// helpers describe the free or filled part of the ring as scatterlist
// entries.
#pragma once

#include <mips/barrier.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct scatterlist;

struct kfifo {
  unsigned int in;     // elements ever put in
  unsigned int out;    // elements ever taken out
  unsigned int mask;   // capacity - 1
  unsigned int esize;  // element size in bytes
  void *data;
};

// --- Plain FIFOs ------------------------------------------------------------------

int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(kfifo *fifo);
// A caller's buffer of size bytes: size / esize elements, rounded down to a
// power of two so that the ring never reaches beyond the buffer.
int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len);
int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);

unsigned int __kfifo_dma_in_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);

// --- Record FIFOs (element size 1, header of recsize 1 or 2 bytes) ----------------

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize);
void __kfifo_skip_r(kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize);

// --- Inline operations of the users ------------------------------------------------

__always_inline unsigned int kfifo_size(const kfifo *fifo) { return fifo->mask + 1; }
__always_inline unsigned int kfifo_len(const kfifo *fifo) { return fifo->in - fifo->out; }
__always_inline unsigned int kfifo_avail(const kfifo *fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
__always_inline bool kfifo_is_empty(const kfifo *fifo) { return fifo->in == fifo->out; }
__always_inline bool kfifo_is_full(const kfifo *fifo) { return kfifo_len(fifo) > fifo->mask; }
__always_inline void kfifo_reset(kfifo *fifo) { fifo->in = fifo->out = 0; }

// One element in or out: 1 when done, 0 when the FIFO is full or empty.
__always_inline unsigned int kfifo_put(kfifo *fifo, const void *element) {
  if (kfifo_is_full(fifo)) return 0;
  __builtin_memcpy(static_cast<char *>(fifo->data) + (fifo->in & fifo->mask) * fifo->esize, element, fifo->esize);
  smp_wmb();
  fifo->in++;
  return 1;
}
__always_inline unsigned int kfifo_get(kfifo *fifo, void *element) {
  if (kfifo_is_empty(fifo)) return 0;
  __builtin_memcpy(element, static_cast<char *>(fifo->data) + (fifo->out & fifo->mask) * fifo->esize, fifo->esize);
  smp_wmb();
  fifo->out++;
  return 1;
}

// The end of a plain DMA transfer: n elements were filled in or drained.
__always_inline void kfifo_dma_in_finish(kfifo *fifo, unsigned int n) { fifo->in += n; }
__always_inline void kfifo_dma_out_finish(kfifo *fifo, unsigned int n) { fifo->out += n; }

}  // namespace varnu
