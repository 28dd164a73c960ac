// The reverse map: the anon_vma families that let anonymous pages find the
// areas mapping them, the map-count bookkeeping of the fault path, and the
// walks that age, clean and unmap one page in every area that maps it.
//
// Lock order: mmap_sem, then the root anon_vma's rwsem or the file's
// i_mmap_rwsem, then the address space's page_table_lock.
#include <mips/cacheflush.h>
#include <mips/current.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/vmstat.h>

namespace varnu {

namespace {

kmem_cache *anon_vma_cachep;
kmem_cache *anon_vma_chain_cachep;

constexpr unsigned long PAGE_MAPPING_FLAGS = 0x3;

// --- Entries (the processor port's format) --------------------------------------
bool entry_present(pte_t e) { return pte_val(e) & PTE_PRESENT; }
unsigned long entry_pfn(pte_t e) { return pte_val(e) >> PTE_PFN_SHIFT; }

// --- Pages ------------------------------------------------------------------------
bool mapped(page *pg) {
  pg = compound_head(pg);
  return page_mapped_raw(pg) || (PageHead(pg) && atomic_read(&pg[1].compound_mapcount) >= 0);
}
unsigned long mapping_word(page *pg) { return reinterpret_cast<unsigned long>(READ_ONCE(compound_head(pg)->mapping)); }
struct anon_vma *anon_of(page *pg) {
  unsigned long m = mapping_word(pg);
  if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON) return nullptr;
  return reinterpret_cast<struct anon_vma *>(m - PAGE_MAPPING_ANON);
}
// The file mapping of a page-cache page, none for other pages.
address_space *file_mapping_of(page *pg) {
  unsigned long m = mapping_word(pg);
  if (m & PAGE_MAPPING_FLAGS) return nullptr;
  return reinterpret_cast<address_space *>(m);
}
unsigned long linear_page_index(vm_area_struct *vma, unsigned long address) {
  return ((address - vma->start) >> PAGE_SHIFT) + vma->file_pgoff;
}
// Where the page sits in the area (possibly outside it).
unsigned long vma_address(page *pg, vm_area_struct *vma) {
  return vma->start + ((compound_head(pg)->index - vma->file_pgoff) << PAGE_SHIFT);
}

// --- anon_vma records -------------------------------------------------------------

void anon_vma_ctor(void *data) {
  auto *av = static_cast<struct anon_vma *>(data);
  init_rwsem(&av->rwsem);
  atomic_set(&av->refcount, 0);
  av->tree = RB_ROOT_INIT;
}

// The cache is type-safe by RCU: a stale reader may still hold the lock
// or raise the count, so every field that matters is set here.
struct anon_vma *anon_vma_alloc() {
  auto *av = static_cast<struct anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
  if (av) {
    atomic_set(&av->refcount, 1);
    av->degree = 1;
    av->parent = av;
    av->root = av;
  }
  return av;
}

void anon_vma_free(struct anon_vma *av) {
  // A page_lock_anon_vma_read that raced with the last put may still hold
  // the root lock: let it finish before the memory is reused.
  if (rwsem_is_locked(&av->root->rwsem)) {
    down_write(&av->root->rwsem);
    up_write(&av->root->rwsem);
  }
  kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp) {
  return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}
void anon_vma_chain_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, struct anon_vma *av) {
  avc->area = vma;
  avc->anon_vma = av;
  list_add(&avc->same_area, &vma->anon_vma_chain);  // newest first
  anon_vma_interval_tree_insert(avc, &av->tree);
}

// One root lock for a walk over an area's links; a link of another family
// is unexpected (one warning) and switches the lock.
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *av) {
  struct anon_vma *new_root = av->root;
  if (new_root != root) {
    if (root) {
      static bool warned;
      if (!warned) {
        warned = true;
        __warn("mm/rmap", 231, __builtin_return_address(0));
      }
      up_write(&root->rwsem);
    }
    root = new_root;
    down_write(&root->rwsem);
  }
  return root;
}
void unlock_anon_vma_root(struct anon_vma *root) {
  if (root) up_write(&root->rwsem);
}

}  // namespace

void anon_vma_init() {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                      SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT | SLAB_RCU_FREE_PAGES, anon_vma_ctor);
  anon_vma_chain_cachep =
      kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0, SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT, nullptr);
}

void anon_vma_reset_for_test() {
  if (anon_vma_cachep) kmem_cache_destroy(anon_vma_cachep);
  if (anon_vma_chain_cachep) kmem_cache_destroy(anon_vma_chain_cachep);
  anon_vma_cachep = anon_vma_chain_cachep = nullptr;
}

int __anon_vma_prepare(vm_area_struct *vma) {
  mm_struct *mm = vma->owner_mm;
  anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) return -ENOMEM;
  struct anon_vma *av = find_mergeable_anon_vma(vma), *allocated = nullptr;
  if (!av) {
    av = allocated = anon_vma_alloc();
    if (!av) {
      anon_vma_chain_free(avc);
      return -ENOMEM;
    }
  }

  anon_vma_lock_write(av);
  spin_lock(&mm->page_table_lock);
  if (likely(!vma->anon_vma)) {
    vma->anon_vma = av;
    anon_vma_chain_link(vma, avc, av);
    // The area's hold (for a fresh root on top of its own parent link).
    av->degree++;
    allocated = nullptr;
    avc = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  anon_vma_unlock_write(av);

  // Another thread gave the area its anon_vma first.
  if (unlikely(allocated)) put_anon_vma(allocated);
  if (unlikely(avc)) anon_vma_chain_free(avc);
  return 0;
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src) {
  struct anon_vma *root = nullptr;
  for (anon_vma_chain *pavc : list_entries_reverse(&src->anon_vma_chain, anon_vma_chain, same_area)) {
    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (unlikely(!avc)) {
      unlock_anon_vma_root(root);
      root = nullptr;
      avc = anon_vma_chain_alloc(GFP_KERNEL);
      if (!avc) {
        dst->anon_vma = nullptr;
        unlink_anon_vmas(dst);
        return -ENOMEM;
      }
    }
    struct anon_vma *av = pavc->anon_vma;
    root = lock_anon_vma_root(root, av);
    anon_vma_chain_link(dst, avc, av);
    // An anon_vma that no area and at most one child holds any more is
    // reused instead of growing the family with every fork.
    if (!dst->anon_vma && av != src->anon_vma && av->degree < 2) dst->anon_vma = av;
  }
  if (dst->anon_vma) dst->anon_vma->degree++;
  unlock_anon_vma_root(root);
  return 0;
}

int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma) {
  if (!pvma->anon_vma) return 0;
  vma->anon_vma = nullptr;
  int err = anon_vma_clone(vma, pvma);
  if (err) return err;
  if (vma->anon_vma) return 0;

  struct anon_vma *av = anon_vma_alloc();
  if (!av) goto out_error;
  {
    anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc) {
      put_anon_vma(av);
      goto out_error;
    }
    av->root = pvma->anon_vma->root;
    av->parent = pvma->anon_vma;
    get_anon_vma(av->root);
    vma->anon_vma = av;
    anon_vma_lock_write(av);
    anon_vma_chain_link(vma, avc, av);
    av->parent->degree++;
    anon_vma_unlock_write(av);
  }
  return 0;
out_error:
  unlink_anon_vmas(vma);
  return -ENOMEM;
}

void unlink_anon_vmas(vm_area_struct *vma) {
  struct anon_vma *root = nullptr;
  // Newest first, so a root goes last.
  for (anon_vma_chain *avc : list_entries_safe(&vma->anon_vma_chain, anon_vma_chain, same_area)) {
    struct anon_vma *av = avc->anon_vma;
    root = lock_anon_vma_root(root, av);
    anon_vma_interval_tree_remove(avc, &av->tree);
    // An emptied anon_vma is released below, outside the lock.
    if (rb_empty_root(&av->tree)) {
      av->parent->degree--;
      continue;
    }
    list_del(&avc->same_area);
    anon_vma_chain_free(avc);
  }
  if (vma->anon_vma) vma->anon_vma->degree--;
  unlock_anon_vma_root(root);

  for (anon_vma_chain *avc : list_entries_safe(&vma->anon_vma_chain, anon_vma_chain, same_area)) {
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_area);
    anon_vma_chain_free(avc);
  }
}

void __put_anon_vma(struct anon_vma *av) {
  struct anon_vma *root = av->root;
  anon_vma_free(av);
  if (root != av && atomic_dec_and_test(&root->refcount)) anon_vma_free(root);
}

struct anon_vma *page_get_anon_vma(page *pg) {
  struct anon_vma *av = nullptr;
  rcu_read_lock();
  unsigned long m = mapping_word(pg);
  if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !mapped(pg)) goto out;
  av = reinterpret_cast<struct anon_vma *>(m - PAGE_MAPPING_ANON);
  if (!atomic_inc_not_zero(&av->refcount)) {
    av = nullptr;
    goto out;
  }
  // The page may have been unmapped and its anon_vma reused meanwhile.
  if (!mapped(pg)) {
    rcu_read_unlock();
    put_anon_vma(av);
    return nullptr;
  }
out:
  rcu_read_unlock();
  return av;
}

struct anon_vma *page_lock_anon_vma_read(page *pg) {
  struct anon_vma *av = nullptr;
  rcu_read_lock();
  unsigned long m = mapping_word(pg);
  if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !mapped(pg)) goto out;
  {
    av = reinterpret_cast<struct anon_vma *>(m - PAGE_MAPPING_ANON);
    struct anon_vma *root = READ_ONCE(av->root);
    if (down_read_trylock(&root->rwsem)) {
      if (!mapped(pg)) {
        up_read(&root->rwsem);
        av = nullptr;
      }
      goto out;
    }
    if (!atomic_inc_not_zero(&av->refcount)) {
      av = nullptr;
      goto out;
    }
    if (!mapped(pg)) {
      rcu_read_unlock();
      put_anon_vma(av);
      return nullptr;
    }
  }
  rcu_read_unlock();
  anon_vma_lock_read(av);
  if (atomic_dec_and_test(&av->refcount)) {
    // The last reference: nobody else can find it any more.
    anon_vma_unlock_read(av);
    __put_anon_vma(av);
    av = nullptr;
  }
  return av;
out:
  rcu_read_unlock();
  return av;
}

void page_unlock_anon_vma_read(struct anon_vma *av) { anon_vma_unlock_read(av); }

// --- Bookkeeping of mappings ------------------------------------------------------

static void __page_set_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int exclusive) {
  struct anon_vma *av = vma->anon_vma;
  BUG_ON(!av);
  page *head = compound_head(pg);
  if (PageAnon(head)) return;
  // Not exclusive: the page may be shared with relatives, so every
  // family member's area must be searched from the root.
  if (!exclusive) av = av->root;
  WRITE_ONCE(head->mapping, reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON));
  head->index = linear_page_index(vma, address);
}

void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound) {
  __SetPageSwapBacked(pg);
  if (compound) {
    atomic_set(&pg[1].compound_mapcount, 0);
    __inc_node_page_state(pg, NR_ANON_THPS);
  } else {
    atomic_set(&pg->_mapcount, 0);
  }
  __inc_node_page_state(pg, NR_ANON_MAPPED);
  __page_set_anon_rmap(pg, vma, address, 1);
}

void do_page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, int flags) {
  bool compound = flags & RMAP_COMPOUND;
  bool first = compound ? atomic_inc_and_test(&pg[1].compound_mapcount) : atomic_inc_and_test(&pg->_mapcount);
  if (!first) return;
  if (compound) __inc_node_page_state(pg, NR_ANON_THPS);
  __inc_node_page_state(pg, NR_ANON_MAPPED);
  __page_set_anon_rmap(pg, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound) {
  do_page_add_anon_rmap(pg, vma, address, compound ? RMAP_COMPOUND : 0);
}

void page_move_anon_rmap(page *pg, vm_area_struct *vma) {
  page *head = compound_head(pg);
  WRITE_ONCE(head->mapping, reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(vma->anon_vma) +
                                                              PAGE_MAPPING_ANON));
}

// PLACEHOLDER (memory-control-group issue): the controller's page lock and
// its file-mapped statistic are not kept until that controller exists.
void page_add_file_rmap(page *pg) {
  if (atomic_inc_and_test(&pg->_mapcount)) __inc_node_page_state(pg, NR_FILE_MAPPED);
}

void page_remove_rmap(page *pg, bool compound) {
  if (!PageAnon(pg)) {
    if (atomic_add_return(-1, &pg->_mapcount) >= 0) return;
    __dec_node_page_state(pg, NR_FILE_MAPPED);
    if (unlikely(PageMlocked(pg))) clear_page_mlock(pg);
    return;
  }
  if (compound) {
    atomic_dec(&pg[1].compound_mapcount);
    return;
  }
  if (atomic_add_return(-1, &pg->_mapcount) >= 0) return;
  __dec_node_page_state(pg, NR_ANON_MAPPED);
  if (unlikely(PageMlocked(pg))) clear_page_mlock(pg);
  // mapping and index stay until the page is freed.
}

unsigned long page_address_in_vma(page *pg, vm_area_struct *vma) {
  if (PageAnon(pg)) {
    struct anon_vma *page_av = anon_of(pg);
    if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root) return static_cast<unsigned long>(-EFAULT);
  } else {
    address_space *mapping = file_mapping_of(pg);
    if (!mapping || !vma->mapped_file || vma->mapped_file->f_mapping != mapping)
      return static_cast<unsigned long>(-EFAULT);
  }
  unsigned long address = vma_address(pg, vma);
  if (address < vma->start || address >= vma->end) return static_cast<unsigned long>(-EFAULT);
  return address;
}

pgd_t *mm_find_pmd(mm_struct *mm, unsigned long address) {
  pgd_t *pmd = mm->pgd + (address >> PGDIR_SHIFT);
  if (pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table)) return nullptr;
  return pmd;
}

pte_t *__page_check_address(page *pg, mm_struct *mm, unsigned long address, spinlock **ptlp, int sync) {
  pgd_t *pmd = mm_find_pmd(mm, address);
  if (!pmd) return nullptr;
  pte_t *pte = reinterpret_cast<pte_t *>(pgd_val(*pmd)) + ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  // A quick look without the lock first, unless the caller must not miss
  // an entry that is being changed.
  if (!sync && !entry_present(*pte)) return nullptr;
  spinlock *ptl = &mm->page_table_lock;
  spin_lock(ptl);
  if (entry_present(*pte) && page_to_pfn(pg) == entry_pfn(*pte)) {
    *ptlp = ptl;
    return pte;
  }
  spin_unlock(ptl);
  return nullptr;
}

int page_mapped_in_vma(page *pg, vm_area_struct *vma) {
  unsigned long address = vma_address(pg, vma);
  if (address < vma->start || address >= vma->end) return 0;
  spinlock *ptl;
  pte_t *pte = __page_check_address(pg, vma->owner_mm, address, &ptl, 1);
  if (!pte) return 0;
  spin_unlock(ptl);
  return 1;
}

// --- Walks ------------------------------------------------------------------------

bool page_not_mapped(page *pg) { return !mapped(pg); }
bool page_mapcount_is_zero(page *pg) { return page_mapcount_raw(pg) + 1 == 0; }
// A stack exec is still setting up (both read-advice bits on a grows-down area).
bool is_vma_temporary_stack(vm_area_struct *vma) {
  if (!(vma->vm_flags & VM_GROWSDOWN)) return false;
  return (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

namespace {

bool invalid_migration_vma(vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }
bool invalid_mkclean_vma(vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

int rmap_walk_anon(page *pg, rmap_walker *rwc, bool locked) {
  struct anon_vma *av;
  if (locked) {
    av = anon_of(pg);
  } else if (rwc->lock_anon) {
    av = rwc->lock_anon(pg);
  } else {
    av = anon_of(pg);
    if (av) anon_vma_lock_read(av);
  }
  if (!av) return SWAP_AGAIN;

  unsigned long pgoff = compound_head(pg)->index;
  int ret = SWAP_AGAIN;
  for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->tree, pgoff, pgoff); avc;
       avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
    vm_area_struct *vma = avc->area;
    _cond_resched();
    if (rwc->skip_area && rwc->skip_area(vma, rwc->arg)) continue;
    ret = rwc->visit(pg, vma, vma_address(pg, vma), rwc->arg);
    if (ret != SWAP_AGAIN) break;
    if (rwc->done && rwc->done(pg)) break;
  }
  if (!locked) anon_vma_unlock_read(av);
  return ret;
}

int rmap_walk_file(page *pg, rmap_walker *rwc, bool locked) {
  address_space *mapping = file_mapping_of(pg);
  if (!mapping) return SWAP_AGAIN;
  unsigned long pgoff = compound_head(pg)->index;
  int ret = SWAP_AGAIN;
  if (!locked) down_read(&mapping->i_mmap_rwsem);
  for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
       vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
    _cond_resched();
    if (rwc->skip_area && rwc->skip_area(vma, rwc->arg)) continue;
    ret = rwc->visit(pg, vma, vma_address(pg, vma), rwc->arg);
    if (ret != SWAP_AGAIN) break;
    if (rwc->done && rwc->done(pg)) break;
  }
  if (!locked) up_read(&mapping->i_mmap_rwsem);
  return ret;
}

}  // namespace

int rmap_walk(page *pg, rmap_walker *rwc) {
  return PageAnon(pg) ? rmap_walk_anon(pg, rwc, false) : rmap_walk_file(pg, rwc, false);
}

int rmap_walk_locked(page *pg, rmap_walker *rwc) {
  return PageAnon(pg) ? rmap_walk_anon(pg, rwc, true) : rmap_walk_file(pg, rwc, true);
}

namespace {

struct referenced_arg {
  int mapcount;
  int referenced;
  unsigned long vm_flags;
  mem_cgroup *memcg;
};

int page_referenced_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg) {
  auto *pra = static_cast<referenced_arg *>(arg);
  spinlock *ptl;
  pte_t *pte = __page_check_address(pg, vma->owner_mm, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;
  if (vma->vm_flags & VM_LOCKED) {
    spin_unlock(ptl);
    pra->vm_flags |= VM_LOCKED;
    return SWAP_FAIL;
  }
  int referenced = 0;
  // Pages of sequential-read areas are used once: their young bit is
  // cleared but does not count.
  if (ptep_clear_flush_young(vma, address, pte) && !(vma->vm_flags & VM_SEQ_READ)) referenced = 1;
  spin_unlock(ptl);
  if (referenced) {
    pra->referenced++;
    pra->vm_flags |= vma->vm_flags;
  }
  if (--pra->mapcount == 0) return SWAP_SUCCESS;
  return SWAP_AGAIN;
}

// PLACEHOLDER (memory-control-group issue): no address space belongs to a
// group yet, so the group filter skips no area.
bool invalid_page_referenced_vma(vm_area_struct *, void *) { return false; }

}  // namespace

int page_referenced(page *pg, int is_locked, mem_cgroup *memcg, unsigned long *vm_flags) {
  *vm_flags = 0;
  if (!mapped(pg)) return 0;
  if (!(mapping_word(pg) & ~PAGE_MAPPING_FLAGS)) return 0;
  referenced_arg pra = {page_mapcount_raw(pg) + 1, 0, 0, memcg};
  bool we_locked = false;
  if (!is_locked && !PageAnon(pg)) {
    we_locked = trylock_page(pg);
    if (!we_locked) return 1;
  }
  rmap_walker rwc = {};
  rwc.arg = &pra;
  rwc.visit = page_referenced_one;
  rwc.lock_anon = page_lock_anon_vma_read;
  if (memcg) rwc.skip_area = invalid_page_referenced_vma;
  rmap_walk(pg, &rwc);
  *vm_flags = pra.vm_flags;
  if (we_locked) unlock_page(pg);
  return pra.referenced;
}

namespace {

int page_mkclean_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg) {
  spinlock *ptl;
  pte_t *pte = __page_check_address(pg, vma->owner_mm, address, &ptl, 1);
  if (!pte) return SWAP_AGAIN;
  if (pte_val(*pte) & (PTE_WRITE | PTE_MODIFIED)) {
    flush_cache_page(vma, address, entry_pfn(*pte));
    pte_t entry = ptep_clear_flush(vma, address, pte);
    // Write-protected and clean: the next write faults and dirties it again.
    entry = __pte(pte_val(entry) & ~(PTE_WRITE | PTE_MODIFIED | PTE_DIRTY));
    ptep_set_access_flags(vma, address, pte, entry, 0);
    ++*static_cast<int *>(arg);
  }
  spin_unlock(ptl);
  return SWAP_AGAIN;
}

}  // namespace

int page_mkclean(page *pg) {
  BUG_ON(!PageLocked(pg));
  if (!mapped(pg)) return 0;
  if (!file_mapping_of(pg)) return 0;
  int cleaned = 0;
  rmap_walker rwc = {};
  rwc.arg = &cleaned;
  rwc.visit = page_mkclean_one;
  rwc.skip_area = invalid_mkclean_vma;
  rmap_walk(pg, &rwc);
  return cleaned;
}

namespace {

struct unmap_arg {
  unsigned int flags;
  int lazyfreed;
};

// PLACEHOLDER (swap slots issue): swap_duplicate.  No swap area exists, so
// no swap entry can be referenced: anonymous pages cannot be unmapped.
int swap_duplicate_placeholder(unsigned long entry) { return -ENOENT; }

// PLACEHOLDER (page-cache writeback issue): set_page_dirty through the
// mapping's own operation, else the plain flag.
void set_page_dirty_placeholder(page *pg) {
  address_space *mapping = file_mapping_of(pg);
  if (mapping && mapping->a_ops && mapping->a_ops->set_page_dirty)
    mapping->a_ops->set_page_dirty(pg);
  else
    SetPageDirty(pg);
}

void dec_mm_counter(mm_struct *mm, int member) { atomic_dec(&mm->rss_stat[member]); }
void inc_mm_counter(mm_struct *mm, int member) { atomic_inc(&mm->rss_stat[member]); }

int try_to_unmap_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg) {
  auto *ua = static_cast<unmap_arg *>(arg);
  mm_struct *mm = vma->owner_mm;
  unsigned int flags = ua->flags;

  if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED)) return SWAP_AGAIN;
  if ((flags & TTU_SPLIT_HUGE_PMD) && page_mapcount_is_zero(pg)) return SWAP_AGAIN;

  spinlock *ptl;
  pte_t *pte = __page_check_address(pg, mm, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;

  int ret = SWAP_AGAIN;
  if (!(flags & TTU_IGNORE_MLOCK)) {
    if (vma->vm_flags & VM_LOCKED) {
      mlock_vma_page(pg);
      ret = SWAP_MLOCK;
      goto out_unmap;
    }
    if (flags & TTU_MUNLOCK) goto out_unmap;
  }
  if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
    ret = SWAP_FAIL;  // recently used
    goto out_unmap;
  }

  {
    flush_cache_page(vma, address, page_to_pfn(pg));
    pte_t old = ptep_clear_flush(vma, address, pte);
    if (pte_val(old) & PTE_MODIFIED) set_page_dirty_placeholder(pg);

    unsigned long rss = static_cast<unsigned long>(atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
                                                   atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
                                                   atomic_read(&mm->rss_stat[MM_SHMEMPAGES]));
    if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;

    if (!PageAnon(pg)) {
      dec_mm_counter(mm, PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES);
    } else if (!PageDirty(pg) && (flags & TTU_LZFREE)) {
      dec_mm_counter(mm, MM_ANONPAGES);
      ua->lazyfreed++;
    } else {
      unsigned long entry = page_private(pg);
      if (swap_duplicate_placeholder(entry) < 0) {
        ptep_set_access_flags(vma, address, pte, old, 0);
        ret = SWAP_FAIL;
        goto out_unmap;
      }
      // PLACEHOLDER (swap issue): the swap side (the list of address
      // spaces holding swap entries, the swap-entry counter and the swap
      // page-table entry); the placeholder above never lets a page get here.
    }
    page_remove_rmap(pg, false);
    if (put_page_testzero(pg)) {
      // The mapping held the last reference.
      __free_pages(pg, 0);
    }
  }
out_unmap:
  spin_unlock(ptl);
  return ret;
}

}  // namespace

int try_to_unmap(page *pg, unsigned int flags) {
  unmap_arg ua = {flags, 0};
  rmap_walker rwc = {};
  rwc.arg = &ua;
  rwc.visit = try_to_unmap_one;
  rwc.done = page_mapcount_is_zero;
  rwc.lock_anon = page_lock_anon_vma_read;
  if ((flags & TTU_MIGRATION) && PageAnon(pg)) rwc.skip_area = invalid_migration_vma;
  int ret = (flags & TTU_RMAP_LOCKED) ? rmap_walk_locked(pg, &rwc) : rmap_walk(pg, &rwc);
  if (ret == SWAP_MLOCK) return ret;
  if (ret != SWAP_MLOCK && !mapped(pg)) {
    if (ua.lazyfreed && !PageDirty(compound_head(pg))) return SWAP_LZFREE;
    return SWAP_SUCCESS;
  }
  return ret;
}

int try_to_munlock(page *pg) {
  unmap_arg ua = {TTU_MUNLOCK, 0};
  rmap_walker rwc = {};
  rwc.arg = &ua;
  rwc.visit = try_to_unmap_one;
  rwc.done = page_not_mapped;
  rwc.lock_anon = page_lock_anon_vma_read;
  return rmap_walk(pg, &rwc);
}

}  // namespace varnu
