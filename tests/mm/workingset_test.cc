// Workingset detection: the timestamp granularity, shadow entries and the
// refault distance against the active file list, shadow-node tracking and
// the shadow shrinker's count.
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/stat_undefs.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/list_lru.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/shrinker.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace {

using namespace varnu;

TEST(Workingset, BucketOrder) {
  struct {
    unsigned long pages;
    unsigned int order;
  } cases[] = {{1UL << 20, 6}, {1UL << 14, 0}, {(1UL << 14) + 1, 1}, {1000, 0}, {65536, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.pages);
    EXPECT_EQ(workingset_bucket_order(c.pages), c.order);
  }
}

class WorkingsetMem : public testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    saved_order = bucket_order;
  }
  void TearDown() override {
    bucket_order = saved_order;
    for (page *p : pages) put_page(p);
    lru_add_drain();
    mem.reset();
  }
  // n pages on the file list (active or not) of the node.
  void file_pages(unsigned n, bool active) {
    for (unsigned i = 0; i < n; i++) {
      page *p = alloc_page(GFP_KERNEL);
      ASSERT_NE(p, nullptr);
      if (active) SetPageActive(p);
      lru_cache_add(p);
      pages.push_back(p);
    }
    lru_add_drain();
  }
  static lruvec *lv() { return &NODE_DATA(0)->lruvec; }
  std::unique_ptr<mmtest::memory> mem;
  std::vector<page *> pages;
  unsigned int saved_order = 0;
};

TEST_F(WorkingsetMem, RefaultWithinTheActiveListActivates) {
  file_pages(5, true);
  // The refault test reads the node counter itself: fold this CPU's delta.
  refresh_cpu_vm_stats(false);
  ASSERT_EQ(node_page_state(NODE_DATA(0), NR_ACTIVE_FILE), 5u);
  page *victim = alloc_page(GFP_KERNEL);
  __SetPageLocked(victim);
  struct {
    unsigned int order;
    int age_before;
    unsigned long distance;  // activations between eviction and refault
    bool activate;
  } cases[] = {
      {0, 100, 0, true},
      {0, 100, 5, true},   // equal to the active list: activates
      {0, 100, 6, false},  // one more: does not
      {0, 16383, 5, true},  // the 14-bit stamp wraps meanwhile
      {6, 640, 64 * 3, false},
      // A refault 2^14 evictions later is old, not recent (its distance
      // is not folded to 14 bits).
      {6, 640, 1UL << 14, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " distance " << c.distance);
    bucket_order = c.order;
    atomic_set(&lv()->inactive_age, c.age_before);
    void *shadow = workingset_eviction(nullptr, victim);
    unsigned long v = reinterpret_cast<unsigned long>(shadow);
    EXPECT_EQ(v & 3, 2u);  // exceptional entry
    EXPECT_EQ((v >> 2) & 0xffff, 0u);  // no memory cgroup
    EXPECT_EQ(v >> 18, ((static_cast<unsigned long>(c.age_before) + 1) >> c.order) & 0x3fff);
    atomic_add(static_cast<int>(c.distance), &lv()->inactive_age);
    unsigned long refaults = node_page_state_snapshot(NODE_DATA(0), WORKINGSET_REFAULT);
    unsigned long activates = node_page_state_snapshot(NODE_DATA(0), WORKINGSET_ACTIVATE);
    EXPECT_EQ(workingset_refault(shadow), c.activate);
    EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), WORKINGSET_REFAULT), refaults + 1);
    EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), WORKINGSET_ACTIVATE), activates + (c.activate ? 1 : 0));
  }
  __ClearPageLocked(victim);
  put_page(victim);
}

TEST_F(WorkingsetMem, ShadowNodesAndTheirShrinker) {
  ASSERT_EQ(workingset_init(), 0);
  EXPECT_TRUE(host::printk_contains("workingset: timestamp_bits=14 max_order="));
  list_lru *shadow = workingset_shadow_nodes();

  // Node tracking: a node whose occupied slots are all shadows joins the
  // list; any other leaves it; shmem nodes never join.
  address_space file_map{}, shmem_map{};
  static const address_space_operations shmem_ops{};
  shmem_map.a_ops = &shmem_ops;
  shmem_placeholder_aops = &shmem_ops;
  struct {
    const char *what;
    address_space *mapping;
    u8 count, exceptional;
    bool listed;
  } cases[] = {
      {"all shadows", &file_map, 3, 3, true},
      {"a page among them", &file_map, 3, 2, false},
      {"empty", &file_map, 0, 0, false},
      {"shmem swap entries", &shmem_map, 3, 3, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    radix_tree_node node{};
    list_init(&node.private_list);
    node.count = c.count;
    node.exceptional = c.exceptional;
    workingset_update_node(&node, c.mapping);
    EXPECT_EQ(!list_empty(&node.private_list), c.listed);
    if (c.listed) {
      EXPECT_EQ(node.private_data, c.mapping);
      EXPECT_EQ(list_lru_count(shadow), 1u);
      node.exceptional = 1;  // a page arrived
      workingset_update_node(&node, c.mapping);
      EXPECT_TRUE(list_empty(&node.private_list));
    }
    EXPECT_EQ(list_lru_count(shadow), 0u);
  }
  shmem_placeholder_aops = nullptr;

  // 800 file pages allow 100 shadow nodes: of 150, 50 are reclaimable.
  file_pages(500, false);
  file_pages(300, true);
  std::vector<list_link> nodes(150);
  for (list_link &l : nodes) {
    list_init(&l);
    list_lru_add(shadow, &l);
  }
  refresh_cpu_vm_stats(false);  // the count reads the folded node counters
  shrinker *s = workingset_shadow_shrinker_ptr();
  shrink_control sc{GFP_KERNEL, 0, 0, nullptr};
  EXPECT_EQ(s->count_objects(s, &sc), 50u);
  EXPECT_EQ(s->seeks, DEFAULT_SEEKS);
  EXPECT_EQ(s->flags, SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE);
  for (list_link &l : nodes) list_lru_del(shadow, &l);
  EXPECT_EQ(s->count_objects(s, &sc), 0u);

  unregister_shrinker(s);
  list_lru_destroy(shadow);
}

}  // namespace
