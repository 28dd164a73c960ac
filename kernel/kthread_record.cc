// A kernel thread's record, apart from the code that makes threads: every
// task free and every wait that stops for kthread_stop need only this, so
// programs that never make kernel threads stay small.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

struct kthread *to_kthread(task_struct *k) {
  WARN_ON(!(k->flags & PF_KTHREAD));
  return k->kthread_rec;
}

namespace {

// A flag of the current thread's record; a task without a record has none.
bool own_flag(unsigned bit) {
  struct kthread *kt = to_kthread(current);
  return kt && test_bit(bit, &kt->flags);
}

}  // namespace

bool kthread_should_stop() { return own_flag(KTHREAD_SHOULD_STOP); }

bool kthread_should_park() { return own_flag(KTHREAD_SHOULD_PARK); }

void free_kthread_struct(task_struct *k) {
  struct kthread *kt = to_kthread(k);
  k->kthread_rec = nullptr;
  kfree(kt);
}

}  // namespace varnu
