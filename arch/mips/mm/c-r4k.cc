// target-only
// The cache-maintenance hooks of the BMIPS cores, installed by the cache
// set-up: whole-cache and line operations, page flushes with the aliasing
// rules, DMA maintenance, the prefetch-buffer invalidate, the cacheflush
// system call and the default cache attribute ("cca=").
//
// Both hardware threads of the core share its caches, so no other
// processor's caches ever need a cross-processor call (the foreign-processor
// map is empty) and "each processor" means the calling one.
#include <mips/cacheflush.h>
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <mips/page-gen.h>
#include <mips/pgtable.h>
#include <mips/r4kcache.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

// -1 means no "cca=" was given; r4k_cache_init casts to unsigned, so -1 exceeds 7 and the
// attribute already in Config is kept instead.
int cca = -1;
// Cache-attribute field for new page-table entries; r4k_cache_init replaces it with cca shifted
// into place, and setup_protection_map reads it afterwards.
unsigned long _page_cachable_default = 3UL << PTE_CACHE_SHIFT;

// These hooks stay null until r4k_cache_init assigns them, and cpu_cache_init calls that only when
// the processor reports CPU_OPT_4K_CACHE.
void (*flush_cache_all)();
void (*__flush_cache_all)();
void (*flush_cache_mm)(mm_struct *mm);
void (*flush_cache_range)(vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
void (*flush_data_cache_page)(unsigned long addr);
void (*local_flush_data_cache_page)(void *addr);
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)();
void (*__flush_cache_vmap)(unsigned long start, unsigned long end);
void (*__flush_cache_vunmap)(unsigned long start, unsigned long end);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);

namespace {

// Step of every line-by-line loop in this file.
constexpr unsigned long LINE = 64;
// The page's arch-private flag marks a data-cache flush postponed until the page is mapped:
// __flush_dcache_page sets it, __update_cache clears it.
constexpr unsigned PG_dcache_dirty = PG_arch_1;

void cache_noop() {}

// Has the address space been active where these caches could hold its
// lines (on either hardware thread: they share the caches)?
bool has_valid_asid(const mm_struct *mm) {
  // A nonzero ASID in any slot means the address space has run here; all zeros means none of its
  // lines can be cached, so the flushes below return early.
  for (unsigned i = 0; i < NR_CPUS; i++)
    if (mm->context.asid[i]) return true;
  return false;
}

mm_struct *active_mm() {
  task_struct *t = current;
  // Null when there is no current task; an mm then never matches, and the kernel-address path is
  // taken.
  return t ? t->mm_in_use : nullptr;
}

void hit_range(unsigned op, unsigned long start, unsigned long size) {
  const unsigned long end = start + size;
  for (unsigned long a = start & ~(LINE - 1); a < end; a += LINE) cache_op(op, a);
}

void r4k___flush_cache_all() {
  r4k_blast_dcache();
  r4k_blast_icache();
}

void r4k_flush_cache_mm(mm_struct *mm) {
  // The whole data cache is blasted rather than the mm's pages walked; the instruction cache is
  // left alone.
  if (has_valid_asid(mm)) r4k_blast_dcache();
}

void r4k_flush_cache_range(vm_area_struct *vma, unsigned long, unsigned long) {
  if (!has_valid_asid(vma->owner_mm)) return;
  r4k_blast_dcache();
  // The range is ignored; the instruction cache is cleared only for executable mappings.
  if (vma->vm_flags & VM_EXEC) r4k_blast_icache();
}

pte_t *user_pte(mm_struct *mm, unsigned long addr) {
  // Two-level walk: the directory entry holds the address of the PTE page, indexed by the low bits
  // of the page number.
  const unsigned long table = pgd_val(mm->pgd[addr >> PGDIR_SHIFT]);
  return reinterpret_cast<pte_t *>(table) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

void r4k_flush_cache_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  mm_struct *mm = vma->owner_mm;
  if (!has_valid_asid(mm)) return;
  // Page-align so the blast covers the whole page holding addr.
  addr &= PAGE_MASK;
  const pte_t pte = *user_pte(mm, addr);
  // A non-present entry leaves nothing to flush through this address.
  if (!(pte_val(pte) & PTE_PRESENT)) return;
  const bool exec = vma->vm_flags & VM_EXEC;
  // For the running mm with a valid entry, the user address is blasted directly; otherwise the
  // page is reached through a kernel address.
  if (mm == active_mm() && (pte_val(pte) & PTE_VALID)) {
    r4k_blast_dcache_page(addr);
    if (exec) r4k_blast_icache_page(addr);
    return;
  }
  page *pg = pfn_to_page(pfn);
  // A mapped page with no postponed flush is reached through kmap_coherent, given the user
  // address; otherwise through its plain kernel address, with page faults disabled around the
  // blasts.
  const bool coherent = page_mapped_raw(pg) && !PageArch1(pg);
  unsigned long kaddr;
  if (coherent) {
    kaddr = reinterpret_cast<unsigned long>(kmap_coherent(pg, addr));
  } else {
    pagefault_disable();
    kaddr = reinterpret_cast<unsigned long>(page_address(pg));
  }
  r4k_blast_dcache_page(kaddr);
  if (exec) r4k_blast_icache_page(kaddr);
  // Each branch undoes its own setup: the coherent mapping or the fault disable.
  if (coherent)
    kunmap_coherent();
  else
    pagefault_enable();
}

// false selects plain cache ops; the user form passes true so protected ops are used on user
// addresses.
void r4k_flush_icache_range(unsigned long start, unsigned long end) { r4k_flush_icache_range_local(start, end, false); }
void r4k_flush_icache_user_range(unsigned long start, unsigned long end) {
  r4k_flush_icache_range_local(start, end, true);
}

void r4k_local_flush_data_cache_page(void *addr) { r4k_blast_dcache_page(reinterpret_cast<unsigned long>(addr)); }

void r4k_flush_cache_sigtramp(unsigned long addr) {
  task_struct *t = current;
  mm_struct *mm = t ? t->mm : nullptr;
  // A task without an mm has no user page to flush.
  if (!mm) return;
  page *pg = nullptr;
  auto &vmh = vm_fault_placeholders;
  if (vmh.mmap_read_lock) vmh.mmap_read_lock(mm);
  // Pins the page holding addr; when fewer than one page is returned, nothing is flushed.
  const int got = get_user_pages_fast(addr, 1, 0, &pg);
  if (vmh.mmap_read_unlock) vmh.mmap_read_unlock(mm);
  if (got < 1) return;
  if (has_valid_asid(mm)) {
    // Only the single line holding addr is written back and invalidated.
    const unsigned long line = addr & ~(LINE - 1);
    if (mm == active_mm()) {
      // The running mm's address is a user address, so the protected ops are used.
      protected_cache_op(Hit_Writeback_Inv_D, line);
      protected_cache_op(Hit_Invalidate_I, line);
    } else {
      const bool coherent = page_mapped_raw(pg) && !PageArch1(pg);
      void *k = coherent ? kmap_coherent(pg, addr) : page_address(pg);
      // The offset within the page is added to the kernel address, so the same line of the same
      // page is hit.
      const unsigned long kline = (reinterpret_cast<unsigned long>(k) + (addr & ~PAGE_MASK)) & ~(LINE - 1);
      cache_op(Hit_Writeback_Inv_D, kline);
      cache_op(Hit_Invalidate_I, kline);
      if (coherent) kunmap_coherent();
    }
  }
  // Drops the reference taken by get_user_pages_fast on every path past the got check.
  put_page(pg);
}

// Serves both vmap and vunmap; the range is ignored and the whole data cache is written back.
void r4k_flush_cache_vmap(unsigned long, unsigned long) { r4k_blast_dcache(); }

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size) {
  // Ranges at least as large as the data cache take the index blast instead of one hit op per
  // line.
  if (static_cast<unsigned long>(size) >= dcache_size)
    r4k_blast_dcache();
  else
    hit_range(Hit_Writeback_Inv_D, vaddr, static_cast<unsigned long>(size));
}

void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
  // A zero size stops the kernel here rather than flushing nothing.
  BUG_ON(size == 0);
  if (size < dcache_size)
    hit_range(Hit_Writeback_Inv_D, addr, size);
  else
    r4k_blast_dcache();
  // Runs after either path, so the cache ops have finished before returning.
  cache_sync();
}

// Invalidate only: dirty lines in the range are dropped without writeback, whereas
// _dma_cache_wback gets the writeback-invalidate form.
void r4k_dma_cache_inv(unsigned long addr, unsigned long size) {
  BUG_ON(size == 0);
  if (size < dcache_size)
    hit_range(Hit_Invalidate_D, addr, size);
  else
    r4k_blast_dcache();
  cache_sync();
}

void r4k_cache_error_setup() {
  // Copies the generic handler, from except_vec2_generic to its end symbol, into the uncached
  // vector area.
  set_uncached_handler(0x100, except_vec2_generic, static_cast<unsigned long>(except_vec2_generic_end - except_vec2_generic));
}

void r4k_cache_init() {
  // The probe comes first: the blasts and the size thresholds in this file read the geometry and
  // sizes it fills.
  probe_pcache();

  // flush_cache_all and flush_icache_all do nothing; __flush_cache_all is the hook that blasts
  // both caches.
  flush_cache_all = cache_noop;
  __flush_cache_all = r4k___flush_cache_all;
  flush_cache_mm = r4k_flush_cache_mm;
  flush_cache_page = r4k_flush_cache_page;
  flush_cache_range = r4k_flush_cache_range;
  __flush_cache_vmap = r4k_flush_cache_vmap;
  __flush_cache_vunmap = r4k_flush_cache_vmap;
  flush_cache_sigtramp = r4k_flush_cache_sigtramp;
  flush_icache_all = cache_noop;
  local_flush_data_cache_page = r4k_local_flush_data_cache_page;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = r4k_flush_icache_range;
  __flush_icache_user_range = r4k_flush_icache_user_range;
  __local_flush_icache_user_range = r4k_flush_icache_user_range;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
  // Writeback alone is served by writeback-invalidate.
  _dma_cache_wback = r4k_dma_cache_wback_inv;
  _dma_cache_inv = r4k_dma_cache_inv;

  build_clear_page();
  build_copy_page();
  // Both caches are emptied after the page builders run and before Config's attribute is changed
  // below.
  r4k_blast_dcache();
  r4k_blast_icache();

  // Values above 7, including the default -1, fall back to the attribute Config already holds:
  // cca=9 is replaced, cca=5 is kept.
  if (static_cast<unsigned>(cca) > 7) cca = static_cast<int>(read_c0_config() & 7);
  // New page-table entries carry the same attribute that change_c0_config writes into Config's low
  // three bits.
  _page_cachable_default = static_cast<unsigned long>(cca) << PTE_CACHE_SHIFT;
  change_c0_config(7, static_cast<unsigned long>(cca));

  flush_data_cache_page = r4k_blast_dcache_page;
  board_cache_error_setup = r4k_cache_error_setup;
}

int __init cca_setup(char *str) {
  // Returns 0 whatever the string holds; the value is range-checked only later, in r4k_cache_init.
  get_option(&str, &cca);
  return 0;
}
early_param("cca", cca_setup);

int __init r4k_cache_init_pm() { return 0; }
arch_initcall(r4k_cache_init_pm);

}  // namespace

void cpu_cache_init() {
  // Without CPU_OPT_4K_CACHE no probe runs and the hooks stay null, but the protection map is
  // still built from the unchanged default attribute.
  if (cpu_data[raw_smp_processor_id()].option_bits & CPU_OPT_4K_CACHE) r4k_cache_init();
  setup_protection_map();
}

// ---- Aliasing rules ---------------------------------------------------------------

void __flush_dcache_page(page *pg) {
  // A mapping with its low bit set is not treated as page cache and is flushed at once, as are
  // mapped pages.
  const unsigned long m = reinterpret_cast<unsigned long>(pg->mapping);
  // A page-cache page that no process maps: flushed when it is mapped.
  if (m && !(m & 1) && !page_mapped_raw(pg)) {
    // __update_cache performs the flush and clears this bit once a PTE for the page is installed.
    set_bit(PG_dcache_dirty, &pg->flags);
    return;
  }
  flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(pg)));
}

void __flush_anon_page(page *pg, unsigned long vmaddr) {
  const unsigned long kaddr = reinterpret_cast<unsigned long>(page_address(pg));
  // kaddr 0x80102000 and vmaddr 0x00403000 agree under mask 0xfff, so nothing is done; with mask
  // 0x3fff their XOR keeps 0x1000, and the page is flushed.
  if (!((kaddr ^ vmaddr) & shm_align_mask)) return;
  // A mapped page with no postponed flush is flushed through a kmap_coherent address given vmaddr;
  // otherwise through its kernel address.
  if (page_mapped_raw(pg) && !PageArch1(pg)) {
    void *k = kmap_coherent(pg, vmaddr);
    flush_data_cache_page(reinterpret_cast<unsigned long>(k));
    kunmap_coherent();
  } else {
    flush_data_cache_page(kaddr);
  }
}

void __update_cache(unsigned long address, pte_t pte) {
  // The PFN comes from the PTE itself; a PFN without a page struct is skipped.
  const unsigned long pfn = pte_val(pte) >> PTE_PFN_SHIFT;
  if (!pfn_valid(pfn)) return;
  page *pg = pfn_to_page(pfn);
  // Only pages marked by __flush_dcache_page have a postponed flush.
  if (!PageArch1(pg)) return;
  const unsigned long kaddr = reinterpret_cast<unsigned long>(page_address(pg));
  // When cpu_has_rixi is false, every mapping counts as executable and is flushed; otherwise a
  // no-exec entry is flushed only if its colour differs from the kernel address.
  const bool exec = !cpu_has_rixi() || !(pte_val(pte) & PTE_NO_EXEC);
  if (exec || ((kaddr ^ address) & shm_align_mask)) flush_data_cache_page(kaddr);
  // The mark is cleared even when no flush was needed.
  clear_bit(PG_dcache_dirty, &pg->flags);
}

// ---- cacheflush, prefetch buffer, cache information ------------------------------------------

void zzr_inv_prefetch(unsigned long, unsigned long) {
  // Sets one bit in the word at the base read from CP0, keeping the other bits; both arguments are
  // ignored.
  volatile u32 *core = reinterpret_cast<volatile u32 *>((read_c0_bmips22(6) & 0x7ffc0000UL) | 0x80000000UL);
  core[0] = core[0] | 0x100;
  (void)core[0];
}

int zzr_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  // When cache is exactly this bit, only the prefetch buffer is invalidated.
  if (cache == 0x80000000U) {
    zzr_inv_prefetch(0, 0);
    return 0;
  }
  // Bit 0 means instruction coherence: flush_icache_range writes back the data lines and
  // invalidates the instruction lines, then the call returns without testing bits 1 or 31.
  if (cache & 1) {
    flush_icache_range(addr, addr + bytes);
    return 0;
  }
  if (cache & 2) {
    // A zero or cache-sized length blasts the whole data cache; sys_cacheflush already returns
    // early on zero.
    if (bytes == 0 || bytes >= dcache_size) {
      r4k_blast_dcache();
      cache_sync();
      return 0;
    }
    task_struct *t = current;
    mm_struct *mm = t ? t->mm : nullptr;
    // With no mm there is no user range to walk.
    if (!mm) return -EFAULT;
    auto &vmh = vm_fault_placeholders;
    if (vmh.mmap_read_lock) vmh.mmap_read_lock(mm);
    // Walks page by page from the page holding addr: with 4 KiB pages, addr 0x1ff0 and bytes 0x20
    // cover pages 0x1000 and 0x2000.
    for (unsigned long a = addr & PAGE_MASK; a < addr + bytes; a += PAGE_SIZE) {
      // A non-present page ends the walk with -EFAULT after the lock is dropped; pages before it
      // have already been flushed.
      if (!(pte_val(*user_pte(mm, a)) & PTE_PRESENT)) {
        if (vmh.mmap_read_unlock) vmh.mmap_read_unlock(mm);
        return -EFAULT;
      }
      r4k_blast_dcache_page(a);
    }
    if (vmh.mmap_read_unlock) vmh.mmap_read_unlock(mm);
  }
  // Bit 31 adds the prefetch-buffer invalidate after a data flush, or alone when neither bit 0 nor
  // bit 1 is set.
  if (cache & 0x80000000U) zzr_inv_prefetch(0, 0);
  cache_sync();
  return 0;
}

extern "C" long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  // A zero length succeeds without any work.
  if (bytes == 0) return 0;
  const unsigned long limit = current_thread_info()->access_limit;
  // Fails when the start, the length or the end has any bit of access_limit set.
  if ((addr | bytes | (addr + bytes)) & limit) return -EFAULT;
  return zzr_cacheflush(addr, bytes, cache);
}

void zzr_get_cache_info(zzr_cache_info *info) {
  // Fixed values; nothing is read from the hardware.
  info->max_writeback = 64;
  info->max_writethrough = 256;
  info->prefetch_enabled = 1;
}

}  // namespace varnu
