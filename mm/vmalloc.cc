// Kernel virtual mappings: the range allocator of the vmalloc window with
// its cached search start, lazy purging of freed ranges in one TLB flush,
// page-backed allocations, mappings of given pages, deferred frees from
// interrupt context, the per-CPU allocator's chunk ranges and the
// /proc/vmallocinfo text.
#include <varnu/vmalloc.h>

#include <mips/barrier.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/smp.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/kernel.h>
#include <varnu/limits.h>
#include <varnu/memblock.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/minmax.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/ratelimit.h>
#include <varnu/rculist.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>

#include "mm_placeholders.h"

namespace varnu {

namespace {

constexpr unsigned long VMAP_PAGE = 4096;
// Only these bits of a caller's flags reach the allocations of bookkeeping records and page
// arrays, so the reclaim behaviour is kept while zone bits such as __GFP_HIGHMEM are dropped.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                   __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                   __GFP_NOMEMALLOC | __GFP_ATOMIC;

// The allocator's state.
DEFINE_SPINLOCK(vmap_area_lock);
// Busy ranges keyed by address; va_start is inclusive and va_end exclusive, and no two ranges may
// overlap.
rbtree_root vmap_area_root;
// The same ranges in ascending address order, kept in step with the tree by __insert_vmap_area and
// walked by the search, vread, vwrite and vmallocinfo_text.
list_link vmap_area_list = LIST_LINK_INIT(vmap_area_list);
// The node of the range the last search placed; a later search with no looser constraints resumes
// just above it, and null forces a search from vstart.
rbtree_node *free_vmap_cache;
// The largest gap the cached search stepped over; a request smaller than that could fit below the
// cache, so it searches from scratch.
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
// Pages in ranges that were unmapped but are still in the tree, waiting for the purge and its TLB
// flush.
atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
llist_anchor vmap_purge_list = LLIST_ANCHOR_INIT;
// Serializes purges, so that only one caller at a time drains the purge list and flushes.
DEFINE_MUTEX(vmap_purge_lock);
// The address below which pcpu_get_vm_areas starts its downward search.
unsigned long vmap_area_pcpu_hole = VMALLOC_END;
bool vmap_initialized;
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
vmalloc_area *vmlist;
// Offset from VMALLOC_START at which vm_area_register_early places the next boot-time area.
unsigned long vm_init_off;

// Small vm_map_ram mappings come from 4 MiB blocks of 1024 pages, handed
// out from the front in power-of-two runs and counted dirty when unmapped.
constexpr unsigned long VMAP_BBMAP_BITS = 1024;
// Blocks are aligned to their own size, so (address - VMALLOC_START) >> 22 gives one index per
// block.
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * VMAP_PAGE;
constexpr unsigned int VMAP_MAX_ALLOC = 32;  // pages; larger mappings get a range of their own

// Pages are handed out from the front, and the next run starts at page VMAP_BBMAP_BITS - free.
// Unmapped pages are only counted in dirty and never handed out again. The block is freed once
// every page is dirty.
struct vmap_block {
  spinlock lock;
  vmap_area *va;
  // For example, after runs of 4 and 2 pages, free is 1018 and the next run starts at page 6.
  unsigned long free, dirty;
  unsigned long dirty_min, dirty_max;  // page offsets: lowest freed page, one past the highest
  list_link free_list;                 // in its CPU's queue while free is not 0
  rcu_callback rcu_head;
  list_link purge;
};

// Per CPU: the blocks with pages left to hand out.
struct vmap_block_queue {
  // Guards changes to the list; readers walk it under RCU.
  spinlock lock;
  list_link free;
};
vmap_block_queue vmap_block_queues[NR_CPUS];

// Blocks by (address - window start) >> 22.
DEFINE_SPINLOCK(vmap_block_tree_lock);
// Maps a block index to its vmap_block so that vb_free can find the block from an address alone.
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

DEFINE_RATELIMIT_STATE(vmap_fail_rs, 5000, 10);

// Frees waiting for process context, per CPU.
struct vfree_deferred {
  // Areas freed in interrupt context, linked through their own first word.
  llist_anchor list;
  placeholder_work wq;
};
vfree_deferred vfree_deferred_cpus[NR_CPUS];

// With no in_interrupt hook installed, every caller counts as process context.
bool vmap_in_interrupt() { return mm_placeholders.in_interrupt && mm_placeholders.in_interrupt(); }

// The global bit alone counts as empty, because kernel_pte_clear may leave it behind.
inline bool pte_none(pte_t p) { return (pte_val(p) & ~PTE_GLOBAL) == 0; }
inline bool pte_present(pte_t p) { return pte_val(p) & PTE_PRESENT; }
// The other half of the TLB pair an entry belongs to.
inline pte_t *pte_buddy(pte_t *p) { return reinterpret_cast<pte_t *>(reinterpret_cast<uintptr_t>(p) ^ sizeof(pte_t)); }

// Both halves of a TLB entry must agree on the global bit: storing a
// global entry makes an empty buddy global too.
void set_kernel_pte(pte_t *p, pte_t v) {
  WRITE_ONCE(p->pte, v.pte);
  if (v.pte & PTE_GLOBAL) {
    pte_t *b = pte_buddy(p);
    if (pte_none(*b)) WRITE_ONCE(b->pte, b->pte | PTE_GLOBAL);
  }
}

void kernel_pte_clear(pte_t *p) {
  pte_t *b = pte_buddy(p);
  // A cleared entry keeps the global bit when its buddy has it, so the pair still agrees and
  // pte_none still sees the entry as empty.
  WRITE_ONCE(p->pte, (pte_val(*b) & PTE_GLOBAL) ? PTE_GLOBAL : 0UL);
}

unsigned long lazy_max_pages() {
  unsigned int online = static_cast<unsigned int>(__builtin_popcountl(cpu_online_mask->bits[0]));
  // The threshold grows with the logarithm of the online CPUs: 4 CPUs give fls(4) = 3, so 24576
  // pages. Only the first word of the online mask is counted.
  return static_cast<unsigned long>(fls(online)) * 8192;
}

// --- The range tree -----------------------------------------------------------

vmap_area *__find_vmap_area(unsigned long addr) {
  // Finds the range with va_start <= addr < va_end, or null.
  rbtree_node *n = vmap_area_root.node;
  while (n) {
    vmap_area *va = rb_entry(n, vmap_area, rb_node);
    if (addr < va->va_start)
      n = n->left;
    else if (addr >= va->va_end)
      n = n->right;
    else
      return va;
  }
  return nullptr;
}

void __insert_vmap_area(vmap_area *va) {
  rbtree_node **p = &vmap_area_root.node;
  rbtree_node *parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area *tmp = rb_entry(parent, vmap_area, rb_node);
    // Ranges sort by address; one that neither ends at or below tmp's start nor starts at or above
    // tmp's end overlaps it.
    if (va->va_start < tmp->va_end)
      p = &(*p)->left;
    else if (va->va_end > tmp->va_start)
      p = &(*p)->right;
    else
      BUG();  // overlapping ranges
  }
  rb_link_node(&va->rb_node, parent, p);
  rb_insert_color(&va->rb_node, &vmap_area_root);
  // The list follows the tree's order.
  rbtree_node *prev = rb_prev(&va->rb_node);
  // Linking after the tree predecessor keeps the list sorted by address.
  if (prev)
    list_add_rcu(&va->list, &rb_entry(prev, vmap_area, rb_node)->list);
  else
    list_add_rcu(&va->list, &vmap_area_list);
}

// The cache is adjusted before the erase so that the next search can reuse the gap this range
// leaves behind.
void __free_vmap_area(vmap_area *va) {
  BUG_ON(rb_empty_node(&va->rb_node));
  if (free_vmap_cache) {
    // A freed range wholly below the last search's start leaves a gap the cached search would
    // never look at, so the cache is dropped.
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else {
      vmap_area *cache = rb_entry(free_vmap_cache, vmap_area, rb_node);
      // A range freed at or below the cached node moves the cache back to the range before it, so
      // the search resumes under the new gap.
      if (va->va_start <= cache->va_start) free_vmap_cache = rb_prev(&va->rb_node);
    }
  }
  rb_erase(&va->rb_node, &vmap_area_root);
  // Marking the node unlinked lets the BUG_ON above catch a second free of the same range.
  rb_clear_node(&va->rb_node);
  list_del_rcu(&va->list);
  // Track the highest address of a freed range so the per-CPU chunk search
  // starts above any range that was given back.
  if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
    vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);
  // The record outlives the grace period because RCU readers of the list may still hold it.
  kfree_rcu(va, rcu_head);
}

// --- Lazy purging ---------------------------------------------------------------

unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - VMALLOC_START) >> 22; }

// Smallest order whose run of 2^order pages holds size: 3 pages give order 2, that is 4 pages.
unsigned int vmap_order(unsigned long size) {
  unsigned int order = 0;
  while ((VMAP_PAGE << order) < size) order++;
  return order;
}

void free_vmap_area_noflush(vmap_area *va);

// The block's range goes through the lazy free, so its stale TLB entries are flushed by a later
// purge rather than here.
void free_vmap_block(vmap_block *vb) {
  spin_lock(&vmap_block_tree_lock);
  void *tmp = radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
  spin_unlock(&vmap_block_tree_lock);
  BUG_ON(tmp != vb);
  free_vmap_area_noflush(vb->va);
  kfree_rcu(vb, rcu_head);
}

// Frees the blocks of a CPU whose every page is either still free or
// dirty, with some dirty: nothing more can come of them.
void purge_fragmented_blocks(unsigned int cpu) {
  vmap_block_queue *vbq = &vmap_block_queues[cpu];
  list_link purge;
  list_init(&purge);
  rcu_read_lock();
  // The unlocked test only skips blocks quickly; it may read stale counts, which is why the test
  // is repeated under the block's lock.
  for (vmap_block *vb : list_entries_rcu(&vbq->free, vmap_block, free_list)) {
    if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS)) continue;
    spin_lock(&vb->lock);
    if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
      // Marking the whole block dirty makes later flush spans cover all of it.
      vb->free = 0;
      vb->dirty = VMAP_BBMAP_BITS;
      vb->dirty_min = 0;
      vb->dirty_max = VMAP_BBMAP_BITS;
      spin_lock(&vbq->lock);
      list_del_rcu(&vb->free_list);
      spin_unlock(&vbq->lock);
      spin_unlock(&vb->lock);
      // A separate purge link is used because RCU readers may still be walking free_list through
      // this block.
      list_add_tail(&vb->purge, &purge);
    } else {
      spin_unlock(&vb->lock);
    }
  }
  rcu_read_unlock();
  // The safe walk is needed because free_vmap_block hands the block to kfree_rcu.
  for (vmap_block *vb : list_entries_safe(&purge, vmap_block, purge)) {
    list_del(&vb->purge);
    free_vmap_block(vb);
  }
}

void purge_fragmented_blocks_allcpus() {
  if (unlikely(!vmap_initialized)) return;  // no block before the queues exist
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) purge_fragmented_blocks(cpu);
}

// Called with vmap_purge_lock held.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end) {
  // All pending ranges are taken at once. start and end let a caller widen the flush; ULONG_MAX
  // and 0 start from an empty span.
  llist_link *valist = llist_del_all(&vmap_purge_list);
  if (!valist) return false;
  for (vmap_area *va : llist_entries(valist, vmap_area, purge_list)) {
    start = min(start, va->va_start);
    end = max(end, va->va_end);
  }
  // One flush over the span from the lowest start to the highest end covers every pending range,
  // gaps included.
  flush_tlb_kernel_range(start, end);
  spin_lock(&vmap_area_lock);
  for (vmap_area *va : llist_entries_safe(valist, vmap_area, purge_list)) {
    // The page count is read before __free_vmap_area queues the record for freeing.
    int nr = static_cast<int>((va->va_end - va->va_start) >> PAGE_SHIFT);
    __free_vmap_area(va);
    atomic_sub(nr, &vmap_lazy_nr);
  }
  spin_unlock(&vmap_area_lock);
  // True tells the caller a flush was done.
  return true;
}

void try_purge_vmap_area_lazy() {
  // When another purge holds the lock, this call does not wait and purges nothing.
  if (mutex_trylock(&vmap_purge_lock)) {
    __purge_vmap_area_lazy(ULONG_MAX, 0);
    mutex_unlock(&vmap_purge_lock);
  }
}

void purge_vmap_area_lazy() {
  mutex_lock(&vmap_purge_lock);
  // Fragmented blocks are freed first, so their ranges join the same flush.
  purge_fragmented_blocks_allcpus();
  __purge_vmap_area_lazy(ULONG_MAX, 0);
  mutex_unlock(&vmap_purge_lock);
}

// The range keeps its addresses until the purge.
void free_vmap_area_noflush(vmap_area *va) {
  // The range stays in the tree until the purge, so its addresses cannot be given out again while
  // stale TLB entries may still point at them.
  int nr_lazy = atomic_add_return(static_cast<int>((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
  llist_add(&va->purge_list, &vmap_purge_list);
  if (static_cast<unsigned long>(nr_lazy) > lazy_max_pages()) try_purge_vmap_area_lazy();
}

// Caches are flushed before the entries are cleared; the TLB flush is left to the purge.
void free_unmap_vmap_area(vmap_area *va) {
  flush_cache_vunmap(va->va_start, va->va_end);
  vunmap_page_range(va->va_start, va->va_end);
  free_vmap_area_noflush(va);
}

unsigned long call_purge_notifiers() {
  unsigned long freed = 0;
  // Each notifier adds the pages it freed through the pointer; a nonzero total makes
  // alloc_vmap_area retry.
  blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
  return freed;
}

// The fields are set under the lock, together with VM_VM_AREA, so readers that test the flag under
// the lock see a complete record.
void setup_vmalloc_vm(vmalloc_area *vm, vmap_area *va, unsigned long flags, const void *caller) {
  spin_lock(&vmap_area_lock);
  vm->flags = flags;
  vm->addr = reinterpret_cast<void *>(va->va_start);
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VM_VM_AREA;
  spin_unlock(&vmap_area_lock);
}

void __vunmap(const void *addr, bool deallocate_pages) {
  if (!addr) return;
  // Addresses that are not page aligned, or that no area record covers, are reported and ignored.
  if (reinterpret_cast<unsigned long>(addr) & (VMAP_PAGE - 1)) {
    warn_slowpath_fmt("mm/vmalloc", 1510, "Trying to vfree() bad address (%p)\n", addr);
    return;
  }
  // remove_vm_area unmaps the range and queues it for the lazy purge; the record comes back for
  // freeing here.
  vmalloc_area *area = remove_vm_area(addr);
  if (unlikely(!area)) {
    warn_slowpath_fmt("mm/vmalloc", 1517, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (deallocate_pages) {
    // nr_pages counts only the pages actually allocated, so an area from a failed allocation frees
    // just those.
    for (unsigned int i = 0; i < area->nr_pages; i++) {
      page *p = area->pages[i];
      BUG_ON(!p);
      __free_pages(p, 0);
    }
    kvfree(area->pages);
  }
  kfree(area);
}

void free_work(placeholder_work *w) {
  vfree_deferred *p = container_of(w, vfree_deferred, wq);
  llist_link *t = llist_del_all(&p->list);
  while (t) {
    // The next link is read first, because __vunmap unmaps and frees the memory that holds it.
    llist_link *next = t->next;
    __vunmap(t, true);
    t = next;
  }
}

void __vfree_deferred(const void *addr) {
  // The area's first word carries the list link until the work runs.
  vfree_deferred *p = &vfree_deferred_cpus[raw_smp_processor_id()];
  // llist_add returns true only when the list was empty, so the work is queued once for each
  // batch.
  if (llist_add(static_cast<llist_link *>(const_cast<void *>(addr)), &p->list)) placeholder_queue_work(&p->wq);
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
                     const void *caller) {
  return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

void *__vmalloc_area_node(vmalloc_area *area, gfp_t gfp_mask, pgprot_t prot, int node) {
  // The size excludes the guard page, so a 3-page request gets a 3-entry array.
  unsigned int nr_pages = static_cast<unsigned int>(get_vm_area_size(area) >> PAGE_SHIFT);
  unsigned long array_size = nr_pages * sizeof(page *);
  // Zeroing the array makes unfilled slots null; only the reclaim bits of the caller's flags are
  // kept.
  gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
  // Page failures are not warned one by one, since warn_alloc reports the whole failure once.
  gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;

  area->nr_pages = nr_pages;
  page **pages;
  // An array larger than a page is itself allocated from the window: with 8-byte pointers, 600
  // pages need 4800 bytes.
  if (array_size > VMAP_PAGE)
    pages = static_cast<page **>(
        __vmalloc_node(array_size, 1, nested_gfp | __GFP_HIGHMEM, PAGE_KERNEL, node, area->caller));
  else
    pages = static_cast<page **>(__kmalloc(array_size, nested_gfp));
  area->pages = pages;
  // Without an array, the range and record are released here, because vfree would read
  // area->pages.
  if (!pages) {
    remove_vm_area(area->addr);
    kfree(area);
    return nullptr;
  }

  for (unsigned int i = 0; i < area->nr_pages; i++) {
    page *p = alloc_page(alloc_mask);
    if (unlikely(!p)) {
      area->nr_pages = i;  // only these are freed
      goto fail;
    }
    area->pages[i] = p;
    // Rescheduling between pages is done only when the caller's flags allow blocking.
    if (gfpflags_allow_blocking(gfp_mask)) mm_cond_resched();
  }
  if (map_vm_area(area, prot, pages)) goto fail;
  return area->addr;

fail:
  warn_alloc(gfp_mask, "vmalloc: allocation failure, allocated %ld of %ld bytes",
             static_cast<long>(area->nr_pages * VMAP_PAGE), static_cast<long>(area->size));
  // vfree releases the pages counted in nr_pages, the array, the range and the record.
  vfree(area->addr);
  return nullptr;
}

}  // namespace

// Lets the host tests start each case from a window with nothing in it.
void vmalloc_reset_for_test() {
  // The purge runs first, so ranges waiting for it are released before the tree is dropped.
  purge_vmap_area_lazy();
  for (vmap_block_queue &q : vmap_block_queues) list_init(&q.free);
  vmap_block_tree = RADIX_TREE_INIT(GFP_ATOMIC);
  vmap_area_root = rbtree_root{};
  list_init(&vmap_area_list);
  free_vmap_cache = nullptr;
  cached_hole_size = cached_vstart = cached_align = 0;
  atomic_set(&vmap_lazy_nr, 0);
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = false;
  vmap_notify_list.head = nullptr;
  vmlist = nullptr;
  vm_init_off = 0;
}

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

// --- Address space --------------------------------------------------------------

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask) {
  // The size must be nonzero and a whole number of pages, and align a power of two.
  BUG_ON(!size);
  BUG_ON(size & (VMAP_PAGE - 1));
  BUG_ON(!align || (align & (align - 1)));
  (void)node;

  // The record is allocated before the lock is taken and freed if no range is found.
  vmap_area *va = static_cast<vmap_area *>(__kmalloc(sizeof(vmap_area), gfp_mask & GFP_RECLAIM_MASK));
  if (unlikely(!va)) return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));

  bool purged = false;
  unsigned long addr;
  vmap_area *first;

retry:
  spin_lock(&vmap_area_lock);
  // A request more permissive than the last one searches from scratch.
  if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
  nocache:
    cached_hole_size = 0;
    free_vmap_cache = nullptr;
  }
  // These constraints are recorded so that the next call can decide whether the cache still
  // applies.
  cached_vstart = vstart;
  cached_align = align;

  if (free_vmap_cache) {
    first = rb_entry(free_vmap_cache, vmap_area, rb_node);
    // The search resumes just past the cached range.
    addr = ALIGN(first->va_end, align);
    if (addr < vstart) goto nocache;
    if (addr + size < addr) goto overflow;
  } else {
    addr = ALIGN(vstart, align);
    if (addr + size < addr) goto overflow;
    // Finds the lowest range ending at or above addr, and stops early when addr lies inside one.
    rbtree_node *n = vmap_area_root.node;
    first = nullptr;
    while (n) {
      vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
      if (tmp->va_end >= addr) {
        first = tmp;
        if (tmp->va_start <= addr) break;
        n = n->left;
      } else {
        n = n->right;
      }
    }
    // No range ends at or above addr, so the gap runs to the top.
    if (!first) goto found;
  }

  // Step past every range the candidate runs into.
  while (addr + size > first->va_start && addr + size <= vend) {
    // The largest gap stepped over is recorded. For example, addr 0x1000 against a range at 0x2000
    // records 0x1000, then addr moves to that range's end.
    if (addr + cached_hole_size < first->va_start) cached_hole_size = first->va_start - addr;
    addr = ALIGN(first->va_end, align);
    if (addr + size < addr) goto overflow;
    // Past the last range there is nothing left to collide with.
    if (list_is_last(&first->list, &vmap_area_list)) goto found;
    first = list_entry(first->list.next, vmap_area, list);
  }

found:
  if (addr + size > vend) goto overflow;
  va->va_start = addr;
  va->va_end = addr + size;
  va->flags = 0;
  va->vm = nullptr;
  __insert_vmap_area(va);
  // The new range becomes the cache for the next search.
  free_vmap_cache = &va->rb_node;
  spin_unlock(&vmap_area_lock);
  return va;

overflow:
  spin_unlock(&vmap_area_lock);
  // The first failure purges the lazy ranges and retries. After that, notifiers that free
  // something earn one more purge and retry.
  if (!purged) {
    purge_vmap_area_lazy();
    purged = true;
    goto retry;
  }
  if (gfpflags_allow_blocking(gfp_mask)) {
    if (call_purge_notifiers() > 0) {
      purged = false;
      goto retry;
    }
  }
  if (!(gfp_mask & __GFP_NOWARN) && __ratelimit(&vmap_fail_rs))
    pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
  kfree(va);
  // Failures return -EBUSY, or -ENOMEM for the record, as error pointers.
  return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
}

vmalloc_area *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                 unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                 const void *caller) {
  BUG_ON(vmap_in_interrupt());
  size = PAGE_ALIGN(size);
  if (unlikely(!size)) return nullptr;
  if (flags & VM_IOREMAP) {
    // Ioremap areas are aligned to their size rounded up to a power of two, between 2^12 and 2^19:
    // 0x3000 gives fls(0x2FFF) = 14, so 16 KiB.
    int order = size > 1 ? fls(static_cast<unsigned int>(size - 1)) : 0;
    order = clamp(order, 12, 19);
    align = 1UL << order;
  }
  vmalloc_area *area = static_cast<vmalloc_area *>(__kmalloc(sizeof(vmalloc_area), (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO));
  if (unlikely(!area)) return nullptr;
  // A guard page follows the area unless VM_NO_GUARD is set; get_vm_area_size leaves it out.
  if (!(flags & VM_NO_GUARD)) size += VMAP_PAGE;
  vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  return area;
}

vmalloc_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
  return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

vmalloc_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                   unsigned long end, const void *caller) {
  return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vmalloc_area *get_vm_area(unsigned long size, unsigned long flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
                            __builtin_return_address(0));
}

vmalloc_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vmap_area *find_vmap_area(unsigned long addr) {
  spin_lock(&vmap_area_lock);
  vmap_area *va = __find_vmap_area(addr);
  spin_unlock(&vmap_area_lock);
  return va;
}

vmalloc_area *find_vm_area(const void *addr) {
  vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
  // Only ranges carrying an area record count; vm_map_ram ranges have none.
  if (va && (va->flags & VM_VM_AREA)) return va->vm;
  return nullptr;
}

vmalloc_area *remove_vm_area(const void *addr) {
  vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
  if (va && (va->flags & VM_VM_AREA)) {
    spin_lock(&vmap_area_lock);
    vmalloc_area *vm = va->vm;
    // The link is cleared under the lock, so readers stop seeing the area before it is unmapped.
    va->vm = nullptr;
    va->flags &= ~VM_VM_AREA;
    spin_unlock(&vmap_area_lock);
    free_unmap_vmap_area(va);
    return vm;
  }
  return nullptr;
}

void free_vm_area(vmalloc_area *area) {
  vmalloc_area *ret = remove_vm_area(area->addr);
  // The area must be the one registered at its address.
  BUG_ON(ret != area);
  kfree(area);
}

// --- Page-table entries -----------------------------------------------------------

void vunmap_page_range(unsigned long start, unsigned long end) {
  BUG_ON(start >= end);
  for (unsigned long addr = start; addr != end; addr += VMAP_PAGE) {
    pte_t *p = vmap_pte_lookup(addr);
    // A missing table means nothing here was ever mapped.
    if (!p) continue;  // nothing mapped in this 4 MiB
    pte_t old = *p;
    kernel_pte_clear(p);
    // An entry that is neither empty nor present is reported, but it is still cleared.
    if (!pte_none(old) && !pte_present(old)) __warn("mm/vmalloc", 69, __builtin_return_address(0));
  }
}

// Returns the number of pages mapped, or -ENOMEM at the first missing table, busy entry or null
// page; entries set before that point are left in place.
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, page **pages) {
  int nr = 0;
  for (unsigned long addr = start; addr != end; addr += VMAP_PAGE) {
    pte_t *p = vmap_pte_alloc_kernel(addr);
    if (!p) return -ENOMEM;
    page *pg = pages[nr];
    if (!pte_none(*p)) {
      __warn("mm/vmalloc", 136, __builtin_return_address(0));
      return -ENOMEM;
    }
    if (!pg) {
      __warn("mm/vmalloc", 138, __builtin_return_address(0));
      return -ENOMEM;
    }
    set_kernel_pte(p, __pte((page_to_pfn(pg) << PTE_PFN_SHIFT) | prot.pgprot));
    nr++;
  }
  return nr;
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, page **pages) {
  return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size) {
  unsigned long end = addr + size;
  flush_cache_vunmap(addr, end);
  vunmap_page_range(addr, end);
  // Unlike the noflush variants, this flushes the TLB before returning.
  flush_tlb_kernel_range(addr, end);
}

int map_vm_area(vmalloc_area *area, pgprot_t prot, page **pages) {
  unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
  unsigned long end = addr + get_vm_area_size(area);
  int err = vmap_page_range_noflush(addr, end, prot, pages);
  flush_cache_vmap(addr, end);
  // A positive page count means success, which becomes 0.
  return err > 0 ? 0 : err;
}

page *vmalloc_to_page(const void *vmalloc_addr) {
  unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
  pte_t *p = vmap_pte_lookup(addr & ~(VMAP_PAGE - 1));
  if (!p) return nullptr;
  pte_t v = __pte(READ_ONCE(p->pte));
  // Null for an address with no table or no present entry.
  if (!pte_present(v)) return nullptr;
  return pfn_to_page(pte_val(v) >> PTE_PFN_SHIFT);
}

unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

// --- Page-backed allocation -----------------------------------------------------

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
                           int node, const void *caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(size);
  // A request larger than all of RAM fails at once.
  if (!size || (size >> PAGE_SHIFT) > totalram_pages) goto fail;
  {
    // VM_UNINITIALIZED stays set until every page is mapped.
    vmalloc_area *area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
                                            node, gfp_mask, caller);
    if (!area) goto fail;
    void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
    // The area has already been released and the failure reported.
    if (!addr) return nullptr;
    // Readers of the record see it complete before the flag goes.
    smp_wmb();
    area->flags &= ~VM_UNINITIALIZED;
    return addr;
  }
fail:
  warn_alloc(gfp_mask, "vmalloc: allocation failure: %lu bytes", real_size);
  return nullptr;
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot) {
  return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, NUMA_NO_NODE,
                        __builtin_return_address(0));
}

void *vzalloc(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, NUMA_NO_NODE,
                        __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, node,
                        __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC, NUMA_NO_NODE,
                        __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size) {
  // Without __GFP_HIGHMEM the pages come from low memory.
  return __vmalloc_node(size, 1, GFP_KERNEL, PAGE_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size) {
  // VM_USERMAP lets remap_vmalloc_range map these zeroed pages into user space.
  return __vmalloc_node_range(size, 0x40000, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                              PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL,
                              VM_USERMAP, NUMA_NO_NODE, __builtin_return_address(0));
}

// --- Mapping into user space -----------------------------------------------------

// Maps the pages of a user-mappable area, one page at a time, at uaddr of
// the user area.  The size is checked against the area's usable size (the
// guard page has no page to map), by offset so that no sum can wrap.
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size) {
  size = PAGE_ALIGN(size);
  if ((uaddr | reinterpret_cast<unsigned long>(kaddr)) & ~PAGE_MASK) return -EINVAL;
  vmalloc_area *area = find_vm_area(kaddr);
  if (!area) return -EINVAL;
  if (!(area->flags & VM_USERMAP)) return -EINVAL;
  unsigned long offset = reinterpret_cast<unsigned long>(kaddr) - reinterpret_cast<unsigned long>(area->addr);
  unsigned long usable = get_vm_area_size(area);
  // For example, 3 usable pages with offset 1 page and size 3 pages gives 3 > 2, so the call is
  // refused.
  if (offset > usable || size > usable - offset) return -EINVAL;
  auto *k = static_cast<char *>(kaddr);
  while (size) {
    int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(k));
    if (ret) return ret;
    uaddr += PAGE_SIZE;
    k += PAGE_SIZE;
    size -= PAGE_SIZE;
  }
  vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff) {
  // An offset that wraps past the top of the address space names no page.
  unsigned long base = reinterpret_cast<unsigned long>(addr);
  if (pgoff > (ULONG_MAX >> PAGE_SHIFT) || (pgoff << PAGE_SHIFT) > ULONG_MAX - base) return -EINVAL;
  // The whole user range is mapped, starting pgoff pages into the area.
  return remap_vmalloc_range_partial(vma, vma->start, static_cast<char *>(addr) + (pgoff << PAGE_SHIFT),
                                     vma->end - vma->start);
}

// --- Freeing --------------------------------------------------------------------

void vfree(const void *addr) {
  if (!addr) return;
  // Interrupt context cannot unmap, so the free is handed to the per-CPU work.
  if (unlikely(vmap_in_interrupt()))
    __vfree_deferred(addr);
  else
    __vunmap(addr, true);
}

void vfree_atomic(const void *addr) {
  if (!addr) return;
  // Always deferred, whatever the context.
  __vfree_deferred(addr);
}

void kvfree(const void *addr) {
  if (is_vmalloc_addr(addr))
    vfree(addr);
  else
    kfree(addr);
}

// --- Mappings of given pages ----------------------------------------------------

void *vmap(page **pages, unsigned int count, unsigned long flags, pgprot_t prot) {
  // More pages than RAM cannot be genuine, so null is returned.
  if (count > totalram_pages) return nullptr;
  vmalloc_area *area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, flags,
                                          __builtin_return_address(0));
  if (!area) return nullptr;
  if (map_vm_area(area, prot, pages)) {
    // vunmap leaves the caller's pages alone.
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

void vunmap(const void *addr) {
  BUG_ON(vmap_in_interrupt());
  if (addr) __vunmap(addr, false);
}

// --- Other ----------------------------------------------------------------------

void set_iounmap_nonlazy() { atomic_set(&vmap_lazy_nr, static_cast<int>(lazy_max_pages() + 1)); }

// Collects the dirty spans of blocks still queued on any CPU, then purges. When the purge flushed
// nothing but a block was dirty, only that span is flushed; otherwise the purge's flush was
// widened to cover it.
void vm_unmap_aliases() {
  if (unlikely(!vmap_initialized)) return;
  unsigned long start = ULONG_MAX, end = 0;
  bool flush = false;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_possible(cpu)) continue;
    rcu_read_lock();
    for (vmap_block *vb : list_entries_rcu(&vmap_block_queues[cpu].free, vmap_block, free_list)) {
      spin_lock(&vb->lock);
      if (vb->dirty) {
        start = min(start, vb->va->va_start + (vb->dirty_min << PAGE_SHIFT));
        end = max(end, vb->va->va_start + (vb->dirty_max << PAGE_SHIFT));
        flush = true;
      }
      spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
  }
  mutex_lock(&vmap_purge_lock);
  purge_fragmented_blocks_allcpus();
  if (!__purge_vmap_area_lazy(start, end) && flush) flush_tlb_kernel_range(start, end);
  mutex_unlock(&vmap_purge_lock);
}

// --- Small mappings (vm_map_ram) --------------------------------------------------

namespace {

// Frees at once, with no flush, which suits a range never mapped.
void free_vmap_area(vmap_area *va) {
  spin_lock(&vmap_area_lock);
  __free_vmap_area(va);
  spin_unlock(&vmap_area_lock);
}

// A new block for this CPU, handing out its first 2^order pages.
void *new_vmap_block(unsigned int order, gfp_t gfp_mask) {
  vmap_block *vb = static_cast<vmap_block *>(kmalloc(sizeof(vmap_block), gfp_mask & GFP_RECLAIM_MASK));
  if (unlikely(!vb)) return ERR_PTR<void>(-ENOMEM);
  // Aligning the range to the block size makes its tree index exact.
  vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, gfp_mask);
  if (IS_ERR(va)) {
    kfree(vb);
    return ERR_CAST<void>(va);
  }
  // Preloading lets the insert under the spinlock avoid allocating; on failure everything is
  // undone.
  int err = radix_tree_preload(gfp_mask);
  if (unlikely(err)) {
    kfree(vb);
    free_vmap_area(va);
    return ERR_PTR<void>(err);
  }
  spin_lock_init(&vb->lock);
  vb->va = va;
  // The first 2^order pages are already handed out.
  vb->free = VMAP_BBMAP_BITS - (1UL << order);
  vb->dirty = 0;
  // An empty dirty span (min above max) lets the first vb_free set both ends through min and max.
  vb->dirty_min = VMAP_BBMAP_BITS;
  vb->dirty_max = 0;
  list_init(&vb->free_list);
  spin_lock(&vmap_block_tree_lock);
  err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
  spin_unlock(&vmap_block_tree_lock);
  BUG_ON(err);
  radix_tree_preload_end();
  vmap_block_queue *vbq = &vmap_block_queues[raw_smp_processor_id()];
  spin_lock(&vbq->lock);
  list_add_tail_rcu(&vb->free_list, &vbq->free);
  spin_unlock(&vbq->lock);
  // The first run sits at the block's start.
  return reinterpret_cast<void *>(va->va_start);
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask) {
  unsigned int order = vmap_order(size);
  void *vaddr = nullptr;
  vmap_block_queue *vbq = &vmap_block_queues[raw_smp_processor_id()];
  rcu_read_lock();
  for (vmap_block *vb : list_entries_rcu(&vbq->free, vmap_block, free_list)) {
    spin_lock(&vb->lock);
    if (vb->free < (1UL << order)) {
      spin_unlock(&vb->lock);
      continue;
    }
    // For example, free 1018 gives a run at page 6.
    unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
    vaddr = reinterpret_cast<void *>(vb->va->va_start + (pages_off << PAGE_SHIFT));
    vb->free -= 1UL << order;
    // A block with nothing left leaves the queue, so later searches skip it.
    if (vb->free == 0) {
      spin_lock(&vbq->lock);
      list_del_rcu(&vb->free_list);
      spin_unlock(&vbq->lock);
    }
    spin_unlock(&vb->lock);
    break;
  }
  rcu_read_unlock();
  // With no queued block holding enough free pages, a new one is made.
  if (!vaddr) vaddr = new_vmap_block(order, gfp_mask);
  return vaddr;
}

void vb_free(const void *addr, unsigned long size) {
  unsigned int order = vmap_order(size);
  unsigned long a = reinterpret_cast<unsigned long>(addr);
  // The page offset within the block comes from the low 22 bits of the address.
  unsigned long offset = (a & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
  flush_cache_vunmap(a, a + size);
  rcu_read_lock();
  vmap_block *vb = static_cast<vmap_block *>(radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(a)));
  rcu_read_unlock();
  BUG_ON(!vb);
  vunmap_page_range(a, a + size);
  spin_lock(&vb->lock);
  // The span widens to cover the whole run: 3 pages at offset 8 are order 2, so the span reaches
  // at least 8 to 12 and dirty grows by 4.
  vb->dirty_min = min(vb->dirty_min, offset);
  vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
  vb->dirty += 1UL << order;
  // A block that is all dirty must have nothing free, and its range is freed lazily.
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    spin_unlock(&vb->lock);
    free_vmap_block(vb);
  } else {
    spin_unlock(&vb->lock);
  }
}

}  // namespace

void *vm_map_ram(page **pages, unsigned int count, int node, pgprot_t prot) {
  if (unlikely(!count)) {
    __warn("mm/vmalloc", 938, __builtin_return_address(0));
    return nullptr;
  }
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  unsigned long addr;
  // Small mappings share blocks; larger ones get a page-aligned range of their own with no area
  // record.
  if (likely(count <= VMAP_MAX_ALLOC)) {
    void *mem = vb_alloc(size, GFP_KERNEL);
    if (IS_ERR(mem)) return nullptr;
    addr = reinterpret_cast<unsigned long>(mem);
  } else {
    vmap_area *va = alloc_vmap_area(size, VMAP_PAGE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
  }
  void *mem = reinterpret_cast<void *>(addr);
  int err = vmap_page_range_noflush(addr, addr + size, prot, pages);
  flush_cache_vmap(addr, addr + size);
  if (err < 0) {
    // Undoing with the same count takes the same path the allocation took.
    vm_unmap_ram(mem, count);
    return nullptr;
  }
  return mem;
}

// count must match the vm_map_ram call, since it picks the path and the size.
void vm_unmap_ram(const void *mem, unsigned int count) {
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  unsigned long addr = reinterpret_cast<unsigned long>(mem);
  BUG_ON(!addr);
  BUG_ON(addr < VMALLOC_START);
  BUG_ON(addr > VMALLOC_END);
  BUG_ON(addr & (VMAP_PAGE - 1));
  if (likely(count <= VMAP_MAX_ALLOC)) {
    vb_free(mem, size);
    return;
  }
  vmap_area *va = find_vmap_area(addr);
  BUG_ON(!va);
  free_unmap_vmap_area(va);
}

// --- /dev/kmem and /proc/kcore copies -------------------------------------------

namespace {

// Copies through the pages' own kernel addresses, so that nothing faults;
// pages that are not mapped read as zeros / are skipped.
void aligned_vread(char *buf, char *addr, unsigned long count) {
  // Splits the copy at page boundaries: 0x1800 bytes from offset 0xF00 copy 0x100, then 0x1000,
  // then 0x700.
  while (count) {
    unsigned long offset = reinterpret_cast<unsigned long>(addr) & (VMAP_PAGE - 1);
    unsigned long length = min(VMAP_PAGE - offset, count);
    page *p = vmalloc_to_page(addr);
    if (p)
      memcpy(buf, static_cast<char *>(page_address(p)) + offset, length);
    else
      memset(buf, 0, length);
    addr += length;
    buf += length;
    count -= length;
  }
}

void aligned_vwrite(char *buf, char *addr, unsigned long count) {
  while (count) {
    unsigned long offset = reinterpret_cast<unsigned long>(addr) & (VMAP_PAGE - 1);
    unsigned long length = min(VMAP_PAGE - offset, count);
    page *p = vmalloc_to_page(addr);
    if (p) memcpy(static_cast<char *>(page_address(p)) + offset, buf, length);
    addr += length;
    buf += length;
    count -= length;
  }
}

}  // namespace

// Walks the sorted areas. Bytes between areas and ioremap areas read as zeros, so device memory is
// not touched. Returns 0 when nothing was written to buf, and otherwise the full count with the
// tail zeroed.
long vread(char *buf, char *addr, unsigned long count) {
  char *buf_start = buf;
  unsigned long buflen = count;
  // A count that would wrap past the top of the address space ends there.
  if (reinterpret_cast<unsigned long>(addr) + count < count) count = -reinterpret_cast<unsigned long>(addr);
  spin_lock(&vmap_area_lock);
  for (vmap_area *va : list_entries(&vmap_area_list, vmap_area, list)) {
    if (!count) break;
    if (!(va->flags & VM_VM_AREA)) continue;
    vmalloc_area *vm = va->vm;
    char *vaddr = static_cast<char *>(vm->addr);
    // Areas wholly below addr are skipped.
    if (addr >= vaddr + get_vm_area_size(vm)) continue;
    while (addr < vaddr) {
      if (count == 0) goto finished;
      *buf++ = 0;
      addr++;
      count--;
    }
    {
      // n stops at the area's usable end, short of the guard page.
      unsigned long n = min(static_cast<unsigned long>(vaddr + get_vm_area_size(vm) - addr), count);
      if (!(vm->flags & VM_IOREMAP))
        aligned_vread(buf, addr, n);
      else
        memset(buf, 0, n);
      buf += n;
      addr += n;
      count -= n;
    }
  }
finished:
  spin_unlock(&vmap_area_lock);
  if (buf == buf_start) return 0;
  if (buf != buf_start + buflen) memset(buf, 0, buflen - (buf - buf_start));
  return static_cast<long>(buflen);
}

// Like vread, but gaps are skipped and ioremap areas are not written; returns the full count if
// any area was written, otherwise 0.
long vwrite(char *buf, char *addr, unsigned long count) {
  unsigned long buflen = count;
  bool copied = false;
  if (reinterpret_cast<unsigned long>(addr) + count < count) count = -reinterpret_cast<unsigned long>(addr);
  spin_lock(&vmap_area_lock);
  for (vmap_area *va : list_entries(&vmap_area_list, vmap_area, list)) {
    if (!count) break;
    if (!(va->flags & VM_VM_AREA)) continue;
    vmalloc_area *vm = va->vm;
    char *vaddr = static_cast<char *>(vm->addr);
    if (addr >= vaddr + get_vm_area_size(vm)) continue;
    while (addr < vaddr) {
      if (count == 0) goto finished;
      buf++;
      addr++;
      count--;
    }
    {
      unsigned long n = min(static_cast<unsigned long>(vaddr + get_vm_area_size(vm) - addr), count);
      if (!(vm->flags & VM_IOREMAP)) {
        aligned_vwrite(buf, addr, n);
        copied = true;
      }
      buf += n;
      addr += n;
      count -= n;
    }
  }
finished:
  spin_unlock(&vmap_area_lock);
  return copied ? static_cast<long>(buflen) : 0;
}

vmalloc_area *alloc_vm_area(size_t size, pte_t **ptes) {
  vmalloc_area *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
  if (!area) return nullptr;
  // Page tables for the whole range now, so that the caller can fill the
  // entries later without allocating.
  unsigned long start = reinterpret_cast<unsigned long>(area->addr);
  unsigned long end = start + PAGE_ALIGN(size);
  for (unsigned long addr = start; addr < end; addr += VMAP_PAGE) {
    pte_t *p = vmap_pte_alloc_kernel(addr);
    if (!p) {
      free_vm_area(area);
      return nullptr;
    }
    // ptes needs one slot for each page of PAGE_ALIGN(size).
    if (ptes) *ptes++ = p;
  }
  return area;
}

int register_vmap_purge_notifier(notifier *nb) {
  return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier *nb) {
  return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// --- Per-CPU chunk ranges --------------------------------------------------------

namespace {

vmap_area *node_to_va(rbtree_node *n) { return n ? rb_entry(n, vmap_area, rb_node) : nullptr; }

// The busy ranges around `end`: the one ending at or below it and the one
// after; false when the window is empty.
bool pvm_find_next_prev(unsigned long end, vmap_area **pnext, vmap_area **pprev) {
  rbtree_node *n = vmap_area_root.node;
  vmap_area *va = nullptr;
  // The descent stops at a range ending exactly at end, or else at the last range visited.
  while (n) {
    va = rb_entry(n, vmap_area, rb_node);
    if (end < va->va_end)
      n = n->left;
    else if (end > va->va_end)
      n = n->right;
    else
      break;
  }
  if (!va) return false;
  // The found range ends after end, so it is next and its predecessor is prev; otherwise it is
  // prev and its successor is next.
  if (va->va_end > end) {
    *pnext = va;
    *pprev = node_to_va(rb_prev(&va->rb_node));
  } else {
    *pprev = va;
    *pnext = node_to_va(rb_next(&va->rb_node));
  }
  return true;
}

// The highest aligned address below the next busy range, stepping down
// past busy ranges that end above it.
unsigned long pvm_determine_end(vmap_area **pnext, vmap_area **pprev, unsigned long align) {
  const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
  // With no next range the top of the window is used.
  unsigned long addr = *pnext ? min((*pnext)->va_start & ~(align - 1), vmalloc_end) : vmalloc_end;
  // Steps down until prev ends at or below addr, each stepped-over range becoming next.
  while (*pprev && (*pprev)->va_end > addr) {
    *pnext = *pprev;
    *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
  }
  return addr;
}

}  // namespace

// Places nr_vms ranges at fixed offsets from one base, at the highest base below
// vmap_area_pcpu_hole that fits. Returns records that the caller releases with pcpu_free_vm_areas.
vmalloc_area **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align) {
  const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
  const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
  BUG_ON(!align || (align & (VMAP_PAGE - 1)) || (align & (align - 1)));

  int last_area = 0;
  for (int area = 0; area < nr_vms; area++) {
    unsigned long start = offsets[area], end = start + sizes[area];
    BUG_ON(offsets[area] & (align - 1));
    BUG_ON(sizes[area] & (align - 1));
    // last_area ends up as the range with the highest offset, which the search places first.
    if (start > offsets[last_area]) last_area = area;
    for (int area2 = 0; area2 < nr_vms; area2++) {
      if (area2 == area) continue;
      unsigned long s2 = offsets[area2], e2 = s2 + sizes[area2];
      // Two ranges overlap when either end of one falls inside the other.
      BUG_ON(start >= s2 && start < e2);
      BUG_ON(end > s2 && end <= e2);
    }
  }
  const unsigned long last_end = offsets[last_area] + sizes[last_area];
  // The whole set must fit in the aligned window.
  if (vmalloc_end - vmalloc_start < last_end) {
    __warn("mm/vmalloc", 2457, __builtin_return_address(0));
    return nullptr;
  }

  auto **vms = static_cast<vmalloc_area **>(__kmalloc(nr_vms * sizeof(vmalloc_area *), GFP_KERNEL | __GFP_ZERO));
  auto **vas = static_cast<vmap_area **>(__kmalloc(nr_vms * sizeof(vmap_area *), GFP_KERNEL | __GFP_ZERO));
  bool purged = false;
  int area, term_area;
  unsigned long base, start, end;
  vmap_area *next = nullptr, *prev = nullptr;
  if (!vas || !vms) goto err_free2;
  for (area = 0; area < nr_vms; area++) {
    vas[area] = static_cast<vmap_area *>(__kmalloc(sizeof(vmap_area), GFP_KERNEL | __GFP_ZERO));
    vms[area] = static_cast<vmalloc_area *>(__kmalloc(sizeof(vmalloc_area), GFP_KERNEL | __GFP_ZERO));
    if (!vas[area] || !vms[area]) goto err_free;
  }

retry:
  spin_lock(&vmap_area_lock);
  // The search starts with the highest range, whose end goes just under the next busy range.
  area = term_area = last_area;
  start = offsets[area];
  end = start + sizes[area];
  next = prev = nullptr;
  if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
    // With nothing in the tree, the set goes at the top of the window.
    base = vmalloc_end - last_end;
    goto found;
  }
  base = pvm_determine_end(&next, &prev, align) - end;

  while (true) {
    BUG_ON(next && next->va_end <= base + end);
    BUG_ON(prev && prev->va_end > base + end);
    // The whole set must stay above the window's start.
    if (base + last_end < vmalloc_start + last_end) {
      // The first failure purges lazy ranges and retries; the second fails.
      spin_unlock(&vmap_area_lock);
      if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
      }
      goto err_free;
    }
    // The range runs into next, so the base moves below next. term_area makes every other range be
    // checked again at the new base.
    if (next && next->va_start < base + end) {
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }
    // prev ends inside the range, so prev becomes next and the base moves below it.
    if (prev && prev->va_end > base + start) {
      next = prev;
      prev = node_to_va(rb_prev(&next->rb_node));
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }
    // This range fits; check the one before it in circular order.
    area = (area + nr_vms - 1) % nr_vms;
    // Returning to term_area means every range was checked at this base.
    if (area == term_area) break;
    start = offsets[area];
    end = start + sizes[area];
    next = prev = nullptr;
    pvm_find_next_prev(base + end, &next, &prev);
  }

found:
  for (area = 0; area < nr_vms; area++) {
    vmap_area *va = vas[area];
    va->va_start = base + offsets[area];
    va->va_end = va->va_start + sizes[area];
    __insert_vmap_area(va);
  }
  // The next call searches downward from this set's highest range.
  vmap_area_pcpu_hole = base + offsets[last_area];
  spin_unlock(&vmap_area_lock);
  for (area = 0; area < nr_vms; area++)
    setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void *>(&pcpu_get_vm_areas));
  // The vas array goes, but the records it pointed to stay in the tree.
  kfree(vas);
  return vms;

err_free:
  for (area = 0; area < nr_vms; area++) {
    kfree(vas[area]);
    kfree(vms[area]);
  }
err_free2:
  kfree(vas);
  kfree(vms);
  return nullptr;
}

void pcpu_free_vm_areas(vmalloc_area **vms, int nr_vms) {
  for (int i = 0; i < nr_vms; i++) free_vm_area(vms[i]);
  kfree(vms);
}

// --- /proc/vmallocinfo ------------------------------------------------------------

namespace {

// len counts the whole text even past size, so the caller learns the room it needs.
struct text_buf {
  char *buf;
  size_t size, len;
};

void __printf(2, 3) put(text_buf *t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t room = t->len < t->size ? t->size - t->len : 0;
  // With no room, a null buffer only measures. For example, size 10, len 8 and a 5-character
  // string write one character and a terminator, and len becomes 13.
  int n = vsnprintf(room ? t->buf + t->len : nullptr, room, fmt, ap);
  va_end(ap);
  t->len += static_cast<size_t>(n);
}

}  // namespace

// The text of /proc/vmallocinfo; proc_vmalloc_init registers the file.
size_t vmallocinfo_text(char *buf, size_t size) {
  text_buf t{buf, size, 0};
  // With no areas, the buffer holds an empty string.
  if (size) buf[0] = '\0';
  spin_lock(&vmap_area_lock);
  for (vmap_area *va : list_entries(&vmap_area_list, vmap_area, list)) {
    if (!(va->flags & VM_VM_AREA)) continue;
    const vmalloc_area *v = va->vm;
    put(&t, "0x%pK-0x%pK %7ld", v->addr, static_cast<char *>(v->addr) + v->size, static_cast<long>(v->size));
    if (v->caller) put(&t, " %pS", v->caller);
    if (v->nr_pages) put(&t, " pages=%d", static_cast<int>(v->nr_pages));
    if (v->phys_addr) put(&t, " phys=%llx", static_cast<unsigned long long>(v->phys_addr));
    if (v->flags & VM_IOREMAP) put(&t, " ioremap");
    if (v->flags & VM_ALLOC) put(&t, " vmalloc");
    if (v->flags & VM_MAP) put(&t, " vmap");
    if (v->flags & VM_USERMAP) put(&t, " user");
    // Marked when the page array itself came from the window.
    if (is_vmalloc_addr(v->pages)) put(&t, " vpages");
    put(&t, "\n");
  }
  spin_unlock(&vmap_area_lock);
  return t.len;
}

// /proc/vmallocinfo (mode 0400) through a single-record sequential file (a
// text larger than the buffer is made again in a doubled one).
namespace {
int vmallocinfo_show(seq_file *m, void *) {
  size_t room = m->size - m->count;
  size_t n = vmallocinfo_text(m->buf + m->count, room);
  // When the text did not fit, the whole buffer is claimed, which the sequential file takes as
  // overflow.
  m->count = n < room ? m->count + n : m->size;
  return 0;
}
int vmalloc_open(inode *, file *f) { return single_open(f, vmallocinfo_show, nullptr); }
const file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = vmalloc_open, .release = single_release};
int proc_vmalloc_init() {
  proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
  return 0;
}
}  // namespace
device_initcall(proc_vmalloc_init);

// --- Boot -----------------------------------------------------------------------

void vm_area_add_early(vmalloc_area *vm) {
  // Only before vmalloc_init. The list stays sorted, and a BUG fires if the new area overlaps a
  // neighbour.
  BUG_ON(vmap_initialized);
  vmalloc_area **p = &vmlist;
  for (vmalloc_area *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
    if (tmp->addr >= vm->addr) {
      BUG_ON(static_cast<char *>(tmp->addr) < static_cast<char *>(vm->addr) + vm->size);
      break;
    }
    BUG_ON(static_cast<char *>(tmp->addr) + tmp->size > vm->addr);
  }
  vm->next = *p;
  *p = vm;
}

void vm_area_register_early(vmalloc_area *vm, size_t align) {
  unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
  // For example, align 0x10000 and offset 0x1000 place the area at an aligned start + 0x10000; a
  // size of 0x3000 moves the offset to 0x13000.
  vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
  vm->addr = reinterpret_cast<void *>(addr);
  vm_area_add_early(vm);
}

void vmalloc_init() {
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    vmap_block_queue *vbq = &vmap_block_queues[cpu];
    spin_lock_init(&vbq->lock);
    list_init(&vbq->free);
    vfree_deferred *p = &vfree_deferred_cpus[cpu];
    llist_init(&p->list);
    placeholder_init_work(&p->wq, free_work);
  }
  for (vmalloc_area *tmp = vmlist; tmp; tmp = tmp->next) {
    // Each boot-time area gets a range flagged VM_VM_AREA, so later searches avoid it and readers
    // see it.
    vmap_area *va = static_cast<vmap_area *>(__kmalloc(sizeof(vmap_area), GFP_NOWAIT | __GFP_ZERO));
    BUG_ON(!va);  // boot cannot go on without its early areas
    va->flags = VM_VM_AREA;
    va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
    va->va_end = va->va_start + tmp->size;
    va->vm = tmp;
    __insert_vmap_area(va);
  }
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = true;
}

}  // namespace varnu
