// Host tests: the initial pid namespace as boot leaves it, for tests of
// the process-identifier code and of its users.
#pragma once

#include <map>
#include <vector>

#include "host/standins.h"

#include <varnu/err.h>
#include <varnu/pid.h>
#include <varnu/pid_placeholders.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu::host {

// The initial namespace as boot leaves it, over a hash of 2^10 buckets of
// the test's own; the destructor frees every record still hashed, ends the
// grace period and puts the boot state back.
struct pid_env {
  std::vector<hlist_anchor> table;
  std::map<int, struct pid *> live;

  pid_env() {
    table.assign(1u << 10, hlist_anchor{nullptr});
    pid_hash = table.data();
    pidhash_shift = 10;
    pidmap_init();
  }
  ~pid_env() {
    while (!saved_links.empty()) unlink(saved_links.begin()->first);
    for (auto &[nr, p] : live) free_pid(p);
    live.clear();
    host::rcu_grace_period();
    kfree(init_pid_ns.pidmap[0].page);
    kmem_cache_destroy(init_pid_ns.pid_cachep);
    init_pid_ns.pidmap[0].page = nullptr;
    atomic_set(&init_pid_ns.pidmap[0].nr_free, BITS_PER_PAGE);
    init_pid_ns.last_pid = 0;
    init_pid_ns.nr_hashed = PIDNS_HASH_ADDING;
    init_pid_ns.child_reaper = nullptr;
    init_pid_ns.pid_cachep = nullptr;
    pid_max = PID_MAX_DEFAULT;
    pid_max_min = 301;
    pid_hash = nullptr;
    pidhash_shift = 4;
    pid_placeholders = {};
  }

  // A new record's number, or the error.
  int alloc() {
    struct pid *p = alloc_pid(&init_pid_ns);
    if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
    int nr = pid_nr_ns(p, &init_pid_ns);
    live[nr] = p;
    return nr;
  }
  void release(int nr) {
    free_pid(live.at(nr));
    live.erase(nr);
  }
  // Gives task t the number nr (free) as its pid, findable by number
  // until unlink(t) (or the destructor) takes it back.
  int give(task_struct *t, int nr) {
    init_pid_ns.last_pid = nr - 1;
    struct pid *p = alloc_pid(&init_pid_ns);
    if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
    saved_links[t] = t->pids[PIDTYPE_PID];
    t->pids[PIDTYPE_PID].pid = p;
    attach_pid(t, PIDTYPE_PID);
    return pid_nr_ns(p, &init_pid_ns);
  }
  void unlink(task_struct *t) {
    detach_pid(t, PIDTYPE_PID);
    t->pids[PIDTYPE_PID] = saved_links.at(t);
    saved_links.erase(t);
  }
  std::map<task_struct *, pid_link> saved_links;

  // Takes every number of [lo, hi] (all free) in order.
  void occupy(int lo, int hi) {
    init_pid_ns.last_pid = lo - 1;
    for (int n = lo; n <= hi; n++) ASSERT_EQ(alloc(), n);
  }
};

}  // namespace varnu::host
