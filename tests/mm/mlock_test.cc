// Memory locking over a real address space: the calls' checks and the
// lock limit, the area flags and locked_vm, the pages' locked-in-memory
// mark and their unevictable list, population errors, mlockall's future
// flag, a page kept locked by a second locked mapping, and the locked
// shared-memory count of a user.
#include "mm/user_mm_fixture.h"

#include <varnu/percpu.h>
#include <varnu/vmstat.h>

using namespace varnu;
using mmtest::PG;
using mmtest::span;

namespace {

constexpr unsigned long A = 0x10000000;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4;

unsigned long events(vm_event_item item) {
  unsigned long sum = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += per_cpu_ptr(&vm_event_states, cpu)->event[item];
  return sum;
}

class Mlock : public mmtest::user_mm {
 protected:
  long nr_mlock() {
    return static_cast<long>(zone_page_state_snapshot(page_zone(zero), NR_MLOCK));
  }
  // The page is marked and sits on the unevictable list.
  static bool held(page *p) { return p && PageMlocked(p) && PageUnevictable(p) && PageLRU(p); }
};

TEST_F(Mlock, CallChecks) {
  ASSERT_EQ(fixed(A, 4 * PG), A);
  ASSERT_EQ(fixed(A + 6 * PG, 2 * PG), A + 6 * PG);
  struct {
    const char *what;
    long got, want;
  } const cases[] = {
      {"mlock2 with an unknown flag", sys_mlock2(A, PG, 2), -EINVAL},
      {"mlockall without flags", sys_mlockall(0), -EINVAL},
      {"mlockall with an unknown flag", sys_mlockall(8), -EINVAL},
      {"mlock over a hole", sys_mlock(A + 2 * PG, 6 * PG), -ENOMEM},
      {"mlock of nothing", sys_mlock(0x30000000, PG), -ENOMEM},
      {"munlock of an unlocked range", sys_munlock(A + 6 * PG, 2 * PG), 0},
      {"munlock of a range with a hole", sys_munlock(A, 8 * PG), -ENOMEM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  // The areas before the hole stayed locked; munlock over the hole undid them.
  EXPECT_EQ(mm->locked_vm, 0u);
  EXPECT_EQ(flags_at(A + 2 * PG) & VM_LOCKED, 0u);

  ASSERT_EQ(sys_mlock(A + 2 * PG, 6 * PG), -ENOMEM);
  EXPECT_TRUE(flags_at(A + 2 * PG) & VM_LOCKED);
  EXPECT_EQ(flags_at(A) & VM_LOCKED, 0u);
  EXPECT_EQ(flags_at(A + 6 * PG) & VM_LOCKED, 0u);
  EXPECT_EQ(mm->locked_vm, 2u);

  // Two pages locked, two more asked for: the limit must hold four, and
  // four is enough (the locked half is not counted twice).
  set_memlock(3 * PG);
  EXPECT_EQ(sys_mlock(A, 4 * PG), -ENOMEM);
  set_memlock(4 * PG);
  EXPECT_EQ(sys_mlock(A, 4 * PG), 0);
  EXPECT_EQ(mm->locked_vm, 4u);
  EXPECT_EQ(sys_mlock(A + 6 * PG, PG), -ENOMEM) << "over the limit";
  set_memlock(0);
  EXPECT_EQ(sys_mlock(A + 6 * PG, PG), -EPERM);
  EXPECT_EQ(sys_mlockall(MCL_CURRENT), -EPERM);
  privileged();
  EXPECT_EQ(sys_mlock(A + 6 * PG, 2 * PG), 0) << "the lock capability lifts the limit";
  EXPECT_EQ(mm->locked_vm, 6u);
}

TEST_F(Mlock, LockingMarksPagesAndUnlockingGivesThemBack) {
  set_memlock(16 * PG);
  ASSERT_EQ(fixed(A, 8 * PG), A);
  // Pages already there are marked by the population; missing ones are
  // faulted in marked.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(write(A + i * PG, static_cast<unsigned char>(i + 1)));
  lru_add_drain();
  const long base = nr_mlock();
  const unsigned long mlocked = events(UNEVICTABLE_PGMLOCKED), munlocked = events(UNEVICTABLE_PGMUNLOCKED);

  // Start and length are widened to whole pages.
  ASSERT_EQ(sys_mlock(A + PG + 100, 4 * PG), 0);
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + PG}, {A + PG, A + 6 * PG}, {A + 6 * PG, A + 8 * PG}}));
  EXPECT_EQ(mm->locked_vm, 5u);
  for (int i = 1; i < 6; i++) EXPECT_TRUE(held(page_at(A + i * PG))) << "page " << i;
  EXPECT_EQ(page_at(A + 6 * PG), nullptr);
  EXPECT_FALSE(PageMlocked(page_at(A)));
  EXPECT_EQ(nr_mlock(), base + 5);
  EXPECT_EQ(events(UNEVICTABLE_PGMLOCKED), mlocked + 5);
  EXPECT_EQ(read(A + 2 * PG), 3) << "contents kept";

  // Locking again changes nothing.
  ASSERT_EQ(sys_mlock(A + PG, 5 * PG), 0);
  EXPECT_EQ(mm->locked_vm, 5u);

  ASSERT_EQ(sys_munlock(A, 8 * PG), 0);
  EXPECT_EQ(areas(), (std::vector<span>{{A, A + 8 * PG}})) << "merged again";
  EXPECT_EQ(mm->locked_vm, 0u);
  for (int i = 1; i < 6; i++) {
    page *p = page_at(A + i * PG);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(PageMlocked(p)) << i;
    EXPECT_FALSE(PageUnevictable(p)) << i;
  }
  lru_add_drain();
  for (int i = 1; i < 6; i++) EXPECT_TRUE(PageLRU(page_at(A + i * PG))) << "back on an evictable list " << i;
  EXPECT_EQ(nr_mlock(), base);
  EXPECT_EQ(events(UNEVICTABLE_PGMUNLOCKED), munlocked + 5);

  // Unmapping a locked range takes its count and marks along.
  ASSERT_EQ(sys_mlock(A, 2 * PG), 0);
  EXPECT_EQ(nr_mlock(), base + 2);
  ASSERT_EQ(sys_munmap(A, 2 * PG), 0);
  EXPECT_EQ(mm->locked_vm, 0u);
  EXPECT_EQ(nr_mlock(), base);
}

// Faults of this area run out of memory.
unsigned int oom_fault(vm_area_struct *, fault_request *) { return VM_FAULT_OOM; }
const vm_operations_struct oom_ops = {.fault = oom_fault};

TEST_F(Mlock, PopulationErrorsBecomeTheLockingErrors) {
  set_memlock(16 * PG);
  // No access at all: the population cannot touch the pages (-EFAULT).
  ASSERT_EQ(fixed(A, 2 * PG, PROT_NONE), A);
  EXPECT_EQ(sys_mlock(A, 2 * PG), -ENOMEM);
  EXPECT_TRUE(flags_at(A) & VM_LOCKED) << "the area stays locked";
  EXPECT_EQ(mm->locked_vm, 2u);

  // Out of memory while faulting in: -EAGAIN.
  mmtest::fake_file &rw = new_file(FMODE_READ | FMODE_WRITE);
  rw.fops.mmap = [](file *, vm_area_struct *vma) {
    vma->vm_ops = &oom_ops;
    return 0;
  };
  ASSERT_EQ(map(A + 4 * PG, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_FIXED, &rw.f), A + 4 * PG);
  EXPECT_EQ(sys_mlock(A + 4 * PG, 2 * PG), -EAGAIN);
  EXPECT_TRUE(flags_at(A + 4 * PG) & VM_LOCKED);
  EXPECT_EQ(mm->locked_vm, 4u);
}

TEST_F(Mlock, MlockallCurrentFutureAndOnFault) {
  set_memlock(4 * PG);
  ASSERT_EQ(fixed(A, 2 * PG), A);
  ASSERT_EQ(fixed(A + 4 * PG, PG), A + 4 * PG);
  ASSERT_EQ(sys_mlockall(MCL_FUTURE), 0);
  EXPECT_EQ(mm->def_flags & VM_LOCKED_MASK, VM_LOCKED);
  EXPECT_EQ(flags_at(A) & VM_LOCKED, 0u) << "future alone leaves the present areas";
  ASSERT_EQ(fixed(0x20000000, PG), 0x20000000u);
  EXPECT_TRUE(flags_at(0x20000000) & VM_LOCKED) << "a new area starts locked";
  EXPECT_EQ(mm->locked_vm, 1u);

  ASSERT_EQ(sys_mlockall(MCL_CURRENT | MCL_ONFAULT), 0);
  EXPECT_EQ(mm->def_flags & VM_LOCKED_MASK, 0u);
  for (unsigned long a : {A, A + 4 * PG, 0x20000000UL})
    EXPECT_EQ(flags_at(a) & VM_LOCKED_MASK, VM_LOCKED_MASK) << std::hex << a;
  EXPECT_EQ(mm->locked_vm, 4u);
  EXPECT_EQ(page_at(A), nullptr) << "locked on fault: nothing populated ahead";
  ASSERT_TRUE(write(A, 7));
  EXPECT_TRUE(held(page_at(A)));

  ASSERT_EQ(sys_munlockall(), 0);
  EXPECT_EQ(mm->locked_vm, 0u);
  EXPECT_FALSE(PageMlocked(page_at(A)));
  for (unsigned long a : {A, A + 4 * PG, 0x20000000UL}) EXPECT_EQ(flags_at(a) & VM_LOCKED_MASK, 0u);

  // Current locking needs the whole address space within the limit.
  ASSERT_EQ(fixed(0x30000000, 4 * PG), 0x30000000u);
  EXPECT_EQ(sys_mlockall(MCL_CURRENT), -ENOMEM);
  EXPECT_EQ(mm->locked_vm, 0u);
  // The on-fault bit alone locks nothing: it unlocks like munlockall.
  ASSERT_EQ(sys_mlock(A, PG), 0);
  ASSERT_EQ(sys_mlockall(MCL_ONFAULT), 0);
  EXPECT_EQ(mm->locked_vm, 0u);
  EXPECT_EQ(flags_at(A) & VM_LOCKED, 0u);
}

TEST_F(Mlock, APageOfAnotherLockedMappingStaysLocked) {
  set_memlock(16 * PG);
  ASSERT_EQ(fixed(A, PG), A);
  ASSERT_TRUE(write(A, 0x5a));
  ASSERT_EQ(sys_mlock(A, PG), 0);
  page *p = page_at(A);
  ASSERT_TRUE(held(p));

  // A second locked mapping of the same anonymous page (what a fork's
  // copy of a locked area gives): same family, same page offset.
  constexpr unsigned long B = 0x30000000;
  down_write(&mm->mmap_sem);
  vm_area_struct *v = at(A);
  bool need_rmap_locks;
  vm_area_struct *b = copy_vma(&v, B, PG, v->file_pgoff, &need_rmap_locks);
  ASSERT_NE(b, nullptr);
  mm->locked_vm++;
  spinlock *ptl;
  pte_t *pte = __get_locked_pte(mm, B, &ptl);
  ASSERT_NE(pte, nullptr);
  *pte = pte_wrprotect(entry(A));
  *pte_at(A) = pte_wrprotect(entry(A));
  get_page(p);
  atomic_inc(&p->_mapcount);
  atomic_inc(&mm->rss_stat[MM_ANONPAGES]);
  spin_unlock(ptl);
  up_write(&mm->mmap_sem);

  const long before = nr_mlock();
  ASSERT_EQ(sys_munlock(A, PG), 0);
  EXPECT_TRUE(held(p)) << "still locked by the other mapping";
  EXPECT_EQ(nr_mlock(), before);
  ASSERT_EQ(sys_munlock(B, PG), 0);
  EXPECT_FALSE(PageMlocked(p));
  EXPECT_FALSE(PageUnevictable(p));
  EXPECT_EQ(nr_mlock(), before - 1);
}

TEST_F(Mlock, UserShmLockCountsPagesWithinTheLimit) {
  user_account u{};
  atomic_set(&u.__count, 2);
  set_memlock(3 * PG);
  EXPECT_EQ(user_shm_lock(2 * PG + 1, &u), 1);
  EXPECT_EQ(u.locked_shm, 3u);
  EXPECT_EQ(atomic_read(&u.__count), 3);
  EXPECT_EQ(user_shm_lock(1, &u), 0) << "over the limit";
  EXPECT_EQ(u.locked_shm, 3u);
  set_memlock(0x7fffffff);
  EXPECT_EQ(user_shm_lock(100 * PG, &u), 1) << "unlimited: always, still counted";
  EXPECT_EQ(u.locked_shm, 103u);
  user_shm_unlock(100 * PG, &u);
  set_memlock(PG);
  privileged();
  EXPECT_EQ(user_shm_lock(PG, &u), 1) << "the lock capability";
  user_shm_unlock(PG, &u);
  user_shm_unlock(2 * PG + 1, &u);
  EXPECT_EQ(u.locked_shm, 0u);
  EXPECT_EQ(atomic_read(&u.__count), 2);
}

}  // namespace
