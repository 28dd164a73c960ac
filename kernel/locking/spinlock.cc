// The out-of-line spin-lock and reader-writer-lock operations, all in the
// lock text region.
#include <varnu/spinlock.h>

#ifdef VARNU_HOST
// On host builds the section start and stop symbols that the GNU linker generates for the
// varnu_lock_text section bound the lock text; the other builds use the lock text markers.
extern "C" char __start_varnu_lock_text[], __stop_varnu_lock_text[];
#define LOCK_TEXT_START __start_varnu_lock_text
#define LOCK_TEXT_END __stop_varnu_lock_text
#else
extern "C" char __lock_text_start[], __lock_text_end[];
#define LOCK_TEXT_START __lock_text_start
#define LOCK_TEXT_END __lock_text_end
#endif

namespace varnu {

// A ticket taken from `old` that is not yet served: back off for 32 steps
// per ticket ahead, read the served half, and go on until it is ours.
__lockfunc void __raw_spin_lock_wait(spinlock *lock, u32 old) {
  // Both 16-bit halves come from the word taken at lock time; the unsigned 16-bit subtraction
  // handles wrap-around. For example, ticket 2 with serving 65534 gives 4 ahead, and ticket 7 with
  // serving 4 gives 3 ahead, so the first back-off is 96 steps.
  const u16 ticket = __spin_next(old);
  u16 ahead = static_cast<u16>(ticket - __spin_serving(old));
  for (;;) {
    arch_spin_backoff(static_cast<unsigned long>(ahead) * 32);
    // READ_ONCE makes each pass load the served half again, so the loop sees the holder's release.
    u16 serving = READ_ONCE(*__spin_serving_half(lock));
    if (serving == ticket) break;
    ahead = static_cast<u16>(ticket - serving - 1);
  }
}

__lockfunc void _raw_spin_lock(spinlock *lock) { __raw_spin_lock(lock); }

__lockfunc void _raw_spin_lock_irq(spinlock *lock) {
  arch_local_irq_disable();
  __raw_spin_lock(lock);
}

__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock *lock) {
  unsigned long flags = arch_local_irq_save();
  __raw_spin_lock(lock);
  return flags;
}

__lockfunc void _raw_spin_lock_bh(spinlock *lock) {
  __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  __raw_spin_lock(lock);
}

// Nothing is disabled, so if the caller needs interrupts or softirqs off, it must turn them off
// itself.
__lockfunc int _raw_spin_trylock(spinlock *lock) { return arch_spin_trylock_word(&lock->slock); }

// Softirqs go off before the attempt, so if the lock is taken, it is already held with them
// disabled. If the attempt fails, the count is given back before returning 0.
__lockfunc int _raw_spin_trylock_bh(spinlock *lock) {
  __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  if (arch_spin_trylock_word(&lock->slock)) return 1;
  __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
  return 0;
}

// The lock is released first, then softirqs are enabled again, which is the reverse of the order
// in _raw_spin_lock_bh.
__lockfunc void _raw_spin_unlock_bh(spinlock *lock) {
  _raw_spin_unlock(lock);
  __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}

// The saved interrupt state comes back only after the release, so interrupts stay as the lock call
// left them for as long as the lock is held.
__lockfunc void _raw_spin_unlock_irqrestore(spinlock *lock, unsigned long flags) {
  _raw_spin_unlock(lock);
  arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_lock(rwlock *lock) { arch_read_lock_word(&lock->lock); }

__lockfunc void _raw_read_lock_irq(rwlock *lock) {
  arch_local_irq_disable();
  arch_read_lock_word(&lock->lock);
}

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock *lock) {
  unsigned long flags = arch_local_irq_save();
  arch_read_lock_word(&lock->lock);
  return flags;
}

__lockfunc void _raw_read_lock_bh(rwlock *lock) {
  __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  arch_read_lock_word(&lock->lock);
}

__lockfunc int _raw_read_trylock(rwlock *lock) { return arch_read_trylock_word(&lock->lock); }

__lockfunc void _raw_read_unlock_irqrestore(rwlock *lock, unsigned long flags) {
  arch_read_unlock_word(&lock->lock);
  arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_unlock_bh(rwlock *lock) {
  arch_read_unlock_word(&lock->lock);
  __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_write_lock(rwlock *lock) { arch_write_lock_word(&lock->lock); }

__lockfunc void _raw_write_lock_irq(rwlock *lock) {
  arch_local_irq_disable();
  arch_write_lock_word(&lock->lock);
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock *lock) {
  unsigned long flags = arch_local_irq_save();
  arch_write_lock_word(&lock->lock);
  return flags;
}

__lockfunc void _raw_write_lock_bh(rwlock *lock) {
  __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
  arch_write_lock_word(&lock->lock);
}

__lockfunc int _raw_write_trylock(rwlock *lock) { return arch_write_trylock_word(&lock->lock); }

__lockfunc void _raw_write_unlock_irqrestore(rwlock *lock, unsigned long flags) {
  _raw_write_unlock(lock);
  arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_unlock_bh(rwlock *lock) {
  _raw_write_unlock(lock);
  __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}

// The range is half-open, so the start address counts as lock text and the end address does not.
int in_lock_functions(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(LOCK_TEXT_START) &&
         addr < reinterpret_cast<unsigned long>(LOCK_TEXT_END);
}

}  // namespace varnu
