// Bit operations on words and on arrays of words (bit n of an array is bit
// n mod 32 of word n / 32, bit 0 the least significant).
//
// The plain forms (set_bit, clear_bit, test_and_set_bit, ...) are atomic:
// each is one load-linked / store-conditional read-modify-write through
// cmpxchg, so two processors changing different bits of one word never lose
// an update.  The double-underscore forms are ordinary read-modify-writes
// for words nobody else can touch at the time.  Only the test-and-modify
// forms are barriers (cmpxchg is one); set_bit, clear_bit and change_bit
// order nothing beyond their own word, so callers add smp_mb__before_atomic
// or smp_mb__after_atomic where they need ordering.
#pragma once

#include <mips/barrier.h>
#include <mips/cmpxchg.h>
#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/types.h>

static_assert(sizeof(unsigned long) * 8 == BITS_PER_LONG, "bitmaps are arrays of 32-bit words");

#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

namespace varnu {

// ---- Single words ----------------------------------------------------------

// Index of the lowest set bit; word must not be 0.
__always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; word must not be 0.
__always_inline unsigned long __fls(unsigned long word) {
  return BITS_PER_LONG - 1 - __builtin_clzl(word);
}
// Index of the lowest clear bit; word must not be all ones.
__always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// 1 + index of the lowest set bit, 0 for 0.
__always_inline int ffs(int x) { return x ? static_cast<int>(__ffs(static_cast<unsigned int>(x))) + 1 : 0; }
// 1 + index of the highest set bit, 0 for 0 (fls(1) = 1, fls(0x80000000) = 32).
__always_inline int fls(unsigned int x) { return x ? static_cast<int>(__fls(x)) + 1 : 0; }
__always_inline int fls64(u64 x) {
  u32 h = static_cast<u32>(x >> 32);
  return h ? fls(h) + 32 : fls(static_cast<u32>(x));
}

__always_inline u32 rol32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
__always_inline u32 ror32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }

// ---- Bits in arrays: non-atomic ---------------------------------------------

__always_inline bool test_bit(unsigned long nr, const unsigned long *addr) {
  return (READ_ONCE(addr[BIT_WORD(nr)]) >> (nr % BITS_PER_LONG)) & 1;
}
__always_inline void __set_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
__always_inline void __clear_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
__always_inline void __change_bit(unsigned long nr, unsigned long *addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }
__always_inline bool __test_and_set_bit(unsigned long nr, unsigned long *addr) {
  unsigned long *p = addr + BIT_WORD(nr), old = *p;
  *p = old | BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
__always_inline bool __test_and_clear_bit(unsigned long nr, unsigned long *addr) {
  unsigned long *p = addr + BIT_WORD(nr), old = *p;
  *p = old & ~BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
__always_inline bool __test_and_change_bit(unsigned long nr, unsigned long *addr) {
  unsigned long *p = addr + BIT_WORD(nr), old = *p;
  *p = old ^ BIT_MASK(nr);
  return old & BIT_MASK(nr);
}

// ---- Bits in arrays: atomic -------------------------------------------------

namespace bitops_detail {
enum class op { set, clear, change };

// One atomic read-modify-write of the word holding bit nr; returns the word
// as it was before.
__always_inline unsigned long atomic_bit_op(op o, unsigned long nr, unsigned long *addr) {
  unsigned long *p = addr + BIT_WORD(nr);
  unsigned long mask = BIT_MASK(nr);
  unsigned long old = READ_ONCE(*p);
  for (;;) {
    unsigned long nv = o == op::set ? (old | mask) : o == op::clear ? (old & ~mask) : (old ^ mask);
    unsigned long prev = cmpxchg(p, old, nv);
    if (prev == old) return old;
    old = prev;
  }
}
}  // namespace bitops_detail

__always_inline void set_bit(unsigned long nr, unsigned long *addr) {
  bitops_detail::atomic_bit_op(bitops_detail::op::set, nr, addr);
}
__always_inline void clear_bit(unsigned long nr, unsigned long *addr) {
  bitops_detail::atomic_bit_op(bitops_detail::op::clear, nr, addr);
}
__always_inline void change_bit(unsigned long nr, unsigned long *addr) {
  bitops_detail::atomic_bit_op(bitops_detail::op::change, nr, addr);
}
// The test-and-modify forms return whether the bit was set before.
__always_inline bool test_and_set_bit(unsigned long nr, unsigned long *addr) {
  return bitops_detail::atomic_bit_op(bitops_detail::op::set, nr, addr) & BIT_MASK(nr);
}
__always_inline bool test_and_clear_bit(unsigned long nr, unsigned long *addr) {
  return bitops_detail::atomic_bit_op(bitops_detail::op::clear, nr, addr) & BIT_MASK(nr);
}
__always_inline bool test_and_change_bit(unsigned long nr, unsigned long *addr) {
  return bitops_detail::atomic_bit_op(bitops_detail::op::change, nr, addr) & BIT_MASK(nr);
}
// Bit locks: taking one is an acquire (cmpxchg is a full barrier), releasing
// one orders everything inside the section before the clear.
__always_inline bool test_and_set_bit_lock(unsigned long nr, unsigned long *addr) {
  return test_and_set_bit(nr, addr);
}
__always_inline void clear_bit_unlock(unsigned long nr, unsigned long *addr) {
  smp_mb();
  clear_bit(nr, addr);
}
// Release of a bit lock whose word no other processor changes meanwhile.
__always_inline void __clear_bit_unlock(unsigned long nr, unsigned long *addr) {
  smp_mb();
  __clear_bit(nr, addr);
}

// ---- Searches (lib/find_bit.cc) ------------------------------------------

// First set / clear bit at or after offset, or size if there is none.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
// Last set bit, or size if there is none.
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);

inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}

}  // namespace varnu

#define for_each_set_bit(bit, addr, size)                                   \
  for ((bit) = ::varnu::find_first_bit((addr), (size)); (bit) < (size);     \
       (bit) = ::varnu::find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                 \
  for ((bit) = ::varnu::find_first_zero_bit((addr), (size)); (bit) < (size); \
       (bit) = ::varnu::find_next_zero_bit((addr), (size), (bit) + 1))
