// The DMA back end: which cache maintenance each operation asks for, on
// which addresses, the bus addresses it returns, the prefetch-buffer hooks
// and the coherent allocations.  The cache operations, the prefetch
// invalidate and the uncached window are the test's recorders here.
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "host/test.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

#include <mips/cacheflush.h>
#include <mips/dma-mapping.h>
#include <mips/page.h>
#include <mips/zzr_mappings.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/scatterlist.h>
#include <varnu/vmstat.h>

namespace varnu {

namespace {

// One call seen by a recorder: which operation, its address and its size. Equality compares all
// three fields, so comparing two vectors of op checks the calls, their order and their ranges in
// one assertion.
struct op {
  std::string what;
  unsigned long addr;
  unsigned long size;
  bool operator==(const op &o) const { return what == o.what && addr == o.addr && size == o.size; }
};
// Log shared by every recorder in call order: cache maintenance, prefetch-buffer drops and
// uncached unmaps. SetUp clears it, and so do the tests before each step they check.
std::vector<op> ops;

// Arguments zzr_map_coherent received, one entry per call. The coherent-allocation tests read
// these to check the size and flags the back end asked for.
struct map_call {
  u32 handle;
  void *cac;
  size_t size;
  gfp_t gfp;
};
std::vector<map_call> maps;
// When set, zzr_map_coherent records the call and then fails with -ENOMEM without handing out a
// window.
bool map_fails;
unsigned char window[3][8192];  // the "uncached" addresses handed out
void *window_cac[3];

// These recorders, reached through the three function pointers below, log each maintenance request
// as a named op with its address and size.
void rec_wback(unsigned long a, unsigned long s) { ops.push_back({"wback", a, s}); }
void rec_inv(unsigned long a, unsigned long s) { ops.push_back({"inv", a, s}); }
void rec_wback_inv(unsigned long a, unsigned long s) { ops.push_back({"wback_inv", a, s}); }

}  // namespace

void (*_dma_cache_wback)(unsigned long, unsigned long) = rec_wback;
void (*_dma_cache_inv)(unsigned long, unsigned long) = rec_inv;
void (*_dma_cache_wback_inv)(unsigned long, unsigned long) = rec_wback_inv;

// A prefetch drop is logged with zero address and size, so the tests check only whether and when
// it happened, not its range.
void zzr_inv_prefetch(unsigned long, unsigned long) { ops.push_back({"prefetch", 0, 0}); }

// Checks that *uncac was preset to the cached address, records the call, then hands out the first
// free window. The first mapping in a test therefore gets window[0], which the coherent-allocation
// test relies on.
int zzr_map_coherent(u32 handle, void *cac, size_t size, void **uncac, gfp_t gfp) {
  EXPECT_EQ(*uncac, cac);  // pre-set to the cached address
  maps.push_back({handle, cac, size, gfp});
  if (map_fails) return -ENOMEM;
  for (int i = 0; i < 3; i++) {
    if (!window_cac[i]) {
      window_cac[i] = cac;
      *uncac = window[i];
      return 0;
    }
  }
  return -ENOMEM;
}

// Finds the live window at this address, frees its slot, logs "unmap" with the cached address and
// returns that address. An address that matches no live window logs nothing and returns null.
void *zzr_unmap_coherent(void *uncac) {
  for (int i = 0; i < 3; i++) {
    if (uncac == window[i] && window_cac[i]) {
      void *cac = window_cac[i];
      window_cac[i] = nullptr;
      ops.push_back({"unmap", reinterpret_cast<unsigned long>(cac), 0});
      return cac;
    }
  }
  return nullptr;
}

namespace {

class DmaDefault : public ::testing::Test {
 protected:
  // Each test gets a fresh allocator, so free-page counts taken within one test are comparable.
  // The recorder state is reset here because it is global and would otherwise carry over between
  // tests.
  void SetUp() override {
    // The real page allocator over 8 MiB of the port's arena.
    mem = std::make_unique<mmtest::memory>(11, std::vector<mmtest::ram_range>{{0, 8u << 20}});
    ops.clear();
    maps.clear();
    map_fails = false;
    for (auto &c : window_cac) c = nullptr;
  }
  void TearDown() override { mem.reset(); }
  std::unique_ptr<mmtest::memory> mem;
};

// Kernel virtual address of a page as a number, the same form the recorders log in op::addr.
unsigned long kaddr(page *p) { return reinterpret_cast<unsigned long>(page_address(p)); }

TEST_F(DmaDefault, MapPageSyncsByDirectionAndReturnsThePhysicalAddress) {
  // Order 1 means two pages. The 100 bytes at offset 4000 end at 4100, past the 4096-byte first
  // page but still inside this allocation.
  page *p = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(p, nullptr);
  const struct {
    dma_data_direction dir;
    unsigned long attrs;
    const char *op;  // null: none
  } cases[] = {
      {DMA_TO_DEVICE, 0, "wback"},
      {DMA_FROM_DEVICE, 0, "inv"},
      {DMA_BIDIRECTIONAL, 0, "wback_inv"},
      {DMA_TO_DEVICE, DMA_ATTR_SKIP_CPU_SYNC, nullptr},
      {DMA_FROM_DEVICE, DMA_ATTR_SKIP_CPU_SYNC | DMA_ATTR_NON_CONSISTENT, nullptr},
  };
  // Each case maps the range. The mapping logs one op of 100 bytes at kernel address plus 4000 for
  // the case's direction, or logs nothing when DMA_ATTR_SKIP_CPU_SYNC is set. The returned bus
  // address is the physical address plus the offset.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "dir " << c.dir << " attrs " << c.attrs);
    ops.clear();
    // 100 bytes at offset 4000: the maintenance runs into the next page.
    EXPECT_EQ(mips_dma_map_page(nullptr, p, 4000, 100, c.dir, c.attrs), page_to_phys(p) + 4000);
    if (c.op) {
      EXPECT_EQ(ops, (std::vector<op>{{c.op, kaddr(p) + 4000, 100}}));
    } else {
      EXPECT_TRUE(ops.empty());
    }
    // Unmapping never touches the cache; the prefetch buffer goes unless
    // the data went to the device.
    ops.clear();
    // The last case shows that DMA_ATTR_SKIP_CPU_SYNC stops the cache operation but still lets the
    // from-device unmap drop the prefetch buffer.
    mips_dma_unmap_page(nullptr, page_to_phys(p) + 4000, 100, c.dir, c.attrs);
    if (c.dir == DMA_TO_DEVICE) {
      EXPECT_TRUE(ops.empty());
    } else {
      EXPECT_EQ(ops, (std::vector<op>{{"prefetch", 0, 0}}));
    }
  }
  __free_pages(p, 1);
}

// DMA_NONE must hit a BUG in both mips_dma_map_page and dma_cache_sync. A valid direction through
// dma_cache_sync logs one invalidate of exactly the given range.
TEST_F(DmaDefault, BadDirectionsAreBugs) {
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(host::catch_bug([&] { mips_dma_map_page(nullptr, p, 0, 16, DMA_NONE, 0); }));
  EXPECT_TRUE(host::catch_bug([&] { dma_cache_sync(nullptr, page_address(p), 16, DMA_NONE); }));
  ops.clear();
  dma_cache_sync(nullptr, page_address(p), 16, DMA_FROM_DEVICE);
  EXPECT_EQ(ops, (std::vector<op>{{"inv", kaddr(p), 16}}));
  __free_page(p);
}

TEST_F(DmaDefault, ScatterlistMapUnmapAndSyncForDevice) {
  page *p[3];
  scatterlist sg[3] = {};
  for (int i = 0; i < 3; i++) {
    p[i] = alloc_page(GFP_KERNEL);
    ASSERT_NE(p[i], nullptr);
    sg_assign_page(&sg[i], p[i]);
    // The offsets 0, 64 and 128 and the lengths 512, 513 and 514 differ per entry, so each logged
    // op can be tied to its entry.
    sg[i].offset = 64u * i;
    sg[i].length = 512u + i;
  }
  // A count of 0 or -1 comes back unchanged and causes no cache operation.
  EXPECT_EQ(mips_dma_map_sg(nullptr, sg, 0, DMA_FROM_DEVICE, 0), 0);
  EXPECT_EQ(mips_dma_map_sg(nullptr, sg, -1, DMA_FROM_DEVICE, 0), -1);
  EXPECT_TRUE(ops.empty());

  // Mapping three from-device entries logs one invalidate per entry at page address plus offset
  // for its length. It also sets each dma_address to physical address plus offset.
  EXPECT_EQ(mips_dma_map_sg(nullptr, sg, 3, DMA_FROM_DEVICE, 0), 3);
  std::vector<op> want;
  for (int i = 0; i < 3; i++) {
    want.push_back({"inv", kaddr(p[i]) + 64u * i, 512u + i});
    EXPECT_EQ(sg[i].dma_address, page_to_phys(p[i]) + 64u * i);
  }
  EXPECT_EQ(ops, want);

  // Unmapping a list invalidates what was received into, then drops the
  // prefetch buffer, entry by entry; a to-device list only unmaps.
  const struct {
    dma_data_direction dir;
    unsigned long attrs;
    const char *sync;
    bool prefetch;
  } unmaps[] = {
      {DMA_FROM_DEVICE, 0, "inv", true},
      {DMA_BIDIRECTIONAL, 0, "wback_inv", true},
      {DMA_TO_DEVICE, 0, nullptr, false},
      {DMA_FROM_DEVICE, DMA_ATTR_SKIP_CPU_SYNC, nullptr, true},
  };
  // For each entry the expected ops are its sync op, if any, followed by its prefetch drop. With
  // three entries and DMA_FROM_DEVICE that gives six ops alternating inv and prefetch.
  for (const auto &u : unmaps) {
    SCOPED_TRACE(testing::Message() << "dir " << u.dir << " attrs " << u.attrs);
    ops.clear();
    mips_dma_unmap_sg(nullptr, sg, 3, u.dir, u.attrs);
    want.clear();
    for (int i = 0; i < 3; i++) {
      if (u.sync) want.push_back({u.sync, kaddr(p[i]) + 64u * i, 512u + i});
      if (u.prefetch) want.push_back({"prefetch", 0, 0});
    }
    EXPECT_EQ(ops, want);
  }

  ops.clear();
  // Passing a count of 2 touches only the first two entries. For DMA_TO_DEVICE each gets a
  // write-back: 512 bytes at offset 0 and 513 bytes at offset 64.
  mips_dma_sync_sg_for_device(nullptr, sg, 2, DMA_TO_DEVICE);
  EXPECT_EQ(ops, (std::vector<op>{{"wback", kaddr(p[0]), 512}, {"wback", kaddr(p[1]) + 64, 513}}));
  ops.clear();
  // A bus address of physical plus 100 is turned back into kernel address plus 100.
  // DMA_BIDIRECTIONAL gives a single write-back-invalidate of the 50 bytes.
  mips_dma_sync_single_for_device(nullptr, static_cast<dma_addr_t>(page_to_phys(p[2]) + 100), 50,
                                  DMA_BIDIRECTIONAL);
  EXPECT_EQ(ops, (std::vector<op>{{"wback_inv", kaddr(p[2]) + 100, 50}}));
  for (page *q : p) __free_page(q);
}

TEST_F(DmaDefault, ForCpuSyncsDropThePrefetchBufferOnlyAfterSetup) {
  // zzr_setup_dma_ops changes the shared ops table, so its contents are saved here and restored at
  // the end, leaving the table as later tests expect.
  dma_map_ops saved = *mips_dma_map_ops;
  // Before setup both for-cpu hooks do nothing. After setup each hook logs one prefetch drop,
  // giving two ops, for every direction except DMA_TO_DEVICE.
  mips_dma_map_ops->sync_single_for_cpu(nullptr, 0, 64, DMA_FROM_DEVICE);
  mips_dma_map_ops->sync_sg_for_cpu(nullptr, nullptr, 0, DMA_FROM_DEVICE);
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(zzr_setup_dma_ops(), 0);
  for (dma_data_direction dir : {DMA_BIDIRECTIONAL, DMA_TO_DEVICE, DMA_FROM_DEVICE}) {
    SCOPED_TRACE(dir);
    ops.clear();
    mips_dma_map_ops->sync_single_for_cpu(nullptr, 0, 64, dir);
    mips_dma_map_ops->sync_sg_for_cpu(nullptr, nullptr, 0, dir);
    EXPECT_EQ(ops.size(), dir == DMA_TO_DEVICE ? 0u : 2u);
  }
  *mips_dma_map_ops = saved;
}

TEST_F(DmaDefault, SupportedMasksAndMappingErrors) {
  const struct {
    u64 mask;
    int ok;
  } cases[] = {{0xffffff, 1}, {0xfffffe, 0}, {0xffffffff, 1}, {~0ULL, 1}, {0, 0}};
  for (const auto &c : cases) EXPECT_EQ(mips_dma_supported(nullptr, c.mask), c.ok) << std::hex << c.mask;
  EXPECT_EQ(mips_dma_mapping_error(nullptr, 0), 0);
  // The default table's map_page is mips_dma_map_page, and the active table pointer still points
  // at the default table.
  EXPECT_EQ(mips_default_dma_map_ops.map_page, &mips_dma_map_page);
  EXPECT_EQ(mips_dma_map_ops, &mips_default_dma_map_ops);
}

TEST_F(DmaDefault, CoherentAllocationMapsWholePagesUncached) {
  const unsigned long free_before = global_page_state(NR_FREE_PAGES);
  dma_addr_t handle = 0;
  // 5000 bytes need two pages. The back end allocates order 1, maps the whole 8192 bytes uncached
  // and returns the window, not the cached address.
  void *buf = mips_dma_alloc_coherent(nullptr, 5000, &handle, GFP_KERNEL | __GFP_DMA, 0);
  ASSERT_EQ(buf, static_cast<void *>(window[0]));
  ASSERT_EQ(maps.size(), 1u);
  const map_call m = maps[0];
  // Order 1: 8 KiB mapped; the zone bits cleared and no-retry added.
  EXPECT_EQ(m.size, 8192u);
  // The request carried __GFP_DMA, but the expected flags keep only GFP_KERNEL with its low three
  // bits cleared, plus __GFP_NORETRY.
  EXPECT_EQ(m.gfp, (GFP_KERNEL & ~static_cast<gfp_t>(7)) | __GFP_NORETRY);
  EXPECT_EQ(handle, static_cast<dma_addr_t>(__pa(m.cac)));
  EXPECT_EQ(m.handle, handle);
  const unsigned char *cac = static_cast<const unsigned char *>(m.cac);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(cac[i], 0) << i;
  // The buffer is zeroed over the requested 5000 bytes. Then one write-back-invalidate of those
  // 5000 bytes (not 8192) runs at the cached address before the uncached view is returned.
  EXPECT_EQ(ops, (std::vector<op>{{"wback_inv", reinterpret_cast<unsigned long>(m.cac), 5000}}));

  ops.clear();
  mips_dma_free_coherent(nullptr, 5000, buf, handle, 0);
  // Freeing drops the prefetch buffer first, then unmaps the window. The free-page count returns
  // to its starting value, so both pages went back to the allocator.
  EXPECT_EQ(ops, (std::vector<op>{{"prefetch", 0, 0}, {"unmap", reinterpret_cast<unsigned long>(m.cac), 0}}));
  EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);
}

TEST_F(DmaDefault, FailedUncachedMappingFreesThePages) {
  const unsigned long free_before = global_page_state(NR_FREE_PAGES);
  map_fails = true;
  dma_addr_t handle = 0;
  // 100 bytes need one page, so the failed mapping was asked for 4096 bytes. The allocation
  // returns null and the page it took is given back.
  EXPECT_EQ(mips_dma_alloc_coherent(nullptr, 100, &handle, GFP_KERNEL, 0), nullptr);
  EXPECT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].size, 4096u);
  // Nothing leaks: every page is free again.
  EXPECT_EQ(global_page_state(NR_FREE_PAGES), free_before);
}

TEST_F(DmaDefault, NonConsistentAllocationIsCachedAndUnmapped) {
  dma_addr_t handle = 0;
  // DMA_ATTR_NON_CONSISTENT skips the uncached mapping and the cache flush. The returned buffer is
  // the cached address itself, its physical address is the handle, and all 4097 bytes are zeroed.
  void *buf = mips_dma_alloc_coherent(nullptr, 4097, &handle, GFP_KERNEL, DMA_ATTR_NON_CONSISTENT);
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(maps.empty());
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(handle, static_cast<dma_addr_t>(__pa(buf)));
  const unsigned char *b = static_cast<const unsigned char *>(buf);
  for (int i = 0; i < 4097; i++) ASSERT_EQ(b[i], 0) << i;
  // Freeing a non-consistent buffer only drops the prefetch buffer; there is no window to unmap.
  mips_dma_free_coherent(nullptr, 4097, buf, handle, DMA_ATTR_NON_CONSISTENT);
  EXPECT_EQ(ops, (std::vector<op>{{"prefetch", 0, 0}}));
}

}  // namespace
}  // namespace varnu
