// Memory statistics: per-zone, per-node and global counters kept through
// small per-CPU deltas, and per-CPU event counts.
#pragma once

#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>

namespace varnu {

extern atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

struct vm_event_state {
  unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(vm_event_state, vm_event_states);

extern const char *const vmstat_text[];
extern int sysctl_stat_interval;

// --- Events: this CPU's count, never folded ---------------------------------------

__always_inline void __count_vm_event(vm_event_item item) { raw_cpu_ptr(&vm_event_states)->event[item]++; }
__always_inline void __count_vm_events(vm_event_item item, long delta) {
  raw_cpu_ptr(&vm_event_states)->event[item] += delta;
}
__always_inline void count_vm_event(vm_event_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(item);
  local_irq_restore(flags);
}
__always_inline void count_vm_events(vm_event_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(item, delta);
  local_irq_restore(flags);
}
// The per-zone-type event of a zone (pgalloc_normal / pgalloc_movable...).
#define __count_zid_vm_events(item, zid, delta) \
  ::varnu::__count_vm_events(static_cast<::varnu::vm_event_item>(int(::varnu::item##_NORMAL) + int(zid)), (delta))

void sum_vm_events(unsigned long *ret);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

// /proc/vmstat's sequence: one line "name value" per item of vmstat_text
// (the file is created by setup_vmstat).
struct seq_file;
void *vmstat_start(seq_file *m, loff_t *pos);
void *vmstat_next(seq_file *m, void *arg, loff_t *pos);
int vmstat_show(seq_file *m, void *arg);
void vmstat_stop(seq_file *m, void *arg);
// The node walk of /proc/buddyinfo, /proc/pagetypeinfo and /proc/zoneinfo
// (one node) and their pages.
void *frag_start(seq_file *m, loff_t *pos);
void *frag_next(seq_file *m, void *arg, loff_t *pos);
void frag_stop(seq_file *m, void *arg);
int frag_show(seq_file *m, void *arg);
int pagetypeinfo_show(seq_file *m, void *arg);
int zoneinfo_show(seq_file *m, void *arg);

// --- Counters ---------------------------------------------------------------------

// Readers clamp a transiently negative total to 0.
__always_inline unsigned long global_page_state(zone_stat_item item) {
  long x = atomic_read(&vm_zone_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}
__always_inline unsigned long global_node_page_state(node_stat_item item) {
  long x = atomic_read(&vm_node_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}
__always_inline unsigned long zone_page_state(const zone *z, zone_stat_item item) {
  long x = atomic_read(&z->vm_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}
// The counter plus every online CPU's pending delta (an exact snapshot).
unsigned long zone_page_state_snapshot(zone *z, zone_stat_item item);
unsigned long node_page_state_snapshot(pglist_data *pgdat, node_stat_item item);
// With one node the node's counters are the global ones.
unsigned long node_page_state(pglist_data *pgdat, node_stat_item item);

void __mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
void mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
void __inc_zone_state(zone *z, zone_stat_item item);
void __dec_zone_state(zone *z, zone_stat_item item);
void __inc_node_state(pglist_data *pgdat, node_stat_item item);
void __dec_node_state(pglist_data *pgdat, node_stat_item item);
void __inc_zone_page_state(page *p, zone_stat_item item);
void __dec_zone_page_state(page *p, zone_stat_item item);
void __inc_node_page_state(page *p, node_stat_item item);
void __dec_node_page_state(page *p, node_stat_item item);
void inc_zone_page_state(page *p, zone_stat_item item);
void dec_zone_page_state(page *p, zone_stat_item item);
void inc_node_page_state(page *p, node_stat_item item);
void dec_node_page_state(page *p, node_stat_item item);
void inc_node_state(pglist_data *pgdat, node_stat_item item);

__always_inline void __mod_zone_freepage_state(zone *z, int nr_pages, int migratetype) {
  __mod_zone_page_state(z, NR_FREE_PAGES, nr_pages);
}

// --- Folding and thresholds ----------------------------------------------------------

int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(zone *z, per_cpu_pageset *pset);
bool need_update(int cpu);
int calculate_normal_threshold(zone *z);
int calculate_pressure_threshold(zone *z);
void refresh_zone_stat_thresholds();
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *));

// Hotplug callbacks of "mm/vmstat:online" (start-up, tear-down) and
// "mm/vmstat:dead".
int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);

// Periodic folding: each CPU's `vmstat_work` (deferrable, on `vmstat_wq`)
// folds its deltas and comes back every `sysctl_stat_interval` while they
// change; the `shepherd` (system work queue, same interval) wakes the idle
// ones that have zone deltas again.
struct workqueue;
struct work_item;
struct delayed_work;
extern workqueue *vmstat_wq;
DECLARE_PER_CPU(delayed_work, vmstat_work);
extern delayed_work shepherd;
void refresh_vm_stats(work_item *work);
void vmstat_update(work_item *work);
void vmstat_shepherd(work_item *work);
void quiet_vmstat();
// Started by setup_vmstat: initialises the per-CPU work, makes "vmstat" and
// queues the shepherd; -ENOMEM without the work queue.  The stop cancels
// it all and destroys the queue (tests).
int start_shepherd_timer();
void stop_shepherd_timer();
// The "stat_refresh" sysctl: folds every CPU's deltas (waiting for them),
// then -EINVAL if a zone counter other than "nr_mlock" is negative.
struct ctl_table;
int vmstat_refresh(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

void lruvec_init(lruvec *lv);

}  // namespace varnu
