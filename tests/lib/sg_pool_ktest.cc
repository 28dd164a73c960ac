// The scatterlist pools in the test image: the image's initcalls create
// the five pools, and tables of up to 128 entries come from them and go
// back (the storage drivers' path, which never chains).
#include "host/ktest.h"
#include "ktest/boot_initcalls.h"

#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {
namespace {

struct pool_case {
  unsigned int nents, pool_size;  // entries asked for, entries of the pool that serves them
};
constexpr pool_case pool_cases[] = {
    {1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}, {64, 64}, {65, 128}, {100, 128}, {128, 128},
};

KTEST_TABLE(SgPool, ChainedTablesFromThePools, pool_cases, c) {
  ktest_boot_initcalls();
  sg_table t;
  // Twice: what goes back to a pool comes out again.
  for (int round = 0; round < 2; round++) {
    KTEST_EXPECT_EQ(sg_alloc_table_chained(&t, static_cast<int>(c.nents), nullptr), 0);
    KTEST_EXPECT_TRUE(t.sgl != nullptr);
    if (!t.sgl) return;
    KTEST_EXPECT_EQ(t.nents, c.nents);
    KTEST_EXPECT_EQ(t.orig_nents, c.nents);
    // The array is as large as its pool's, and the table ends at nents.
    KTEST_EXPECT_GE(ksize(t.sgl), c.pool_size * sizeof(scatterlist));
    KTEST_EXPECT_TRUE(sg_is_last(&t.sgl[c.nents - 1]));
    static u8 data[4];
    for (unsigned int i = 0; i < c.nents; i++) sg_set_buf(&t.sgl[i], data, sizeof(data));
    KTEST_EXPECT_EQ(sg_nents(t.sgl), static_cast<int>(c.nents));
    sg_free_table_chained(&t, false);
  }
}

// Up to 128 entries the caller's own first chunk is used, nothing allocated.
KTEST(SgPool, FirstChunkIsUsedAsIs) {
  ktest_boot_initcalls();
  static scatterlist chunk[SG_CHUNK_SIZE];
  sg_table t;
  KTEST_EXPECT_EQ(sg_alloc_table_chained(&t, SG_CHUNK_SIZE, chunk), 0);
  KTEST_EXPECT_TRUE(t.sgl == chunk);
  KTEST_EXPECT_TRUE(sg_is_last(&chunk[SG_CHUNK_SIZE - 1]));
  sg_free_table_chained(&t, true);
}

}  // namespace
}  // namespace varnu
