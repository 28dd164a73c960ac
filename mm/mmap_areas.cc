// Memory areas: the sorted list and the gap-augmented red-black tree of an
// address space, the per-thread lookup cache in front of them, and the
// operations that link, unlink, resize, merge and split areas.
//
// Every node of the area tree carries `subtree_gap`, the largest free gap
// (an area's start minus the end of the area before it) at or below it, so
// the free-range search can skip whole subtrees.  The value is exact at all
// times except inside the operations here, which repair it before they
// return.
#include <mips/cacheflush.h>
#include <mips/current.h>
#include <varnu/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm_struct.h>
#include <varnu/mutex.h>
#include <varnu/rbtree_augmented.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>

namespace varnu {

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

bool mapping_accounts_dirty_placeholder(address_space *mapping);

namespace {

vm_area_struct *area_of(rbtree_node *n) { return rb_entry(n, vm_area_struct, tree_node); }

// Exactly one chain link: the area holds only its own anon_vma.
bool chain_has_one_link(vm_area_struct *vma) {
  const list_link *h = &vma->anon_vma_chain;
  return h->next != h && h->next == h->prev;
}

unsigned long vma_compute_subtree_gap(vm_area_struct *vma) {
  unsigned long gap = vma->start - (vma->prev ? vma->prev->end : 0);
  if (vma->tree_node.left) {
    unsigned long sub = area_of(vma->tree_node.left)->subtree_gap;
    if (sub > gap) gap = sub;
  }
  if (vma->tree_node.right) {
    unsigned long sub = area_of(vma->tree_node.right)->subtree_gap;
    if (sub > gap) gap = sub;
  }
  return gap;
}

using gap_callbacks = RB_AUGMENT_CALLBACKS(vm_area_struct, tree_node, subtree_gap, vma_compute_subtree_gap);

void vma_gap_callbacks_rotate(rbtree_node *old, rbtree_node *n) { gap_callbacks::rotate(old, n); }

constexpr rbtree_augment_ops vma_gap_callbacks = {gap_callbacks::propagate, gap_callbacks::copy,
                                                   vma_gap_callbacks_rotate};

// The cache serves only a user thread asking about its own address space.
bool vmacache_valid_mm(mm_struct *mm) { return current->mm == mm && !(current->flags & PF_KTHREAD); }

void vmacache_flush(task_struct *t) {
  for (auto &slot : t->vmacache) slot = nullptr;
}

// Every unlink of an area advances the sequence; a wrap clears every
// thread's slots for this space, since an old copy could match again.
void vmacache_invalidate(mm_struct *mm) {
  mm->area_cache_seq++;
  if (unlikely(mm->area_cache_seq == 0)) vmacache_flush_all(mm);
}

}  // namespace

// --- The lookup cache --------------------------------------------------------

void vmacache_flush_all(mm_struct *mm) {
  // A single user refreshes its own cache at its next lookup.
  if (atomic_read(&mm->mm_users) == 1) return;
  rcu_read_lock();
  task_struct *g, *p;
  for_each_process_thread(g, p) {
    if (p->mm == mm) vmacache_flush(p);
  }
  rcu_read_unlock();
}

vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr) {
  if (!vmacache_valid_mm(mm)) return nullptr;
  task_struct *t = current;
  if (t->vmacache_seqnum != mm->area_cache_seq) {
    t->vmacache_seqnum = mm->area_cache_seq;
    vmacache_flush(t);
    return nullptr;
  }
  for (vm_area_struct *vma : t->vmacache) {
    if (!vma) continue;
    if (vma->owner_mm != mm) {
      static bool warned;
      if (!warned) {
        warned = true;
        __warn("mm/vmacache", 100, __builtin_return_address(0));
      }
      break;
    }
    if (vma->start <= addr && addr < vma->end) return vma;
  }
  return nullptr;
}

void vmacache_update(unsigned long addr, vm_area_struct *vma) {
  if (vmacache_valid_mm(vma->owner_mm)) current->vmacache[(addr >> PAGE_SHIFT) & 3] = vma;
}

// --- Look-up -----------------------------------------------------------------

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
  vm_area_struct *vma = vmacache_find(mm, addr);
  if (likely(vma)) return vma;
  rbtree_node *node = mm->area_tree.node;
  while (node) {
    vm_area_struct *tmp = area_of(node);
    if (tmp->end > addr) {
      vma = tmp;
      if (tmp->start <= addr) break;
      node = node->left;
    } else {
      node = node->right;
    }
  }
  if (vma) vmacache_update(addr, vma);
  return vma;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev) {
  vm_area_struct *vma = find_vma(mm, addr);
  if (vma) {
    *pprev = vma->prev;
  } else {
    *pprev = nullptr;
    for (rbtree_node *n = mm->area_tree.node; n; n = n->right) *pprev = area_of(n);
  }
  return vma;
}

bool vma_is_stack_for_current(vm_area_struct *vma) {
  unsigned long sp = task_pt_regs(current)->regs[29];
  return vma->start <= sp && sp <= vma->end;
}

// --- Linking -----------------------------------------------------------------

void vma_gap_update(vm_area_struct *vma) { gap_callbacks::propagate(&vma->tree_node, nullptr); }

int find_vma_links(mm_struct *mm, unsigned long addr, unsigned long end, vm_area_struct **pprev,
                   rbtree_node ***rb_link, rbtree_node **rb_parent) {
  rbtree_node **link = &mm->area_tree.node, *parent = nullptr, *prev = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct *tmp = area_of(parent);
    if (tmp->end > addr) {
      if (tmp->start < end) return -ENOMEM;  // overlap
      link = &parent->left;
    } else {
      prev = parent;
      link = &parent->right;
    }
  }
  *pprev = prev ? area_of(prev) : nullptr;
  *rb_link = link;
  *rb_parent = parent;
  return 0;
}

void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node *rb_parent) {
  vm_area_struct *next;
  vma->prev = prev;
  if (prev) {
    next = prev->next;
    prev->next = vma;
  } else {
    mm->mmap = vma;
    // Inserted leftmost: the tree parent, if any, is the old first area.
    next = rb_parent ? area_of(rb_parent) : nullptr;
  }
  vma->next = next;
  if (next) next->prev = vma;
}

void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rbtree_node **rb_link, rbtree_node *rb_parent) {
  // The successor's own gap shrank (or this is the new last area).
  if (vma->next)
    vma_gap_update(vma->next);
  else
    mm->highest_end = vma->end;
  rb_link_node(&vma->tree_node, rb_parent, rb_link);
  vma->subtree_gap = 0;
  vma_gap_update(vma);
  rb_insert_augmented(&vma->tree_node, &mm->area_tree, &vma_gap_callbacks);
}

void __vma_link_file(vm_area_struct *vma) {
  file *f = vma->mapped_file;
  if (!f) return;
  address_space *mapping = f->f_mapping;
  if (vma->vm_flags & VM_DENYWRITE) atomic_dec(&file_inode(f)->i_writecount);
  if (vma->vm_flags & VM_SHARED) atomic_inc(&mapping->i_mmap_writable);
  vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void __remove_shared_vm_struct(vm_area_struct *vma, file *f, address_space *mapping) {
  if (vma->vm_flags & VM_DENYWRITE) atomic_inc(&file_inode(f)->i_writecount);
  if (vma->vm_flags & VM_SHARED) atomic_dec(&mapping->i_mmap_writable);
  vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void unlink_file_vma(vm_area_struct *vma) {
  file *f = vma->mapped_file;
  if (!f) return;
  address_space *mapping = f->f_mapping;
  down_write(&mapping->i_mmap_rwsem);
  __remove_shared_vm_struct(vma, f, mapping);
  up_write(&mapping->i_mmap_rwsem);
}

void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **rb_link,
              rbtree_node *rb_parent) {
  address_space *mapping = vma->mapped_file ? vma->mapped_file->f_mapping : nullptr;
  if (mapping) down_write(&mapping->i_mmap_rwsem);
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
  __vma_link_file(vma);
  if (mapping) up_write(&mapping->i_mmap_rwsem);
  mm->map_count++;
}

// Links an area whose file side is already linked; an overlap is a broken
// caller.
static void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
  vm_area_struct *prev;
  rbtree_node **rb_link, *rb_parent;
  BUG_ON(find_vma_links(mm, vma->start, vma->end, &prev, &rb_link, &rb_parent));
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
  mm->map_count++;
}

void __vma_rb_erase(vm_area_struct *vma, rbtree_root *root) {
  rb_erase_augmented(&vma->tree_node, root, &vma_gap_callbacks);
}

void __vma_unlink(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev) {
  __vma_rb_erase(vma, &mm->area_tree);
  vm_area_struct *next = vma->next;
  if (prev)
    prev->next = next;
  else
    mm->mmap = next;
  if (next) next->prev = prev;
  // The successor's own gap grew (or the area before is the new last).
  if (next)
    vma_gap_update(next);
  else
    mm->highest_end = prev ? prev->end : 0;
  vmacache_invalidate(mm);
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
  vm_area_struct *prev;
  rbtree_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->start, vma->end, &prev, &rb_link, &rb_parent)) return -ENOMEM;
  if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, static_cast<long>(vma_pages(vma)),
                                                    cap_vm_enough_memory(mm, static_cast<long>(vma_pages(vma)))))
    return -ENOMEM;
  if (!vma->vm_ops) {
    // A plain anonymous area gets its anon_vma only once it is linked.
    BUG_ON(vma->anon_vma);
    vma->file_pgoff = vma->start >> PAGE_SHIFT;
  }
  vma_link(mm, vma, prev, rb_link, rb_parent);
  return 0;
}

vm_area_struct *remove_vma(vm_area_struct *vma) {
  vm_area_struct *next = vma->next;
  if (vma->vm_ops && vma->vm_ops->close) vma->vm_ops->close(vma);
  if (vma->mapped_file) fput(vma->mapped_file);
  kmem_cache_free(vm_area_cachep, vma);
  return next;
}

// --- Changing areas -------------------------------------------------------------

namespace {

// Chain links leave their anon_vma trees while the area's page range
// changes, and come back with the new range.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma) {
  for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
    anon_vma_interval_tree_remove(avc, &avc->anon_vma->tree);
}
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma) {
  for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
    anon_vma_interval_tree_insert(avc, &avc->anon_vma->tree);
}

}  // namespace

int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand) {
  mm_struct *mm = vma->owner_mm;
  vm_area_struct *next = vma->next;
  file *f = vma->mapped_file;
  long adjust_next = 0;
  int remove_next = 0;

  if (next && !insert) {
    vm_area_struct *exporter = nullptr, *importer = nullptr;
    if (end >= next->end) {
      if (next == expand) {
        // The area is removed and next grows down over it.
        remove_next = 3;
        vm_area_struct *t = vma;
        vma = next;
        next = t;
      } else {
        // next vanishes (and with mode 2 the area after it too); the
        // first pass stops at next's end.
        remove_next = end == next->end ? 1 : 2;
        end = next->end;
      }
      exporter = next;
      importer = vma;
      if (remove_next == 2 && !next->anon_vma) exporter = next->next;
    } else if (end > next->start) {
      // The boundary moves up: next shrinks.
      adjust_next = static_cast<long>((end - next->start) >> PAGE_SHIFT);
      exporter = next;
      importer = vma;
    } else if (end < vma->end) {
      // The boundary moves down: next grows.
      adjust_next = -static_cast<long>((vma->end - end) >> PAGE_SHIFT);
      exporter = vma;
      importer = next;
    }
    // Pages that change hands keep being found through the importer.
    if (exporter && exporter->anon_vma && !importer->anon_vma) {
      importer->anon_vma = exporter->anon_vma;
      int err = anon_vma_clone(importer, exporter);
      if (err) return err;
    }
  }

again:
  address_space *mapping = nullptr;
  rbtree_root *root = nullptr;
  if (f) {
    mapping = f->f_mapping;
    root = &mapping->i_mmap;
    down_write(&mapping->i_mmap_rwsem);
    if (insert) __vma_link_file(insert);
  }

  struct anon_vma *av = vma->anon_vma;
  if (!av && adjust_next) av = next->anon_vma;
  if (av) {
    anon_vma_lock_write(av);
    anon_vma_interval_tree_pre_update_vma(vma);
    if (adjust_next) anon_vma_interval_tree_pre_update_vma(next);
  }
  if (root) {
    vma_interval_tree_remove(vma, root);
    if (adjust_next) vma_interval_tree_remove(next, root);
  }

  bool start_changed = false, end_changed = false;
  if (start != vma->start) {
    vma->start = start;
    start_changed = true;
  }
  if (end != vma->end) {
    vma->end = end;
    end_changed = true;
  }
  vma->file_pgoff = pgoff;
  if (adjust_next) {
    next->start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
    next->file_pgoff += static_cast<unsigned long>(adjust_next);
  }

  if (root) {
    if (adjust_next) vma_interval_tree_insert(next, root);
    vma_interval_tree_insert(vma, root);
  }

  if (remove_next) {
    // In mode 3 the removed area lies before the survivor.
    __vma_unlink(mm, next, next->prev);
    if (f) __remove_shared_vm_struct(next, f, mapping);
  } else if (insert) {
    __insert_vm_struct(mm, insert);
  } else {
    if (start_changed) vma_gap_update(vma);
    if (end_changed) {
      if (!next)
        mm->highest_end = vma->end;
      else if (!adjust_next)
        vma_gap_update(next);
    }
  }

  if (av) {
    anon_vma_interval_tree_post_update_vma(vma);
    if (adjust_next) anon_vma_interval_tree_post_update_vma(next);
    anon_vma_unlock_write(av);
  }
  if (mapping) up_write(&mapping->i_mmap_rwsem);

  if (remove_next) {
    if (f) fput(f);
    if (next->anon_vma) unlink_anon_vmas(next);
    mm->map_count--;
    kmem_cache_free(vm_area_cachep, next);
    // The survivor's successor changed its own gap (mode 1 and 2); in
    // mode 3 the survivor's own gap changed.
    next = remove_next == 3 ? vma : vma->next;
    if (remove_next == 2) {
      remove_next = 1;
      end = next->end;
      goto again;
    }
    if (next)
      vma_gap_update(next);
    else
      mm->highest_end = vma->end;
  }
  return 0;
}

namespace {

// X accepts a merge with a request for vm_flags and f.
bool is_mergeable_vma(vm_area_struct *x, file *f, unsigned long vm_flags) {
  if (x->vm_flags != vm_flags) return false;
  if (x->mapped_file != f) return false;
  if (x->vm_ops && x->vm_ops->close) return false;
  return true;
}

// An area with one chain link holds only its own anon_vma, which can be
// shared; one with more holds pages of its parents and must not take in
// more pages.
bool is_mergeable_anon_vma(struct anon_vma *req, struct anon_vma *own, vm_area_struct *x) {
  if ((!req || !own) && (!x || chain_has_one_link(x))) return true;
  return req == own;
}

bool can_vma_merge_after(vm_area_struct *prev, unsigned long vm_flags, struct anon_vma *av, file *f,
                         unsigned long pgoff) {
  return is_mergeable_vma(prev, f, vm_flags) && is_mergeable_anon_vma(av, prev->anon_vma, prev) &&
         prev->file_pgoff + vma_pages(prev) == pgoff;
}

bool can_vma_merge_before(vm_area_struct *next, unsigned long vm_flags, struct anon_vma *av, file *f,
                          unsigned long pgoff) {
  return is_mergeable_vma(next, f, vm_flags) && is_mergeable_anon_vma(av, next->anon_vma, next) &&
         next->file_pgoff == pgoff;
}

}  // namespace

vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, struct anon_vma *av, file *f, unsigned long pgoff) {
  unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  if (vm_flags & VM_SPECIAL) return nullptr;

  vm_area_struct *next = prev ? prev->next : mm->mmap;
  vm_area_struct *area = next;
  if (area && area->end == end) next = next->next;  // changing an existing area

  if (prev && prev->end == addr && can_vma_merge_after(prev, vm_flags, av, f, pgoff)) {
    int err;
    if (next && end == next->start && can_vma_merge_before(next, vm_flags, av, f, pgoff + pglen) &&
        is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
      err = __vma_adjust(prev, prev->start, next->end, prev->file_pgoff, nullptr, prev);
    else
      err = __vma_adjust(prev, prev->start, end, prev->file_pgoff, nullptr, prev);
    return err ? nullptr : prev;
  }

  if (next && end == next->start && can_vma_merge_before(next, vm_flags, av, f, pgoff + pglen)) {
    int err;
    if (prev && addr < prev->end)  // the range is prev's tail
      err = __vma_adjust(prev, prev->start, addr, prev->file_pgoff, nullptr, next);
    else
      err = __vma_adjust(area, addr, next->end, next->file_pgoff - pglen, nullptr, next);
    return err ? nullptr : next;
  }
  return nullptr;
}

int __split_vma(vm_area_struct *vma, unsigned long addr, int new_below) {
  auto *n = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
  if (!n) return -ENOMEM;
  *n = *vma;
  list_init(&n->anon_vma_chain);
  if (new_below) {
    n->end = addr;
  } else {
    n->start = addr;
    n->file_pgoff += (addr - vma->start) >> PAGE_SHIFT;
  }
  int err = anon_vma_clone(n, vma);
  if (err) {
    kmem_cache_free(vm_area_cachep, n);
    return err;
  }
  if (n->mapped_file) get_file(n->mapped_file);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);

  if (new_below)
    err = vma_adjust(vma, addr, vma->end, vma->file_pgoff + ((addr - n->start) >> PAGE_SHIFT), n);
  else
    err = vma_adjust(vma, vma->start, addr, vma->file_pgoff, n);
  if (!err) return 0;

  if (n->vm_ops && n->vm_ops->close) n->vm_ops->close(n);
  if (n->mapped_file) fput(n->mapped_file);
  unlink_anon_vmas(n);
  kmem_cache_free(vm_area_cachep, n);
  return err;
}

int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below) {
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  return __split_vma(vma, addr, new_below);
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks) {
  vm_area_struct *vma = *vmap;
  mm_struct *mm = vma->owner_mm;
  // An anonymous area without pages yet takes its offset from the new place.
  if (!vma->vm_ops && !vma->anon_vma) pgoff = addr >> PAGE_SHIFT;

  vm_area_struct *prev;
  rbtree_node **rb_link, *rb_parent;
  if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) return nullptr;

  vm_area_struct *n = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->mapped_file, pgoff);
  if (n) {
    // Merged with the source itself: the caller goes on with the merged area.
    if (n->start <= vma->start && vma->start < n->end) *vmap = vma = n;
    *need_rmap_locks = n->file_pgoff <= vma->file_pgoff;
    return n;
  }
  n = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
  if (!n) return nullptr;
  *n = *vma;
  n->start = addr;
  n->end = addr + len;
  n->file_pgoff = pgoff;
  list_init(&n->anon_vma_chain);
  if (anon_vma_clone(n, vma)) {
    kmem_cache_free(vm_area_cachep, n);
    return nullptr;
  }
  if (n->mapped_file) get_file(n->mapped_file);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
  vma_link(mm, n, prev, rb_link, rb_parent);
  *need_rmap_locks = false;
  return n;
}

namespace {

// a directly below b, same file, same flags apart from the access bits, and
// contiguous page offsets.
bool anon_vma_compatible(vm_area_struct *a, vm_area_struct *b) {
  return a->end == b->start && a->mapped_file == b->mapped_file &&
         !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
         b->file_pgoff == a->file_pgoff + vma_pages(a);
}

struct anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b) {
  if (anon_vma_compatible(a, b)) {
    struct anon_vma *av = READ_ONCE(old->anon_vma);
    if (av && chain_has_one_link(old)) return av;
  }
  return nullptr;
}

}  // namespace

struct anon_vma *find_mergeable_anon_vma(vm_area_struct *vma) {
  if (vma->next) {
    if (struct anon_vma *av = reusable_anon_vma(vma->next, vma, vma->next)) return av;
  }
  if (vma->prev) {
    if (struct anon_vma *av = reusable_anon_vma(vma->prev, vma->prev, vma)) return av;
  }
  return nullptr;
}

// --- Protection and accounting -------------------------------------------------

pgprot_t vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags) {
  pgprot_t prot = vm_get_page_prot(vm_flags);
  unsigned long cca_old = (oldprot.pgprot & PTE_CACHE) >> PTE_CACHE_SHIFT;
  // Uncached (2) and write-combining (7) mappings keep their attribute.
  if (cca_old == 2 || cca_old == 7) prot.pgprot = (prot.pgprot & ~PTE_CACHE) | (oldprot.pgprot & PTE_CACHE);
  return prot;
}

bool vma_wants_writenotify(vm_area_struct *vma, pgprot_t vm_page_prot) {
  unsigned long flags = vma->vm_flags;
  const vm_operations_struct *ops = vma->vm_ops;
  if ((flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  if (ops && (ops->page_mkwrite || ops->pfn_mkwrite)) return true;
  // The driver asked for special protection bits.
  if (vm_page_prot.pgprot != vm_pgprot_modify(vm_page_prot, flags).pgprot) return false;
  if (flags & VM_PFNMAP) return false;
  return vma->mapped_file && mapping_accounts_dirty_placeholder(vma->mapped_file->f_mapping);
}

void vma_set_page_prot(vm_area_struct *vma) {
  unsigned long flags = vma->vm_flags;
  pgprot_t prot = vm_pgprot_modify(vma->page_prot, flags);
  if (vma_wants_writenotify(vma, prot)) {
    // Entries start read-only, so the first write to each page faults.
    flags &= ~VM_SHARED;
    prot = vm_pgprot_modify(prot, flags);
  }
  WRITE_ONCE(vma->page_prot.pgprot, prot.pgprot);
}

void vm_stat_account(mm_struct *mm, unsigned long flags, long npages) {
  mm->total_vm += npages;
  if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
    mm->exec_vm += npages;
  else if (flags & VM_GROWSDOWN)
    mm->stack_vm += npages;
  else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
    mm->data_vm += npages;
}

// --- Taking every lock of an address space ----------------------------------------

static DEFINE_MUTEX(mm_all_locks_mutex);

namespace {

void vm_lock_anon_vma(struct anon_vma *av) {
  struct anon_vma *root = av->root;
  // Bit 0 of the tree-root word marks a root already locked here.
  if (!(reinterpret_cast<unsigned long>(root->tree.node) & 1)) {
    down_write(&root->rwsem);
    root->tree.node = reinterpret_cast<rbtree_node *>(reinterpret_cast<unsigned long>(root->tree.node) | 1);
  }
}

void vm_unlock_anon_vma(struct anon_vma *av) {
  struct anon_vma *root = av->root;
  unsigned long w = reinterpret_cast<unsigned long>(root->tree.node);
  if (w & 1) {
    root->tree.node = reinterpret_cast<rbtree_node *>(w & ~1UL);
    up_write(&root->rwsem);
  }
}

void vm_lock_mapping(address_space *mapping) {
  if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
    // Marked only with the lock held: a mark set by somebody else would be
    // a second mm_take_all_locks, which the mutex excludes.
    BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
    down_write(&mapping->i_mmap_rwsem);
  }
}

void vm_unlock_mapping(address_space *mapping) {
  if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
    up_write(&mapping->i_mmap_rwsem);
    BUG_ON(!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags));
  }
}

}  // namespace

int mm_take_all_locks(mm_struct *mm) {
  BUG_ON(down_read_trylock(&mm->mmap_sem));
  mutex_lock(&mm_all_locks_mutex);
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next) {
    if (signal_pending(current)) goto out_unlock;
    if (vma->mapped_file && vma->mapped_file->f_mapping) vm_lock_mapping(vma->mapped_file->f_mapping);
  }
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next) {
    if (signal_pending(current)) goto out_unlock;
    if (vma->anon_vma)
      for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
        vm_lock_anon_vma(avc->anon_vma);
  }
  return 0;
out_unlock:
  mm_drop_all_locks(mm);
  return -EINTR;
}

void mm_drop_all_locks(mm_struct *mm) {
  for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next) {
    if (vma->anon_vma)
      for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
        vm_unlock_anon_vma(avc->anon_vma);
    if (vma->mapped_file && vma->mapped_file->f_mapping) vm_unlock_mapping(vma->mapped_file->f_mapping);
  }
  mutex_unlock(&mm_all_locks_mutex);
}

}  // namespace varnu
