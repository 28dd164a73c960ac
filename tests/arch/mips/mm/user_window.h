// A user-address window for in-image tests: a hand-built page table that
// maps one user page and leaves the next one unmapped, installed as this
// processor's current page directory for the generated TLB handlers.
#pragma once

#include <mips/mipsregs.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/thread_info.h>
#include <mips/tlbex.h>

namespace user_window {

using namespace varnu;

// A hand-built page table: one directory whose entries all point at the
// shared empty table except the one covering kUser, whose table maps the
// even page of the pair at kUser to `backing` and leaves the odd page
// empty.
constexpr unsigned long kUser = 0x00400000;  // directory entry 1
constexpr unsigned long kHole = kUser + 0x1000;  // odd page of the pair: no PTE
constexpr unsigned long kFar = 0x00c00000;      // directory entry 3: the empty table

alignas(4096) inline pgd_t test_pgd[PTRS_PER_PGD];
alignas(4096) inline pte_t test_ptes[PTRS_PER_PTE];
alignas(4096) inline u8 backing[4096];

inline unsigned long phys(const void *p) { return reinterpret_cast<unsigned long>(p) & 0x1fffffffUL; }

inline void tlb_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory"); }

// Probes the TLB for the pair holding va; returns the index or -1, and the
// entry's EntryLo0/1 when found.
inline int probe(unsigned long va, unsigned long *lo0, unsigned long *lo1) {
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_entryhi((va & ~0x1fffUL) | (old_hi & 0xff));
  tlb_hazard();
  __asm__ __volatile__("tlbp" ::: "memory");
  tlb_hazard();
  int idx = static_cast<int>(read_c0_index());
  if (idx >= 0) {
    __asm__ __volatile__("tlbr" ::: "memory");
    tlb_hazard();
    *lo0 = read_c0_entrylo0();
    *lo1 = read_c0_entrylo1();
  }
  write_c0_entryhi(old_hi);
  tlb_hazard();
  return idx;
}

// Drops the entry for va's pair, as the start-up TLB set-up leaves unused
// entries: a unique unmapped address, nothing valid.
inline void drop(unsigned long va) {
  unsigned long lo0, lo1;
  const int idx = probe(va, &lo0, &lo1);
  if (idx < 0) return;
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_index(static_cast<unsigned long>(idx));
  write_c0_entryhi(0x80000000UL + static_cast<unsigned long>(idx) * 0x2000UL);
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlb_hazard();
  __asm__ __volatile__("tlbwi" ::: "memory");
  tlb_hazard();
  write_c0_entryhi(old_hi);
  tlb_hazard();
}

inline unsigned long recorded_fault_address() {
  task_struct *t = current_thread_info()->task;
  if (!t) return 0;
  return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(t) + TASK_FIXUP_FAULT_ADDRESS);
}

// Installs the window (no stale TLB entries for it); returns the page
// directory it replaced, for close().
//
// The copy routines' write-fault fix-ups read the failing address from the
// current task, which the boot thread does not have until the first task
// exists: for the window's lifetime it gets a stand-in record holding only
// that field.
alignas(8) inline unsigned char stand_in_task[TASK_FIXUP_FAULT_ADDRESS + 16];
inline bool task_lent;

inline unsigned long open() {
  task_lent = current_thread_info()->task == nullptr;
  if (task_lent) current_thread_info()->task = reinterpret_cast<task_struct *>(stand_in_task);
  pgd_init(reinterpret_cast<unsigned long>(test_pgd));
  for (unsigned i = 0; i < PTRS_PER_PTE; i++) test_ptes[i] = __pte(0);
  test_pgd[kUser >> PGDIR_SHIFT].pgd = reinterpret_cast<unsigned long>(test_ptes);
  test_ptes[(kUser >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] =
      __pte(phys(backing) | PTE_PRESENT | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY |
            (3UL << PTE_CACHE_SHIFT));
  const unsigned long old_pgd = pgd_current[read_c0_context() >> 25];
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(test_pgd));
  drop(kUser);
  drop(kFar);
  return old_pgd;
}

// Removes the window's TLB entries and puts the old directory back.
inline void close(unsigned long old_pgd) {
  drop(kUser);
  drop(kFar);
  tlbmiss_handler_setup_pgd(old_pgd);
  if (task_lent) current_thread_info()->task = nullptr;
}

}  // namespace user_window
