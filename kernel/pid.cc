// Process identifiers: the number bitmap with its wrap rule, pid records
// and their hash, attaching tasks to records, and the lookups.
#include <mips/page.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/minmax.h>
#include <varnu/pid.h>
#include <varnu/pid_placeholders.h>
#include <varnu/printk.h>
#include <varnu/rculist.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// Before the first process the namespace has no reaper; the first process
// (number 1) becomes it when it is forked.
pid_namespace init_pid_ns = {
    .count = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .rcu = {nullptr, nullptr},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = nullptr,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
};

struct pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {HLIST_ANCHOR_INIT, HLIST_ANCHOR_INIT, HLIST_ANCHOR_INIT},
    .rcu = {nullptr, nullptr},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {nullptr, nullptr}}},
};

hlist_anchor *pid_hash;
unsigned int pidhash_shift = 4;
DEFINE_SPINLOCK(pidmap_lock);

namespace {

// The thread-group leader, whose links carry the group's process group and
// session.
task_struct *group_leader_of(task_struct *task) { return task->group_leader; }

// The bucket of (number, namespace): a 32-bit multiplicative hash of their
// sum, its top pidhash_shift bits.
hlist_anchor *pid_bucket(int nr, const pid_namespace *ns) {
  u32 val = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<unsigned long>(ns));
  return &pid_hash[(val * 0x61C88647u) >> (32 - pidhash_shift)];
}

int mk_pid(pid_namespace *ns, pidmap *map, int off) { return static_cast<int>(map - ns->pidmap) * BITS_PER_PAGE + off; }

unsigned long *map_bits(pidmap *map) { return static_cast<unsigned long *>(map->page); }

// The next clear bit of the page at or above off (BITS_PER_PAGE if none).
int find_next_offset(pidmap *map, int off) {
  return static_cast<int>(find_next_zero_bit(map_bits(map), BITS_PER_PAGE, static_cast<unsigned long>(off)));
}

// Whether, counting forward from base, a comes before b.
bool pid_before(int base, int a, int b) {
  return static_cast<u32>(a - base) < static_cast<u32>(b - base);
}

// Publishes a newly claimed number as the last one handed out.  A racing
// allocator may have published a number in between: keep whichever lies
// further on from where both started.
void set_last_pid(pid_namespace *ns, int base, int pid) {
  int prev;
  int last_write = base;
  do {
    prev = last_write;
    last_write = cmpxchg(&ns->last_pid, prev, pid);
  } while (prev != last_write && pid_before(base, last_write, pid));
}

// Claims a number in one namespace: the first free one after the last
// handed out, wrapping to RESERVED_PIDS.  -ENOMEM without a bitmap page,
// -EAGAIN when every candidate is taken.
int alloc_pidmap(pid_namespace *ns) {
  int last = ns->last_pid;
  int pid = last + 1;
  if (pid >= pid_max) pid = RESERVED_PIDS;
  int offset = pid & BITS_PER_PAGE_MASK;
  pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
  // A scan that starts inside a page covers it twice: from the candidate
  // to its end, then again from the start of the numbers after a wrap.
  int max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;
  for (int i = 0; i <= max_scan; ++i) {
    if (unlikely(!map->page)) {
      void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
      // Another allocator may have installed a page meanwhile.
      spin_lock_irq(&pidmap_lock);
      if (!map->page) {
        map->page = page;
        page = nullptr;
      }
      spin_unlock_irq(&pidmap_lock);
      kfree(page);
      if (unlikely(!map->page)) return -ENOMEM;
    }
    if (likely(atomic_read(&map->nr_free))) {
      for (;;) {
        if (!test_and_set_bit(static_cast<unsigned long>(offset), map_bits(map))) {
          atomic_dec(&map->nr_free);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = find_next_offset(map, offset);
        if (offset >= BITS_PER_PAGE) break;
        pid = mk_pid(ns, map, offset);
        if (pid >= pid_max) break;
      }
    }
    if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap[0];
      offset = RESERVED_PIDS;
      if (unlikely(last == offset)) break;
    }
    pid = mk_pid(ns, map, offset);
  }
  return -EAGAIN;
}

void free_pidmap(upid *u) {
  int nr = u->nr;
  pidmap *map = u->ns->pidmap + nr / BITS_PER_PAGE;
  clear_bit(static_cast<unsigned long>(nr & BITS_PER_PAGE_MASK), map_bits(map));
  atomic_inc(&map->nr_free);
}

void delayed_put_pid(rcu_callback *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

void schedule_proc_teardown(pid_namespace *ns) {
  if (pid_placeholders.pid_ns_proc_teardown) pid_placeholders.pid_ns_proc_teardown(ns);
}

int prepare_proc(pid_namespace *ns) {
  return pid_placeholders.pid_ns_prepare_proc ? pid_placeholders.pid_ns_prepare_proc(ns) : 0;
}

}  // namespace

// --- Records ----------------------------------------------------------------

void put_pid(struct pid *pid) {
  if (!pid) return;
  pid_namespace *ns = pid->numbers[pid->level].ns;
  // Sole holder: nobody can take a reference any more, no atomic needed.
  if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) kmem_cache_free(ns->pid_cachep, pid);
}

void free_pid(struct pid *pid) {
  unsigned long flags;
  spin_lock_irqsave(&pidmap_lock, flags);
  for (unsigned int i = 0; i <= pid->level; i++) {
    upid *u = pid->numbers + i;
    pid_namespace *ns = u->ns;
    hlist_del_rcu(&u->pid_chain);
    switch (--ns->nr_hashed) {
      case 2:
      case 1:
        // Only the reaper is left: it may be waiting to tear the
        // namespace down.
        if (ns->child_reaper) wake_up_process(ns->child_reaper);
        break;
      case PIDNS_HASH_ADDING:
        // The namespace's first process never started.
        WARN_ON(ns->child_reaper);
        ns->nr_hashed = 0;
        schedule_proc_teardown(ns);
        break;
      case 0:
        schedule_proc_teardown(ns);
        break;
      default:
        break;
    }
  }
  spin_unlock_irqrestore(&pidmap_lock, flags);

  for (unsigned int i = 0; i <= pid->level; i++) free_pidmap(pid->numbers + i);
  call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(pid_namespace *ns) {
  struct pid *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
  if (!pid) return static_cast<struct pid *>(ERR_PTR(-ENOMEM));

  int retval = -ENOMEM;
  pid_namespace *tmp = ns;
  pid->level = ns->level;
  int i;
  for (i = static_cast<int>(ns->level); i >= 0; i--) {
    int nr = alloc_pidmap(tmp);
    if (nr < 0) {
      retval = nr;
      goto out_free;
    }
    pid->numbers[i].nr = nr;
    pid->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }

  // A namespace's first process: procfs gets ready for it.
  if (unlikely(pid->numbers[ns->level].nr == 1) && prepare_proc(ns) != 0) goto out_free;

  atomic_set(&pid->count, 1);
  for (auto &t : pid->tasks) hlist_anchor_init(&t);

  spin_lock_irq(&pidmap_lock);
  if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
    spin_unlock_irq(&pidmap_lock);
    retval = -ENOMEM;
    goto out_free;
  }
  for (upid *u = pid->numbers + ns->level; u >= pid->numbers; --u) {
    hlist_add_head_rcu(&u->pid_chain, pid_bucket(u->nr, u->ns));
    u->ns->nr_hashed++;
  }
  spin_unlock_irq(&pidmap_lock);
  return pid;

out_free:
  // i is the level that failed (or -1): the deeper ones hold numbers.
  while (++i <= static_cast<int>(ns->level)) free_pidmap(pid->numbers + i);
  kmem_cache_free(ns->pid_cachep, pid);
  return static_cast<struct pid *>(ERR_PTR(retval));
}

void disable_pid_allocation(pid_namespace *ns) {
  spin_lock_irq(&pidmap_lock);
  ns->nr_hashed &= ~PIDNS_HASH_ADDING;
  spin_unlock_irq(&pidmap_lock);
}

// --- Attaching tasks ----------------------------------------------------------

void attach_pid(task_struct *task, pid_type type) {
  pid_link *link = &task->pids[type];
  hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

void __change_pid(task_struct *task, pid_type type, struct pid *nw) {
  pid_link *link = &task->pids[type];
  struct pid *old = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = nw;
  for (auto &t : old->tasks)
    if (!hlist_empty(&t)) return;
  free_pid(old);
}

void detach_pid(task_struct *task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct *task, pid_type type, struct pid *pid) {
  __change_pid(task, type, pid);
  attach_pid(task, type);
}

void transfer_pid(task_struct *old, task_struct *nw, pid_type type) {
  nw->pids[type].pid = old->pids[type].pid;
  hlist_replace_rcu(&old->pids[type].node, &nw->pids[type].node);
}

// --- Lookups --------------------------------------------------------------------

struct pid *find_pid_ns(int nr, pid_namespace *ns) {
  for (upid *u : hlist_entries_rcu(pid_bucket(nr, ns), upid, pid_chain))
    if (u->nr == nr && u->ns == ns)
      return reinterpret_cast<struct pid *>(reinterpret_cast<char *>(u - ns->level) - offsetof(struct pid, numbers));
  return nullptr;
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

struct pid *find_get_pid(int nr) {
  rcu_read_lock();
  struct pid *pid = get_pid(find_vpid(nr));
  rcu_read_unlock();
  return pid;
}

task_struct *pid_task(struct pid *pid, pid_type type) {
  if (!pid) return nullptr;
  hlist_link *first = rcu_dereference(pid->tasks[type].first);
  if (!first) return nullptr;
  // The link is pids[type].node of its task.
  auto *link = container_of(first, pid_link, node);
  return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link - type) - offsetof(task_struct, pids));
}

struct pid *task_pid_type(task_struct *task, pid_type type) {
  if (type != PIDTYPE_PID) task = group_leader_of(task);
  return task->pids[type].pid;
}

struct pid *task_pgrp(task_struct *task) { return task_pid_type(task, PIDTYPE_PGID); }

struct pid *task_session(task_struct *task) { return task_pid_type(task, PIDTYPE_SID); }

bool is_child_reaper(struct pid *pid) { return pid && pid->numbers[pid->level].nr == 1; }

bool is_global_init(const task_struct *task) { return task->tgid == 1; }

void do_each_pid_task(struct pid *pid, pid_type type, bool (*fn)(task_struct *t, void *arg), void *arg) {
  if (!pid) return;
  for (hlist_link *n = rcu_dereference(pid->tasks[type].first); n;) {
    hlist_link *next = rcu_dereference(n->next);  // fn may detach t
    auto *link = container_of(n, pid_link, node);
    auto *t = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link - type) - offsetof(task_struct, pids));
    if (!fn(t, arg)) return;
    n = next;
  }
}

task_struct *get_pid_task(struct pid *pid, pid_type type) {
  rcu_read_lock();
  task_struct *result = pid_task(pid, type);
  if (result) get_task_struct(result);
  rcu_read_unlock();
  return result;
}

struct pid *get_task_pid(task_struct *task, pid_type type) {
  rcu_read_lock();
  if (type != PIDTYPE_PID) task = group_leader_of(task);
  struct pid *pid = get_pid(rcu_dereference(task->pids[type].pid));
  rcu_read_unlock();
  return pid;
}

task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct *find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, task_active_pid_ns(current)); }

int pid_nr_ns(struct pid *pid, pid_namespace *ns) {
  if (pid && ns->level <= pid->level) {
    upid *u = &pid->numbers[ns->level];
    if (u->ns == ns) return u->nr;
  }
  return 0;
}

int pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

struct pid *task_pid(task_struct *task) { return task->pids[PIDTYPE_PID].pid; }

struct pid *task_tgid(task_struct *task) { return group_leader_of(task)->pids[PIDTYPE_PID].pid; }

bool pid_alive(const task_struct *task) { return task->pids[PIDTYPE_PID].pid != nullptr; }

int __task_pid_nr_ns(task_struct *task, pid_type type, pid_namespace *ns) {
  int nr = 0;
  rcu_read_lock();
  if (!ns) ns = task_active_pid_ns(current);
  if (likely(pid_alive(task))) {
    if (type != PIDTYPE_PID) task = group_leader_of(task);
    nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
  }
  rcu_read_unlock();
  return nr;
}

int task_tgid_nr_ns(task_struct *task, pid_namespace *ns) { return pid_nr_ns(task_tgid(task), ns); }

pid_namespace *task_active_pid_ns(task_struct *task) { return ns_of_pid(task_pid(task)); }

int next_pidmap(pid_namespace *ns, unsigned int last) {
  if (last >= static_cast<unsigned int>(PID_MAX_LIMIT)) return -1;
  unsigned int offset = (last + 1) & BITS_PER_PAGE_MASK;
  pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE];
  pidmap *end = &ns->pidmap[PIDMAP_ENTRIES];
  for (; map < end; map++, offset = 0) {
    if (unlikely(!map->page)) continue;
    unsigned long bit = find_next_bit(map_bits(map), BITS_PER_PAGE, offset);
    if (bit < static_cast<unsigned long>(BITS_PER_PAGE)) return mk_pid(ns, map, static_cast<int>(bit));
  }
  return -1;
}

struct pid *find_ge_pid(int nr, pid_namespace *ns) {
  struct pid *pid;
  do {
    pid = find_pid_ns(nr, ns);
    if (pid) break;
    nr = next_pidmap(ns, static_cast<unsigned int>(nr));
  } while (nr > 0);
  return pid;
}

// --- Start-up ---------------------------------------------------------------------

void pidhash_init() {
  pid_hash = static_cast<hlist_anchor *>(alloc_large_system_hash(
      "PID", sizeof(*pid_hash), 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0, 4096));
  for (unsigned int i = 0; i < (1u << pidhash_shift); i++) hlist_anchor_init(&pid_hash[i]);
}

void pidmap_init() {
  int cpus = static_cast<int>(cpumask_weight(cpu_possible_mask));
  pid_max = min(pid_max_max, max(pid_max, PIDS_PER_CPU_DEFAULT * cpus));
  pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
  pr_info("pid_max: default: %u minimum: %u\n", static_cast<unsigned>(pid_max), static_cast<unsigned>(pid_max_min));

  // Number 0 belongs to the boot and idle tasks and is never handed out.
  pidmap *map = &init_pid_ns.pidmap[0];
  map->page = kzalloc(PAGE_SIZE, GFP_KERNEL);
  if (map->page) {
    set_bit(0, map_bits(map));
    atomic_dec(&map->nr_free);
  }

  init_pid_ns.pid_cachep =
      kmem_cache_create("pid", sizeof(struct pid), 4, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT, nullptr);
}

}  // namespace varnu
