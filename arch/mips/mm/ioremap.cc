// Which physical ranges the board reaches through its fixed kernel window
// (no page tables), which need uncached user mappings, and which frames
// are RAM.
#include <mips/bootinfo.h>
#include <mips/page.h>
#include <mips/zzr_mappings.h>
#include <varnu/mm.h>

namespace varnu {

namespace {

constexpr unsigned long REG_START = 0x10000000UL, REG_END = 0x20000000UL;
constexpr unsigned long WINDOW_END = 0x40000000UL;  // the linear window covers physical 0-1 GiB
constexpr unsigned long FIXED_WINDOW = 0x80000000UL;

}  // namespace

unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags) {
  const unsigned long p = phys, end = p + size;
  if (size == 0 || end < p) return 0;  // empty or wrapping past 4 GiB
  if (p > WINDOW_END) return 0;
  if (p >= REG_START && end <= REG_END) {
    if (flags == _CACHE_UNCACHED || flags == _CACHE_CACHABLE_NONCOHERENT) return p + FIXED_WINDOW;
    return 0;
  }
  if (end <= WINDOW_END && flags == _CACHE_CACHABLE_NONCOHERENT) return p + FIXED_WINDOW;
  return 0;
}

bool plat_iounmap(const volatile void *addr) {
  const unsigned long a = reinterpret_cast<unsigned long>(addr);
  return a >= 0x80000000UL && a <= 0xbfffffffUL;
}

bool __uncached_access(file *, unsigned long addr, unsigned int file_flags) {
  if (file_flags & 0x4010) return true;  // opened for synchronous writes
  return (addr >= REG_START && addr < REG_END) || addr >= 0xa0000000UL;
}

int page_is_ram(unsigned long pfn) {
  for (int i = 0; i < boot_mem_map.entry_count; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM) continue;
    const unsigned long first = (static_cast<unsigned long>(e.addr) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const unsigned long last = (static_cast<unsigned long>(e.addr) + e.size) >> PAGE_SHIFT;  // exclusive
    if (pfn >= first && pfn < last) return 1;
  }
  return 0;
}

// Directly mapped memory with page descriptors: the 256 MiB section of the
// address's physical address has a memory map.  Any address may be asked
// about; one outside the kernel window lands in a section without one.
bool __virt_addr_valid(const volatile void *kaddr) {
  return pfn_valid(virt_to_pfn(const_cast<const void *>(kaddr)));
}

}  // namespace varnu
