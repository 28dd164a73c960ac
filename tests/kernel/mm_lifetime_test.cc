// The address space's life: the two counts and what each reaching zero
// does, references to another task's space, duplication at fork, the
// executable's references and the release at exit (clear-child-tid, vfork).
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>

#include "exit_family.h"
#include "mm/mm_machine.h"

#include "host/stat_undefs.h"

#include <mips/pgtable.h>

#include <mips/mmap.h>
#include <varnu/completion.h>
#include <varnu/fs.h>
#include <varnu/irqflags.h>
#include <varnu/mman.h>
#include <varnu/mount.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/futex.h>
#include <varnu/mm.h>
#include <varnu/percpu_counter.h>
#include <varnu/mm_struct.h>
#include <varnu/sched/mm.h>
#include <varnu/sched_placeholders.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "../../mm/mmap_neighbours.h"

namespace varnu {
void anon_vma_reset_for_test();
}

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;

// Calls the address-space code's neighbours make, counted.
// References of a test executable beyond the test's own.
constexpr int EXE_BASE = 100;
int exe_refs(file *f) { return atomic_read(&f->f_count) - EXE_BASE; }

struct calls {
  int exit_mmap = 0;
};
calls *rec;
// An area whose destruction is counted: the teardown of the mappings.
const vm_operations_struct tracer_ops = {.close = [](vm_area_struct *) { rec->exit_mmap++; }};
void add_tracer(mm_struct *mm, unsigned long start = 0x10000) {
  auto *v = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  ASSERT_NE(v, nullptr);
  list_init(&v->anon_vma_chain);
  v->owner_mm = mm;
  v->start = start;
  v->end = start + 0x1000;
  v->vm_flags = VM_READ;
  v->vm_ops = &tracer_ops;
  ASSERT_EQ(insert_vm_struct(mm, v), 0);
}

struct mm_test : ::testing::Test {
  family fam;
  calls c;
  proc *init = nullptr;
  proc *self = nullptr;

  void SetUp() override {
    rec = &c;
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mmap_init();  // teardown gives back the committed pages
    init = fam.init();
    self = fam.process(10, init);
  }
  void TearDown() override {
    kmem_cache_destroy(mm_cachep);
    mm_cachep = nullptr;
    kmem_cache_destroy(vm_area_cachep);
    vm_area_cachep = nullptr;
    mmap_reset_for_test();
    rec = nullptr;
  }

  mm_struct *alloc_as_self() {
    return family::as(self, [] { return mm_alloc(); });
  }
};

TEST_F(mm_test, UsersTearDownOnceAndTheLastStructuralReferenceFrees) {
  mm_struct *mm = alloc_as_self();
  ASSERT_NE(mm, nullptr);
  add_tracer(mm);
  EXPECT_EQ(atomic_read(&mm->mm_users), 1);
  EXPECT_EQ(atomic_read(&mm->mm_count), 1);
  EXPECT_EQ(mm->owner, &self->t);
  EXPECT_EQ(mm->flags, 0x8Cu) << "the default core-dump filter";
  EXPECT_EQ(mm->user_ns, &init_user_ns) << "dump-mode checks look up capabilities in it";
  // The kernel half of the page directory is the kernel's own.
  EXPECT_EQ(memcmp(mm->pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD, 2048), 0);

  mmget(mm);
  mmget(mm);
  mmput(mm);
  mmput(mm);
  EXPECT_EQ(c.exit_mmap, 0) << "users remain";
  mmgrab(mm);  // a lazy borrower
  mmput(mm);
  EXPECT_EQ(c.exit_mmap, 1) << "the last user tears the mappings down";
  EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->flags));
  EXPECT_EQ(atomic_read(&mm->mm_count), 1) << "the borrower keeps the descriptor";
  mmdrop(mm);  // freed: the port's accounting fails the test if not
  EXPECT_EQ(c.exit_mmap, 1);
}

TEST_F(mm_test, GetTaskMmOnlyForUserTasks) {
  mm_struct *mm = alloc_as_self();
  ASSERT_NE(mm, nullptr);
  proc *kthread = fam.process(20, init);
  kthread->t.flags |= PF_KTHREAD;

  self->t.mm = self->t.mm_in_use = mm;
  EXPECT_EQ(get_task_mm(&self->t), mm);
  EXPECT_EQ(atomic_read(&mm->mm_users), 2);
  mmput(mm);

  // A kernel thread borrowing the space, and one that adopted it as its own.
  kthread->t.mm_in_use = mm;
  EXPECT_EQ(get_task_mm(&kthread->t), nullptr);
  kthread->t.mm = mm;
  EXPECT_EQ(get_task_mm(&kthread->t), nullptr);
  EXPECT_EQ(get_task_mm(&init->t), nullptr) << "no address space";
  EXPECT_EQ(atomic_read(&mm->mm_users), 1);

  // mm_access: another task's space needs the ptrace check.
  proc *other = fam.process(30, init);
  other->t.mm = mm;
  mmget(mm);
  mutex_init(&other->sig.cred_guard_mutex);
  mutex_init(&self->sig.cred_guard_mutex);
  // The caller acts as a plain user: a root process's space is refused, a
  // space of its own user that it may dump is not.
  cred plain = init_cred;
  atomic_set(&plain.usage, 1000);
  plain.uid = plain.euid = plain.suid = plain.fsuid = KUIDT_INIT(1000);
  plain.gid = plain.egid = plain.sgid = plain.fsgid = KGIDT_INIT(1000);
  plain.cap_permitted = plain.cap_effective = __cap_empty_set;
  init->t.cred = &plain;
  mm_struct *r = family::as(init, [&] { return mm_access(&other->t, PTRACE_MODE_READ_FSCREDS); });
  EXPECT_EQ(r, ERR_PTR(-EACCES));
  EXPECT_EQ(atomic_read(&mm->mm_users), 2) << "the refused reference is dropped";
  r = family::as(self, [&] { return mm_access(&other->t, PTRACE_MODE_READ_FSCREDS); });
  EXPECT_EQ(r, mm) << "the caller's own space needs no check";
  mmput(mm);
  set_dumpable(mm, SUID_DUMP_USER);
  other->t.real_cred = &plain;
  r = family::as(init, [&] { return mm_access(&other->t, PTRACE_MODE_READ_FSCREDS); });
  EXPECT_EQ(r, mm);
  other->t.real_cred = init->t.cred = &init_cred;
  mmput(mm);
  mmput(mm);
  self->t.mm = self->t.mm_in_use = nullptr;
  mmput(mm);
}

TEST_F(mm_test, LeakedCountersAreReportedAndTheDescriptorStillFreed) {
  mm_struct *mm = alloc_as_self();
  ASSERT_NE(mm, nullptr);
  atomic_set(&mm->rss_stat[MM_ANONPAGES], 3);
  atomic_set(&mm->rss_stat[MM_SHMEMPAGES], -1);
  atomic_set(&mm->nr_ptes, 2);
  host::printk_clear();
  mmput(mm);
  // The address as the kernel's own formatter prints it.
  char line[96];
  scnprintf(line, sizeof line, "BUG: Bad rss-counter state mm:%p idx:1 val:3", static_cast<void *>(mm));
  EXPECT_TRUE(host::printk_contains(line)) << host::printk_raw();
  scnprintf(line, sizeof line, "BUG: Bad rss-counter state mm:%p idx:3 val:-1", static_cast<void *>(mm));
  EXPECT_TRUE(host::printk_contains(line)) << host::printk_raw();
  EXPECT_TRUE(host::printk_contains("BUG: non-zero nr_ptes on freeing mm: 2"));
  EXPECT_EQ(host::printk_log().size(), 3u);
  EXPECT_EQ(host::printk_log()[0].level, 1) << "alert level";
}

TEST_F(mm_test, DupMmCopiesInheritsAndUnwinds) {
  mm_struct *parent_mm = alloc_as_self();
  ASSERT_NE(parent_mm, nullptr);
  self->t.mm = self->t.mm_in_use = parent_mm;
  parent_mm->flags = 0xFFFFF;
  parent_mm->def_flags = 0x40002000;  // no-huge-pages and locked
  parent_mm->total_vm = 40;
  parent_mm->data_vm = 7;
  parent_mm->locked_vm = 5;
  // An open file whose count shows the references taken and dropped (the
  // test's own base reference keeps it alive).
  static file exe;
  exe = file{};
  atomic_set(&exe.f_count, EXE_BASE);
  file *exe_file = &exe;
  set_mm_exe_file(parent_mm, exe_file);
  EXPECT_EQ(exe_refs(exe_file), 1);
  add_tracer(parent_mm, 0x10000);
  add_tracer(parent_mm, 0x20000);

  proc *child = fam.process(11, self);
  mm_struct *mm = family::as(self, [&] { return dup_mm(&child->t); });
  ASSERT_NE(mm, nullptr);
  EXPECT_NE(mm->pgd, parent_mm->pgd);
  EXPECT_EQ(mm->owner, &child->t);
  EXPECT_EQ(mm->flags, 0x7FFu) << "dumpable mode and filter only";
  EXPECT_EQ(mm->def_flags, 0x40000000u);
  EXPECT_EQ(mm->total_vm, 40u);
  EXPECT_EQ(mm->data_vm, 7u);
  EXPECT_EQ(mm->locked_vm, 0u);
  EXPECT_EQ(mm->hiwater_vm, 40u);
  EXPECT_EQ(atomic_read(&mm->mm_users), 1);
  EXPECT_EQ(get_mm_exe_file(mm), exe_file);
  EXPECT_EQ(exe_refs(exe_file), 3) << "the child's own reference and the lookup's";
  EXPECT_EQ(mm->map_count, 2);
  fput(exe_file);
  mmput(mm);
  EXPECT_EQ(exe_refs(exe_file), 1);
  EXPECT_EQ(c.exit_mmap, 2) << "both copied areas torn down with the child's space";

  // A copy that fails at its second area drops exactly the references it
  // took and tears down the area it had made.
  int areas_made = 0;
  host::set_alloc_hook([&](size_t size) { return size != sizeof(vm_area_struct) || ++areas_made < 2; });
  EXPECT_EQ(family::as(self, [&] { return dup_mm(&child->t); }), nullptr);
  host::set_alloc_hook({});
  EXPECT_EQ(exe_refs(exe_file), 1);
  EXPECT_EQ(c.exit_mmap, 3);

  self->t.mm = self->t.mm_in_use = nullptr;
  mmput(parent_mm);
  EXPECT_EQ(c.exit_mmap, 5);
  EXPECT_EQ(exe_refs(exe_file), 0) << "the parent's reference goes with it";
}

// A failure before the copy had its own executable reference must not drop
// the parent's.
TEST_F(mm_test, DupMmInterruptedKeepsTheParentsExecutable) {
  mm_struct *parent_mm = alloc_as_self();
  ASSERT_NE(parent_mm, nullptr);
  self->t.mm = self->t.mm_in_use = parent_mm;
  static file exe;
  exe = file{};
  atomic_set(&exe.f_count, EXE_BASE);
  set_mm_exe_file(parent_mm, &exe);
  proc *child = fam.process(11, self);
  // Someone holds the parent's map lock; the copier has a fatal signal.
  down_write(&parent_mm->mmap_sem);
  sigaddset(&self->t.pending.signal, SIGKILL);
  EXPECT_EQ(exe_refs(&exe), 1);
  EXPECT_EQ(family::as(self, [&] {
              set_tsk_thread_flag(current, TIF_SIGPENDING);
              mm_struct *r = dup_mm(&child->t);
              clear_tsk_thread_flag(current, TIF_SIGPENDING);
              return r;
            }),
            nullptr);
  EXPECT_EQ(exe_refs(&exe), 1) << "the parent's executable reference was dropped";
  sigdelset(&self->t.pending.signal, SIGKILL);
  up_write(&parent_mm->mmap_sem);
  self->t.mm = self->t.mm_in_use = nullptr;
  mmput(parent_mm);
  EXPECT_EQ(exe_refs(&exe), 0);
}

TEST_F(mm_test, ReleaseClearsTheChildTidWordWhenOthersCanSeeIt) {
  constexpr u32 TID = 0x40010;
  struct release_case {
    const char *what;
    int users;
    bool coredump;
    bool cleared;
  };
  const release_case cases[] = {
      {"another thread shares the space", 2, false, true},
      {"alone in the space", 1, false, false},
      {"the group dumps core", 2, true, false},
  };
  for (const auto &rc : cases) {
    SCOPED_TRACE(rc.what);
    user_space us;
    us.map(0x40000, 0x1000);
    u32 v = 1234;
    us.poke(TID, &v, 4);
    mm_struct *mm = alloc_as_self();
    ASSERT_NE(mm, nullptr);
    atomic_set(&mm->mm_users, rc.users);
    self->sig.flags = rc.coredump ? SIGNAL_GROUP_COREDUMP : 0;
    self->t.clear_child_tid = reinterpret_cast<int __user *>(TID);
    completion vfork;
    init_completion(&vfork);
    self->t.vfork_done = &vfork;
    // A thread joining on the word: a waiter record queued in a one-bucket
    // futex table under the key the word has in this address space.
    futex_bucket bucket;
    atomic_set(&bucket.waiters, 0);
    spin_lock_init(&bucket.lock);
    plist_anchor_init(&bucket.chain);
    __futex_data = {&bucket, 1};
    futex_waiter joiner{};
    joiner.task = &init->t;
    joiner.bitset = FUTEX_BITSET_MATCH_ANY;
    self->t.mm = mm;
    {
      user_thread_scope s(us);
      family::as(self, [&] {
        EXPECT_EQ(get_futex_key(reinterpret_cast<u32 __user *>(TID), true, &joiner.key, 0), 0);
        return 0;
      });
    }
    plist_link_init(&joiner.list, 120);
    plist_add(&joiner.list, &bucket.chain);
    atomic_inc(&bucket.waiters);
    joiner.bucket_lock_ref = &bucket.lock;
    {
      user_thread_scope s(us);
      family::as(self, [&] {
        mm_release(&self->t, mm);
        return 0;
      });
    }
    self->t.mm = nullptr;
    us.peek(TID, &v, 4);
    EXPECT_EQ(v, rc.cleared ? 0u : 1234u);
    EXPECT_EQ(joiner.bucket_lock_ref == nullptr, rc.cleared) << "the joining thread is woken";
    if (joiner.bucket_lock_ref) {
      plist_del(&joiner.list, &bucket.chain);
      atomic_dec(&bucket.waiters);
    }
    EXPECT_EQ(atomic_read(&bucket.waiters), 0);
    drop_futex_key_refs(&joiner.key);
    __futex_data = {};
    EXPECT_EQ(self->t.clear_child_tid, nullptr) << "forgotten in every case";
    EXPECT_TRUE(completion_done(&vfork)) << "the vfork parent resumes";
    EXPECT_EQ(self->t.vfork_done, nullptr);
    atomic_set(&mm->mm_users, 1);
    mmput(mm);
  }
}

// --- Duplication of real areas and page tables ----------------------------------

constexpr unsigned long PG = 4096;

// A file with its own mapping, inode and mount; its areas get operations
// that count their opens and closes.
struct fake_file {
  inode ino{};
  address_space mapping{};
  vfsmount mnt{};
  file_operations fops{};
  file f{};
  static inline int opens = 0, closes = 0;
  static constexpr vm_operations_struct ops = {.open = [](vm_area_struct *) { opens++; },
                                               .close = [](vm_area_struct *) { closes++; }};
  explicit fake_file(fmode_t mode) {
    init_rwsem(&mapping.i_mmap_rwsem);
    mapping.host = &ino;
    ino.i_mapping = &mapping;
    fops.mmap = [](file *, vm_area_struct *v) {
      v->vm_ops = &ops;
      return 0;
    };
    f.f_op = &fops;
    f.f_mode = mode;
    f.f_inode = &ino;
    f.f_mapping = &mapping;
    f.f_path.mnt = &mnt;
    atomic_set(&f.f_count, EXE_BASE);
  }
  int refs() const { return atomic_read(&f.f_count) - EXE_BASE; }
  // The file's areas in its interval tree's order.
  std::vector<vm_area_struct *> tree() {
    std::vector<vm_area_struct *> v;
    for (vm_area_struct *a = vma_interval_tree_iter_first(&mapping.i_mmap, 0, ~0UL); a;
         a = vma_interval_tree_iter_next(a, 0, ~0UL))
      v.push_back(a);
    return v;
  }
};

// A parent process with a real page allocator below its address space,
// forking a child.
struct fork_copy : ::testing::Test {
  // The committed pages exactly (the counter's rough value lags by up to a
  // batch per processor).
  static long committed_exact() { return static_cast<long>(percpu_counter_sum(&vm_committed_as)); }
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    // TLB flushes of a space reach the other processor: interrupts on.
    local_irq_save(irq_flags);
    local_irq_enable();
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    anon_vma_init();
    mmap_init();  // fork charges committed memory
    for (auto &r : sig.rlim) r.rlim_cur = r.rlim_max = 0x7fffffff;
    parent.signal = &sig;
    parent.cred = &init_cred;
    parent.pid = 42;
    saved = current_thread_info()->task;
    current_thread_info()->task = &parent;
    mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    mm->mmap_base = 0x78000000;
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    parent.mm = parent.mm_in_use = mm;
    fake_file::opens = fake_file::closes = 0;
  }
  void TearDown() override {
    if (mm) mmput(mm);
    parent.mm = parent.mm_in_use = nullptr;
    current_thread_info()->task = saved;
    kmem_cache_destroy(vm_area_cachep);
    kmem_cache_destroy(mm_cachep);
    vm_area_cachep = mm_cachep = nullptr;
    anon_vma_reset_for_test();
    mmap_reset_for_test();
    local_irq_restore(irq_flags);
    mem.reset();
  }

  void map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, file *f) {
    unsigned long populate;
    ASSERT_EQ(do_mmap(f, addr, len, prot, flags | MAP_FIXED, 0, 0, &populate), addr);
  }
  static vm_area_struct *at(mm_struct *m, unsigned long addr) {
    vm_area_struct *v = find_vma(m, addr);
    return v && v->start <= addr ? v : nullptr;
  }
  static pte_t *pte_at(mm_struct *m, unsigned long addr) {
    pgd_t w = m->pgd[addr >> PGDIR_SHIFT];
    if (pgd_val(w) == reinterpret_cast<unsigned long>(invalid_pte_table)) return nullptr;
    return reinterpret_cast<pte_t *>(pgd_val(w)) + ((addr >> 12) & 1023);
  }
  static bool present(mm_struct *m, unsigned long addr) {
    pte_t *e = pte_at(m, addr);
    return e && (pte_val(*e) & PTE_PRESENT);
  }
  // A present, writable, dirty anonymous page at addr, as a write fault
  // installs it.
  page *touch(unsigned long addr) {
    vm_area_struct *vma = at(mm, addr);
    EXPECT_NE(vma, nullptr);
    EXPECT_EQ(anon_vma_prepare(vma), 0);
    pgd_t *pmd = mm->pgd + (addr >> PGDIR_SHIFT);
    if (pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table)) EXPECT_EQ(__pte_alloc(mm, pmd, addr), 0);
    page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
    EXPECT_NE(p, nullptr);
    page_add_new_anon_rmap(p, vma, addr, false);
    atomic_inc(&mm->rss_stat[MM_ANONPAGES]);
    *pte_at(mm, addr) = __pte((page_to_pfn(p) << PTE_PFN_SHIFT) | PTE_PRESENT | PTE_WRITE | PTE_ACCESSED |
                              PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
    return p;
  }
  mm_struct *fork_child() { return dup_mm(&child); }

  std::unique_ptr<mmtest::memory> mem;
  task_struct parent{}, child{};
  signal_state sig{};
  task_struct *saved = nullptr;
  mm_struct *mm = nullptr;
  unsigned long irq_flags = 0;
};

constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
// What a copy loses: locked, lock-on-fault and the user-fault bits.
constexpr unsigned long DROPPED = VM_LOCKED | VM_LOCKONFAULT | VM_UFFD_MISSING | VM_UFFD_WP;

TEST_F(fork_copy, EachKindOfAreaIsCopiedAsItShouldBe) {
  fake_file ro(FMODE_READ), rw(FMODE_READ | FMODE_WRITE), exe(FMODE_READ);
  struct area_case {
    const char *what;
    unsigned long addr, len, prot, flags;
    fake_file *f;
    unsigned long extra;  // area flags set after mapping
    bool touched;         // one page written at addr + PG
    bool copied;
  };
  const area_case cases[] = {
      {"private anonymous, written", 0x00400000, 4 * PG, RW, ANON, nullptr, 0, true, true},
      {"private anonymous, untouched", 0x00800000, 2 * PG, RW, ANON, nullptr, 0, false, true},
      {"private file, read-only", 0x00c00000, 2 * PG, PROT_READ, MAP_PRIVATE, &ro, 0, false, true},
      {"private file, written", 0x01000000, 2 * PG, RW, MAP_PRIVATE, &ro, 0, true, true},
      {"shared file, writable", 0x01400000, 2 * PG, RW, MAP_SHARED, &rw, 0, false, true},
      {"file denying writes", 0x01800000, PG, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_DENYWRITE, &exe, 0, false,
       true},
      {"locked", 0x01c00000, 2 * PG, RW, ANON, nullptr, VM_LOCKED | VM_LOCKONFAULT, true, true},
      {"user-fault bits", 0x02000000, 2 * PG, RW, ANON, nullptr, VM_UFFD_MISSING | VM_UFFD_WP, false, true},
      {"do not copy", 0x02400000, 4 * PG, RW, ANON, nullptr, VM_DONTCOPY, true, false},
  };
  int copied = 0, touched_copies = 0, file_copies = 0;
  long charge = 0;
  for (const auto &c : cases) {
    map(c.addr, c.len, c.prot, c.flags, c.f ? &c.f->f : nullptr);
    at(mm, c.addr)->vm_flags |= c.extra;
    if (c.extra & VM_LOCKED) mm->locked_vm += c.len / PG;
    if (c.touched) touch(c.addr + PG);
    if (!c.copied) continue;
    copied++;
    touched_copies += c.touched;
    file_copies += c.f != nullptr;
    if (at(mm, c.addr)->vm_flags & VM_ACCOUNT) charge += static_cast<long>(c.len / PG);
  }
  ASSERT_GT(charge, 0) << "private writable areas are charged";
  vm_area_struct *ro_areas[2] = {at(mm, 0x00c00000), at(mm, 0x01000000)};
  ASSERT_EQ(ro.tree(), (std::vector<vm_area_struct *>{ro_areas[0], ro_areas[1]}));
  const long committed = committed_exact();
  const int writecount = atomic_read(&exe.ino.i_writecount);

  mm_struct *cm = fork_child();
  ASSERT_NE(cm, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vm_area_struct *pv = at(mm, c.addr), *cv = at(cm, c.addr);
    ASSERT_NE(pv, nullptr);
    const unsigned long p_entry = pte_at(mm, c.addr + PG) ? pte_val(*pte_at(mm, c.addr + PG)) : 0;
    if (!c.copied) {
      EXPECT_EQ(cv, nullptr);
      EXPECT_FALSE(present(cm, c.addr + PG));
      EXPECT_TRUE(p_entry & PTE_WRITE) << "the parent's own pages stay writable";
      continue;
    }
    ASSERT_NE(cv, nullptr);
    EXPECT_NE(cv, pv);
    EXPECT_EQ(cv->start, pv->start);
    EXPECT_EQ(cv->end, pv->end);
    EXPECT_EQ(cv->owner_mm, cm);
    EXPECT_EQ(cv->vm_flags, pv->vm_flags & ~DROPPED);
    EXPECT_EQ(pv->vm_flags & c.extra, c.extra) << "the parent keeps its flags";
    EXPECT_EQ(cv->mapped_file, pv->mapped_file);
    EXPECT_EQ(cv->file_pgoff, pv->file_pgoff);
    EXPECT_EQ(cv->page_prot.pgprot, pv->page_prot.pgprot);
    EXPECT_EQ(cv->vm_ops, pv->vm_ops);
    if (c.touched) {
      // One page, shared until either side writes: both entries read-only.
      ASSERT_TRUE(present(cm, c.addr + PG));
      const unsigned long c_entry = pte_val(*pte_at(cm, c.addr + PG));
      EXPECT_EQ(c_entry >> PTE_PFN_SHIFT, p_entry >> PTE_PFN_SHIFT);
      EXPECT_FALSE(p_entry & (PTE_WRITE | PTE_DIRTY));
      EXPECT_FALSE(c_entry & (PTE_WRITE | PTE_DIRTY));
      page *pg = pfn_to_page(p_entry >> PTE_PFN_SHIFT);
      EXPECT_EQ(page_count(pg), 2);
      EXPECT_EQ(page_mapcount_raw(pg), 1);
      ASSERT_NE(cv->anon_vma, nullptr);
      EXPECT_NE(cv->anon_vma, pv->anon_vma);
      EXPECT_EQ(cv->anon_vma->root, pv->anon_vma->root) << "one family of anonymous memory";
    } else {
      EXPECT_FALSE(present(cm, c.addr + PG)) << "nothing to copy: faults fill it";
      EXPECT_EQ(cv->anon_vma, nullptr);
    }
  }
  // The child's list and tree agree, in address order.
  std::vector<vm_area_struct *> list, tree;
  for (vm_area_struct *v = cm->mmap; v; v = v->next) {
    if (!list.empty()) {
      EXPECT_EQ(v->prev, list.back());
      EXPECT_LT(list.back()->start, v->start);
    }
    list.push_back(v);
  }
  for (rbtree_node *n = rb_first(&cm->area_tree); n; n = rb_next(n)) tree.push_back(rb_entry(n, vm_area_struct, tree_node));
  EXPECT_EQ(list, tree);
  ASSERT_EQ(list.size(), static_cast<size_t>(copied));
  EXPECT_EQ(cm->map_count, copied);
  EXPECT_EQ(cm->highest_end, list.back()->end);
  // Counts: the area not copied is subtracted; nothing is locked.
  EXPECT_EQ(cm->total_vm, mm->total_vm - 4);
  EXPECT_EQ(cm->data_vm, mm->data_vm - 4);
  EXPECT_EQ(cm->locked_vm, 0u);
  EXPECT_EQ(cm->hiwater_vm, cm->total_vm);
  EXPECT_EQ(get_mm_counter(cm, MM_ANONPAGES), touched_copies);
  EXPECT_EQ(cm->hiwater_rss, static_cast<unsigned long>(touched_copies));
  EXPECT_EQ(committed_exact(), committed + charge) << "charged areas are charged again";
  // The files: a reference per copy, the writer counts, the copies placed
  // right after their originals in the file's tree, each opened.
  EXPECT_EQ(ro.refs(), 4);
  EXPECT_EQ(rw.refs(), 2);
  EXPECT_EQ(atomic_read(&rw.mapping.i_mmap_writable), 2);
  EXPECT_EQ(atomic_read(&exe.ino.i_writecount), writecount - 1);
  EXPECT_EQ(ro.tree(),
            (std::vector<vm_area_struct *>{ro_areas[0], at(cm, 0x00c00000), ro_areas[1], at(cm, 0x01000000)}));
  EXPECT_EQ(fake_file::opens, file_copies);

  // The child's teardown gives all of it back.
  mmput(cm);
  EXPECT_EQ(fake_file::closes, file_copies);
  EXPECT_EQ(committed_exact(), committed);
  EXPECT_EQ(ro.refs(), 2);
  EXPECT_EQ(rw.refs(), 1);
  EXPECT_EQ(atomic_read(&rw.mapping.i_mmap_writable), 1);
  EXPECT_EQ(atomic_read(&exe.ino.i_writecount), writecount);
  EXPECT_EQ(ro.tree(), (std::vector<vm_area_struct *>{ro_areas[0], ro_areas[1]}));
  for (const auto &c : cases)
    if (c.touched) EXPECT_EQ(page_count(pfn_to_page(pte_val(*pte_at(mm, c.addr + PG)) >> PTE_PFN_SHIFT)), 1) << c.what;
  mmput(mm);
  mm = nullptr;
  EXPECT_EQ(ro.refs(), 0);
}

// A copy that fails anywhere (any allocation, the commitment check) gives
// back everything it took: the parent's files, writer counts, file trees,
// pages and committed memory are as before, and nothing stays allocated.
TEST_F(fork_copy, AFailedCopyGivesBackWhatItTook) {
  fake_file ro(FMODE_READ), rw(FMODE_READ | FMODE_WRITE), exe(FMODE_READ);
  map(0x00400000, 4 * PG, RW, ANON, nullptr);
  page *p1 = touch(0x00401000);
  map(0x00800000, 2 * PG, RW, MAP_PRIVATE, &ro.f);
  page *p2 = touch(0x00801000);
  map(0x00c00000, 2 * PG, RW, MAP_SHARED, &rw.f);
  map(0x01000000, PG, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_DENYWRITE, &exe.f);
  map(0x01400000, 2 * PG, RW, ANON, nullptr);
  touch(0x01401000);
  const long committed = committed_exact();
  const int writecount = atomic_read(&exe.ino.i_writecount);
  auto unchanged = [&] {
    EXPECT_EQ(committed_exact(), committed);
    EXPECT_EQ(ro.refs(), 1);
    EXPECT_EQ(rw.refs(), 1);
    EXPECT_EQ(exe.refs(), 1);
    EXPECT_EQ(atomic_read(&rw.mapping.i_mmap_writable), 1);
    EXPECT_EQ(atomic_read(&exe.ino.i_writecount), writecount);
    EXPECT_EQ(ro.tree().size(), 1u);
    EXPECT_EQ(page_count(p1), 1);
    EXPECT_EQ(page_mapcount_raw(p1), 0);
    EXPECT_EQ(page_count(p2), 1);
    EXPECT_EQ(fake_file::opens, fake_file::closes);
    EXPECT_EQ(mm->map_count, 5);
  };
  const auto before = host::alloc_outstanding();

  int failures = 0;
  for (unsigned long after = 0;; after++) {
    SCOPED_TRACE(after);
    // Everything from the point on fails (a single failure may be
    // retried).
    host::fail_allocations(after, ~0UL);
    mm_struct *cm = fork_child();
    host::stop_failing_allocations();
    if (cm) {
      mmput(cm);
      break;
    }
    failures++;
    unchanged();
    auto now = host::alloc_outstanding();
    now.failed = before.failed;
    EXPECT_EQ(now, before) << host::describe_live_allocations();
  }
  EXPECT_GE(failures, 6) << "the descriptor, the directory, areas and anonymous links can each fail";

  // The commitment check refuses the charge of a private writable area.
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  const int ratio = sysctl_overcommit_ratio;
  sysctl_overcommit_ratio = 0;
  EXPECT_EQ(fork_child(), nullptr);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  sysctl_overcommit_ratio = ratio;
  unchanged();
  mmput(mm);  // before the files go
  mm = nullptr;
}

}  // namespace
