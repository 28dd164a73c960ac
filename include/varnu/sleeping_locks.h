// Sleeping locks: the mutex and the reader-writer semaphore.
//
// PLACEHOLDER: the sleeping-locks issue (scheduler and locking) builds the
// real mutex and rwsem, whose waiters sleep on wait queues.  Until then
// these busy-wait with cpu_relax() behind the same interface, so that the
// kernel-parameter lock and the blocking and SRCU notifier chains can be
// built and tested now.  Waiting tasks spin instead of sleeping; nothing
// else differs for their callers.  The issue that builds the real locks
// replaces this header (with mutex.h and rwsem.h or in place).
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/processor.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct mutex {
  u32 locked;  // 0 free, 1 held
};

#define __MUTEX_INITIALIZER(name) \
  { 0 }
#define DEFINE_MUTEX(name) ::varnu::mutex name = __MUTEX_INITIALIZER(name)

inline void __mutex_init(mutex *m) { WRITE_ONCE(m->locked, 0u); }
inline void mutex_init(mutex *m) { __mutex_init(m); }

// 1 when taken, 0 when held by someone else.
inline int mutex_trylock(mutex *m) {
  if (READ_ONCE(m->locked)) return 0;
  if (cmpxchg(&m->locked, 0u, 1u) != 0) return 0;
  smp_mb();
  return 1;
}

inline void mutex_lock(mutex *m) {
  while (!mutex_trylock(m)) cpu_relax();
}

inline void mutex_unlock(mutex *m) {
  smp_mb();
  WRITE_ONCE(m->locked, 0u);
  smp_mb();
}

inline bool mutex_is_locked(mutex *m) { return READ_ONCE(m->locked) != 0; }

// The reader-writer semaphore: any number of readers or one writer.
struct rwsem {
  s32 count;  // readers inside, or -1 while a writer holds it
};

#define __RWSEM_INITIALIZER(name) \
  { 0 }
#define DECLARE_RWSEM(name) ::varnu::rwsem name = __RWSEM_INITIALIZER(name)

inline void init_rwsem(rwsem *s) { WRITE_ONCE(s->count, 0); }

inline int down_read_trylock(rwsem *s) {
  s32 c = READ_ONCE(s->count);
  if (c < 0) return 0;
  if (cmpxchg(&s->count, c, c + 1) != c) return 0;
  smp_mb();
  return 1;
}

inline void down_read(rwsem *s) {
  while (!down_read_trylock(s)) cpu_relax();
}

inline void up_read(rwsem *s) {
  smp_mb();
  for (;;) {
    s32 c = READ_ONCE(s->count);
    if (cmpxchg(&s->count, c, c - 1) == c) break;
  }
}

inline int down_write_trylock(rwsem *s) {
  if (READ_ONCE(s->count) != 0) return 0;
  if (cmpxchg(&s->count, 0, -1) != 0) return 0;
  smp_mb();
  return 1;
}

inline void down_write(rwsem *s) {
  while (!down_write_trylock(s)) cpu_relax();
}

inline void up_write(rwsem *s) {
  smp_mb();
  WRITE_ONCE(s->count, 0);
  smp_mb();
}

// For checks: held by a writer, or by anyone.
inline bool rwsem_is_write_locked(rwsem *s) { return READ_ONCE(s->count) < 0; }
inline bool rwsem_is_locked(rwsem *s) { return READ_ONCE(s->count) != 0; }

}  // namespace varnu
