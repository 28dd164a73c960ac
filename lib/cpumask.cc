// CPU-mask and node-mask helpers.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>

namespace varnu {

int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p) {
  // Returns the first CPU after n in both masks, or at least nr_cpu_ids when there is none.
  while ((n = static_cast<int>(cpumask_next(n, src1p))) < static_cast<int>(nr_cpu_ids))
    if (cpumask_test_cpu(n, src2p)) break;
  return n;
}

int cpumask_any_but(const cpumask *mask, unsigned int cpu) {
  for_each_cpu(i, mask)
    if (static_cast<unsigned int>(i) != cpu) return i;
  return nr_cpu_ids;
}

// With one memory node the node makes no difference.
unsigned int cpumask_local_spread(unsigned int i, int node) {
  unsigned int online = 0;
  for_each_online_cpu(cpu) {
    (void)cpu;
    ++online;
  }
  BUG_ON(online == 0);
  // i wraps over the online count: three online CPUs and i = 4 pick the second one.
  i %= online;
  for_each_online_cpu(cpu)
    if (i-- == 0) return static_cast<unsigned int>(cpu);
  BUG();
}

int __next_node_in(int node, const nodemask_t *srcp) {
  // Searches upward from node + 1, then from 0, so node itself comes last; an empty mask gives
  // MAX_NUMNODES.
  for (int n = node + 1; n < MAX_NUMNODES; ++n)
    if ((srcp->bits[0] >> n) & 1) return n;
  for (int n = 0; n < MAX_NUMNODES; ++n)  // wrap round
    if ((srcp->bits[0] >> n) & 1) return n;
  return MAX_NUMNODES;
}

}  // namespace varnu
