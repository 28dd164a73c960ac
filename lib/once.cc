// Run-once blocks: one global lock serialises the first runs of every site;
// after a site has run, its key is dropped from a deferred work item so
// that later passes skip the block without the lock.
#include <mips/processor.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/once.h>

namespace varnu {

namespace {

// PLACEHOLDER for the spin lock `once_lock` of the locking code: a plain
// test-and-set word, taken with interrupts off.
atomic_t once_lock = ATOMIC_INIT(0);

void once_lock_irqsave(unsigned long *flags) {
  local_irq_save(*flags);
  while (atomic_cmpxchg(&once_lock, 0, 1) != 0) cpu_relax();
}

void once_unlock_irqrestore(unsigned long *flags) {
  atomic_set(&once_lock, 0);
  local_irq_restore(*flags);
}

struct once_work {
  once_key *key;
};

// Drops the key of a site that has run.
void once_deferred(once_work *work) {
  once_key *key = work->key;
  BUG_ON(atomic_read(&key->enabled) < 1);
  atomic_dec(&key->enabled);
  kfree(work);
}

void once_disable_jump(once_key *key) {
  auto *w = static_cast<once_work *>(__kmalloc(sizeof(once_work), GFP_ATOMIC));
  if (!w) return;  // the key stays on; the done byte still stops a second run
  w->key = key;
  // PLACEHOLDER for queue_work_on(system_wq) of the workqueues: until they
  // exist the work runs here, after the lock is released.
  once_deferred(w);
}

}  // namespace

bool __do_once_start(bool *done, unsigned long *flags) {
  once_lock_irqsave(flags);
  if (*done) {
    once_unlock_irqrestore(flags);
    return false;
  }
  return true;
}

void __do_once_done(bool *done, once_key *key, unsigned long *flags) {
  *done = true;
  once_unlock_irqrestore(flags);
  once_disable_jump(key);
}

}  // namespace varnu
