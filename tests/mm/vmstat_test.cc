// VM statistics: per-CPU deltas folding at their thresholds (with the
// overstep of steady increments), exact global sums on two simulated CPUs,
// the thresholds and the drift mark, event counts, and the item names.
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/seq_file.h>
#include <varnu/err.h>
#include <varnu/vmstat.h>

#include "../../mm/mm_placeholders.h"

namespace {

using namespace varnu;
using namespace varnu::host;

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
  p->stat_threshold = 4;
  long before = atomic_read(&z()->vm_stat[NR_MLOCK]);
  long global_before = atomic_read(&vm_zone_stat[NR_MLOCK]);
  for (int i = 0; i < 4; i++) __inc_zone_state(z(), NR_MLOCK);
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 4);
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before);
  __inc_zone_state(z(), NR_MLOCK);  // delta 5: fold 5 + 2
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before + 7);
  EXPECT_EQ(atomic_read(&vm_zone_stat[NR_MLOCK]), global_before + 7);
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], -2);
  // Decrements mirror it.
  for (int i = 0; i < 3; i++) __dec_zone_state(z(), NR_MLOCK);  // -5
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before + 7 - 7);
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 2);
  // A plain change folds the whole delta past the threshold.
  __mod_zone_page_state(z(), NR_MLOCK, 2);  // 4: kept
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 4);
  __mod_zone_page_state(z(), NR_MLOCK, -9);  // -5: folded
  EXPECT_EQ(p->vm_stat_diff[NR_MLOCK], 0);
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before - 5);
  // Readers clamp a negative total; the snapshot adds pending deltas.
  EXPECT_EQ(zone_page_state(z(), NR_MLOCK), 0u);
  __mod_zone_page_state(z(), NR_MLOCK, 3);
  EXPECT_EQ(zone_page_state_snapshot(z(), NR_MLOCK), 0u);
  __mod_zone_page_state(z(), NR_MLOCK, 2);  // folds: total 0
  EXPECT_EQ(atomic_read(&z()->vm_stat[NR_MLOCK]), before);

  // The node form works on the node's deltas.
  per_cpu_nodestat *n = this_cpu_ptr(pgdat()->per_cpu_nodestats);
  n->stat_threshold = 4;
  long nbefore = atomic_read(&vm_node_stat[NR_SHMEM]);
  for (int i = 0; i < 5; i++) __inc_node_state(pgdat(), NR_SHMEM);
  EXPECT_EQ(atomic_read(&vm_node_stat[NR_SHMEM]), nbefore + 7);
  EXPECT_EQ(n->vm_node_stat_diff[NR_SHMEM], -2);
  EXPECT_EQ(node_page_state(pgdat(), NR_SHMEM), static_cast<unsigned long>(nbefore + 7));
  EXPECT_EQ(node_page_state_snapshot(pgdat(), NR_SHMEM), static_cast<unsigned long>(nbefore + 5));
}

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
    __cpu_online_mask.bits[0] = c.online;
    t.managed_pages = c.managed;
    EXPECT_EQ(calculate_normal_threshold(&t), c.normal) << c.managed;
  }
  __cpu_online_mask.bits[0] = 3;
  t.watermark[WMARK_MIN] = 100;
  t.watermark[WMARK_LOW] = 125;
  EXPECT_EQ(calculate_pressure_threshold(&t), 12);
  t.watermark[WMARK_LOW] = 101;
  EXPECT_EQ(calculate_pressure_threshold(&t), 1);
  t.watermark[WMARK_LOW] = 1000;
  EXPECT_EQ(calculate_pressure_threshold(&t), 125);
  __cpu_online_mask.bits[0] = 1;
}

TEST_F(Vmstat, RefreshSetsThresholdsAndTheDriftMark) {
  mmtest::both_cpus_online online;
  z()->watermark[WMARK_MIN] = 100;
  z()->watermark[WMARK_LOW] = 105;
  z()->watermark[WMARK_HIGH] = 110;
  z()->percpu_drift_mark = 0;
  refresh_zone_stat_thresholds();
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
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 1)->stat_threshold, 2);
  // A CPU going away recomputes them for the one left.
  __cpu_online_mask.bits[0] = 1;
  EXPECT_EQ(vmstat_cpu_dead(1), 0);
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 0)->stat_threshold, 2);
  __cpu_online_mask.bits[0] = 3;
  EXPECT_EQ(vmstat_cpu_online(1), 0);
  EXPECT_EQ(per_cpu_ptr(z()->pageset, 1)->stat_threshold, 4);
  // A wide gap needs no mark (an existing one stays).
  z()->watermark[WMARK_LOW] = 200;
  z()->percpu_drift_mark = 0;
  refresh_zone_stat_thresholds();
  EXPECT_EQ(z()->percpu_drift_mark, 0u);
  init_per_zone_wmark_min();
}

TEST_F(Vmstat, TwoCpusKeepExactSums) {
  for (u32 seed : seeds(3)) {
    machine m(seed);
    mmtest::both_cpus_online online;
    refresh_zone_stat_thresholds();
    long base_zone = atomic_read(&vm_zone_stat[NR_ZSPAGES]);
    long base_node = atomic_read(&vm_node_stat[NR_DIRTIED]);
    long model_zone[2] = {0, 0}, model_node[2] = {0, 0};
    auto work = [&](unsigned cpu) {
      std::mt19937 rng(seed * 2 + cpu);
      per_cpu_pageset *p = per_cpu_ptr(z()->pageset, cpu);
      for (int i = 0; i < 3000; i++) {
        switch (rng() % 5) {
          case 0:
            inc_zone_page_state(pfn_to_page(mem->start_pfn()), NR_ZSPAGES);
            model_zone[cpu]++;
            break;
          case 1:
            dec_zone_page_state(pfn_to_page(mem->start_pfn()), NR_ZSPAGES);
            model_zone[cpu]--;
            break;
          case 2: {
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
            long d = static_cast<long>(rng() % 9) - 4;
            mod_node_page_state(pgdat(), NR_DIRTIED, d);
            model_node[cpu] += d;
            break;
          }
        }
        // A delta never passes its threshold.
        int t = p->stat_threshold;
        ASSERT_LE(p->vm_stat_diff[NR_ZSPAGES], t);
        ASSERT_GE(p->vm_stat_diff[NR_ZSPAGES], -t);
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
    for (unsigned cpu = 0; cpu < 2; cpu++) pending += per_cpu_ptr(z()->pageset, cpu)->vm_stat_diff[NR_ZSPAGES];
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]) + pending, want_zone) << seed_line(seed);
    // Folding this CPU's deltas and the other's (as when it dies) makes
    // the counters exact.
    EXPECT_GE(refresh_cpu_vm_stats(true), 0);
    cpu_vm_stats_fold(1);
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]), want_zone) << seed_line(seed);
    EXPECT_EQ(atomic_read(&z()->vm_stat[NR_ZSPAGES]), want_zone) << seed_line(seed);
    EXPECT_EQ(atomic_read(&vm_node_stat[NR_DIRTIED]), want_node) << seed_line(seed);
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
  machine m(1, {policy::explicit_only});
  mmtest::both_cpus_online online;
  unsigned long before[NR_VM_EVENT_ITEMS];
  sum_vm_events(before);
  count_vm_events(PGFAULT, 3);
  mmtest::second_cpu cpu1(m, [] {
    count_vm_event(PGFAULT);
    __count_vm_events(PGMAJFAULT, 5);
  });
  cpu1.join();
  unsigned long now[NR_VM_EVENT_ITEMS];
  all_vm_events(now);
  EXPECT_EQ(now[PGFAULT] - before[PGFAULT], 4u);
  EXPECT_EQ(now[PGMAJFAULT] - before[PGMAJFAULT], 5u);
  EXPECT_EQ(per_cpu_ptr(&vm_event_states, 1)->event[PGMAJFAULT], 5u);
  // CPU 1 goes away: its counts move to this CPU, the sums stay.
  vm_events_fold_cpu(1);
  EXPECT_EQ(per_cpu_ptr(&vm_event_states, 1)->event[PGMAJFAULT], 0u);
  sum_vm_events(now);
  EXPECT_EQ(now[PGMAJFAULT] - before[PGMAJFAULT], 5u);
  // Offline CPUs are not summed.
  count_vm_event(PGFAULT);
  __cpu_online_mask.bits[0] = 2;
  sum_vm_events(now);
  EXPECT_EQ(now[PGFAULT], 0u);
}

TEST(VmstatNames, ItemsInTheOrderOfTheFile) {
  const char *names[] = {vmstat_text[0], vmstat_text[14], vmstat_text[15], vmstat_text[40],
                         vmstat_text[41], vmstat_text[42], vmstat_text[43], vmstat_text[80]};
  const char *want[] = {"nr_free_pages",      "nr_free_cma",
                        "nr_inactive_anon",   "nr_written",
                        "nr_dirty_threshold", "nr_dirty_background_threshold",
                        "pgpgin",             "unevictable_pgs_stranded"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(names[i], want[i]);
  EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + 2 + PGALLOC_MOVABLE], "pgalloc_movable");
  EXPECT_STREQ(migratetype_names[MIGRATE_HIGHATOMIC], "HighAtomic");
  EXPECT_STREQ(zone_names[ZONE_MOVABLE], "Movable");
}

// /proc/vmstat as its sequence operations produce it, from a position.
std::string read_vmstat(loff_t pos = 0, int *lines = nullptr) {
  std::vector<char> buf(8192);
  seq_file m{};
  m.buf = buf.data();
  m.size = buf.size();
  int n = 0;
  void *p = vmstat_start(&m, &pos);
  while (p && !IS_ERR(p)) {
    vmstat_show(&m, p);
    n++;
    p = vmstat_next(&m, p, &pos);
  }
  vmstat_stop(&m, p);
  EXPECT_FALSE(seq_has_overflowed(&m));
  if (lines) *lines = n;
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
  mm_placeholders.global_dirty_limits = [](unsigned long *background, unsigned long *dirty) {
    *background = 111;
    *dirty = 222;
  };
  atomic_set(&vm_zone_stat[NR_BOUNCE], 42);
  atomic_set(&vm_node_stat[NR_DIRTIED], -3);
  unsigned long before[NR_VM_EVENT_ITEMS];
  sum_vm_events(before);
  count_vm_events(PGPGIN, 7);
  per_cpu_ptr(&vm_event_states, 1)->event[PGPGIN] += 4;
  per_cpu_ptr(&vm_event_states, 1)->event[PGFREE] += 5;

  int lines = 0;
  const std::string text = read_vmstat(0, &lines);
  EXPECT_EQ(lines, 81);
  std::vector<std::string> want_names;
  {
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

  mm_placeholders.global_dirty_limits = nullptr;
  atomic_set(&vm_zone_stat[NR_BOUNCE], 0);
  atomic_set(&vm_node_stat[NR_DIRTIED], 0);
  per_cpu_ptr(&vm_event_states, 1)->event[PGPGIN] -= 4;
  per_cpu_ptr(&vm_event_states, 1)->event[PGFREE] -= 5;
}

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
  EXPECT_EQ(__next_zones_zonelist(zl->_zonerefs + 1, ZONE_MOVABLE, nullptr)->zone, nullptr);
  lruvec lv;
  lruvec_init(&lv);
  for (auto &l : lv.lists) EXPECT_TRUE(list_empty(&l));
}

}  // namespace
