// A host fixture for the system calls that change the current process's
// memory areas: a booted memory picture, the area and address-space
// caches, a current task with its own address space (real page tables,
// mappings made by do_mmap), and helpers that fault pages in, read and
// write user bytes through the page tables, and list the areas.
#pragma once

#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "mm/mm_machine.h"

#include "host/test.h"

#include <mips/cacheflush.h>
#include <mips/mmap.h>
#include <mips/pte_ops.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mount.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/percpu_counter.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/slab.h>
#include <varnu/swap.h>

#include "../../mm/mmap_neighbours.h"

namespace varnu {
void anon_vma_reset_for_test();
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
}  // namespace varnu

namespace mmtest {

using namespace varnu;

constexpr unsigned long PG = 4096;

struct span {
  unsigned long start, end;
  bool operator==(const span &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const span &s) {
  return os << std::hex << "[" << s.start << ", " << s.end << ")" << std::dec;
}

// A file whose mmap accepts every mapping and whose fsync records its
// ranges; its reference count never reaches the final release.
struct fake_file {
  inode ino{};
  address_space mapping{};
  vfsmount mnt{};
  file_operations fops{};
  file f{};
  struct sync {
    loff_t start, end;
    int datasync;
  };
  std::vector<sync> syncs;
  int fsync_result = 0;
  static inline fake_file *self = nullptr;
  explicit fake_file(fmode_t mode) {
    self = this;
    init_rwsem(&mapping.i_mmap_rwsem);
    mapping.host = &ino;
    ino.i_mapping = &mapping;
    ino.i_mode = S_IFREG | 0644;
    fops.mmap = [](file *, vm_area_struct *) { return 0; };
    fops.fsync = [](file *, loff_t start, loff_t end, int datasync) {
      self->syncs.push_back({start, end, datasync});
      return self->fsync_result;
    };
    f.f_op = &fops;
    f.f_mode = mode;
    f.f_inode = &ino;
    f.f_mapping = &mapping;
    f.f_path.mnt = &mnt;
    atomic_set(&f.f_count, 100);
  }
  ~fake_file() { self = nullptr; }
};

class user_mm : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    // A process context: TLB flushes reach the other processor.
    local_irq_save(irq_flags);
    local_irq_enable();
    setup_protection_map();
    zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
    SetPageReserved(zero);
    empty_zero_page = reinterpret_cast<unsigned long>(page_address(zero));
    zero_page_mask = 0;
    init_zero_pfn();
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    anon_vma_init();
    mmap_init();  // the committed-memory counter
    std::memset(static_cast<void *>(&task), 0, sizeof task);
    std::memset(static_cast<void *>(&sig), 0, sizeof sig);
    for (auto &r : sig.rlim) r.rlim_cur = r.rlim_max = 0x7fffffff;
    sig.rlim[RLIMIT_STACK].rlim_cur = 8u << 20;
    set_memlock(64u << 10);
    task.signal = &sig;
    user = init_cred;
    user.cap_effective = {};
    task.cred = &user;  // unprivileged unless a test says otherwise
    task.stack = current_thread_info();
    saved = current_thread_info()->task;
    current_thread_info()->task = &task;
    mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    mm->mmap_base = 0x78000000;
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    task.mm = task.mm_in_use = mm;
    committed_at_start = committed();
  }
  void TearDown() override {
    if (mm) mmput(mm);
    task.mm = task.mm_in_use = nullptr;
    current_thread_info()->task = saved;
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    kmem_cache_destroy(vm_area_cachep);
    kmem_cache_destroy(mm_cachep);
    vm_area_cachep = mm_cachep = nullptr;
    anon_vma_reset_for_test();
    mmap_reset_for_test();
    local_irq_restore(irq_flags);
    mem.reset();
  }

  // The committed pages exactly (the counter's rough value lags by up to a
  // batch per processor).
  static long committed() { return static_cast<long>(percpu_counter_sum(&vm_committed_as)); }

  void privileged() { task.cred = &init_cred; }
  // A file that outlives the address space's areas.
  fake_file &new_file(fmode_t mode) {
    files.push_back(std::make_unique<fake_file>(mode));
    return *files.back();
  }
  void set_memlock(unsigned long bytes) {
    sig.rlim[RLIMIT_MEMLOCK].rlim_cur = sig.rlim[RLIMIT_MEMLOCK].rlim_max = bytes;
  }

  unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
                    unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS, file *f = nullptr, unsigned long pgoff = 0) {
    unsigned long populate;
    down_write(&mm->mmap_sem);
    const unsigned long a = do_mmap(f, addr, len, prot, flags, 0, pgoff, &populate);
    up_write(&mm->mmap_sem);
    return a;
  }
  unsigned long fixed(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
                      unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS) {
    return map(addr, len, prot, flags | MAP_FIXED);
  }

  std::vector<span> areas() const {
    std::vector<span> v;
    for (vm_area_struct *a = mm->mmap; a; a = a->next) v.push_back({a->start, a->end});
    return v;
  }
  vm_area_struct *at(unsigned long addr) const {
    vm_area_struct *v = find_vma(mm, addr);
    return v && v->start <= addr ? v : nullptr;
  }
  unsigned long flags_at(unsigned long addr) const { return at(addr) ? at(addr)->vm_flags : 0; }

  pte_t *pte_at(unsigned long addr) const {
    pgd_t *w = pgd_offset(mm->pgd, addr);
    return pmd_none(*w) ? nullptr : pte_offset_map(w, addr);
  }
  pte_t entry(unsigned long addr) const {
    pte_t *p = pte_at(addr);
    return p ? *p : __pte(0);
  }
  page *page_at(unsigned long addr) const {
    const pte_t e = entry(addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
  }

  // A user write as the processor and the fault path do it: a fault
  // unless the entry already allows the write; false when the access is
  // refused (the fault handler's SIGSEGV).
  bool write(unsigned long addr, unsigned char v) {
    vm_area_struct *vma = at(addr);
    if (!vma || !(vma->vm_flags & VM_WRITE)) return false;
    const pte_t e = entry(addr);
    if (!(pte_present(e) && (pte_val(e) & PTE_DIRTY))) {
      if (handle_mm_fault(vma, addr, FAULT_FLAG_WRITE | FAULT_FLAG_USER) & VM_FAULT_ERROR) return false;
    }
    static_cast<unsigned char *>(page_address(page_at(addr)))[addr & (PG - 1)] = v;
    return true;
  }
  // A user read: faults a missing page in; -1 when refused.
  int read(unsigned long addr) {
    vm_area_struct *vma = at(addr);
    if (!vma || !(vma->vm_flags & VM_READ)) return -1;
    if (!pte_present(entry(addr)) && (handle_mm_fault(vma, addr, FAULT_FLAG_USER) & VM_FAULT_ERROR)) return -1;
    return static_cast<unsigned char *>(page_address(page_at(addr)))[addr & (PG - 1)];
  }

  std::vector<std::unique_ptr<fake_file>> files;  // after mem: gone after TearDown
  std::unique_ptr<mmtest::memory> mem;
  page *zero = nullptr;
  task_struct task;
  signal_state sig;
  cred user;
  task_struct *saved = nullptr;
  mm_struct *mm = nullptr;
  long committed_at_start = 0;
  unsigned long irq_flags = 0;
};

}  // namespace mmtest
