// Per-CPU reader-writer semaphores: the reader slow paths and the writer.
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/sched.h>

namespace varnu {

int __percpu_init_rwsem(percpu_rwsem *sem, const char *name, void *key) {
  sem->reader_counts = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
  if (!sem->reader_counts) return -ENOMEM;
  rcu_sync_init(&sem->reader_sync, RCU_SCHED_SYNC);
  __init_rwsem(&sem->slow_sem, name, key);
  __init_waitqueue_head(&sem->writer, "&sem->writer", nullptr);
  sem->readers_blocked = 0;
  return 0;
}

void percpu_free_rwsem(percpu_rwsem *sem) {
  if (!sem->reader_counts) return;
  rcu_sync_dtor(&sem->reader_sync);
  free_percpu(sem->reader_counts);
  sem->reader_counts = nullptr;
}

__sched int __percpu_down_read(percpu_rwsem *sem, int try_) {
  // Pairs with the writer's barrier after it sets readers_blocked: either
  // this reader sees it and backs out, or the writer's sum sees this
  // reader's increment and waits for its exit.
  smp_mb();
  if (likely(!smp_load_acquire(&sem->readers_blocked))) return 1;
  __percpu_up_read(sem);
  if (try_) return 0;
  // Wait, by passing through slow_sem, until the writer has left.
  __down_read(&sem->slow_sem);
  unsigned long flags;
  local_irq_save(flags);
  (*this_cpu_ptr(sem->reader_counts))++;
  local_irq_restore(flags);
  __up_read(&sem->slow_sem);
  return 1;
}

void __percpu_up_read(percpu_rwsem *sem) {
  smp_mb();
  (*this_cpu_ptr(sem->reader_counts))--;
  __wake_up(&sem->writer, TASK_NORMAL, 1, nullptr);
}

namespace {

bool readers_active_check(percpu_rwsem *sem) {
  int sum = 0;
  for_each_possible_cpu(cpu) sum += READ_ONCE(*per_cpu_ptr(sem->reader_counts, static_cast<unsigned>(cpu)));
  if (sum != 0) return false;
  smp_mb();
  return true;
}

}  // namespace

__sched void percpu_down_write(percpu_rwsem *sem) {
  // New readers take the slow path from here on; once this returns every
  // reader that still saw the fast path has made its increment visible.
  rcu_sync_enter(&sem->reader_sync);
  down_write(&sem->slow_sem);
  WRITE_ONCE(sem->readers_blocked, 1);
  smp_mb();
  wait_event(sem->writer, readers_active_check(sem));
}

void percpu_up_write(percpu_rwsem *sem) {
  smp_store_release(&sem->readers_blocked, 0);
  up_write(&sem->slow_sem);
  rcu_sync_exit(&sem->reader_sync);
}

}  // namespace varnu
