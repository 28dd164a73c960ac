// Two-level page tables, 4 KiB pages.  A page directory is one page of 1024
// entries, entry i covering virtual addresses i x 4 MiB up to (i + 1) x 4 MiB
// and holding the kernel address of a page-table page; a page-table page
// holds 1024 PTEs (mips/pgtable-bits.h), in even/odd pairs that fill one TLB
// entry.  Directory entries that map nothing point at `invalid_pte_table`,
// so the TLB refill handler never meets a null entry.
#pragma once

#include <mips/cpu-info.h>
#include <mips/pgtable-bits.h>
#include <varnu/compiler.h>

namespace varnu {

constexpr unsigned int PGDIR_SHIFT = 22;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned int PTRS_PER_PGD = 1024;
constexpr unsigned int PTRS_PER_PTE = 1024;
constexpr unsigned int USER_PTRS_PER_PGD = 512;  // below 0x80000000

struct pte_t {
  unsigned long pte;
};
struct pgd_t {
  unsigned long pgd;
};

inline unsigned long pte_val(pte_t p) { return p.pte; }
inline pte_t __pte(unsigned long v) { return pte_t{v}; }
inline unsigned long pgd_val(pgd_t p) { return p.pgd; }
inline pgd_t __pgd(unsigned long v) { return pgd_t{v}; }

// The kernel's page directory.
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
// One page of zero PTEs behind every directory entry that maps nothing.
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// Per processor: the page directory of the address space running there.
extern unsigned long pgd_current[NR_CPUS];

// Points the 512 user entries of the page directory at `page` (a kernel
// address) at `invalid_pte_table`.
void pgd_init(unsigned long page);
// Initialises both halves of `swapper_pg_dir`.
void pagetable_init();
// Installs a zeroed page-table page in the kernel directory entry `pgd`
// (for address) when it still points at `invalid_pte_table`; 0 or -ENOMEM.
int __pte_alloc_kernel(pgd_t *pgd, unsigned long address);

}  // namespace varnu
