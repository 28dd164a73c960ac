// Scatterlists: walking (with chain links), table allocation and its
// limits, tables from page arrays, the mapping iterator, the copy helpers,
// the pools and the no-op DMA operations.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/page_placeholder.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

namespace {

using namespace varnu;

TEST(Scatterlist, WalkingAndCounting) {
  scatterlist a[3], b[2];
  sg_init_table(a, 3);
  sg_init_table(b, 2);
  EXPECT_TRUE(sg_is_last(&a[2]));
  EXPECT_FALSE(sg_is_last(&a[1]));
  EXPECT_EQ(sg_next(&a[0]), &a[1]);
  EXPECT_EQ(sg_next(&a[2]), nullptr);
  EXPECT_EQ(sg_nents(a), 3);
  EXPECT_EQ(sg_nents(&a[2]), 1);
  EXPECT_EQ(sg_nents(nullptr), 0);
  EXPECT_EQ(sg_last(a, 3), &a[2]);
  a[0].length = 100;
  a[1].length = 200;
  a[2].length = 50;
  struct {
    u64 len;
    int want;
  } lens[] = {{0, 0}, {1, 1}, {100, 1}, {300, 2}, {301, 3}, {350, 3}, {351, -EINVAL}};
  for (const auto &c : lens) EXPECT_EQ(sg_nents_for_len(a, c.len), c.want) << c.len;
  EXPECT_EQ(sg_nents_for_len(nullptr, 5), -EINVAL);
  // A chain link in the last slot of an array leads to the next array.
  sg_unmark_end(&a[2]);
  a[2].page_link = reinterpret_cast<unsigned long>(b) | SG_CHAIN;
  EXPECT_EQ(sg_next(&a[1]), &b[0]);
  EXPECT_EQ(sg_nents(a), 4);
  EXPECT_EQ(sg_last(a, 4), &b[1]);
  // A page address with a mark bit cannot be stored.
  EXPECT_TRUE(host::catch_bug([&] { sg_assign_page(&b[0], reinterpret_cast<page *>(0x1001)); }).has_value());
}

TEST(Scatterlist, InitOneDescribesAKernelBuffer) {
  // The host port's default memory map gives kmalloc memory descriptors.
  char *buf = static_cast<char *>(kmalloc(100, GFP_KERNEL));
  scatterlist sg;
  sg_init_one(&sg, buf + 3, 90);
  EXPECT_TRUE(sg_is_last(&sg));
  EXPECT_EQ(sg_page(&sg), virt_to_page(buf));
  EXPECT_EQ(sg.offset, offset_in_page(buf + 3));
  EXPECT_EQ(sg.length, 90u);
  EXPECT_EQ(sg_virt(&sg), buf + 3);
  kfree(buf);
}

TEST(Scatterlist, AllocTableLimits) {
  struct {
    unsigned n;
    int ret;
    unsigned long pages, objects;  // what the table holds while allocated
  } cases[] = {{1, 0, 0, 1}, {8, 0, 0, 1}, {255, 0, 0, 1}, {256, 0, 1, 0}, {0, -EINVAL, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    auto before = host::alloc_outstanding();
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, c.n, GFP_KERNEL), c.ret);
    auto during = host::alloc_outstanding();
    EXPECT_EQ(during.pages - before.pages, c.pages);
    EXPECT_EQ(during.objects - before.objects, c.objects);
    if (!c.ret) {
      EXPECT_EQ(t.nents, c.n);
      EXPECT_EQ(t.orig_nents, c.n);
      EXPECT_EQ(sg_nents(t.sgl), static_cast<int>(c.n));
      for (unsigned i = 0; i < c.n; i++) EXPECT_EQ(t.sgl[i].length, 0u);
    } else {
      EXPECT_EQ(t.sgl, nullptr);
    }
    sg_free_table(&t);
    EXPECT_EQ(t.sgl, nullptr);
    EXPECT_EQ(host::alloc_outstanding(), before);
  }
  // Beyond one page of entries: refused (never chained), warned once.
  sg_table t;
  EXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(sg_alloc_table(&t, 1000, GFP_KERNEL), -EINVAL);
  EXPECT_TRUE(host::take_warnings().empty());
  sg_free_table(&t);
  host::fail_allocations(0, 1);
  EXPECT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(t.sgl, nullptr);
  host::fail_allocations(0, 1);
  EXPECT_EQ(sg_alloc_table(&t, 16, GFP_KERNEL), -ENOMEM);
}

TEST(Scatterlist, TableFromPagesMergesRuns) {
  mmtest::memory mem(12, {{0, 16u << 20}});
  struct {
    std::vector<unsigned long> pfns;
    unsigned offset;
    unsigned long size;
    std::vector<std::pair<unsigned long, unsigned>> want;  // (first pfn, length)
  } cases[] = {
      {{5, 6, 7, 9}, 100, 3 * 4096, {{5, 3 * 4096 - 100}, {9, 100}}},
      {{5, 6, 7, 9}, 0, 4 * 4096, {{5, 3 * 4096}, {9, 4096}}},
      {{9, 5, 6, 7}, 10, 4 * 4096 - 10, {{9, 4096 - 10}, {5, 3 * 4096}}},
      {{7, 6, 5}, 0, 3 * 4096, {{7, 4096}, {6, 4096}, {5, 4096}}},
      {{20}, 4000, 96, {{20, 96}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "pfns from " << c.pfns[0] << " offset " << c.offset);
    std::vector<page *> pages;
    for (auto pfn : c.pfns) pages.push_back(pfn_to_page(pfn));
    sg_table t;
    ASSERT_EQ(sg_alloc_table_from_pages(&t, pages.data(), pages.size(), c.offset, c.size, GFP_KERNEL), 0);
    ASSERT_EQ(t.orig_nents, c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(page_to_pfn(sg_page(&t.sgl[i])), c.want[i].first) << i;
      EXPECT_EQ(t.sgl[i].length, c.want[i].second) << i;
      EXPECT_EQ(t.sgl[i].offset, i ? 0u : c.offset) << i;
    }
    sg_free_table(&t);
  }
  // 257 runs of single pages cannot be described without chaining.
  std::vector<page *> scattered;
  for (unsigned long k = 0; k < 257; k++) scattered.push_back(pfn_to_page(10 + 2 * k));
  sg_table t;
  EXPECT_EQ(sg_alloc_table_from_pages(&t, scattered.data(), 257, 0, 257 * 4096, GFP_KERNEL), -EINVAL);
  host::take_warnings();
  EXPECT_EQ(sg_alloc_table_from_pages(&t, scattered.data(), 256, 0, 256 * 4096, GFP_KERNEL), 0);
  EXPECT_EQ(t.orig_nents, 256u);
  sg_free_table(&t);
  EXPECT_EQ(sg_alloc_table_from_pages(&t, scattered.data(), 0, 0, 0, GFP_KERNEL), -EINVAL);
}

// A list over pages from the allocator: entry 0 = 5000 bytes from offset
// 100 of a two-page block, entry 1 = 300 bytes at offset 4000 of another.
struct list_fixture : testing::Test {
  mmtest::memory mem{12, {{0, 16u << 20}}};
  page *p1 = nullptr, *p2 = nullptr;
  scatterlist sg[2];
  void SetUp() override {
    // Blocks of the port's page stand-in (the real page allocator is
    // linked too and would need its zones set up).
    p1 = virt_to_page(reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, 1)));
    p2 = virt_to_page(reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, 1)));
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], p1, 5000, 100);
    sg_set_page(&sg[1], p2, 300, 4000);
  }
  void TearDown() override {
    free_pages(reinterpret_cast<unsigned long>(page_address(p1)), 1);
    free_pages(reinterpret_cast<unsigned long>(page_address(p2)), 1);
  }
  char *addr(page *p, unsigned off) { return static_cast<char *>(page_address(p)) + off; }
};

TEST_F(list_fixture, MappingIteratorPieces) {
  sg_mapping_iter m;
  sg_miter_start(&m, sg, 2, SG_MITER_FROM_SG);
  std::vector<std::pair<char *, size_t>> got;
  while (sg_miter_next(&m)) {
    got.push_back({static_cast<char *>(m.addr), m.length});
    EXPECT_EQ(m.consumed, m.length);
  }
  sg_miter_stop(&m);
  std::vector<std::pair<char *, size_t>> want = {
      {addr(p1, 100), 3996}, {addr(p1, 4096), 1004}, {addr(p2, 4000), 96}, {addr(p2, 4096), 204}};
  EXPECT_EQ(got, want);
  // Flushes only for writes into the list.
  EXPECT_EQ(host::dcache_page_flushes_total(), 0u);
}

TEST_F(list_fixture, ConsumedLessStaysOnThePieceAndSkip) {
  sg_mapping_iter m;
  sg_miter_start(&m, sg, 2, SG_MITER_TO_SG | SG_MITER_ATOMIC);
  ASSERT_TRUE(sg_miter_next(&m));
  EXPECT_TRUE(pagefault_disabled());
  m.consumed = 1000;
  ASSERT_TRUE(sg_miter_next(&m));  // the rest of the same page
  EXPECT_EQ(m.addr, addr(p1, 1100));
  EXPECT_EQ(m.length, 2996u);
  sg_miter_stop(&m);
  EXPECT_FALSE(pagefault_disabled());
  EXPECT_EQ(host::dcache_page_flushes(page_address(p1)), 2u);
  // Skipping 4000 bytes lands 96 bytes into the second page of entry 0.
  sg_miter_start(&m, sg, 2, SG_MITER_FROM_SG);
  ASSERT_TRUE(sg_miter_skip(&m, 4000));
  ASSERT_TRUE(sg_miter_next(&m));
  EXPECT_EQ(m.addr, addr(p1, 4096 + 4));
  EXPECT_EQ(m.length, 1000u);
  EXPECT_FALSE(sg_miter_skip(&m, 100000));
  sg_miter_stop(&m);
  // No direction: a warning.
  sg_miter_start(&m, sg, 2, 0);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // Consuming more than was mapped: a warning.
  sg_miter_start(&m, sg, 2, SG_MITER_FROM_SG);
  ASSERT_TRUE(sg_miter_next(&m));
  m.consumed = m.length + 1;
  sg_miter_stop(&m);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

TEST_F(list_fixture, CopyHelpers) {
  std::string data(5300, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(sg_copy_from_buffer(sg, 2, data.data(), data.size()), 5300u);
  EXPECT_EQ(::memcmp(addr(p1, 100), data.data(), 5000), 0);
  EXPECT_EQ(::memcmp(addr(p2, 4000), data.data() + 5000, 300), 0);
  std::string back(5300, 0);
  EXPECT_EQ(sg_copy_to_buffer(sg, 2, back.data(), back.size()), 5300u);
  EXPECT_EQ(back, data);
  // A shorter buffer copies exactly its length.
  std::string part(1234, 0);
  EXPECT_EQ(sg_copy_to_buffer(sg, 2, part.data(), part.size()), 1234u);
  EXPECT_EQ(part, data.substr(0, 1234));
  // With a skip.
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, part.data(), 500, 4990), 310u);
  EXPECT_EQ(part.substr(0, 310), data.substr(4990, 310));
  EXPECT_EQ(sg_pcopy_from_buffer(sg, 2, "XYZ", 3, 4999), 3u);
  EXPECT_EQ(std::string(addr(p1, 5099), 1), "X");
  EXPECT_EQ(std::string(addr(p2, 4000), 2), "YZ");
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, part.data(), 10, 5300), 0u);  // nothing after the skip
  EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, part.data(), 10, 6000), 0u);  // the list is shorter
  EXPECT_FALSE(pagefault_disabled());
  EXPECT_GT(host::dcache_page_flushes_total(), 0u);
}

TEST(Scatterlist, SlabPagesAreNotFlushed) {
  mmtest::memory mem(12, {{0, 16u << 20}});
  char *buf = static_cast<char *>(kmalloc(64, GFP_KERNEL));
  // The slab allocator marks the pages it owns.
  __SetPageSlab(virt_to_page(buf));
  scatterlist sg;
  sg_init_one(&sg, buf, 64);
  EXPECT_EQ(sg_copy_from_buffer(&sg, 1, "hello", 5), 5u);
  EXPECT_EQ(::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(host::dcache_page_flushes_total(), 0u);
  __ClearPageSlab(virt_to_page(buf));
  kfree(buf);
}

// --- Pools -------------------------------------------------------------------------

struct pool_fixture : testing::Test {
  void SetUp() override { ASSERT_EQ(sg_pool_init(), 0); }
  void TearDown() override { sg_pool_exit(); }
};

TEST_F(pool_fixture, PoolChoiceAndFirstChunk) {
  struct {
    int n;
    size_t bytes;
  } cases[] = {{1, 128}, {8, 128}, {9, 256}, {16, 256}, {17, 512}, {33, 1024}, {65, 2048}, {128, 2048}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<size_t> sizes;
    host::set_alloc_hook([&](size_t s) {
      sizes.push_back(s);
      return true;
    });
    sg_table t;
    ASSERT_EQ(sg_alloc_table_chained(&t, c.n, nullptr), 0);
    host::set_alloc_hook(nullptr);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], c.bytes);
    EXPECT_EQ(t.orig_nents, static_cast<unsigned>(c.n));
    EXPECT_TRUE(sg_is_last(&t.sgl[c.n - 1]));
    sg_free_table_chained(&t, false);
  }
  // The caller's first array for up to 128 entries: no allocation.
  scatterlist first[128];
  sg_table t;
  auto before = host::alloc_outstanding();
  ASSERT_EQ(sg_alloc_table_chained(&t, 100, first), 0);
  EXPECT_EQ(t.sgl, first);
  EXPECT_EQ(t.nents, 100u);
  EXPECT_TRUE(sg_is_last(&first[99]));
  sg_free_table_chained(&t, true);
  EXPECT_EQ(host::alloc_outstanding(), before);
  // More than 128: refused.
  EXPECT_EQ(sg_alloc_table_chained(&t, 129, nullptr), -EINVAL);
  EXPECT_EQ(sg_alloc_table_chained(&t, 129, first), -EINVAL);
  host::take_warnings();
  EXPECT_TRUE(host::catch_bug([&] { sg_alloc_table_chained(&t, 0, nullptr); }).has_value());
}

TEST_F(pool_fixture, ReserveServesWhenMemoryIsShort) {
  sg_table t[3];
  host::fail_allocations(0, 100);
  EXPECT_EQ(sg_alloc_table_chained(&t[0], 20, nullptr), 0);
  EXPECT_EQ(sg_alloc_table_chained(&t[1], 32, nullptr), 0);
  EXPECT_EQ(sg_alloc_table_chained(&t[2], 17, nullptr), -ENOMEM);  // the reserve of two is gone
  EXPECT_EQ(t[2].sgl, nullptr);
  host::stop_failing_allocations();
  sg_free_table_chained(&t[0], false);  // refills the reserve
  host::fail_allocations(0, 100);
  EXPECT_EQ(sg_alloc_table_chained(&t[2], 17, nullptr), 0);
  host::stop_failing_allocations();
  sg_free_table_chained(&t[1], false);
  sg_free_table_chained(&t[2], false);
}

TEST(SgPool, InitFailureUndoesEverything) {
  // Each pool makes a cache, the pool record, its array and two reserve
  // objects; fail somewhere in the third pool.
  for (unsigned long after : {0ul, 1ul, 12ul, 14ul}) {
    SCOPED_TRACE(after);
    host::printk_clear();
    host::fail_allocations(after, 1);
    EXPECT_EQ(sg_pool_init(), -ENOMEM);
    host::stop_failing_allocations();
    std::string log = host::printk_raw();
    EXPECT_TRUE(log.find("SG_POOL: can't init sg slab sgpool-") != std::string::npos ||
                log.find("SG_POOL: can't init sg mempool sgpool-") != std::string::npos)
        << log;
  }
  ASSERT_EQ(sg_pool_init(), 0);
  sg_pool_exit();
}

// --- No-op DMA operations ------------------------------------------------------------

TEST(DmaNoop, PhysicalAddresses) {
  mmtest::memory mem(12, {{0, 16u << 20}});
  dma_addr_t handle = 0;
  void *p = dma_noop_ops.alloc(nullptr, 5000, &handle, GFP_KERNEL, 0);  // two pages
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(handle, page_to_phys(virt_to_page(p)));
  EXPECT_EQ(dma_noop_ops.map_page(nullptr, virt_to_page(p), 12, 100, DMA_TO_DEVICE, 0), handle + 12);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], static_cast<char *>(p) + 40, 100);
  sg_set_buf(&sg[1], static_cast<char *>(p) + 4096, 100);
  EXPECT_EQ(dma_noop_ops.map_sg(nullptr, sg, 2, DMA_FROM_DEVICE, 0), 2);
  EXPECT_EQ(sg[0].dma_address, handle + 40);
  EXPECT_EQ(sg[1].dma_address, handle + 4096);
  EXPECT_EQ(dma_noop_ops.mapping_error(nullptr, handle), 0);
  EXPECT_EQ(dma_noop_ops.dma_supported(nullptr, 0), 1);
  EXPECT_EQ(dma_noop_ops.unmap_page, nullptr);
  EXPECT_EQ(dma_noop_ops.sync_sg_for_cpu, nullptr);
  dma_noop_ops.free(nullptr, 5000, p, handle, 0);
  // An entry without a page is a bug.
  sg_init_table(sg, 1);
  EXPECT_TRUE(host::catch_bug([&] { dma_noop_ops.map_sg(nullptr, sg, 1, DMA_TO_DEVICE, 0); }).has_value());
}

}  // namespace
