// Lock references: every operation under the object's own lock.
#include <varnu/bug.h>
#include <varnu/lockref.h>

namespace varnu {

void lockref_get(lockref *lr) {
  spin_lock(&lr->lock);
  lr->count++;
  spin_unlock(&lr->lock);
}

int lockref_get_not_zero(lockref *lr) {
  int r = 0;
  spin_lock(&lr->lock);
  if (lr->count > 0) {
    lr->count++;
    r = 1;
  }
  spin_unlock(&lr->lock);
  return r;
}

// On a positive count takes a reference and returns 1 unlocked; otherwise returns 0 with the lock
// still held, which the caller must release.
int lockref_get_or_lock(lockref *lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 0) return 0;
  lr->count++;
  spin_unlock(&lr->lock);
  return 1;
}

int lockref_put_return(lockref *) { return -1; }

// Drops a reference only while more than one remains; at one or below returns 0 still holding the
// lock.
int lockref_put_or_lock(lockref *lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 1) return 0;
  lr->count--;
  spin_unlock(&lr->lock);
  return 1;
}

// The caller must already hold the lock.
void lockref_mark_dead(lockref *lr) {
  BUG_ON(!spin_is_locked(&lr->lock));
  lr->count = LOCKREF_DEAD;
}

// Unlike lockref_get_not_zero, a zero count still gains a reference here; only negative counts are
// refused.
int lockref_get_not_dead(lockref *lr) {
  int r = 0;
  spin_lock(&lr->lock);
  if (lr->count >= 0) {
    lr->count++;
    r = 1;
  }
  spin_unlock(&lr->lock);
  return r;
}

}  // namespace varnu
