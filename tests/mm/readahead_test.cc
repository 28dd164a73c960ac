// Readahead windows and the buffered read path over a page-cache file
// whose readpage fills pages: the window table (first reads, marker hits,
// random reads, context readahead, the end of the file), forced readahead
// in chunks, the random-access hint and congestion, and the read path's
// error rules and its once-per-page LRU promotion.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "mm/pagecache_fixture.h"

#undef O_NOATIME
#undef SEEK_SET
#undef SEEK_CUR
#undef SEEK_END
#undef SEEK_DATA
#undef SEEK_HOLE

#include <varnu/fcntl.h>
#include <varnu/read_write.h>
#include <varnu/uio.h>

namespace {

using namespace varnu;
using test::PageCacheFile;

[[maybe_unused]] testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new test::pagecache_radix_env);

using Readahead = PageCacheFile;
using offsets_t = std::vector<unsigned long>;

offsets_t range(unsigned long first, unsigned long last) {
  offsets_t v;
  for (unsigned long o = first; o <= last; o++) v.push_back(o);
  return v;
}

TEST_F(Readahead, WindowTable) {
  struct window {
    u32 start, size, async_size;
  };
  struct c {
    const char *what;
    unsigned long file_pages;
    unsigned long precached;  // pages 0..precached-1 cached before the call
    window before;
    loff_t prev_pos;
    bool marker;
    unsigned long offset, req;
    window after;
    unsigned long ret;
    offsets_t read;
    offsets_t marks;
  };
  const c cases[] = {
      {"one page at the start", 100, 0, {}, -1, false, 0, 1, {0, 4, 3}, 4, range(0, 3), {1}},
      {"16 pages at the start", 100, 0, {}, -1, false, 0, 16, {0, 32, 16}, 32, range(0, 31), {16}},
      {"the mark of the first window", 100, 4, {0, 4, 3}, 0, true, 1, 1, {4, 8, 8}, 8, range(4, 11), {4}},
      {"just after the window: it would hit its own mark, so the next one joins", 100, 4, {0, 4, 3}, 0, false, 4, 1,
       {4, 24, 16}, 24, range(4, 27), {12}},
      {"random single page: state untouched", 2000, 0, {7, 7, 7}, -1, false, 1000, 1, {7, 7, 7}, 1, {1000}, {}},
      {"sequential miss after the previous read", 100, 0, {}, 9 * 4096, false, 10, 1, {10, 4, 3}, 4, range(10, 13),
       {11}},
      {"context: a stream from the start of the file", 100, 8, {}, -1, false, 8, 1, {8, 17, 1}, 17, range(8, 24),
       {24}},
      {"never past the end of the file", 10, 0, {}, -1, false, 0, 16, {0, 32, 16}, 10, range(0, 9), {}},
      {"a marker far from every hole does nothing", 100, 60, {}, -1, true, 2, 1, {}, 0, {}, {}},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    set_size(static_cast<loff_t>(k.file_pages) * 4096);
    for (unsigned long o = 0; o < k.precached; o++) cached(o);
    calls = {};
    file_ra_state ra{k.before.start, k.before.size, k.before.async_size, 32, 0, k.prev_pos};
    EXPECT_EQ(ondemand_readahead(&m, &ra, &filp, k.marker, k.offset, k.req), k.ret);
    EXPECT_EQ(ra.start, k.after.start);
    EXPECT_EQ(ra.size, k.after.size);
    EXPECT_EQ(ra.async_size, k.after.async_size);
    EXPECT_EQ(calls.readpage, k.read) << "read one by one in increasing order";
    offsets_t marks;
    for (unsigned long o : marked())
      if (o >= k.precached) marks.push_back(o);
    EXPECT_EQ(marks, k.marks);
    truncate_inode_pages(&m, 0);
  }
}

TEST_F(Readahead, ForcedReadaheadInChunksAndTheSwitches) {
  set_size(4000 * 4096);
  aops.readpages = readpages_through_filler;
  // Readahead switched off for the file: nothing on a miss...
  filp.f_ra = {0, 0, 0, 0, 0, -1};
  page_cache_sync_readahead(&m, &filp.f_ra, &filp, 0, 8);
  EXPECT_EQ(m.nrpages, 0u);
  // ...but forced readahead still reads, capped by the device's I/O size.
  bdi.io_pages = 2048;
  EXPECT_EQ(force_page_cache_readahead(&m, &filp, 100, 1000), 0);
  EXPECT_EQ(calls.readpages, (std::vector<unsigned>{512, 488}));
  EXPECT_EQ(m.nrpages, 1000u);
  EXPECT_EQ(force_page_cache_readahead(&m, &filp, 3000, 5000), 0);
  EXPECT_EQ(m.nrpages, 1000u + 1000u) << "capped at io pages, then at the file's end";
  truncate_inode_pages(&m, 0);

  // The random-access hint reads exactly the request.
  bdi.io_pages = 0;
  calls = {};
  filp.f_ra.ra_pages = 32;
  filp.f_mode |= FMODE_RANDOM;
  page_cache_sync_readahead(&m, &filp.f_ra, &filp, 50, 3);
  EXPECT_EQ(offsets(), (offsets_t{50, 51, 52}));
  filp.f_mode &= ~FMODE_RANDOM;

  // Neither readpage nor readpages: refused.
  aops.readpage = nullptr;
  aops.readpages = nullptr;
  EXPECT_EQ(force_page_cache_readahead(&m, &filp, 0, 1), -EINVAL);
  aops.readpage = fill_page;
}

TEST_F(Readahead, MarkerHitsSkipWritebackAndCongestion) {
  set_size(100 * 4096);
  file_ra_state ra{0, 4, 3, 32, 0, -1};
  page *p = cached(1);
  SetPageReadahead(p);
  // Under writeback the bit is the reclaim mark: left alone.
  SetPageWriteback(p);
  page_cache_async_readahead(&m, &ra, &filp, p, 1, 1);
  EXPECT_TRUE(PageReadahead(p));
  ClearPageWriteback(p);
  // A read-congested device: the mark goes, nothing is read.
  bdi.wb_congested = 1u << 1;
  page_cache_async_readahead(&m, &ra, &filp, p, 1, 1);
  EXPECT_FALSE(PageReadahead(p));
  EXPECT_TRUE(calls.readpage.empty());
  bdi.wb_congested = 0;
  SetPageReadahead(p);
  page_cache_async_readahead(&m, &ra, &filp, p, 1, 1);
  EXPECT_EQ(calls.readpage, range(4, 11));
  EXPECT_EQ(ra.start, 4u);
}

// The read path: a kernel buffer as destination.
struct reader {
  std::string buf;
  kvec kv{};
  iov_iter it{};
  kiocb k{};
  reader(file *f, loff_t pos, size_t n) : buf(n, '\xEE') {
    kv = {buf.data(), n};
    iov_iter_kvec(&it, READ | ITER_KVEC, &kv, 1, n);
    k.ki_filp = f;
    k.ki_pos = pos;
  }
  ssize_t run() { return generic_file_read_iter(&k, &it); }
};

TEST_F(Readahead, ReadPathSequentialStreamAndEdges) {
  become_current();
  set_size(64 * 4096 + 100);
  filp.f_flags = O_NOATIME;
  filp.f_ra = {0, 0, 0, 32, 0, -1};
  // A sequential stream of single pages: windows of 4, 8 (async at the
  // mark), then 16 and 32, and every byte as readpage left it.
  std::vector<int> miss_pattern;
  for (unsigned long i = 0; i <= 64; i++) {
    reader r(&filp, static_cast<loff_t>(i) * 4096, 4096);
    size_t want = i == 64 ? 100 : 4096;
    ASSERT_EQ(r.run(), static_cast<ssize_t>(want)) << i;
    EXPECT_EQ(r.buf.substr(0, want), std::string(want, static_cast<char>(i & 0xFF))) << i;
    EXPECT_EQ(r.k.ki_pos, static_cast<loff_t>(i) * 4096 + static_cast<loff_t>(want));
  }
  EXPECT_EQ(calls.readpage, range(0, 64)) << "each page read once, in order";
  EXPECT_EQ(filp.f_ra.prev_pos, 64 * 4096 + 100);

  // Zero bytes, at the end, across the end.
  struct c {
    loff_t pos;
    size_t n;
    ssize_t ret;
  };
  for (const c &k : {c{0, 0, 0}, c{64 * 4096 + 100, 10, 0}, c{64 * 4096 + 50, 100, 50}, c{70 * 4096, 10, 0}}) {
    reader r(&filp, k.pos, k.n);
    EXPECT_EQ(r.run(), k.ret) << k.pos;
  }
}

TEST_F(Readahead, ReadErrorsAndPromotion) {
  become_current();
  set_size(10 * 4096);
  filp.f_flags = O_NOATIME;
  filp.f_ra = {0, 0, 0, 32, 0, -1};
  // A read that ends without the page uptodate: -EIO, readahead shrinks.
  aops.readpage = [](file *, page *p) {
    unlock_page(p);
    return 0;
  };
  reader bad(&filp, 0, 10);
  EXPECT_EQ(bad.run(), -EIO);
  EXPECT_EQ(filp.f_ra.ra_pages, 8u);
  truncate_inode_pages(&m, 0);
  // readpage's own error is returned as it is; the window stays.
  aops.readpage = [](file *, page *p) {
    unlock_page(p);
    return -ENOSPC;
  };
  filp.f_ra = {0, 0, 0, 0, 0, -1};
  reader err(&filp, 0, 10);
  EXPECT_EQ(err.run(), -ENOSPC);
  EXPECT_EQ(filp.f_ra.ra_pages, 0u);
  truncate_inode_pages(&m, 0);

  // Reads of 100 bytes at 0 and then 100 promote the page once; another
  // read at 0 promotes it again (onto the active list).
  aops.readpage = fill_page;
  page *p = cached(3);
  filp.f_ra.prev_pos = -1;
  reader a(&filp, 3 * 4096, 100);
  EXPECT_EQ(a.run(), 100);
  EXPECT_TRUE(PageReferenced(p));
  reader b(&filp, 3 * 4096 + 100, 100);
  EXPECT_EQ(b.run(), 100);
  lru_add_drain();
  EXPECT_FALSE(PageActive(p)) << "the read that went on where the last one stopped";
  reader c(&filp, 3 * 4096, 100);
  EXPECT_EQ(c.run(), 100);
  lru_add_drain();
  EXPECT_TRUE(PageActive(p));
}

TEST_F(Readahead, ReadCachePage) {
  set_size(10 * 4096);
  page *p = read_cache_page(&m, 2, fill_page, nullptr);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_TRUE(PageUptodate(p));
  EXPECT_EQ(static_cast<unsigned char *>(page_address(p))[100], 2);
  put_page(p);
  // Cached and uptodate: no second read.
  p = read_cache_page_gfp(&m, 2, GFP_KERNEL);
  EXPECT_EQ(calls.readpage, (offsets_t{2}));
  put_page(p);
  // A filler that leaves the page not uptodate, and one that fails.
  aops.readpage = [](file *, page *pg) {
    unlock_page(pg);
    return 0;
  };
  EXPECT_EQ(PTR_ERR(read_mapping_page(&m, 3, nullptr)), -EIO);
  aops.readpage = [](file *, page *pg) {
    unlock_page(pg);
    return -ENOMEM;
  };
  EXPECT_EQ(PTR_ERR(read_mapping_page(&m, 4, nullptr)), -ENOMEM);
  aops.readpage = fill_page;
}

}  // namespace
