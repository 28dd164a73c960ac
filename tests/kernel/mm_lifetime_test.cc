// The address space's life: the two counts and what each reaching zero
// does, references to another task's space, duplication at fork, the
// executable's references and the release at exit (clear-child-tid, vfork).
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>

#include "exit_family.h"

#include "host/stat_undefs.h"

#include <mips/pgtable.h>

#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/futex.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/sched/mm.h>
#include <varnu/sched_placeholders.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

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
  int dup_mmap_result = 0;
};
calls *rec;
// An area whose destruction is counted: the teardown of the mappings.
const vm_operations_struct tracer_ops = {.close = [](vm_area_struct *) { rec->exit_mmap++; }};
void add_tracer(mm_struct *mm) {
  auto *v = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  ASSERT_NE(v, nullptr);
  list_init(&v->anon_vma_chain);
  v->owner_mm = mm;
  v->start = 0x10000;
  v->end = 0x11000;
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
    // The copy leaves one area in the new space, complete or not.
    exit_placeholders.dup_mmap = [](mm_struct *mm, mm_struct *) {
      add_tracer(mm);
      return rec->dup_mmap_result;
    };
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
  mm_struct *r = family::as(init, [&] { return mm_access(&other->t, 0); });
  EXPECT_EQ(r, ERR_PTR(-EACCES));
  EXPECT_EQ(atomic_read(&mm->mm_users), 2) << "the refused reference is dropped";
  r = family::as(self, [&] { return mm_access(&other->t, 0); });
  EXPECT_EQ(r, mm) << "the caller's own space needs no check";
  mmput(mm);
  exit_placeholders.ptrace_may_access = [](task_struct *, unsigned) { return true; };
  r = family::as(init, [&] { return mm_access(&other->t, 0); });
  EXPECT_EQ(r, mm);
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
  fput(exe_file);
  mmput(mm);
  EXPECT_EQ(exe_refs(exe_file), 1);

  // A failed copy drops exactly the references it took.
  c.dup_mmap_result = -ENOMEM;
  EXPECT_EQ(family::as(self, [&] { return dup_mm(&child->t); }), nullptr);
  EXPECT_EQ(exe_refs(exe_file), 1);
  EXPECT_EQ(c.exit_mmap, 2);

  self->t.mm = self->t.mm_in_use = nullptr;
  mmput(parent_mm);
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

}  // namespace
