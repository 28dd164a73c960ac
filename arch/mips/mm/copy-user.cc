// target-only
// Copies of user pages for copy-on-write and for access to another
// process's memory, through a colour-matching window when the source page
// is mapped by users (so no data-cache alias is created).
#include <mips/barrier.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/zzr_mappings.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

bool coherent_mappable(page *pg) { return page_mapped_raw(pg) && !PageArch1(pg); }

}  // namespace

void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *) {
  pagefault_disable();
  void *vto = page_address(to);
  if (coherent_mappable(from)) {
    void *vfrom = kmap_coherent(from, vaddr);
    copy_page(vto, vfrom);
    kunmap_coherent();
  } else {
    copy_page(vto, page_address(from));
  }
  flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
  pagefault_enable();
  __asm__ __volatile__("sync" ::: "memory");
}

void copy_to_user_page(vm_area_struct *vma, page *pg, unsigned long vaddr, void *dst, const void *src,
                       unsigned long len) {
  if (coherent_mappable(pg)) {
    char *k = static_cast<char *>(kmap_coherent(pg, vaddr));
    memcpy(k + (vaddr & ~PAGE_MASK), src, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_bit(PG_arch_1, &pg->flags);  // cache-dirty: flushed when mapped
  }
  if (vma->vm_flags & VM_EXEC) flush_cache_page(vma, vaddr, page_to_pfn(pg));
}

void copy_from_user_page(vm_area_struct *, page *pg, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len) {
  if (coherent_mappable(pg)) {
    const char *k = static_cast<const char *>(kmap_coherent(pg, vaddr));
    memcpy(dst, k + (vaddr & ~PAGE_MASK), len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    set_bit(PG_arch_1, &pg->flags);
  }
}

}  // namespace varnu
