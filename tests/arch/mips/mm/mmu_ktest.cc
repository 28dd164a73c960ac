// The MMU port on the processor: exception-table fix-ups of faulting user
// pointers, the TLB refill of a test mapping, a protection fault served
// through the page-fault handler and the memory manager (a real area and
// its copy-on-write fault), wired entries across flushes, vmalloc, ioremap, the
// colour windows and the coherent DMA window.
#include "arch/mips/mm/user_window.h"
#include "host/ktest.h"
#include "ktest/testdev.h"

#include <mips/cacheflush.h>
#include <mips/cpu-features.h>
#include <mips/mmap.h>
#include <mips/tlb_hw.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <mips/bootinfo.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/rmap.h>
#include <varnu/page_placeholder.h>
#include <varnu/mm_fault.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace {

using namespace varnu;

unsigned long pte_index(unsigned long va) { return (va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

KTEST(MmuFault, FaultingUserPointerResumesAtItsFixup) {
  const unsigned long old_pgd = user_window::open();
  u32 v = 0x5a5a5a5a;
  const int r = get_user(v, reinterpret_cast<const u32 __user *>(user_window::kHole));
  KTEST_EXPECT_EQ(r, -EFAULT);
  KTEST_EXPECT_EQ(v, 0u);  // a failed read gives 0
  KTEST_EXPECT_EQ(user_window::recorded_fault_address(), user_window::kHole);
  KTEST_EXPECT_EQ(put_user(1u, reinterpret_cast<u32 __user *>(user_window::kFar + 8)), -EFAULT);
  KTEST_EXPECT_EQ(user_window::recorded_fault_address(), user_window::kFar + 8);
  // The mapped page next to it works.
  KTEST_EXPECT_EQ(put_user(0xfeedu, reinterpret_cast<u32 __user *>(user_window::kUser)), 0);
  KTEST_EXPECT_EQ(*reinterpret_cast<u32 *>(user_window::backing), 0xfeedu);
  user_window::close(old_pgd);
}

KTEST(MmuTlb, RefillLoadsTheEntryLoPair) {
  const unsigned long old_pgd = user_window::open();
  // Give the odd page a mapping too, with another cache attribute.
  alignas(4096) static u8 odd[4096];
  user_window::test_ptes[pte_index(user_window::kHole)] =
      __pte(user_window::phys(odd) | PTE_PRESENT | PTE_ACCESSED | PTE_VALID | (2UL << PTE_CACHE_SHIFT));
  u32 v;
  *reinterpret_cast<u32 *>(user_window::backing) = 0x600d;
  KTEST_EXPECT_EQ(get_user(v, reinterpret_cast<const u32 __user *>(user_window::kUser)), 0);
  KTEST_EXPECT_EQ(v, 0x600du);
  unsigned long lo0 = 0, lo1 = 0;
  KTEST_EXPECT_GE(user_window::probe(user_window::kUser, &lo0, &lo1), 0);
  const bool rixi = cpu_has_rixi();
  KTEST_EXPECT_EQ(lo0, pte_to_entrylo(pte_val(user_window::test_ptes[pte_index(user_window::kUser)]), rixi));
  KTEST_EXPECT_EQ(lo1, pte_to_entrylo(pte_val(user_window::test_ptes[pte_index(user_window::kHole)]), rixi));
  KTEST_EXPECT_EQ(lo1 & 0x3ffffc0UL, (user_window::phys(odd) >> 12) << 6);
  KTEST_EXPECT_EQ((lo1 >> 3) & 7, 2u);
  user_window::close(old_pgd);
}

// A protection fault through the page-fault handler and the memory
// manager: a private writable area over the window whose read-only entry
// maps `backing` (as a file page is mapped before its first write); the
// write copies the page and maps the copy writable.
KTEST(MmuFault, ProtectionFaultReachesThePageFaultHandler) {
  alignas(8) static unsigned char task_buf[TASK_FIXUP_FAULT_ADDRESS + 16];
  static mm_struct mm;
  static vm_area_struct area;
  task_struct *saved = current_thread_info()->task;
  for (auto &b : task_buf) b = 0;
  current_thread_info()->task = reinterpret_cast<task_struct *>(task_buf);
  current_thread_info()->task->mm = &mm;
  const unsigned long old_pgd = user_window::open();
  mm.pgd = user_window::test_pgd;
  init_rwsem(&mm.mmap_sem);
  spin_lock_init(&mm.page_table_lock);
  area = vm_area_struct{};
  area.start = user_window::kUser;
  area.end = user_window::kUser + 0x2000;
  area.owner_mm = &mm;
  area.vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
  area.page_prot = protection_map[VM_READ | VM_WRITE];
  area.file_pgoff = area.start >> PAGE_SHIFT;
  list_init(&area.anon_vma_chain);
  KTEST_EXPECT_EQ(insert_vm_struct(&mm, &area), 0);

  // Read-only, with the page counted as mapped once.
  pte_t &p = user_window::test_ptes[pte_index(user_window::kUser)];
  const pte_t original = p;
  p = __pte(pte_val(p) & ~(PTE_WRITE | PTE_MODIFIED | PTE_DIRTY));
  user_window::drop(user_window::kUser);
  page *bp = virt_to_page(user_window::backing);
  get_page(bp);
  atomic_inc(&bp->_mapcount);
  reinterpret_cast<u32 *>(user_window::backing)[1] = 0x5eed;

  u32 v = 1;
  KTEST_EXPECT_EQ(get_user(v, reinterpret_cast<const u32 __user *>(user_window::kUser + 4)), 0);
  KTEST_EXPECT_EQ(v, 0x5eedu);
  KTEST_EXPECT_EQ(put_user(0xc0ffeeu, reinterpret_cast<u32 __user *>(user_window::kUser + 4)), 0);
  KTEST_EXPECT_EQ(get_user(v, reinterpret_cast<const u32 __user *>(user_window::kUser + 4)), 0);
  KTEST_EXPECT_EQ(v, 0xc0ffeeu);
  KTEST_EXPECT_EQ(reinterpret_cast<u32 *>(user_window::backing)[1], 0x5eedu);  // copied, not written
  const unsigned long copy_pfn = pte_val(p) >> PTE_PFN_SHIFT;
  KTEST_EXPECT_NE(copy_pfn, page_to_pfn(bp));
  KTEST_EXPECT_EQ(pte_val(p) & PTE_WRITE, static_cast<unsigned long>(PTE_WRITE));
  KTEST_EXPECT_EQ(atomic_read(&bp->_mapcount), -1);
  KTEST_EXPECT_EQ(atomic_read(&mm.rss_stat[MM_ANONPAGES]), 1);

  // A read-only area: the write is refused and the access comes up short.
  p = __pte(pte_val(p) & ~(PTE_WRITE | PTE_MODIFIED | PTE_DIRTY));
  user_window::drop(user_window::kUser);
  area.vm_flags = VM_READ;
  KTEST_EXPECT_EQ(put_user(1u, reinterpret_cast<u32 __user *>(user_window::kUser + 8)), -EFAULT);
  KTEST_EXPECT_EQ(user_window::recorded_fault_address(), user_window::kUser + 8);

  // Undo: the copy goes back to the allocator, the window maps backing.
  page *copy = pfn_to_page(copy_pfn);
  page_remove_rmap(copy, false);
  put_page(copy);
  put_page(bp);
  unlink_anon_vmas(&area);
  p = original;
  user_window::drop(user_window::kUser);
  user_window::close(old_pgd);
  current_thread_info()->task = saved;
}

KTEST(MmuTlb, FlushesKeepTheWiredUpperMemoryEntry) {
  const unsigned long wired = read_c0_wired();
  KTEST_EXPECT_GE(wired, 1u);
  local_flush_tlb_all();
  local_flush_tlb_kernel_range(0xc0000000, 0xc0001000);
  local_flush_tlb_one(0xc0000000);
  unsigned long lo0 = 0, lo1 = 0;
  const unsigned long old_hi = read_c0_entryhi();
  const unsigned long old_mask = read_c0_pagemask();
  write_c0_entryhi(0xc0000000);
  tlbw_use_hazard();
  tlb_probe();
  tlb_probe_hazard();
  const long idx = static_cast<long>(read_c0_index());
  if (idx >= 0) {
    tlb_read();
    tlb_read_hazard();
    lo0 = read_c0_entrylo0();
    lo1 = read_c0_entrylo1();
  }
  const unsigned long mask = read_c0_pagemask();
  write_c0_entryhi(old_hi);
  write_c0_pagemask(old_mask);
  tlbw_use_hazard();
  KTEST_EXPECT_GE(idx, 0);
  KTEST_EXPECT_LT(static_cast<unsigned long>(idx), wired);
  KTEST_EXPECT_EQ(lo0, 0x0100001fUL);
  KTEST_EXPECT_EQ(lo1, 0x1UL);
  KTEST_EXPECT_EQ(mask, 0x1fffe000UL);
  KTEST_EXPECT_EQ(read_c0_pagemask(), 0UL);
  KTEST_EXPECT_EQ(read_c0_wired(), wired);
}

KTEST(MmuMappings, VmallocMemoryIsUsable) {
  const unsigned long size = 5 * PAGE_SIZE + 123;
  u32 *p = static_cast<u32 *>(vmalloc(size));
  KTEST_EXPECT_TRUE(p != nullptr);
  if (!p) return;
  KTEST_EXPECT_GE(reinterpret_cast<unsigned long>(p), 0xe0000000UL);
  const unsigned long words = size / 4;
  for (unsigned long i = 0; i < words; i++) p[i] = static_cast<u32>(i * 2654435761u);
  unsigned long bad = 0;
  for (unsigned long i = 0; i < words; i++) bad += p[i] != static_cast<u32>(i * 2654435761u);
  KTEST_EXPECT_EQ(bad, 0u);
  // Each page is the page its entry names.
  for (unsigned long pg = 0; pg < 5; pg++) {
    page *d = vmalloc_to_page(reinterpret_cast<char *>(p) + pg * PAGE_SIZE);
    KTEST_EXPECT_TRUE(d != nullptr);
    if (d) KTEST_EXPECT_EQ(*static_cast<u32 *>(page_address(d)), p[pg * PAGE_SIZE / 4]);
  }
  vfree(p);
}

KTEST(MmuMappings, IoremapWindowsAndPageTables) {
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(ioremap(0x10400000, 4096)), 0x90400000UL);
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(ioremap_cachable(0x10400000, 4096)), 0x90400000UL);
  // Another attribute goes through page tables: the chip id reads the same.
  volatile u32 *id = static_cast<volatile u32 *>(ioremap_prot(0x10404000, 4, 0x200));
  KTEST_EXPECT_TRUE(id != nullptr);
  if (!id) return;
  KTEST_EXPECT_GE(reinterpret_cast<unsigned long>(id), 0xe0000000UL);
  KTEST_EXPECT_EQ(*id, *reinterpret_cast<volatile u32 *>(0x90404000UL));
  iounmap(id);
  iounmap(reinterpret_cast<void *>(0x90400000UL));  // the fixed window: nothing to undo
}

KTEST(MmuMappings, ColourWindowMapsThePage) {
  unsigned long k = __get_free_page(GFP_KERNEL);
  KTEST_EXPECT_TRUE(k != 0);
  if (!k) return;
  const unsigned long wired = read_c0_wired();
  page *pg = virt_to_page(reinterpret_cast<void *>(k));
  u32 *w = static_cast<u32 *>(kmap_coherent(pg, 0x9000));
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(w), 0xff1f1000UL);  // colour 1
  KTEST_EXPECT_EQ(read_c0_wired(), wired + 1);
  KTEST_EXPECT_TRUE(pagefault_disabled());
  w[3] = 0x12345678;
  kunmap_coherent();
  KTEST_EXPECT_EQ(read_c0_wired(), wired);
  KTEST_EXPECT_FALSE(pagefault_disabled());
  KTEST_EXPECT_EQ(reinterpret_cast<u32 *>(k)[3], 0x12345678u);
  free_page(k);
}

KTEST(MmuMappings, CoherentWindowFirstFit) {
  KTEST_EXPECT_EQ(consistent_init(), 0);
  unsigned long a = __get_free_pages(GFP_KERNEL, 1), b = __get_free_page(GFP_KERNEL);
  KTEST_EXPECT_TRUE(a && b);
  if (!a || !b) return;
  void *ua = nullptr, *ub = nullptr, *uc = nullptr;
  KTEST_EXPECT_EQ(zzr_map_coherent(0, reinterpret_cast<void *>(a), 2 * PAGE_SIZE, &ua, GFP_KERNEL), 0);
  KTEST_EXPECT_EQ(zzr_map_coherent(0, reinterpret_cast<void *>(b), PAGE_SIZE, &ub, GFP_KERNEL), 0);
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(ub), reinterpret_cast<unsigned long>(ua) + 2 * PAGE_SIZE);
  static_cast<volatile u32 *>(ua)[5] = 0xabcd;
  KTEST_EXPECT_EQ(reinterpret_cast<volatile u32 *>(a)[5], 0xabcdu);
  // Too big for the window.
  KTEST_EXPECT_EQ(zzr_map_coherent(0, reinterpret_cast<void *>(a), 5UL << 20, &uc, GFP_KERNEL), -EINVAL);
  // A freed region is reused first fit.
  KTEST_EXPECT_EQ(zzr_unmap_coherent(ua), reinterpret_cast<void *>(a));
  KTEST_EXPECT_EQ(zzr_map_coherent(0, reinterpret_cast<void *>(a), PAGE_SIZE, &uc, GFP_KERNEL), 0);
  KTEST_EXPECT_EQ(uc, ua);
  KTEST_EXPECT_EQ(zzr_unmap_coherent(uc), reinterpret_cast<void *>(a));
  KTEST_EXPECT_EQ(zzr_unmap_coherent(ub), reinterpret_cast<void *>(b));
  KTEST_EXPECT_TRUE(zzr_unmap_coherent(ub) == nullptr);  // "invalid VA"
  free_pages(a, 1);
  free_page(b);
}

}  // namespace

namespace {

using namespace varnu;

// Memory above 1 GiB of physical addresses is reached through the wired
// entry at 0xC0000000; the boot has put its own data there on such boards.
KTEST(MmuMappings, UpperMemoryThroughTheWiredEntry) {
  bool upper = false;
  for (int i = 0; i < boot_mem_map.entry_count; i++)
    if (boot_mem_map.map[i].type == BOOT_MEM_RAM &&
        boot_mem_map.map[i].addr + boot_mem_map.map[i].size > 0x40000000u)
      upper = true;
  if (!upper) return;
  // Find a free page up there and use it.
  unsigned long pages[64];
  int n = 0;
  unsigned long found = 0;
  while (n < 64 && !found) {
    const unsigned long k = __get_free_page(GFP_KERNEL);
    if (!k) break;
    pages[n++] = k;
    if (k >= 0xc0000000UL) found = k;
  }
  const volatile u32 *top = reinterpret_cast<const volatile u32 *>(0xcffff000UL);
  (void)*top;  // readable
  if (found) {
    volatile u32 *w = reinterpret_cast<volatile u32 *>(found);
    for (unsigned i = 0; i < 1024; i++) w[i] = 0x5eed0000u + i;
    unsigned bad = 0;
    for (unsigned i = 0; i < 1024; i++) bad += w[i] != 0x5eed0000u + i;
    KTEST_EXPECT_EQ(bad, 0u);
  }
  while (n) free_page(pages[--n]);
}

}  // namespace

namespace {

using namespace varnu;

KTEST(MmuPin, FastPinStopsAtTheFirstMissingPage) {
  alignas(8) static unsigned char task_buf[TASK_FIXUP_FAULT_ADDRESS + 16];
  static mm_struct mm;
  alignas(4096) static u8 second[4096];
  task_struct *saved = current_thread_info()->task;
  for (auto &b : task_buf) b = 0;
  current_thread_info()->task = reinterpret_cast<task_struct *>(task_buf);
  current_thread_info()->task->mm = &mm;
  const unsigned long old_pgd = user_window::open();
  mm.pgd = user_window::test_pgd;
  // Two present pages (the second read-only), the third absent.
  user_window::test_ptes[pte_index(user_window::kHole)] =
      __pte(user_window::phys(second) | PTE_PRESENT | PTE_ACCESSED | PTE_VALID | (3UL << PTE_CACHE_SHIFT));
  page *pages[3] = {};
  KTEST_EXPECT_EQ(__get_user_pages_fast(user_window::kUser + 0x10, 3, 0, pages), 2);
  KTEST_EXPECT_TRUE(pages[0] == virt_to_page(user_window::backing));
  KTEST_EXPECT_TRUE(pages[1] == virt_to_page(second));
  KTEST_EXPECT_TRUE(PageReferenced(pages[1]));
  atomic_dec(&pages[0]->_refcount);
  atomic_dec(&pages[1]->_refcount);
  KTEST_EXPECT_EQ(__get_user_pages_fast(user_window::kUser, 3, 1, pages), 1);  // the second is not writable
  atomic_dec(&pages[0]->_refcount);
  KTEST_EXPECT_EQ(__get_user_pages_fast(0x80000000UL - 4096, 2, 0, pages), 0);  // beyond the limit
  user_window::close(old_pgd);
  current_thread_info()->task = saved;
}

}  // namespace

namespace {

// A kernel read in the vmalloc area where nothing is mapped: the report
// and an oops (judged on the console by its scenario).
KTEST_F(VmallocDeath, AreaWithoutMapping, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  (void)*reinterpret_cast<volatile varnu::u32 *>(0xfe000010UL);
}

}  // namespace

namespace {

using namespace varnu;

// Directly mapped memory with page descriptors, on each board: RAM through
// the kernel window (physical 0-256 MiB, 512 MiB boards add 0x20000000 up,
// 1 GiB boards up to 0x4FFFFFFF, the part above 1 GiB through the wired
// entry at 0xC0000000), against register space, the vmalloc window, the
// colour and DMA windows and user addresses, whose physical addresses fall
// in sections without a memory map.
struct virt_case {
  const char *what;
  unsigned long addr;
  bool want256, want512, want1024;
};
constexpr virt_case virt_cases[] = {
    {"first RAM page", 0x80000000UL, true, true, true},
    {"last byte of the first 256 MiB", 0x8fffffffUL, true, true, true},
    {"register space", 0x90000000UL, false, false, false},
    {"register space, last byte", 0x9fffffffUL, false, false, false},
    {"RAM beyond 256 MiB", 0xa0000000UL, false, true, true},
    {"RAM beyond 512 MiB", 0xb0000000UL, false, false, true},
    {"upper memory through the wired entry", 0xc0000000UL, false, false, true},
    {"upper memory, last byte", 0xcfffffffUL, false, false, true},
    {"odd half of the wired entry", 0xd0000000UL, false, false, false},
    {"vmalloc window", 0xe0000000UL, false, false, false},
    {"colour window", 0xff1f1000UL, false, false, false},
    {"coherent DMA window", 0xff400000UL, false, false, false},
    {"user address", 0x00400000UL, false, false, false},
    {"last user byte", 0x7fffffffUL, false, false, false},
};

unsigned board_ram_mib() {
  unsigned long top = 0;
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const unsigned long end = static_cast<unsigned long>(boot_mem_map.map[i].addr + boot_mem_map.map[i].size);
    if (end > top) top = end;
  }
  return top > 0x30000000UL ? 1024 : top > 0x10000000UL ? 512 : 256;
}

KTEST_TABLE(MmuVirtAddr, DirectlyMappedMemory, virt_cases, c) {
  const unsigned mib = board_ram_mib();
  const bool want = mib == 1024 ? c.want1024 : mib == 512 ? c.want512 : c.want256;
  const void *p = reinterpret_cast<const void *>(c.addr);
  if (__virt_addr_valid(p) != want) printk("virt_addr_valid: %s (%lx) on %u MiB\n", c.what, c.addr, mib);
  KTEST_EXPECT_EQ(__virt_addr_valid(p), want);
  KTEST_EXPECT_EQ(virt_addr_valid(p), want);
}

// The kernel's own memory: text, a slab object, a page, and a vmalloc
// area (not directly mapped, though its pages are).
KTEST(MmuVirtAddr, KernelObjects) {
  KTEST_EXPECT_TRUE(virt_addr_valid(reinterpret_cast<const void *>(&virt_cases)));
  void *k = kmalloc(64, GFP_KERNEL);
  KTEST_EXPECT_TRUE(k != nullptr);
  KTEST_EXPECT_TRUE(virt_addr_valid(k));
  kfree(k);
  const unsigned long pg = __get_free_page(GFP_KERNEL);
  KTEST_EXPECT_TRUE(pg != 0);
  KTEST_EXPECT_TRUE(virt_addr_valid(reinterpret_cast<const void *>(pg)));
  free_page(pg);
  void *v = vmalloc(PAGE_SIZE);
  KTEST_EXPECT_TRUE(v != nullptr);
  KTEST_EXPECT_FALSE(virt_addr_valid(v));
  KTEST_EXPECT_TRUE(virt_addr_valid(page_address(vmalloc_to_page(v))));
  vfree(v);
}

}  // namespace
