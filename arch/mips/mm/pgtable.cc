// The kernel's page directory, the shared empty page table and the
// initialisation of page directories.
#include <mips/pgtable.h>

namespace varnu {

pgd_t swapper_pg_dir[PTRS_PER_PGD] __aligned(4096);
pte_t invalid_pte_table[PTRS_PER_PTE] __aligned(4096);
unsigned long pgd_current[NR_CPUS];

void pgd_init(unsigned long page) {
  const unsigned long entry = reinterpret_cast<unsigned long>(invalid_pte_table);
  pgd_t *p = reinterpret_cast<pgd_t *>(page);
  pgd_t *end = p + USER_PTRS_PER_PGD;
  static_assert(USER_PTRS_PER_PGD % 8 == 0);
  do {
    p[0].pgd = entry;
    p[1].pgd = entry;
    p[2].pgd = entry;
    p[3].pgd = entry;
    p[4].pgd = entry;
    p[5].pgd = entry;
    p[6].pgd = entry;
    p[7].pgd = entry;
    p += 8;
  } while (p != end);
}

// The fixed-mapping range needs no page tables in this configuration.
void pagetable_init() {
  pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir));
  pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir + USER_PTRS_PER_PGD));
}

}  // namespace varnu
