// The I/O vector iterator over user, kernel, page and pipe memory: walks
// from tables (with a user fault in the middle and the exact bytes
// copied), import limits and errors, advance and restore on random segment
// lists against a model, checksummed copies against the RFC 1071 model,
// page pinning, and the pipe algorithms.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "mm/mm_machine.h"

#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/page_placeholder.h>
#include <varnu/pipe_placeholder.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>
#include <varnu/vmalloc.h>

#include "arch/mips/lib/copy_model.h"

namespace {

using namespace varnu;

constexpr u32 UBASE = 0x10000;  // 16 mapped user pages from here
constexpr u32 UPAGES = 16;

void __user *uptr(u32 a) { return reinterpret_cast<void __user *>(static_cast<uintptr_t>(a)); }
u32 uaddr(const void __user *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, 0);
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((k * 31 + seed * 7) & 0xff);
  return s;
}

// Page descriptors and the page allocator over a block of the arena; when
// the test ends every page it took must be back.
struct booted_pages {
  mmtest::memory mem{12, {{0, 16u << 20}}};
  unsigned long free_at_start = settle();
  unsigned long settle() {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) drain_pages(cpu);
    return mmtest::free_pages_exact_count(mem.normal());
  }
  ~booted_pages() { EXPECT_EQ(settle(), free_at_start) << "pages were not given back"; }
};

struct user_iter : testing::Test {
  booted_pages pages_;
  host::user_space us;
  void SetUp() override { us.map(UBASE, UPAGES * 4096); }
  std::string peek(u32 a, size_t n) {
    std::string s(n, 0);
    us.peek(a, s.data(), n);
    return s;
  }
};

// --- User segments: walks from a table -----------------------------------------

struct seg {
  u32 addr;
  u32 len;
};

struct user_walk_case {
  const char *what;
  std::vector<seg> segs;
  size_t count;
  size_t bytes;
  u32 unmapped;  // a page made inaccessible, or 0
  size_t want;   // bytes copied
  unsigned want_seg;  // index of the current segment afterwards
  size_t want_offset;
};

const user_walk_case user_walk_cases[] = {
    {"10 bytes into 4 + 8", {{UBASE, 4}, {UBASE + 100, 8}}, 12, 10, 0, 10, 1, 6},
    {"exactly 12 bytes into 4 + 8", {{UBASE, 4}, {UBASE + 100, 8}}, 12, 12, 0, 12, 2, 0},
    {"more than count", {{UBASE, 4}, {UBASE + 100, 8}}, 12, 50, 0, 12, 2, 0},
    {"a zero-length segment in the middle", {{UBASE, 4}, {UBASE + 50, 0}, {UBASE + 100, 8}}, 12, 6, 0, 6, 2, 2},
    {"fault in the second segment", {{UBASE, 4}, {UBASE + 5 * 4096, 8}}, 12, 12, UBASE + 5 * 4096, 4, 1, 0},
    {"fault in the middle of a segment",
     {{UBASE, 4}, {UBASE + 5 * 4096 - 10, 30}},
     34,
     34,
     UBASE + 5 * 4096,
     14,
     1,
     10},
    {"fault in the first segment", {{UBASE + 5 * 4096 - 3, 8}, {UBASE, 4}}, 12, 12, UBASE + 5 * 4096, 3, 0, 3},
    {"count below the segments", {{UBASE, 100}}, 40, 100, 0, 40, 0, 40},
    {"segments over several pages", {{UBASE + 4000, 5000}, {UBASE + 3 * 4096, 200}}, 5200, 5200, 0, 5200, 2, 0},
};

TEST_F(user_iter, CopyToAndFromUserTable) {
  host::user_thread_scope s(us);
  for (bool to_user : {true, false}) {
    for (const auto &c : user_walk_cases) {
      SCOPED_TRACE(testing::Message() << c.what << (to_user ? " (to user)" : " (from user)"));
      us.map(UBASE, UPAGES * 4096);  // fresh and zeroed
      if (c.unmapped) us.unmap(c.unmapped, 4096);
      std::vector<iovec> iov;
      for (const seg &sg : c.segs) iov.push_back({uptr(sg.addr), sg.len});
      iov_iter it;
      iov_iter_init(&it, to_user ? READ : WRITE, iov.data(), iov.size(), c.count);
      EXPECT_TRUE(iter_is_iovec(&it));
      std::string data = pattern(c.bytes + 1);
      std::string in(c.bytes + 1, 'Z');
      if (!to_user)
        for (const seg &sg : c.segs)
          for (u32 k = 0; k < sg.len; k++)
            if (us.mapped(sg.addr + k)) us.poke(sg.addr + k, "", 0);
      // Put known data in the user segments for the read direction.
      size_t pos = 0;
      if (!to_user)
        for (const seg &sg : c.segs) {
          for (u32 k = 0; k < sg.len && pos < c.bytes; k++, pos++)
            if (us.mapped(sg.addr + k)) us.poke(sg.addr + k, &data[pos], 1);
        }
      size_t got = to_user ? copy_to_iter(data.data(), c.bytes, &it) : copy_from_iter(in.data(), c.bytes, &it);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(it.count, c.count - c.want);
      EXPECT_EQ(it.iov - iov.data(), static_cast<ptrdiff_t>(c.want_seg));
      EXPECT_EQ(it.nr_segs, c.segs.size() - c.want_seg);
      EXPECT_EQ(it.iov_offset, c.want_offset);
      // The bytes themselves, in segment order.
      pos = 0;
      for (const seg &sg : c.segs) {
        for (u32 k = 0; k < sg.len && pos < got; k++, pos++) {
          if (to_user) {
            ASSERT_EQ(peek(sg.addr + k, 1)[0], data[pos]) << pos;
          } else {
            ASSERT_EQ(in[pos], data[pos]) << pos;
          }
        }
      }
      if (!to_user && c.unmapped && got < std::min(c.bytes, c.count))
        EXPECT_EQ(in[got], 0) << "a read fault zero-fills the rest of the piece";
    }
  }
}

TEST_F(user_iter, ZeroAndFullCopies) {
  host::user_thread_scope s(us);
  us.poke(UBASE, pattern(64).data(), 64);
  iovec iov[3] = {{uptr(UBASE), 10}, {uptr(UBASE + 20), 0}, {uptr(UBASE + 5 * 4096 - 4), 10}};
  us.unmap(UBASE + 5 * 4096, 4096);
  iov_iter it;
  iov_iter_init(&it, READ, iov, 3, 20);
  EXPECT_EQ(iov_iter_zero(100, &it), 14u);
  EXPECT_EQ(peek(UBASE, 10), std::string(10, 0));
  EXPECT_EQ(peek(UBASE + 10, 1), pattern(64).substr(10, 1));
  EXPECT_EQ(it.count, 6u);
  // copy_from_iter_full: all or nothing, and never past count.
  iov_iter_init(&it, WRITE, iov, 3, 20);
  char buf[32];
  EXPECT_FALSE(copy_from_iter_full(buf, 21, &it));
  EXPECT_EQ(it.count, 20u);
  EXPECT_FALSE(copy_from_iter_full(buf, 20, &it));  // faults: no advance
  EXPECT_EQ(it.count, 20u);
  EXPECT_EQ(it.iov, iov);
  EXPECT_TRUE(copy_from_iter_full(buf, 13, &it));
  EXPECT_EQ(it.count, 7u);
  EXPECT_EQ(it.iov, iov + 2);
  EXPECT_EQ(it.iov_offset, 3u);
  EXPECT_TRUE(copy_from_iter_full_nocache(buf, 1, &it));
  EXPECT_EQ(copy_from_iter_nocache(buf, 10, &it), 0u);  // the next byte faults
}

TEST_F(user_iter, AtomicCopyDoesNotServePageFaults) {
  // The page comes in only through the fault handler; with page faults
  // disabled it cannot, and the copy comes up short.
  us.unmap(UBASE + 4096, 4096);
  us.set_fault_handler([&](u32 a, bool) {
    if ((a & ~4095u) != UBASE + 4096) return false;
    us.map(UBASE + 4096, 4096);
    us.poke(UBASE + 4096, "late", 4);
    return true;
  });
  host::user_thread_scope s(us);
  us.poke(UBASE + 4092, "head", 4);
  iovec iov = {uptr(UBASE + 4092), 8};
  iov_iter it;
  iov_iter_init(&it, WRITE, &iov, 1, 8);
  page *pg = alloc_page(GFP_KERNEL);
  char *kaddr = static_cast<char *>(page_address(pg));
  EXPECT_EQ(iov_iter_copy_from_user_atomic(pg, &it, 100, 8), 4u);
  EXPECT_EQ(std::string(kaddr + 100, 4), "head");
  EXPECT_EQ(it.count, 8u);  // never advances
  EXPECT_FALSE(pagefault_disabled());
  EXPECT_EQ(copy_page_from_iter(pg, 200, 8, &it), 8u);  // faults served
  EXPECT_EQ(std::string(kaddr + 200, 8), "headlate");
  __free_page(pg);
}

TEST_F(user_iter, PageCopiesOverUserSegments) {
  host::user_thread_scope s(us);
  page *pg = alloc_page(GFP_KERNEL);
  char *kaddr = static_cast<char *>(page_address(pg));
  ::memcpy(kaddr, pattern(4096).data(), 4096);
  iovec iov[2] = {{uptr(UBASE + 10), 100}, {uptr(UBASE + 4 * 4096 - 50), 200}};
  us.unmap(UBASE + 4 * 4096, 4096);
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 300);
  EXPECT_EQ(copy_page_to_iter(pg, 1000, 300, &it), 150u);  // stops at the fault
  EXPECT_EQ(peek(UBASE + 10, 100), pattern(4096).substr(1000, 100));
  EXPECT_EQ(peek(UBASE + 4 * 4096 - 50, 50), pattern(4096).substr(1100, 50));
  __free_page(pg);
}

// --- Kernel and page segments ------------------------------------------------------

TEST(KvecIter, CopiesAndKindChecks) {
  char a[8], b[16];
  kvec kv[3] = {{a, 8}, {nullptr, 0}, {b, 16}};
  iov_iter it;
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 3, 24);
  std::string data = pattern(24);
  EXPECT_EQ(copy_to_iter(data.data(), 10, &it), 10u);
  EXPECT_EQ(it.kvec, kv + 2);
  EXPECT_EQ(it.iov_offset, 2u);
  EXPECT_EQ(it.nr_segs, 1u);
  EXPECT_EQ(copy_to_iter(data.data() + 10, 100, &it), 14u);
  EXPECT_EQ(std::string(a, 8) + std::string(b, 16), data);
  EXPECT_EQ(it.count, 0u);
  // Reading back.
  iov_iter_kvec(&it, ITER_KVEC | WRITE, kv, 3, 24);
  char out[24];
  EXPECT_EQ(copy_from_iter(out, 24, &it), 24u);
  EXPECT_EQ(std::string(out, 24), data);
  // A type without the kind bit is a bug.
  EXPECT_TRUE(host::catch_bug([&] { iov_iter_kvec(&it, READ, kv, 3, 24); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { iov_iter_bvec(&it, ITER_KVEC, nullptr, 0, 0); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { iov_iter_pipe(&it, ITER_PIPE | WRITE, nullptr, 0); }).has_value());
  // Getting pages of kernel segments is refused.
  page *pages[2];
  size_t start;
  iov_iter_kvec(&it, ITER_KVEC | READ, kv, 3, 24);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 24, 2, &start), -EFAULT);
  page **pp;
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &pp, 24, &start), -EFAULT);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 24), 0);
}

TEST(KvecIter, KernelAccessLimitMakesUserVectorsKernelOnes) {
  char buf[4];
  iovec iov = {buf, 4};
  iov_iter it;
  ASSERT_EQ(current_thread_info()->access_limit, KERNEL_ACCESS_LIMIT);
  iov_iter_init(&it, READ, &iov, 1, 4);
  EXPECT_EQ(iov_iter_type(&it), ITER_KVEC);
  EXPECT_EQ(copy_to_iter("abcd", 4, &it), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

struct bvec_fixture : testing::Test {
  booted_pages pages_;
  page *p[3];
  biovec bv[3];
  void SetUp() override {
    for (auto &x : p) x = alloc_page(GFP_KERNEL);
    bv[0] = {p[0], 100, 4000};
    bv[1] = {p[1], 0, 0};
    bv[2] = {p[2], 3000, 10};
  }
  void TearDown() override {
    for (auto &x : p) __free_page(x);
  }
  char *at(int k, unsigned off) { return static_cast<char *>(page_address(p[k])) + off; }
};

TEST_F(bvec_fixture, CopiesAdvanceAndPages) {
  iov_iter it;
  iov_iter_bvec(&it, ITER_BVEC | READ, bv, 3, 3100);
  std::string data = pattern(3100);
  EXPECT_EQ(copy_to_iter(data.data(), 150, &it), 150u);
  EXPECT_EQ(it.bvec, bv + 2);
  EXPECT_EQ(it.iov_offset, 50u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 2950u);
  EXPECT_EQ(copy_to_iter(data.data() + 150, 5000, &it), 2950u);
  EXPECT_EQ(std::string(at(0, 4000), 100), data.substr(0, 100));
  EXPECT_EQ(std::string(at(2, 10), 3000), data.substr(100));
  // Pages: the current page with a reference, the offset and the piece.
  iov_iter_bvec(&it, ITER_BVEC | WRITE, bv, 3, 3100);
  iov_iter_advance(&it, 40);
  page *pages[2];
  size_t start;
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 10000, 2, &start), 60);
  EXPECT_EQ(pages[0], p[0]);
  EXPECT_EQ(start, 4040u);
  EXPECT_EQ(page_count(p[0]), 2);
  put_page(p[0]);
  page **pp = nullptr;
  iov_iter_advance(&it, 60);
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &pp, 100, &start), 100);
  EXPECT_EQ(pp[0], p[2]);
  EXPECT_EQ(start, 10u);
  put_page(p[2]);
  kvfree(pp);
  // Alignment and pages: a biovec piece counts one page.
  iov_iter_bvec(&it, ITER_BVEC | WRITE, bv, 3, 3100);
  EXPECT_EQ(iov_iter_npages(&it, 10), 2);
  EXPECT_EQ(iov_iter_alignment(&it), 4000ul | 100 | 10 | 3000);
  // A count larger than the segments: advancing past the end warns once.
  iov_iter_bvec(&it, ITER_BVEC | WRITE, bv, 3, 3200);
  iov_iter_advance(&it, 3200);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("Attempted to advance past end of bvec iter\n"));
}

// --- Queries from the table of edge cases ----------------------------------------

TEST(IterQueries, AlignmentNpagesAndSingleSegment) {
  host::user_space us;
  host::user_thread_scope s(us);
  iovec two[2] = {{uptr(0x1000), 512}, {uptr(0x3000), 512}};
  iov_iter it;
  iov_iter_init(&it, WRITE, two, 2, 1024);
  EXPECT_EQ(iov_iter_alignment(&it), 0x3200ul);
  iov_iter_advance(&it, 1024);
  EXPECT_EQ(iov_iter_alignment(&it), 0ul);

  iovec straddle = {uptr(0x1fff), 2};
  iov_iter_init(&it, WRITE, &straddle, 1, 2);
  EXPECT_EQ(iov_iter_npages(&it, 10), 2);
  EXPECT_EQ(iov_iter_npages(&it, 1), 1);

  iovec big[3] = {{uptr(0x1000), 0x3000}, {uptr(0x8000), 10}, {uptr(0x9000), 1}};
  iov_iter_init(&it, WRITE, big, 3, 0x3000 + 11);
  EXPECT_EQ(iov_iter_npages(&it, 100), 5);
  EXPECT_EQ(iov_iter_npages(&it, 4), 4);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 0x3000u);

  iovec one = {uptr(0x1000), 100};
  iov_iter_init(&it, WRITE, &one, 1, 40);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 40u);
  iov_iter_init(&it, WRITE, big, 3, 0x100);
  EXPECT_EQ(iov_iter_single_seg_count(&it), 0x100u);
}

TEST(IterQueries, GapAlignmentReportsMisalignedJoints) {
  host::user_space us;
  host::user_thread_scope s(us);
  struct {
    std::vector<seg> segs;
    size_t skip;
    unsigned long want;
  } cases[] = {
      {{{0x1000, 0x800}}, 0, 0},                            // one piece: no joint
      {{{0x1000, 0x1000}, {0x5000, 0x1000}}, 0, 0x5000 | 0x2000},
      // Ends off a boundary although the total is aligned: the joint shows it.
      {{{0x1000, 0x800}, {0x5000, 0x800}}, 0, 0x1800 | 0x5000},
      {{{0x1000, 0x1000}, {0x5200, 0x100}}, 0, 0x2000 | 0x5200},
      {{{0x1000, 0x1000}, {0x4000, 0}, {0x5000, 0x1000}}, 0, 0x2000 | 0x5000},  // empty segments skipped
      {{{0x1000, 0x1000}, {0x5000, 0x1000}}, 0x10, 0x2000 | 0x5000},            // starts inside the first
  };
  for (const auto &c : cases) {
    std::vector<iovec> iov;
    size_t total = 0;
    for (const seg &sg : c.segs) {
      iov.push_back({uptr(sg.addr), sg.len});
      total += sg.len;
    }
    iov_iter it;
    iov_iter_init(&it, WRITE, iov.data(), iov.size(), total);
    iov_iter_advance(&it, c.skip);
    EXPECT_EQ(iov_iter_gap_alignment(&it), c.want) << std::hex << c.segs[0].addr;
    // Masked with a 4 KiB boundary: a gap exactly when a joint is unaligned.
    EXPECT_EQ((iov_iter_gap_alignment(&it) & 0xfff) != 0, (c.want & 0xfff) != 0);
  }
}

TEST_F(user_iter, FaultInReadable) {
  host::user_thread_scope s(us);
  us.unmap(UBASE + 6 * 4096, 4096);
  iovec iov[2] = {{uptr(UBASE + 100), 3 * 4096}, {uptr(UBASE + 6 * 4096 - 10), 20}};
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 2, 3 * 4096 + 20);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 3 * 4096), 0);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 3 * 4096 + 10), 0);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 3 * 4096 + 11), -EFAULT);  // the last byte's page
  // The first page of a range that ends a byte into the next page.
  iovec tail = {uptr(UBASE + 6 * 4096 - 1), 2};
  iov_iter_init(&it, WRITE, &tail, 1, 2);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 2), -EFAULT);
  iovec wrap = {uptr(0x7ffff000), 0x80000010u};
  iov_iter_init(&it, WRITE, &wrap, 1, 0x80000010u);
  EXPECT_EQ(iov_iter_fault_in_readable(&it, 0x80000010u), -EFAULT);
}

// --- Import --------------------------------------------------------------------------

TEST_F(user_iter, ImportIovecLimitsAndErrors) {
  host::user_thread_scope s(us);
  auto put_vector = [&](u32 at, const std::vector<iovec> &v) { us.poke(at, v.data(), v.size() * sizeof(iovec)); };
  const u32 vec = UBASE + 8 * 4096;
  std::vector<iovec> v(1025, iovec{uptr(UBASE), 10});
  put_vector(vec, v);
  iovec fast[UIO_FASTIOV];
  struct {
    unsigned nr;
    int want;
    bool allocated;
    size_t count;
  } cases[] = {{0, 0, false, 0}, {1, 0, false, 10}, {8, 0, false, 80}, {9, 0, true, 90}, {1024, 0, true, 10240},
               {1025, -EINVAL, false, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nr);
    iovec *iov = fast;
    iov_iter it;
    EXPECT_EQ(import_iovec(WRITE, static_cast<const iovec *>(uptr(vec)), c.nr, UIO_FASTIOV, &iov, &it), c.want);
    EXPECT_EQ(iov != nullptr, c.allocated);
    if (!c.want) {
      EXPECT_EQ(it.count, c.count);
      EXPECT_EQ(it.nr_segs, c.nr);
      EXPECT_EQ(it.iov, c.allocated ? iov : fast);
    }
    kfree(iov);
  }
  auto import = [&](const std::vector<iovec> &vv, iovec **iov, iov_iter *it) {
    put_vector(vec, vv);
    *iov = fast;
    return import_iovec(READ, static_cast<const iovec *>(uptr(vec)), vv.size(), UIO_FASTIOV, iov, it);
  };
  iovec *iov;
  iov_iter it;
  // A negative length, a segment in the kernel half, an unreadable vector.
  EXPECT_EQ(import({{uptr(UBASE), 10}, {uptr(UBASE), 0x80000000u}}, &iov, &it), -EINVAL);
  EXPECT_EQ(iov, nullptr);
  std::vector<iovec> kern(12, iovec{uptr(UBASE), 10});
  kern[11].iov_base = uptr(0x80001000u);
  EXPECT_EQ(import(kern, &iov, &it), -EFAULT);
  EXPECT_EQ(iov, nullptr);  // the allocated copy was freed
  iov = fast;
  EXPECT_EQ(import_iovec(READ, static_cast<const iovec *>(uptr(UBASE + 20 * 4096)), 2, UIO_FASTIOV, &iov, &it), -EFAULT);
  iov = fast;
  EXPECT_EQ(import_iovec(READ, static_cast<const iovec *>(uptr(0x80000000u)), 2, UIO_FASTIOV, &iov, &it), -EFAULT);
  host::fail_allocations(0, 1);
  EXPECT_EQ(import(std::vector<iovec>(9, iovec{uptr(UBASE), 1}), &iov, &it), -ENOMEM);
  EXPECT_EQ(iov, nullptr);
  // Lengths beyond the largest transfer are cut, not refused.
  ASSERT_EQ(import({{uptr(UBASE), 0x40000000}, {uptr(UBASE), 0x40000000}, {uptr(UBASE), 5}}, &iov, &it), 0);
  EXPECT_EQ(it.count, MAX_RW_COUNT);
  EXPECT_EQ(fast[1].iov_len, MAX_RW_COUNT - 0x40000000);
  EXPECT_EQ(fast[2].iov_len, 0u);
  // Single ranges: cut before the check.
  iovec one;
  EXPECT_EQ(import_single_range(READ, uptr(0x800), 0x90000000u, &one, &it), 0);  // refused uncut
  EXPECT_EQ(it.count, MAX_RW_COUNT);
  EXPECT_EQ(one.iov_len, MAX_RW_COUNT);
  EXPECT_EQ(import_single_range(READ, uptr(0x1000), 0x7FFFFFFF, &one, &it), -EFAULT);  // ends at 0x80000000
  EXPECT_EQ(import_single_range(READ, uptr(0x80000000u), 1, &one, &it), -EFAULT);
}

// --- Advance and restore on random segment lists -----------------------------------

// The iterator over random segments (zero-length ones included) is moved
// by random steps; after every step its state equals one advance by the
// sum, a copy taken earlier restores it exactly, and the next bytes read
// are the model's.
TEST(IterProperty, AdvanceComposesAndRestoresOnRandomSegments) {
  std::mt19937 rng(0x105);
  for (int round = 0; round < 300; round++) {
    std::vector<kvec> kv;
    std::string model;
    std::vector<std::string> bufs;
    int nsegs = 1 + rng() % 8;
    for (int k = 0; k < nsegs; k++) {
      size_t len = rng() % 4 == 0 ? 0 : rng() % 50;
      bufs.push_back(pattern(len, round * 16 + k));
    }
    for (auto &b : bufs) {
      kv.push_back({b.data(), b.size()});
      model += b;
    }
    size_t count = rng() % 3 == 0 && !model.empty() ? rng() % model.size() : model.size();
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, kv.data(), kv.size(), count);
    iov_iter start = it;
    size_t pos = 0;
    while (pos < count) {
      iov_iter before = it;
      size_t step = rng() % 20;
      iov_iter_advance(&it, step);
      size_t moved = std::min(step, count - pos);
      pos += moved;
      ASSERT_EQ(it.count, count - pos);
      // One advance from the start by the sum lands in the same place.
      iov_iter once = start;
      iov_iter_advance(&once, pos);
      ASSERT_EQ(once.kvec, it.kvec);
      ASSERT_EQ(once.iov_offset, it.iov_offset);
      ASSERT_EQ(once.nr_segs, it.nr_segs);
      // The bytes from here are the model's.
      iov_iter peek = it;
      char buf[16];
      size_t n = copy_from_iter(buf, sizeof buf, &peek);
      ASSERT_EQ(n, std::min(sizeof buf, count - pos));
      ASSERT_EQ(std::string(buf, n), model.substr(pos, n));
      // Restoring the copy taken before the step undoes it.
      iov_iter back = before;
      iov_iter_advance(&back, moved);
      ASSERT_EQ(back.kvec, it.kvec);
      ASSERT_EQ(back.iov_offset, it.iov_offset);
      if (rng() % 4 == 0) {
        it = before;
        pos -= moved;
      }
    }
  }
}

// The same property over user segments with a fault at a random place: a
// copy stops exactly at the first inaccessible byte of the model.
TEST_F(user_iter, RandomUserSegmentsStopAtTheFault) {
  host::user_thread_scope s(us);
  std::mt19937 rng(0x2105);
  for (int round = 0; round < 150; round++) {
    us.map(UBASE, UPAGES * 4096);
    std::vector<iovec> iov;
    std::vector<u32> addrs;  // user address of each model byte
    int nsegs = 1 + rng() % 6;
    for (int k = 0; k < nsegs; k++) {
      u32 len = rng() % 3 == 0 ? 0 : rng() % 3000;
      u32 a = UBASE + rng() % ((UPAGES - 1) * 4096 - 3000);
      iov.push_back({uptr(a), len});
      for (u32 b = 0; b < len; b++) addrs.push_back(a + b);
    }
    u32 hole = UBASE + (rng() % UPAGES) * 4096;
    bool punch = rng() % 2;
    if (punch) us.unmap(hole, 4096);
    size_t limit = addrs.size();
    for (size_t k = 0; k < addrs.size() && punch; k++)
      if ((addrs[k] & ~4095u) == hole) {
        limit = k;
        break;
      }
    iov_iter it;
    iov_iter_init(&it, READ, iov.data(), iov.size(), addrs.size());
    std::string data = pattern(addrs.size() + 1, round);
    size_t first = addrs.empty() ? 0 : rng() % (addrs.size() + 1);
    size_t got1 = copy_to_iter(data.data(), first, &it);
    ASSERT_EQ(got1, std::min(first, limit));
    if (got1 == first) {
      size_t got2 = copy_to_iter(data.data() + first, addrs.size(), &it);
      ASSERT_EQ(first + got2, limit);
    }
    ASSERT_EQ(it.count, addrs.size() - limit) << round;
    // Overlapping segments: the last byte copied to an address is the one
    // that stays.
    std::vector<long> last(UPAGES * 4096, -1);
    for (size_t k = 0; k < limit; k++) last[addrs[k] - UBASE] = static_cast<long>(k);
    for (u32 off = 0; off < UPAGES * 4096; off += 4096) {
      if (!us.mapped(UBASE + off)) continue;
      char page_bytes[4096];
      us.peek(UBASE + off, page_bytes, 4096);
      for (u32 b = 0; b < 4096; b++)
        if (last[off + b] >= 0) ASSERT_EQ(page_bytes[b], data[last[off + b]]) << "byte " << last[off + b];
    }
  }
}

// --- Checksummed copies -------------------------------------------------------------------

u16 rfc_fold(const std::string &s) {
  return static_cast<u16>(~copy_model::rfc1071_sum16(reinterpret_cast<const u8 *>(s.data()), s.size(), 0) & 0xffff);
}

TEST_F(user_iter, ChecksumCopiesMatchTheReference) {
  host::user_thread_scope s(us);
  std::string data = pattern(3001, 9);
  // Odd-length pieces put later pieces at odd offsets of the transfer.
  iovec iov[4] = {{uptr(UBASE + 1), 7}, {uptr(UBASE + 2000), 1000}, {uptr(UBASE + 3 * 4096 + 3), 0},
                  {uptr(UBASE + 4 * 4096 + 5), 1994}};
  size_t pos = 0;
  for (const auto &v : iov) {
    us.poke(uaddr(v.iov_base), data.data() + pos, v.iov_len);
    pos += v.iov_len;
  }
  iov_iter it;
  iov_iter_init(&it, WRITE, iov, 4, 3001);
  std::string out(3001, 0);
  u32 sum = 0;
  EXPECT_EQ(csum_and_copy_from_iter(out.data(), 3001, &sum, &it), 3001u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(csum_fold(sum), rfc_fold(data));
  // To user, from a kernel buffer.
  us.map(UBASE, UPAGES * 4096);
  iov_iter_init(&it, READ, iov, 4, 3001);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data.data(), 3001, &sum, &it), 3001u);
  EXPECT_EQ(csum_fold(sum), rfc_fold(data));
  EXPECT_EQ(peek(UBASE + 2000, 1000), data.substr(7, 1000));
  // A fault in a later piece: only the pieces before it are copied and summed.
  us.unmap(UBASE + 4 * 4096, 4096);
  iov_iter_init(&it, WRITE, iov, 4, 3001);
  sum = 0;
  EXPECT_EQ(csum_and_copy_from_iter(out.data(), 3001, &sum, &it), 1007u);
  EXPECT_EQ(csum_fold(sum), rfc_fold(data.substr(0, 1007)));
  iov_iter_init(&it, WRITE, iov, 4, 3001);
  sum = 5;
  EXPECT_FALSE(csum_and_copy_from_iter_full(out.data(), 3001, &sum, &it));
  EXPECT_EQ(sum, 5u);
  EXPECT_EQ(it.count, 3001u);
  EXPECT_TRUE(csum_and_copy_from_iter_full(out.data(), 1007, &sum, &it));
  EXPECT_EQ(it.count, 1994u);
  EXPECT_FALSE(csum_and_copy_from_iter_full(out.data(), 5000, &sum, &it));
  iov_iter_init(&it, READ, iov, 4, 3001);
  sum = 0;
  EXPECT_EQ(csum_and_copy_to_iter(data.data(), 3001, &sum, &it), 1007u);
  // Kernel segments.
  kvec kv[2] = {{data.data(), 3}, {data.data() + 3, 2998}};
  iov_iter_kvec(&it, ITER_KVEC | WRITE, kv, 2, 3001);
  sum = 0;
  EXPECT_EQ(csum_and_copy_from_iter(out.data(), 3001, &sum, &it), 3001u);
  EXPECT_EQ(csum_fold(sum), rfc_fold(data));
}

// --- Pinning user pages -----------------------------------------------------------------

TEST_F(user_iter, GetPagesPinsTheFirstPiece) {
  page *backing[3];
  for (int k = 0; k < 3; k++) {
    backing[k] = alloc_page(GFP_KERNEL);
    us.map_page(UBASE + (10 + k) * 4096, page_address(backing[k]));
  }
  host::user_thread_scope s(us);
  iovec iov[2] = {{uptr(UBASE), 0}, {uptr(UBASE + 10 * 4096 + 100), 2 * 4096 + 50}};
  iov_iter it;
  iov_iter_init(&it, READ, iov, 2, 2 * 4096 + 50);
  page *pages[3];
  size_t start;
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 3, &start), 2 * 4096 + 50);
  EXPECT_EQ(start, 100u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(pages[k], backing[k]);
    EXPECT_EQ(page_count(backing[k]), 2);
    put_page(pages[k]);
  }
  // At most the maximum pages.
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 2, &start), 2 * 4096 - 100);
  put_page(pages[0]);
  put_page(pages[1]);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 10, 3, &start), 10);
  put_page(pages[0]);
  // Allocating the array.
  page **pp;
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &pp, 5000, &start), 5000);
  EXPECT_EQ(pp[0], backing[0]);
  EXPECT_EQ(pp[1], backing[1]);
  put_page(pp[0]);
  put_page(pp[1]);
  kvfree(pp);
  // A read-only page cannot be pinned for writing into it; it can as a source.
  us.protect(UBASE + 10 * 4096, 4096, host::user_read);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 10, 1, &start), -EFAULT);
  iov_iter_init(&it, WRITE, iov, 2, 2 * 4096 + 50);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 10, 1, &start), 10);
  put_page(pages[0]);
  // Fewer pages than asked: the bytes of the pages pinned.
  us.unmap(UBASE + 11 * 4096, 4096);
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 3, &start), 4096 - 100);
  put_page(pages[0]);
  host::fail_allocations(0, 2);
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &pp, 5000, &start), -ENOMEM);
  host::stop_failing_allocations();
  us.unmap(UBASE + 10 * 4096, 3 * 4096);
  for (auto *b : backing) __free_page(b);
}

TEST_F(user_iter, DupIterCopiesTheRemainingSegments) {
  iovec iov[3] = {{uptr(UBASE), 4}, {uptr(UBASE + 8), 4}, {uptr(UBASE + 16), 4}};
  host::user_thread_scope s(us);
  iov_iter it, copy;
  iov_iter_init(&it, READ, iov, 3, 12);
  iov_iter_advance(&it, 5);
  const void *arr = dup_iter(&copy, &it, GFP_KERNEL);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(copy.iov, arr);
  EXPECT_EQ(copy.nr_segs, 2u);
  EXPECT_EQ(copy.iov_offset, 1u);
  EXPECT_EQ(copy.iov[1].iov_base, iov[2].iov_base);
  EXPECT_EQ(copy_to_iter("abcdefg", 7, &copy), 7u);
  EXPECT_EQ(peek(UBASE + 9, 3) + peek(UBASE + 16, 4), "abcdefg");
  kfree(arr);
  host::fail_allocations(0, 1);
  EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
}

// --- Pipes --------------------------------------------------------------------------------

struct pipe_fixture : testing::Test {
  booted_pages pages_;
  pipe_buffer bufs[8] = {};
  pipe_info pipe{};  // an empty ring of the 8 slots
  pipe_fixture() {
    pipe.buffers = 8;
    pipe.bufs = bufs;
  }
  void TearDown() override {
    while (pipe.nrbufs) {
      pipe_buf_release(&pipe, &bufs[pipe.curbuf]);
      pipe.curbuf = (pipe.curbuf + 1) & 7;
      pipe.nrbufs--;
    }
  }
  std::string slot(unsigned k) {
    return std::string(static_cast<char *>(page_address(bufs[k].page)) + bufs[k].offset, bufs[k].len);
  }
};

TEST_F(pipe_fixture, CopiesFillPagesAndContinue) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 100000);
  std::string data = pattern(9000);
  EXPECT_EQ(copy_to_iter(data.data(), 5000, &it), 5000u);
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(bufs[0].len, 4096u);
  EXPECT_EQ(bufs[1].len, 904u);
  EXPECT_EQ(bufs[0].ops, &default_pipe_buf_ops);
  EXPECT_EQ(it.idx, 1);
  EXPECT_EQ(it.iov_offset, 904u);
  EXPECT_EQ(copy_to_iter(data.data() + 5000, 100, &it), 100u);  // continues in the second slot
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(bufs[1].len, 1004u);
  EXPECT_EQ(iov_iter_zero(3092, &it), 3092u);  // to the end of the second page
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(iov_iter_zero(1, &it), 1u);
  EXPECT_EQ(pipe.nrbufs, 3u);
  EXPECT_EQ(slot(0) + slot(1).substr(0, 1004), data.substr(0, 5100));
  EXPECT_EQ(slot(1).substr(1004), std::string(3092, 0));
  EXPECT_EQ(it.count, 100000u - 5000 - 100 - 3093);
  // Reading out of a pipe iterator makes no sense.
  char b[4];
  EXPECT_EQ(copy_from_iter(b, 4, &it), 0u);
  EXPECT_FALSE(copy_from_iter_full(b, 4, &it));
  EXPECT_EQ(copy_page_from_iter(bufs[0].page, 0, 4, &it), 0u);
  u32 sum = 0;
  EXPECT_EQ(csum_and_copy_from_iter(b, 4, &sum, &it), 0u);
  EXPECT_EQ(csum_and_copy_to_iter(b, 4, &sum, &it), 0u);
  EXPECT_EQ(iov_iter_gap_alignment(&it), ~0ul);
  iov_iter copy;
  EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 7u);
  EXPECT_EQ(iov_iter_single_seg_count(&it), it.count);
  EXPECT_EQ(iov_iter_alignment(&it), it.count | 1);  // a partly filled page of ours
}

TEST_F(pipe_fixture, CopyStopsWhenThePipeIsFull) {
  pipe.curbuf = 5;  // the ring wraps
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 1u << 20);
  std::string data = pattern(40000);
  EXPECT_EQ(copy_to_iter(data.data(), 40000, &it), 8u * 4096);
  EXPECT_EQ(pipe.nrbufs, 8u);
  EXPECT_EQ(copy_to_iter(data.data(), 1, &it), 0u);
  EXPECT_EQ(slot(5) + slot(6), data.substr(0, 8192));
  // An iterator set up on a full pipe warns; its copies do nothing.
  iov_iter full;
  iov_iter_pipe(&full, ITER_PIPE, &pipe, 100);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(copy_to_iter(data.data(), 10, &full), 0u);
  page *pg[1];
  size_t st;
  EXPECT_EQ(iov_iter_get_pages(&full, pg, 10, 1, &st), -EFAULT);
}

TEST_F(pipe_fixture, PagesByReferenceMerge) {
  page *pg = alloc_page(GFP_KERNEL);
  ::memcpy(page_address(pg), pattern(4096).data(), 4096);
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 10000);
  EXPECT_EQ(copy_page_to_iter(pg, 100, 200, &it), 200u);
  EXPECT_EQ(copy_page_to_iter(pg, 300, 50, &it), 50u);  // contiguous: one slot
  EXPECT_EQ(pipe.nrbufs, 1u);
  EXPECT_EQ(bufs[0].len, 250u);
  EXPECT_EQ(bufs[0].offset, 100u);
  EXPECT_EQ(bufs[0].ops, &page_cache_pipe_buf_ops);
  EXPECT_EQ(page_count(pg), 2);
  EXPECT_EQ(copy_page_to_iter(pg, 0, 10, &it), 10u);  // not contiguous: a new slot
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(page_count(pg), 3);
  // A data copy after a referenced page goes to a page of its own.
  EXPECT_EQ(copy_to_iter("xyz", 3, &it), 3u);
  EXPECT_EQ(pipe.nrbufs, 3u);
  EXPECT_EQ(slot(2), "xyz");
  EXPECT_EQ(slot(0), pattern(4096).substr(100, 250));
  EXPECT_EQ(it.count, 10000u - 263);
  TearDown();
  EXPECT_EQ(page_count(pg), 1);
  __free_page(pg);
}

TEST_F(pipe_fixture, GetPagesThenAdvanceKeepsWhatWasFilled) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 100000);
  EXPECT_EQ(copy_to_iter("abc", 3, &it), 3u);
  page *pages[4];
  size_t start;
  // Room from the current page's free part on: 3 pages at most.
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 100000, 3, &start), 3 * 4096 - 3);
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(pipe.nrbufs, 3u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(pages[k], bufs[k].page);
    put_page(pages[k]);
  }
  // The device filled 5000 bytes: advance keeps them and releases the rest.
  iov_iter_advance(&it, 5000);
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(bufs[0].len, 4096u);
  EXPECT_EQ(bufs[1].len, 5003u - 4096);
  EXPECT_EQ(it.idx, 1);
  EXPECT_EQ(it.iov_offset, 907u);
  EXPECT_EQ(it.count, 100000u - 5003);
  EXPECT_EQ(iov_iter_npages(&it, 100), 7);
  // Allocating form.
  page **pp;
  EXPECT_EQ(iov_iter_get_pages_alloc(&it, &pp, 5000, &start), 5000);
  EXPECT_EQ(start, 907u);
  EXPECT_EQ(pp[0], bufs[1].page);
  EXPECT_EQ(pp[1], bufs[2].page);
  put_page(pp[0]);
  put_page(pp[1]);
  kvfree(pp);
  // Going back to the start and advancing by nothing drops it all.
  it.idx = 0;
  it.iov_offset = 0;
  iov_iter_advance(&it, 0);
  EXPECT_EQ(pipe.nrbufs, 0u);
}

TEST_F(pipe_fixture, CorruptedPositionIsCaught) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 100);
  EXPECT_EQ(copy_to_iter("abc", 3, &it), 3u);
  host::printk_clear();
  it.iov_offset = 2;  // not where the slot's data ends
  EXPECT_EQ(copy_to_iter("d", 1, &it), 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("idx = 0, offset = 2\n"));
  EXPECT_TRUE(host::printk_contains("curbuf = 0, nrbufs = 1, buffers = 8\n"));
  page *pages[1];
  size_t start;
  EXPECT_EQ(iov_iter_get_pages(&it, pages, 10, 1, &start), -EFAULT);
  EXPECT_EQ(iov_iter_npages(&it, 4), 0);
  host::take_warnings();
  it.iov_offset = 3;
  it.idx = 1;  // not the last occupied slot
  EXPECT_EQ(copy_page_to_iter(bufs[0].page, 0, 1, &it), 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  host::printk_clear();
}

TEST_F(pipe_fixture, AllocationFailureMakesCopiesShort) {
  iov_iter it;
  iov_iter_pipe(&it, ITER_PIPE, &pipe, 100000);
  std::string data = pattern(10000);
  EXPECT_EQ(copy_to_iter(data.data(), 3, &it), 3u);
  // With every free page taken, a copy only fills the rest of the current
  // page, and then nothing more.
  std::vector<page *> taken;
  while (page *p = alloc_page(GFP_USER | __GFP_NOWARN)) taken.push_back(p);
  EXPECT_EQ(copy_to_iter(data.data() + 3, 10000, &it), 4093u);
  EXPECT_EQ(pipe.nrbufs, 1u);
  EXPECT_EQ(copy_to_iter(data.data(), 10, &it), 0u);
  EXPECT_EQ(pipe.nrbufs, 1u);
  for (page *p : taken) __free_page(p);
  host::printk_clear();  // the allocator's failure reports
  EXPECT_EQ(copy_to_iter(data.data() + 4096, 10, &it), 10u);
  EXPECT_EQ(pipe.nrbufs, 2u);
  EXPECT_EQ(slot(0), data.substr(0, 4096));
  EXPECT_EQ(slot(1), data.substr(4096, 10));
}

}  // namespace
