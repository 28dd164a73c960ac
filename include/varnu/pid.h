// Process identifiers: the reference-counted `pid` record that stands for
// one number (a thread, a thread group, a process group or a session), the
// pid namespace with its number bitmap, the hash from numbers to records,
// and the links that attach tasks to records by type.
//
// Locking: hash chains, hashed counts and the installation of bitmap pages
// are guarded by `pidmap_lock` (interrupts off); a record's task lists are
// changed under the task list lock held for writing; both are read under
// RCU.  Numbers are claimed lock-free (atomic bit test-and-set).
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct task_struct;
struct kmem_cache;
struct vfsmount;
struct dentry;
struct pid_namespace;

// The kinds of number a task is attached by.
enum pid_type { PIDTYPE_PID = 0, PIDTYPE_PGID = 1, PIDTYPE_SID = 2, PIDTYPE_MAX = 3 };

// Numbers are below `pid_max`; one bitmap page covers 32,768 of them.
constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr int PID_MAX_LIMIT = 0x8000;
constexpr int BITS_PER_PAGE = 4096 * 8;
constexpr int BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;
constexpr int PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;
// After a wrap numbers restart here; those below are handed out only on
// the first pass after boot.
constexpr int RESERVED_PIDS = 300;
// pid_max is at least this many numbers per possible CPU at boot, and
// pid_max_min at least the second figure.
constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;
// The hashed count's flag: the namespace still accepts new numbers.
constexpr unsigned int PIDNS_HASH_ADDING = 1u << 31;
static_assert(static_cast<unsigned int>(PID_MAX_LIMIT) < PIDNS_HASH_ADDING);

// One number of a record: its value, the namespace it is valid in, and its
// link in the pid hash.
struct upid {
  int nr;
  pid_namespace *ns;
  hlist_link pid_chain;
};

struct pid {
  atomic_t count;
  unsigned int level;  // depth of the namespace it was allocated in
  hlist_anchor tasks[PIDTYPE_MAX];  // the tasks attached by each type
  rcu_callback rcu;
  upid numbers[1];  // one per level 0 .. level
};

// A task's link to its record of one type.
struct pid_link {
  hlist_link node;
  struct pid *pid;
};

// One page of the number bitmap: its free numbers and the page of bits
// (allocated on first use).
struct pidmap {
  atomic_t nr_free;
  void *page;
};

struct pid_namespace {
  atomic_t count;
  struct pidmap pidmap[PIDMAP_ENTRIES];
  rcu_callback rcu;
  int last_pid;
  unsigned int nr_hashed;  // hashed numbers, | PIDNS_HASH_ADDING
  task_struct *child_reaper;
  kmem_cache *pid_cachep;
  unsigned int level;
  pid_namespace *parent;
  // The proc part: the internal proc mount, the "self" and "thread-self"
  // dentries of its superblock, the hidepid level and the group exempt
  // from it (0: none).
  vfsmount *proc_mnt;
  dentry *proc_self;
  dentry *proc_thread_self;
  int hide_pid;
  kgid_t pid_gid;
  // The reboot part of a namespace belongs to its owner.
};

extern pid_namespace init_pid_ns;
// The record of the boot task and the idle tasks: number 0, never hashed.
extern struct pid init_struct_pid;

extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

extern hlist_anchor *pid_hash;
extern unsigned int pidhash_shift;
extern spinlock pidmap_lock;

// --- Start-up -------------------------------------------------------------

// The "PID" hash, from boot memory.
void pidhash_init();
// The limits, the first bitmap page (number 0 taken) and the "pid" cache.
void pidmap_init();

// --- Records ----------------------------------------------------------------

// A new hashed record with count 1 and one number per level, or ERR_PTR
// -ENOMEM (no memory, or the namespace accepts no more numbers) or -EAGAIN
// (every number below pid_max is in use).
struct pid *alloc_pid(pid_namespace *ns);
// Unhashes the numbers and gives them back; the hash's reference goes
// after a grace period.
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void disable_pid_allocation(pid_namespace *ns);

__always_inline struct pid *get_pid(struct pid *pid) {
  if (pid) atomic_inc(&pid->count);
  return pid;
}

// The namespace a record was allocated in (NULL for NULL).
__always_inline pid_namespace *ns_of_pid(struct pid *pid) {
  return pid ? pid->numbers[pid->level].ns : nullptr;
}

// --- Attaching tasks (task list lock held for writing) -----------------------

void attach_pid(task_struct *task, pid_type type);
void detach_pid(task_struct *task, pid_type type);
void __change_pid(task_struct *task, pid_type type, struct pid *pid);
void change_pid(task_struct *task, pid_type type, struct pid *pid);
void transfer_pid(task_struct *old, task_struct *nw, pid_type type);

// --- Lookups (under RCU unless noted) -----------------------------------------

struct pid *find_pid_ns(int nr, pid_namespace *ns);
struct pid *find_vpid(int nr);
// find_vpid with a reference taken; takes the RCU read side itself.
struct pid *find_get_pid(int nr);
task_struct *pid_task(struct pid *pid, pid_type type);
task_struct *get_pid_task(struct pid *pid, pid_type type);
struct pid *get_task_pid(task_struct *task, pid_type type);
task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
int pid_nr_ns(struct pid *pid, pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns);
int task_tgid_nr_ns(task_struct *task, pid_namespace *ns);
pid_namespace *task_active_pid_ns(task_struct *task);
int next_pidmap(pid_namespace *ns, unsigned int last);
// The task's own record, its thread group's (its leader's), and whether it
// still holds its pids.
struct pid *task_pid(task_struct *task);
struct pid *task_tgid(task_struct *task);
bool pid_alive(const task_struct *task);
struct pid *find_ge_pid(int nr, pid_namespace *ns);
// The record of the given type of p (the group leader's for a process
// group or session); the process group and session of p.
struct pid *task_pid_type(task_struct *task, pid_type type);
struct pid *task_pgrp(task_struct *task);
struct pid *task_session(task_struct *task);
// Number 1 of its namespace; the first process of the initial namespace.
bool is_child_reaper(struct pid *pid);
bool is_global_init(const task_struct *task);
// Calls fn for every task attached to pid by type until fn returns false.
void do_each_pid_task(struct pid *pid, pid_type type, bool (*fn)(task_struct *t, void *arg), void *arg);

// The number a record has in the initial namespace (0 for NULL).
__always_inline int pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

__always_inline int task_pid_nr_ns(task_struct *task, pid_namespace *ns) {
  return __task_pid_nr_ns(task, PIDTYPE_PID, ns);
}
__always_inline int task_pid_vnr(task_struct *task) { return __task_pid_nr_ns(task, PIDTYPE_PID, nullptr); }
__always_inline int task_pgrp_nr_ns(task_struct *task, pid_namespace *ns) {
  return __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
}
__always_inline int task_session_nr_ns(task_struct *task, pid_namespace *ns) {
  return __task_pid_nr_ns(task, PIDTYPE_SID, ns);
}
__always_inline int task_tgid_vnr(task_struct *task) { return pid_vnr(task_tgid(task)); }

}  // namespace varnu
