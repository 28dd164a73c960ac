// Memory advice and residency over a real address space: madvise's
// checks and its advice table (flags, splits and merges), discarding and
// lazily freeing anonymous pages with and without swap space, holes in
// the range; mincore's checks and vector, across areas and in chunks.
#include "mm/user_mm_fixture.h"

#include "host/user_memory.h"

#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>

#include "../../mm/swap_cache_placeholders.h"

using namespace varnu;
using mmtest::PG;
using mmtest::span;

namespace {

// Base address of the tests' fixed mappings; A + n * PG names page n of the first area, and other
// areas are placed at further fixed addresses.
constexpr unsigned long A = 0x10000000;
// Mincore::SetUp maps four pages here in the host user space; vec() pokes and peeks one byte per
// page it asks about.
constexpr unsigned long VEC = 0x60000000;  // the user vector of mincore
// Advice numbers as sys_madvise receives them; the values absent here (5, 12, 14, 18 and up) are
// the ones ArgumentChecks expects to be refused.
enum : int {
  MADV_NORMAL = 0,
  MADV_RANDOM = 1,
  MADV_SEQUENTIAL = 2,
  MADV_WILLNEED = 3,
  MADV_DONTNEED = 4,
  MADV_FREE = 8,
  MADV_REMOVE = 9,
  MADV_DONTFORK = 10,
  MADV_DOFORK = 11,
  MADV_DONTDUMP = 16,
  MADV_DODUMP = 17,
};

// The radix-tree node cache, made once for the program.
struct radix_env : testing::Environment {
  // Runs once before the first test, so the page-cache tests below can insert into radix trees.
  void SetUp() override { radix_tree_init(); }
};
// Registering during static initialisation makes gtest run SetUp before any test; gtest takes
// ownership of the environment.
testing::Environment *const radix = testing::AddGlobalTestEnvironment(new radix_env);

class Madvise : public mmtest::user_mm {
 protected:
  void TearDown() override {
    // The swap page count is global, and MADV_FREE behaves differently when it is positive, so a
    // test that raises it must not leak that into later tests.
    atomic_set(&nr_swap_pages, 0);
    user_mm::TearDown();
  }
};

TEST_F(Madvise, ArgumentChecks) {
  // Two anonymous pages at A give the valid-range cases mapped memory to act on.
  ASSERT_EQ(fixed(A, 2 * PG), A);
  // The length 0xfffff001 plus 0xfff for rounding up is 0x100000000, which wraps to 0 in the
  // 32-bit length this table relies on; an empty range returns 0 even where nothing is mapped,
  // while one page there gives -ENOMEM.
  struct {
    const char *what;
    unsigned long start, len;
    int advice;
    long want;
  } const cases[] = {
      {"mergeable (12) is not offered", A, PG, 12, -EINVAL},
      {"huge page (14) is not offered", A, PG, 14, -EINVAL},
      {"5 is not advice", A, PG, 5, -EINVAL},
      {"18 and up", A, PG, 18, -EINVAL},
      {"negative", A, PG, -1, -EINVAL},
      {"unaligned", A + 1, PG, MADV_NORMAL, -EINVAL},
      {"a length that rounds to 0", A, 0xfffff001, MADV_NORMAL, -EINVAL},
      {"end wraps", 0xfffff000, 0x2000, MADV_NORMAL, -EINVAL},
      {"empty", 0x30000000, 0, MADV_NORMAL, 0},
      {"nothing mapped", 0x30000000, PG, MADV_NORMAL, -ENOMEM},
      {"will need on anonymous memory", A, 2 * PG, MADV_WILLNEED, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_madvise(c.start, c.len, c.advice), c.want);
  }
}

TEST_F(Madvise, FlagAdviceSplitsAndMergesBack) {
  ASSERT_EQ(fixed(A, 3 * PG), A);
  // Flags of the fresh area; every undo must restore exactly these, or the three areas could not
  // merge back.
  const unsigned long base = flags_at(A);
  struct {
    int advice;
    unsigned long set, clear;
  } const cases[] = {
      {MADV_RANDOM, VM_RAND_READ, 0},
      {MADV_SEQUENTIAL, VM_SEQ_READ, 0},
      {MADV_DONTFORK, VM_DONTCOPY, 0},
      {MADV_DONTDUMP, VM_DONTDUMP, 0},
  };
  // undo[i] reverses cases[i]: MADV_NORMAL clears both read hints, while DOFORK and DODUMP clear
  // the flag set by their counterparts.
  const int undo[] = {MADV_NORMAL, MADV_NORMAL, MADV_DOFORK, MADV_DODUMP};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].advice);
    // Advising only the middle page gives it different flags, so the area splits in three.
    ASSERT_EQ(sys_madvise(A + PG, PG, cases[i].advice), 0);
    EXPECT_EQ(areas(), (std::vector<span>{{A, A + PG}, {A + PG, A + 2 * PG}, {A + 2 * PG, A + 3 * PG}}));
    EXPECT_EQ(flags_at(A + PG), base | cases[i].set);
    EXPECT_EQ(flags_at(A), base);
    ASSERT_EQ(sys_madvise(A, 3 * PG, undo[i]), 0);
    EXPECT_EQ(areas(), (std::vector<span>{{A, A + 3 * PG}}));
    EXPECT_EQ(flags_at(A), base);
  }
  // Sequential and random exclude each other.
  ASSERT_EQ(sys_madvise(A, 3 * PG, MADV_RANDOM), 0);
  ASSERT_EQ(sys_madvise(A, 3 * PG, MADV_SEQUENTIAL), 0);
  // Masking both bits shows that RANDOM's bit was cleared, not just that SEQ was added.
  EXPECT_EQ(flags_at(A) & (VM_SEQ_READ | VM_RAND_READ), VM_SEQ_READ);

  // Special areas refuse some of it.
  ASSERT_EQ(fixed(0x20000000, PG), 0x20000000u);
  // Flags are set directly on the area; with VM_DONTEXPAND present, clearing VM_DONTDUMP is
  // refused.
  at(0x20000000)->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  EXPECT_EQ(sys_madvise(0x20000000, PG, MADV_DODUMP), -EINVAL);
  // With VM_IO as well, clearing VM_DONTCOPY is refused while setting it again succeeds.
  at(0x20000000)->vm_flags |= VM_IO | VM_DONTCOPY;
  EXPECT_EQ(sys_madvise(0x20000000, PG, MADV_DOFORK), -EINVAL);
  EXPECT_EQ(sys_madvise(0x20000000, PG, MADV_DONTFORK), 0);
}

TEST_F(Madvise, DontNeedAndFreeWithoutSwapDropThePages) {
  ASSERT_EQ(fixed(A, 4 * PG), A);
  // A second area at page 6 leaves an unmapped gap over pages 4 and 5.
  ASSERT_EQ(fixed(A + 6 * PG, 2 * PG), A + 6 * PG);
  // Pages 0, 1 and 2 of the first area and page 0 of the second get a page each; page 3 stays
  // untouched.
  for (unsigned long a : {A, A + PG, A + 2 * PG, A + 6 * PG}) ASSERT_TRUE(write(a + 5, 0x77));
  EXPECT_EQ(sys_madvise(A + PG, PG, MADV_DONTNEED), 0);
  EXPECT_EQ(page_at(A + PG), nullptr);
  EXPECT_EQ(read(A + PG + 5), 0) << "reads back as zeros";
  EXPECT_EQ(read(A + 5), 0x77);
  EXPECT_EQ(areas().size(), 2u) << "no split for this advice";

  // Over a hole: the mapped parts are advised, the gap reported.
  EXPECT_EQ(sys_madvise(A + 2 * PG, 6 * PG, MADV_FREE), -ENOMEM);
  EXPECT_EQ(page_at(A + 2 * PG), nullptr);
  EXPECT_EQ(page_at(A + 6 * PG), nullptr);
  EXPECT_EQ(read(A + 6 * PG + 5), 0);
  // Page 0 lies outside every advised range, so its byte survives.
  EXPECT_EQ(read(A + 5), 0x77);

  // Locked areas keep their pages.
  set_memlock(16 * PG);
  ASSERT_EQ(sys_mlock(A, PG), 0);
  EXPECT_EQ(sys_madvise(A, PG, MADV_DONTNEED), -EINVAL);
  EXPECT_EQ(sys_madvise(A, PG, MADV_FREE), -EINVAL);
  EXPECT_EQ(read(A + 5), 0x77);
}

TEST_F(Madvise, FreeWithSwapMarksPagesOldAndClean) {
  // A positive swap count switches MADV_FREE from dropping pages to lazy freeing; TearDown sets it
  // back to 0.
  atomic_set(&nr_swap_pages, 100);
  ASSERT_EQ(fixed(A, 2 * PG), A);
  ASSERT_TRUE(write(A + 8, 0x31));
  ASSERT_TRUE(write(A + PG + 8, 0x32));
  page *p = page_at(A);
  SetPageDirty(p);
  ASSERT_TRUE(pte_dirty(entry(A)));
  ASSERT_EQ(sys_madvise(A, 2 * PG, MADV_FREE), 0);
  EXPECT_EQ(page_at(A), p) << "the pages stay mapped";
  EXPECT_FALSE(pte_dirty(entry(A)));
  EXPECT_FALSE(pte_young(entry(A)));
  EXPECT_EQ(pte_val(entry(A)) & (PTE_VALID | PTE_DIRTY), 0u) << "the next access faults";
  EXPECT_FALSE(PageDirty(p)) << "reclaim may drop it without writing it";
  EXPECT_EQ(read(A + 8), 0x31) << "until then the contents are there";
  ASSERT_TRUE(write(A + PG + 8, 0x42));
  EXPECT_EQ(read(A + PG + 8), 0x42) << "a later write keeps its contents";
  EXPECT_TRUE(pte_dirty(entry(A + PG)));

  // Only anonymous memory can be freed lazily.
  mmtest::fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  ASSERT_EQ(map(0x20000000, PG, PROT_READ, MAP_PRIVATE | MAP_FIXED, &rw.f), 0x20000000u);
  // Static, so the table outlives the area that points to it; an empty table is enough for this
  // test.
  static const vm_operations_struct file_ops = {};
  at(0x20000000)->vm_ops = &file_ops;
  // With swap present and vm_ops set, lazy freeing is refused.
  EXPECT_EQ(sys_madvise(0x20000000, PG, MADV_FREE), -EINVAL);
  atomic_set(&nr_swap_pages, 0);
  // The same call succeeds once swap is gone, because it is then handled as don't-need.
  EXPECT_EQ(sys_madvise(0x20000000, PG, MADV_FREE), 0) << "without swap it is don't-need";
}

TEST_F(Madvise, RemoveNeedsASharedWritableFileMapping) {
  mmtest::fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  // The file is writable, but a private mapping is refused with -EACCES.
  ASSERT_EQ(map(A, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, &rw.f), A);
  EXPECT_EQ(sys_madvise(A, PG, MADV_REMOVE), -EACCES) << "private";
  // A shared mapping of file page 1 that is read-only is still refused with -EACCES.
  ASSERT_EQ(map(A + PG, PG, PROT_READ, MAP_SHARED | MAP_FIXED, &rw.f, 1), A + PG);
  EXPECT_EQ(sys_madvise(A + PG, PG, MADV_REMOVE), -EACCES) << "not writable";
  // An anonymous area has no file, giving -EINVAL rather than -EACCES.
  ASSERT_EQ(fixed(A + 2 * PG, PG), A + 2 * PG);
  EXPECT_EQ(sys_madvise(A + 2 * PG, PG, MADV_REMOVE), -EINVAL) << "no file";
  at(A + PG)->vm_flags |= VM_LOCKED;
  EXPECT_EQ(sys_madvise(A + PG, PG, MADV_REMOVE), -EINVAL) << "locked";
  at(A + PG)->vm_flags &= ~VM_LOCKED;
}

// --- mincore ---------------------------------------------------------------------------

class Mincore : public mmtest::user_mm {
 protected:
  void SetUp() override {
    // The base fixture runs first, so its memory state exists before the vector pages are mapped.
    user_mm::SetUp();
    us.map(VEC, 4 * PG);
  }
  // The vector after a call, or the call's error.
  std::vector<int> vec(unsigned long start, unsigned long len, long *err) {
    // One byte per page, rounded up: a length of 5 * PG - 100 gives 5.
    const unsigned long pages = (len + PG - 1) / PG;
    // Prefilling with 0xee shows which bytes sys_mincore left unwritten, as in the gap case of
    // ResidentPagesAcrossAreas.
    std::vector<unsigned char> raw(pages, 0xee);
    us.poke(VEC, raw.data(), pages);
    // The scope is held only around the sys_mincore call; the poke before it and the peek after it
    // go through us directly.
    host::user_thread_scope s(us);
    *err = sys_mincore(start, len, reinterpret_cast<unsigned char *>(VEC));
    us.peek(VEC, raw.data(), pages);
    // Converted to int so that expectations can be written as plain numbers, 0xee included.
    return std::vector<int>(raw.begin(), raw.end());
  }
  // Host-side user space holding the vector pages at VEC.
  host::user_space us;
};

TEST_F(Mincore, ChecksAndTheVector) {
  ASSERT_EQ(fixed(A, 3 * PG), A);
  // The fourth and fifth pages form a separate read-only area, so a range can span two areas.
  ASSERT_EQ(fixed(A + 3 * PG, 2 * PG, PROT_READ), A + 3 * PG);
  host::user_thread_scope s(us);
  // These cases show a user space ending at 0x80000000: a start at or beyond it, or a range ending
  // past it, gives -ENOMEM, while a vector there or in unmapped memory gives -EFAULT.
  struct {
    const char *what;
    unsigned long start, len, vec;
    long want;
  } const cases[] = {
      {"unaligned", A + 1, PG, VEC, -EINVAL},
      {"start beyond the user space", 0x80000000, PG, VEC, -ENOMEM},
      {"end beyond the user space", 0x7ffff000, 2 * PG, VEC, -ENOMEM},
      {"vector beyond the user space", A, PG, 0x80000000, -EFAULT},
      {"nothing mapped", 0x30000000, PG, VEC, -ENOMEM},
      {"vector not mapped", A, PG, 0x50000000, -EFAULT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_mincore(c.start, c.len, reinterpret_cast<unsigned char *>(c.vec)), c.want);
  }
}

TEST_F(Mincore, ResidentPagesAcrossAreas) {
  ASSERT_EQ(fixed(A, 3 * PG), A);
  ASSERT_EQ(fixed(A + 3 * PG, 2 * PG, PROT_READ), A + 3 * PG);
  long err;
  EXPECT_EQ(vec(A, 5 * PG, &err), (std::vector<int>{0, 0, 0, 0, 0})) << "never touched";
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(write(A + PG, 1));
  // Reading the untouched read-only page maps the zero page, which counts as resident.
  ASSERT_EQ(read(A + 4 * PG), 0);  // the zero page
  // 5 * PG - 100 still covers part of page 4, so five bytes are written; pages 1 and 4 are
  // resident.
  EXPECT_EQ(vec(A, 5 * PG - 100, &err), (std::vector<int>{0, 1, 0, 0, 1}));
  EXPECT_EQ(err, 0);
  // A gap after the areas: the mapped part is filled, then -ENOMEM.
  EXPECT_EQ(vec(A + PG, 6 * PG, &err), (std::vector<int>{1, 0, 0, 1, 0xee, 0xee}));
  EXPECT_EQ(err, -ENOMEM);
}

TEST_F(Mincore, FileAreasAskThePageCache) {
  pagecache_init();
  mmtest::fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  // The fake file's mapping is set up by hand before any page-cache insertion uses it.
  INIT_RADIX_TREE(&rw.mapping.page_tree, GFP_ATOMIC);
  spin_lock_init(&rw.mapping.tree_lock);
  list_init(&rw.mapping.private_list);
  // Cached at file pages 5 (up to date) and 6 (not read yet).
  page *cached[2];
  for (int i = 0; i < 2; i++) {
    cached[i] = alloc_page(GFP_KERNEL);
    // The added page comes back locked, hence the unlock_page after it.
    ASSERT_EQ(add_to_page_cache_lru(cached[i], &rw.mapping, 5 + i, GFP_KERNEL), 0);
    unlock_page(cached[i]);
  }
  SetPageUptodate(cached[0]);
  // The mapping starts at file page 4, so A covers file pages 4–7; page 5 is resident because it
  // is up to date, while page 6 is cached but not read, and reads 0.
  ASSERT_EQ(map(A, 4 * PG, PROT_READ, MAP_SHARED | MAP_FIXED, &rw.f, 4), A);
  long err;
  EXPECT_EQ(vec(A, 4 * PG, &err), (std::vector<int>{0, 1, 0, 0})) << "no entries: the cache answers";
  EXPECT_EQ(err, 0);
  EXPECT_EQ(sys_munmap(A, 4 * PG), 0);
  // The test drops its own references, and draining the LRU add lists lets truncation reach the
  // pages, leaving no page-cache pages for later tests.
  for (page *p : cached) put_page(p);
  lru_add_drain();
  truncate_inode_pages(&rw.mapping, 0);
  EXPECT_EQ(rw.mapping.nrpages, 0u);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
  host::rcu_grace_period();
}

// readpage of the test file: the page becomes up to date at once.
std::vector<unsigned long> *reads;
// Stands in for readpage: it records each file page index, then marks the page up to date and
// unlocks it before returning 0; reads must be set first.
int read_now(file *, page *p) {
  reads->push_back(p->index);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

TEST_F(Mincore, WillNeedReadsTheFileRangeAhead) {
  pagecache_init();
  std::vector<unsigned long> got;
  reads = &got;
  mmtest::fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  INIT_RADIX_TREE(&rw.mapping.page_tree, GFP_ATOMIC);
  spin_lock_init(&rw.mapping.tree_lock);
  list_init(&rw.mapping.private_list);
  address_space_operations aops{};
  aops.readpage = read_now;
  rw.mapping.a_ops = &aops;
  rw.mapping.gfp_mask = GFP_KERNEL;
  // Sixteen pages of file size keep file pages 5–7 inside the file.
  rw.ino.i_size = 16 * static_cast<loff_t>(PG);
  rw.f.f_ra.ra_pages = 32;
  // Mapped at file page 4, so the advised pages A+PG..A+4PG are file pages 5, 6 and 7.
  ASSERT_EQ(map(A, 6 * PG, PROT_READ, MAP_SHARED | MAP_FIXED, &rw.f, 4), A);
  EXPECT_EQ(sys_madvise(A + PG, 3 * PG, MADV_WILLNEED), 0);
  EXPECT_EQ(got, (std::vector<unsigned long>{5, 6, 7})) << "file pages of the range, nothing mapped";
  EXPECT_EQ(page_at(A + PG), nullptr);
  long err;
  // The read pages are now in the cache and up to date, so mincore reports them even though no PTE
  // maps them.
  EXPECT_EQ(vec(A, 6 * PG, &err), (std::vector<int>{0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(sys_munmap(A, 6 * PG), 0);
  lru_add_drain();
  truncate_inode_pages(&rw.mapping, 0);
  EXPECT_EQ(rw.mapping.nrpages, 0u);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
  host::rcu_grace_period();
}

// Five thousand pages need 5000 vector bytes, more than one page of them.
TEST_F(Mincore, MoreThanOnePageOfBytesGoesInChunks) {
  constexpr unsigned long N = 5000;
  ASSERT_EQ(fixed(A, N * PG), A);
  // Indices 4095 and 4096 sit on either side of the first 4096-byte boundary; 0 and 4999 are the
  // two ends.
  const unsigned long touched[] = {0, 4095, 4096, 4999};
  for (unsigned long i : touched) ASSERT_TRUE(write(A + i * PG, 1));
  us.map(VEC + 4 * PG, 4 * PG);
  long err;
  const std::vector<int> v = vec(A, N * PG, &err);
  EXPECT_EQ(err, 0);
  std::vector<int> want(N, 0);
  for (unsigned long i : touched) want[i] = 1;
  EXPECT_EQ(v, want);
}

}  // namespace
