// make bench: radix-tree lookup and insert, idr allocation and lookup, and
// rhashtable lookup, per operation, against std::map and
// std::unordered_map measured in the same run.  Both sides are built alike
// (same flags and sanitizers), so only the ratios mean something.  Prints
// "bench:" lines; never fails on time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/idr.h>
#include <varnu/radix-tree.h>
#include <varnu/rhashtable.h>

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

// The number of operations in each timed run, and the number of runs kept for the best time.
constexpr int N = 20000;
constexpr int ROUNDS = 3;

template <typename F>
double best_ns_per_op(F run) {
  double best = 1e30;
  for (int r = 0; r < ROUNDS; r++) {
    auto t0 = clock_type::now();
    run();
    auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / N);
  }
  return best;
}

void report(const char *what, double ours, const char *ref_name, double ref) {
  // A ratio above 1 means ours is slower than the reference.
  std::printf("bench: %s %.0f ns/op, %s %.0f ns/op, ratio %.2f (n=%d)\n", what, ours, ref_name, ref, ours / ref, N);
}

// Never null, with the low two bits clear; i = 0 gives 4.
void *item(unsigned long i) { return reinterpret_cast<void *>((i + 1) << 2); }

struct obj {
  u32 key;
  rhash_link node;
};

// The key is the u32 at `key`, and the table links each object through `node`.
constexpr rhashtable_params params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
};

// The boot-time caches, made once before the first test.
class bench_env : public testing::Environment {
 public:
  void SetUp() override {
    radix_tree_init();
    idr_init_cache();
  }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new bench_env);

TEST(Bench, IndexedContainers) {
  std::mt19937 rng(42);
  // Page-cache-like indices: runs of consecutive pages at scattered offsets.
  std::vector<unsigned long> idx(N);
  // Runs of 64 consecutive indices at multiples of 4096; i = 65 gives 4096 + 1.
  for (int i = 0; i < N; i++) idx[i] = (i / 64) * 4096 + (i % 64);
  std::vector<unsigned long> order = idx;
  std::shuffle(order.begin(), order.end(), rng);
  // Every loop adds its results here, and the final check uses it, so no timed work can be
  // dropped.
  long check = 0;

  // Radix tree: insert N entries (then delete them, untimed), look them up.
  RADIX_TREE(tree, GFP_KERNEL);
  // The deletes and the grace period are timed too, so each run starts from an empty tree.
  double rt_insert = best_ns_per_op([&] {
    for (unsigned long i : idx) check += radix_tree_insert(&tree, i, item(i)) == 0;
    for (unsigned long i : idx) radix_tree_delete(&tree, i);
    host::rcu_grace_period();
  });
  double map_insert = best_ns_per_op([&] {
    std::map<unsigned long, void *> m;
    for (unsigned long i : idx) check += m.emplace(i, item(i)).second;
  });
  // Filled untimed for the lookups, which go in shuffled order.
  for (unsigned long i : idx) radix_tree_insert(&tree, i, item(i));
  double rt_lookup = best_ns_per_op([&] {
    for (unsigned long i : order) check += radix_tree_lookup(&tree, i) == item(i);
  });
  std::map<unsigned long, void *> m;
  std::unordered_map<unsigned long, void *> um;
  for (unsigned long i : idx) {
    m[i] = item(i);
    um[i] = item(i);
  }
  double map_lookup = best_ns_per_op([&] {
    for (unsigned long i : order) check += m.find(i)->second == item(i);
  });
  double umap_lookup = best_ns_per_op([&] {
    for (unsigned long i : order) check += um.find(i)->second == item(i);
  });
  for (unsigned long i : idx) radix_tree_delete(&tree, i);
  host::rcu_grace_period();
  report("radix_tree insert(+delete)", rt_insert, "std::map insert", map_insert);
  report("radix_tree lookup", rt_lookup, "std::map find", map_lookup);
  report("radix_tree lookup", rt_lookup, "std::unordered_map find", umap_lookup);

  // idr: N allocations of the lowest free id, then lookups.
  DEFINE_IDR(ids);
  double idr_allocs = best_ns_per_op([&] {
    // Each run destroys the map, so the next run gets ids 0..N-1 again.
    for (int i = 0; i < N; i++) check += idr_alloc(&ids, item(i), 0, 0, GFP_KERNEL) == i;
    idr_destroy(&ids);
    host::rcu_grace_period();
  });
  double map_allocs = best_ns_per_op([&] {
    std::map<int, void *> im;
    // The keys ascend, so the hint at end() matches idr's append-like order.
    for (int i = 0; i < N; i++) check += im.emplace_hint(im.end(), i, item(i))->first == i;
  });
  for (int i = 0; i < N; i++) idr_alloc(&ids, item(i), 0, 0, GFP_KERNEL);
  std::vector<int> id_order(N);
  for (int i = 0; i < N; i++) id_order[i] = i;
  std::shuffle(id_order.begin(), id_order.end(), rng);
  double idr_lookup = best_ns_per_op([&] {
    for (int i : id_order) check += idr_find(&ids, i) == item(i);
  });
  idr_destroy(&ids);
  host::rcu_grace_period();
  report("idr_alloc", idr_allocs, "std::map insert", map_allocs);
  // Reuses the std::map find time measured on the radix-tree indices.
  report("idr_find", idr_lookup, "std::map find", map_lookup);

  // rhashtable: N objects (grown through the worker), random lookups.
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  // A deque keeps each object's address when more are appended, so the table's links stay valid.
  std::deque<obj> objs;
  std::vector<u32> keys(N);
  for (int i = 0; i < N; i++) keys[i] = rng();
  std::sort(keys.begin(), keys.end());
  // Duplicate random keys are dropped, so every insert below returns 0.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (u32 k : keys) {
    objs.push_back(obj{k, {}});
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back().node, params), 0);
    // Runs the queued resize work after each insert, so the table grows as it fills.
    if (placeholder_work_pending(&ht.run_work)) placeholder_run_queued_work();
  }
  std::vector<u32> key_order = keys;
  // Padded with keys[0] so each timed run makes exactly N lookups.
  key_order.resize(N, keys[0]);
  std::shuffle(key_order.begin(), key_order.end(), rng);
  double rh_lookup = best_ns_per_op([&] {
    for (u32 k : key_order) check += rhashtable_lookup_fast(&ht, &k, params) != nullptr;
  });
  std::unordered_map<u32, obj *> uk;
  std::map<u32, obj *> mk;
  for (auto &o : objs) {
    uk[o.key] = &o;
    mk[o.key] = &o;
  }
  double uk_lookup = best_ns_per_op([&] {
    for (u32 k : key_order) check += uk.find(k) != uk.end();
  });
  double mk_lookup = best_ns_per_op([&] {
    for (u32 k : key_order) check += mk.find(k) != mk.end();
  });
  std::printf("bench: rhashtable of %zu objects, %u buckets\n", objs.size(), ht.tbl->size);
  rhashtable_destroy(&ht);
  host::rcu_grace_period();
  report("rhashtable lookup", rh_lookup, "std::unordered_map find", uk_lookup);
  report("rhashtable lookup", rh_lookup, "std::map find", mk_lookup);
  EXPECT_GT(check, 0);
}

}  // namespace
