// Sleepable RCU: independent domains whose readers may sleep inside their
// read-side sections; a domain's grace period waits only for its own
// readers.
//
// PLACEHOLDER: the RCU issue builds the real domains (per-CPU reader
// counters, callback batches, the processing work item, call_srcu and the
// expedited wait).  Until then a domain counts its readers in one word and
// synchronize_srcu busy-waits (cpu_relax) until no reader is inside, which
// is a correct if slow grace period for the SRCU notifier chains that use
// it now.  The RCU issue replaces this header.
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/processor.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/types.h>

namespace varnu {

struct srcu_struct {
  u32 readers;
};

// 0, or -ENOMEM when the domain's counters cannot be allocated.
inline int init_srcu_struct(srcu_struct *sp) {
  WRITE_ONCE(sp->readers, 0u);
  return 0;
}

inline void cleanup_srcu_struct(srcu_struct *) {}

// Returns the index to hand to srcu_read_unlock.
inline int srcu_read_lock(srcu_struct *sp) {
  for (;;) {
    u32 c = READ_ONCE(sp->readers);
    if (cmpxchg(&sp->readers, c, c + 1) == c) break;
  }
  smp_mb();
  return 0;
}

inline void srcu_read_unlock(srcu_struct *sp, int) {
  smp_mb();
  for (;;) {
    u32 c = READ_ONCE(sp->readers);
    if (cmpxchg(&sp->readers, c, c - 1) == c) break;
  }
}

// Waits until every reader that was inside the domain has left it.
inline void synchronize_srcu(srcu_struct *sp) {
  smp_mb();
  while (READ_ONCE(sp->readers) != 0) cpu_relax();
  smp_mb();
}

}  // namespace varnu
