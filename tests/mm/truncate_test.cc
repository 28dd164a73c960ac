// Truncation and invalidation over a page-cache file: partial pages are
// zeroed and kept, later pages and shadow entries go, a page locked
// during the first pass goes in the second; invalidation leaves dirty,
// locked, mapped and busy pages, and the forced form reports the pages
// it cannot remove.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "mm/pagecache_fixture.h"

#include <varnu/pagecache_placeholders.h>

// Last: the scheduler's internal header declares names the fixture uses.
#include "kernel/sched/sched_harness.h"

namespace {

using namespace varnu;
using test::PageCacheFile;
using varnu::test::ktask;
using varnu::test::MS;
using varnu::test::sched_harness;

[[maybe_unused]] testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new test::pagecache_radix_env);

using Truncate = PageCacheFile;
using offsets_t = std::vector<unsigned long>;

// The bytes of a cached page as a string of fill values.
std::string bytes(page *p, unsigned from, unsigned to) {
  return std::string(static_cast<const char *>(page_address(p)) + from, to - from);
}

TEST_F(Truncate, PartialPagesAreZeroedAndLaterPagesGo) {
  struct c {
    const char *what;
    loff_t first, last;  // inclusive, -1 = to the end
    offsets_t left;
    unsigned zero_page;  // the page with zeroed bytes
    unsigned zero_from, zero_to;
  };
  for (const c &k : {
           c{"to the middle of page 1", 4096 + 100, -1, {0, 1}, 1, 100, 4096},
           c{"a hole of bytes 100..200 in page 0", 100, 200, {0, 1, 2, 3}, 0, 100, 201},
           c{"pages 1 and 2 whole, page 3 from its start", 4096, 3 * 4096 + 9, {0, 3}, 3, 0, 10},
           c{"from a page boundary", 2 * 4096, -1, {0, 1}, 0, 0, 0},
       }) {
    SCOPED_TRACE(k.what);
    page *p[4];
    for (unsigned i = 0; i < 4; i++) p[i] = cached(i, 0x5A);
    truncate_inode_pages_range(&m, k.first, k.last);
    EXPECT_EQ(offsets(), k.left);
    EXPECT_EQ(m.nrpages, k.left.size());
    page *z = p[k.zero_page];
    std::string want(4096, '\x5A');
    want.replace(k.zero_from, k.zero_to - k.zero_from, k.zero_to - k.zero_from, '\0');
    EXPECT_TRUE(bytes(z, 0, 4096) == want);
    truncate_inode_pages(&m, 0);
  }
}

TEST_F(Truncate, ShadowEntriesGoAndFinalTruncationMarksTheMapping) {
  store_shadow(3, shadow_entry(1));
  store_shadow(700, shadow_entry(2));
  cached(5);
  truncate_inode_pages(&m, 4 * 4096);
  EXPECT_EQ(m.nrexceptional, 1u) << "the shadow below the size stays";
  EXPECT_EQ(m.nrpages, 0u);
  truncate_inode_pages_final(&m);
  EXPECT_TRUE(mapping_exiting(&m));
  EXPECT_EQ(m.nrexceptional, 0u);
}

TEST_F(Truncate, APageLockedDuringTheFirstPassGoesInTheSecond) {
  page *p = cached(2);
  cached(3);
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = true, .stoppers = false});
  bool truncated = false;
  ASSERT_TRUE(trylock_page(p));
  ktask *t = h.spawn("truncate", [&] {
    truncate_inode_pages(&m, 0);
    truncated = true;
  });
  ASSERT_TRUE(h.run_until([&] { return t->t.state == TASK_UNINTERRUPTIBLE; }, 10 * MS))
      << "waits in the second pass for the locked page";
  EXPECT_FALSE(truncated);
  EXPECT_EQ(offsets(), offsets_t{2}) << "the unlocked page went in the first pass";
  unlock_page(p);
  ASSERT_TRUE(h.run_until([&] { return t->finished; }, 10 * MS));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(m.nrpages, 0u);
}

TEST_F(Truncate, InvalidationLeavesWhatIsInUse) {
  page *p[6];
  for (unsigned i = 0; i < 6; i++) p[i] = cached(i);
  SetPageDirty(p[1]);
  ASSERT_TRUE(trylock_page(p[2]));
  atomic_set(&p[3]->_mapcount, 0);  // mapped once
  get_page(p[4]);                   // somebody else's reference
  SetPageWriteback(p[5]);
  store_shadow(9, shadow_entry(3));
  EXPECT_EQ(invalidate_mapping_pages(&m, 0, ~0UL), 1u) << "only page 0";
  EXPECT_EQ(offsets(), (offsets_t{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.nrexceptional, 0u);
  put_page(p[4]);
  atomic_set(&p[3]->_mapcount, -1);
  unlock_page(p[2]);
  ClearPageWriteback(p[5]);
  lru_add_drain();  // the deactivation vector's references
  EXPECT_EQ(invalidate_mapping_pages(&m, 2, 5), 4u);
  EXPECT_EQ(offsets(), offsets_t{1});
  ClearPageDirty(p[1]);
}

TEST_F(Truncate, ForcedInvalidationLaundersOrReportsBusy) {
  page *clean = cached(0);
  page *dirty = cached(1);
  (void)clean;
  SetPageDirty(dirty);
  // No launder operation: the dirty page stays, -EBUSY; the rest goes.
  EXPECT_EQ(invalidate_inode_pages2(&m), -EBUSY);
  EXPECT_EQ(offsets(), offsets_t{1});
  // Laundering writes it out (here: cleans it), then it goes.
  aops.launder_page = [](page *pg) {
    PageCacheFile::self->calls.launder.push_back(pg->index);
    ClearPageDirty(pg);
    return 0;
  };
  EXPECT_EQ(invalidate_inode_pages2_range(&m, 0, 10), 0);
  EXPECT_EQ(calls.launder, offsets_t{1});
  EXPECT_EQ(m.nrpages, 0u);
  // A launder error is reported and the page stays.
  dirty = cached(4);
  SetPageDirty(dirty);
  aops.launder_page = [](page *) { return -EIO; };
  EXPECT_EQ(invalidate_inode_pages2_range(&m, 0, 10), -EIO);
  EXPECT_EQ(offsets(), offsets_t{4});
  ClearPageDirty(dirty);
}

TEST_F(Truncate, ErrorRemoveAndTheSizeHelpers) {
  page *p = cached(0);
  get_page(p);
  lock_page(p);
  host.i_mode = S_IFDIR | 0755;
  EXPECT_EQ(generic_error_remove_page(&m, p), -EIO);
  EXPECT_EQ(generic_error_remove_page(nullptr, p), -EINVAL);
  host.i_mode = S_IFREG | 0644;
  EXPECT_EQ(generic_error_remove_page(&m, p), 0);
  unlock_page(p);
  put_page(p);
  EXPECT_EQ(m.nrpages, 0u);

  // truncate_setsize: the size and the cache beyond it.
  for (unsigned i = 0; i < 3; i++) cached(i, 0x11);
  set_size(3 * 4096);
  truncate_setsize(&host, 5000);
  EXPECT_EQ(i_size_read(&host), 5000);
  EXPECT_EQ(offsets(), (offsets_t{0, 1}));
  page *one = find_get_page(&m, 1);
  EXPECT_TRUE(bytes(one, 904, 4096) == std::string(4096 - 904, '\0'));
  EXPECT_TRUE(bytes(one, 0, 904) == std::string(904, '\x11'));
  put_page(one);
  // A dirty page under truncation loses its dirty state with the page.
  page *z = find_get_page(&m, 0);
  SetPageDirty(z);
  put_page(z);
  truncate_pagecache_range(&host, 0, -1);
  EXPECT_EQ(m.nrpages, 0u);
  EXPECT_TRUE(host::take_warnings().empty()) << "no dirty page left the cache";
}

}  // namespace
