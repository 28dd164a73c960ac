// CPU-mask and node-mask helpers.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>

namespace varnu {

namespace {

// The first CPU of the mask above n, nr_cpu_ids when none.
int cpumask_next(int n, const cpumask *mask) {
  return static_cast<int>(find_next_bit(mask->bits, nr_cpu_ids, static_cast<unsigned long>(n + 1)));
}

}  // namespace

int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p) {
  while ((n = cpumask_next(n, src1p)) < static_cast<int>(nr_cpu_ids))
    if (cpumask_test_cpu(n, src2p)) break;
  return n;
}

int cpumask_any_but(const cpumask *mask, unsigned int cpu) {
  int i;
  for (i = cpumask_next(-1, mask); i < static_cast<int>(nr_cpu_ids); i = cpumask_next(i, mask))
    if (static_cast<unsigned int>(i) != cpu) break;
  return i;
}

// With one memory node the node makes no difference.
unsigned int cpumask_local_spread(unsigned int i, int node) {
  unsigned int online = 0;
  for (int cpu = cpumask_next(-1, cpu_online_mask); cpu < static_cast<int>(nr_cpu_ids);
       cpu = cpumask_next(cpu, cpu_online_mask))
    ++online;
  BUG_ON(online == 0);
  i %= online;
  for (int cpu = cpumask_next(-1, cpu_online_mask); cpu < static_cast<int>(nr_cpu_ids);
       cpu = cpumask_next(cpu, cpu_online_mask))
    if (i-- == 0) return cpu;
  BUG();
}

int __next_node_in(int node, const nodemask_t *srcp) {
  for (int n = node + 1; n < MAX_NUMNODES; ++n)
    if ((srcp->bits[0] >> n) & 1) return n;
  for (int n = 0; n < MAX_NUMNODES; ++n)  // wrap round
    if ((srcp->bits[0] >> n) & 1) return n;
  return MAX_NUMNODES;
}

}  // namespace varnu
