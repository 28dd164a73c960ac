// Byte FIFOs: sizes, wrap-around at every offset against a model queue,
// free-running counters across 2^32, record headers (1 and 2 bytes,
// wrapping), user copies with faults, and the DMA scatterlist preparation.
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "mm/mm_machine.h"

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kfifo.h>
#include <varnu/page_placeholder.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;

struct fifo_guard {
  kfifo f{};
  ~fifo_guard() { __kfifo_free(&f); }
};

TEST(Kfifo, AllocSizes) {
  struct {
    unsigned size, esize;
    int ret;
    unsigned capacity;
  } cases[] = {
      {5, 1, 0, 8}, {8, 1, 0, 8}, {2, 1, 0, 2}, {1, 1, -EINVAL, 1}, {0, 1, -EINVAL, 1},
      {9, 4, 0, 16}, {1000, 2, 0, 1024}, {0x80000001u, 1, -ENOMEM, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    fifo_guard g;
    EXPECT_EQ(__kfifo_alloc(&g.f, c.size, c.esize, GFP_KERNEL), c.ret);
    EXPECT_EQ(kfifo_size(&g.f), c.capacity);
    EXPECT_EQ(g.f.data == nullptr, c.ret != 0);
    EXPECT_TRUE(kfifo_is_empty(&g.f));
  }
  fifo_guard g;
  host::fail_allocations(0, 1);
  EXPECT_EQ(__kfifo_alloc(&g.f, 16, 1, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(g.f.mask, 0u);
  EXPECT_EQ(g.f.data, nullptr);
  // Freeing leaves an empty FIFO without a buffer.
  ASSERT_EQ(__kfifo_alloc(&g.f, 16, 1, GFP_KERNEL), 0);
  __kfifo_in(&g.f, "abc", 3);
  __kfifo_free(&g.f);
  EXPECT_EQ(g.f.in, 0u);
  EXPECT_EQ(g.f.out, 0u);
  EXPECT_EQ(g.f.mask, 0u);
  EXPECT_EQ(g.f.data, nullptr);
}

TEST(Kfifo, InitNeverReachesBeyondTheBuffer) {
  struct {
    unsigned bytes, esize;
    int ret;
    unsigned capacity;
  } cases[] = {{16, 1, 0, 16}, {24, 1, 0, 16}, {31, 1, 0, 16}, {24, 4, 0, 4}, {7, 4, -EINVAL, 1},
               {1, 1, -EINVAL, 1}, {3, 1, 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<unsigned char> buf(c.bytes ? c.bytes : 1);
    kfifo f;
    EXPECT_EQ(__kfifo_init(&f, buf.data(), c.bytes, c.esize), c.ret);
    EXPECT_EQ(kfifo_size(&f), c.capacity);
    EXPECT_LE(kfifo_size(&f) * c.esize, c.bytes ? c.bytes : 1u);
  }
}

// In/out/peek against a model queue, starting at every offset of the ring
// and with every length, so that each copy wraps at each place it can.
TEST(Kfifo, WrapAroundAtEveryOffset) {
  for (unsigned esize : {1u, 3u}) {
    constexpr unsigned cap = 16;
    for (unsigned start = 0; start < cap; start++) {
      for (unsigned len = 0; len <= cap + 2; len++) {
        SCOPED_TRACE(testing::Message() << "esize " << esize << " start " << start << " len " << len);
        fifo_guard g;
        ASSERT_EQ(__kfifo_alloc(&g.f, cap, esize, GFP_KERNEL), 0);
        // Move both positions to `start`.
        std::vector<unsigned char> junk(cap * esize, 0xee);
        __kfifo_in(&g.f, junk.data(), start);
        __kfifo_out(&g.f, junk.data(), start);
        std::vector<unsigned char> in(len * esize + 1);
        for (size_t k = 0; k < in.size(); k++) in[k] = static_cast<unsigned char>(k * 7 + start);
        unsigned put = __kfifo_in(&g.f, in.data(), len);
        EXPECT_EQ(put, std::min(len, cap));
        EXPECT_EQ(kfifo_len(&g.f), put);
        EXPECT_EQ(kfifo_avail(&g.f), cap - put);
        EXPECT_EQ(kfifo_is_full(&g.f), put == cap);
        std::vector<unsigned char> peek(len * esize + esize, 0), out(len * esize + esize, 0);
        EXPECT_EQ(__kfifo_out_peek(&g.f, peek.data(), len + 1), put);
        EXPECT_EQ(kfifo_len(&g.f), put);
        EXPECT_EQ(__kfifo_out(&g.f, out.data(), len + 1), put);
        EXPECT_TRUE(kfifo_is_empty(&g.f));
        EXPECT_EQ(memcmp(out.data(), in.data(), put * esize), 0);
        EXPECT_EQ(memcmp(peek.data(), in.data(), put * esize), 0);
      }
    }
  }
}

TEST(Kfifo, PartialCopiesAndModel) {
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 8, 1, GFP_KERNEL), 0);
  __kfifo_in(&g.f, "abcde", 5);
  EXPECT_EQ(__kfifo_in(&g.f, "0123456789", 10), 3u);  // 3 free bytes
  std::mt19937 rng(17);
  std::deque<unsigned char> model;
  unsigned char b[8];
  EXPECT_EQ(__kfifo_out(&g.f, b, 8), 8u);
  EXPECT_EQ(memcmp(b, "abcde012", 8), 0);
  for (int step = 0; step < 5000; step++) {
    unsigned n = rng() % 10;
    unsigned char buf[10];
    if (rng() % 2) {
      for (unsigned k = 0; k < n; k++) buf[k] = static_cast<unsigned char>(rng());
      unsigned put = __kfifo_in(&g.f, buf, n);
      ASSERT_EQ(put, std::min<unsigned>(n, 8 - model.size()));
      model.insert(model.end(), buf, buf + put);
    } else {
      unsigned got = __kfifo_out(&g.f, buf, n);
      ASSERT_EQ(got, std::min<unsigned>(n, model.size()));
      for (unsigned k = 0; k < got; k++) {
        ASSERT_EQ(buf[k], model.front());
        model.pop_front();
      }
    }
  }
}

TEST(Kfifo, CountersWrapPast32Bits) {
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 8, 1, GFP_KERNEL), 0);
  g.f.in = g.f.out = 0xfffffffdu;  // 3 short of the wrap
  EXPECT_EQ(__kfifo_in(&g.f, "abcdef", 6), 6u);
  EXPECT_EQ(g.f.in, 3u);
  EXPECT_EQ(kfifo_len(&g.f), 6u);
  EXPECT_EQ(kfifo_avail(&g.f), 2u);
  char b[6];
  EXPECT_EQ(__kfifo_out(&g.f, b, 6), 6u);
  EXPECT_EQ(memcmp(b, "abcdef", 6), 0);
  EXPECT_TRUE(kfifo_is_empty(&g.f));
  // Single elements.
  u32 v = 0x11223344, w = 0;
  fifo_guard h;
  ASSERT_EQ(__kfifo_alloc(&h.f, 2, 4, GFP_KERNEL), 0);
  h.f.in = h.f.out = 0xffffffffu;
  EXPECT_EQ(kfifo_put(&h.f, &v), 1u);
  EXPECT_EQ(kfifo_put(&h.f, &v), 1u);
  EXPECT_EQ(kfifo_put(&h.f, &v), 0u);
  EXPECT_EQ(kfifo_get(&h.f, &w), 1u);
  EXPECT_EQ(w, v);
  kfifo_reset(&h.f);
  EXPECT_EQ(kfifo_get(&h.f, &w), 0u);
}

// --- Records ------------------------------------------------------------------

TEST(KfifoRecord, HeadersAndCuts) {
  for (size_t recsize : {1u, 2u}) {
    SCOPED_TRACE(recsize);
    fifo_guard g;
    ASSERT_EQ(__kfifo_alloc(&g.f, 1024, 1, GFP_KERNEL), 0);
    std::vector<unsigned char> big(300);
    for (size_t k = 0; k < big.size(); k++) big[k] = static_cast<unsigned char>(k);
    unsigned stored = __kfifo_in_r(&g.f, big.data(), 300, recsize);
    EXPECT_EQ(stored, recsize == 1 ? 255u : 300u);
    EXPECT_EQ(__kfifo_len_r(&g.f, recsize), stored);
    EXPECT_EQ(kfifo_len(&g.f), stored + recsize);
    const unsigned char *d = static_cast<unsigned char *>(g.f.data);
    EXPECT_EQ(d[0], stored & 0xff);
    if (recsize == 2) EXPECT_EQ(d[1], stored >> 8);
    // A destination that is too small: the record is still removed whole.
    EXPECT_EQ(__kfifo_in_r(&g.f, "0123456789", 10, recsize), 10u);
    __kfifo_skip_r(&g.f, recsize);
    unsigned char b[4];
    EXPECT_EQ(__kfifo_out_peek_r(&g.f, b, 4, recsize), 4u);
    EXPECT_EQ(kfifo_len(&g.f), 10 + recsize);
    EXPECT_EQ(__kfifo_out_r(&g.f, b, 4, recsize), 4u);
    EXPECT_EQ(memcmp(b, "0123", 4), 0);
    EXPECT_TRUE(kfifo_is_empty(&g.f));
    EXPECT_EQ(__kfifo_out_r(&g.f, b, 4, recsize), 0u);
    EXPECT_EQ(__kfifo_out_peek_r(&g.f, b, 4, recsize), 0u);
    // Skipping on an empty FIFO leaves it empty.
    __kfifo_skip_r(&g.f, recsize);
    EXPECT_TRUE(kfifo_is_empty(&g.f));
  }
  EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
  EXPECT_EQ(__kfifo_max_r(300, 2), 300u);
  EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
}

TEST(KfifoRecord, NoRoomStoresNothing) {
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 16, 1, GFP_KERNEL), 0);
  __kfifo_in(&g.f, "0123456", 7);  // 9 free
  // header + length - 1 free: nothing.
  EXPECT_EQ(__kfifo_in_r(&g.f, "abcdefghij", 9, 1), 0u);
  EXPECT_EQ(kfifo_len(&g.f), 7u);
  EXPECT_EQ(__kfifo_in_r(&g.f, "abcdefghij", 8, 1), 8u);
  EXPECT_TRUE(kfifo_is_full(&g.f));
}

// Records written with their header at every position of the ring, the
// 2-byte header wrapping when it starts at the last byte.
TEST(KfifoRecord, HeaderWrapsAtEveryPosition) {
  for (size_t recsize : {1u, 2u}) {
    for (unsigned start = 0; start < 16; start++) {
      SCOPED_TRACE(testing::Message() << "recsize " << recsize << " start " << start);
      fifo_guard g;
      ASSERT_EQ(__kfifo_alloc(&g.f, 16, 1, GFP_KERNEL), 0);
      g.f.in = g.f.out = start;
      EXPECT_EQ(__kfifo_in_r(&g.f, "hello", 5, recsize), 5u);
      const unsigned char *d = static_cast<unsigned char *>(g.f.data);
      EXPECT_EQ(d[start & 15], 5);
      if (recsize == 2) EXPECT_EQ(d[(start + 1) & 15], 0);  // at byte 0 when start is 15
      EXPECT_EQ(__kfifo_len_r(&g.f, recsize), 5u);
      char b[8] = {};
      EXPECT_EQ(__kfifo_out_r(&g.f, b, sizeof b, recsize), 5u);
      EXPECT_STREQ(b, "hello");
      EXPECT_TRUE(kfifo_is_empty(&g.f));
    }
  }
}

// --- User copies ----------------------------------------------------------------

struct user_fixture : testing::Test {
  host::user_space us;
  static constexpr u32 base = 0x10000;
  void SetUp() override { us.map(base, 2 * 4096); }
  void __user *uptr(u32 a) { return reinterpret_cast<void __user *>(static_cast<uintptr_t>(a)); }
};

TEST_F(user_fixture, PlainFromAndToUser) {
  host::user_thread_scope s(us);
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 16, 1, GFP_KERNEL), 0);
  g.f.in = g.f.out = 12;  // the copy wraps after 4 bytes
  us.poke(base, "ABCDEFGHIJ", 10);
  unsigned copied = 99;
  EXPECT_EQ(__kfifo_from_user(&g.f, uptr(base), 10, &copied), 0);
  EXPECT_EQ(copied, 10u);
  EXPECT_EQ(kfifo_len(&g.f), 10u);
  EXPECT_EQ(__kfifo_to_user(&g.f, uptr(base + 100), 6, &copied), 0);
  EXPECT_EQ(copied, 6u);
  char b[7] = {};
  us.peek(base + 100, b, 6);
  EXPECT_STREQ(b, "ABCDEF");
  EXPECT_EQ(kfifo_len(&g.f), 4u);
}

TEST_F(user_fixture, FaultsAdvanceOverWholeElementsCopied) {
  host::user_thread_scope s(us);
  // Elements of 4 bytes; the source's second page is gone: a copy that
  // starts 10 bytes before its end gets 2 whole elements and half of one.
  us.unmap(base + 4096, 4096);
  struct {
    unsigned start;  // ring position (elements)
    int ret;
    unsigned copied;
    unsigned in;
  } cases[] = {
      {0, -EFAULT, 8, 2},   // one part: 10 bytes copied, 2 whole elements
      {6, -EFAULT, 8, 2},   // first part of 2 elements then a fault in the second
      {5, -EFAULT, 8, 2},   // the fault lands in the first part
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    fifo_guard g;
    ASSERT_EQ(__kfifo_alloc(&g.f, 8, 4, GFP_KERNEL), 0);
    g.f.in = g.f.out = c.start;
    unsigned copied = 99;
    EXPECT_EQ(__kfifo_from_user(&g.f, uptr(base + 4096 - 10), 24, &copied), c.ret);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(g.f.in - c.start, c.in);
  }
  // To user: the destination faults after 6 bytes: one whole element.
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 8, 4, GFP_KERNEL), 0);
  u32 vals[4] = {1, 2, 3, 4};
  __kfifo_in(&g.f, vals, 4);
  unsigned copied = 99;
  EXPECT_EQ(__kfifo_to_user(&g.f, uptr(base + 4096 - 6), 16, &copied), -EFAULT);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(kfifo_len(&g.f), 3u);
  // A range the user may not name at all.
  EXPECT_EQ(__kfifo_to_user(&g.f, uptr(0x80000000u), 4, &copied), -EFAULT);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kfifo_len(&g.f), 3u);
}

TEST_F(user_fixture, RecordUserCopies) {
  host::user_thread_scope s(us);
  fifo_guard g;
  ASSERT_EQ(__kfifo_alloc(&g.f, 32, 1, GFP_KERNEL), 0);
  us.poke(base, "record", 6);
  unsigned copied = 99;
  EXPECT_EQ(__kfifo_from_user_r(&g.f, uptr(base), 6, &copied, 1), 0);
  EXPECT_EQ(copied, 6u);
  EXPECT_EQ(kfifo_len(&g.f), 7u);
  // Does not fit: nothing stored, no error.
  EXPECT_EQ(__kfifo_from_user_r(&g.f, uptr(base), 30, &copied, 1), 0);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kfifo_len(&g.f), 7u);
  // A fault stores nothing.
  EXPECT_EQ(__kfifo_from_user_r(&g.f, uptr(base + 2 * 4096 - 2), 4, &copied, 1), -EFAULT);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kfifo_len(&g.f), 7u);
  // To user: a fault keeps the record; then a good copy removes it.
  EXPECT_EQ(__kfifo_to_user_r(&g.f, uptr(base + 2 * 4096 - 2), 6, &copied, 1), -EFAULT);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kfifo_len(&g.f), 7u);
  EXPECT_EQ(__kfifo_to_user_r(&g.f, uptr(base + 64), 3, &copied, 1), 0);
  EXPECT_EQ(copied, 3u);
  EXPECT_TRUE(kfifo_is_empty(&g.f));  // the rest of the record is dropped
  char b[4] = {};
  us.peek(base + 64, b, 3);
  EXPECT_STREQ(b, "rec");
  EXPECT_EQ(__kfifo_to_user_r(&g.f, uptr(base + 64), 3, &copied, 1), 0);
  EXPECT_EQ(copied, 0u);
}

// --- DMA preparation ----------------------------------------------------------------

// The ring on a caller's buffer of arena pages, so that the entries can be
// checked against the pages' physical addresses.
struct dma_ring {
  mmtest::memory booted{12, {{0, 16u << 20}}};  // page descriptors for the arena
  void *mem;
  kfifo f;
  dma_ring(unsigned order, unsigned size) {
    mem = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, order));
    EXPECT_EQ(__kfifo_init(&f, mem, size, 1), 0);
    order_ = order;
  }
  ~dma_ring() { free_pages(reinterpret_cast<unsigned long>(mem), order_); }
  unsigned order_;
};

TEST(KfifoDma, EntriesDescribeTheRingAcrossItsEnd) {
  dma_ring r(2, 4 * 4096);  // 16 KiB ring in 4 physically contiguous pages
  scatterlist sg[4];
  sg_init_table(sg, 4);
  r.f.in = r.f.out = 4 * 4096 - 100;  // 100 bytes before the end
  EXPECT_EQ(__kfifo_dma_in_prepare(&r.f, sg, 4, 5000), 2u);
  EXPECT_EQ(sg_page(&sg[0]), virt_to_page(static_cast<char *>(r.mem) + 3 * 4096));
  EXPECT_EQ(sg[0].offset, 4096u - 100);
  EXPECT_EQ(sg[0].length, 100u);
  EXPECT_EQ(sg_page(&sg[1]), virt_to_page(r.mem));
  EXPECT_EQ(sg[1].offset, 0u);
  EXPECT_EQ(sg[1].length, 4900u);  // two contiguous pages in one entry
  kfifo_dma_in_finish(&r.f, 5000);
  EXPECT_EQ(kfifo_len(&r.f), 5000u);
  sg_init_table(sg, 4);
  EXPECT_EQ(__kfifo_dma_out_prepare(&r.f, sg, 1, 9000), 1u);  // one entry: the part before the end
  EXPECT_EQ(sg[0].length, 100u);
  sg_init_table(sg, 4);
  EXPECT_EQ(__kfifo_dma_out_prepare(&r.f, sg, 4, 9000), 2u);
  EXPECT_EQ(sg[0].length + sg[1].length, 5000u);
  kfifo_dma_out_finish(&r.f, 5000);
  EXPECT_TRUE(kfifo_is_empty(&r.f));
  // Nothing to describe.
  EXPECT_EQ(__kfifo_dma_out_prepare(&r.f, sg, 4, 10), 0u);
}

TEST(KfifoDma, ContiguousRunIsOneEntry) {
  // Kernel buffers are physically contiguous: a run over four pages from
  // an offset is one entry, and the list's unused entries stay untouched.
  dma_ring r(2, 4 * 4096);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  r.f.in = r.f.out = 10;
  EXPECT_EQ(__kfifo_dma_in_prepare(&r.f, sg, 2, 3 * 4096), 1u);
  EXPECT_EQ(sg[0].offset, 10u);
  EXPECT_EQ(sg[0].length, 3u * 4096);
  EXPECT_EQ(sg[1].length, 0u);
  EXPECT_TRUE(sg_is_last(&sg[1]));
}

TEST(KfifoDma, Records) {
  dma_ring r(0, 4096);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  r.f.in = r.f.out = 4090;
  // Header at 4090, record from 4091: 5 bytes then 295 from the start.
  EXPECT_EQ(__kfifo_dma_in_prepare_r(&r.f, sg, 2, 300, 1), 2u);
  EXPECT_EQ(sg[0].offset, 4091u);
  EXPECT_EQ(sg[0].length, 5u);
  EXPECT_EQ(sg[1].offset, 0u);
  EXPECT_EQ(sg[1].length, 250u);  // cut to 255 in all
  __kfifo_dma_in_finish_r(&r.f, 300, 1);
  EXPECT_EQ(kfifo_len(&r.f), 256u);
  EXPECT_EQ(__kfifo_len_r(&r.f, 1), 255u);
  sg_init_table(sg, 2);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&r.f, sg, 2, 300, 1), 2u);
  EXPECT_EQ(__kfifo_dma_out_prepare_r(&r.f, sg, 2, 256 + 1, 2), 0u);  // more than is there
  __kfifo_dma_out_finish_r(&r.f, 1);
  EXPECT_TRUE(kfifo_is_empty(&r.f));
  // Too big for the free room.
  EXPECT_EQ(__kfifo_dma_in_prepare_r(&r.f, sg, 2, 4096, 2), 0u);
  // Zero entries is a failed internal check.
  EXPECT_TRUE(host::catch_bug([&] { __kfifo_dma_in_prepare_r(&r.f, sg, 0, 10, 1); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { __kfifo_dma_out_prepare_r(&r.f, sg, 0, 10, 1); }).has_value());
}

}  // namespace
