// The page-fault handler: what a TLB exception that the generated handlers
// could not satisfy means.  A kernel access to the vmalloc area may only
// need the kernel's directory entry copied; other faults go to the memory
// manager, and what it cannot resolve becomes a signal (user mode), an
// exception-table fix-up or an oops (kernel mode).
#include <mips/pgtable.h>
#include <mips/register_frame.h>
#include <mips/signal.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/rwsem.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr unsigned long VMALLOC_START_ADDR = 0xe0000000UL;
constexpr unsigned long VMALLOC_END_ADDR = 0xff1ed000UL;  // inclusive

// What of the memory manager is not built yet (out-of-memory handling,
// the task's signal handlers, the mapping report), through its
// placeholder hooks.
auto &vmh = vm_fault_placeholders;

void mm_read_lock(mm_struct *mm) { down_read(&mm->mmap_sem); }
void mm_read_unlock(mm_struct *mm) { up_read(&mm->mmap_sem); }

// At most 10 SIGSEGV reports per interval of 5000.
DEFINE_RATELIMIT_STATE(segv_report, 5000, 10);

enum class outcome { done, bad_area_nolock, bad_area, sigbus, oom, kernel_failure };

// Lets the report print even with locks held, then ends with die.
[[noreturn]] void kernel_oops(register_frame *regs, unsigned long address) {
  bust_spinlocks(1);
  printk(KERN_ALERT
         "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
         static_cast<int>(raw_smp_processor_id()), 8, address, 8, static_cast<unsigned long>(regs->c0_epc), 8,
         static_cast<unsigned long>(regs->regs[31]));
  die("Oops", regs);
}

// A fix-up resumes the kernel at its recovery point, with the faulting address recorded for the
// task; without one the fault is an oops.
void kernel_failure(register_frame *regs, unsigned long address) {
  if (fixup_exception(regs)) {
    if (task_struct *t = current) trap_set_fixup_fault_address(t, address);
    return;
  }
  kernel_oops(regs, address);
}

// Step 1: a kernel access to the vmalloc area whose directory entry this
// processor's directory lacks.  No lock, nothing of the task but the CPU.
bool vmalloc_fault(unsigned long address) {
  // Copies the kernel directory entry into this processor's current directory, then reports
  // whether the page itself is present in the kernel table.
  const unsigned long off = address >> PGDIR_SHIFT;
  pgd_t *pgd = reinterpret_cast<pgd_t *>(pgd_current[raw_smp_processor_id()]) + off;
  const pgd_t *pgd_k = swapper_pg_dir + off;
  const unsigned long entry = pgd_val(*pgd_k);
  if (entry == reinterpret_cast<unsigned long>(invalid_pte_table)) return false;
  *pgd = *pgd_k;
  const pte_t *pte_k = reinterpret_cast<const pte_t *>(entry) + ((address >> 12) & (PTRS_PER_PTE - 1));
  return (pte_val(*pte_k) & PTE_PRESENT) != 0;
}

}  // namespace

void __do_page_fault(register_frame *regs, unsigned long write, unsigned long address) {
  task_struct *tsk = current;
  int si_code = SEGV_MAPERR;

  // Handled before the task's mm is looked at, so it needs no lock and no mm.
  if (address >= VMALLOC_START_ADDR && address <= VMALLOC_END_ADDR) {
    if (!vmalloc_fault(address)) kernel_failure(regs, address);
    return;
  }

  mm_struct *mm = tsk ? tsk->mm : nullptr;
  outcome out = outcome::done;
  // In atomic context or without an mm, mmap_sem must not be taken, so the fault goes straight to
  // the bad-area handling that needs no unlock.
  if (pagefault_disabled() || preempt_count() != 0 || !mm) {
    out = outcome::bad_area_nolock;
  } else {
    unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (user_mode(regs)) flags |= FAULT_FLAG_USER;
    for (;;) {
      mm_read_lock(mm);
      vm_area_struct *vma = find_vma(mm, address);
      if (!vma) {
        out = outcome::bad_area;
        break;
      }
      // An address below the area is valid only if the area grows down and the stack can be
      // expanded to reach it.
      if (vma->start > address) {
        if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address)) {
          out = outcome::bad_area;
          break;
        }
      }
      // From here the address lies in an area, so any refusal is an access error rather than a
      // missing mapping.
      si_code = SEGV_ACCERR;
      if (write) {
        if (!(vma->vm_flags & VM_WRITE)) {
          out = outcome::bad_area;
          break;
        }
        flags |= FAULT_FLAG_WRITE;
      } else if (cpu_data[raw_smp_processor_id()].option_bits & CPU_OPT_RIXI) {
        if (address == regs->c0_epc && !(vma->vm_flags & VM_EXEC)) {
          out = outcome::bad_area;
          break;
        }
        if (!(vma->vm_flags & VM_READ) && exception_epc(regs) != address) {
          out = outcome::bad_area;
          break;
        }
      } else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
        out = outcome::bad_area;
        break;
      }

      const unsigned int fault = handle_mm_fault(vma, address, flags);
      // A retry means handle_mm_fault has already released mmap_sem, so nothing is unlocked here.
      if ((fault & VM_FAULT_RETRY) && trap_fatal_signal_pending(tsk)) return;  // the lock is gone
      if (fault & VM_FAULT_ERROR) {
        // OOM and SIGBUS unlock here; the SIGSEGV case unlocks in the bad_area case below.
        if (fault & VM_FAULT_OOM) {
          mm_read_unlock(mm);
          out = outcome::oom;
        } else if (fault & VM_FAULT_SIGSEGV) {
          out = outcome::bad_area;
        } else if (fault & VM_FAULT_SIGBUS) {
          mm_read_unlock(mm);
          out = outcome::sigbus;
        } else {
          BUG();
        }
        break;
      }
      // Faults are counted only on the first pass, and clearing ALLOW_RETRY means the next pass
      // neither counts nor retries again.
      if (flags & FAULT_FLAG_ALLOW_RETRY) {
        if (fault & VM_FAULT_MAJOR)
          tsk->maj_flt++;
        else
          tsk->min_flt++;
        if (fault & VM_FAULT_RETRY) {
          flags &= ~FAULT_FLAG_ALLOW_RETRY;
          flags |= FAULT_FLAG_TRIED;
          continue;  // the memory manager released the lock
        }
      }
      mm_read_unlock(mm);
      return;
    }
  }

  switch (out) {
    case outcome::done:
      return;
    case outcome::oom:
      // A kernel-mode failure breaks to the fix-up or oops path at the end.
      if (!user_mode(regs)) break;
      if (vmh.pagefault_out_of_memory) vmh.pagefault_out_of_memory();
      return;
    case outcome::sigbus:
      if (!user_mode(regs)) break;
      {
        // Records bits 6 to 2 of Cause, the exception code.
        trap_set_last_trap_code(tsk, (regs->c0_cause >> 2) & 31);
        trap_set_fault_address(tsk, address, write != 0);
        siginfo info{};
        info.si_signo = SIGBUS;
        info.si_code = BUS_ADRERR;
        info.si_addr = static_cast<u32>(address);
        force_sig_info(SIGBUS, &info, tsk);
      }
      return;
    case outcome::bad_area:
      mm_read_unlock(mm);
      [[fallthrough]];
    case outcome::bad_area_nolock:
      if (!user_mode(regs)) break;
      trap_set_fault_address(tsk, address, write != 0);
      // Reported only if enabled, if the task has no handler for SIGSEGV (or that cannot be told),
      // and within the rate limit.
      if (show_unhandled_signals && (!vmh.unhandled_signal || vmh.unhandled_signal(tsk, SIGSEGV)) &&
          __ratelimit(&segv_report)) {
        printk(KERN_INFO "do_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx\n", trap_task_comm(tsk),
               write ? "write access to" : "read access from", 8, address);
        printk(KERN_INFO "epc = %0*lx in", 8, static_cast<unsigned long>(regs->c0_epc));
        if (vmh.print_vma_addr) vmh.print_vma_addr(KERN_CONT " ", regs->c0_epc);
        printk(KERN_CONT "\n");
        printk(KERN_INFO "ra  = %0*lx in", 8, static_cast<unsigned long>(regs->regs[31]));
        if (vmh.print_vma_addr) vmh.print_vma_addr(KERN_CONT " ", regs->regs[31]);
        printk(KERN_CONT "\n");
      }
      trap_set_last_trap_code(tsk, (regs->c0_cause >> 2) & 31);
      {
        siginfo info{};
        info.si_signo = SIGSEGV;
        info.si_code = si_code;
        info.si_addr = static_cast<u32>(address);
        force_sig_info(SIGSEGV, &info, tsk);
      }
      return;
    case outcome::kernel_failure:
      break;
  }
  // Every kernel-mode outcome that breaks out of the switch ends here.
  kernel_failure(regs, address);
}

void do_page_fault(register_frame *regs, unsigned long write, unsigned long address) {
  __do_page_fault(regs, write, address);
}

}  // namespace varnu
