// Dropping the last reference under a lock.
#pragma once

#include <varnu/atomic.h>
#include <varnu/spinlock.h>

namespace varnu {

// Decrements the counter; returns 1 with the lock held if it reached 0,
// else 0 without the lock.  The lock is only taken when the counter may
// reach 0 (it was 1).
int _atomic_dec_and_lock(atomic_t *atomic, spinlock *lock);

}  // namespace varnu

#define atomic_dec_and_lock(atomic, lock) ::varnu::_atomic_dec_and_lock((atomic), (lock))
