// The DMA mapping back end: cache maintenance around every transfer (by
// direction: write back what goes to the device, discard what comes from
// it), uncached second mappings for coherent buffers, and the chip's
// prefetch-buffer hooks.
#include <mips/cacheflush.h>
#include <mips/dma-mapping.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/scatterlist.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The cache maintenance a direction asks for, on a cached kernel address.
void dma_sync_virt(unsigned long addr, size_t size, dma_data_direction dir) {
  // Any other direction, DMA_NONE included, stops with BUG.
  switch (dir) {
    case DMA_TO_DEVICE:
      _dma_cache_wback(addr, size);
      break;
    case DMA_FROM_DEVICE:
      _dma_cache_inv(addr, size);
      break;
    case DMA_BIDIRECTIONAL:
      _dma_cache_wback_inv(addr, size);
      break;
    default:
      BUG();
  }
}

// Valid only for pages that have a kernel address from page_address.
unsigned long page_kaddr(page *p, unsigned long offset) {
  return reinterpret_cast<unsigned long>(page_address(p)) + offset;
}

// The smallest order whose block holds size bytes.
unsigned int coherent_order(size_t size) {
  unsigned int order = 0;
  while ((static_cast<size_t>(PAGE_SIZE) << order) < size) order++;
  return order;
}

}  // namespace

void *mips_dma_alloc_coherent(device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs) {
  // Clears the three lowest bits of gfp and adds __GFP_NORETRY, so a failed allocation returns at
  // once as nullptr.
  gfp = (gfp & ~static_cast<gfp_t>(0x7)) | __GFP_NORETRY;
  const unsigned int order = coherent_order(size);
  // A non-consistent buffer is handed back at its cached address, with no second mapping.
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr) return nullptr;
    memset(reinterpret_cast<void *>(addr), 0, size);
    *dma_handle = static_cast<dma_addr_t>(__pa(reinterpret_cast<void *>(addr)));
    return reinterpret_cast<void *>(addr);
  }
  page *pg = alloc_pages(gfp, order);
  if (!pg) return nullptr;
  void *cac = page_address(pg);
  memset(cac, 0, size);
  *dma_handle = static_cast<dma_addr_t>(__pa(cac));
  // Writes back and discards the cached lines of the zeroed buffer, so the uncached mapping sees
  // the zeros and no dirty line can later overwrite device data.
  _dma_cache_wback_inv(reinterpret_cast<unsigned long>(cac), size);
  void *uncac = cac;
  const size_t mapped = (size + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
  if (zzr_map_coherent(*dma_handle, cac, mapped, &uncac, gfp) == 0) return uncac;
  // The pages are freed again if the window has no room.
  __free_pages(pg, order);
  return nullptr;
}

void mips_dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs) {
  // Runs the prefetch-buffer hook before anything is freed, as for a bidirectional transfer.
  plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
  const unsigned int order = coherent_order(size);
  if (attrs & DMA_ATTR_NON_CONSISTENT) {
    free_pages(reinterpret_cast<unsigned long>(vaddr), order);
    return;
  }
  void *cac = zzr_unmap_coherent(vaddr);
  // An address that was never a coherent buffer is reported by the unmap
  // and nothing is freed.
  if (cac) __free_pages(virt_to_page(cac), order);
}

dma_addr_t mips_dma_map_page(device *, page *p, unsigned long offset, size_t size, dma_data_direction dir,
                             unsigned long attrs) {
  // Cache maintenance comes before the device sees the buffer, unless the caller skips it.
  if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC)) dma_sync_virt(page_kaddr(p, offset), size, dir);
  // The bus address is the physical address.
  return static_cast<dma_addr_t>(page_to_phys(p) + offset);
}

void mips_dma_unmap_page(device *dev, dma_addr_t dma_addr, size_t size, dma_data_direction dir, unsigned long) {
  plat_unmap_dma_mem(dev, dma_addr, size, dir);
}

int mips_dma_map_sg(device *, scatterlist *sglist, int nents, dma_data_direction dir, unsigned long attrs) {
  scatterlist *sg = sglist;
  for (int i = 0; i < nents; i++, sg++) {
    page *p = sg_page(sg);
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC)) dma_sync_virt(page_kaddr(p, sg->offset), sg->length, dir);
    sg->dma_address = static_cast<dma_addr_t>(page_to_phys(p) + sg->offset);
  }
  return nents;
}

void mips_dma_unmap_sg(device *dev, scatterlist *sglist, int nents, dma_data_direction dir, unsigned long attrs) {
  scatterlist *sg = sglist;
  for (int i = 0; i < nents; i++, sg++) {
    // Only a transfer that the device may have written into needs its cached lines discarded again
    // after the transfer.
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC) && dir != DMA_TO_DEVICE)
      dma_sync_virt(page_kaddr(sg_page(sg), sg->offset), sg->length, dir);
    plat_unmap_dma_mem(dev, sg->dma_address, sg->length, dir);
  }
}

// Does nothing until zzr_setup_dma_ops puts the prefetch hook in this slot.
void mips_dma_sync_single_for_cpu(device *, dma_addr_t, size_t, dma_data_direction) {}

void mips_dma_sync_single_for_device(device *, dma_addr_t dma_handle, size_t size, dma_data_direction dir) {
  page *p = pfn_to_page(dma_handle >> PAGE_SHIFT);
  // The handle splits into a frame and an offset; with 4 KiB pages, 0x01234567 gives frame 0x1234
  // and offset 0x567.
  dma_sync_virt(page_kaddr(p, dma_handle & (PAGE_SIZE - 1)), size, dir);
}

void mips_dma_sync_sg_for_cpu(device *, scatterlist *, int, dma_data_direction) {}

void mips_dma_sync_sg_for_device(device *, scatterlist *sglist, int nents, dma_data_direction dir) {
  scatterlist *sg = sglist;
  for (int i = 0; i < nents; i++, sg++) dma_sync_virt(page_kaddr(sg_page(sg), sg->offset), sg->length, dir);
}

// Mappings are never reported as failed.
int mips_dma_mapping_error(device *, dma_addr_t) { return 0; }

// A mask must cover at least 24 bits: 0xffffff is accepted, 0x7fffff is not.
int mips_dma_supported(device *, u64 mask) { return mask >= 0xffffffULL ? 1 : 0; }

void dma_cache_sync(device *, void *vaddr, size_t size, dma_data_direction dir) {
  BUG_ON(dir == DMA_NONE);
  dma_sync_virt(reinterpret_cast<unsigned long>(vaddr), size, dir);
}

dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .empty_slot_2 = nullptr,
    .empty_slot_3 = nullptr,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .empty_slot_8 = nullptr,
    .empty_slot_9 = nullptr,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
    .empty_slot_16 = nullptr,
    .empty_slot_17 = nullptr,
};

// Reached through a pointer so that zzr_setup_dma_ops can patch slots of the default table.
dma_map_ops *mips_dma_map_ops = &mips_default_dma_map_ops;

int __init mips_dma_init() { return 0; }
fs_initcall(mips_dma_init);

// ---- The chip's prefetch buffer --------------------------------------------------------

void zzr_dma_sync_single_for_cpu(device *, dma_addr_t, size_t, dma_data_direction dir) {
  // Anything the device may have written invalidates the chip's prefetch buffer.
  if (dir != DMA_TO_DEVICE) zzr_inv_prefetch(0, 0);
}

void zzr_dma_sync_sg_for_cpu(device *, scatterlist *, int, dma_data_direction dir) {
  if (dir != DMA_TO_DEVICE) zzr_inv_prefetch(0, 0);
}

void plat_unmap_dma_mem(device *, dma_addr_t, size_t, dma_data_direction dir) {
  if (dir != DMA_TO_DEVICE) zzr_inv_prefetch(0, 0);
}

// Replaces both for-cpu sync slots of the default table with the prefetch-buffer hooks.
int __init zzr_setup_dma_ops() {
  mips_dma_map_ops->sync_single_for_cpu = zzr_dma_sync_single_for_cpu;
  mips_dma_map_ops->sync_sg_for_cpu = zzr_dma_sync_sg_for_cpu;
  return 0;
}
core_initcall(zzr_setup_dma_ops);

}  // namespace varnu
