// VM statistics: per-CPU deltas folding at their thresholds (with the
// overstep of steady increments), exact global sums on two simulated CPUs,
// the thresholds and the drift mark, event counts, the item names, the
// zone files' text, and the periodic folding on real work queues.
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"
#include "kernel/wq_harness.h"

#include <varnu/seq_file.h>
#include <varnu/err.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

#include "../../mm/mm_placeholders.h"

namespace {

using namespace varnu;
using namespace varnu::host;

// Each test gets its own mmtest::memory, built with 13 and a single RAM range from 0 to 32 MiB,
// and drops it in TearDown. z() is that memory's normal zone and pgdat() is node 0. The per-CPU
// deltas and the global arrays outlive a test, so each test records its baselines or puts the
// values back itself.
class Vmstat : public testing::Test {
 protected:
  void SetUp() override { mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}}); }
  void TearDown() override { mem.reset(); }
  zone *z() { return mem->normal(); }
  pglist_data *pgdat() { return NODE_DATA(0); }
  std::unique_ptr<mmtest::memory> mem;
};

TEST_F(Vmstat, SteadyIncrementsFoldEveryThresholdAndAHalf) {
  per_cpu_pageset *p = this_cpu_ptr(z()->pageset);
  // Fixing this CPU's threshold at 4 makes every fold point below predictable, whatever threshold
  // the memory setup computed.
  p->stat_threshold = 4;
  // The zone and global counters carry values from earlier work, so every expectation is written
  // relative to these baselines.
  long before = atomic_read(&z()->vm_stat[NR_MLOCK]);
  long global_before = atomic_read(&vm_zone_stat[NR_MLOCK]);
  for (int i = 0; i < 4; i++) __inc_zone_state(z(), NR_MLOCK);
  // A delta equal to the threshold is still kept: only 5, one past 4, triggers the fold on the
  // next line.
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 4);
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before);
  __inc_zone_state(z(), NR_MLOCK);  // delta 5: fold 5 + 2
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before + 7);
  EXPECT_EQ(atomic_read(&vm_zone_stat[NR_MLOCK]), global_before + 7);
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], -2);
  // Decrements mirror it.
  for (int i = 0; i < 3; i++) __dec_zone_state(z(), NR_MLOCK);  // -5
  // From -2, three decrements give -3, -4, then -5. That is past -4, so -5 and a further -2 fold
  // and the delta becomes +2, which cancels the earlier +7.
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before + 7 - 7);
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 2);
  // A plain change folds the whole delta past the threshold.
  __mod_zone_page_state(z(), NR_MLOCK, 2);  // 4: kept
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 4);
  // 4 - 9 = -5 passes -4, and the plain form folds exactly -5 with no overstep, leaving 0 and a
  // zone counter of before - 5.
  __mod_zone_page_state(z(), NR_MLOCK, -9);  // -5: folded
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 0);
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before - 5);
  // Readers clamp a negative total; the snapshot adds pending deltas.
  EXPECT_EQ(zone_page_state(z(), NR_MLOCK), 0u);
  __mod_zone_page_state(z(), NR_MLOCK, 3);
  // The pending +3 makes the snapshot before - 2. That is still below zero here, so it also reads
  // as 0.
  EXPECT_EQ(zone_page_state_snapshot(z(), NR_MLOCK), 0u);
  // 3 + 2 = 5 passes 4 and folds exactly 5: the zone counter goes from before - 5 back to before.
  __mod_zone_page_state(z(), NR_MLOCK, 2);  // folds: total 0
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before);

  // The node form works on the node's deltas.
  per_cpu_nodestat *n = this_cpu_ptr(pgdat()->per_cpu_nodestats);
  // The node pageset has its own threshold, set to 4 as well so that the same 5 + 2 fold applies.
  n->stat_threshold = 4;
  long nbefore = atomic_read(&vm_node_stat[NR_SHMEM]);
  for (int i = 0; i < 5; i++) __inc_node_state(pgdat(), NR_SHMEM);
  EXPECT_EQ(atomic_read(&vm_node_stat[NR_SHMEM]), nbefore + 7);
  EXPECT_EQ(n->vm_node_stat_diff[NR_SHMEM], -2);
  // node_page_state is compared with the global baseline, which relies on node 0 being the only
  // node, so its counter and vm_node_stat move together.
  EXPECT_EQ(node_page_state(pgdat(), NR_SHMEM), static_cast<unsigned long>(nbefore + 7));
  // The snapshot adds the pending -2 to the folded nbefore + 7, giving nbefore + 5, the true
  // number of increments.
  EXPECT_EQ(node_page_state_snapshot(pgdat(), NR_SHMEM), static_cast<unsigned long>(nbefore + 5));
}

// Each case sets the online mask and the managed size on a bare zone and checks the threshold. At
// 16384 pages, two CPUs give 4 and one CPU gives 2, so both a larger zone and more CPUs raise it.
TEST_F(Vmstat, Thresholds) {
  struct {
    unsigned long managed;
    unsigned online;
    int normal;
  } cases[] = {
      {16384, 3, 4},    // two CPUs, under 128 MiB
      {16384, 1, 2},    // one CPU
      {65536, 3, 12},   // 256 MiB
      {262144, 3, 20},  // 1 GiB
  };
  zone t{};
  for (auto &c : cases) {
    // The mask is written as a raw bitmap: 3 marks CPUs 0 and 1 online, and 1 marks CPU 0 only.
    __cpu_online_mask.bits[0] = c.online;
    t.managed_pages = c.managed;
    EXPECT_EQ(calculate_normal_threshold(&t), c.normal) << c.managed;
  }
  __cpu_online_mask.bits[0] = 3;
  t.watermark[WMARK_MIN] = 100;
  t.watermark[WMARK_LOW] = 125;
  // The gap between the low and min watermarks is 25. Split over two CPUs that is 12.
  EXPECT_EQ(calculate_pressure_threshold(&t), 12);
  t.watermark[WMARK_LOW] = 101;
  // A gap of 1 halves to 0, and the expected 1 shows that the result is raised to at least 1.
  EXPECT_EQ(calculate_pressure_threshold(&t), 1);
  t.watermark[WMARK_LOW] = 1000;
  // A gap of 900 halves to 450, and the expected 125 shows that the result is capped there.
  EXPECT_EQ(calculate_pressure_threshold(&t), 125);
  // Only CPU 0 is left in the mask when the test ends.
  __cpu_online_mask.bits[0] = 1;
}

TEST_F(Vmstat, RefreshSetsThresholdsAndTheDriftMark) {
  mmtest::both_cpus_online online;
  z()->watermark[WMARK_MIN] = 100;
  z()->watermark[WMARK_LOW] = 105;
  z()->watermark[WMARK_HIGH] = 110;
  // Clearing the mark first makes the expectation below show that the refresh itself set it.
  z()->percpu_drift_mark = 0;
  refresh_zone_stat_thresholds();
  // With both CPUs online this zone's normal threshold is 4, the same value the refresh stored for
  // each CPU's zone and node pagesets.
  int t = calculate_normal_threshold(z());
  EXPECT_EQ(t, 4);
  for (unsigned cpu = 0; cpu < 2; cpu++) {
    EXPECT_EQ(per_cpu_ptr(z()->pageset, cpu)->stat_threshold, t);
    EXPECT_EQ(per_cpu_ptr(pgdat()->per_cpu_nodestats, cpu)->stat_threshold, t);
  }
  // Tolerated drift 5 < 2 CPUs x 4: exact reads below high + 8.
  EXPECT_EQ(z()->percpu_drift_mark, 118u);
  // kswapd's pressure threshold applies to zones with a drift mark.
  set_pgdat_percpu_threshold(pgdat(), calculate_pressure_threshold);
  // The low-min gap of 5, split over two CPUs, gives the pressure threshold 2.
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 1)->stat_threshold, 2);
  // A CPU going away recomputes them for the one left.
  __cpu_online_mask.bits[0] = 1;
  EXPECT_EQ(vmstat_cpu_dead(1), 0);
  // The expected 2 is the one-CPU normal threshold (the pressure form would give 5 with one CPU),
  // so the dead-CPU path recomputes the normal thresholds and drops the pressure ones.
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 0)->stat_threshold, 2);
  __cpu_online_mask.bits[0] = 3;
  EXPECT_EQ(vmstat_cpu_online(1), 0);
  // Bringing CPU 1 back recomputes for two CPUs, and its threshold returns to 4.
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 1)->stat_threshold, 4);
  // A wide gap needs no mark (an existing one stays).
  z()->watermark[WMARK_LOW] = 200;
  z()->percpu_drift_mark = 0;
  refresh_zone_stat_thresholds();
  // A low-min gap of 100 exceeds the 8 pages two CPUs can drift, so the refresh leaves the mark at
  // 0.
  EXPECT_EQ(z()->percpu_drift_mark, 0u);
  init_per_zone_wmark_min();
}

// For each seed both CPUs run 3000 random zone and node updates against a private model. The test
// then checks that folding, at its thresholds, never loses or duplicates a page: the global
// counter plus the pending deltas always equals the model, and after a full fold the counters are
// exact.
TEST_F(Vmstat, TwoCpusKeepExactSums) {
  for (u32 seed : seeds(3)) {
    machine m(seed);
    mmtest::both_cpus_online online;
    refresh_zone_stat_thresholds();
    long base_zone = atomic_read(&vm_zone_stat[NR_ZSPAGES]);
    long base_node = atomic_read(&vm_node_stat[NR_DIRTIED]);
    // Each CPU writes only its own model slot, so the two running workers never share a model
    // entry.
    long model_zone[2] = {0, 0}, model_node[2] = {0, 0};
    auto work = [&](unsigned cpu) {
      // Each CPU gets a distinct stream derived from the seed, so a failing seed replays the same
      // interleaved sequences.
      std::mt19937 rng(seed * 2 + cpu);
      per_cpu_pageset *p = per_cpu_ptr(z()->pageset, cpu);
      for (int i = 0; i < 3000; i++) {
        switch (rng() % 5) {
          case 0:
            // The page is the first frame of the memory, so the page forms of the update reach z()
            // and node 0, the same counters as the direct forms.
            inc_zone_page_state(pfn_to_page(mem->start_pfn()), NR_ZSPAGES);
            model_zone[cpu]++;
            break;
          case 1:
            dec_zone_page_state(pfn_to_page(mem->start_pfn()), NR_ZSPAGES);
            model_zone[cpu]--;
            break;
          case 2: {
            // The change ranges from -6 to +6. A change can exceed the threshold on its own, which
            // exercises folding a whole delta at once.
            long d = static_cast<long>(rng() % 13) - 6;
            mod_zone_page_state(z(), NR_ZSPAGES, d);
            model_zone[cpu] += d;
            break;
          }
          case 3:
            inc_node_page_state(pfn_to_page(mem->start_pfn()), NR_DIRTIED);
            model_node[cpu]++;
            break;
          default: {
            // The node changes range from -4 to +4.
            long d = static_cast<long>(rng() % 9) - 4;
            mod_node_page_state(pgdat(), NR_DIRTIED, d);
            model_node[cpu] += d;
            break;
          }
        }
        // A delta never passes its threshold.
        int t = p->stat_threshold;
        // The check runs after every operation, on the CPU doing the work, so it would catch a
        // fold that left more than the threshold pending at any point.
        ASSERT_LE(p->vm_stat_diff[NR_ZSPAGES], t);
        ASSERT_GE(p->vm_stat_diff[NR_ZSPAGES], -t);
        // Yielding at iteration 0 and every 97th iteration lets the other CPU's work interleave
        // with this one under the machine's scheduling.
        if (i % 97 == 0) switch_point();
      }
    };
    mmtest::second_cpu cpu1(m, [&] { work(1); });
    work(0);
    cpu1.join();
    long want_zone = base_zone + model_zone[0] + model_zone[1];
    long want_node = base_node + model_node[0] + model_node[1];
    // Global counter plus the pending deltas is exact at every moment.
    long pending = 0;
    // Only the zone item is checked before folding. The node item is checked after both CPUs have
    // been folded.
    for (unsigned cpu = 0; cpu < 2; cpu++) pending += per_cpu_ptr(z()->pageset, cpu)->vm_stat_diff[NR_ZSPAGES];
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]) + pending, want_zone) << seed_line(seed);
    // Folding this CPU's deltas and the other's (as when it dies) makes
    // the counters exact.
    EXPECT_GE(refresh_cpu_vm_stats(true), 0);
    cpu_vm_stats_fold(1);
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]), want_zone) << seed_line(seed);
    EXPECT_EQ(atomic_read(&z()->vm_stat[NR_ZSPAGES]), want_zone) << seed_line(seed);
    EXPECT_EQ(atomic_read(&vm_node_stat[NR_DIRTIED]), want_node) << seed_line(seed);
    // With both CPUs folded, neither has anything left that would call for an update.
    EXPECT_FALSE(need_update(0));
    EXPECT_FALSE(need_update(1));
    // Put the counters back for the next seed.
    atomic_set(&vm_zone_stat[NR_ZSPAGES], static_cast<int>(base_zone));
    atomic_set(&z()->vm_stat[NR_ZSPAGES], static_cast<int>(base_zone));
    atomic_set(&vm_node_stat[NR_DIRTIED], static_cast<int>(base_node));
    atomic_set(&pgdat()->vm_stat[NR_DIRTIED], static_cast<int>(base_node));
  }
}

TEST_F(Vmstat, EventsArePerCpuAndFoldIntoTheLivingCpu) {
  // The explicit_only policy presumably switches CPUs only at explicit points, so the counts below
  // run without interleaving.
  machine m(1, {policy::explicit_only});
  mmtest::both_cpus_online online;
  unsigned long before[NR_VM_EVENT_ITEMS];
  // sum_vm_events and all_vm_events both fill a snapshot array. Differences from this snapshot
  // cancel counts left by earlier tests.
  sum_vm_events(before);
  count_vm_events(PGFAULT, 3);
  mmtest::second_cpu cpu1(m, [] {
    count_vm_event(PGFAULT);
    __count_vm_events(PGMAJFAULT, 5);
  });
  cpu1.join();
  unsigned long now[NR_VM_EVENT_ITEMS];
  all_vm_events(now);
  // 3 events were counted on CPU 0 and 1 on CPU 1, so the sum is 4.
  EXPECT_EQ(now[PGFAULT] - before[PGFAULT], 4u);
  EXPECT_EQ(now[PGMAJFAULT] - before[PGMAJFAULT], 5u);
  // CPU 1's own slot holds all 5 major faults before the fold.
  EXPECT_EQ(per_cpu_ptr(&vm_event_states, 1)->event[PGMAJFAULT], 5u);
  // CPU 1 goes away: its counts move to this CPU, the sums stay.
  vm_events_fold_cpu(1);
  EXPECT_EQ(per_cpu_ptr(&vm_event_states, 1)->event[PGMAJFAULT], 0u);
  sum_vm_events(now);
  EXPECT_EQ(now[PGMAJFAULT] - before[PGMAJFAULT], 5u);
  // Offline CPUs are not summed.
  count_vm_event(PGFAULT);
  // Only CPU 1 (bit value 2) is online now, and everything has been counted on or moved to CPU 0.
  // The sum therefore reads 0, even for the fault just counted.
  __cpu_online_mask.bits[0] = 2;
  sum_vm_events(now);
  EXPECT_EQ(now[PGFAULT], 0u);
}

TEST(VmstatNames, ItemsInTheOrderOfTheFile) {
  // The indexes are the boundaries of the file's sections: 0 and 14 are the first and last zone
  // items, 15 and 40 the first and last node items, 41 and 42 the two dirty thresholds, and 43 and
  // 80 the first and last events.
  const char *names[] = {vmstat_text[0], vmstat_text[14], vmstat_text[15], vmstat_text[40],
                         vmstat_text[41], vmstat_text[42], vmstat_text[43], vmstat_text[80]};
  const char *want[] = {"nr_free_pages",      "nr_free_cma",
                        "nr_inactive_anon",   "nr_written",
                        "nr_dirty_threshold", "nr_dirty_background_threshold",
                        "pgpgin",             "unevictable_pgs_stranded"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(names[i], want[i]);
  // Events start after the zone items, the node items and the two dirty-threshold lines, so each
  // event enum value is offset by that total.
  EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + 2 + PGALLOC_MOVABLE], "pgalloc_movable");
  EXPECT_STREQ(migratetype_names[MIGRATE_HIGHATOMIC], "HighAtomic");
  EXPECT_STREQ(zone_names[ZONE_MOVABLE], "Movable");
}

// /proc/vmstat as its sequence operations produce it, from a position.
std::string read_vmstat(loff_t pos = 0, int *lines = nullptr) {
  // The 8192-byte buffer holds the whole file. The overflow check below would catch a file that
  // outgrew it.
  std::vector<char> buf(8192);
  seq_file m{};
  m.buf = buf.data();
  m.size = buf.size();
  int n = 0;
  // The start call may return null or an error pointer. The loop stops on either, and stop
  // receives whatever value ended the walk.
  void *p = vmstat_start(&m, &pos);
  while (p && !IS_ERR(p)) {
    vmstat_show(&m, p);
    n++;
    // The next call advances pos, which is also how the start call resumes from a later position.
    p = vmstat_next(&m, p, &pos);
  }
  vmstat_stop(&m, p);
  EXPECT_FALSE(seq_has_overflowed(&m));
  if (lines) *lines = n;
  // Only the m.count bytes that the show calls actually wrote are returned.
  return std::string(buf.data(), m.count);
}

// The item names of the file, in its order.
constexpr const char kVmstatNames[] =
    "nr_free_pages nr_zone_inactive_anon nr_zone_active_anon nr_zone_inactive_file nr_zone_active_file "
    "nr_zone_unevictable nr_zone_write_pending nr_mlock nr_slab_reclaimable nr_slab_unreclaimable "
    "nr_page_table_pages nr_kernel_stack nr_bounce nr_zspages nr_free_cma nr_inactive_anon nr_active_anon "
    "nr_inactive_file nr_active_file nr_unevictable nr_isolated_anon nr_isolated_file nr_pages_scanned "
    "workingset_refault workingset_activate workingset_nodereclaim nr_anon_pages nr_mapped nr_file_pages "
    "nr_dirty nr_writeback nr_writeback_temp nr_shmem nr_shmem_hugepages nr_shmem_pmdmapped "
    "nr_anon_transparent_hugepages nr_unstable nr_vmscan_write nr_vmscan_immediate_reclaim nr_dirtied "
    "nr_written nr_dirty_threshold nr_dirty_background_threshold pgpgin pgpgout pswpin pswpout "
    "pgalloc_normal pgalloc_movable allocstall_normal allocstall_movable pgskip_normal pgskip_movable "
    "pgfree pgactivate pgdeactivate pgfault pgmajfault pglazyfreed pgrefill pgsteal_kswapd pgsteal_direct "
    "pgscan_kswapd pgscan_direct pgscan_direct_throttle pginodesteal slabs_scanned kswapd_inodesteal "
    "kswapd_low_wmark_hit_quickly kswapd_high_wmark_hit_quickly pageoutrun pgrotated drop_pagecache "
    "drop_slab unevictable_pgs_culled unevictable_pgs_scanned unevictable_pgs_rescued "
    "unevictable_pgs_mlocked unevictable_pgs_munlocked unevictable_pgs_cleared unevictable_pgs_stranded ";

TEST_F(Vmstat, ProcVmstatText) {
  // Values the file shows: a zone counter, a node counter driven negative
  // (shown as 0), the dirty thresholds, events summed over both CPUs with
  // page-in/page-out halved (sectors to KiB).
  mmtest::both_cpus_online online;
  // The dirty limits come from this hook, so the two threshold lines show the fixed values 111 and
  // 222.
  mm_placeholders.global_dirty_limits = [](unsigned long *background, unsigned long *dirty) {
    *background = 111;
    *dirty = 222;
  };
  atomic_set(&vm_zone_stat[NR_BOUNCE], 42);
  atomic_set(&vm_node_stat[NR_DIRTIED], -3);
  unsigned long before[NR_VM_EVENT_ITEMS];
  sum_vm_events(before);
  count_vm_events(PGPGIN, 7);
  // Adding to CPU 1's slot directly puts counts on a second CPU without running code there. The
  // sum must include both CPUs.
  per_cpu_ptr(&vm_event_states, 1)->event[PGPGIN] += 4;
  per_cpu_ptr(&vm_event_states, 1)->event[PGFREE] += 5;

  int lines = 0;
  const std::string text = read_vmstat(0, &lines);
  // The 81 lines are 15 zone items, 26 node items, 2 dirty thresholds and 38 events.
  EXPECT_EQ(lines, 81);
  std::vector<std::string> want_names;
  {
    // The name list ends in a space, so every name, the last one included, is pushed when its
    // space is reached.
    std::string all = kVmstatNames, w;
    for (char c : all)
      if (c == ' ') {
        want_names.push_back(w);
        w.clear();
      } else {
        w += c;
      }
  }
  ASSERT_EQ(want_names.size(), 81u);
  std::vector<std::pair<std::string, std::string>> got;
  size_t at = 0;
  // Each line must be "name value\n" with the space before the newline. The name and value are
  // split at the first space.
  while (at < text.size()) {
    const size_t nl = text.find('\n', at), sp = text.find(' ', at);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_LT(sp, nl);
    got.push_back({text.substr(at, sp - at), text.substr(sp + 1, nl - sp - 1)});
    at = nl + 1;
  }
  ASSERT_EQ(got.size(), 81u);
  for (size_t i = 0; i < 81; i++) EXPECT_EQ(got[i].first, want_names[i]) << i;
  auto value = [&](const char *name) {
    for (auto &g : got)
      if (g.first == name) return g.second;
    return std::string("missing");
  };
  EXPECT_EQ(value("nr_bounce"), "42");
  EXPECT_EQ(value("nr_dirtied"), "0");
  EXPECT_EQ(value("nr_dirty_threshold"), "222");
  EXPECT_EQ(value("nr_dirty_background_threshold"), "111");
  // The 7 counted here and the 4 added on CPU 1 make 11 more sectors, and the line shows half of
  // the total.
  EXPECT_EQ(value("pgpgin"), std::to_string((before[PGPGIN] + 11) / 2));
  EXPECT_EQ(value("pgfree"), std::to_string(before[PGFREE] + 5));

  // From a later position, the rest; past the end, nothing.
  EXPECT_EQ(read_vmstat(79, &lines), "unevictable_pgs_cleared 0\nunevictable_pgs_stranded 0\n");
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(read_vmstat(81, &lines), "");
  EXPECT_EQ(lines, 0);

  // The snapshot array cannot be had.
  fail_allocations(0);
  std::vector<char> buf(64);
  seq_file m{};
  m.buf = buf.data();
  m.size = buf.size();
  loff_t pos = 0;
  void *p = vmstat_start(&m, &pos);
  EXPECT_EQ(PTR_ERR(p), -ENOMEM);
  vmstat_stop(&m, p);

  // The hook, the two global counters and CPU 1's event slots go back to their earlier state for
  // later tests.
  mm_placeholders.global_dirty_limits = nullptr;
  atomic_set(&vm_zone_stat[NR_BOUNCE], 0);
  atomic_set(&vm_node_stat[NR_DIRTIED], 0);
  per_cpu_ptr(&vm_event_states, 1)->event[PGPGIN] -= 4;
  per_cpu_ptr(&vm_event_states, 1)->event[PGFREE] -= 5;
}

// Memory has one online node with a normal zone and a movable zone, and only the normal zone has
// pages.
TEST_F(Vmstat, ZoneIteration) {
  EXPECT_EQ(first_online_pgdat(), NODE_DATA(0));
  EXPECT_EQ(next_online_pgdat(NODE_DATA(0)), nullptr);
  EXPECT_EQ(next_zone(z()), mem->movable());
  EXPECT_EQ(next_zone(mem->movable()), nullptr);
  int populated = 0;
  zone *zn;
  for_each_populated_zone(zn) populated++;
  EXPECT_EQ(populated, 1);
  zonelist *zl = node_zonelist(0, GFP_KERNEL);
  EXPECT_EQ(first_zones_zonelist(zl, ZONE_NORMAL, nullptr)->zone, z());
  // Starting from the second zone reference, no zone up to Movable remains, so the zonelist holds
  // only the normal zone.
  EXPECT_EQ(__next_zones_zonelist(zl->_zonerefs + 1, ZONE_MOVABLE, nullptr)->zone, nullptr);
  lruvec lv;
  lruvec_init(&lv);
  for (auto &l : lv.lists) EXPECT_TRUE(list_empty(&l));
}

// --- The zone files --------------------------------------------------------------

// Runs a node sequence (frag_start...) with the given show function.
std::string read_node_file(int (*show)(seq_file *, void *), pglist_data *node = nullptr) {
  // The 64 KiB buffer holds the long zoneinfo output, including every per-node and per-zone
  // counter line.
  std::vector<char> buf(64 * 1024);
  seq_file m{};
  m.buf = buf.data();
  m.size = buf.size();
  loff_t pos = 0;
  void *p = frag_start(&m, &pos);
  while (p) {
    // Passing a node shows that node in place of the cursor. The walk still follows the online
    // nodes, so the fixture node is printed once, for node 0.
    show(&m, node ? node : p);
    p = frag_next(&m, p, &pos);
  }
  frag_stop(&m, p);
  EXPECT_FALSE(seq_has_overflowed(&m));
  return std::string(buf.data(), m.count);
}

// A node whose first zone is populated and whose second is not, with
// fixed sizes, watermarks, free counts and page-list figures.
struct fixture_node {
  // entries are list nodes that sit on the zone's free lists. They are counted by pagetypeinfo,
  // not followed as pages.
  pglist_data node{};
  list_link entries[3];
  fixture_node() {
    node.node_id = 0;
    zone *z = &node.node_zones[ZONE_NORMAL];
    // Every zone, the empty Movable one included, gets its node pointer, a lock and empty free
    // lists, so the show functions can walk each one.
    for (zone &zn : node.node_zones) {
      zn.zone_pgdat = &node;
      spin_lock_init(&zn.lock);
      for (auto &fa : zn.free_area)
        for (auto &l : fa.free_list) list_init(&l);
    }
    node.node_zones[ZONE_NORMAL].name = "Normal";
    node.node_zones[ZONE_MOVABLE].name = "Movable";
    z->watermark[WMARK_MIN] = 10;
    z->watermark[WMARK_LOW] = 20;
    z->watermark[WMARK_HIGH] = 30;
    z->lowmem_reserve[1] = 12;
    // Outside the arena's frames: no page block there belongs to it.
    z->zone_start_pfn = 0x70000;
    z->spanned_pages = 2048;
    z->present_pages = 2000;
    z->managed_pages = 1900;
    // With nr_free set to order + 1, the buddy line reads 1 to 11, one column per order.
    for (unsigned o = 0; o < MAX_ORDER; o++) z->free_area[o].nr_free = o + 1;
    // The list entries do not match nr_free. pagetypeinfo counts entries per list (2 movable at
    // order 0, 1 unmovable at order 3) and ignores nr_free.
    list_add(&entries[0], &z->free_area[0].free_list[MIGRATE_MOVABLE]);
    list_add(&entries[1], &z->free_area[0].free_list[MIGRATE_MOVABLE]);
    list_add(&entries[2], &z->free_area[3].free_list[MIGRATE_UNMOVABLE]);
    atomic_set(&z->vm_stat[NR_FREE_PAGES], 500);
    atomic_set(&z->vm_stat[NR_BOUNCE], -3);  // shown as 0
    node.inactive_ratio = 1;
    // The pageset is allocated here and freed in the destructor. The second test borrows it for
    // the Movable zone without a second free.
    z->pageset = alloc_percpu(per_cpu_pageset);
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      per_cpu_pageset *p = per_cpu_ptr(z->pageset, cpu);
      p->pcp.count = 5 + static_cast<int>(cpu);
      p->pcp.high = 186;
      p->pcp.batch = 31;
      // 4 << cpu gives CPU 0 a threshold of 4 and CPU 1 a threshold of 8. The zoneinfo lines show
      // each CPU's own value.
      p->stat_threshold = static_cast<s8>(4 << cpu);
    }
  }
  ~fixture_node() { free_percpu(node.node_zones[ZONE_NORMAL].pageset); }
};

std::string counter_line(const char *name, unsigned long v) {
  std::string n = name;
  // Names shorter than 12 characters are padded to 12, so "nr_mlock" followed by 7 becomes
  // "nr_mlock     7" after the six-space indent.
  if (n.size() < 12) n.resize(12, ' ');
  return "\n      " + n + " " + std::to_string(v);
}

TEST(VmstatFiles, ZoneFilesOfAFixtureNode) {
  fixture_node f;
  mmtest::both_cpus_online online;
  // These two global node counters are changed for the test and put back at its end.
  const int saved_scanned = atomic_read(&vm_node_stat[NR_PAGES_SCANNED]);
  const int saved_dirtied = atomic_read(&vm_node_stat[NR_DIRTIED]);
  atomic_set(&vm_node_stat[NR_PAGES_SCANNED], 7);
  atomic_set(&vm_node_stat[NR_DIRTIED], -3);

  EXPECT_EQ(read_node_file(frag_show, &f.node),
            "Node 0, zone   Normal      1      2      3      4      5      6      7      8      9     10     11 \n");

  // Every block count is 0 because the zone's frames lie outside the arena's page blocks.
  EXPECT_EQ(read_node_file(pagetypeinfo_show, &f.node),
            "Page block order: 10\n"
            "Pages per block:  1024\n"
            "\n"
            "Free pages count per migrate type at order       0      1      2      3      4      5      6      7      "
            "8      9     10 \n"
            "Node    0, zone   Normal, type    Unmovable      0      0      0      1      0      0      0      0      "
            "0      0      0 \n"
            "Node    0, zone   Normal, type      Movable      2      0      0      0      0      0      0      0      "
            "0      0      0 \n"
            "Node    0, zone   Normal, type  Reclaimable      0      0      0      0      0      0      0      0      "
            "0      0      0 \n"
            "Node    0, zone   Normal, type   HighAtomic      0      0      0      0      0      0      0      0      "
            "0      0      0 \n"
            "\n"
            "Number of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \n"
            "Node 0, zone   Normal            0            0            0            0 \n");

  std::string want = "Node 0, zone   Normal\n  per-node stats";
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
    want += counter_line(vmstat_text[NR_VM_ZONE_STAT_ITEMS + i], i == NR_PAGES_SCANNED ? 7 : 0);
  want +=
      "\n  pages free     500"
      "\n        min      10"
      "\n        low      20"
      "\n        high     30"
      "\n   node_scanned  7"
      "\n        spanned  2048"
      "\n        present  2000"
      "\n        managed  1900";
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) want += counter_line(vmstat_text[i], i == NR_FREE_PAGES ? 500 : 0);
  // The protection line shows lowmem_reserve as (0, 12), and start_pfn is 0x70000 printed in
  // decimal, 458752.
  want +=
      "\n        protection: (0, 12)"
      "\n  pagesets"
      "\n    cpu: 0"
      "\n              count: 5"
      "\n              high:  186"
      "\n              batch: 31"
      "\n  vm stats threshold: 4"
      "\n    cpu: 1"
      "\n              count: 6"
      "\n              high:  186"
      "\n              batch: 31"
      "\n  vm stats threshold: 8"
      "\n  node_unreclaimable:  0"
      "\n  start_pfn:           458752"
      "\n  node_inactive_ratio: 1\n";
  EXPECT_EQ(read_node_file(zoneinfo_show, &f.node), want);

  // An unreclaimable node; the per-node block goes with the first
  // populated zone, whichever it is.
  mm_placeholders.pgdat_reclaimable = [](pglist_data *) { return false; };
  // One present page makes Movable populated. Sharing the Normal zone's pageset gives it pageset
  // lines without a second allocation.
  f.node.node_zones[ZONE_MOVABLE].present_pages = 1;
  f.node.node_zones[ZONE_MOVABLE].pageset = f.node.node_zones[ZONE_NORMAL].pageset;
  const std::string two = read_node_file(zoneinfo_show, &f.node);
  EXPECT_NE(two.find("\n  node_unreclaimable:  1\n"), std::string::npos);
  const size_t movable = two.find("Node 0, zone  Movable\n  pages free");
  EXPECT_NE(movable, std::string::npos);
  // A search past the first "per-node stats" finds nothing, so the block appears only once.
  EXPECT_EQ(two.find("per-node stats", two.find("per-node stats") + 1), std::string::npos);
  mm_placeholders.pgdat_reclaimable = nullptr;

  atomic_set(&vm_node_stat[NR_PAGES_SCANNED], saved_scanned);
  atomic_set(&vm_node_stat[NR_DIRTIED], saved_dirtied);
}

// On booted memory the files agree with the allocator: per order, the free
// lists of the four types add up to the free-block count, and the block
// counts add up to the zone's page blocks.
TEST_F(Vmstat, ZoneFilesAgreeWithTheFreeLists) {
  zone *zn = z();
  const std::string buddy = read_node_file(frag_show);
  std::string want = "Node 0, zone   Normal ";
  char b[16];
  for (unsigned o = 0; o < MAX_ORDER; o++) {
    // Each order is formatted as the buddy file formats it: six columns wide and followed by a
    // space.
    snprintf(b, sizeof b, "%6lu ", zn->free_area[o].nr_free);
    want += b;
  }
  EXPECT_EQ(buddy, want + "\n");  // the unpopulated Movable zone is left out

  const std::string types = read_node_file(pagetypeinfo_show);
  unsigned long per_order[MAX_ORDER] = {};
  unsigned long blocks = 0;
  size_t at = 0;
  int type_lines = 0;
  while ((at = types.find(", type ", at)) != std::string::npos) {
    // Each type line's counts start after ", type " and the name, which is padded to 12
    // characters.
    const char *p = types.c_str() + at + ::strlen(", type ") + 12;  // past the "%12s" name
    // strtoul advances p past each number, so the loop reads the order columns in sequence.
    for (unsigned o = 0; o < MAX_ORDER; o++) per_order[o] += strtoul(p, const_cast<char **>(&p), 10);
    type_lines++;
    // Moving one character on keeps find from matching the same type line again.
    at++;
  }
  EXPECT_EQ(type_lines, MIGRATE_TYPES);
  for (unsigned o = 0; o < MAX_ORDER; o++) EXPECT_EQ(per_order[o], zn->free_area[o].nr_free) << o;
  const size_t last = types.rfind("Node 0, zone   Normal ");
  ASSERT_NE(last, std::string::npos);
  const char *p = types.c_str() + last + ::strlen("Node 0, zone   Normal ");
  for (int t = 0; t < MIGRATE_TYPES; t++) blocks += strtoul(p, const_cast<char **>(&p), 10);
  // The zone's page blocks are the spanned pages divided by the block size, rounded up.
  EXPECT_EQ(blocks, (zn->spanned_pages + pageblock_nr_pages - 1) / pageblock_nr_pages);

  const std::string info = read_node_file(zoneinfo_show);
  EXPECT_EQ(info.rfind("Node 0, zone   Normal\n  per-node stats", 0), 0u);
  EXPECT_EQ(info.find("Movable"), std::string::npos);
}

// --- Periodic folding -------------------------------------------------------------

// CPU 1's deltas wait below the threshold until the shepherd sees them
// (one interval after it starts, rounded to a second), then CPU 1's work
// folds them; the work comes back once more, finds nothing and idles.
TEST_F(Vmstat, ShepherdWakesTheFoldingWorkOfACpuWithDeltas) {
  // For each seed a work-queue harness runs the shepherd. A small delta on CPU 1 must wait for the
  // periodic fold, the stat_refresh entry point must fold every CPU at once and report negative
  // counters, and the shepherd is stopped before the harness goes away.
  for (u32 seed : seeds(2)) {
    machine m(seed);
    {
      test::wq_harness w(m);
      refresh_zone_stat_thresholds();
      // A threshold above 2 keeps the +2 below pending, so only the periodic work can fold it.
      ASSERT_GT(per_cpu_ptr(z()->pageset, 1)->stat_threshold, 2);
      const int base = atomic_read(&vm_zone_stat[NR_ZSPAGES]);
      const u64 start = now();
      ASSERT_TRUE(w.in_task([] { EXPECT_EQ(start_shepherd_timer(), 0); }));
      // The change runs on CPU 1 at 100 ms, which puts the delta in CPU 1's pageset, the one
      // watched below.
      ASSERT_TRUE(w.h.in_task([this] { mod_zone_page_state(z(), NR_ZSPAGES, 2); }, 100 * test::MS, 1));
      s8 *delta = &per_cpu_ptr(z()->pageset, 1)->vm_stat_diff[NR_ZSPAGES];
      EXPECT_EQ(*delta, 2);
      // Making a change does not queue CPU 1's folding work. Only the shepherd's scan does that.
      EXPECT_FALSE(delayed_work_pending(per_cpu_ptr(&vmstat_work, 1)));

      // Nothing folds before the interval (rounded to a whole second, so
      // at least three quarters of it) has passed.
      w.h.run_for(700 * test::MS);
      EXPECT_EQ(*delta, 2);
      ASSERT_TRUE(w.run_until([&] { return *delta == 0; }, 3000)) << seed_line(seed);
      // The fold must not come before 750 ms from the start.
      EXPECT_GE(now() - start, 750 * test::MS);
      EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]), base + 2);
      EXPECT_EQ(atomic_read(&z()->vm_stat[NR_ZSPAGES]), base + 2);

      // It changed something, so it comes back; then nothing changed and
      // it stays idle, while the shepherd keeps going.
      EXPECT_TRUE(w.run_until([&] { return delayed_work_pending(per_cpu_ptr(&vmstat_work, 1)); }, 100));
      ASSERT_TRUE(w.run_until([&] { return !delayed_work_pending(per_cpu_ptr(&vmstat_work, 1)); }, 3000));
      w.h.run_for(2500 * test::MS);
      EXPECT_FALSE(delayed_work_pending(per_cpu_ptr(&vmstat_work, 1)));
      EXPECT_TRUE(delayed_work_pending(&shepherd));

      // "stat_refresh": every CPU folded at once; a negative zone counter
      // is reported (nr_mlock excepted).
      ASSERT_TRUE(w.h.in_task([this] { mod_zone_page_state(z(), NR_ZSPAGES, -1); }, 100 * test::MS, 1));
      int r = 1;
      size_t len = 5;
      loff_t pos = 0;
      // The write form folds every CPU and advances pos by len, 5, so the -1 made on CPU 1 reaches
      // the global counter at once.
      ASSERT_TRUE(w.in_task([&] { r = vmstat_refresh(nullptr, 1, nullptr, &len, &pos); }));
      EXPECT_EQ(r, 0);
      EXPECT_EQ(pos, 5);
      EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]), base + 1);
      atomic_set(&vm_zone_stat[NR_BOUNCE], -2);
      atomic_set(&vm_zone_stat[NR_MLOCK], -4);
      printk_clear();
      ASSERT_TRUE(w.in_task([&] { r = vmstat_refresh(nullptr, 0, nullptr, &len, &pos); }));
      // A negative zone counter makes the call fail and is logged by name, while nr_mlock is
      // skipped even though it is negative too.
      EXPECT_EQ(r, -EINVAL);
      EXPECT_NE(mmtest::log_text().find("vmstat_refresh: nr_bounce -2"), std::string::npos);
      EXPECT_EQ(mmtest::log_text().find("nr_mlock"), std::string::npos);
      atomic_set(&vm_zone_stat[NR_BOUNCE], 0);
      atomic_set(&vm_zone_stat[NR_MLOCK], 0);
      len = 9;
      ASSERT_TRUE(w.in_task([&] { r = vmstat_refresh(nullptr, 0, nullptr, &len, &pos); }));
      EXPECT_EQ(r, 0);
      // Once no counter is negative, the read form succeeds and returns a length of 0.
      EXPECT_EQ(len, 0u);

      // The shepherd is stopped inside a task before the harness, and with it the work queues,
      // goes out of scope.
      ASSERT_TRUE(w.in_task([] { stop_shepherd_timer(); }));
      atomic_set(&vm_zone_stat[NR_ZSPAGES], base);
      atomic_set(&z()->vm_stat[NR_ZSPAGES], base);
    }
  }
}

}  // namespace
