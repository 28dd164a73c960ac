// The life of an address space: creation, duplication at fork, the user
// and structural counts and what happens when each reaches zero, counted
// references to another task's address space, the executable file, and a
// task's release of its address space (clear-child-tid, vfork).
#include <mips/cmpxchg.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/futex.h>
#include <varnu/sched/task.h>
#include <varnu/gfp.h>
#include <varnu/mman.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

kmem_cache *mm_cachep;
unsigned long default_dump_filter = 0x8C;

void set_dumpable(mm_struct *mm, int value) {
  if (WARN_ON(static_cast<unsigned>(value) > SUID_DUMP_ROOT)) return;
  unsigned long old, nw;
  do {
    old = READ_ONCE(mm->flags);
    nw = (old & ~((1UL << MMF_DUMPABLE_BITS) - 1)) | static_cast<unsigned long>(value);
  } while (cmpxchg(&mm->flags, old, nw) != old);
}

int get_dumpable(mm_struct *mm) { return static_cast<int>(READ_ONCE(mm->flags) & ((1UL << MMF_DUMPABLE_BITS) - 1)); }

static void free_mm(mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

mm_struct *mm_init(mm_struct *mm, task_struct *p) {
  mm->mmap = nullptr;
  mm->area_tree = RB_ROOT_INIT;
  mm->area_cache_seq = 0;
  mm->highest_end = 0;
  mm->map_count = 0;
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  list_init(&mm->mmlist);
  mm->core_state = nullptr;
  atomic_set(&mm->nr_ptes, 0);
  mm->locked_vm = 0;
  mm->pinned_vm = 0;
  for (atomic_t &c : mm->rss_stat) atomic_set(&c, 0);
  spin_lock_init(&mm->page_table_lock);
  cpumask_clear(mm_cpumask(mm));
  spin_lock_init(&mm->ioctx_lock);
  mm->ioctx_table = nullptr;
  mm->owner = p;
  if (mm_struct *parent = current->mm) {
    mm->flags = parent->flags & MMF_INIT_MASK;
    mm->def_flags = parent->def_flags & VM_INIT_DEF_MASK;
  } else {
    mm->flags = default_dump_filter;
    mm->def_flags = 0;
  }

  // The page directory: no page tables in the user half, the kernel's
  // own entries in the upper half.
  unsigned long page = __get_free_page(GFP_KERNEL);
  if (!page) {
    free_mm(mm);
    return nullptr;
  }
  pgd_init(page);
  mm->pgd = reinterpret_cast<pgd_t *>(page);
  memcpy(mm->pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
         (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  init_new_context(p, mm);
  // PLACEHOLDER: user namespaces (credentials) cannot be created yet, so
  // every address space belongs to the initial one; it becomes the
  // creator's, counted, when they can.
  mm->user_ns = &init_user_ns;
  return mm;
}

mm_struct *mm_alloc() {
  auto *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
  if (!mm) return nullptr;
  memset(mm, 0, sizeof *mm);
  return mm_init(mm, current);
}

void __mmdrop(mm_struct *mm) {
  BUG_ON(mm == &init_mm);
  free_page(reinterpret_cast<unsigned long>(mm->pgd));
  destroy_context(mm);
  for (int i = 0; i < NR_MM_COUNTERS; i++) {
    long x = atomic_read(&mm->rss_stat[i]);
    if (unlikely(x)) printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
  }
  if (long n = atomic_read(&mm->nr_ptes); unlikely(n))
    printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", n);
  free_mm(mm);
}

static void mmdrop_async_fn(work_item *work) { __mmdrop(container_of(work, mm_struct, async_put_work)); }

void mmdrop_async(mm_struct *mm) {
  if (unlikely(atomic_dec_and_test(&mm->mm_count))) {
    INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
    queue_work(system_wq, &mm->async_put_work);
  }
}

// The last user went: unmap everything and drop the users' structural
// reference.
static void __mmput(mm_struct *mm) {
  exit_aio(mm);
  exit_mmap(mm);
  set_mm_exe_file(mm, nullptr);
  if (!list_empty(&mm->mmlist)) {
    spin_lock(&mmlist_lock);
    list_del(&mm->mmlist);
    spin_unlock(&mmlist_lock);
  }
  if (mm->binfmt) binfmt_module_put(mm->binfmt);
  set_bit(MMF_OOM_SKIP, &mm->flags);
  mmdrop(mm);
}

void mmput(mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_users)) __mmput(mm);
}

static void mmput_async_fn(work_item *work) { __mmput(container_of(work, mm_struct, async_put_work)); }

void mmput_async(mm_struct *mm) {
  if (atomic_dec_and_test(&mm->mm_users)) {
    INIT_WORK(&mm->async_put_work, mmput_async_fn);
    queue_work(system_wq, &mm->async_put_work);
  }
}

// Copies the parent's areas into the new address space, in address order,
// with their page tables; both map locks are held for writing.  0, or
// -ENOMEM with the areas copied so far linked into `mm` (its teardown
// releases them).
static int dup_mmap(mm_struct *mm, mm_struct *oldmm) {
  // Every copy is appended: its tree link is the right child of the
  // previous copy, which as the largest key so far never has one.
  rbtree_node **rb_link = &mm->area_tree.node;
  rbtree_node *rb_parent = nullptr;
  vm_area_struct *prev = nullptr;
  for (vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->next) {
    const long pages = static_cast<long>(vma_pages(mpnt));
    if (mpnt->vm_flags & VM_DONTCOPY) {
      vm_stat_account(mm, mpnt->vm_flags, -pages);
      continue;
    }
    long charge = 0;
    if (mpnt->vm_flags & VM_ACCOUNT) {
      if (__vm_enough_memory(oldmm, pages, capable(CAP_SYS_ADMIN))) return -ENOMEM;
      charge = pages;
    }
    auto *tmp = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!tmp) {
      vm_unacct_memory(charge);
      return -ENOMEM;
    }
    *tmp = *mpnt;
    list_init(&tmp->anon_vma_chain);
    tmp->owner_mm = mm;
    if (anon_vma_fork(tmp, mpnt)) {
      kmem_cache_free(vm_area_cachep, tmp);
      vm_unacct_memory(charge);
      return -ENOMEM;
    }
    // The child's pages are never locked in memory, whatever the parent's
    // were; nor does it inherit user-fault handling.
    tmp->vm_flags &= ~(VM_LOCKED_MASK | VM_UFFD_MISSING | VM_UFFD_WP);
    tmp->next = tmp->prev = nullptr;

    if (file *f = tmp->mapped_file) {
      address_space *mapping = f->f_mapping;
      get_file(f);
      if (tmp->vm_flags & VM_DENYWRITE) atomic_dec(&file_inode(f)->i_writecount);
      down_write(&mapping->i_mmap_rwsem);
      if (tmp->vm_flags & VM_SHARED) atomic_inc(&mapping->i_mmap_writable);
      // Right after the parent's area: a walk of the file's areas that has
      // passed the parent's sees the child's too.
      vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
      up_write(&mapping->i_mmap_rwsem);
    }

    __vma_link_list(mm, tmp, prev, rb_parent);
    __vma_link_rb(mm, tmp, rb_link, rb_parent);
    rb_link = &tmp->tree_node.right;
    rb_parent = &tmp->tree_node;
    prev = tmp;
    mm->map_count++;

    int err = copy_page_range(mm, oldmm, mpnt);
    if (tmp->vm_ops && tmp->vm_ops->open) tmp->vm_ops->open(tmp);
    if (err) return err;
  }
  return 0;
}

mm_struct *dup_mm(task_struct *tsk) {
  mm_struct *oldmm = current->mm;
  auto *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
  if (!mm) return nullptr;
  memcpy(mm, oldmm, sizeof *mm);
  // The copy names the parent's executable without holding a reference
  // of its own; until the reference is taken below, a failure must not
  // drop the parent's.
  mm->exe_file = nullptr;
  if (!mm_init(mm, tsk)) return nullptr;

  int err = 0;
  if (down_write_killable(&oldmm->mmap_sem)) {
    err = -EINTR;
  } else {
    down_write(&mm->mmap_sem);
    mm->exe_file = get_mm_exe_file(oldmm);
    // total_vm, data_vm, exec_vm and stack_vm came with the descriptor.
    err = dup_mmap(mm, oldmm);
    up_write(&mm->mmap_sem);
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
  }
  if (!err) {
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    if (!mm->binfmt || binfmt_module_get(mm->binfmt)) return mm;
  }
  // The format's module reference was not taken: don't drop it.
  mm->binfmt = nullptr;
  mmput(mm);
  return nullptr;
}

mm_struct *get_task_mm(task_struct *task) {
  task_lock(task);
  mm_struct *mm = task->mm;
  if (mm) {
    if (task->flags & PF_KTHREAD)
      mm = nullptr;
    else
      mmget(mm);
  }
  task_unlock(task);
  return mm;
}

mm_struct *mm_access(task_struct *task, unsigned int mode) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return static_cast<mm_struct *>(ERR_PTR(err));
  mm_struct *mm = get_task_mm(task);
  if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
    mmput(mm);
    mm = static_cast<mm_struct *>(ERR_PTR(-EACCES));
  }
  mutex_unlock(&task->signal->cred_guard_mutex);
  return mm;
}

file *get_mm_exe_file(mm_struct *mm) {
  rcu_read_lock();
  file *exe = rcu_dereference(mm->exe_file);
  if (exe && !get_file_rcu(exe)) exe = nullptr;
  rcu_read_unlock();
  return exe;
}

file *get_task_exe_file(task_struct *task) {
  file *exe = nullptr;
  task_lock(task);
  mm_struct *mm = task->mm;
  if (mm && !(task->flags & PF_KTHREAD)) exe = get_mm_exe_file(mm);
  task_unlock(task);
  return exe;
}

void set_mm_exe_file(mm_struct *mm, file *new_exe_file) {
  if (new_exe_file) get_file(new_exe_file);
  file *old = mm->exe_file;
  rcu_assign_pointer(mm->exe_file, new_exe_file);
  if (old) fput(old);
}

static void complete_vfork_done(task_struct *tsk) {
  task_lock(tsk);
  completion *vfork = tsk->vfork_done;
  if (likely(vfork)) {
    tsk->vfork_done = nullptr;
    complete(vfork);
  }
  task_unlock(tsk);
}

void mm_release(task_struct *tsk, mm_struct *mm) {
  if (unlikely(tsk->robust_list)) {
    exit_robust_list(tsk);
    tsk->robust_list = nullptr;
  }
  if (unlikely(!list_empty(&tsk->pi_state_list))) exit_pi_state_list(tsk);

  // Threads waiting on the clear-child-tid word (thread joins) learn of
  // the exit, unless the group is dumping core (the dump wants the word
  // as it is) or nobody else can see the address space.
  if (tsk->clear_child_tid) {
    if (!(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && mm && atomic_read(&mm->mm_users) > 1) {
      auto *uaddr = reinterpret_cast<u32 __user *>(tsk->clear_child_tid);
      (void)put_user(0u, uaddr);  // a fault is ignored
      sys_futex(uaddr, FUTEX_CMD_WAKE, 1, nullptr, nullptr, 0);
    }
    tsk->clear_child_tid = nullptr;
  }
  if (tsk->vfork_done) complete_vfork_done(tsk);
}

int elf_core_extra_phdrs() { return 0; }
int elf_core_write_extra_phdrs(coredump_params *, unsigned long) { return 1; }
int elf_core_write_extra_data(coredump_params *) { return 1; }
size_t elf_core_extra_data_size() { return 0; }

}  // namespace varnu
