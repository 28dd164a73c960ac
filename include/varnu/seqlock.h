// Sequence counts, sequence locks and latches.
//
// A sequence count lets readers run without a lock beside one writer: the
// writer makes the count odd while it changes the data and even again
// after; a reader retries when the count was odd or changed under it.  A
// latch keeps two copies of the data and flips readers between them, so a
// reader never waits, even when it interrupted the writer on its own CPU.
// A sequence lock adds a spin lock that serialises the writers.
#pragma once

#include <mips/barrier.h>
#include <mips/processor.h>
#include <varnu/compiler.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct seqcount {
  u32 sequence;
};

#define SEQCNT_ZERO(name) \
  { 0 }

__always_inline void seqcount_init(seqcount *s) { s->sequence = 0; }

// The count as it is now, odd or not.
__always_inline u32 raw_read_seqcount(const seqcount *s) {
  u32 ret = READ_ONCE(s->sequence);
  smp_rmb();
  return ret;
}

// Waits until no writer is inside, then returns the count.
__always_inline u32 read_seqcount_begin(const seqcount *s) {
  u32 ret;
  while ((ret = READ_ONCE(s->sequence)) & 1) cpu_relax();
  smp_rmb();
  return ret;
}

// True when the data read since `start` may be torn.
__always_inline bool read_seqcount_retry(const seqcount *s, u32 start) {
  smp_rmb();
  return READ_ONCE(s->sequence) != start;
}

__always_inline void write_seqcount_begin(seqcount *s) {
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}

__always_inline void write_seqcount_end(seqcount *s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
}

// One step of a latch update: readers move to the other copy.
__always_inline void raw_write_seqcount_latch(seqcount *s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}

struct seqlock {
  seqcount seqcount_;
  spinlock lock;
};

#define __SEQLOCK_UNLOCKED(name) \
  { SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED }
#define DEFINE_SEQLOCK(name) ::varnu::seqlock name = __SEQLOCK_UNLOCKED(name)

__always_inline u32 read_seqbegin(const seqlock *sl) { return read_seqcount_begin(&sl->seqcount_); }
__always_inline bool read_seqretry(const seqlock *sl, u32 start) {
  return read_seqcount_retry(&sl->seqcount_, start);
}

// Writers: the lock, then the odd count.
__always_inline void write_seqlock(seqlock *sl) {
  spin_lock(&sl->lock);
  write_seqcount_begin(&sl->seqcount_);
}
__always_inline void write_sequnlock(seqlock *sl) {
  write_seqcount_end(&sl->seqcount_);
  spin_unlock(&sl->lock);
}

}  // namespace varnu
