// Creating and destroying memory areas and the page-table ranges behind
// them: mmap's checks, the free-range searches against a brute-force
// model, munmap's splitting, the program break, stack growth, teardown of
// a whole address space and the copy of page tables at fork.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "mm/mm_machine.h"

#include "host/test.h"

#include <mips/cacheflush.h>
#include <mips/mmap.h>
#include <mips/pgtable.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/percpu_counter.h>
#include <varnu/mount.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/slab.h>
#include <varnu/sys_placeholders.h>
#include <varnu/vmstat.h>

#include "../../mm/mmap_neighbours.h"

namespace varnu {
// TearDown calls this only when area_code is set, after mmput has released the fixture's space.
void anon_vma_reset_for_test();
}

using namespace varnu;

namespace {

// One page, 4096 bytes: the tests' page counts and pte_at's (addr >> 12) split use this size.
constexpr unsigned long PG = 4096;
// SetUp puts the top-down search here, so a map with no hint lands just below it. For example,
// AddressSpaceAndDataLimits expects 16 pages at 0x78000000 - 16 * PG.
constexpr unsigned long BASE = 0x78000000;  // the top-down search's ceiling
// do_mmap and the free-range searches return an error as a negative number in an unsigned long.
// These unsigned forms let EXPECT_EQ compare against that result directly.
const unsigned long EINVAL_ = static_cast<unsigned long>(-EINVAL);
const unsigned long ENOMEM_ = static_cast<unsigned long>(-ENOMEM);

// A half-open [start, end) range. The defaulted == lets EXPECT_EQ compare whole vectors of them.
struct span {
  unsigned long start, end;
  bool operator==(const span &) const = default;
};

// Each test gets a fresh 32 MiB memory picture, a zeroed task with its own limits and credentials
// made current, and an empty address space. TearDown undoes these in reverse.
class Mmap : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order 13 is 8192 frames of 4 KiB, so the single RAM range of 32 << 20 bytes covers the whole
    // block.
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    // A process context: TLB flushes of a space without users reach the
    // other processors, which needs interrupts on.
    local_irq_save(irq_flags);
    local_irq_enable();
    // The two caches exist before mm_alloc runs. TearDown destroys them only after mmput.
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    // The task and signal state start zeroed. Every limit is then raised to 0x7fffffff, so only
    // the stack (8 MiB) and memlock (64 KiB, 16 pages) limits bind. The 32-page locked case
    // exceeds that memlock limit.
    std::memset(static_cast<void *>(&task), 0, sizeof task);
    std::memset(static_cast<void *>(&sig), 0, sizeof sig);
    for (auto &r : sig.rlim) r.rlim_cur = r.rlim_max = 0x7fffffff;
    sig.rlim[RLIMIT_STACK].rlim_cur = 8u << 20;
    sig.rlim[RLIMIT_MEMLOCK].rlim_cur = sig.rlim[RLIMIT_MEMLOCK].rlim_max = 64u << 10;
    task.signal = &sig;
    // A copy of init_cred with no effective capabilities. privileged() swaps back to init_cred
    // itself.
    user = init_cred;
    user.cap_effective = {};
    task.cred = &user;  // unprivileged unless a test says otherwise
    // The name and pid show up in the data-limit warning as "mapper (42)".
    std::strcpy(task.comm, "mapper");
    task.pid = 42;
    // The thread's previous task is kept so TearDown can make it current again.
    saved = current_thread_info()->task;
    current_thread_info()->task = &task;
    mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    // The memory-area code may not be built yet in this tree: the tests
    // that need it are skipped until it is.
    area_code = !host::catch_bug([&] { find_vma(mm, 0); }).has_value();
    if (area_code) anon_vma_init();
    mmap_init();
    mm->mmap_base = BASE;
    // With this base and the top-down search, map(0, ...) places each new area below BASE and
    // below the areas already there.
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    task.mm = task.mm_in_use = mm;
    // ExitLeavesNoPageOrPageTableBehind compares against this to show that teardown returns every
    // charge.
    committed_at_start = committed();
  }
  // mmput runs while current still names this task and the caches still exist. The overcommit
  // policy goes back to GUESS because CommitmentCharging changes it. The memory picture is dropped
  // last.
  void TearDown() override {
    if (mm) mmput(mm);
    task.mm = task.mm_in_use = nullptr;
    current_thread_info()->task = saved;
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    kmem_cache_destroy(vm_area_cachep);
    kmem_cache_destroy(mm_cachep);
    vm_area_cachep = mm_cachep = nullptr;
    if (area_code) anon_vma_reset_for_test();
    mmap_reset_for_test();
    local_irq_restore(irq_flags);
    mem.reset();
  }

  void privileged() { task.cred = &init_cred; }
  // The committed pages exactly (the counter's rough value lags by up to a
  // batch per CPU).
  static long committed() { return static_cast<long>(percpu_counter_sum(&vm_committed_as)); }

  // populate is filled by do_mmap and ignored. The result is either the mapped address or a
  // negative error read as unsigned.
  unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
                    unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS, file *f = nullptr, unsigned long pgoff = 0) {
    unsigned long populate;
    return do_mmap(f, addr, len, prot, flags, 0, pgoff, &populate);
  }
  unsigned long fixed(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE) {
    return map(addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
  }

  std::vector<span> areas() const {
    std::vector<span> v;
    // In list order, which is ascending address order.
    for (vm_area_struct *a = mm->mmap; a; a = a->next) v.push_back({a->start, a->end});
    return v;
  }
  // find_vma returns the first area ending above addr, which may start above it. Here that area is
  // kept only if it actually contains addr.
  vm_area_struct *at(unsigned long addr) const {
    vm_area_struct *v = find_vma(mm, addr);
    return v && v->start <= addr ? v : nullptr;
  }

  // A present, writable anonymous page at addr of its area, as a fault
  // would install it.
  page *touch(unsigned long addr) {
    vm_area_struct *vma = at(addr);
    EXPECT_NE(vma, nullptr);
    EXPECT_EQ(anon_vma_prepare(vma), 0);
    // The pgd slot serves as the middle level. A slot still equal to invalid_pte_table has no
    // table, so one is allocated before the entry is written.
    pgd_t *pmd = mm->pgd + (addr >> PGDIR_SHIFT);
    if (pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table)) EXPECT_EQ(__pte_alloc(mm, pmd, addr), 0);
    page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
    EXPECT_NE(p, nullptr);
    // The reverse mapping and the anonymous-page counter are set by hand, as a fault would set
    // them. exit_mmap and fork then see a normally mapped page.
    page_add_new_anon_rmap(p, vma, addr, false);
    atomic_inc(&mm->rss_stat[MM_ANONPAGES]);
    *pte_at(mm, addr) = __pte((page_to_pfn(p) << PTE_PFN_SHIFT) | PTE_PRESENT | PTE_WRITE | PTE_ACCESSED |
                              PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
    return p;
  }
  // Two-level walk: pgd index addr >> PGDIR_SHIFT, then entry (addr >> 12) & 1023 of that table.
  // For example, 0x00c01000 is entry 1 of the table in slot 3, since the tests treat each slot as
  // 4 MiB. Returns nullptr when the slot has no table.
  static pte_t *pte_at(mm_struct *m, unsigned long addr) {
    pgd_t w = m->pgd[addr >> PGDIR_SHIFT];
    if (pgd_val(w) == reinterpret_cast<unsigned long>(invalid_pte_table)) return nullptr;
    return reinterpret_cast<pte_t *>(pgd_val(w)) + ((addr >> 12) & 1023);
  }

  std::unique_ptr<mmtest::memory> mem;
  task_struct task;
  signal_state sig;
  cred user;
  task_struct *saved = nullptr;
  mm_struct *mm = nullptr;
  long committed_at_start = 0;
  bool area_code = false;
  unsigned long irq_flags = 0;
};

// --- The free-range searches --------------------------------------------------------

// The model: the searches look for a gap that holds length + alignment
// mask within the limits (so any alignment fits), the lowest such gap
// bottom-up, the highest top-down; a scan of every gap.
unsigned long brute(const std::vector<span> &v, const unmapped_area_request &r, bool topdown) {
  // The gaps run from 0 to the first start, between each end and the next start, and from the last
  // end to 0x80000000. The spans must be sorted and disjoint.
  std::vector<span> gaps;
  unsigned long prev_end = 0;
  for (const span &s : v) {
    gaps.push_back({prev_end, s.start});
    prev_end = s.end;
  }
  gaps.push_back({prev_end, 0x80000000});
  // A gap of length + align_mask always holds an aligned start. For example, length 0x2000 with
  // mask 0xf000 needs 0x11000.
  const unsigned long need = r.length + r.align_mask;
  unsigned long best = ENOMEM_;
  for (const span &g : gaps) {
    // The gap is clipped to [low_limit, high_limit). If the clipped range is empty or too short,
    // the gap is skipped.
    const unsigned long lo = std::max(g.start, r.low_limit), hi = std::min(g.end, r.high_limit);
    if (hi < lo || hi - lo < need) continue;
    // Bottom-up takes the first fitting gap and rounds lo up so that (start - offset) & mask == 0.
    // For example, lo 0x3000, offset 0x5000, mask 0xf000: (0x2000) & 0xf000 = 0x2000, giving
    // 0x5000.
    if (!topdown) return lo + ((r.align_offset - lo) & r.align_mask);
    // Top-down keeps overwriting best, so the last (highest) fitting gap wins. The candidate hi -
    // length is rounded down. For example, hi 0x20000, length 0x3000, offset 0x1000, mask 0xf000:
    // a = 0x1d000, minus 0xc000, giving 0x11000.
    const unsigned long a = hi - r.length;
    best = a - ((a - r.align_offset) & r.align_mask);
  }
  // Stays ENOMEM_ when no gap fits.
  return best;
}

// A gap tree over the given areas, built here without the area code: an
// ordinary red-black tree by start, then every subtree_gap computed
// bottom-up (the largest of the node's own gap and its children's).
struct gap_tree {
  mm_struct mm{};
  std::vector<vm_area_struct> v;
  explicit gap_tree(const std::vector<span> &spans) : v(spans.size()) {
    for (size_t i = 0; i < spans.size(); i++) {
      v[i].start = spans[i].start;
      v[i].end = spans[i].end;
      v[i].prev = i ? &v[i - 1] : nullptr;
      v[i].next = i + 1 < v.size() ? &v[i + 1] : nullptr;
      // A plain search-tree insert by start, then rb_insert_color to rebalance. No augmented
      // callbacks run, which is why subtree_gap is filled in afterwards.
      rbtree_node **link = &mm.area_tree.node, *parent = nullptr;
      while (*link) {
        parent = *link;
        link = v[i].start < rb_entry(parent, vm_area_struct, tree_node)->start ? &parent->left : &parent->right;
      }
      rb_link_node(&v[i].tree_node, parent, link);
      rb_insert_color(&v[i].tree_node, &mm.area_tree);
    }
    // Post-order visits both children before their parent, so each child's subtree_gap is final
    // when the parent reads it. The first area's own gap is measured from 0.
    for (rbtree_node *n = rb_first_postorder(&mm.area_tree); n; n = rb_next_postorder(n)) {
      vm_area_struct *a = rb_entry(n, vm_area_struct, tree_node);
      a->subtree_gap = a->start - (a->prev ? a->prev->end : 0);
      for (rbtree_node *c : {n->left, n->right})
        if (c) a->subtree_gap = std::max(a->subtree_gap, rb_entry(c, vm_area_struct, tree_node)->subtree_gap);
    }
    // The list head and highest end are set to match the tree, so the structure looks like a real
    // space's.
    mm.mmap = v.empty() ? nullptr : &v[0];
    mm.highest_end = v.empty() ? 0 : v.back().end;
  }
};

TEST_F(Mmap, FreeRangeSearchesMatchABruteForceScan) {
  std::mt19937 rng(0x5eed);
  // Round 0 builds no areas, which checks the searches on an empty space.
  for (int round = 0; round < 8; round++) {
    // A scatter of areas, some adjacent, some far apart (none in round 0).
    std::vector<span> spans;
    for (int i = 0; round && i < 40; i++) {
      // Starts fall below 0x7fff0 pages. After sorting, any span that overlaps the last kept one
      // is dropped, which leaves the list disjoint as brute requires.
      const unsigned long a = (rng() % 0x7fff0) * PG, len = (1 + rng() % 16) * PG;
      spans.push_back({a, a + len});
    }
    std::sort(spans.begin(), spans.end(), [](const span &x, const span &y) { return x.start < y.start; });
    std::vector<span> disjoint;
    for (const span &sp : spans)
      if (disjoint.empty() || sp.start >= disjoint.back().end) disjoint.push_back(sp);
    gap_tree t(disjoint);
    // The request carries no mm, so the searches are pointed at this round's tree through task.mm.
    // The fixture's own space is restored at the end of the round.
    task.mm = &t.mm;
    for (int q = 0; q < 150; q++) {
      unmapped_area_request r = {};
      r.length = (1 + rng() % 64) * PG;
      r.low_limit = (rng() % 0x40000) * PG;
      // high_limit is always at least one page above low_limit. Lengths run from 1 to 64 pages.
      r.high_limit = r.low_limit + (rng() % 0x40000) * PG + PG;
      // One query in three asks for 16-page alignment at an offset.
      r.align_mask = (rng() % 3 == 0) ? 0xf000 : 0;
      r.align_offset = (rng() % 16) * PG;
      SCOPED_TRACE(testing::Message() << "round " << round << " length " << r.length << " [" << std::hex
                                      << r.low_limit << ", " << r.high_limit << ") mask " << r.align_mask
                                      << " offset " << r.align_offset);
      const unsigned long up = unmapped_area(&r), down = unmapped_area_topdown(&r);
      EXPECT_EQ(up, brute(disjoint, r, false)) << "bottom-up";
      EXPECT_EQ(down, brute(disjoint, r, true)) << "top-down";
      // Besides matching the model, any address returned must keep the alignment rule.
      if (up != ENOMEM_) EXPECT_EQ((up - r.align_offset) & r.align_mask, 0u);
      if (down != ENOMEM_) EXPECT_EQ((down - r.align_offset) & r.align_mask, 0u);
    }
    task.mm = mm;
  }
}

// --- mmap -----------------------------------------------------------------------------

// A file with its own mapping, inode and mount, its mmap slot counted.
struct fake_file {
  inode ino{};
  address_space mapping{};
  vfsmount mnt{};
  file_operations fops{};
  file f{};
  // Counts calls to the mmap operation across every fake file. MappingChecksInOrder expects 0
  // after the rejected cases and 2 after the two shared maps.
  static inline int mmaps = 0;
  explicit fake_file(fmode_t mode, bool can_mmap = true) {
    init_rwsem(&mapping.i_mmap_rwsem);
    mapping.host = &ino;
    ino.i_mapping = &mapping;
    if (can_mmap) fops.mmap = [](file *, vm_area_struct *) {
      mmaps++;
      return 0;
    };
    f.f_op = &fops;
    f.f_mode = mode;
    f.f_inode = &ino;
    f.f_mapping = &mapping;
    f.f_path.mnt = &mnt;
    // A count this high keeps the file from being released here. Tests compare it back to 100 to
    // show each area's reference was dropped.
    atomic_set(&f.f_count, 100);  // never reaches the final release here
  }
};

TEST_F(Mmap, MappingChecksInOrder) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  fake_file ro(FMODE_READ), rw(FMODE_READ | FMODE_WRITE), wo(FMODE_WRITE), nomap(FMODE_READ, false);
  fake_file noexec(FMODE_READ);
  noexec.mnt.flags = MNT_NOEXEC;
  fixed(0x10000000, 4 * PG);
  struct {
    const char *what;
    file *f;
    unsigned long addr, len, prot, flags, pgoff, want;
  } const cases[] = {
      {"length 0", nullptr, 0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, EINVAL_},
      {"length rounds past the top", nullptr, 0, 0xfffff001, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, ENOMEM_},
      {"offset plus length wraps", &ro.f, 0, 2 * PG, PROT_READ, MAP_PRIVATE, 0xffffffff, static_cast<unsigned long>(-EOVERFLOW)},
      {"fixed, unaligned", nullptr, 0x20000800, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, EINVAL_},
      {"fixed, beyond the user limit", nullptr, 0x7ffff000, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, EINVAL_},
      {"longer than the user space", nullptr, 0, 0x80001000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0, ENOMEM_},
      {"no mapping type", nullptr, 0, PG, PROT_READ, MAP_ANONYMOUS, 0, EINVAL_},
      {"both types", &ro.f, 0, PG, PROT_READ, 3, 0, EINVAL_},
      {"shared anonymous grows down", nullptr, 0, PG, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, EINVAL_},
      {"shared writable, file read-only", &ro.f, 0, PG, PROT_WRITE, MAP_SHARED, 0, static_cast<unsigned long>(-EACCES)},
      {"file not open for reading", &wo.f, 0, PG, PROT_READ, MAP_PRIVATE, 0, static_cast<unsigned long>(-EACCES)},
      {"file without mmap", &nomap.f, 0, PG, PROT_READ, MAP_PRIVATE, 0, static_cast<unsigned long>(-ENODEV)},
      {"file grows down", &ro.f, 0, PG, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, 0, EINVAL_},
      {"exec on a no-exec mount", &noexec.f, 0, PG, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0, static_cast<unsigned long>(-EPERM)},
      {"locked over the limit", nullptr, 0, 32 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, 0, static_cast<unsigned long>(-EAGAIN)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row must fail with its own error before the file's mmap operation runs.
    EXPECT_EQ(map(c.addr, c.len, c.prot, c.flags, c.f, c.pgoff), c.want);
  }
  EXPECT_EQ(areas(), (std::vector<span>{{0x10000000, 0x10004000}})) << "no failure leaves an area";
  EXPECT_EQ(fake_file::mmaps, 0);

  // A hint below the lowest mappable address is raised to it.
  const unsigned long saved_min = mmap_min_addr;
  // A hint of 0x3456 is below the raised minimum, so the mapping is placed at the minimum instead.
  mmap_min_addr = 0x10000;
  EXPECT_EQ(map(0x3456, PG), 0x10000u);
  mmap_min_addr = saved_min;
  // A shared mapping of a read-only file is not writable later either.
  const unsigned long s = map(0, PG, PROT_READ, MAP_SHARED, &ro.f);
  ASSERT_FALSE(s & 0xfff);
  EXPECT_EQ(at(s)->vm_flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_MAYSHARE);
  const unsigned long w = map(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, &rw.f);
  ASSERT_FALSE(w & 0xfff);
  EXPECT_EQ(at(w)->vm_flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_SHARED | VM_MAYSHARE | VM_MAYWRITE);
  // A writable shared area registers once on the mapping. The registration is dropped when the
  // area is unmapped.
  EXPECT_EQ(atomic_read(&rw.mapping.i_mmap_writable), 1) << "the linked area holds one registration";
  EXPECT_EQ(fake_file::mmaps, 2);
  EXPECT_EQ(do_munmap(mm, w, PG), 0);
  EXPECT_EQ(atomic_read(&rw.mapping.i_mmap_writable), 0);
  EXPECT_EQ(atomic_read(&rw.f.f_count), 100) << "the area's file reference is dropped";
  // Unmapping the whole user range removes every remaining area, including the read-only shared
  // one.
  EXPECT_EQ(do_munmap(mm, 0, 0x80000000), 0);
  EXPECT_EQ(atomic_read(&ro.f.f_count), 100);
}

TEST_F(Mmap, FixedReplacesAndAdjacentPrivateMappingsMerge) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  ASSERT_EQ(fixed(0x20000000, 4 * PG), 0x20000000u);
  // Two adjacent private anonymous ranges with the same protection become one area of six pages.
  ASSERT_EQ(fixed(0x20004000, 2 * PG), 0x20004000u);
  EXPECT_EQ(areas(), (std::vector<span>{{0x20000000, 0x20006000}})) << "merged into one area";
  EXPECT_EQ(mm->map_count, 1);
  // A fixed read-only mapping over the middle replaces that part.
  ASSERT_EQ(fixed(0x20002000, PG, PROT_READ), 0x20002000u);
  EXPECT_EQ(areas(), (std::vector<span>{{0x20000000, 0x20002000}, {0x20002000, 0x20003000}, {0x20003000, 0x20006000}}));
  // Replacing the middle page changes how the pages are split into areas, but not their total of 6
  // pages.
  EXPECT_EQ(mm->total_vm, 6u);
  EXPECT_EQ(at(0x20002000)->vm_flags & (VM_READ | VM_WRITE), VM_READ);
}

TEST_F(Mmap, CommitmentCharging) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  struct {
    int policy;
    unsigned long flags;
    bool accounted;
  } const cases[] = {
      {OVERCOMMIT_GUESS, 0, true},
      {OVERCOMMIT_GUESS, MAP_NORESERVE, false},
      {OVERCOMMIT_ALWAYS, MAP_NORESERVE, false},
      {OVERCOMMIT_NEVER, MAP_NORESERVE, true},
  };
  // The cases run with init_cred. Each case uses its own 1 MiB-apart address.
  privileged();
  unsigned long addr = 0x30000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.policy);
    sysctl_overcommit_memory = c.policy;
    const long before = committed();
    ASSERT_EQ(map(addr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | c.flags), addr);
    EXPECT_EQ((at(addr)->vm_flags & VM_ACCOUNT) != 0, c.accounted);
    // An accounted mapping charges its 4 pages to the commit counter. MAP_NORESERVE escapes the
    // charge under GUESS and ALWAYS, but not under NEVER.
    EXPECT_EQ(committed() - before, c.accounted ? 4 : 0);
    EXPECT_EQ(do_munmap(mm, addr, 4 * PG), 0);
    EXPECT_EQ(committed(), before) << "munmap gives the charge back";
    addr += 0x100000;
  }
  // Read-only and shared mappings are never charged.
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  ASSERT_EQ(fixed(addr, PG, PROT_READ), addr);
  EXPECT_FALSE(at(addr)->vm_flags & VM_ACCOUNT);
}

TEST_F(Mmap, AddressSpaceAndDataLimits) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  sig.rlim[RLIMIT_AS].rlim_cur = 16 * PG;
  // Exactly 16 pages fit under the 16-page address-space limit, placed just below BASE. Any
  // further page is refused.
  EXPECT_EQ(map(0, 16 * PG), static_cast<unsigned long>(0x78000000 - 16 * PG));
  EXPECT_EQ(map(0, PG), ENOMEM_) << "the address-space limit";
  sig.rlim[RLIMIT_AS].rlim_cur = 0x7fffffff;
  host::printk_clear();
  sig.rlim[RLIMIT_DATA].rlim_cur = 20 * PG;
  // The 16 writable pages above already count as data. Adding 8 gives 24 pages, 98304 bytes, over
  // the 20-page limit of 81920. The warning is printed only once for the two refusals.
  EXPECT_EQ(map(0, 8 * PG), ENOMEM_) << "data limit";
  EXPECT_EQ(map(0, 8 * PG), ENOMEM_);
  const std::string log = host::printk_raw();
  const auto first = log.find("VmData");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("VmData", first + 1), std::string::npos) << "the warning is printed once";
  EXPECT_NE(log.find("mmap: mapper (42): VmData 98304 exceed data ulimit 81920"), std::string::npos) << log;
  // A read-only mapping is not data.
  EXPECT_FALSE(map(0, 8 * PG, PROT_READ) & 0xfff);
  // With the data limit 0, up to the maximum is allowed.
  sig.rlim[RLIMIT_DATA].rlim_cur = 0;
  // With the current limit 0, the maximum of 24 pages applies. 16 + 8 pages fit; a further 8 pages
  // (32 in all) do not.
  sig.rlim[RLIMIT_DATA].rlim_max = 24 * PG;
  EXPECT_FALSE(map(0, 8 * PG) & 0xfff);
  EXPECT_EQ(map(0, 8 * PG), ENOMEM_);
}

// --- munmap ----------------------------------------------------------------------------

TEST_F(Mmap, MunmapSplitsAndRemoves) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  constexpr unsigned long A = 0x40000000;
  struct {
    const char *what;
    unsigned long start, len;
    int ret;
    std::vector<span> left;
  } const cases[] = {
      {"the middle", A + PG, 2 * PG, 0, {{A, A + PG}, {A + 3 * PG, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
      {"the head", A, 3 * PG, 0, {{A + 3 * PG, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
      {"the tail", A + 6 * PG, 2 * PG, 0, {{A, A + 6 * PG}, {A + 0x10000, A + 0x12000}}},
      {"across two areas and the hole", A + 4 * PG, 0xd000, 0, {{A, A + 4 * PG}, {A + 0x11000, A + 0x12000}}},
      {"all", A, 0x12000, 0, {}},
      {"nothing mapped", A + 0x20000, PG, 0, {{A, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
      {"unaligned", A + 1, PG, -EINVAL, {{A, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
      {"length 0", A, 0, -EINVAL, {{A, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
      {"beyond the user limit", 0x7ffff000, 2 * PG, -EINVAL, {{A, A + 8 * PG}, {A + 0x10000, A + 0x12000}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fixed(A, 8 * PG), A);
    ASSERT_EQ(fixed(A + 0x10000, 2 * PG, PROT_READ), A + 0x10000);
    EXPECT_EQ(do_munmap(mm, c.start, c.len), c.ret);
    EXPECT_EQ(areas(), c.left);
    EXPECT_EQ(mm->map_count, static_cast<int>(c.left.size()));
    unsigned long pages = 0;
    // total_vm must equal the pages left. For example, "across two areas and the hole" leaves 4 +
    // 1 = 5 pages.
    for (const span &s : c.left) pages += (s.end - s.start) >> 12;
    EXPECT_EQ(mm->total_vm, pages);
    ASSERT_EQ(do_munmap(mm, 0, 0x80000000), 0);
  }
}

TEST_F(Mmap, MunmapOfTheMiddleNeedsRoomForOneMoreArea) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  ASSERT_EQ(fixed(0x40000000, 3 * PG), 0x40000000u);
  const int saved_max = sysctl_max_map_count;
  // Cutting a page out of the middle would make two areas from one, which the limit of 1 forbids.
  // Cutting an end keeps one area.
  sysctl_max_map_count = 1;
  EXPECT_EQ(do_munmap(mm, 0x40001000, PG), -ENOMEM);
  EXPECT_EQ(areas(), (std::vector<span>{{0x40000000, 0x40003000}})) << "nothing changed";
  EXPECT_EQ(do_munmap(mm, 0x40000000, PG), 0) << "cutting an end makes no new area";
  sysctl_max_map_count = saved_max;
}

// --- The program break ---------------------------------------------------------------------

TEST_F(Mmap, BreakGrowsShrinksAndRefuses) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  mm->start_data = 0x00400000;
  mm->end_data = mm->start_brk = mm->brk = 0x00500000;
  // The area at 0x00510000 is the ceiling the heap cannot reach.
  ASSERT_EQ(fixed(0x00510000, PG, PROT_READ), 0x00510000u);  // an area above the heap
  struct {
    const char *what;
    unsigned long ask, brk;
  } const cases[] = {
      {"below the minimum", 0x004ff000, 0x00500000},
      {"grow by 3.5 pages", 0x00503800, 0x00503800},
      {"within the same page", 0x00503900, 0x00503900},
      {"shrink by two pages", 0x00501100, 0x00501100},
      {"up to one page below the next area", 0x0050f000, 0x0050f000},
      {"to within a page of the next area", 0x0050f001, 0x0050f000},
      {"back to the start", 0x00500000, 0x00500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A refused request leaves brk unchanged. For example, 0x0050f001 would round up to
    // 0x00510000, which would touch the area above, so brk stays at 0x0050f000.
    EXPECT_EQ(static_cast<unsigned long>(sys_brk(c.ask)), c.brk);
    EXPECT_EQ(mm->brk, c.brk);
    // The heap area ends at brk rounded up to a page, and there is no heap area at all when that
    // equals the start.
    const unsigned long top = (c.brk + PG - 1) & ~(PG - 1);
    vm_area_struct *heap = at(0x00500000);
    if (top == 0x00500000) {
      EXPECT_EQ(heap, nullptr);
    } else {
      ASSERT_NE(heap, nullptr);
      EXPECT_EQ(heap->end, top);
      EXPECT_EQ(heap->vm_flags & 0x1000ff, 0x100073u) << "read, write, may-read/write/exec, account";
    }
  }
  EXPECT_EQ(mm->data_vm, 0u);
  // The data limit counts the heap and the data segment.
  sig.rlim[RLIMIT_DATA].rlim_cur = 0x00104000;
  EXPECT_EQ(static_cast<unsigned long>(sys_brk(0x00504000)), 0x00504000u);
  EXPECT_EQ(static_cast<unsigned long>(sys_brk(0x00505000)), 0x00504000u);
}

// --- Stack growth ----------------------------------------------------------------------------

TEST_F(Mmap, StackGrowsByPagesAboveItsGuard) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  constexpr unsigned long top = 0x7f000000;
  ASSERT_EQ(map(top - 4 * PG, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN),
            top - 4 * PG);
  vm_area_struct *stack = at(top - PG);
  ASSERT_NE(stack, nullptr);
  const unsigned long pgoff = stack->file_pgoff;
  // The address is rounded down to its page, so the stack grows by two pages. file_pgoff drops by
  // the same two pages.
  EXPECT_EQ(expand_stack(stack, top - 6 * PG + 12), 0);
  EXPECT_EQ(stack->start, top - 6 * PG);
  EXPECT_EQ(stack->file_pgoff, pgoff - 2);
  EXPECT_EQ(mm->stack_vm, 6u);
  EXPECT_EQ(mm->total_vm, 6u);
  // find_extend_vma grows the stack to cover an address below it.
  EXPECT_EQ(find_extend_vma(mm, top - 7 * PG), stack);
  EXPECT_EQ(stack->start, top - 7 * PG);

  // An area ending exactly where the stack would grow to is a guard.
  ASSERT_EQ(fixed(top - 9 * PG, PG, PROT_READ), top - 9 * PG);
  // The area at top - 9 * PG ends at top - 8 * PG, so growing down to top - 8 * PG is refused.
  EXPECT_EQ(expand_stack(stack, top - 8 * PG), -ENOMEM);
  EXPECT_EQ(stack->start, top - 7 * PG);
  EXPECT_EQ(expand_stack(stack, top - 8 * PG + 1), -ENOMEM) << "rounded down to the same page";
  // The stack limit counts all but the lowest page.
  sig.rlim[RLIMIT_STACK].rlim_cur = 7 * PG;
  // top - 7 * PG is already the stack's start, so nothing grows and the limit is not checked
  // against new pages.
  EXPECT_EQ(expand_stack(stack, top - 8 * PG + PG), 0) << "no growth needed";
  ASSERT_EQ(do_munmap(mm, top - 9 * PG, PG), 0);
  EXPECT_EQ(expand_stack(stack, top - 8 * PG), 0) << "7 pages above the lowest";
  // Nine pages would count 8 against the 7-page limit.
  EXPECT_EQ(expand_downwards(stack, top - 9 * PG), -ENOMEM) << "beyond the stack limit";
  EXPECT_EQ(stack->start, top - 8 * PG);
  // Far below, beyond the stack limit: no area.
  EXPECT_EQ(find_extend_vma(mm, 0x10000000), nullptr);
  EXPECT_EQ(stack->start, top - 8 * PG);
}

// --- Teardown and fork ------------------------------------------------------------------------

TEST_F(Mmap, ExitLeavesNoPageOrPageTableBehind) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  const unsigned long tables_before = zone_page_state_snapshot(mem->normal(), NR_PAGETABLE);
  // Areas in three table ranges, 20 pages with entries: the teardown
  // batch needs an extra batch page beyond the record's own.
  ASSERT_EQ(fixed(0x00400000, 8 * PG), 0x00400000u);
  // The 8 MiB area spans pgd slots 3 and 4. Touching every 0x80000 from 0x00c00000 fills 8 pages
  // in slot 3 and 4 in slot 4. Together with slot 1, that makes three tables.
  ASSERT_EQ(fixed(0x00c00000, 0x800000), 0x00c00000u);
  std::vector<page *> pages;
  for (int i = 0; i < 8; i++) pages.push_back(touch(0x00400000 + i * PG));
  for (int i = 0; i < 12; i++) pages.push_back(touch(0x00c00000 + i * 0x80000));
  std::vector<page *> tables;
  for (unsigned long a : {0x00400000UL, 0x00c00000UL, 0x01000000UL})
    tables.push_back(virt_to_page(reinterpret_cast<void *>(pgd_val(mm->pgd[a >> PGDIR_SHIFT]))));
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 3);
  EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_PAGETABLE), tables_before + 3);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 20);
  exit_mmap(mm);
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 0);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_PAGETABLE), tables_before);
  for (unsigned i = 0; i < USER_PTRS_PER_PGD; i++)
    EXPECT_EQ(pgd_val(mm->pgd[i]), reinterpret_cast<unsigned long>(invalid_pte_table)) << i;
  for (page *p : pages) {
    EXPECT_EQ(page_count(p), 0) << "freed";
    // -1 is the raw map count of a page that no entry maps.
    EXPECT_EQ(page_mapcount_raw(p), -1);
  }
  // The table pages themselves are returned as well; NR_PAGETABLE falls back to its value at the
  // start.
  for (page *t : tables) EXPECT_EQ(page_count(t), 0) << "table page freed";
  EXPECT_EQ(mm->mmap, nullptr);
  EXPECT_EQ(committed(), committed_at_start) << "the areas' charge is returned";
}

TEST_F(Mmap, MunmapFreesTablesOnlyBetweenItsNeighbours) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  // Three areas, each in its own 4 MiB range; removing the middle one frees
  // only its table page.
  ASSERT_EQ(fixed(0x00400000, PG), 0x00400000u);
  ASSERT_EQ(fixed(0x00800000, 2 * PG, PROT_READ), 0x00800000u);
  ASSERT_EQ(fixed(0x00c00000, PG), 0x00c00000u);
  touch(0x00400000);
  touch(0x00c00000);
  // The middle area has a table of its own (as a read fault would make).
  ASSERT_EQ(__pte_alloc(mm, mm->pgd + 2, 0x00800000), 0);
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 3);
  EXPECT_EQ(do_munmap(mm, 0x00800000, 2 * PG), 0);
  EXPECT_EQ(atomic_read(&mm->nr_ptes), 2);
  EXPECT_NE(pte_at(mm, 0x00400000), nullptr);
  EXPECT_EQ(pte_at(mm, 0x00800000), nullptr);
  EXPECT_NE(pte_at(mm, 0x00c00000), nullptr);
  // A table page shared with a surviving area stays.
  ASSERT_EQ(fixed(0x00c01000, PG, PROT_READ), 0x00c01000u);
  EXPECT_EQ(do_munmap(mm, 0x00c00000, PG), 0);
  EXPECT_NE(pte_at(mm, 0x00c00000), nullptr);
  EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1);
}

TEST_F(Mmap, ForkCopiesAnonymousEntriesWriteProtected) {
  if (!area_code) GTEST_SKIP() << "the memory-area code is not built yet";
  ASSERT_EQ(fixed(0x00400000, 4 * PG), 0x00400000u);
  page *p = touch(0x00401000);
  // This area is read-only and never touched, so it has no anon_vma. copy_page_range skips it even
  // though a table was allocated under it.
  const unsigned long ro = map(0, 2 * PG, PROT_READ);  // no anon_vma: nothing to copy
  ASSERT_FALSE(ro & 0xfff);
  ASSERT_EQ(__pte_alloc(mm, mm->pgd + (ro >> PGDIR_SHIFT), ro), 0);

  mm_struct *child = mm_alloc();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(copy_page_range(child, mm, at(ro)), 0);
  EXPECT_EQ(pte_at(child, ro), nullptr) << "nothing copied for an area faults can refill";
  EXPECT_EQ(copy_page_range(child, mm, at(0x00401000)), 0);
  pte_t *c = pte_at(child, 0x00401000), *parent = pte_at(mm, 0x00401000);
  ASSERT_NE(c, nullptr);
  // Parent and child entries point at the same page. Both lose write and dirty, and the child also
  // loses accessed.
  EXPECT_EQ(pte_val(*c) >> PTE_PFN_SHIFT, page_to_pfn(p)) << "the same page";
  EXPECT_FALSE(pte_val(*parent) & (PTE_WRITE | PTE_DIRTY)) << "the parent is write-protected";
  EXPECT_FALSE(pte_val(*c) & (PTE_WRITE | PTE_DIRTY | PTE_ACCESSED));
  // The page gains a reference and a second mapping: raw map count 1 means two entries.
  EXPECT_EQ(page_count(p), 2);
  EXPECT_EQ(page_mapcount_raw(p), 1) << "mapped twice";
  EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 1);
  EXPECT_EQ(atomic_read(&child->nr_ptes), 1);
  // The child has no areas of its own here: tear its tables down by hand.
  tlb_gather tlb;
  tlb_gather_mmu(&tlb, child, 0, ~0UL);
  // A copy of the parent's area, owned by the child, gives unmap_page_range the bounds it needs
  // without linking anything into the child.
  vm_area_struct shadow = *at(0x00401000);
  shadow.owner_mm = child;
  shadow.next = nullptr;
  // Only the entries: the shadow area is not linked anywhere.
  unmap_page_range(&tlb, &shadow, shadow.start, shadow.end, nullptr);
  // Frees every table range of the child, with no floor or ceiling.
  free_pgd_range(&tlb, 0, 0x80000000, 0, 0);
  tlb_finish_mmu(&tlb, 0, ~0UL);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 0);
  mmput(child);
}

TEST_F(Mmap, FreePgdRangeFloorAndCeiling) {
  // Table pages at 4 MiB ranges 1..6; each case frees what its bounds allow.
  struct {
    unsigned long addr, end, floor, ceiling;
    // Slots of tables left after the case. A floor or ceiling inside a 4 MiB range keeps that
    // range's table, because an area there may still need it. For example, floor 0x00500000 keeps
    // slot 1, and ceiling 0x01800000 keeps slot 6. A ceiling of 0 sets no upper bound.
    std::vector<int> kept;
  } const cases[] = {
      {0x00400000, 0x01c00000, 0, 0, {}},                              // nothing around: all go
      {0x00500000, 0x00c00000, 0x00500000, 0x01400000, {1, 3, 4, 5, 6}},  // floor inside range 1: kept
      {0x00400000, 0x00c00000, 0x00400000, 0x00b00000, {2, 3, 4, 5, 6}},  // ceiling inside range 2: kept
      {0x00400000, 0x00801000, 0x003ff000, 0x00c00000, {3, 4, 5, 6}},     // bounds on the edges
      {0x01000000, 0x01c00000, 0, 0x01800000, {1, 2, 3, 6}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " " << c.floor << " " << c.ceiling);
    // Slot i holds the table for addresses i * 0x400000 up to (i + 1) * 0x400000.
    for (int i = 1; i <= 6; i++) ASSERT_EQ(__pte_alloc(mm, mm->pgd + i, i * 0x400000), 0);
    tlb_gather tlb;
    tlb_gather_mmu(&tlb, mm, c.addr, c.end);
    free_pgd_range(&tlb, c.addr, c.end, c.floor, c.ceiling);
    tlb_finish_mmu(&tlb, c.addr, c.end);
    std::vector<int> kept;
    for (int i = 1; i <= 6; i++)
      if (pte_at(mm, i * 0x400000)) kept.push_back(i);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(atomic_read(&mm->nr_ptes), static_cast<int>(c.kept.size()));
    // Each case ends by freeing every remaining table, so the next case starts from six fresh
    // ones.
    tlb_gather_mmu(&tlb, mm, 0, ~0UL);
    free_pgd_range(&tlb, 0, 0x80000000, 0, 0);
    tlb_finish_mmu(&tlb, 0, ~0UL);
  }
}

}  // namespace
