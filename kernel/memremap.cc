// Memory remapping: the direct mapping for RAM, a new mapping with the
// requested cache policy for anything else, never a second mapping of RAM
// with another policy.
#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/memremap.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/devres.h>
#include <varnu/registry_placeholders.h>

namespace varnu {

// The cache attribute of cacheable page mappings (PTE bits 9-11), set by
// the cache set-up.
extern unsigned long _page_cachable_default;

namespace {

// The kernel's direct mapping: physical + 0x80000000.
constexpr unsigned long DIRECT_MAP_OFFSET = 0x80000000UL;
// Attribute 2: uncached.
constexpr unsigned long CACHE_UNCACHED = 2UL << 9;

// The platform's fixed window first, then a new mapping.
void *ioremap_mode(resource_size_t offset, size_t size, unsigned long cache_attr) {
  void *addr = nullptr;
  if (registry_placeholders.plat_ioremap != nullptr)
    addr = registry_placeholders.plat_ioremap(offset, size, cache_attr);
  if (addr == nullptr && registry_placeholders.ioremap != nullptr)
    addr = registry_placeholders.ioremap(offset, size, cache_attr);
  return addr;
}

void *try_ram_remap(resource_size_t offset) {
  unsigned long pfn = offset >> PAGE_SHIFT;
  if (pfn_valid(pfn)) return reinterpret_cast<void *>(offset + DIRECT_MAP_OFFSET);
  return nullptr;
}

}  // namespace

void *memremap(resource_size_t offset, size_t size, unsigned long flags) {
  int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
  void *addr = nullptr;

  if (flags == 0) return nullptr;

  if (is_ram == REGION_MIXED) {
    static bool warned;
    if (!warned) {
      warned = true;
      WARN_ON(true);
      pr_warn("memremap attempted on mixed range %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
    }
    return nullptr;
  }

  if (flags & MEMREMAP_WB) {
    // RAM already has its cacheable direct mapping.
    if (is_ram == REGION_INTERSECTS) addr = try_ram_remap(offset);
    if (addr == nullptr) addr = ioremap_mode(offset, size, _page_cachable_default);
  }

  // RAM must not get a second mapping with another cache policy.
  if (addr == nullptr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
    static bool warned;
    if (!warned) {
      warned = true;
      WARN_ON(true);
      pr_warn("memremap attempted on ram %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
    }
    return nullptr;
  }

  if (addr == nullptr && (flags & MEMREMAP_WT)) addr = ioremap_mode(offset, size, CACHE_UNCACHED);
  if (addr == nullptr && (flags & MEMREMAP_WC)) addr = ioremap_mode(offset, size, CACHE_UNCACHED);
  return addr;
}

void memunmap(void *addr) {
  // Only the virtual-mapping area holds mappings of our own; the direct
  // mapping and the fixed window need nothing.
  if (registry_placeholders.is_vmalloc_addr == nullptr || !registry_placeholders.is_vmalloc_addr(addr)) return;
  if (registry_placeholders.plat_iounmap != nullptr && registry_placeholders.plat_iounmap(addr)) return;
  if (registry_placeholders.iounmap != nullptr) registry_placeholders.iounmap(addr);
}

namespace {

void devm_memremap_release(device *, void *res) { memunmap(*static_cast<void **>(res)); }

int devm_memremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

}  // namespace

void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags) {
  auto **ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
  if (ptr == nullptr) return ERR_PTR(-ENOMEM);

  void *addr = memremap(offset, size, flags);
  if (addr != nullptr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
    return ERR_PTR(-ENXIO);
  }
  return addr;
}

void devm_memunmap(device *dev, void *addr) {
  WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

}  // namespace varnu
