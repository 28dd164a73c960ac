// Host port: the cache operations the kernel executed (mips/r4kcache.h).
#pragma once

#include <vector>

#include <varnu/types.h>

namespace varnu::host {

struct cache_op_record {
  unsigned op;
  unsigned long addr;
  bool user;  // the faulting-line-skipping form
};
// Every cache operation since the last clear, in order.
const std::vector<cache_op_record> &cache_ops();
unsigned long cache_op_count(unsigned op);
unsigned long cache_syncs();
void cache_ops_clear();

}  // namespace varnu::host
