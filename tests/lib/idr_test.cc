// Integer ID maps: the edge cases, idr and ida against std::map/std::set
// under random operations (with cyclic allocation, chunk boundaries, the
// top of the id space and allocation failures), and lock-free lookups on
// the second simulated CPU while the tree grows and shrinks.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>

namespace {

using namespace varnu;

// Creates the layer cache once, before the first test; the idr and ida tests below all build their
// trees from it.
class idr_env : public testing::Environment {
 public:
  void SetUp() override { idr_init_cache(); }
};
// gtest takes ownership of the environment. The variable exists only so that registration runs
// during static initialisation.
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new idr_env);

// Gives distinct, never-null pointers with the low two bits clear, so a stored value can't be
// mistaken for an empty slot. For example, n=0 gives 4 and n=9 gives 40.
void *ptr_of(u32 n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n) * 4 + 4); }

// Returns the largest id a tree of `layers` layers can hold, at 6 bits per layer, capped at 31
// bits. So 1 gives 63, 2 gives 4095, 0 gives 0, and 6 gives 0x7fffffff, not 2^36-1.
s64 layer_max(int layers) { return (s64(1) << std::min(layers * 6, 31)) - 1; }

// Structure check: layer numbers, prefixes, counts, and the full bitmaps
// (a bottom bit is set exactly for an allocated id; an upper bit exactly
// when the child below is full -- or, with `one_way`, at least only then).
struct idr_checker {
  // When this is null, the bottom bits and slots go unchecked, because an ida's bottom slots hold
  // chunks.
  const std::map<int, void *> *ids = nullptr;  // idr: id -> pointer; NULL for an ida
  // Set for an ida: a set upper bit still needs a full child, but a clear bit over a full child is
  // allowed.
  bool one_way = false;
  // Counts the model ids found in bottom layers, so run() can tell when the tree lacks some of
  // them.
  size_t seen = 0;
  // Holds the hint once it turns up among the visited bottom layers.
  idr_layer *hint_seen = nullptr;

  // The checks read slot i as bit i%32 of word i/32, so these two words cover all 64 slots.
  bool full(const idr_layer *p) { return p->bitmap[0] == ~0ul && p->bitmap[1] == ~0ul; }

  // `base` is the first id under `p`, and slot i starts at base + (i << 6*level). For example, at
  // level 1 with base 0, slot 1 covers ids 64..127.
  void layer(const idr *idp, idr_layer *p, int level, s64 base) {
    EXPECT_EQ(p->layer, level);
    // The prefix is base with the bits this layer resolves cleared. At level 1, base 4096 gives
    // 4096 & ~4095 = 4096. Level 5 is skipped because layer_max(6) stops at 31 bits.
    if (level < 5) EXPECT_EQ(p->prefix, static_cast<int>(base & ~layer_max(level + 1)));
    int count = 0;
    for (int i = 0; i < 64; i++) {
      s64 id = base + (s64(i) << (6 * level));
      idr_layer *c = p->slots[i];
      bool bit = (p->bitmap[i / 32] >> (i % 32)) & 1;
      if (c) count++;
      // At the bottom the slots hold the user's pointers, not layers, so `c` is only compared,
      // never walked.
      if (level == 0) {
        if (p == idp->hint) hint_seen = p;
        if (ids) {
          auto it = ids->find(static_cast<int>(id));
          bool present = it != ids->end();
          EXPECT_EQ(bit, present) << "id " << id;
          // A present id must map to its exact pointer, and an absent one to an empty slot.
          EXPECT_EQ(static_cast<void *>(c), present ? it->second : nullptr) << "id " << id;
          seen += present;
        }
      } else if (c) {
        layer(idp, c, level - 1, id);
        if (one_way) {
          if (bit) EXPECT_TRUE(full(c)) << "a full bit over a subtree with room, level " << level;
        } else {
          EXPECT_EQ(bit, full(c)) << "level " << level << " slot " << i;
        }
      } else {
        // A full bit with nothing below it could make a search skip ids that are really free.
        EXPECT_FALSE(bit) << "a full bit over a missing layer";
      }
    }
    // `count` must equal the number of non-null slots.
    EXPECT_EQ(p->count, count);
  }

  void run(const idr *idp) {
    // An empty tree must also report zero layers, and the model must be empty.
    if (!idp->top) {
      EXPECT_EQ(idp->layers, 0);
      if (ids) EXPECT_TRUE(ids->empty());
      return;
    }
    // The top layer's number is one less than the layer count, and the walk starts at id 0.
    EXPECT_EQ(idp->top->layer, idp->layers - 1);
    layer(idp, idp->top, idp->layers - 1, 0);
    if (ids) EXPECT_EQ(seen, ids->size());
    // A hint that points to a freed or detached layer fails here.
    if (idp->hint) EXPECT_EQ(hint_seen, idp->hint) << "the hint is not a live bottom layer";
  }
};

// A fresh checker each call, so `seen` and `hint_seen` start from zero.
void check_idr(const idr *idp, const std::map<int, void *> &ids) {
  idr_checker c;
  c.ids = &ids;
  c.run(idp);
}

// Ends the grace periods and frees the per-CPU layer reserves.
void drain() {
  host::rcu_grace_period();
}

// ---- idr edge cases ------------------------------------------------------

TEST(Idr, AllocatesLowestFreeAndReusesRemoved) {
  DEFINE_IDR(m);
  // An end of 0 means no upper bound, so the lowest free ids 0..4 come out in order.
  for (int i = 0; i < 5; i++) EXPECT_EQ(idr_alloc(&m, ptr_of(i), 0, 0, GFP_KERNEL), i);
  idr_remove(&m, 1);
  EXPECT_EQ(idr_find(&m, 1), nullptr);
  // The freed id 1 is again the lowest free id, so it is handed out before 5.
  EXPECT_EQ(idr_alloc(&m, ptr_of(9), 0, 0, GFP_KERNEL), 1);
  EXPECT_EQ(idr_find(&m, 1), ptr_of(9));
  idr_destroy(&m);
  drain();
}

TEST(Idr, Start64BuildsTwoLayers) {
  DEFINE_IDR(m);
  // Id 64 is past layer_max(1) = 63, so a second layer has to be built above the first.
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 64, 0, GFP_KERNEL), 64);
  EXPECT_EQ(m.layers, 2);
  EXPECT_EQ(idr_find_slowpath(&m, 63), nullptr);
  EXPECT_EQ(idr_find_slowpath(&m, 64), ptr_of(1));
  EXPECT_EQ(idr_find(&m, 64), ptr_of(1));
  // 4096 is past layer_max(2) = 4095, so the lookup falls outside the tree.
  EXPECT_EQ(idr_find_slowpath(&m, 4096), nullptr) << "beyond the tree";
  EXPECT_EQ(idr_find_slowpath(&m, -1), nullptr);
  check_idr(&m, {{64, ptr_of(1)}});
  idr_remove(&m, 64);
  // Removing the last id frees every layer, down to an empty root.
  EXPECT_EQ(m.top, nullptr);
  EXPECT_EQ(m.layers, 0);
  idr_destroy(&m);
  drain();
}

TEST(Idr, RangeErrors) {
  DEFINE_IDR(m);
  // [5,5) and [7,3) are both empty ranges. A negative start is -EINVAL and warns only on the first
  // call.
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 5, 5, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 7, 3, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), -1, 0, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), -5, 10, GFP_KERNEL), -EINVAL);
  EXPECT_TRUE(host::take_warnings().empty()) << "the warning is given once";
  // A full range: -ENOSPC; the layers built for the search stay, empty.
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 3, 4, GFP_KERNEL), 3);
  EXPECT_EQ(idr_alloc(&m, ptr_of(2), 3, 4, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_alloc(&m, ptr_of(2), 0, 4, GFP_KERNEL), 0);
  check_idr(&m, {{0, ptr_of(2)}, {3, ptr_of(1)}});
  idr_destroy(&m);
  drain();
}

TEST(Idr, CyclicAllocation) {
  DEFINE_IDR(m);
  // Cyclic allocation keeps a cursor past the last id it handed out.
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(1), 1, 0, GFP_KERNEL), 1);
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(2), 1, 0, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(3), 1, 0, GFP_KERNEL), 3);
  idr_remove(&m, 1);
  // The cursor is at 4, so the freed id 1 is passed over.
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(4), 1, 0, GFP_KERNEL), 4) << "not 1";
  // A bounded range: past its end the search starts again from start.
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(5), 1, 6, GFP_KERNEL), 5);
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(6), 1, 6, GFP_KERNEL), 1);
  EXPECT_EQ(idr_alloc_cyclic(&m, ptr_of(7), 1, 6, GFP_KERNEL), -ENOSPC);
  idr_destroy(&m);
  drain();
}

TEST(Idr, RemovingTwiceWarns) {
  DEFINE_IDR(m);
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 0, 0, GFP_KERNEL), 0);
  EXPECT_EQ(idr_alloc(&m, ptr_of(2), 0, 0, GFP_KERNEL), 1);
  // Clears the log so printk_contains sees only the messages from the removals below.
  host::printk_clear();
  idr_remove(&m, 1);
  EXPECT_TRUE(host::take_warnings().empty());
  idr_remove(&m, 1);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("idr_remove called for id=1 which is not allocated.\n"));
  // The tree has one layer (ids 0 and 1), so 70000 lies beyond it and still gives one warning.
  idr_remove(&m, 70000);
  EXPECT_EQ(host::take_warnings().size(), 1u) << "beyond the tree";
  EXPECT_TRUE(host::printk_contains("idr_remove called for id=70000 which is not allocated.\n"));
  idr_remove(&m, -3);
  EXPECT_TRUE(host::take_warnings().empty()) << "negative ids are ignored";
  idr_destroy(&m);
  drain();
}

TEST(Idr, ReplaceForEachGetNext) {
  DEFINE_IDR(m);
  std::map<int, void *> want;
  // These ids sit on both sides of the layer limits 63/64 and 4095/4096. 300000 is above 262143 =
  // layer_max(3), so it needs a fourth layer.
  for (int id : {0, 5, 63, 64, 4095, 4096, 300000}) {
    // The one-wide range [id, id+1) forces exactly that id or fails.
    ASSERT_EQ(idr_alloc(&m, ptr_of(id), id, id + 1, GFP_KERNEL), id);
    want[id] = ptr_of(id);
  }
  EXPECT_EQ(idr_replace(&m, ptr_of(777), 64), ptr_of(64));
  want[64] = ptr_of(777);
  // Id 65 lies inside the tree but is free, and 1<<30 lies beyond it; both give -ENOENT. A
  // negative id gives -EINVAL. PTR_ERR turns the returned error pointer back into the code.
  EXPECT_EQ(PTR_ERR(idr_replace(&m, ptr_of(1), 65)), -ENOENT);
  EXPECT_EQ(PTR_ERR(idr_replace(&m, ptr_of(1), 1 << 30)), -ENOENT);
  EXPECT_EQ(PTR_ERR(idr_replace(&m, ptr_of(1), -1)), -EINVAL);
  check_idr(&m, want);

  std::map<int, void *> seen;
  // The callback collects every pair through `data`; returning 0 keeps the walk going.
  EXPECT_EQ(idr_for_each(
                &m,
                [](int id, void *p, void *data) {
                  (*static_cast<std::map<int, void *> *>(data))[id] = p;
                  return 0;
                },
                &seen),
            0);
  EXPECT_EQ(seen, want);
  // A nonzero return stops the walk, and idr_for_each passes that value back.
  EXPECT_EQ(idr_for_each(&m, [](int id, void *, void *) { return id == 4095 ? 42 : 0; }, nullptr), 42);

  // get_next must give the lowest id at or above `from` and store it in `id`. So 65 gives 4095,
  // and 300001 gives nothing.
  for (int from : {-4, 0, 1, 6, 64, 65, 4097, 300000, 300001}) {
    int id = from;
    void *p = idr_get_next(&m, &id);
    auto it = want.lower_bound(from);
    if (from < 0 || it == want.end()) {
      EXPECT_EQ(p, nullptr) << from;
    } else {
      EXPECT_EQ(p, it->second) << from;
      EXPECT_EQ(id, it->first) << from;
    }
  }
  EXPECT_FALSE(idr_is_empty(&m));
  // Once every id is removed, the root is freed as well.
  for (auto &kv : want) idr_remove(&m, kv.first);
  EXPECT_TRUE(idr_is_empty(&m));
  EXPECT_EQ(m.top, nullptr);
  idr_destroy(&m);
  drain();
}

// The top of the id space: a search that runs off the end reports
// -ENOSPC instead of growing the tree for ever.
TEST(Idr, TopOfTheIdSpace) {
  DEFINE_IDR(m);
  // 0x7fffffff is above layer_max(5) = 2^30-1, so six layers are needed.
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
  EXPECT_EQ(m.layers, 6);
  EXPECT_EQ(idr_alloc(&m, ptr_of(2), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
  // The fifteen ids 0x7ffffff0..0x7ffffffe fill in. The next search reaches the taken 0x7fffffff
  // and must stop with -ENOSPC.
  for (int i = 0; i < 15; i++) EXPECT_EQ(idr_alloc(&m, ptr_of(3), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff0 + i);
  EXPECT_EQ(idr_alloc(&m, ptr_of(3), 0x7ffffff0, 0, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(idr_find(&m, 0x7fffffff), ptr_of(1));
  // Low ids are still free under the tall tree.
  EXPECT_EQ(idr_alloc(&m, ptr_of(5), 0, 0, GFP_KERNEL), 0);
  idr_destroy(&m);

  // Cyclic allocation that hands out the last id starts again at start.
  DEFINE_IDR(c);
  EXPECT_EQ(idr_alloc_cyclic(&c, ptr_of(1), 0x7ffffffd, 0, GFP_KERNEL), 0x7ffffffd);
  EXPECT_EQ(idr_alloc_cyclic(&c, ptr_of(1), 0x7ffffffd, 0, GFP_KERNEL), 0x7ffffffe);
  EXPECT_EQ(idr_alloc_cyclic(&c, ptr_of(1), 0x7ffffffd, 0, GFP_KERNEL), 0x7fffffff);
  // All three ids from 0x7ffffffd up are taken, so the wrapped search fails too.
  EXPECT_EQ(idr_alloc_cyclic(&c, ptr_of(1), 0x7ffffffd, 0, GFP_KERNEL), -ENOSPC);
  idr_remove(&c, 0x7ffffffd);
  // After the removal, the wrap from start finds 0x7ffffffd again.
  EXPECT_EQ(idr_alloc_cyclic(&c, ptr_of(1), 0x7ffffffd, 0, GFP_KERNEL), 0x7ffffffd);
  idr_destroy(&c);
  drain();
}

// ---- ida edge cases ------------------------------------------------------------

TEST(Ida, SimpleGetCountsUpAndChunksSplitAt992) {
  DEFINE_IDA(a);
  // Each chunk holds 992 ids, so id i lands in chunk i/992. Ids 0..999 therefore fill chunk 0 and
  // eight ids of chunk 1.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(ida_simple_get(&a, 0, 0, GFP_KERNEL), i);
  ASSERT_NE(a.idr.top, nullptr);
  EXPECT_EQ(a.idr.top->count, 2) << "ids 991 and 992 fall in different chunks";
  // In an ida, the idr's bottom slot k holds the chunk for ids k*992 .. k*992+991.
  auto *c0 = reinterpret_cast<ida_chunk *>(a.idr.top->slots[0]);
  auto *c1 = reinterpret_cast<ida_chunk *>(a.idr.top->slots[1]);
  EXPECT_EQ(c0->busy, 992);
  EXPECT_EQ(c1->busy, 8);
  EXPECT_TRUE(a.idr.top->bitmap[0] & 1) << "a full chunk marks its slot full";
  // Freeing every id of the second chunk frees its slot; ida_simple_get
  // keeps a spare ready, so the chunk itself goes back to the allocator.
  ida_chunk *spare = a.free_spare;
  ASSERT_NE(spare, nullptr);
  for (int i = 992; i < 1000; i++) ida_simple_remove(&a, i);
  EXPECT_EQ(a.idr.top->slots[1], nullptr);
  EXPECT_EQ(a.free_spare, spare);
  (void)c1;
  // Id 991 is in chunk 0, so freeing it leaves that chunk with room and must clear its full bit.
  ida_simple_remove(&a, 991);
  EXPECT_FALSE(a.idr.top->bitmap[0] & 1);
  // The lowest free id is 991 again.
  EXPECT_EQ(ida_simple_get(&a, 0, 0, GFP_KERNEL), 991);
  ida_destroy(&a);
  drain();
}

TEST(Ida, RangeCases) {
  DEFINE_IDA(a);
  EXPECT_EQ(ida_simple_get(&a, 5, 5, GFP_KERNEL), -ENOSPC) << "an empty range";
  EXPECT_EQ(ida_simple_get(&a, 5, 6, GFP_KERNEL), 5);
  EXPECT_EQ(ida_simple_get(&a, 5, 6, GFP_KERNEL), -ENOSPC);
  // A start above end, a start with the top bit set, and a removal of such an id each trigger BUG.
  EXPECT_TRUE(host::catch_bug([&] { ida_simple_get(&a, 6, 5, GFP_KERNEL); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { ida_simple_get(&a, 0x80000000u, 0, GFP_KERNEL); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { ida_simple_remove(&a, 0x80000001u); }).has_value());
  host::printk_clear();
  ida_simple_remove(&a, 6);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("ida_remove called for id=6 which is not allocated.\n"));
  // An id far beyond every chunk still warns exactly once.
  ida_simple_remove(&a, 5000000);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  ida_simple_remove(&a, 5);
  EXPECT_TRUE(host::take_warnings().empty());
  // Near the top of the id space: the last ids, then -ENOSPC.
  EXPECT_EQ(ida_simple_get(&a, 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
  EXPECT_EQ(ida_simple_get(&a, 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
  EXPECT_EQ(ida_simple_get(&a, 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
  ida_destroy(&a);
  drain();
}

TEST(Ida, GetNewAboveNeedsPreGet) {
  DEFINE_IDA(a);
  int id;
  // Without a preceding ida_pre_get there are no reserved layers, so the call asks to be retried.
  EXPECT_EQ(ida_get_new_above(&a, 0, &id), -EAGAIN) << "no layers reserved yet";
  ASSERT_EQ(ida_pre_get(&a, GFP_KERNEL), 1);
  // The reserve then holds twelve layers, and a spare chunk is ready.
  EXPECT_EQ(a.idr.free_count, 12);
  ASSERT_NE(a.free_spare, nullptr);
  // Id 2000 is in chunk 2000/992 = 2, which takes the spare chunk.
  EXPECT_EQ(ida_get_new_above(&a, 2000, &id), 0);
  EXPECT_EQ(id, 2000);
  EXPECT_EQ(a.free_spare, nullptr) << "the spare became the chunk";
  // Id 5000 is in chunk 5, a new chunk, and no spare is left.
  EXPECT_EQ(ida_get_new_above(&a, 5000, &id), -EAGAIN) << "another chunk needs another spare";
  // Without a spare, a chunk whose last id goes is kept as the spare.
  auto *chunk = reinterpret_cast<ida_chunk *>(idr_find_slowpath(&a.idr, 2000 / 992));
  ASSERT_NE(chunk, nullptr);
  ida_remove(&a, 2000);
  EXPECT_EQ(a.free_spare, chunk);
  // With its only id gone, the tree empties and the chunk becomes the spare.
  EXPECT_EQ(a.idr.top, nullptr);
  EXPECT_EQ(ida_get_new_above(&a, 2000, &id), 0);
  EXPECT_EQ(id, 2000);
  // While allocations are refused, pre_get returns 0 and simple_get returns -ENOMEM. Normal
  // allocation then brings simple_get back.
  host::fail_allocations(0, 100);
  EXPECT_EQ(ida_pre_get(&a, GFP_KERNEL), 0);
  EXPECT_EQ(ida_simple_get(&a, 0, 0, GFP_KERNEL), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(ida_simple_get(&a, 0, 0, GFP_KERNEL), 0);
  ida_destroy(&a);
  drain();
}

// ---- Random operations against the model ----------------------------------------

int pick_start(std::mt19937 &rng) {
  // The starts cluster around the points where a tree grows a layer (64, 4096, 262144) and around
  // the top of the id space, plus random values.
  switch (rng() % 7) {
    case 0:
      return 0;
    case 1:
      return rng() % 100;
    case 2:
      return 60 + rng() % 10;
    case 3:
      return 4090 + rng() % 12;
    case 4:
      return 262140 + rng() % 10;
    case 5:
      return 0x7fffff00 + rng() % 0x100;
    default:
      return static_cast<int>(rng() % 300000);
  }
}

// `id` is s64, so with max = 0x7fffffff the `id++` past the last id can't overflow. Returns
// -ENOSPC when every id in [start, max] is taken.
int lowest_free(const std::map<int, void *> &ids, s64 start, s64 max) {
  for (s64 id = start; id <= max; id++)
    if (!ids.count(static_cast<int>(id))) return static_cast<int>(id);
  return -ENOSPC;
}

TEST(Idr, RandomOperationsMatchTheModel) {
  for (u32 seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    DEFINE_IDR(m);
    std::map<int, void *> ids;
    std::mt19937 rng(seed);
    int cursor = 0;
    u32 serial = 1;
    for (int step = 0; step < 3000; step++) {
      unsigned op = rng() % 100;
      if (op < 35) {
        int start = pick_start(rng);
        // In one call out of three, end is 0 (no limit); otherwise the range is 1..80 ids wide.
        int end = rng() % 3 == 0 ? 0 : start + 1 + static_cast<int>(rng() % 80);
        // A negative end is turned into 0, the unbounded case.
        if (end < 0) end = 0;
        // Inclusive top of the range: end-1, or 0x7fffffff when end is 0.
        s64 max = end > 0 ? end - 1 : 0x7fffffff;
        int want = lowest_free(ids, start, max);
        void *p = ptr_of(serial++);
        ASSERT_EQ(idr_alloc(&m, p, start, end, GFP_KERNEL), want) << "alloc [" << start << ", " << end << ")";
        if (want >= 0) ids[want] = p;
      } else if (op < 45) {
        int start = pick_start(rng) % 1000;
        int end = rng() % 2 ? 0 : start + 1 + static_cast<int>(rng() % 100);
        s64 max = end > 0 ? end - 1 : 0x7fffffff;
        // The cursor is modelled as in the kernel: search from max(start, cursor) first, then wrap
        // back to start. For example, with cursor 10 and range [0,8), the first scan is empty and
        // the second begins at 0.
        int want = lowest_free(ids, std::max(start, cursor), max);
        if (want == -ENOSPC) want = lowest_free(ids, start, max);
        void *p = ptr_of(serial++);
        ASSERT_EQ(idr_alloc_cyclic(&m, p, start, end, GFP_KERNEL), want);
        if (want >= 0) {
          ids[want] = p;
          cursor = want + 1;
        }
      } else if (op < 70) {
        if (ids.empty()) continue;
        // Takes an existing id near a random point, wrapping to the lowest, so every removal is of
        // an allocated id.
        auto it = ids.lower_bound(pick_start(rng));
        if (it == ids.end()) it = ids.begin();
        idr_remove(&m, it->first);
        ids.erase(it);
      } else if (op < 85) {
        int id = pick_start(rng);
        // Half the lookups hit a live id; the rest use the random id as it is, which is usually
        // free.
        if (rng() % 2 && !ids.empty()) {
          auto it = ids.lower_bound(id);
          id = it == ids.end() ? ids.begin()->first : it->first;
        }
        auto it = ids.find(id);
        EXPECT_EQ(idr_find(&m, id), it == ids.end() ? nullptr : it->second) << id;
      } else if (op < 90) {
        if (ids.empty()) continue;
        auto it = ids.lower_bound(pick_start(rng));
        if (it == ids.end()) it = ids.begin();
        void *p = ptr_of(serial++);
        // replace must return the old pointer, which the model then updates.
        EXPECT_EQ(idr_replace(&m, p, it->first), it->second);
        it->second = p;
      } else if (op < 95) {
        int from = pick_start(rng);
        int id = from;
        void *p = idr_get_next(&m, &id);
        auto it = ids.lower_bound(from);
        EXPECT_EQ(p, it == ids.end() ? nullptr : it->second);
        if (it != ids.end()) EXPECT_EQ(id, it->first);
      } else {
        std::map<int, void *> seen;
        idr_for_each(
            &m,
            [](int id, void *p, void *data) {
              (*static_cast<std::map<int, void *> *>(data))[id] = p;
              return 0;
            },
            &seen);
        EXPECT_EQ(seen, ids);
      }
      // Walks the whole structure every 101 steps, and stops the seed at the first failure so one
      // fault doesn't flood the output.
      if (step % 101 == 0) {
        check_idr(&m, ids);
        if (HasFailure()) return;
      }
    }
    check_idr(&m, ids);
    // Only live ids are removed and ranges are valid, so no warning may have been raised.
    EXPECT_TRUE(host::take_warnings().empty());
    idr_destroy(&m);
    EXPECT_EQ(m.top, nullptr);
    // After destroy, a lookup of an id that was allocated must find nothing.
    EXPECT_EQ(idr_find(&m, ids.empty() ? 0 : ids.begin()->first), nullptr);
    drain();
  }
}

// Failing the layer allocations of one idr_alloc at every point: -ENOMEM
// and the same ids; with the reserve filled by idr_preload the allocation
// succeeds even though the cache refuses.
TEST(Idr, AllocationFailuresLeaveTheIds) {
  // These starts need 2, 3, 4 and 6 layers on top of a one-layer tree holding 0, 1 and 63.
  for (int start : {64, 4096, 262144, 0x7ffffff0}) {
    unsigned failures = 0;
    // Each round moves the point where the two refused tries fall. Once that point lies past every
    // allocation idr_alloc makes, the call succeeds and the loop ends.
    for (unsigned k = 0;; k++) {
      DEFINE_IDR(m);
      std::map<int, void *> ids;
      for (int id : {0, 1, 63}) {
        ASSERT_EQ(idr_alloc(&m, ptr_of(id), id, 0, GFP_KERNEL), id);
        ids[id] = ptr_of(id);
      }
      // Each layer allocation tries the cache twice (quietly, then with a
      // warning); two failures in a row refuse one layer.
      host::fail_allocations(k, 2);
      int r = idr_alloc(&m, ptr_of(9), start, 0, GFP_KERNEL);
      host::stop_failing_allocations();
      if (r >= 0) {
        EXPECT_EQ(r, start);
        ids[r] = ptr_of(9);
        check_idr(&m, ids);
        idr_destroy(&m);
        drain();
        break;
      }
      ASSERT_EQ(r, -ENOMEM) << "start " << start << " failing at " << k;
      failures++;
      // A failed call must leave exactly the old ids, even though layers built for it may remain.
      check_idr(&m, ids);
      EXPECT_EQ(idr_alloc(&m, ptr_of(9), start, 0, GFP_KERNEL), start) << "the map still works";
      idr_destroy(&m);
      drain();
      // Bounds the rounds, in case the call never succeeds.
      ASSERT_LT(k, 20u);
    }
    // One failure per layer the allocation builds.
    EXPECT_GE(failures, 1u) << "start " << start;
  }

  DEFINE_IDR(m);
  // Fills this CPU's layer reserve. Under GFP_ATOMIC with the cache refusing, the layers below
  // come only from that reserve.
  idr_preload(GFP_KERNEL);
  host::fail_allocations(0, 1000);
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 0x7fffffff, 0, GFP_ATOMIC), 0x7fffffff) << "six layers from the reserve";
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 0, 0, GFP_ATOMIC), 0) << "five more";
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 64, 0, GFP_ATOMIC), 64) << "the twelfth";
  EXPECT_EQ(idr_alloc(&m, ptr_of(1), 4096, 0, GFP_ATOMIC), -ENOMEM) << "the reserve is used up";
  host::stop_failing_allocations();
  // Must pair with idr_preload before the map is destroyed.
  idr_preload_end();
  idr_destroy(&m);
  drain();
}

TEST(Ida, RandomOperationsMatchTheModel) {
  for (u32 seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    DEFINE_IDA(a);
    std::set<int> ids;
    std::mt19937 rng(seed);
    for (int step = 0; step < 4000; step++) {
      unsigned op = rng() % 100;
      // The starts cluster at the chunk borders 992 (980..999) and 1984 (1979..1988).
      if (op < 55) {
        unsigned start;
        switch (rng() % 4) {
          case 0:
            start = 0;
            break;
          case 1:
            start = 980 + rng() % 20;
            break;
          case 2:
            start = 1984 - 5 + rng() % 10;
            break;
          default:
            start = rng() % 5000;
        }
        // One range in three is bounded, 1..30 ids wide.
        unsigned end = rng() % 3 ? 0 : start + 1 + rng() % 30;
        s64 max = end ? end - 1 : 0x7fffffff;
        int want = -ENOSPC;
        for (s64 id = start; id <= max; id++)
          if (!ids.count(static_cast<int>(id))) {
            want = static_cast<int>(id);
            break;
          }
        ASSERT_EQ(ida_simple_get(&a, start, end, GFP_KERNEL), want) << "[" << start << ", " << end << ")";
        if (want >= 0) ids.insert(want);
      } else if (op < 95) {
        if (ids.empty()) continue;
        auto it = ids.lower_bound(static_cast<int>(rng() % 5000));
        if (it == ids.end()) it = ids.begin();
        ida_simple_remove(&a, static_cast<unsigned>(*it));
        ids.erase(it);
      } else {
        // Removing a free id must warn exactly once.
        int id = static_cast<int>(rng() % 5000);
        if (ids.count(id)) continue;
        ida_simple_remove(&a, static_cast<unsigned>(id));
        EXPECT_EQ(host::take_warnings().size(), 1u) << id;
      }
      if (step % 211 == 0) {
        // An ida leaves `ids` null, so only the layers and the upper bits are checked, one way.
        idr_checker c;
        c.one_way = true;
        c.run(&a.idr);
        // Every chunk's busy count matches its bits and the model.
        for (int chunk = 0; chunk < 6; chunk++) {
          // The idr index of a chunk is its chunk number.
          auto *p = static_cast<ida_chunk *>(idr_find_slowpath(&a.idr, chunk));
          int in_model = 0;
          for (int b = 0; b < 992; b++) in_model += ids.count(chunk * 992 + b);
          if (!p) {
            EXPECT_EQ(in_model, 0) << "chunk " << chunk;
            continue;
          }
          int bits = 0;
          for (int b = 0; b < 992; b++) {
            bool set = (p->bitmap[b / 32] >> (b % 32)) & 1;
            bits += set;
            EXPECT_EQ(set, ids.count(chunk * 992 + b) > 0) << chunk * 992 + b;
          }
          EXPECT_EQ(p->busy, bits);
          EXPECT_EQ(bits, in_model);
        }
        if (HasFailure()) return;
      }
    }
    // Destroyed with ids still allocated: every chunk is freed too (the
    // port's accounting fails the test otherwise).
    ida_destroy(&a);
    drain();
  }
}

// ---- Lock-free lookups on the other CPU -------------------------------------------

struct second_cpu {
  // The stack head for CPU 1, which start_cpu uses when it starts that CPU.
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    // The trampoline gets `this` back and runs `fn` on CPU 1, so the object must outlive that run;
    // join() waits for it.
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

TEST(Idr, LookupsOnTheOtherCpuWhileTheTreeGrowsAndShrinks) {
  for (u32 seed : host::seeds(6)) {
    host::machine mach(seed);
    DEFINE_IDR(m);
    // Ids on one and two layers that never change, so each lookup has a fixed answer. Id 5 is
    // never allocated, because `near` comes from [8,60).
    const int stable[] = {0, 7, 64};
    for (int id : stable) ASSERT_EQ(idr_alloc(&m, ptr_of(id), id, id + 1, GFP_KERNEL), id);
    bool done = false;
    int errors = 0, reads = 0;
    second_cpu cpu1(mach, [&] {
      // READ_ONCE makes each pass reload `done`, so the loop sees the store made on CPU 0.
      while (!READ_ONCE(done)) {
        for (int id : stable) {
          if (idr_find(&m, id) != ptr_of(id)) errors++;
          reads++;
        }
        if (idr_find(&m, 5) != nullptr) errors++;
        cpu_relax();
      }
    });
    std::mt19937 rng(seed);
    for (int round = 0; round < 40; round++) {
      // In odd rounds the top id, which needs six layers; in even rounds 1<<(12..29), which needs
      // three to five. Each round grows the tree and then shrinks it back.
      int far = round % 2 ? 0x7fffffff : 1 << (12 + rng() % 18);
      ASSERT_EQ(idr_alloc(&m, ptr_of(1), far, 0, GFP_KERNEL), far);
      int near = idr_alloc(&m, ptr_of(2), 8, 60, GFP_KERNEL);
      idr_remove(&m, far);
      idr_remove(&m, near);
      // Lets CPU 1 run its lookups between rounds.
      host::yield();
    }
    WRITE_ONCE(done, true);
    cpu1.join();
    // The seed is printed so a failing interleaving can be replayed.
    EXPECT_EQ(errors, 0) << host::seed_line(seed);
    EXPECT_GT(reads, 0);
    idr_destroy(&m);
    drain();
  }
}

}  // namespace
