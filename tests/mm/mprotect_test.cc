// Protection changes, remapping and msync over a real address space:
// the argument checks in their order, the splits and merges of the areas,
// the page-table entries after a change or a move, the commitment and
// lock accounting, and the file syncs msync asks for.
#include "mm/user_mm_fixture.h"

using namespace varnu;
using mmtest::fake_file;
using mmtest::PG;
using mmtest::span;

namespace {

// Base address for most mappings in these tests; the expected area lists and page offsets below
// are all computed from it.
constexpr unsigned long A = 0x10000000;
// These are protection bits for sys_mprotect. They are separate from the MAP_GROWSDOWN mmap flag
// used to create a grows-down area.
constexpr unsigned long GROWSDOWN = 0x01000000, GROWSUP = 0x02000000;
constexpr unsigned long MAYMOVE = 1, FIXED = 2;
// MS_ASYNC and MS_SYNC together are rejected, as the msync cases show.
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;

// The fixture supplies the address space and the helpers used here: fixed, map, areas, flags_at,
// entry, page_at, committed, read and write.
class Mprotect : public mmtest::user_mm {};

// --- mprotect ---------------------------------------------------------------------

TEST_F(Mprotect, ArgumentChecksInOrder) {
  // This and the next mapping leave a two-page hole at A + 2 PG to A + 4 PG. The unmapped-start
  // and grows-down cases depend on it.
  ASSERT_EQ(fixed(A, 2 * PG), A);
  ASSERT_EQ(fixed(A + 4 * PG, 2 * PG), A + 4 * PG);
  struct {
    const char *what;
    unsigned long start, len, prot;
    long want;
  } const cases[] = {
      {"both grows bits, before the alignment", A + 1, PG, PROT_READ | GROWSDOWN | GROWSUP, -EINVAL},
      {"unaligned, even with length 0", A + 1, 0, PROT_READ, -EINVAL},
      {"length 0 on nothing", 0x30000000, 0, PROT_READ, 0},
      {"length 0 with a bad bit", A, 0, 0x8, 0},
      {"end wraps", 0xfffff000, 0x2000, PROT_READ, -ENOMEM},
      {"unknown bit", A, PG, 0x8, -EINVAL},
      {"unmapped start", A + 2 * PG, PG, PROT_READ, -ENOMEM},
      {"nothing above", 0x70000000, PG, PROT_READ, -ENOMEM},
      {"grows up", A, PG, PROT_READ | GROWSUP, -EINVAL},
      {"grows down without a grows-down area", A + PG, PG, PROT_READ | GROWSDOWN, -EINVAL},
      {"grows down, area above the range", A + 2 * PG, PG, PROT_READ | GROWSDOWN, -ENOMEM},
      {"semaphore bit is accepted", A, PG, PROT_READ | PROT_WRITE | 0x10, 0},
  };
  // The table's order shows which check wins. A length of 0 returns 0 before the unknown bit is
  // looked at, but only after the alignment check. The wrapping end, 0xfffff000 + 0x2000, gives
  // -ENOMEM.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.want);
  }
  // Only the semaphore case succeeds, and it asks for the read and write the areas already have,
  // so no area splits.
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 2 * PG}, {A + 4 * PG, A + 6 * PG}})) << "nothing changed";
}

TEST_F(Mprotect, MiddlePageSplitsOffAndMergesBack) {
  ASSERT_EQ(fixed(A, 3 * PG), A);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(write(A + i * PG, static_cast<unsigned char>(0x10 + i)));
  // The pages of a private writable area are counted in data_vm. Making one page read-only should
  // lower it by exactly 1.
  const unsigned long data_vm = mm->data_vm;
  // These are the frame bits plus the accessed and modified state, which must survive the
  // protection change.
  constexpr unsigned long KEPT = PAGE_MASK | PTE_ACCESSED | PTE_MODIFIED;
  const unsigned long before = pte_val(entry(A + PG));
  ASSERT_TRUE(before & PTE_MODIFIED);

  // Changing only the middle page splits the area into three: before, changed and after.
  ASSERT_EQ(sys_mprotect(A + PG, PG, PROT_READ), 0);
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + PG}, {A + PG, A + 2 * PG}, {A + 2 * PG, A + 3 * PG}}));
  EXPECT_EQ(flags_at(A + PG) & (VM_READ | VM_WRITE | VM_EXEC), VM_READ);
  EXPECT_TRUE(flags_at(A) & VM_WRITE);
  // The present entry lost its write permission but kept its frame and
  // its accessed and modified state.
  const pte_t e = entry(A + PG);
  EXPECT_TRUE(pte_present(e));
  EXPECT_EQ(pte_val(e) & (PTE_WRITE | PTE_DIRTY), 0u);
  EXPECT_EQ(pte_val(e) & KEPT, before & KEPT);
  EXPECT_TRUE(pte_val(entry(A)) & PTE_DIRTY) << "the neighbours' entries are untouched";
  EXPECT_FALSE(write(A + PG, 0x99)) << "a write now faults with an access error";
  EXPECT_EQ(read(A + PG), 0x11);
  EXPECT_EQ(mm->data_vm, data_vm - 1) << "the page moved from the data count";

  // With its flags equal to its neighbours' again, the middle area can merge with both of them.
  ASSERT_EQ(sys_mprotect(A + PG, PG, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 3 * PG}})) << "merged back into one";
  EXPECT_EQ(mm->data_vm, data_vm);
  EXPECT_TRUE(write(A + PG, 0x21));
  EXPECT_EQ(read(A + PG), 0x21);
  // 0x12 is the value the first loop wrote to the third page (0x10 + 2).
  EXPECT_EQ(read(A + 2 * PG), 0x12);
}

TEST_F(Mprotect, AccessNeedsTheMayBitAndHolesStopTheChange) {
  // The file is opened for reading only, so its shared mapping may not be made writable, though
  // exec is still allowed.
  fake_file &ro = new_file(FMODE_READ);
  const unsigned long s = map(0, PG, PROT_READ, MAP_SHARED, &ro.f);
  // An error return is a small negative value with low bits set. Clear low 12 bits therefore show
  // that an address came back.
  ASSERT_FALSE(s & 0xfff);
  EXPECT_EQ(sys_mprotect(s, PG, PROT_READ | PROT_WRITE), -EACCES) << "a read-only file's shared mapping";
  EXPECT_EQ(sys_mprotect(s, PG, PROT_READ | PROT_EXEC), 0);

  ASSERT_EQ(fixed(A, 2 * PG), A);
  ASSERT_EQ(fixed(A + 3 * PG, 2 * PG), A + 3 * PG);
  // The range crosses the hole at A + 2 PG. The change is applied area by area, so the first area
  // is already read-only when the hole ends the call with -ENOMEM.
  EXPECT_EQ(sys_mprotect(A, 5 * PG, PROT_READ), -ENOMEM);
  EXPECT_EQ(flags_at(A) & VM_WRITE, 0u) << "the part before the hole stays changed";
  EXPECT_TRUE(flags_at(A + 3 * PG) & VM_WRITE) << "the part after it is untouched";
}

TEST_F(Mprotect, GrowsDownReachesTheAreaStartAndReadImpliesExec) {
  const unsigned long s = map(0x20000000, 4 * PG, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN);
  ASSERT_EQ(s, 0x20000000u);
  // With the grows-down bit, the change reaches down from s + 2 PG to the area start s. That
  // covers s to s + 3 PG, and only the top page keeps write.
  ASSERT_EQ(sys_mprotect(s + 2 * PG, PG, PROT_READ | GROWSDOWN), 0);
  EXPECT_EQ(areas(), (std::vector<span>{{s, s + 3 * PG}, {s + 3 * PG, s + 4 * PG}}));
  EXPECT_EQ(flags_at(s) & (VM_READ | VM_WRITE), VM_READ);

  ASSERT_EQ(fixed(A, PG), A);
  // This personality value makes a read-only request also grant exec, as the next expectation
  // checks.
  task.personality = 0x0400000;
  ASSERT_EQ(sys_mprotect(A, PG, PROT_READ), 0);
  EXPECT_EQ(flags_at(A) & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_EXEC);
}

TEST_F(Mprotect, MakingAPrivateAreaWritableChargesItsPages) {
  // A private read-only area is not charged, so VM_ACCOUNT is clear. committed() counts in pages.
  ASSERT_EQ(fixed(A, 8 * PG, PROT_READ), A);
  EXPECT_FALSE(flags_at(A) & VM_ACCOUNT);
  const long before = committed();
  ASSERT_EQ(sys_mprotect(A, 8 * PG, PROT_READ | PROT_WRITE), 0);
  EXPECT_TRUE(flags_at(A) & VM_ACCOUNT);
  EXPECT_EQ(committed(), before + 8);
  // Back and forth costs nothing more.
  ASSERT_EQ(sys_mprotect(A, 8 * PG, PROT_READ), 0);
  ASSERT_EQ(sys_mprotect(A, 8 * PG, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(committed(), before + 8);
  // A refused charge leaves the area as it was.
  ASSERT_EQ(fixed(A + 16 * PG, 4 * PG, PROT_READ), A + 16 * PG);
  // The 4 KiB limit is far below the 4 pages needed, so the charge must fail. The limit is reset
  // before the checks that follow.
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  sysctl_overcommit_kbytes = 4;
  EXPECT_EQ(sys_mprotect(A + 16 * PG, 4 * PG, PROT_READ | PROT_WRITE), -ENOMEM);
  sysctl_overcommit_kbytes = 0;
  EXPECT_EQ(flags_at(A + 16 * PG) & (VM_WRITE | VM_ACCOUNT), 0u);
  EXPECT_EQ(committed(), before + 8);
}

// --- mremap -------------------------------------------------------------------------

TEST_F(Mprotect, MremapArgumentChecks) {
  ASSERT_EQ(fixed(A, 4 * PG), A);
  struct {
    const char *what;
    unsigned long addr, old_len, new_len, flags, new_addr;
    long want;
  } const cases[] = {
      {"unknown flag", A, PG, 2 * PG, 4, 0, -EINVAL},
      {"fixed without may-move", A, PG, PG, FIXED, 0x30000000, -EINVAL},
      {"unaligned address", A + 8, PG, 2 * PG, MAYMOVE, 0, -EINVAL},
      {"new length 0", A, PG, 0, MAYMOVE, 0, -EINVAL},
      {"fixed, unaligned target", A, PG, PG, MAYMOVE | FIXED, 0x30000010, -EINVAL},
      {"fixed, target beyond the user limit", A, PG, 2 * PG, MAYMOVE | FIXED, 0x7ffff000, -EINVAL},
      {"fixed, overlapping above", A, 4 * PG, 2 * PG, MAYMOVE | FIXED, A + 3 * PG, -EINVAL},
      {"fixed, overlapping below", A, PG, 2 * PG, MAYMOVE | FIXED, A - PG, -EINVAL},
      {"nothing mapped there", 0x30000000, PG, 2 * PG, MAYMOVE, 0, -EFAULT},
      {"old length past the area", A + 2 * PG, 3 * PG, 4 * PG, MAYMOVE, 0, -EFAULT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.want);
  }
  // Every case failed before changing anything, so the single area is intact.
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 4 * PG}}));
}

TEST_F(Mprotect, MremapShrinksGrowsInPlaceAndMoves) {
  ASSERT_EQ(fixed(A, 4 * PG), A);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(write(A + i * PG, static_cast<unsigned char>(0x40 + i)));
  // committed0 includes the four pages charged by the fixed mapping.
  const long committed0 = committed();

  // Shrinking keeps the address and unmaps the tail.
  EXPECT_EQ(sys_mremap(A, 4 * PG, 2 * PG, 0, 0), static_cast<long>(A));
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 2 * PG}}));
  EXPECT_EQ(page_at(A + 2 * PG), nullptr);
  EXPECT_EQ(committed(), committed0 - 2);

  // Nothing behind: it grows where it is, contents kept.
  EXPECT_EQ(sys_mremap(A, 2 * PG, 6 * PG, 0, 0), static_cast<long>(A));
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 6 * PG}}));
  EXPECT_EQ(mm->total_vm, 6u);
  EXPECT_EQ(committed(), committed0 + 2);
  EXPECT_EQ(read(A + PG), 0x41);
  // The newly added pages read as zero.
  EXPECT_EQ(read(A + 5 * PG), 0);

  // A neighbour right behind: no room without moving.
  ASSERT_EQ(fixed(A + 6 * PG, PG), A + 6 * PG);
  page *p0 = page_at(A), *p1 = page_at(A + PG);
  EXPECT_EQ(sys_mremap(A, 6 * PG, 8 * PG, 0, 0), -ENOMEM);
  const long moved = sys_mremap(A, 6 * PG, 8 * PG, MAYMOVE, 0);
  ASSERT_GT(moved, 0);
  ASSERT_NE(static_cast<unsigned long>(moved), A);
  const unsigned long m = static_cast<unsigned long>(moved);
  EXPECT_EQ(at(A), nullptr) << "the old range is gone";
  EXPECT_EQ(at(m)->end, m + 8 * PG);
  EXPECT_EQ(page_at(m), p0) << "the entries moved, not copies";
  EXPECT_EQ(page_at(m + PG), p1);
  EXPECT_EQ(read(m + PG), 0x41);
  // 8 moved pages plus the 1-page neighbour give 9.
  EXPECT_EQ(mm->total_vm, 9u);
  // The charge traced: committed0 + 2, + 1 for the neighbour, + 2 for growing from 6 to 8 pages.
  EXPECT_EQ(committed(), committed0 + 4 + 1);
  EXPECT_TRUE(at(m)->vm_flags & VM_ACCOUNT);

  // Fixed: to a chosen address, replacing what was there.
  ASSERT_EQ(fixed(0x30000000, 2 * PG), 0x30000000u);
  // The fixed mapping's 2-page charge is released when it is replaced. The moved pages bring their
  // own, so the total is unchanged.
  EXPECT_EQ(sys_mremap(m, 2 * PG, 2 * PG, MAYMOVE | FIXED, 0x30000000), 0x30000000);
  EXPECT_EQ(read(0x30000000 + PG), 0x41);
  EXPECT_EQ(at(m), nullptr);
  // Only the first two pages moved; m + 2 PG to m + 8 PG stays as its own area.
  EXPECT_EQ(at(m + 2 * PG)->start, m + 2 * PG) << "the rest of the old area stays";
  EXPECT_EQ(committed(), committed0 + 4 + 1) << "the moved pages keep their single charge";
}

TEST_F(Mprotect, MremapMovesEntriesAcrossPageTableBoundaries) {
  // 80 pages straddling a 4 MiB boundary, moved to a place whose boundary
  // falls elsewhere: the move goes in pieces limited on both sides and by
  // its batch size.  One page in the middle is left untouched.
  constexpr unsigned long FROM = 0x10400000 - 30 * PG, TO = 0x20800000 - 55 * PG, N = 80;
  ASSERT_EQ(fixed(FROM, N * PG), FROM);
  std::vector<page *> pages(N);
  for (unsigned long i = 0; i < N; i++) {
    // Page 40 is never touched, so pages[40] stays null. This checks that an empty entry moves as
    // empty.
    if (i == 40) continue;
    ASSERT_TRUE(write(FROM + i * PG + 3, static_cast<unsigned char>(i)));
    pages[i] = page_at(FROM + i * PG);
  }
  ASSERT_EQ(sys_mremap(FROM, N * PG, N * PG, MAYMOVE | FIXED, TO), static_cast<long>(TO));
  EXPECT_EQ(areas(), (std::vector<span>{{TO, TO + N * PG}}));
  for (unsigned long i = 0; i < N; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pte_none(entry(FROM + i * PG))) << "old entry cleared";
    EXPECT_EQ(page_at(TO + i * PG), pages[i]);
    if (i != 40) EXPECT_EQ(read(TO + i * PG + 3), static_cast<int>(i));
  }
  // 79 anonymous pages: every page except the untouched one.
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), static_cast<long>(N - 1));
}

TEST_F(Mprotect, MremapOfTheMiddleKeepsTheChargeOfBothPieces) {
  ASSERT_EQ(fixed(A, 6 * PG), A);
  ASSERT_EQ(fixed(A + 6 * PG, PG), A + 6 * PG);
  const long committed0 = committed();
  // Moving the middle two pages and growing them to three leaves A to A + 2 PG and A + 4 PG to A +
  // 6 PG behind. The growth adds one page of charge.
  const long moved = sys_mremap(A + 2 * PG, 2 * PG, 3 * PG, MAYMOVE, 0);
  ASSERT_GT(moved, 0);
  EXPECT_TRUE(at(A)->vm_flags & VM_ACCOUNT);
  EXPECT_TRUE(at(A + 4 * PG)->vm_flags & VM_ACCOUNT);
  EXPECT_EQ(committed(), committed0 + 1);
  // This frees the two 2-page pieces and the neighbour, 5 pages. The moved area frees 3 more:
  // committed0 + 1 - 8 = committed0 - 7.
  EXPECT_EQ(sys_munmap(A, 7 * PG), 0);
  EXPECT_EQ(sys_munmap(static_cast<unsigned long>(moved), 3 * PG), 0);
  EXPECT_EQ(committed(), committed0 - 7) << "every charge given back once";
}

TEST_F(Mprotect, MremapRefusesFixedSizeAreasAndLockLimits) {
  ASSERT_EQ(fixed(A, PG), A);
  // VM_DONTEXPAND is set directly on the area: growth then fails with -EFAULT, while a same-size
  // remap succeeds.
  at(A)->vm_flags |= VM_DONTEXPAND;
  EXPECT_EQ(sys_mremap(A, PG, 2 * PG, MAYMOVE, 0), -EFAULT);
  EXPECT_EQ(sys_mremap(A, PG, PG, MAYMOVE, 0), static_cast<long>(A)) << "same size is fine";

  // A locked area: the lock limit counts the growth; growth in place is
  // locked and faulted in.
  set_memlock(4 * PG);
  ASSERT_EQ(fixed(0x20000000, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED),
            0x20000000u);
  EXPECT_EQ(mm->locked_vm, 2u);
  EXPECT_EQ(sys_mremap(0x20000000, 2 * PG, 8 * PG, MAYMOVE, 0), -EAGAIN);
  // The same address comes back, so the area grew in place, with nothing mapped behind it.
  EXPECT_EQ(sys_mremap(0x20000000, 2 * PG, 4 * PG, MAYMOVE, 0), 0x20000000);
  EXPECT_EQ(mm->locked_vm, 4u);
  EXPECT_NE(page_at(0x20000000 + 3 * PG), nullptr) << "the new part is populated";
  EXPECT_TRUE(PageMlocked(page_at(0x20000000 + 3 * PG)));
}

// --- msync --------------------------------------------------------------------------

TEST_F(Mprotect, MsyncChecksFlagsAndSyncsSharedFileRanges) {
  fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  // The last argument is the file offset in pages. A + PG therefore maps file page 4, and A + 3 PG
  // maps page 10.
  ASSERT_EQ(map(A, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, &rw.f, 3), A);
  ASSERT_EQ(map(A + 3 * PG, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, &rw.f, 10), A + 3 * PG);
  ASSERT_EQ(map(A + 5 * PG, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, &rw.f, 0), A + 5 * PG);
  struct {
    const char *what;
    unsigned long start, len;
    int flags;
    long want;
  } const cases[] = {
      {"unknown flag", A, PG, 8, -EINVAL},
      {"async and sync", A, PG, MS_ASYNC | MS_SYNC, -EINVAL},
      {"unaligned", A + 4, PG, MS_SYNC, -EINVAL},
      {"empty", A, 0, MS_SYNC, 0},
      {"end wraps", 0xfffff000, 0x2000, MS_SYNC, -ENOMEM},
      {"nothing mapped", 0x70000000, PG, MS_SYNC, -ENOMEM},
      {"only a gap", A + 2 * PG, PG, MS_SYNC, -ENOMEM},
      {"async writes nothing", A, 6 * PG, MS_ASYNC, -ENOMEM},
  };
  // The last case spans the gap at A + 2 PG and fails. Like every other case, it made no file
  // sync, as the next check shows.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sys_msync(c.start, c.len, c.flags), c.want);
  }
  EXPECT_TRUE(rw.syncs.empty());

  // Both shared pieces are written (file offsets, data only), the private
  // one is not, and the gap is reported at the end.
  EXPECT_EQ(sys_msync(A + PG, 5 * PG, MS_SYNC), -ENOMEM);
  ASSERT_EQ(rw.syncs.size(), 2u);
  EXPECT_EQ(rw.syncs[0].start, 4 * static_cast<loff_t>(PG));
  EXPECT_EQ(rw.syncs[0].end, 5 * static_cast<loff_t>(PG) - 1);
  EXPECT_EQ(rw.syncs[0].datasync, 1);
  EXPECT_EQ(rw.syncs[1].start, 10 * static_cast<loff_t>(PG));
  EXPECT_EQ(rw.syncs[1].end, 12 * static_cast<loff_t>(PG) - 1);

  // A sync error comes back at once.
  rw.syncs.clear();
  rw.fsync_result = -EIO;
  // The first shared piece's sync fails, so the call returns before reaching the second piece.
  EXPECT_EQ(sys_msync(A, 5 * PG, MS_SYNC), -EIO);
  EXPECT_EQ(rw.syncs.size(), 1u);
  rw.fsync_result = 0;

  // Invalidating a locked area is refused.
  at(A + 3 * PG)->vm_flags |= VM_LOCKED;
  EXPECT_EQ(sys_msync(A + 3 * PG, PG, MS_INVALIDATE), -EBUSY);
  at(A + 3 * PG)->vm_flags &= ~VM_LOCKED;
  // MS_INVALIDATE alone on an unlocked shared range succeeds.
  EXPECT_EQ(sys_msync(A + 3 * PG, 2 * PG, MS_INVALIDATE), 0);
}

}  // namespace
