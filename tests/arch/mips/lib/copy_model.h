// Reference model of the copy, fill and checksum contracts: the oracle of
// the processor routines' tests, in the MIPS test program under qemu-mipsel
// and on the host.  Plain byte loops, no library: it builds freestanding.
//
// The faulting memory is described by how many bytes from the start of the
// user range can be accessed (the rest lies on an unmapped page).
#pragma once

namespace copy_model {

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

// A copy of n bytes of which only the first `readable` source bytes can be
// read and the first `writable` destination bytes written.  Returns the
// bytes not copied.  Bytes up to the first fault are copied; after a read
// fault the rest of the destination is zeroed when zero_fill is set; after
// a write fault nothing more is written.  (One side faults at a time: a
// kernel copy has either a user source or a user destination.)
inline unsigned long copy(u8 *dst, const u8 *src, unsigned long n, unsigned long readable,
                          unsigned long writable, bool zero_fill) {
  unsigned long done = n;
  if (readable < done) done = readable;
  if (writable < done) done = writable;
  for (unsigned long i = 0; i < done; i++) dst[i] = src[i];
  bool read_fault = done < n && done == readable;
  if (read_fault && zero_fill)
    for (unsigned long i = done; i < n; i++) dst[i] = 0;
  return n - done;
}

// A fill of n bytes with c of which the first `writable` can be written.
// Returns the bytes not filled.
inline unsigned long fill(u8 *s, int c, unsigned long n, unsigned long writable) {
  unsigned long done = n < writable ? n : writable;
  for (unsigned long i = 0; i < done; i++) s[i] = static_cast<u8>(c);
  return n - done;
}

// memmove: the bytes as a copy through a separate buffer would leave them.
inline void move(u8 *dst, const u8 *src, unsigned long n) {
  if (dst < src)
    for (unsigned long i = 0; i < n; i++) dst[i] = src[i];
  else
    for (unsigned long i = n; i-- > 0;) dst[i] = src[i];
}

// RFC 1071: the 16-bit ones'-complement sum of the bytes taken as
// little-endian 16-bit words (an odd last byte is the low byte of a word
// padded with zero), added to `sum` (itself a 32-bit partial sum), folded
// to 16 bits (not complemented).
inline u32 rfc1071_sum16(const u8 *p, unsigned long n, u32 sum) {
  u64 acc = sum;
  unsigned long i = 0;
  for (; i + 1 < n; i += 2) acc += static_cast<u32>(p[i]) | static_cast<u32>(p[i + 1]) << 8;
  if (i < n) acc += p[i];
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<u32>(acc);
}

// The 16-bit checksum field value for a partial sum: the complement of its
// 16-bit ones'-complement fold.
inline u32 fold_complement(u32 sum) {
  u64 acc = sum;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return ~static_cast<u32>(acc) & 0xffff;
}

}  // namespace copy_model
