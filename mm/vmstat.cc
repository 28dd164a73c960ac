// Memory statistics: 15 zone and 26 node counters kept through signed
// 8-bit per-CPU deltas that fold into the shared counters when they pass
// the CPU's threshold, when the CPU's periodic work runs (woken by the
// shepherd), when the CPU's deltas are folded at once, and when a CPU goes
// away; per-CPU event counts; the thresholds; the zone and node iteration
// helpers.
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/printk.h>
#include <varnu/start_kernel.h>
#include <varnu/sysctl.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>
#include <varnu/seq_file.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

// Totals over all zones, one per zone item; each fold adds the same amount here as to the zone's
// own vm_stat, so these equal the zone sums plus whatever still sits in per-CPU deltas.
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
// Totals over all nodes, kept in step with each pgdat->vm_stat in the same way as the zone totals
// above.
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
// Per-CPU event counts, never folded on a schedule; readers sum them over online CPUs.
DEFINE_PER_CPU(vm_event_state, vm_event_states);
// The folding interval in ticks (one second).
int sysctl_stat_interval = 1000;

// Order is the /proc/vmstat order and must match the snapshot layout built by vmstat_start: zone
// items, node items, the two dirty limits (dirty first), then events.
const char *const vmstat_text[] = {
    // Zone counters.
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_slab_reclaimable",
    "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_bounce", "nr_zspages", "nr_free_cma",
    // Node counters.
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_isolated_anon", "nr_isolated_file", "nr_pages_scanned", "workingset_refault", "workingset_activate",
    "workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_dirtied", "nr_written",
    // Dirty thresholds.
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    // Events.
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pgfault",
    "pgmajfault", "pglazyfreed", "pgrefill", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd",
    "pgscan_direct", "pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
    "drop_pagecache", "drop_slab", "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};
// Keeps the name table and the four item counts the same length, so vmstat_show can index names by
// snapshot offset.
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) ==
              int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NODE_STAT_ITEMS) + NR_VM_WRITEBACK_STAT_ITEMS +
                  int(NR_VM_EVENT_ITEMS));

namespace {

bool cpu_is_online(unsigned int cpu) { return cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask); }

// Counts by scanning every possible CPU id, so each call costs nr_cpu_ids mask tests.
unsigned int num_online_cpus() {
  unsigned int n = 0;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_is_online(cpu)) n++;
  return n;
}

// Raises the zone counter and the global total together, so the two never differ by a folded
// amount.
void zone_page_state_add(long x, zone *z, zone_stat_item item) {
  atomic_add(static_cast<int>(x), &z->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_zone_stat[item]);
}

void node_page_state_add(long x, pglist_data *pgdat, node_stat_item item) {
  atomic_add(static_cast<int>(x), &pgdat->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_node_stat[item]);
}

// Adds the folded local sums to the global counters; the number changed.
int fold_diff(const int *zone_diff, const int *node_diff) {
  int changes = 0;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    if (zone_diff[i]) {
      atomic_add(zone_diff[i], &vm_zone_stat[i]);
      changes++;
    }
  }
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
    if (node_diff[i]) {
      atomic_add(node_diff[i], &vm_node_stat[i]);
      changes++;
    }
  }
  return changes;
}

// Interrupts stay off between the read and the clear, so an interrupt-time update on this CPU
// cannot land in between and be wiped by the clear.
s8 xchg_delta_irqsafe(s8 *p) {
  unsigned long flags;
  local_irq_save(flags);
  s8 v = *p;
  *p = 0;
  local_irq_restore(flags);
  return v;
}

}  // namespace

// --- Events ---------------------------------------------------------------------

void sum_vm_events(unsigned long *ret) {
  memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_is_online(cpu)) continue;
    vm_event_state *s = per_cpu_ptr(&vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] += s->event[i];
  }
}

// Holds off hotplug so the online set cannot change during the sum.
void all_vm_events(unsigned long *ret) {
  get_online_cpus();
  sum_vm_events(ret);
  put_online_cpus();
}

// Adds the given CPU's counts to the calling CPU's through count_vm_events, then zeroes them, so
// the total read by sum_vm_events is unchanged once that CPU is skipped.
void vm_events_fold_cpu(int cpu) {
  vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, static_cast<unsigned int>(cpu));
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
    count_vm_events(static_cast<vm_event_item>(i), static_cast<long>(fold_state->event[i]));
    fold_state->event[i] = 0;
  }
}

// --- Reading ----------------------------------------------------------------------

unsigned long zone_page_state_snapshot(zone *z, zone_stat_item item) {
  // Adds every online CPU's unfolded delta to the folded count; the sum can dip below zero when
  // one CPU's decrements are folded before another's increments, hence the clamp to 0.
  long x = atomic_read(&z->vm_stat[item]);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_is_online(cpu)) x += per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[item];
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long node_page_state_snapshot(pglist_data *pgdat, node_stat_item item) {
  long x = atomic_read(&pgdat->vm_stat[item]);
  if (pgdat->per_cpu_nodestats)
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpu_is_online(cpu)) x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

// Reads the global node total; pgdat is not consulted.
unsigned long node_page_state(pglist_data *pgdat, node_stat_item item) { return global_node_page_state(item); }

// --- Updates --------------------------------------------------------------------------

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  // Adds to this CPU's signed byte delta and folds the whole sum once it leaves [-t, t]. With t =
  // 32, a delta of 30 plus 5 gives 35, so 35 goes to the zone and global counts and the delta
  // becomes 0. Callers must already keep interrupts off, or the read-modify-write of the byte can
  // race with an interrupt on the same CPU.
  per_cpu_pageset *pcp = this_cpu_ptr(z->pageset);
  s8 *p = pcp->vm_stat_diff + item;
  long x = delta + *p;
  long t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(x > t || x < -t)) {
    zone_page_state_add(x, z, item);
    x = 0;
  }
  *p = static_cast<s8>(x);
}

// Node twin of __mod_zone_page_state, using the node's per-CPU threshold.
void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta) {
  per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  s8 *p = pcp->vm_node_stat_diff + item;
  long x = delta + *p;
  long t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(x > t || x < -t)) {
    node_page_state_add(x, pgdat, item);
    x = 0;
  }
  *p = static_cast<s8>(x);
}

// Interrupt-safe wrapper around __mod_zone_page_state for callers that do not already mask
// interrupts.
void mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_zone_page_state(z, item, delta);
  local_irq_restore(flags);
}

void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_node_page_state(pgdat, item, delta);
  local_irq_restore(flags);
}

// A counter moving steadily one way folds only every one and a half
// thresholds: fold past the threshold by half of it, leaving the delta at
// minus half.
void __inc_zone_state(zone *z, zone_stat_item item) {
  // Example with t = 32: a delta at 32 becomes 33, which is above t, so 33 + 16 = 49 is folded and
  // the delta restarts at -16. The next fold then takes 49 more increments.
  per_cpu_pageset *pcp = this_cpu_ptr(z->pageset);
  s8 *p = pcp->vm_stat_diff + item;
  s8 v = static_cast<s8>(*p + 1);
  s8 t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(v > t)) {
    s8 overstep = static_cast<s8>(t >> 1);
    zone_page_state_add(v + overstep, z, item);
    v = static_cast<s8>(-overstep);
  }
  *p = v;
}

// Mirror of __inc_zone_state. With t = 32, a delta at -32 becomes -33, so -49 is folded and the
// delta restarts at +16.
void __dec_zone_state(zone *z, zone_stat_item item) {
  per_cpu_pageset *pcp = this_cpu_ptr(z->pageset);
  s8 *p = pcp->vm_stat_diff + item;
  s8 v = static_cast<s8>(*p - 1);
  s8 t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(v < -t)) {
    s8 overstep = static_cast<s8>(t >> 1);
    zone_page_state_add(v - overstep, z, item);
    v = overstep;
  }
  *p = v;
}

// Node versions of the step-and-overstep scheme above, using the node's threshold, which is the
// largest of its zones' thresholds.
void __inc_node_state(pglist_data *pgdat, node_stat_item item) {
  per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  s8 *p = pcp->vm_node_stat_diff + item;
  s8 v = static_cast<s8>(*p + 1);
  s8 t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(v > t)) {
    s8 overstep = static_cast<s8>(t >> 1);
    node_page_state_add(v + overstep, pgdat, item);
    v = static_cast<s8>(-overstep);
  }
  *p = v;
}

void __dec_node_state(pglist_data *pgdat, node_stat_item item) {
  per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  s8 *p = pcp->vm_node_stat_diff + item;
  s8 v = static_cast<s8>(*p - 1);
  s8 t = READ_ONCE(pcp->stat_threshold);
  if (unlikely(v < -t)) {
    s8 overstep = static_cast<s8>(t >> 1);
    node_page_state_add(v - overstep, pgdat, item);
    v = overstep;
  }
  *p = v;
}

// Page forms resolve the page's zone or node and need interrupts already off, like the helpers
// they call.
void __inc_zone_page_state(page *p, zone_stat_item item) { __inc_zone_state(page_zone(p), item); }
void __dec_zone_page_state(page *p, zone_stat_item item) { __dec_zone_state(page_zone(p), item); }
void __inc_node_page_state(page *p, node_stat_item item) { __inc_node_state(page_pgdat(p), item); }
void __dec_node_page_state(page *p, node_stat_item item) { __dec_node_state(page_pgdat(p), item); }

// Interrupt-safe wrappers; each masks interrupts only for the one update.
void inc_zone_page_state(page *p, zone_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_zone_page_state(p, item);
  local_irq_restore(flags);
}

void dec_zone_page_state(page *p, zone_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __dec_zone_page_state(p, item);
  local_irq_restore(flags);
}

void inc_node_page_state(page *p, node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_node_page_state(p, item);
  local_irq_restore(flags);
}

void dec_node_page_state(page *p, node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __dec_node_page_state(p, item);
  local_irq_restore(flags);
}

void inc_node_state(pglist_data *pgdat, node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_node_state(pgdat, item);
  local_irq_restore(flags);
}

// --- Folding ----------------------------------------------------------------------------

int refresh_cpu_vm_stats(bool do_pagesets) {
  // Works only on the CPU it runs on. Each zone and node counter gets its delta at once, while the
  // global totals are summed in these int arrays and applied once per item by fold_diff. The
  // returned count lets vmstat_update decide whether to come back. do_pagesets is not read.
  int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
  zone *z;
  for_each_populated_zone(z) {
    per_cpu_pageset *p = this_cpu_ptr(z->pageset);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
      // Each delta is taken with interrupts off item by item, not for the whole loop, so
      // interrupts are masked only briefly.
      int v = xchg_delta_irqsafe(&p->vm_stat_diff[i]);
      if (v) {
        atomic_add(v, &z->vm_stat[i]);
        global_zone_diff[i] += v;
      }
    }
  }
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
      int v = xchg_delta_irqsafe(&p->vm_node_stat_diff[i]);
      if (v) {
        atomic_add(v, &pgdat->vm_stat[i]);
        global_node_diff[i] += v;
      }
    }
  }
  return fold_diff(global_zone_diff, global_node_diff);
}

// Reads and clears another CPU's deltas with plain accesses and no interrupt masking, so that CPU
// must not be updating them at the same time. Folds both zones and nodes, skipping nodes without
// per-CPU stats, and the change count is dropped.
void cpu_vm_stats_fold(int cpu) {
  int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
  auto c = static_cast<unsigned int>(cpu);
  zone *z;
  for_each_populated_zone(z) {
    per_cpu_pageset *p = per_cpu_ptr(z->pageset, c);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
      if (p->vm_stat_diff[i]) {
        int v = p->vm_stat_diff[i];
        p->vm_stat_diff[i] = 0;
        atomic_add(v, &z->vm_stat[i]);
        global_zone_diff[i] += v;
      }
    }
  }
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    if (!pgdat->per_cpu_nodestats) continue;
    per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, c);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
      if (p->vm_node_stat_diff[i]) {
        int v = p->vm_node_stat_diff[i];
        p->vm_node_stat_diff[i] = 0;
        atomic_add(v, &pgdat->vm_stat[i]);
        global_node_diff[i] += v;
      }
    }
  }
  fold_diff(global_zone_diff, global_node_diff);
}

// Folds one pageset straight into its zone and the global totals, with no batching.
void drain_zonestat(zone *z, per_cpu_pageset *pset) {
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    if (pset->vm_stat_diff[i]) {
      int v = pset->vm_stat_diff[i];
      pset->vm_stat_diff[i] = 0;
      atomic_add(v, &z->vm_stat[i]);
      atomic_add(v, &vm_zone_stat[i]);
    }
  }
}

// Only zone deltas are tested, so a CPU whose only unfolded deltas are node deltas is not queued
// by the shepherd.
bool need_update(int cpu) {
  zone *z;
  for_each_populated_zone(z) {
    per_cpu_pageset *p = per_cpu_ptr(z->pageset, static_cast<unsigned int>(cpu));
    // Bytes, so that one scan tests a zone's deltas.
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
      if (p->vm_stat_diff[i]) return true;
  }
  return false;
}

// --- Thresholds ---------------------------------------------------------------------------

int calculate_pressure_threshold(zone *z) {
  // Spreads the gap between the low and min watermarks over online CPUs, clamped to [1, 125] so it
  // fits the s8 threshold. A 200-page gap on 4 CPUs gives 50.
  unsigned long watermark_distance = low_wmark_pages(z) - min_wmark_pages(z);
  int threshold = max(1, static_cast<int>(watermark_distance / num_online_cpus()));
  return min(125, threshold);
}

int calculate_normal_threshold(zone *z) {
  // Managed memory in units of 128 MiB.
  unsigned long mem = z->managed_pages >> (27 - PAGE_SHIFT);
  // 4 CPUs and 1 GiB managed: fls(4) = 3, mem = 8 and fls(8) = 4, so 2 * 3 * (1 + 4) = 30. The cap
  // of 125 keeps the value within s8.
  int threshold = 2 * fls(num_online_cpus()) * (1 + fls(static_cast<unsigned int>(mem)));
  return min(125, threshold);
}

// Node thresholds are first set to zero so the max taken below starts fresh on each call.
void refresh_zone_stat_thresholds() {
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    if (!pgdat->per_cpu_nodestats) continue;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpu_is_online(cpu)) per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
  }

  zone *z;
  for_each_populated_zone(z) {
    pgdat = z->zone_pgdat;
    int threshold = calculate_normal_threshold(z);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
      if (!cpu_is_online(cpu)) continue;
      per_cpu_ptr(z->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);
      // The node's threshold is the largest of its zones'.
      if (pgdat->per_cpu_nodestats) {
        per_cpu_nodestat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
        ns->stat_threshold = static_cast<s8>(max(threshold, static_cast<int>(ns->stat_threshold)));
      }
    }
    // Below the drift mark the safe watermark check reads exact counts.
    unsigned long tolerate_drift = low_wmark_pages(z) - min_wmark_pages(z);
    // With 4 CPUs at threshold 30 the counters can drift by up to 120 pages. If that exceeds the
    // low-to-min gap, the mark becomes the high watermark plus 120; otherwise the mark keeps
    // whatever value it had.
    unsigned long max_drift = num_online_cpus() * static_cast<unsigned long>(threshold);
    if (max_drift > tolerate_drift) z->percpu_drift_mark = high_wmark_pages(z) + max_drift;
  }
}

// Only zones with a drift mark set are changed, to whatever calculate returns, either the pressure
// or the normal formula. Node thresholds are left as they were.
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *)) {
  for (int i = 0; i < pgdat->nr_zones; i++) {
    zone *z = &pgdat->node_zones[i];
    if (!z->percpu_drift_mark) continue;
    int threshold = calculate(z);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpu_is_online(cpu)) per_cpu_ptr(z->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);
  }
}

// --- Periodic folding ------------------------------------------------------------

workqueue *vmstat_wq;
// Per-CPU fold work, queued on vmstat_wq for its own CPU.
DEFINE_PER_CPU(delayed_work, vmstat_work);
// A single global work item that scans the CPUs each interval.
delayed_work shepherd;

// Callback for schedule_on_each_cpu, so each CPU folds its own deltas.
void refresh_vm_stats(work_item *) { refresh_cpu_vm_stats(true); }

// Folds this CPU's deltas; while they keep changing the work comes back
// every interval, otherwise it sleeps until the shepherd sees new deltas.
void vmstat_update(work_item *) {
  // With no changes the work is not requeued, and only the shepherd can restart it.
  if (refresh_cpu_vm_stats(true))
    queue_delayed_work_on(static_cast<int>(raw_smp_processor_id()), vmstat_wq, this_cpu_ptr(&vmstat_work),
                          round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

// A CPU whose work is already pending is skipped, so it is never queued twice. Work is queued with
// no delay on a CPU that has zone deltas, and the shepherd always reschedules itself.
void vmstat_shepherd(work_item *) {
  get_online_cpus();
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_is_online(cpu)) continue;
    delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
    if (!delayed_work_pending(dw) && need_update(static_cast<int>(cpu)))
      queue_delayed_work_on(static_cast<int>(cpu), vmstat_wq, dw, 0);
  }
  put_online_cpus();
  schedule_delayed_work(&shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

// Folds at once only while the system is running and this CPU's work is still pending with deltas
// left.
void quiet_vmstat() {
  if (system_state != SYSTEM_RUNNING) return;
  if (!delayed_work_pending(this_cpu_ptr(&vmstat_work))) return;
  if (!need_update(static_cast<int>(raw_smp_processor_id()))) return;
  // The pending work is left to run: it finds nothing and goes idle.
  refresh_cpu_vm_stats(false);
}

namespace {
// Deferrable: an idle CPU is not woken for statistics.
void init_deferrable_work(delayed_work *dw, work_func_t fn) {
  // The deferrable flag is set after INIT_DELAYED_WORK, so the init does not clear it.
  INIT_DELAYED_WORK(dw, fn);
  dw->timer.flags |= TIMER_DEFERRABLE;
}
}  // namespace

// The per-CPU work items are set up before the workqueue exists, and the shepherd, which queues
// them, starts last. The shepherd runs through schedule_delayed_work rather than on vmstat_wq.
int start_shepherd_timer() {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) init_deferrable_work(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
  vmstat_wq = alloc_workqueue("vmstat", WQ_FREEZABLE | WQ_MEM_RECLAIM, 0);
  if (!vmstat_wq) return -ENOMEM;
  init_deferrable_work(&shepherd, vmstat_shepherd);
  schedule_delayed_work(&shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
  return 0;
}

void stop_shepherd_timer() {
  // The shepherd is stopped first so it cannot requeue per-CPU work after that work has been
  // cancelled.
  cancel_delayed_work_sync(&shepherd);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
  if (vmstat_wq) destroy_workqueue(vmstat_wq);
  vmstat_wq = nullptr;
}

// "stat_refresh": folds every CPU's deltas, then reports the zone counters
// that are still negative ("nr_mlock" may legitimately be).
int vmstat_refresh(ctl_table *, int write, void __user *, size_t *lenp, loff_t *ppos) {
  // schedule_on_each_cpu returns only after every CPU has run refresh_vm_stats, so the totals
  // checked below hold all deltas folded up to then.
  int err = schedule_on_each_cpu(refresh_vm_stats);
  if (err) return err;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    long val = atomic_read(&vm_zone_stat[i]);
    if (val < 0) {
      if (i == NR_MLOCK) continue;
      pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
      err = -EINVAL;
    }
  }
  if (err) return err;
  // On success a write is taken as fully consumed and a read returns nothing.
  if (write)
    *ppos += static_cast<loff_t>(*lenp);
  else
    *lenp = 0;
  return 0;
}

// --- Processor hotplug ------------------------------------------------------------

// Thresholds depend on the number of online CPUs.
int vmstat_cpu_online(unsigned int cpu) {
  // More CPUs lower the fls-based thresholds and change each drift mark, so all are recomputed.
  refresh_zone_stat_thresholds();
  return 0;
}

int vmstat_cpu_down_prep(unsigned int cpu) {
  // Cancels synchronously so the work cannot run while the CPU is being removed.
  cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
  return 0;
}

int vmstat_cpu_dead(unsigned int cpu) {
  refresh_zone_stat_thresholds();
  return 0;
}

// --- Iteration --------------------------------------------------------------------------

pglist_data *first_online_pgdat() { return NODE_DATA(0); }

// Returning nullptr ends every node walk after the first node.
pglist_data *next_online_pgdat(pglist_data *pgdat) { return nullptr; }

zone *next_zone(zone *z) {
  // A zone without a node is treated as one of node 0's zones.
  pglist_data *pgdat = z->zone_pgdat ? z->zone_pgdat : NODE_DATA(0);
  // Steps through the node's zone array; past the last entry it moves to the next node, which here
  // ends the walk.
  if (z < pgdat->node_zones + MAX_NR_ZONES - 1) return z + 1;
  pgdat = next_online_pgdat(pgdat);
  return pgdat ? pgdat->node_zones : nullptr;
}

zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, nodemask_t *nodes) {
  // The list ends in an entry of index 0, which stops the walk.
  while (zonelist_zone_idx(z) > highest_zoneidx) z++;
  return z;
}

// memset leaves the list heads zeroed, so each is then set up as an empty list.
void lruvec_init(lruvec *lv) {
  memset(lv, 0, sizeof(*lv));
  for (int lru = 0; lru < NR_LRU_LISTS; lru++) list_init(&lv->lists[lru]);
}

// --- /proc/vmstat ------------------------------------------------------------------

namespace {

// Slot count of the snapshot, equal to the length of vmstat_text by the static_assert above.
constexpr loff_t VMSTAT_ITEMS =
    int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NODE_STAT_ITEMS) + NR_VM_WRITEBACK_STAT_ITEMS + int(NR_VM_EVENT_ITEMS);

}  // namespace

// One snapshot of every value, taken when the walk starts, so the lines of
// one read agree with each other.
void *vmstat_start(seq_file *m, loff_t *pos) {
  // A start past the end yields nothing and allocates nothing.
  if (*pos >= VMSTAT_ITEMS) return nullptr;
  auto *v = static_cast<unsigned long *>(kmalloc(VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
  // Stored before the null check, so vmstat_stop frees whatever was stored, including nothing.
  m->private_ = v;
  if (!v) return ERR_PTR(-ENOMEM);
  unsigned long *p = v;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) *p++ = global_page_state(static_cast<zone_stat_item>(i));
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) *p++ = global_node_page_state(static_cast<node_stat_item>(i));
  unsigned long background = 0, dirty = 0;
  // Without the hook both dirty limits read as 0.
  if (mm_placeholders.global_dirty_limits) mm_placeholders.global_dirty_limits(&background, &dirty);
  *p++ = dirty;
  *p++ = background;
  // Events fill the rest of the array, so PGPGIN and PGPGOUT index from p, the first event slot.
  all_vm_events(p);
  // Page-in and page-out count 512-byte sectors; the file shows KiB.
  p[PGPGIN] /= 2;
  p[PGPGOUT] /= 2;
  // Starting at *pos lets a read resumed at a later position continue from the matching slot of a
  // fresh snapshot.
  return v + *pos;
}

// Walks the snapshot taken in vmstat_start; no values are re-read.
void *vmstat_next(seq_file *m, void *, loff_t *pos) {
  (*pos)++;
  if (*pos >= VMSTAT_ITEMS) return nullptr;
  return static_cast<unsigned long *>(m->private_) + *pos;
}

int vmstat_show(seq_file *m, void *arg) {
  const unsigned long *l = static_cast<const unsigned long *>(arg);
  // The slot's offset in the snapshot is also its index in vmstat_text.
  const long off = l - static_cast<const unsigned long *>(m->private_);
  seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
  return 0;
}

void vmstat_stop(seq_file *m, void *) {
  // Clearing the pointer after the free keeps a repeated stop from freeing the same buffer twice.
  kfree(m->private_);
  m->private_ = nullptr;
}

}  // namespace varnu
