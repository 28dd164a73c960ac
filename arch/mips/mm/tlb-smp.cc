// The TLB flushes that must reach every CPU.  For one address space the
// local path is taken when the space has a single user and runs here: the
// other CPUs' ASIDs for it are dropped or made stale, which they notice at
// their next switch to it.  Otherwise the local flush runs on every other
// CPU through a cross-CPU call (waiting), and then here.  (The kernel
// range is in tlb-smp-kernel.cc: host programs model that flush with
// their kernel mappings.)
#include <mips/mmu_context.h>
#include <mips/smp.h>
#include <mips/tlbflush.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

namespace varnu {

namespace {

struct flush_tlb_data {
  vm_area_struct *vma;
  unsigned long addr1;
  unsigned long addr2;
};

void flush_tlb_all_ipi(void *) { local_flush_tlb_all(); }
void flush_tlb_mm_ipi(void *mm) { local_flush_tlb_mm(static_cast<mm_struct *>(mm)); }
void flush_tlb_range_ipi(void *info) {
  flush_tlb_data *fd = static_cast<flush_tlb_data *>(info);
  local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}
void flush_tlb_page_ipi(void *info) {
  flush_tlb_data *fd = static_cast<flush_tlb_data *>(info);
  local_flush_tlb_page(fd->vma, fd->addr1);
}
void flush_tlb_one_ipi(void *info) { local_flush_tlb_one(reinterpret_cast<unsigned long>(info)); }

// Only this CPU can hold mm's entries now: it is the one user and runs here.
bool only_here(mm_struct *mm) { return atomic_read(&mm->mm_users) == 1 && current->mm == mm; }

// On the local path no other CPU runs mm: its context there is dropped
// (0: none) or made stale (1: a new ASID at the next switch, still "used").
void mark_others(mm_struct *mm, unsigned long value) {
  const int self = static_cast<int>(raw_smp_processor_id());
  for_each_online_cpu(c) {
    if (c != self && cpu_context(c, mm)) cpu_context(c, mm) = value;
  }
}

}  // namespace

void flush_tlb_all() { on_each_cpu(flush_tlb_all_ipi, nullptr, 1); }

void flush_tlb_mm(mm_struct *mm) {
  preempt_disable();
  if (!only_here(mm))
    smp_call_function(flush_tlb_mm_ipi, mm, 1);
  else
    mark_others(mm, 0);
  local_flush_tlb_mm(mm);
  preempt_enable();
}

void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  mm_struct *mm = vma->owner_mm;
  preempt_disable();
  if (!only_here(mm)) {
    flush_tlb_data fd = {vma, start, end};
    smp_call_function(flush_tlb_range_ipi, &fd, 1);
  } else {
    mark_others(mm, (vma->vm_flags & VM_EXEC) ? 0 : 1);
  }
  local_flush_tlb_range(vma, start, end);
  preempt_enable();
}

void flush_tlb_page(vm_area_struct *vma, unsigned long page) {
  mm_struct *mm = vma->owner_mm;
  preempt_disable();
  if (!only_here(mm)) {
    flush_tlb_data fd = {vma, page, 0};
    smp_call_function(flush_tlb_page_ipi, &fd, 1);
  } else {
    mark_others(mm, 1);
  }
  local_flush_tlb_page(vma, page);
  preempt_enable();
}

void flush_tlb_one(unsigned long page) {
  smp_call_function(flush_tlb_one_ipi, reinterpret_cast<void *>(page), 1);
  local_flush_tlb_one(page);
}

}  // namespace varnu
