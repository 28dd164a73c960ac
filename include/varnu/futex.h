// Futexes: 32-bit words in user memory on which threads sleep and are
// woken.  User space does the uncontended work on the word; the kernel
// keeps the sleepers in a hash table of buckets indexed by a key that names
// the same futex in every process mapping it, and wakes, moves and
// re-checks them.  Robust lists let the kernel mark the locks a dying
// thread still holds.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/plist.h>
#include <varnu/rtmutex.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // a user-space address
#endif

namespace varnu {

struct task_struct;
struct restart_block;
struct futex_pi_state;

// --- The system call's operation word ---------------------------------------

constexpr int FUTEX_CMD_WAIT = 0;
constexpr int FUTEX_CMD_WAKE = 1;
constexpr int FUTEX_CMD_REQUEUE = 3;
constexpr int FUTEX_CMD_CMP_REQUEUE = 4;
constexpr int FUTEX_CMD_WAKE_OP = 5;
constexpr int FUTEX_CMD_LOCK_PI = 6;
constexpr int FUTEX_CMD_UNLOCK_PI = 7;
constexpr int FUTEX_CMD_TRYLOCK_PI = 8;
constexpr int FUTEX_CMD_WAIT_BITSET = 9;
constexpr int FUTEX_CMD_WAKE_BITSET = 10;
constexpr int FUTEX_CMD_WAIT_REQUEUE_PI = 11;
constexpr int FUTEX_CMD_CMP_REQUEUE_PI = 12;
// The futex is private to the process: keys need no page lookup.
constexpr int FUTEX_FLAG_PRIVATE = 128;
// Timeouts run on the realtime clock.
constexpr int FUTEX_FLAG_REALTIME = 256;

// Bitset of a plain wait or wake: every bit.
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// --- The futex word of a lock (PI and robust locks) ---------------------------

constexpr u32 FUTEX_WORD_TID_MASK = 0x3fffffff;   // the owner's thread id; 0 = free
constexpr u32 FUTEX_WORD_OWNER_DIED = 0x40000000;  // the previous owner died holding it
constexpr u32 FUTEX_WORD_WAITERS = 0x80000000;     // the owner must unlock through the kernel

// --- Wake-op encoding -----------------------------------------------------------

enum : int {
  FUTEX_OP_SET = 0,     // word = operand
  FUTEX_OP_ADD = 1,     // word += operand
  FUTEX_OP_OR = 2,      // word |= operand
  FUTEX_OP_ANDN = 3,    // word &= ~operand
  FUTEX_OP_XOR = 4,     // word ^= operand
};
enum : int {
  FUTEX_OP_CMP_EQ = 0,
  FUTEX_OP_CMP_NE = 1,
  FUTEX_OP_CMP_LT = 2,
  FUTEX_OP_CMP_LE = 3,
  FUTEX_OP_CMP_GT = 4,
  FUTEX_OP_CMP_GE = 5,
};

// --- Keys, buckets, waiters -----------------------------------------------------

// The kind of a key, in the two low bits of `offset` (offsets are
// multiples of 4).
constexpr u32 FUTEX_KEY_INODE = 1;  // shared file key: ptr is the inode
constexpr u32 FUTEX_KEY_MM = 2;     // shared anonymous key: ptr is the mm

// Names one futex.  Private: (page address, mm, offset); shared anonymous:
// the same with FUTEX_KEY_MM; shared file: (page index, inode, offset |
// FUTEX_KEY_INODE).  Two keys match only if all three words are equal.
struct futex_key {
  u32 word;
  void *ptr;
  u32 offset;
};
static_assert(sizeof(futex_key) == 12, "three 32-bit words");

inline bool match_futex(const futex_key *a, const futex_key *b) {
  return a && b && a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

// One hash slot, filling one cache line.
struct alignas(64) futex_bucket {
  atomic_t waiters;  // tasks queued, or about to queue, here
  spinlock lock;     // guards chain and every waiter's queue state
  plist_anchor chain;
};
static_assert(sizeof(futex_bucket) == 64, "one cache line per bucket");

// One sleeping task, on its stack.
struct futex_waiter {
  plist_link list;               // in the bucket's chain, with the sort priority
  task_struct *task;             // the sleeper
  spinlock *bucket_lock_ref;     // its bucket's lock; null once a waker took it off
  futex_key key;                 // the futex waited on
  futex_pi_state *pi_state;      // priority inheritance; null for plain waiters
  rt_mutex_wait_entry *pi_waiter_ref;  // a waiter that may move to a PI futex
  futex_key *pi_target_key;      // that PI futex
  u32 bitset;                    // a bitset wake needs a common bit
};

// The kernel's side of a priority-inheritance futex with kernel waiters:
// an rt_mutex standing for the user lock, so that waiters boost the owner.
struct futex_pi_state {
  list_link list;        // in the owner's pi_state_list
  rt_mutex proxy_mutex;  // stands for the user lock
  task_struct *owner;    // null after its owner died
  atomic_t refcount;     // one per attached waiter
  futex_key key;         // finds the bucket at exit
};

// The table, set once at boot.
struct futex_table {
  futex_bucket *queues;
  unsigned long hashsize;  // a power of two
};
extern futex_table __futex_data;
// Atomic compare-and-exchange on user words works (set by futex_init).
extern u32 futex_cmpxchg_enabled;

// Internal operation flags.
constexpr unsigned FLAGS_SHARED = 0x01;
constexpr unsigned FLAGS_CLOCKRT = 0x02;
constexpr unsigned FLAGS_HAS_TIMEOUT = 0x04;

// Head of a thread's robust list, in user memory (12 bytes).
struct robust_list_head {
  u32 list;               // first entry; bit 0: that entry is a PI lock
  s32 futex_word_offset;  // from an entry to its futex word
  u32 pending;            // the entry being added or removed, or 0
};
static_assert(sizeof(robust_list_head) == 12, "robust list head layout");
static_assert(__builtin_offsetof(robust_list_head, futex_word_offset) == 4, "robust list head layout");
static_assert(__builtin_offsetof(robust_list_head, pending) == 8, "robust list head layout");

// At most this many list entries are handled at exit.
constexpr int ROBUST_LIST_LIMIT = 2048;

// --- Operations -----------------------------------------------------------------

int futex_init();
int get_futex_key(u32 __user *uaddr, bool shared, futex_key *key, int rw);
void get_futex_key_refs(futex_key *key);
void drop_futex_key_refs(futex_key *key);
futex_bucket *hash_futex(const futex_key *key);
futex_waiter *futex_top_waiter(futex_bucket *hb, const futex_key *key);
int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int get_futex_value_locked(u32 *dest, u32 __user *from);
int fault_in_user_writeable(u32 __user *uaddr);

int futex_wait(u32 __user *uaddr, unsigned flags, u32 val, ktime *abs_time, u32 bitset);
long futex_wait_restart(restart_block *restart);
int futex_wake(u32 __user *uaddr, unsigned flags, int nr_wake, u32 bitset);
int futex_wake_op(u32 __user *uaddr1, unsigned flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op);
int futex_requeue(u32 __user *uaddr1, unsigned flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi);

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned flags, u32 val, ktime *abs_time, u32 __user *uaddr2);
int futex_lock_pi(u32 __user *uaddr, unsigned flags, ktime *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned flags);
void exit_pi_state_list(task_struct *curr);

long do_futex(u32 __user *uaddr, int op, u32 val, ktime *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
int handle_futex_death(u32 __user *uaddr, task_struct *curr, int pi);
void exit_robust_list(task_struct *curr);

extern "C" {
long SyS_futex(u32 __user *uaddr, int op, u32 val, timespec __user *utime, u32 __user *uaddr2, u32 val3);
long sys_futex(u32 __user *uaddr, int op, u32 val, timespec __user *utime, u32 __user *uaddr2, u32 val3);
long SyS_set_robust_list(robust_list_head __user *head, size_t len);
long sys_set_robust_list(robust_list_head __user *head, size_t len);
long sys_get_robust_list(int pid, robust_list_head __user *__user *head_ptr, size_t __user *len_ptr);
}

}  // namespace varnu
