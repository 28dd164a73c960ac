// 64-bit atomic counters.  The processor has no 64-bit atomic
// instructions: every operation takes one of 16 hashed spin locks (chosen
// by the variable's address) with interrupts disabled, so the operations
// are atomic with respect to each other on every processor and usable from
// interrupt context.  A plain 64-bit store by other code would not be.
#pragma once

#include <varnu/compiler.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// One signed 64-bit integer in memory, low word first.
struct atomic64 {
  s64 counter;
};
#define ATOMIC64_INIT(i) \
  { (i) }

// The hashed locks, each on its own 64-byte cache line.
struct atomic64_lock_slot {
  spinlock lock;
} __aligned(64);
extern atomic64_lock_slot atomic64_lock[16];

// The lock guarding the atomic64 at address a: all variables of one
// 64-byte line share a lock, unrelated ones spread over the 16.
inline spinlock *atomic64_lock_for(const atomic64 *v) {
  unsigned long a = reinterpret_cast<unsigned long>(v);
  return &atomic64_lock[((a >> 6) ^ (a >> 14) ^ (a >> 22)) & 15].lock;
}

s64 atomic64_read(const atomic64 *v);
void atomic64_set(atomic64 *v, s64 i);

void atomic64_add(s64 a, atomic64 *v);
void atomic64_sub(s64 a, atomic64 *v);
void atomic64_and(s64 a, atomic64 *v);
void atomic64_or(s64 a, atomic64 *v);
void atomic64_xor(s64 a, atomic64 *v);

// The new value.
s64 atomic64_add_return(s64 a, atomic64 *v);
s64 atomic64_sub_return(s64 a, atomic64 *v);
s64 atomic64_and_return(s64 a, atomic64 *v);
s64 atomic64_or_return(s64 a, atomic64 *v);
s64 atomic64_xor_return(s64 a, atomic64 *v);

// The old value.
s64 atomic64_fetch_add(s64 a, atomic64 *v);
s64 atomic64_fetch_sub(s64 a, atomic64 *v);
s64 atomic64_fetch_and(s64 a, atomic64 *v);
s64 atomic64_fetch_or(s64 a, atomic64 *v);
s64 atomic64_fetch_xor(s64 a, atomic64 *v);

// r = v - 1, stored only if r >= 0; returns r either way.
s64 atomic64_dec_if_positive(atomic64 *v);
// v = nv only if v == old; returns the value before.
s64 atomic64_cmpxchg(atomic64 *v, s64 old, s64 nv);
// v = nv; returns the value before.
s64 atomic64_xchg(atomic64 *v, s64 nv);
// v += a unless v == u; 1 if it added, else 0.
int atomic64_add_unless(atomic64 *v, s64 a, s64 u);

}  // namespace varnu
