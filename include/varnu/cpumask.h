// CPU and node masks: bitmaps of NR_CPUS (2) and MAX_NUMNODES (1) bits.
#pragma once

#include <varnu/types.h>

namespace varnu {

#ifndef NR_CPUS
#define NR_CPUS 2  // the two hardware threads (also asm/cpu-info.h, asm/smp.h)
#endif
constexpr int MAX_NUMNODES = 1;

struct cpumask {
  unsigned long bits[1];
};
struct nodemask_t {
  unsigned long bits[1];
};

// The number of possible CPU ids, and the CPUs that are online.
extern unsigned int nr_cpu_ids;
extern cpumask __cpu_online_mask;
#define cpu_online_mask (static_cast<const ::varnu::cpumask *>(&::varnu::__cpu_online_mask))

inline bool cpumask_test_cpu(int cpu, const cpumask *mask) {
  return cpu >= 0 && static_cast<unsigned>(cpu) < NR_CPUS && ((mask->bits[0] >> cpu) & 1);
}

// The first CPU above n (n may be -1) in both masks; >= nr_cpu_ids if none.
int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p);
// The first CPU of mask other than cpu; >= nr_cpu_ids if none.
int cpumask_any_but(const cpumask *mask, unsigned int cpu);
// The online CPU at position i (modulo the online count) in CPU order.
unsigned int cpumask_local_spread(unsigned int i, int node);
// The next node of the mask after node, wrapping round; MAX_NUMNODES if empty.
int __next_node_in(int node, const nodemask_t *srcp);

}  // namespace varnu
