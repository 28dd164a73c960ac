// The file-mapping side of the page cache: the fault handler (end of
// file, major faults with read-around, random and sequential areas, the
// miss counter), making a shared page writable, and the checks of the
// mmap operations.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "mm/pagecache_fixture.h"

#undef O_NOATIME

#include <varnu/fcntl.h>
#include <varnu/mm_struct.h>
#include <varnu/pagecache_placeholders.h>

namespace {

using namespace varnu;
using test::PageCacheFile;

[[maybe_unused]] testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new test::pagecache_radix_env);

using offsets_t = std::vector<unsigned long>;

struct FileFault : PageCacheFile {
  vm_area_struct area{};
  fault_request req{};
  void SetUp() override {
    PageCacheFile::SetUp();
    area.mapped_file = &filp;
    area.vm_flags = VM_READ | VM_MAYREAD;
    filp.f_ra = {0, 0, 0, 32, 0, -1};
    set_size(100 * 4096 - 10);
  }
  unsigned fault(unsigned long pgoff, unsigned flags = 0) {
    req = {};
    req.area = &area;
    req.pgoff = pgoff;
    req.flags = flags;
    req.gfp_mask = GFP_KERNEL;
    return filemap_fault(&area, &req);
  }
  void release() {
    unlock_page(req.page);
    put_page(req.page);
  }
};

TEST_F(FileFault, MissesReadAroundHitsReturnTheLockedPage) {
  EXPECT_EQ(fault(100), VM_FAULT_SIGBUS) << "beyond the end of the file (in whole pages)";
  EXPECT_EQ(fault(40), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  EXPECT_TRUE(PageLocked(req.page) && PageUptodate(req.page));
  EXPECT_EQ(req.page->index, 40u);
  release();
  // Read around: half the window before the fault, a quarter marked async.
  std::vector<unsigned long> around;
  for (unsigned long o = 24; o < 56; o++) around.push_back(o);
  EXPECT_EQ(calls.readpage, around);
  EXPECT_EQ(filp.f_ra.mmap_miss, 1u);
  EXPECT_EQ(fault(41), VM_FAULT_LOCKED) << "a hit";
  release();
  EXPECT_EQ(filp.f_ra.mmap_miss, 0u);

  // After more than 100 misses without hits, only the faulting page.
  calls = {};
  filp.f_ra.mmap_miss = 100;
  EXPECT_EQ(fault(80), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  release();
  EXPECT_EQ(calls.readpage, offsets_t{80});
  EXPECT_EQ(filp.f_ra.mmap_miss, 101u);
  filp.f_ra.mmap_miss = 1000;
  EXPECT_EQ(fault(81), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  release();
  EXPECT_EQ(filp.f_ra.mmap_miss, 1000u) << "capped";

  // A random-access area never reads ahead.
  calls = {};
  filp.f_ra.mmap_miss = 0;
  area.vm_flags |= VM_RAND_READ;
  EXPECT_EQ(fault(90), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  release();
  EXPECT_EQ(calls.readpage, offsets_t{90});
  EXPECT_EQ(filp.f_ra.mmap_miss, 0u);
}

TEST_F(FileFault, ReadErrorsAndShrinking) {
  // A page that stays not uptodate: bus error, readahead shrinks.
  aops.readpage = [](file *, page *p) {
    unlock_page(p);
    return 0;
  };
  area.vm_flags |= VM_RAND_READ;
  EXPECT_EQ(fault(5), VM_FAULT_SIGBUS);
  EXPECT_EQ(filp.f_ra.ra_pages, 8u);
  aops.readpage = [](file *, page *p) {
    unlock_page(p);
    return -ENOMEM;
  };
  EXPECT_EQ(fault(6), VM_FAULT_OOM);
  aops.readpage = fill_page;
}

TEST_F(FileFault, PageMkwriteAndTheMmapChecks) {
  host.i_flags |= S_NOCMTIME;
  for (auto &s : sb.s_writers.rw_sem) ASSERT_EQ(__percpu_init_rwsem(&s, "sb_writers", nullptr), 0);
  page *p = cached(3);
  req = {};
  req.area = &area;
  req.page = p;
  EXPECT_EQ(filemap_page_mkwrite(&area, &req), VM_FAULT_LOCKED);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_TRUE(PageDirty(p));
  unlock_page(p);
  // Truncated before it could be locked: no page.
  get_page(p);
  lock_page(p);
  ClearPageDirty(p);
  delete_from_page_cache(p);
  unlock_page(p);
  EXPECT_EQ(filemap_page_mkwrite(&area, &req), VM_FAULT_NOPAGE);
  EXPECT_FALSE(PageLocked(p));
  put_page(p);
  for (auto &s : sb.s_writers.rw_sem) percpu_free_rwsem(&s);

  struct c {
    unsigned long flags;
    int ret;
  };
  filp.f_flags = O_NOATIME;
  for (const c &k : {c{VM_SHARED | VM_MAYWRITE, -EINVAL}, c{VM_MAYWRITE | VM_WRITE, 0}, c{VM_SHARED, 0}}) {
    vm_area_struct a{};
    a.vm_flags = k.flags;
    EXPECT_EQ(generic_file_readonly_mmap(&filp, &a), k.ret) << k.flags;
    EXPECT_EQ(a.vm_ops != nullptr, k.ret == 0);
  }
  aops.readpage = nullptr;
  vm_area_struct a{};
  EXPECT_EQ(generic_file_mmap(&filp, &a), -ENOEXEC);
  aops.readpage = fill_page;
}

}  // namespace
