// Address-space identifiers (ASIDs) and the switch between address spaces.
// Each processor hands out 8-bit ASIDs from its ASID cache in
// `cpu_data` (ASID in bits 0-7, generation above); an address space keeps
// per processor the cache value it was given (0: none yet).  A value of an
// older generation is stale: the space takes a new ASID when it next runs
// there.  When a generation's 256 ASIDs are used up, the non-wired TLB is
// flushed and the next generation starts.
#pragma once

#include <mips/cpu-info.h>
#include <varnu/mm_struct.h>

namespace varnu {

struct task_struct;
void dsemul_mm_cleanup(mm_struct *mm);  // mips/fpu_emulator.h

constexpr unsigned long ASID_MASK = 0xff;
constexpr unsigned long ASID_INC = 1;
constexpr unsigned long ASID_FIRST_VERSION = 0x100;

inline unsigned long &cpu_context(unsigned cpu, mm_struct *mm) { return mm->context.asid[cpu]; }
inline unsigned long cpu_asid(unsigned cpu, mm_struct *mm) { return mm->context.asid[cpu] & ASID_MASK; }
inline u32 &asid_cache(unsigned cpu) { return cpu_data[cpu].asid_last; }

// Gives mm a new ASID on `cpu` (the calling processor), flushing the TLB
// when a generation ends, and writes it to EntryHi.  Interrupts off.
void get_new_mmu_context(mm_struct *mm, unsigned cpu);
// Makes mm's old entries on the calling processor unreachable: a new ASID
// when mm is active here, else its context word becomes 0.  Interrupts off.
void drop_mmu_context(mm_struct *mm, unsigned cpu);

// A new address space has no ASID anywhere and no delay-slot frame in use
// (a forked copy must not share its parent's frame map, lock or waiters).
inline int init_new_context(task_struct *, mm_struct *mm) {
  for (unsigned i = 0; i < NR_CPUS; i++) mm->context.asid[i] = 0;
  spin_lock_init(&mm->context.bd_emupage_lock);
  mm->context.bd_emupage.bd_emupage_allocmap = nullptr;
  init_waitqueue_head(&mm->context.bd_emupage_queue);
  return 0;
}
// The address space's frame map goes with it.
inline void destroy_context(mm_struct *mm) { dsemul_mm_cleanup(mm); }
// A kernel thread borrows the previous address space: nothing to do.
inline void enter_lazy_tlb(mm_struct *, task_struct *) {}

// Switches the calling processor to `next`: a fresh ASID when its word
// here is of an older generation, EntryHi's ASID, the page directory the
// TLB refill handler walks, and the active-processor masks.
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);
// The same at exec time: `next` always gets a new ASID here.
void activate_mm(mm_struct *prev, mm_struct *next);

}  // namespace varnu
