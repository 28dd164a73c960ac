// Which pages of a range of the current address space are resident: the
// mincore system call, one byte per page, filled by a page-table walk.
#include <mips/pte_ops.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/radix-tree.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "swap_cache_placeholders.h"

namespace varnu {

namespace {

constexpr unsigned long USER_LIMIT_BIT = 0x80000000UL;

// Whether the page at index of a mapping (or, for shared memory, the swap
// copy it names there) is up to date in memory.
unsigned char mincore_page(address_space *mapping, unsigned long pgoff) {
  page *pg;
  if (shmem_mapping(mapping)) {
    void *entry = find_get_entry(mapping, pgoff);
    if (radix_tree_exceptional_entry(entry))
      pg = lookup_swap_cache(reinterpret_cast<unsigned long>(entry));
    else
      pg = static_cast<page *>(entry);
  } else {
    pg = find_get_page(mapping, pgoff);
  }
  unsigned char present = 0;
  if (pg) {
    present = PageUptodate(pg);
    put_page(pg);
  }
  return present;
}

// Pages without an entry: the file's page cache answers for a file area;
// anonymous memory never touched is not resident.
unsigned long __mincore_unmapped_range(unsigned long addr, unsigned long end, vm_area_struct *vma,
                                       unsigned char *vec) {
  const unsigned long nr = (end - addr) >> PAGE_SHIFT;
  if (vma && vma->mapped_file) {
    unsigned long pgoff = ((addr - vma->start) >> PAGE_SHIFT) + vma->file_pgoff;
    for (unsigned long i = 0; i < nr; i++, pgoff++) vec[i] = mincore_page(vma->mapped_file->f_mapping, pgoff);
  } else {
    memset(vec, 0, nr);
  }
  return nr;
}

int mincore_unmapped_range(unsigned long addr, unsigned long end, page_walk *walk) {
  auto *vec = static_cast<unsigned char *>(walk->private_data);
  walk->private_data = vec + __mincore_unmapped_range(addr, end, walk->vma, vec);
  return 0;
}

// No huge pages in this system: never called.
int mincore_hugetlb(pte_t *, unsigned long, unsigned long, unsigned long, page_walk *) { return 0; }

int mincore_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  vm_area_struct *vma = walk->vma;
  auto *vec = static_cast<unsigned char *>(walk->private_data);
  const unsigned long nr = (end - addr) >> PAGE_SHIFT;
  if (pmd_bad(*pmd)) {
    pmd_clear_bad(pmd);
    __mincore_unmapped_range(addr, end, vma, vec);
  } else {
    spinlock *ptl = &walk->mm->page_table_lock;
    spin_lock(ptl);
    pte_t *ptep = pte_offset_map(pmd, addr);
    for (; addr != end; ptep++, addr += PAGE_SIZE, vec++) {
      const pte_t pte = *ptep;
      if (pte_none(pte)) {
        __mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
      } else if (pte_present(pte)) {
        *vec = 1;
      } else {
        // A swap entry: resident when the swap cache holds it.
        page *pg = lookup_swap_cache(pte_val(pte));
        *vec = 0;
        if (pg) {
          *vec = PageUptodate(pg);
          put_page(pg);
        }
      }
    }
    spin_unlock(ptl);
  }
  walk->private_data = static_cast<unsigned char *>(walk->private_data) + nr;
  cond_resched();
  return 0;
}

// Fills vec for up to pages pages from addr inside one area; the number
// filled or a negative error.  mmap_sem is held for reading.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec) {
  vm_area_struct *vma = find_vma(current->mm, addr);
  if (!vma || addr < vma->start) return -ENOMEM;
  unsigned long end = addr + (pages << PAGE_SHIFT);
  if (vma->end < end) end = vma->end;
  page_walk walk = {};
  walk.pmd_entry = mincore_pte_range;
  walk.pte_hole = mincore_unmapped_range;
  walk.hugetlb_entry = mincore_hugetlb;
  walk.mm = vma->owner_mm;
  walk.private_data = vec;
  const int err = walk_page_range(addr, end, &walk);
  if (err < 0) return err;
  return static_cast<long>((end - addr) >> PAGE_SHIFT);
}

}  // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec) {
  if (start & ~PAGE_MASK) return -EINVAL;
  // The range must lie in the user part of the address space.
  if ((start | (start + len) | len) & USER_LIMIT_BIT) return -ENOMEM;
  unsigned long pages = len >> PAGE_SHIFT;
  pages += (len & ~PAGE_MASK) != 0;
  const unsigned long uvec = reinterpret_cast<unsigned long>(vec);
  if ((uvec | (uvec + pages) | pages) & USER_LIMIT_BIT) return -EFAULT;

  auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
  if (!tmp) return -EAGAIN;
  mm_struct *mm = current->mm;
  long retval = 0;
  // At most one page of bytes per pass: mmap_sem is never held across the
  // copy to the user.
  while (pages) {
    down_read(&mm->mmap_sem);
    retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
    up_read(&mm->mmap_sem);
    if (retval <= 0) break;
    if (copy_to_user(vec, tmp, static_cast<unsigned long>(retval))) {
      retval = -EFAULT;
      break;
    }
    pages -= static_cast<unsigned long>(retval);
    vec += retval;
    start += static_cast<unsigned long>(retval) << PAGE_SHIFT;
    retval = 0;
  }
  free_page(reinterpret_cast<unsigned long>(tmp));
  return retval;
}

}  // namespace varnu
