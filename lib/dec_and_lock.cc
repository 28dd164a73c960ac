// Decrement a counter, taking a lock only for the last reference.
#include <varnu/atomic_dec_and_lock.h>

namespace varnu {

int _atomic_dec_and_lock(atomic_t *atomic, spinlock *lock) {
  // Fast path: any value but 1 is decremented without the lock.
  int c = atomic_read(atomic);
  while (c != 1) {
    int nv = static_cast<int>(static_cast<unsigned int>(c) - 1);
    int old = atomic_cmpxchg(atomic, c, nv);
    if (old == c) return 0;
    c = old;
  }
  // It was 1: the decrement may be the last, so do it under the lock.
  spin_lock(lock);
  if (atomic_dec_and_test(atomic)) return 1;
  spin_unlock(lock);
  return 0;
}

}  // namespace varnu
