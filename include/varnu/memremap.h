// Memory remapping: a kernel address for a physical range that is to be
// treated as ordinary memory rather than as device registers.  RAM keeps
// its direct mapping; anything else gets a mapping with the requested
// cache policy.
#pragma once

#include <varnu/ioport.h>
#include <varnu/types.h>

namespace varnu {

struct device;

// Cache policies (at least one is required).  Write-through and
// write-combining are both mapped uncached on this processor.
enum : unsigned long {
  MEMREMAP_WB = 1 << 0,  // write-back: cacheable
  MEMREMAP_WT = 1 << 1,  // write-through
  MEMREMAP_WC = 1 << 2,  // write-combining
};

// A kernel virtual address for [offset, offset + size), or NULL.
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);

// As memremap, unmapped when the device's driver detaches; an error
// pointer (-ENOMEM, -ENXIO) on failure.
void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(device *dev, void *addr);

}  // namespace varnu
