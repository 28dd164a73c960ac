// The device-number map: buckets per major, the narrowest containing range
// wins, a probe that finds nothing retries only narrower ranges, and the
// default record covers every number but 0.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/kobj_map.h>

namespace varnu {
namespace {

DEFINE_MUTEX(map_lock);
kobject objs[8];
std::vector<std::string> calls;

kobject *base_probe(dev_t, int *, void *) {
  calls.push_back("base");
  return nullptr;
}

kobject *probe(dev_t, int *index, void *data) {
  int which = static_cast<int>(reinterpret_cast<intptr_t>(data));
  calls.push_back(std::to_string(which) + "@" + std::to_string(*index));
  return which < 0 ? nullptr : &objs[which];
}

void *tag(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

class KobjMap : public ::testing::Test {
 protected:
  struct kobj_map *map = nullptr;
  void SetUp() override {
    calls.clear();
    map = kobj_map_init(base_probe, &map_lock);
    ASSERT_NE(map, nullptr);
  }
  void TearDown() override { kobj_map_free(map); }
  kobject *lookup(dev_t dev, int *index = nullptr) {
    int i = -1;
    kobject *k = kobj_lookup(map, dev, &i);
    if (index) *index = i;
    return k;
  }
};

TEST_F(KobjMap, NarrowestRangeWins) {
  ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 1u << 20, nullptr, probe, nullptr, tag(1)), 0);  // whole major
  ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 16, nullptr, probe, nullptr, tag(2)), 0);        // minors 0-15
  ASSERT_EQ(kobj_map(map, MKDEV(5, 0), 1, nullptr, probe, nullptr, tag(3)), 0);
  ASSERT_EQ(kobj_map(map, MKDEV(260, 0), 1, nullptr, probe, nullptr, tag(4)), 0);  // bucket 5 too

  struct row {
    dev_t dev;
    kobject *want;
    int index;
  };
  const row rows[] = {
      {MKDEV(4, 3), &objs[2], 3},    {MKDEV(4, 20), &objs[1], 20}, {MKDEV(5, 0), &objs[3], 0},
      {MKDEV(260, 0), &objs[4], 0},  {MKDEV(5, 1), nullptr, -1},   {0, nullptr, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.dev);
    int index;
    EXPECT_EQ(lookup(r.dev, &index), r.want);
    if (r.want) EXPECT_EQ(index, r.index);
  }
  // Device number 0: no default record covers it, nothing is probed.
  calls.clear();
  lookup(0);
  EXPECT_TRUE(calls.empty());

  kobj_unmap(map, MKDEV(4, 0), 16);
  EXPECT_EQ(lookup(MKDEV(4, 3)), &objs[1]) << "the wide range takes over";
  kobj_unmap(map, MKDEV(4, 0), 1u << 20);
  kobj_unmap(map, MKDEV(5, 0), 1);
  kobj_unmap(map, MKDEV(260, 0), 1);
  calls.clear();
  EXPECT_EQ(lookup(MKDEV(4, 3)), nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"base"});
}

TEST_F(KobjMap, AFailedProbeRetriesOnlyNarrowerRanges) {
  // The whole-major probe answers nothing: the look-up ends at the default
  // record's wider range instead of calling it again.
  ASSERT_EQ(kobj_map(map, MKDEV(7, 0), 1u << 20, nullptr, probe, nullptr, tag(-1)), 0);
  EXPECT_EQ(lookup(MKDEV(7, 9)), nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"-1@9"});

  // A lock function that refuses skips its record but keeps the bound.
  calls.clear();
  ASSERT_EQ(kobj_map(map, MKDEV(7, 8), 2, nullptr, probe, [](dev_t, void *) { return -EBUSY; }, tag(5)), 0);
  EXPECT_EQ(lookup(MKDEV(7, 9)), nullptr);
  EXPECT_TRUE(calls.empty()) << "wider ranges are not tried after a narrower match";
  kobj_unmap(map, MKDEV(7, 8), 2);
  kobj_unmap(map, MKDEV(7, 0), 1u << 20);
}

TEST_F(KobjMap, ARangeSpanningMajorsSitsInEachBucket) {
  // Majors 10 to 12: three buckets, one allocation.
  ASSERT_EQ(kobj_map(map, MKDEV(10, 5), (2u << 20) + 10, nullptr, probe, nullptr, tag(6)), 0);
  for (unsigned major : {10u, 11u, 12u}) EXPECT_EQ(lookup(MKDEV(major, 6)), &objs[6]) << major;
  EXPECT_EQ(lookup(MKDEV(12, 15)), nullptr) << "past the end of the range";
  host::fail_allocations(0, 1);
  EXPECT_EQ(kobj_map(map, MKDEV(20, 0), 1, nullptr, probe, nullptr, tag(7)), -ENOMEM);
  kobj_unmap(map, MKDEV(10, 5), (2u << 20) + 10);
  EXPECT_EQ(lookup(MKDEV(11, 6)), nullptr);
}

}  // namespace
}  // namespace varnu
