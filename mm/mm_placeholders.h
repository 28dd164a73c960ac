// PLACEHOLDER: services of subsystems that are not built yet, as the
// physical-memory code needs them (reclaim and kswapd, the out-of-memory
// killer, tasks, panic and taint, the memory controller and cpusets,
// cross-CPU calls, CPU hotplug states, dirty limits, hibernation, the slab
// allocator's readiness).  Each hook names the work that replaces it; until
// then an unset hook gives the conservative answer noted beside it (for
// reclaim: "no progress", as the allocator's failure path expects).  The
// kernel never sets these; host tests do.  When a real service lands, its
// callers switch to it and its hook goes.
#pragma once

#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/gfp.h>
#include <varnu/panic.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

namespace varnu {

struct zone;
struct zonelist;
struct pglist_data;
struct mem_cgroup;
struct page;

// The request the page allocator hands the out-of-memory killer
// (PLACEHOLDER: the out-of-memory issue owns this record).
struct oom_control {
  struct zonelist *zonelist;
  nodemask_t *nodemask;
  mem_cgroup *memcg;
  gfp_t gfp_mask;
  int order;
};

// Process flags of the current task the allocator reads and sets (the
// task records define the others: PF_EXITING, PF_WQ_WORKER, PF_DUMPCORE).
constexpr unsigned int PF_MEMALLOC = 0x00000800;
constexpr unsigned int PF_MEMALLOC_NOIO = 0x00080000;
// Thread flag of an out-of-memory victim.
constexpr unsigned int TIF_OOM_VICTIM = 18;

struct mm_placeholder_hooks {
  // Reclaim (the reclaim and kswapd issue).  Unset: nothing reclaimed,
  // nothing reclaimable, kswapd not woken, every node reclaimable.
  unsigned long (*try_to_free_pages)(zonelist *zl, int order, gfp_t gfp_mask, nodemask_t *nodemask);
  unsigned long (*zone_reclaimable_pages)(zone *z);
  void (*wakeup_kswapd)(zone *z, int order, int classzone_idx);
  bool (*pgdat_reclaimable)(pglist_data *pgdat);
  // Dirty limits (the dirty-throttling issue).  Unset: every node is fine.
  bool (*node_dirty_ok)(pglist_data *pgdat);
  // The system's background and dirty thresholds in pages (the
  // dirty-throttling issue's global_dirty_limits).  Unset: both 0.
  void (*global_dirty_limits)(unsigned long *background, unsigned long *dirty);
  // The out-of-memory killer (its issue).  Unset: nothing killed.
  bool (*out_of_memory)(oom_control *oc);
  // Cross-CPU calls (the cross-CPU call issue): run fn(info) on each CPU of
  // the mask and wait.  Unset: runs it here when this CPU is in the mask;
  // other CPUs are skipped.
  void (*on_each_cpu_mask)(const cpumask *mask, void (*fn)(void *), void *info, bool wait);
  // CPU hotplug states (the hotplug issue).  Unset: registration succeeds
  // and nothing is called.
  int (*cpuhp_setup_state_nocalls)(int state, const char *name, int (*startup)(unsigned int),
                                   int (*teardown)(unsigned int));
  // The current task (the tasks issue).  Unset: the boot CPU's idle task,
  // not real-time, outside interrupts.
  const char *(*current_comm)();
  bool (*current_is_rt)();
  bool (*in_interrupt)();
  bool (*in_serving_softirq)();
  // Yield and short sleeps (the scheduler issue).  Unset: return at once.
  void (*cond_resched)();
  void (*schedule_timeout_uninterruptible)(long ticks);
  void (*congestion_wait)(int sync, long ticks);
  // Whether kmalloc works yet, in host tests that run over the allocation
  // stand-in (the kernel itself has the slab allocator's answer).  Unset:
  // not yet.
  bool (*slab_is_available)();
  // Hibernation's free-page set (the hibernation issue).  Unset: nothing.
  void (*swsusp_set_page_free)(page *p);
  void (*swsusp_unset_page_free)(page *p);
  // The kernel's state after boot (the start-up issue).  Unset: booting.
  bool (*system_running)();
};
extern mm_placeholder_hooks mm_placeholders;

// Process flags of the task now running on each CPU (PLACEHOLDER for
// current->flags, the tasks issue).
unsigned int &current_task_flags();

// PLACEHOLDER for print_modules (the module issue): prints nothing.
void mm_print_modules();
// The page report (__dump_page, <varnu/mm_fault.h>) under the name the
// allocator's callers use.
void mm_dump_page(page *p, const char *reason);
// PLACEHOLDERs for the OOM killer's serialising mutex `oom_lock` (the
// out-of-memory issue): a try-lock that never sleeps.
bool oom_lock_trylock();
void oom_lock_unlock();

// The slab allocator's readiness (the hook's answer in host tests that
// run over the allocation stand-in).
bool slab_is_available();
void mm_cond_resched();

}  // namespace varnu
