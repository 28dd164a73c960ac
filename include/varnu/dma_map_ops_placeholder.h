// PLACEHOLDER: the operations table of the generic DMA API, in the slot
// order the processor port's DMA back end (mips/dma-mapping.h) fills, until
// the driver model's generic DMA API builds it and replaces this header.  The slots a back end leaves empty
// are kept as unnamed placeholders so that the order stays right.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct device;
struct page;
struct scatterlist;

enum dma_data_direction {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

struct dma_map_ops {
  void *(*alloc)(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
  void (*free)(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
  void (*empty_slot_2)();
  void (*empty_slot_3)();
  dma_addr_t (*map_page)(device *dev, page *p, unsigned long offset, size_t size, dma_data_direction dir,
                         unsigned long attrs);
  void (*unmap_page)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir, unsigned long attrs);
  int (*map_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir, unsigned long attrs);
  void (*unmap_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir, unsigned long attrs);
  void (*empty_slot_8)();
  void (*empty_slot_9)();
  void (*sync_single_for_cpu)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_single_for_device)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_sg_for_cpu)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
  void (*sync_sg_for_device)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
  int (*mapping_error)(device *dev, dma_addr_t dma_addr);
  int (*dma_supported)(device *dev, u64 mask);
  void (*empty_slot_16)();
  void (*empty_slot_17)();
};

}  // namespace varnu
