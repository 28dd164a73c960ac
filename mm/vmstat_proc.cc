// /proc/vmstat, /proc/zoneinfo, /proc/buddyinfo and /proc/pagetypeinfo
// over the counters (mm/vmstat.cc), and setup_vmstat, which also starts the
// periodic folding and installs the processor hot-plug states.  Kept apart
// from the counters so that code using only the counters does not bring
// the proc filesystem along.
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/spinlock.h>
#include <varnu/vmstat.h>

#include "mm_placeholders.h"

namespace varnu {

// --- The node walk of the three zone files -----------------------------------------

void *frag_start(seq_file *, loff_t *pos) {
  pglist_data *pgdat;
  loff_t node = *pos;
  // Skips *pos online nodes from the first one, so a read resumed at position 2 starts at the
  // third online node; running out of nodes yields null, which ends the walk.
  for (pgdat = first_online_pgdat(); pgdat && node; pgdat = next_online_pgdat(pgdat)) --node;
  return pgdat;
}

// Advances the position together with the node so that frag_start can find the same node again
// when a later read resumes.
void *frag_next(seq_file *, void *arg, loff_t *pos) {
  (*pos)++;
  return next_online_pgdat(static_cast<pglist_data *>(arg));
}

// frag_start takes no lock or reference, so stop has nothing to undo.
void frag_stop(seq_file *, void *) {}

namespace {
// Prints every populated zone of the node with the zone's lock held and
// interrupts off (the free lists are walked under it).
template <typename Print>
void walk_zones_in_node(seq_file *m, pglist_data *pgdat, Print print) {
  // Zones are visited in index order, so each node's lines appear lowest zone first, and
  // unpopulated zones print nothing.
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone *z = &pgdat->node_zones[i];
    if (!populated_zone(z)) continue;
    unsigned long flags;
    // The saving variant restores the caller's interrupt state afterwards; the print callback runs
    // with the spinlock held, so it must not sleep.
    spin_lock_irqsave(&z->lock, flags);
    print(m, pgdat, z);
    spin_unlock_irqrestore(&z->lock, flags);
  }
}

}  // namespace

// --- /proc/buddyinfo ------------------------------------------------------------------

int frag_show(seq_file *m, void *arg) {
  walk_zones_in_node(m, static_cast<pglist_data *>(arg), [](seq_file *m, pglist_data *pgdat, zone *z) {
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
    // One column per order, from 0 to MAX_ORDER - 1, each giving that order's nr_free count.
    for (unsigned int order = 0; order < MAX_ORDER; ++order) seq_printf(m, "%6lu ", z->free_area[order].nr_free);
    seq_putc(m, '\n');
  });
  return 0;
}

// --- /proc/pagetypeinfo ---------------------------------------------------------------

int pagetypeinfo_show(seq_file *m, void *arg) {
  pglist_data *pgdat = static_cast<pglist_data *>(arg);
  // Only a node with memory (the one node).
  if (pgdat->node_id != 0) return 0;
  seq_printf(m, "Page block order: %d\n", pageblock_order);
  seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
  seq_putc(m, '\n');

  seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
  for (unsigned int order = 0; order < MAX_ORDER; ++order) seq_printf(m, "%6d ", order);
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, [](seq_file *m, pglist_data *pgdat, zone *z) {
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
      seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name, migratetype_names[mtype]);
      for (unsigned int order = 0; order < MAX_ORDER; ++order) {
        unsigned long freecount = 0;
        list_link *head = &z->free_area[order].free_list[mtype];
        // Counts entries by walking the list itself; the zone lock taken by walk_zones_in_node
        // keeps the list stable during the walk.
        for (list_link *l = head->next; l != head; l = l->next) freecount++;
        seq_printf(m, "%6lu ", freecount);
      }
      seq_putc(m, '\n');
    }
  });

  seq_printf(m, "\n%-23s", "Number of blocks type ");
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) seq_printf(m, "%12s ", migratetype_names[mtype]);
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, [](seq_file *m, pglist_data *pgdat, zone *z) {
    unsigned long count[MIGRATE_TYPES] = {};
    const unsigned long end_pfn = zone_end_pfn(z);
    // Steps one page block at a time and reads the block's migrate type from its first page frame,
    // so each block is counted once.
    for (unsigned long pfn = z->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
      // Holes in the zone's span have no page structure to read.
      if (!pfn_valid(pfn)) continue;
      page *p = pfn_to_page(pfn);
      // A block can fall inside this zone's span yet belong to another zone; counting only this
      // zone's pages keeps blocks from being counted twice.
      if (page_zone(p) != z) continue;
      int mtype = get_pageblock_migratetype(p);
      // Values outside the table are dropped rather than written past the end of count.
      if (mtype >= 0 && mtype < MIGRATE_TYPES) count[mtype]++;
    }
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) seq_printf(m, "%12lu ", count[mtype]);
    seq_putc(m, '\n');
  });
  return 0;
}

// --- /proc/zoneinfo ------------------------------------------------------------------

namespace {
// The node's counters are printed with its first populated zone.
bool is_zone_first_populated(pglist_data *pgdat, zone *z) {
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone *compare = &pgdat->node_zones[i];
    // Returns at the first populated zone: with zone 0 empty and zone 1 populated, this is true
    // only for zone 1.
    if (populated_zone(compare)) return z == compare;
  }
  // Only populated zones are printed, so the node has one.
  WARN_ON_ONCE(1);
  return false;
}

void zoneinfo_show_print(seq_file *m, pglist_data *pgdat, zone *z) {
  seq_printf(m, "Node %d, zone %8s", pgdat->node_id, z->name);
  if (is_zone_first_populated(pgdat, z)) {
    seq_printf(m, "\n  per-node stats");
    // In vmstat_text the node counter names follow the zone counter names, hence the offset of
    // NR_VM_ZONE_STAT_ITEMS.
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      seq_printf(m, "\n      %-12s %lu", vmstat_text[i + NR_VM_ZONE_STAT_ITEMS],
                 node_page_state(pgdat, static_cast<node_stat_item>(i)));
  }
  seq_printf(m,
             "\n  pages free     %lu"
             "\n        min      %lu"
             "\n        low      %lu"
             "\n        high     %lu"
             "\n   node_scanned  %lu"
             "\n        spanned  %lu"
             "\n        present  %lu"
             "\n        managed  %lu",
             zone_page_state(z, NR_FREE_PAGES), min_wmark_pages(z), low_wmark_pages(z), high_wmark_pages(z),
             node_page_state(z->zone_pgdat, NR_PAGES_SCANNED), z->spanned_pages, z->present_pages,
             z->managed_pages);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(z, static_cast<zone_stat_item>(i)));

  // Prints one lowmem_reserve entry per zone index, including unpopulated zones, as a
  // parenthesised list.
  seq_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
  for (int i = 1; i < MAX_NR_ZONES; i++) seq_printf(m, ", %ld", z->lowmem_reserve[i]);
  seq_printf(m, ")\n  pagesets");
  // Offline CPUs are skipped, so a CPU that is not online prints no pageset block.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask)) continue;
    per_cpu_pageset *pageset = per_cpu_ptr(z->pageset, cpu);
    seq_printf(m,
               "\n    cpu: %i"
               "\n              count: %i"
               "\n              high:  %i"
               "\n              batch: %i",
               cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
    seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
  }
  // Without a reclaimable hook the node is treated as reclaimable, and node_unreclaimable prints
  // 0.
  const bool reclaimable = mm_placeholders.pgdat_reclaimable ? mm_placeholders.pgdat_reclaimable(pgdat) : true;
  seq_printf(m,
             "\n  node_unreclaimable:  %u"
             "\n  start_pfn:           %lu"
             "\n  node_inactive_ratio: %u",
             reclaimable ? 0u : 1u, z->zone_start_pfn, z->zone_pgdat->inactive_ratio);
  seq_putc(m, '\n');
}

}  // namespace

int zoneinfo_show(seq_file *m, void *arg) {
  // Each zone is printed with its lock held and interrupts off, as in the other two zone files.
  walk_zones_in_node(m, static_cast<pglist_data *>(arg), zoneinfo_show_print);
  return 0;
}

// --- The files -------------------------------------------------------------------------

namespace {

// Buddyinfo, pagetypeinfo and zoneinfo share one node walk and differ only in their show callback;
// vmstat uses the counters' own iterator.
const seq_operations fragmentation_op = {frag_start, frag_stop, frag_next, frag_show};
const seq_operations pagetypeinfo_op = {frag_start, frag_stop, frag_next, pagetypeinfo_show};
const seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};
const seq_operations zoneinfo_op = {frag_start, frag_stop, frag_next, zoneinfo_show};

// Each open gives its file a fresh seq_file iterator bound to that file's operations.
int fragmentation_open(inode *, file *f) { return seq_open(f, &fragmentation_op); }
int pagetypeinfo_open(inode *, file *f) { return seq_open(f, &pagetypeinfo_op); }
int vmstat_open(inode *, file *f) { return seq_open(f, &vmstat_op); }
int zoneinfo_open(inode *, file *f) { return seq_open(f, &zoneinfo_op); }

// The files are read-only: reads and seeks go through seq_file, and release frees what seq_open
// set up.
const file_operations fragmentation_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = fragmentation_open, .release = seq_release};
const file_operations pagetypeinfo_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = pagetypeinfo_open, .release = seq_release};
const file_operations proc_vmstat_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release};
const file_operations proc_zoneinfo_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = zoneinfo_open, .release = seq_release};

int setup_vmstat() {
  // A failed registration is only logged and setup goes on, so the remaining states, the timer and
  // the proc files are still installed.
  int ret = cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead);
  if (ret < 0) pr_err("vmstat: failed to register 'dead' hotplug state\n");
  ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
                                  vmstat_cpu_down_prep);
  if (ret < 0) pr_err("vmstat: failed to register 'online' hotplug state\n");

  // Begins the periodic folding once the hot-plug states are registered.
  start_shepherd_timer();

  // Mode 0444 makes each file world-readable, and a null parent places it at the root of /proc.
  proc_create("buddyinfo", 0444, nullptr, &fragmentation_file_operations);
  proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_ops);
  proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
  proc_create("zoneinfo", 0444, nullptr, &proc_zoneinfo_file_operations);
  // Returns 0 even when a hot-plug registration has failed.
  return 0;
}

}  // namespace

// setup_vmstat runs at device init level, and only then do the four files appear.
device_initcall(setup_vmstat);

}  // namespace varnu
