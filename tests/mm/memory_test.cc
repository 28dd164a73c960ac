// Page faults, pinning and remote access over a real address space: page
// tables in arena pages, areas linked into the address space's indexes,
// anonymous pages in the reverse map, file pages from a small fake file.
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm_machine.h"

#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/rmap.h>
#include <varnu/sched/mm.h>
#include <varnu/swap.h>

namespace varnu {
// SetUp points this at a zeroed page it allocates and sets the mask to 0, so the zero page that
// faults map is a page the tests can inspect.
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
namespace host {
// SetUp resets this to 0, and tests read its change to tell a copy-on-write copy (a change of 1)
// from a reuse of the same page (no change).
extern unsigned long user_page_copies;
}
}  // namespace varnu

using namespace varnu;

namespace {

// Page-aligned base; every area in these tests sits at a page offset from it.
constexpr unsigned long kA = 0x10000000;  // first area
// Short names for the rss_stat slots that rss() reads.
constexpr int ANON = MM_ANONPAGES, FILEP = MM_FILEPAGES;

// A file of a few pages whose contents are "file page N" on page N; the
// fault operation hands out its pages locked or not, or fails.
struct fake_file {
  address_space mapping{};
  file f{};
  std::vector<page *> pages;
  // An error bit makes file_fault return at once without handing out a page; VM_FAULT_LOCKED makes
  // it lock the page before returning it.
  unsigned int fault_result = 0;       // added to the fault's answer
  unsigned int mkwrite_result = 0;     // page_mkwrite's answer (0: accept, the page to be locked by the caller)
  // The callbacks bump faults and mkwrites; tests compare them to see which path a fault took.
  int faults = 0, mkwrites = 0, dirtied = 0;
  // One pair per file_map_pages call, the first and last page offsets exactly as the caller passed
  // them.
  std::vector<std::pair<unsigned long, unsigned long>> around;  // map_pages ranges
  address_space_operations aops{};
  // Builds n pages; for example fake_file(4) holds pages 0 to 3, and text(2) reads "file page 2".
  // Each page points back at this mapping with its index and is marked up to date, so the fault
  // path takes it as valid data. The dirty hook returns 1 only when it sets the flag, so dirtying
  // twice reports the second as nothing new.
  explicit fake_file(int n) {
    // Its pages are not in a page-cache tree: dirtying is the flag alone.
    aops.set_page_dirty = [](page *pg) { return test_and_set_bit(PG_dirty, &pg->flags) ? 0 : 1; };
    mapping.a_ops = &aops;
    f.f_mapping = &mapping;
    mapping.gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping.i_mmap = RB_ROOT_INIT;
    init_rwsem(&mapping.i_mmap_rwsem);
    for (int i = 0; i < n; i++) {
      page *pg = alloc_page(GFP_KERNEL);
      std::snprintf(static_cast<char *>(page_address(pg)), PAGE_SIZE, "file page %d", i);
      std::memset(static_cast<char *>(page_address(pg)) + 64, 0, PAGE_SIZE - 64);
      pg->mapping = &mapping;
      pg->index = static_cast<unsigned long>(i);
      SetPageUptodate(pg);
      pages.push_back(pg);
    }
  }
  // Reads page i as a C string; snprintf's terminator ends it well before the zeroed tail from
  // byte 64.
  std::string text(int i) const { return static_cast<const char *>(page_address(pages[i])); }
};
// The callbacks use no file context passed to them, so they reach the current fixture's file
// through this pointer, which SetUp resets for each fresh file.
fake_file *the_file;

// Checks run in order: a configured error wins, then an offset past the file gives SIGBUS, else
// the page is handed out with one extra reference. For example, an area with pgoff 1 at kA faulted
// at kA + 0x1008 asks for offset 2.
unsigned int file_fault(vm_area_struct *, fault_request *req) {
  the_file->faults++;
  if (the_file->fault_result & VM_FAULT_ERROR) return the_file->fault_result;
  if (req->pgoff >= the_file->pages.size()) return VM_FAULT_SIGBUS;
  req->page = the_file->pages[req->pgoff];
  // The fault path keeps this reference for the mapping or drops it after copying; FileFaults
  // checks refs + 1 or an unchanged count.
  get_page(req->page);
  if (the_file->fault_result & VM_FAULT_LOCKED) lock_page(req->page);
  return the_file->fault_result;
}
// Counts the call and checks that it came as a write mkwrite fault; the configured answer is
// returned unchanged.
unsigned int file_mkwrite(vm_area_struct *, fault_request *req) {
  the_file->mkwrites++;
  EXPECT_EQ(req->flags, FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE);
  return the_file->mkwrite_result;
}
// The page cache's map_pages as this file plays it: every page in range is
// cached and up to date, installed with alloc_set_pte.
void file_map_pages(fault_request *req, unsigned long first, unsigned long last) {
  // Recorded before anything is mapped, so a range that installs nothing still shows up.
  the_file->around.push_back({first, last});
  // Stops at last or at the file's end, whichever comes first.
  for (unsigned long i = first; i <= last && i < the_file->pages.size(); i++) {
    // On entry req->address and req->pte stand for page first. Because first then trails i, each
    // later pass moves them by one page: offsets 0 to 3 land at kA + 0x1000, 0x2000, 0x3000 and
    // 0x4000 in FaultAroundMapsTheCachedPagesOfTheTableAndArea.
    const unsigned long addr = req->address + ((i - first) << PAGE_SHIFT);
    // The table pointer is only moved when it is set.
    if (req->pte) req->pte += (addr - req->address) >> PAGE_SHIFT;
    req->address = addr;
    get_page(the_file->pages[i]);
    // A nonzero answer means the entry was not installed, so the reference taken just above goes
    // back.
    if (alloc_set_pte(req, nullptr, the_file->pages[i])) put_page(the_file->pages[i]);
    first = i;
  }
}
// Only mkwrite_ops has page_mkwrite, which makes area() start shared writable areas read-only;
// only around_ops takes part in fault-around.
const vm_operations_struct file_ops = {.fault = file_fault};
const vm_operations_struct around_ops = {.fault = file_fault, .map_pages = file_map_pages};
const vm_operations_struct mkwrite_ops = {.fault = file_fault, .page_mkwrite = file_mkwrite};

// Each test gets a fresh machine, address space, current task and file. Tests that loop over cases
// call TearDown then SetUp to start each case clean.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    // One RAM range from 0 to 16 MiB backs every page the tests allocate.
    mem = std::make_unique<mmtest::memory>(12, std::vector<mmtest::ram_range>{{0, 16u << 20}});
    anon_vma_init();
    setup_protection_map();
    // A zeroed, reserved page becomes the zero page before init_zero_pfn runs, so is_zero_pfn
    // recognises mappings of it.
    zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
    SetPageReserved(zero);
    empty_zero_page = reinterpret_cast<unsigned long>(page_address(zero));
    zero_page_mask = 0;
    init_zero_pfn();
    // Everything not set below, the rss counters and locked counts included, starts at zero.
    std::memset(static_cast<void *>(&mm), 0, sizeof mm);
    mm.area_tree = RB_ROOT_INIT;
    // The top-level table is one arena page, set up by pgd_init before any area is linked.
    mm.pgd = static_cast<pgd_t *>(page_address(alloc_page(GFP_KERNEL)));
    pgd_init(reinterpret_cast<unsigned long>(mm.pgd));
    spin_lock_init(&mm.page_table_lock);
    init_rwsem(&mm.mmap_sem);
    // One user and one reference, as for a live address space.
    atomic_set(&mm.mm_users, 1);
    atomic_set(&mm.mm_count, 1);
    // Cleared so tests can compare absolute values, such as the single copy in the forced-write
    // test.
    host::user_page_copies = 0;
    // A task of this address space runs.
    std::memset(static_cast<void *>(&task), 0, sizeof task);
    task.mm = &mm;
    task.stack = current_thread_info();
    saved_task = current_thread_info()->task;
    current_thread_info()->task = &task;
    // reset frees the old file, so the_file must be updated right after.
    file.reset(new fake_file(4));
    the_file = file.get();
  }
  void TearDown() override {
    // Anonymous chains are unlinked while the areas still exist, before the vector frees them.
    for (auto &v : areas) unlink_anon_vmas(v.get());
    areas.clear();
    anon_vma_reset_for_test();
    lru_add_drain();  // no page of this picture may stay in a per-CPU batch
    // The machine goes only after every area and batched page is released.
    mem.reset();
    current_thread_info()->task = saved_task;
  }

  // Builds an area, links it into mm with insert_vm_struct, and keeps it alive in areas until
  // TearDown. The protection is looked up in protection_map from the low flag bits; with
  // page_mkwrite the mask is 0x7 instead of 0xf.
  vm_area_struct *area(unsigned long start, unsigned long end, unsigned long flags,
                       const vm_operations_struct *ops = nullptr, unsigned long pgoff = 0) {
    areas.push_back(std::make_unique<vm_area_struct>());
    vm_area_struct *v = areas.back().get();
    v->start = start;
    v->end = end;
    v->owner_mm = &mm;
    v->vm_flags = flags;
    // Shared areas whose writes must be noticed start read-only (what the
    // mapping code chooses when the operations have page_mkwrite).
    v->page_prot = protection_map[flags & ((ops && ops->page_mkwrite) ? 0x7 : 0xf)];
    v->vm_ops = ops;
    // Anonymous areas use start >> PAGE_SHIFT as their offset; file areas use the given pgoff, and
    // only they get the file.
    v->file_pgoff = ops ? pgoff : start >> PAGE_SHIFT;
    v->mapped_file = ops ? &file->f : nullptr;
    list_init(&v->anon_vma_chain);
    EXPECT_EQ(insert_vm_struct(&mm, v), 0);
    return v;
  }
  // Reads without allocating: an address whose table is missing reads as the empty entry.
  pte_t entry(unsigned long addr) {
    pgd_t *w = pgd_offset(mm.pgd, addr);
    return pmd_none(*w) ? __pte(0) : *pte_offset_map(w, addr);
  }
  // Callers use this only where an entry is present.
  page *mapped_page(unsigned long addr) { return pfn_to_page(pte_pfn(entry(addr))); }
  int rss(int member) { return atomic_read(&mm.rss_stat[member]); }
  // Only the write flag is ever passed, never a user or other fault flag.
  unsigned int fault(vm_area_struct *v, unsigned long addr, bool write) {
    return handle_mm_fault(v, addr, write ? FAULT_FLAG_WRITE : 0);
  }
  // What fork does to a private entry: write-protected, one more mapping.
  void share_like_fork(unsigned long addr) {
    // Write-protecting the entry, adding a reference and raising the raw map count from 0 to 1
    // makes the page look mapped twice, so the next write fault must copy.
    pte_t *p = pte_offset_map(pgd_offset(mm.pgd, addr), addr);
    *p = pte_wrprotect(*p);
    page *pg = pfn_to_page(pte_pfn(*p));
    get_page(pg);
    atomic_inc(&pg->_mapcount);
  }

  std::unique_ptr<mmtest::memory> mem;
  mm_struct mm{};
  task_struct task;
  task_struct *saved_task = nullptr;
  page *zero = nullptr;
  std::unique_ptr<fake_file> file;
  std::vector<std::unique_ptr<vm_area_struct>> areas;
};

// RO keeps VM_MAYWRITE without VM_WRITE, which is the case where a forced write may still break
// copy-on-write.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;

// ---- Faults ----------------------------------------------------------------------------

TEST_F(Memory, AnonymousFaultsZeroPageFreshPageAndCopyOffTheZeroPage) {
  // Four anonymous pages; each fault touches one page, all in a single page table.
  vm_area_struct *v = area(kA, kA + 0x4000, RW);
  // A read maps the zero page, read-only, without allocating.
  EXPECT_EQ(fault(v, kA + 0x10, false), 0u);
  EXPECT_TRUE(is_zero_pfn(pte_pfn(entry(kA))));
  EXPECT_FALSE(pte_write(entry(kA)));
  EXPECT_EQ(rss(ANON), 0);
  // The first write after it copies off the zero page.
  EXPECT_EQ(fault(v, kA + 0x10, true), VM_FAULT_WRITE);
  const pte_t e = entry(kA);
  EXPECT_FALSE(is_zero_pfn(pte_pfn(e)));
  EXPECT_TRUE(pte_write(e) && pte_dirty(e));
  EXPECT_EQ(rss(ANON), 1);
  // A first write allocates a zeroed anonymous page at once.
  std::memset(page_address(alloc_page(GFP_KERNEL)), 0xAA, PAGE_SIZE);  // dirty the allocator's next pages
  EXPECT_EQ(fault(v, kA + 0x1000, true), 0u);
  page *pg = mapped_page(kA + 0x1000);
  const char *bytes = static_cast<const char *>(page_address(pg));
  EXPECT_TRUE(std::all_of(bytes, bytes + PAGE_SIZE, [](char c) { return c == 0; }));
  // The low bit of mapping marks an anonymous page.
  EXPECT_TRUE(reinterpret_cast<unsigned long>(pg->mapping) & 1) << "anonymous";
  // The raw count starts at -1, so 0 means one mapping; the zero page stays at -1 however often it
  // is mapped.
  EXPECT_EQ(page_mapcount_raw(pg), 0);
  EXPECT_TRUE(pte_write(entry(kA + 0x1000)));
  EXPECT_EQ(rss(ANON), 2);
  EXPECT_EQ(page_mapcount_raw(zero), -1) << "the zero page is never counted";
}

TEST_F(Memory, WriteProtectFaultReusesAnExclusivePageAndCopiesASharedOne) {
  vm_area_struct *v = area(kA, kA + 0x2000, RW);
  // One private page, mapped writable, that both cases start from.
  ASSERT_EQ(fault(v, kA, true), 0u);
  std::strcpy(static_cast<char *>(page_address(mapped_page(kA))), "mine");
  struct {
    const char *what;
    bool shared;  // mapped by a second address space too
    bool copied;
  } const cases[] = {{"only user: reused", false, false}, {"two users: copied", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    page *old = mapped_page(kA);
    if (c.shared) {
      share_like_fork(kA);
    } else {
      // Only write-protected: the page still has a single user, so the fault may make it writable
      // again in place.
      pte_t *p = pte_offset_map(pgd_offset(mm.pgd, kA), kA);
      *p = pte_wrprotect(*p);
    }
    // Snapshot so each case counts only its own copies.
    const unsigned long copies = host::user_page_copies;
    EXPECT_EQ(fault(v, kA, true), VM_FAULT_WRITE);
    page *now = mapped_page(kA);
    EXPECT_EQ(now != old, c.copied);
    EXPECT_EQ(host::user_page_copies - copies, c.copied ? 1u : 0u);
    EXPECT_STREQ(static_cast<const char *>(page_address(now)), "mine");
    EXPECT_TRUE(pte_write(entry(kA)));
    EXPECT_EQ(rss(ANON), 1);
    if (c.copied) {
      // The simulated second user keeps the old page at one mapping. put_page returns the
      // reference share_like_fork added.
      EXPECT_EQ(page_mapcount_raw(old), 0) << "the other user keeps its mapping";
      EXPECT_EQ(page_mapcount_raw(now), 0);
      put_page(old);
    }
  }
}

// Each case starts a fresh fixture so references, locks, dirty bits and rss start clean. The area
// maps the file from offset 1, so a fault at kA + 0x1008 wants page 2 at kA + 0x1000.
TEST_F(Memory, FileFaults) {
  struct {
    const char *what;
    unsigned long flags;
    const vm_operations_struct *ops;
    bool write;
    unsigned int fault_result, mkwrite_result;
    unsigned int want;
    bool mapped_file_page;  // else an anonymous copy or nothing
    bool anon_copy;
    int file_rss, anon_rss;
    bool dirty;  // the file page is marked dirty
  } const cases[] = {
      {"read", RO, &file_ops, false, 0, 0, 0, true, false, 1, 0, false},
      {"read, page handed back locked", RO, &file_ops, false, VM_FAULT_LOCKED, 0, VM_FAULT_LOCKED, true, false, 1, 0,
       false},
      {"private write copies", RW, &file_ops, true, 0, 0, 0, false, true, 0, 1, false},
      {"shared write, page_mkwrite accepts", RW | VM_SHARED | VM_MAYSHARE, &mkwrite_ops, true, 0, 0, 0, true, false,
       1, 0, true},
      {"shared write, page_mkwrite refuses", RW | VM_SHARED | VM_MAYSHARE, &mkwrite_ops, true, 0, VM_FAULT_SIGBUS,
       VM_FAULT_SIGBUS, false, false, 0, 0, false},
      {"fault fails", RO, &file_ops, false, VM_FAULT_SIGBUS, 0, VM_FAULT_SIGBUS, false, false, 0, 0, false},
      {"no fault operation", RO, &mkwrite_ops, false, 0, 0, VM_FAULT_SIGBUS, false, false, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    vm_operations_struct no_fault = {};
    // This case swaps in an empty operations table, so there is no fault callback, and expects
    // SIGBUS.
    const vm_operations_struct *ops = std::strcmp(c.what, "no fault operation") == 0 ? &no_fault : c.ops;
    vm_area_struct *v = area(kA, kA + 0x4000, c.flags, ops, 1);
    file->fault_result = c.fault_result;
    file->mkwrite_result = c.mkwrite_result;
    page *fp = file->pages[2];
    // Taken before the fault, so each branch can tell whether a reference was kept, given back or
    // never taken.
    const int refs = page_ref_count(fp);
    EXPECT_EQ(fault(v, kA + 0x1008, c.write), c.want);
    const pte_t e = entry(kA + 0x1000);
    if (c.mapped_file_page) {
      EXPECT_EQ(pte_pfn(e), page_to_pfn(fp));
      EXPECT_EQ(page_ref_count(fp), refs + 1) << "the mapping's reference";
      EXPECT_EQ(page_mapcount_raw(fp), 0);
      EXPECT_EQ(pte_write(e), c.write);
    } else if (c.anon_copy) {
      page *cp = pfn_to_page(pte_pfn(e));
      EXPECT_NE(cp, fp);
      EXPECT_EQ(std::string(static_cast<const char *>(page_address(cp))), "file page 2");
      EXPECT_TRUE(pte_write(e));
      EXPECT_EQ(page_ref_count(fp), refs) << "the file page's reference went back";
    } else {
      EXPECT_TRUE(pte_none(e));
      EXPECT_EQ(page_ref_count(fp), refs) << "nothing held";
    }
    // Holds in every case, including the one where the fault returned the page locked.
    EXPECT_FALSE(PageLocked(fp));
    EXPECT_EQ(PageDirty(fp), c.dirty);
    EXPECT_EQ(file->text(2), "file page 2") << "the file is unchanged";
    EXPECT_EQ(rss(FILEP), c.file_rss);
    EXPECT_EQ(rss(ANON), c.anon_rss);
  }
}

TEST_F(Memory, SharedFileWriteAfterReadCallsPageMkwriteFirst) {
  vm_area_struct *v = area(kA, kA + 0x2000, RW | VM_SHARED | VM_MAYSHARE, &mkwrite_ops);
  ASSERT_EQ(fault(v, kA, false), 0u);
  EXPECT_FALSE(pte_write(entry(kA))) << "shared entries start read-only while page_mkwrite exists";
  EXPECT_EQ(file->mkwrites, 0);
  EXPECT_EQ(fault(v, kA, true), VM_FAULT_WRITE);
  EXPECT_EQ(file->mkwrites, 1);
  EXPECT_TRUE(pte_write(entry(kA)));
  EXPECT_TRUE(PageDirty(file->pages[0]));
  EXPECT_EQ(mapped_page(kA), file->pages[0]) << "reused, not copied";
}

TEST_F(Memory, StackGuardAndAreasThatRefuse) {
  vm_area_struct *below = area(kA, kA + 0x1000, RW);
  vm_area_struct *stack = area(kA + 0x1000, kA + 0x3000, RW | VM_GROWSDOWN);
  vm_area_struct *shared_anon = area(kA + 0x10000, kA + 0x11000, RW | VM_SHARED | VM_MAYSHARE);
  (void)below;
  EXPECT_EQ(fault(stack, kA + 0x1000, true), VM_FAULT_SIGSEGV) << "an unrelated area ends at the stack's bottom";
  EXPECT_EQ(fault(stack, kA + 0x2000, true), 0u) << "higher pages need no growth";
  EXPECT_EQ(fault(shared_anon, kA + 0x10000, false), VM_FAULT_SIGBUS);
  EXPECT_EQ(rss(ANON), 1);
}

// Traced from the cases: the stored value is the request rounded down to a power of two, never
// under 4096 (1 and 5000 both give 4096, 70000 gives 65536, 4194305 gives 4194304). 0x400fff is
// still accepted, while 0x401000 gets -EINVAL and keeps the previous value. The last case leaves
// 65536, which the fault-around test relies on.
TEST_F(Memory, FaultAroundBytesTunable) {
  struct {
    u64 set;
    int ret;
    u64 stored;
  } const cases[] = {
      {5000, 0, 4096}, {70000, 0, 65536}, {4096, 0, 4096}, {1, 0, 4096},       {0x400fff, 0, 0x400000},
      {0x401000, -EINVAL, 0x400000},    {4194305, 0, 4194304}, {65536, 0, 65536},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(fault_around_bytes_set(nullptr, c.set), c.ret);
    u64 v = 0;
    fault_around_bytes_get(nullptr, &v);
    EXPECT_EQ(v, c.stored);
  }
}

TEST_F(Memory, FaultAroundMapsTheCachedPagesOfTheTableAndArea) {
  // Pages 0-3 of the file at kA + 0x1000; a fault on page 1 maps all four.
  vm_area_struct *v = area(kA + 0x1000, kA + 0x5000, RO, &around_ops, 0);
  // NOPAGE: map_pages installed the faulting page itself, so file_fault never ran.
  EXPECT_EQ(fault(v, kA + 0x2004, false), VM_FAULT_NOPAGE);
  ASSERT_EQ(file->around.size(), 1u);
  EXPECT_EQ(file->around[0], (std::pair<unsigned long, unsigned long>{0, 3}));
  for (int i = 0; i < 4; i++) EXPECT_EQ(pte_pfn(entry(kA + 0x1000 + i * 0x1000)), page_to_pfn(file->pages[i])) << i;
  EXPECT_EQ(file->faults, 0);
  EXPECT_EQ(rss(FILEP), 4);
  // Switched off: only the faulting page, through the fault operation.
  TearDown();
  SetUp();
  // A one-page window turns fault-around off.
  ASSERT_EQ(fault_around_bytes_set(nullptr, 4096), 0);
  v = area(kA + 0x1000, kA + 0x5000, RO, &around_ops, 0);
  EXPECT_EQ(fault(v, kA + 0x2004, false), 0u);
  EXPECT_TRUE(file->around.empty());
  EXPECT_EQ(file->faults, 1);
  EXPECT_TRUE(pte_none(entry(kA + 0x1000)));
  EXPECT_EQ(rss(FILEP), 1);
  // The tunable outlives the fixture, so it is put back for later tests.
  fault_around_bytes_set(nullptr, 65536);
}

// ---- Pinning -----------------------------------------------------------------------------

TEST_F(Memory, PinningStopsAtAHoleAndFaultsInWhatIsMissing) {
  // Two anonymous pages, then one read-only file page, then a hole from kA + 0x3000. A write pin
  // stops before the file page; a read pin stops at the hole.
  area(kA, kA + 0x2000, RW);
  area(kA + 0x2000, kA + 0x3000, RO, &file_ops);
  struct {
    unsigned long start, n;
    unsigned int flags;
    long want;
  } const cases[] = {
      {kA, 4, 0, 3},                 // two areas, then the hole
      {kA + 0x3000, 1, 0, -EFAULT},  // starts in the hole
      {kA + 0x1000, 2, FOLL_WRITE, 1},  // the read-only area refuses a write
      {kA, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    page *pages[4] = {};
    vm_area_struct *vmas[4] = {};
    // The pin walk runs with mmap_sem held for reading.
    down_read(&mm.mmap_sem);
    const long got = get_user_pages_remote(nullptr, &mm, c.start, c.n, c.flags, pages, vmas, nullptr);
    up_read(&mm.mmap_sem);
    EXPECT_EQ(got, c.want);
    for (long i = 0; i < got; i++) {
      EXPECT_EQ(pte_pfn(entry(c.start + i * PAGE_SIZE)), page_to_pfn(pages[i])) << i;
      EXPECT_TRUE(vmas[i]->start <= c.start + i * PAGE_SIZE && c.start + i * PAGE_SIZE < vmas[i]->end);
      // Drops the reference each pinned page carries.
      put_page(pages[i]);
    }
  }
  // Only the first case faults the file page in; later cases find it already mapped.
  EXPECT_EQ(file->faults, 1);
}

TEST_F(Memory, ForcedWriteIntoAReadOnlyPrivateMappingBreaksCopyOnWriteOnce) {
  area(kA, kA + 0x1000, RO, &file_ops);
  page *pg = nullptr;
  down_read(&mm.mmap_sem);
  // The private read-only area accepts a forced write by copying the file page. Its entry is dirty
  // but stays unwritable.
  EXPECT_EQ(get_user_pages_remote(nullptr, &mm, kA, 1, FOLL_WRITE | FOLL_FORCE, &pg, nullptr, nullptr), 1);
  up_read(&mm.mmap_sem);
  ASSERT_NE(pg, nullptr);
  EXPECT_NE(pg, file->pages[0]) << "a private copy";
  EXPECT_EQ(page_to_pfn(pg), pte_pfn(entry(kA)));
  EXPECT_FALSE(pte_write(entry(kA))) << "the entry stays read-only";
  EXPECT_TRUE(pte_dirty(entry(kA)));
  std::strcpy(static_cast<char *>(page_address(pg)) + 100, "poke");
  EXPECT_EQ(file->text(0), "file page 0");
  put_page(pg);
  // A second forced write finds the private copy.
  down_read(&mm.mmap_sem);
  EXPECT_EQ(get_user_pages_remote(nullptr, &mm, kA, 1, FOLL_WRITE | FOLL_FORCE, &pg, nullptr, nullptr), 1);
  up_read(&mm.mmap_sem);
  EXPECT_EQ(page_to_pfn(pg), pte_pfn(entry(kA)));
  // Still one copy: the second forced write reused the private page.
  EXPECT_EQ(host::user_page_copies, 1u);
  put_page(pg);
  // Without force, or on a shared read-only mapping, the write pin fails.
  area(kA + 0x1000, kA + 0x2000, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE, &file_ops);
  down_read(&mm.mmap_sem);
  // Without FOLL_FORCE the same read-only area refuses. A shared read-only area refuses even with
  // force.
  EXPECT_EQ(get_user_pages_remote(nullptr, &mm, kA, 1, FOLL_WRITE, &pg, nullptr, nullptr), -EFAULT);
  EXPECT_EQ(get_user_pages_remote(nullptr, &mm, kA + 0x1000, 1, FOLL_WRITE | FOLL_FORCE, &pg, nullptr, nullptr),
            -EFAULT);
  up_read(&mm.mmap_sem);
}

TEST_F(Memory, DumpPagesLeaveHolesForUntouchedMemoryAndTheZeroPage) {
  vm_area_struct *v = area(kA, kA + 0x3000, RW);
  ASSERT_EQ(fault(v, kA + 0x1000, false), 0u);  // zero page
  ASSERT_EQ(fault(v, kA + 0x2000, true), 0u);   // a real page
  struct {
    unsigned long addr;
    bool page;
  } const cases[] = {{kA, false}, {kA + 0x1000, false}, {kA + 0x2000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    page *pg = nullptr;
    vm_area_struct *vma;
    down_read(&mm.mmap_sem);
    const long got =
        __get_user_pages(nullptr, &mm, c.addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &pg, &vma, nullptr);
    up_read(&mm.mmap_sem);
    EXPECT_EQ(got, c.page ? 1 : -EFAULT);
    if (got == 1) put_page(pg);
  }
  EXPECT_TRUE(pte_none(entry(kA))) << "nothing faulted in";
}

TEST_F(Memory, RemoteAccessAcrossAPageBoundary) {
  area(kA, kA + 0x2000, RW);
  const char msg[] = "crosses!";
  // 8 bytes from kA + 0xffc: 4 land at the end of the first page and 4 at the start of the second,
  // faulting both in.
  EXPECT_EQ(access_remote_vm(&mm, kA + 0xffc, const_cast<char *>(msg), 8, FOLL_WRITE), 8);
  EXPECT_EQ(std::memcmp(static_cast<char *>(page_address(mapped_page(kA))) + 0xffc, "cros", 4), 0);
  EXPECT_EQ(std::memcmp(page_address(mapped_page(kA + 0x1000)), "ses!", 4), 0);
  char back[9] = {};
  EXPECT_EQ(access_remote_vm(&mm, kA + 0xffc, back, 8, 0), 8);
  EXPECT_STREQ(back, msg);
  // Past the end of the area the copy stops.
  EXPECT_EQ(access_remote_vm(&mm, kA + 0x1ffc, back, 8, 0), 4);
}

}  // namespace

namespace {

// ---- The page report and frame vectors ---------------------------------------------------

TEST_F(Memory, PageDumpShowsTheMapCountFlagsAndRawWords) {
  page *pg = alloc_page(GFP_KERNEL);
  // Raw 1 means two mappings, which the report prints as mapcount:2.
  atomic_set(&pg->_mapcount, 1);  // mapped twice
  SetPageUptodate(pg);
  SetPageDirty(pg);
  host::printk_clear();
  dump_page(pg, "testing");
  std::string out = host::printk_raw();
  EXPECT_NE(out.find(" count:1 mapcount:2 mapping:"), std::string::npos) << out;
  EXPECT_NE(out.find("(uptodate|dirty)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("page dumped because: testing\n"), std::string::npos) << out;
  size_t raw = 0;
  for (size_t p = out.find("raw: "); p != std::string::npos; p = out.find("raw: ", p + 1)) raw++;
  EXPECT_EQ(raw, 2u) << "36 bytes, 32 a line";
  EXPECT_EQ(out.find("compound_mapcount"), std::string::npos);
  // A slab page's map-count word belongs to the slab allocator.
  __SetPageSlab(pg);
  host::printk_clear();
  dump_page(pg, nullptr);
  out = host::printk_raw();
  EXPECT_NE(out.find(" mapcount:0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("dumped because"), std::string::npos);
  // The slab mark, map count and dirty bit are reset so the page goes back to the allocator as it
  // came.
  __ClearPageSlab(pg);
  atomic_set(&pg->_mapcount, -1);
  ClearPageDirty(pg);
  __free_pages(pg, 0);
}

TEST_F(Memory, FrameVectors) {
  // Zero and absurd capacities: NULL, one warning each, once.
  EXPECT_EQ(frame_vector_create(0), nullptr);
  EXPECT_EQ(frame_vector_create(0), nullptr);
  EXPECT_EQ(frame_vector_create(0x10000000u), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 2u);

  vm_area_struct *anon = area(kA, kA + 0x2000, RW);
  vm_area_struct *dev = area(kA + 0x10000, kA + 0x12000, RW | VM_IO | VM_PFNMAP | VM_SHARED | VM_MAYSHARE);
  (void)anon;
  // The device area maps one frame with a descriptor and one without.
  ASSERT_EQ(__pte_alloc(&mm, pgd_offset(mm.pgd, dev->start), dev->start), 0);
  page *devpage = alloc_page(GFP_KERNEL);
  *pte_offset_map(pgd_offset(mm.pgd, dev->start), dev->start) = pfn_pte(page_to_pfn(devpage), dev->page_prot);
  const unsigned long far_pfn = 0xfff00;
  ASSERT_FALSE(pfn_valid(far_pfn));
  *pte_offset_map(pgd_offset(mm.pgd, dev->start), dev->start + 0x1000) = pfn_pte(far_pfn, dev->page_prot);

  frame_vector *vec = frame_vector_create(2);
  ASSERT_NE(vec, nullptr);
  // Ordinary memory: pinned pages.
  EXPECT_EQ(get_vaddr_frames(kA, 3, FOLL_WRITE, vec), 2) << "cut to the capacity";
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_FALSE(vec->is_pfns);
  EXPECT_TRUE(vec->got_ref);
  EXPECT_EQ(page_to_pfn(frame_vector_pages(vec)[1]), pte_pfn(entry(kA + 0x1000)));
  page *p1 = frame_vector_pages(vec)[1];
  const int refs = page_ref_count(p1);
  // Converting to frame numbers keeps the same frames. put_vaddr_frames then drops one reference
  // per page and empties the vector.
  frame_vector_to_pfns(vec);
  EXPECT_EQ(frame_vector_pfns(vec)[1], page_to_pfn(p1));
  put_vaddr_frames(vec);
  EXPECT_EQ(page_ref_count(p1), refs - 1);
  EXPECT_EQ(frame_vector_count(vec), 0u);
  // A device mapping: bare frame numbers, no references.
  EXPECT_EQ(get_vaddr_frames(dev->start, 2, 0, vec), 2);
  EXPECT_TRUE(vec->is_pfns);
  EXPECT_FALSE(vec->got_ref);
  EXPECT_EQ(frame_vector_pfns(vec)[0], page_to_pfn(devpage));
  EXPECT_EQ(frame_vector_pfns(vec)[1], far_pfn);
  // The conversion fails on the frame without a descriptor and leaves the vector as frame numbers.
  EXPECT_EQ(frame_vector_to_pages(vec), -EINVAL) << "a frame without a descriptor";
  EXPECT_TRUE(vec->is_pfns) << "nothing changed";
  put_vaddr_frames(vec);
  // A hole: -EFAULT.
  EXPECT_EQ(get_vaddr_frames(kA + 0x8000, 1, 0, vec), -EFAULT);
  frame_vector_destroy(vec);
}

}  // namespace

namespace {

TEST_F(Memory, ProcessVmChecksComeBeforeThePidLookUp) {
  // No such process exists: only the checks before the look-up answer.
  EXPECT_EQ(sys_process_vm_readv(0x7fff0000, nullptr, 0, nullptr, 0, 1), -EINVAL);
  EXPECT_EQ(sys_process_vm_writev(0x7fff0000, nullptr, 0, nullptr, 0, 1), -EINVAL);
  EXPECT_EQ(sys_process_vm_readv(0x7fff0000, nullptr, 0, nullptr, 1, 0), 0) << "nothing to copy";
}

}  // namespace
