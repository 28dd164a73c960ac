// DMA operations for devices that reach memory by physical address and
// need no cache maintenance or address translation.  No device of the
// image uses them; they are offered to modules.
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/page_placeholder.h>
#include <varnu/scatterlist.h>

namespace varnu {

namespace {

// The smallest order with PAGE_SIZE << order at least size; if PAGE_SIZE were 4096, size 5000
// gives order 1, which is 8192 bytes, and size 0 gives order 0.
unsigned int dma_noop_order(size_t size) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < size) order++;
  return order;
}

phys_addr_t dma_noop_virt_to_phys(const void *addr) {
  return page_to_phys(virt_to_page(addr)) + offset_in_page(addr);
}

// The handle is the physical address of the pages; it is left unwritten when the allocation fails.
void *dma_noop_alloc(device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long) {
  void *ret = reinterpret_cast<void *>(__get_free_pages(gfp, dma_noop_order(size)));
  if (ret) *dma_handle = dma_noop_virt_to_phys(ret);
  return ret;
}

// free_pages needs the order used at allocation, so size must match the size given to
// dma_noop_alloc.
void dma_noop_free(device *, size_t size, void *cpu_addr, dma_addr_t, unsigned long) {
  free_pages(reinterpret_cast<unsigned long>(cpu_addr), dma_noop_order(size));
}

dma_addr_t dma_noop_map_page(device *, page *p, unsigned long offset, size_t, dma_data_direction, unsigned long) {
  return page_to_phys(p) + offset;
}

// Each entry's DMA address becomes its physical address, and all nents entries count as mapped.
int dma_noop_map_sg(device *, scatterlist *sgl, int nents, dma_data_direction, unsigned long) {
  scatterlist *sg;
  int i;
  for_each_sg(sgl, sg, nents, i) {
    BUG_ON(!sg_page(sg));
    sg->dma_address = sg_phys(sg);
  }
  return nents;
}

int dma_noop_mapping_error(device *, dma_addr_t) { return 0; }

int dma_noop_supported(device *, u64) { return 1; }

}  // namespace

// Positional initializer: the entries must follow the field order of dma_map_ops, and each nullptr
// slot is an operation left unset.
const dma_map_ops dma_noop_ops = {
    dma_noop_alloc, dma_noop_free,   nullptr, nullptr, dma_noop_map_page,      nullptr,
    dma_noop_map_sg, nullptr,        nullptr, nullptr, nullptr,                nullptr,
    nullptr,        nullptr,         dma_noop_mapping_error, dma_noop_supported, nullptr, nullptr,
};

}  // namespace varnu
