// Reserved media memory: the "bmem" option, the default region, the carving
// of the usable RAM handed to the boot-memory allocator, the extra region on
// the second memory controller, the "bmem.N" resources and the lookups.
#include <mips/bmem.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/vazudav.h>
#include <varnu/bootmem.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/kernel.h>
#include <varnu/mm_struct.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

bmem_region bmem_regions[MAX_BMEM_REGIONS];
unsigned n_bmem_regions;
int bmem_disabled;
int bmem_defaults_set __initdata;

namespace {

constexpr u64 MAX_BMEM_SIZE = 0x40000000;  // 1 GiB
constexpr u64 MAX_BMEM_ADDR = 0x80000000;  // 2 GiB
constexpr u32 DEFAULT_BMEM_START = 0x4000000;  // 64 MiB

// The part of the first controller below 256 MiB, in MiB.
unsigned long lower_memory_mb() { return min(zzr_dram0_size_mb, 256UL); }

// The lowest region lying wholly inside [start, end), or null.
bmem_region *first_region_inside(u64 start, u64 end) {
  bmem_region *best = nullptr;
  for (unsigned i = 0; i < n_bmem_regions; i++) {
    bmem_region &r = bmem_regions[i];
    if (r.addr < start || static_cast<u64>(r.addr) + r.size > end) continue;
    if (!best || r.addr < best->addr) best = &r;
  }
  return best;
}

// The n-th valid region, or null.
const bmem_region *valid_region(int idx) {
  if (idx < 0) return nullptr;
  for (unsigned i = 0; i < n_bmem_regions; i++) {
    if (!bmem_regions[i].valid) continue;
    if (idx-- == 0) return &bmem_regions[i];
  }
  return nullptr;
}

}  // namespace

int __init bmem_setup(char *str) {
  if (!str) return 0;  // "bmem" without a value
  char *rest;
  u64 size = memparse(str, &rest), addr = 0;
  if (*rest == '@') addr = memparse(rest + 1, &rest);

  if (size > MAX_BMEM_SIZE || addr > MAX_BMEM_ADDR) {
    pr_warn("bmem: argument '%s' is out of range, ignoring\n", str);
    return 0;
  }
  if (size == 0) {
    pr_info("bmem: disabling reserved memory\n");
    bmem_disabled = 1;
    return 0;
  }
  if ((size | addr) & (PAGE_SIZE - 1)) {
    pr_warn("bmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
    return 0;
  }
  if (addr == 0) {
    // At the top of lower memory.
    u64 lower = static_cast<u64>(lower_memory_mb()) << 20;
    if (size >= lower) {
      pr_warn("bmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str, zzr_dram0_size_mb);
      return 0;
    }
    addr = lower - size;
  }
  if (n_bmem_regions == MAX_BMEM_REGIONS) {
    pr_warn("bmem: too many regions, ignoring extras\n");
    return 0;
  }
  bmem_regions[n_bmem_regions++] = {static_cast<u32>(addr), static_cast<u32>(size), 0};
  return 0;
}
early_param("bmem", bmem_setup);

void __init zzr_free_bootmem(unsigned long start, unsigned long size) {
  if (!bmem_defaults_set) {
    if (bmem_disabled) {
      n_bmem_regions = 0;
    } else if (n_bmem_regions == 0 && zzr_dram0_size_mb > 64) {
      // From 64 MiB to the end of lower memory.
      bmem_regions[n_bmem_regions++] = {DEFAULT_BMEM_START, static_cast<u32>((lower_memory_mb() - 64) << 20), 0};
    }
    bmem_defaults_set = 1;
  }

  while (size) {
    u64 end = static_cast<u64>(start) + size;
    bmem_region *r = first_region_inside(start, end);
    unsigned long chunk;
    if (r && r->addr == start) {
      chunk = r->size;
      pr_info("bmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20, start >> 20, chunk,
              start);
      r->valid = 1;
    } else {
      chunk = r ? r->addr - start : size;
      printk(KERN_DEBUG "bmem: adding %lu MB VARNU region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20, start >> 20,
             chunk, start);
      free_bootmem(start, chunk);
    }
    start += chunk;
    size -= chunk;
  }
}

// The rest of a split first controller, or the second controller's memory
// the kernel does not use, as one more valid region (outside the memory map,
// so nothing is carved).
int __init zzr_memc1_bmem() {
  if (zzr_dram1_size_mb == 0 || static_cast<unsigned long>(zzr_dram1_varnu_mb) >= zzr_dram1_size_mb ||
      n_bmem_regions >= MAX_BMEM_REGIONS)
    return 0;
  unsigned long start = zzr_dram1_start + (static_cast<unsigned long>(zzr_dram1_varnu_mb) << 20);
  // A split first controller reports its rest as starting at 0x20000000,
  // where the kernel's 768 MiB of upper memory lie; the rest itself follows
  // them, at 0x50000000.  Placing the region at the reported base would hand
  // kernel memory to the decoders.
  constexpr unsigned long UPPER_START = 0x20000000, UPPER_MAX = 768UL << 20;
  if (zzr_dram1_start == UPPER_START) start += UPPER_MAX;
  unsigned long mb = zzr_dram1_size_mb - static_cast<unsigned long>(zzr_dram1_varnu_mb);
  bmem_regions[n_bmem_regions++] = {static_cast<u32>(start), static_cast<u32>(mb << 20), 1};
  pr_info("bmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n", mb, start >> 20, mb << 20, start);
  return 0;
}
core_initcall(zzr_memc1_bmem);

int __init bmem_region_setup() {
  int idx = 0;
  for (unsigned i = 0; i < n_bmem_regions; i++) {
    const bmem_region &r = bmem_regions[i];
    if (!r.valid) continue;
    constexpr size_t NAME_LEN = 16;
    auto *res = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
    auto *name = static_cast<char *>(kzalloc(NAME_LEN, GFP_KERNEL));
    if (!res || !name) {
      kfree(res);
      kfree(name);
      break;
    }
    snprintf(name, NAME_LEN, "bmem.%d", idx++);
    res->name = name;
    res->start = r.addr;
    res->end = r.addr + r.size - 1;
    res->flags = IORESOURCE_MEM;
    if (insert_resource(&iomem_resource, res)) {
      kfree(name);
      kfree(res);
    }
  }
  return 0;
}
arch_initcall(bmem_region_setup);

int bmem_find_region(unsigned long addr, unsigned long size) {
  u64 end = static_cast<u64>(addr) + size;
  const bmem_region *r;
  for (int idx = 0; (r = valid_region(idx)) != nullptr; idx++)
    if (addr >= r->addr && end <= static_cast<u64>(r->addr) + r->size) return idx;
  return -ENOENT;
}

int bmem_region_info(int idx, unsigned long *addr, unsigned long *size) {
  const bmem_region *r = valid_region(idx);
  if (!r) return -ENOENT;
  *addr = r->addr;
  *size = r->size;
  return 0;
}

int bmem_pgd_get_page(const pgd_t *pgd, unsigned long address, page **pagep) {
  address &= PAGE_MASK;
  unsigned long table = pgd_val(pgd[address >> PGDIR_SHIFT]);
  if (table == reinterpret_cast<unsigned long>(invalid_pte_table)) return -EFAULT;
  const pte_t *ptes = reinterpret_cast<const pte_t *>(table);
  unsigned long pte = pte_val(ptes[(address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)]);
  if ((pte & ~PTE_GLOBAL) == 0) return -EFAULT;
  unsigned long frame = pte >> PTE_PFN_SHIFT;
  if (!pfn_valid(frame)) return -EFAULT;  // no page descriptor behind the frame
  if (bmem_find_region(frame << PAGE_SHIFT, PAGE_SIZE) < 0) return -EFAULT;
  if (!pagep) return 0;
  page *p = pfn_to_page(frame);
  get_page(p);  // on the head of a compound page
  *pagep = p;
  return 0;
}

int bmem_get_page(mm_struct *mm, vm_area_struct *, unsigned long address, page **pagep) {
  return bmem_pgd_get_page(mm->pgd, address, pagep);
}

}  // namespace varnu
