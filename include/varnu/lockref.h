// Lock references: a spin lock and a reference count side by side, for
// objects (dentries and others) whose count is changed under their own
// lock.  This processor has no 64-bit compare-and-swap, so every operation
// takes the lock; none of them disables interrupts.
#pragma once

#include <varnu/spinlock.h>

namespace varnu {

struct lockref {
  spinlock lock;
  int count;  // LOCKREF_DEAD once the object is dead; any negative count is dead
};
static_assert(sizeof(lockref) == 8);

constexpr int LOCKREF_DEAD = -128;

// count += 1.
void lockref_get(lockref *lr);
// count += 1 if it is above 0; 1 if incremented, else 0.
int lockref_get_not_zero(lockref *lr);
// count += 1 if it is above 0 (1); else 0 with the lock held.
int lockref_get_or_lock(lockref *lr);
// Always -1: there is no lock-free decrement; callers take the lock.
int lockref_put_return(lockref *lr);
// count -= 1 if it is above 1 (1); else 0 with the lock held.
int lockref_put_or_lock(lockref *lr);
// The caller holds the lock; count = LOCKREF_DEAD.
void lockref_mark_dead(lockref *lr);
// count += 1 unless dead (negative); 1 if incremented, else 0.
int lockref_get_not_dead(lockref *lr);

}  // namespace varnu
