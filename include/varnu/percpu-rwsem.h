// Per-CPU reader-writer semaphores: readers touch only a counter of their
// own CPU while no writer is around; the rare writer switches readers to a
// slow path (through rcu_sync, which costs it a grace period), excludes
// other writers and slow-path readers with an rwsem, and waits until the
// counters sum to 0.  A reader may leave on another CPU than the one it
// entered on, so one CPU's counter can be negative; only the sum means
// anything.
#pragma once

#include <mips/barrier.h>
#include <varnu/compiler.h>
#include <varnu/percpu.h>
#include <varnu/rcu_sync.h>
#include <varnu/rwsem.h>
#include <varnu/wait.h>

namespace varnu {

struct percpu_rwsem {
  rcu_sync reader_sync;  // scheduler flavour; readers use their fast path only while idle
  int *reader_counts;    // per-CPU
  rwsem slow_sem;        // writers hold it for writing; slow readers pass through it
  waitqueue_head writer;  // the writer waits here for readers to drain
  int readers_blocked;   // 1 while a writer holds or is taking the semaphore
};

// 0, or -ENOMEM when the counters cannot be allocated.
int __percpu_init_rwsem(percpu_rwsem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) ::varnu::__percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(percpu_rwsem *sem);

// The reader slow paths: 1 when the read hold was taken; 0 only in try
// mode while a writer is active.
int __percpu_down_read(percpu_rwsem *sem, int try_);
void __percpu_up_read(percpu_rwsem *sem);

void percpu_down_write(percpu_rwsem *sem);
void percpu_up_write(percpu_rwsem *sem);

// The reader entry every user does in place: one per-CPU increment and one
// test of the rcu_sync state while no writer is around.  The kernel is not
// preemptible, so the reader stays on this CPU between the two.
__always_inline void percpu_down_read(percpu_rwsem *sem) {
  (*this_cpu_ptr(sem->reader_counts))++;
  barrier();
  if (likely(rcu_sync_is_idle(&sem->reader_sync))) return;
  __percpu_down_read(sem, 0);
}

__always_inline int percpu_down_read_trylock(percpu_rwsem *sem) {
  (*this_cpu_ptr(sem->reader_counts))++;
  barrier();
  if (likely(rcu_sync_is_idle(&sem->reader_sync))) return 1;
  return __percpu_down_read(sem, 1);
}

__always_inline void percpu_up_read(percpu_rwsem *sem) {
  barrier();
  if (likely(rcu_sync_is_idle(&sem->reader_sync)))
    (*this_cpu_ptr(sem->reader_counts))--;
  else
    __percpu_up_read(sem);
}

}  // namespace varnu
