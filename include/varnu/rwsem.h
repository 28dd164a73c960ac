// Reader-writer semaphores: any number of readers or one writer, sleeping.
// All state is under one wait lock (taken with interrupts disabled) and a
// plain signed count; waiters queue in arrival order.  Readers queue behind
// any waiter; a writer that finds the semaphore free takes it at once even
// if others wait.  A queued reader is granted its hold by the releaser; a
// queued writer is only woken and takes the semaphore itself.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct rwsem {
  s32 activity;  // 0 free, n > 0 readers, -1 one writer
  spinlock waiters_lock;
  list_link waiters_list;  // rwsem_wait_entry, in arrival order
};

enum class rwsem_waiting : u32 { for_write = 0, for_read = 1 };

// On the waiter's stack.  For a reader, `task` doubles as the grant flag:
// the granter sets it to null when it hands the read hold over.
struct rwsem_wait_entry {
  list_link list;
  task_struct *task;
  rwsem_waiting type;
};

#define __RWSEM_INITIALIZER(name) \
  { 0, __SPIN_LOCK_UNLOCKED, LIST_LINK_INIT((name).waiters_list) }
#define DECLARE_RWSEM(name) ::varnu::rwsem name = __RWSEM_INITIALIZER(name)

// The name and key are not used.
void __init_rwsem(rwsem *sem, const char *name = nullptr, void *key = nullptr);
inline void init_rwsem(rwsem *sem) { __init_rwsem(sem, "rwsem", nullptr); }

void __down_read(rwsem *sem);
int __down_read_trylock(rwsem *sem);
void __down_write(rwsem *sem);
int __down_write_killable(rwsem *sem);
int __down_write_common(rwsem *sem, long state);
int __down_write_trylock(rwsem *sem);
void __up_read(rwsem *sem);
void __up_write(rwsem *sem);
void __downgrade_write(rwsem *sem);

void down_read(rwsem *sem);
// 1 when a read hold was taken, else 0.
int down_read_trylock(rwsem *sem);
void down_write(rwsem *sem);
// 0, or -EINTR when SIGKILL is pending while the writer would sleep.
int down_write_killable(rwsem *sem);
// 1 when the write hold was taken, else 0.
int down_write_trylock(rwsem *sem);
void up_read(rwsem *sem);
void up_write(rwsem *sem);
// The caller's write hold becomes a read hold; the semaphore is never free
// in between.
void downgrade_write(rwsem *sem);
// Non-zero while held (or while its wait lock is busy).
int rwsem_is_locked(rwsem *sem);

}  // namespace varnu
