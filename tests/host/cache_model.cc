// Host port: records the kernel's cache operations (there is no cache to
// model on the host; tests check which operations the decisions chose).
#include "host/cache_model.h"

#include "host/test.h"

#include <mips/r4kcache.h>

namespace varnu::host {

namespace {
std::vector<cache_op_record> ops;
unsigned long syncs;
}  // namespace

const std::vector<cache_op_record> &cache_ops() { return ops; }
unsigned long cache_op_count(unsigned op) {
  unsigned long n = 0;
  for (const auto &r : ops) n += r.op == op;
  return n;
}
unsigned long cache_syncs() { return syncs; }
void cache_ops_clear() {
  ops.clear();
  syncs = 0;
}

}  // namespace varnu::host

namespace varnu {

void __host_cache_op(unsigned op, unsigned long addr, bool user) { host::ops.push_back({op, addr, user}); }
void __host_cache_sync() { host::syncs++; }

}  // namespace varnu
