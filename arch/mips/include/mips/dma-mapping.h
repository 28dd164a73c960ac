// DMA mapping for this platform's devices, none of which is coherent with
// the processor caches: every transfer is bracketed by cache maintenance,
// and long-lived shared buffers are mapped uncached.  Bus addresses equal
// physical addresses.
#pragma once

#include <varnu/dma_map_ops_placeholder.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct page;
struct scatterlist;

// Attribute bits.
constexpr unsigned long DMA_ATTR_NON_CONSISTENT = 0x8;  // the caller maintains the cache itself
constexpr unsigned long DMA_ATTR_SKIP_CPU_SYNC = 0x20;  // no cache maintenance

// The platform's operations table, and the pointer every device's DMA
// API resolves to.
extern dma_map_ops mips_default_dma_map_ops;
extern dma_map_ops *mips_dma_map_ops;

void *mips_dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void mips_dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
dma_addr_t mips_dma_map_page(device *dev, page *p, unsigned long offset, size_t size, dma_data_direction dir,
                             unsigned long attrs);
void mips_dma_unmap_page(device *dev, dma_addr_t dma_addr, size_t size, dma_data_direction dir,
                         unsigned long attrs);
int mips_dma_map_sg(device *dev, scatterlist *sglist, int nents, dma_data_direction dir, unsigned long attrs);
void mips_dma_unmap_sg(device *dev, scatterlist *sglist, int nents, dma_data_direction dir, unsigned long attrs);
void mips_dma_sync_single_for_cpu(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
void mips_dma_sync_single_for_device(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
void mips_dma_sync_sg_for_cpu(device *dev, scatterlist *sglist, int nents, dma_data_direction dir);
void mips_dma_sync_sg_for_device(device *dev, scatterlist *sglist, int nents, dma_data_direction dir);
int mips_dma_mapping_error(device *dev, dma_addr_t dma_addr);
int mips_dma_supported(device *dev, u64 mask);
// For drivers holding non-consistent buffers: the direction's cache
// maintenance on a kernel address.
void dma_cache_sync(device *dev, void *vaddr, size_t size, dma_data_direction dir);
int mips_dma_init();

// The chip's hooks: after a transfer from the device the core's prefetch
// buffer may hold stale lines; these discard it unless the direction is
// to-device.  zzr_setup_dma_ops (an initcall) puts the two sync functions
// into the table's for-CPU slots.
void zzr_dma_sync_single_for_cpu(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
void zzr_dma_sync_sg_for_cpu(device *dev, scatterlist *sglist, int nents, dma_data_direction dir);
void plat_unmap_dma_mem(device *dev, dma_addr_t dma_addr, size_t size, dma_data_direction dir);
int zzr_setup_dma_ops();

}  // namespace varnu
