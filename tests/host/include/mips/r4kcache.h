// Host port: the cache instruction, counted per operation code and address
// by the port (tests/host/cache_model.cc, host/cache_model.h).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

enum : unsigned {
  Index_Invalidate_I = 0x00,
  Index_Writeback_Inv_D = 0x01,
  Hit_Invalidate_I = 0x10,
  Hit_Invalidate_D = 0x11,
  Hit_Writeback_Inv_D = 0x15,
};

void __host_cache_op(unsigned op, unsigned long addr, bool user);
void __host_cache_sync();

#define cache_op(op, addr) ::varnu::__host_cache_op((op), (unsigned long)(addr), false)
#define protected_cache_op(op, addr) ::varnu::__host_cache_op((op), (unsigned long)(addr), true)

__always_inline void cache_sync() { __host_cache_sync(); }

}  // namespace varnu
