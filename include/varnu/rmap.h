// The reverse map: for one physical page, the memory areas that map it.
// File pages are found through their address_space's interval tree of
// areas; anonymous pages through an anon_vma (the page's mapping word holds
// its address with bit 0 set, its index the linear page index of the area
// it was first mapped in).  An area's anon_vmas are reached through its
// chain links; every member of one anon_vma family shares the root's lock.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_struct.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;

// The anonymous tag in bit 0 of a page's mapping word: the word then holds
// the page's anon_vma.
constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
__always_inline bool PageAnon(page *pg) {
  pg = compound_head(pg);
  return (reinterpret_cast<unsigned long>(READ_ONCE(pg->mapping)) & PAGE_MAPPING_ANON) != 0;
}

struct anon_vma {
  struct anon_vma *root;  // the top of the family (itself for a root)
  ::varnu::rwsem rwsem;   // used in the root only: guards every member's tree
  atomic_t refcount;      // pins the object; members pin their root
  unsigned int degree;    // areas holding it plus child anon_vmas made from it
  struct anon_vma *parent;  // forked from (itself when fresh)
  rbtree_root tree;         // chain links, keyed by their area's page range
};

// One link between an area and an anon_vma.
struct anon_vma_chain {
  vm_area_struct *area;
  struct anon_vma *anon_vma;
  list_link same_area;    // on area->anon_vma_chain, newest first
  rbtree_node tree_node;  // in anon_vma->tree
  unsigned long subtree_last;
};

void anon_vma_init();
// Forgets the two caches (tests).
void anon_vma_reset_for_test();
int __anon_vma_prepare(vm_area_struct *vma);
inline int anon_vma_prepare(vm_area_struct *vma) { return vma->anon_vma ? 0 : __anon_vma_prepare(vma); }
int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *av);
inline void get_anon_vma(struct anon_vma *av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(struct anon_vma *av) {
  if (atomic_dec_and_test(&av->refcount)) __put_anon_vma(av);
}
inline void anon_vma_lock_write(struct anon_vma *av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(struct anon_vma *av) { up_write(&av->root->rwsem); }
inline void anon_vma_lock_read(struct anon_vma *av) { down_read(&av->root->rwsem); }
inline void anon_vma_unlock_read(struct anon_vma *av) { up_read(&av->root->rwsem); }

struct anon_vma *page_get_anon_vma(page *pg);
struct anon_vma *page_lock_anon_vma_read(page *pg);
void page_unlock_anon_vma_read(struct anon_vma *av);

// Bookkeeping of mappings (callers hold the entry's page-table lock).
void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
constexpr int RMAP_EXCLUSIVE = 0x1;
constexpr int RMAP_COMPOUND = 0x2;
void do_page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int flags);
void page_move_anon_rmap(page *pg, vm_area_struct *vma);
void page_add_file_rmap(page *pg);
void page_remove_rmap(page *pg, bool compound);
// The page's user address in the area, or -EFAULT.
unsigned long page_address_in_vma(page *pg, vm_area_struct *vma);
int page_mapped_in_vma(page *pg, vm_area_struct *vma);
pgd_t *mm_find_pmd(mm_struct *mm, unsigned long address);
pte_t *__page_check_address(page *pg, mm_struct *mm, unsigned long address, spinlock **ptlp, int sync);

// Walk outcomes (shared with reclaim).
enum : int { SWAP_SUCCESS = 0, SWAP_AGAIN = 1, SWAP_FAIL = 2, SWAP_MLOCK = 3, SWAP_LZFREE = 4 };
// try_to_unmap flags.
enum : unsigned int {
  TTU_UNMAP = 0x1,
  TTU_MIGRATION = 0x2,
  TTU_MUNLOCK = 0x4,
  TTU_LZFREE = 0x8,
  TTU_SPLIT_HUGE_PMD = 0x10,
  TTU_IGNORE_MLOCK = 0x100,
  TTU_IGNORE_ACCESS = 0x200,
  TTU_BATCH_FLUSH = 0x800,
  TTU_RMAP_LOCKED = 0x1000,
};

// A reverse-map walk: visit answers a walk outcome; any but SWAP_AGAIN stops
// the walk and becomes its result.
struct rmap_walker {
  void *arg;
  int (*visit)(page *pg, vm_area_struct *vma, unsigned long address, void *arg);
  bool (*done)(page *pg);                  // optional: stop after an "again" visit
  struct anon_vma *(*lock_anon)(page *pg);  // optional: the locked anon_vma, or none
  bool (*skip_area)(vm_area_struct *vma, void *arg);  // optional
};
int rmap_walk(page *pg, rmap_walker *rwc);
int rmap_walk_locked(page *pg, rmap_walker *rwc);

int page_referenced(page *pg, int is_locked, mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(page *pg);
int try_to_unmap(page *pg, unsigned int flags);
int try_to_munlock(page *pg);

bool page_not_mapped(page *pg);
bool page_mapcount_is_zero(page *pg);
bool is_vma_temporary_stack(vm_area_struct *vma);

// The anon_vma interval tree (mm/interval_tree.cc).
void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root *root, unsigned long first, unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last);

}  // namespace varnu
