// CPU and node masks: bitmaps of NR_CPUS (2) and MAX_NUMNODES (1) bits.
#pragma once

#include <varnu/types.h>

namespace varnu {

#ifndef NR_CPUS
#define NR_CPUS 2  // the two hardware threads (also mips/cpu-info.h, mips/smp.h)
#endif
constexpr int MAX_NUMNODES = 1;

struct cpumask {
  unsigned long bits[1];
};
struct nodemask_t {
  unsigned long bits[1];
};

// The number of possible CPU ids, and the CPUs that are online, active
// (online and schedulable), possible and present.
extern unsigned int nr_cpu_ids;
extern cpumask __cpu_online_mask;
extern cpumask __cpu_active_mask;
extern cpumask __cpu_possible_mask;
extern cpumask __cpu_present_mask;
#define cpu_online_mask (static_cast<const ::varnu::cpumask *>(&::varnu::__cpu_online_mask))
#define cpu_active_mask (static_cast<const ::varnu::cpumask *>(&::varnu::__cpu_active_mask))
#define cpu_possible_mask (static_cast<const ::varnu::cpumask *>(&::varnu::__cpu_possible_mask))
#define cpu_present_mask (static_cast<const ::varnu::cpumask *>(&::varnu::__cpu_present_mask))

// The bits of the CPUs that exist.
constexpr unsigned long __cpumask_all = (1UL << NR_CPUS) - 1;

inline bool cpumask_test_cpu(int cpu, const cpumask *mask) {
  return cpu >= 0 && static_cast<unsigned>(cpu) < NR_CPUS && ((mask->bits[0] >> cpu) & 1);
}
inline void cpumask_set_cpu(unsigned cpu, cpumask *m) {
  if (cpu < NR_CPUS) m->bits[0] |= 1UL << cpu;
}
inline void cpumask_clear_cpu(unsigned cpu, cpumask *m) {
  if (cpu < NR_CPUS) m->bits[0] &= ~(1UL << cpu);
}
inline void cpumask_clear(cpumask *m) { m->bits[0] = 0; }
inline void cpumask_setall(cpumask *m) { m->bits[0] = __cpumask_all; }
inline void cpumask_copy(cpumask *dst, const cpumask *src) { dst->bits[0] = src->bits[0]; }
inline bool cpumask_empty(const cpumask *m) { return !(m->bits[0] & __cpumask_all); }
inline bool cpumask_equal(const cpumask *a, const cpumask *b) {
  return (a->bits[0] & __cpumask_all) == (b->bits[0] & __cpumask_all);
}
inline bool cpumask_intersects(const cpumask *a, const cpumask *b) {
  return (a->bits[0] & b->bits[0] & __cpumask_all) != 0;
}
// Every CPU of a is in b.
inline bool cpumask_subset(const cpumask *a, const cpumask *b) {
  return (a->bits[0] & ~b->bits[0] & __cpumask_all) == 0;
}
// dst = a AND b; true when the result is not empty.
inline bool cpumask_and(cpumask *dst, const cpumask *a, const cpumask *b) {
  dst->bits[0] = a->bits[0] & b->bits[0] & __cpumask_all;
  return dst->bits[0] != 0;
}
inline void cpumask_or(cpumask *dst, const cpumask *a, const cpumask *b) {
  dst->bits[0] = (a->bits[0] | b->bits[0]) & __cpumask_all;
}
inline unsigned int cpumask_weight(const cpumask *m) {
  unsigned int n = 0;
  for (unsigned long b = m->bits[0] & __cpumask_all; b; b &= b - 1) n++;
  return n;
}
// The first CPU of the mask, or nr_cpu_ids when it is empty.
inline unsigned int cpumask_first(const cpumask *m) {
  unsigned long b = m->bits[0] & __cpumask_all;
  return b ? static_cast<unsigned int>(__builtin_ctzl(b)) : nr_cpu_ids;
}
// The first CPU of the mask above n (n may be -1), or nr_cpu_ids.
inline unsigned int cpumask_next(int n, const cpumask *m) {
  for (int cpu = n + 1; cpu < static_cast<int>(nr_cpu_ids); ++cpu)
    if (cpumask_test_cpu(cpu, m)) return static_cast<unsigned int>(cpu);
  return nr_cpu_ids;
}
// The first CPU in both masks, or nr_cpu_ids.
inline unsigned int cpumask_first_and(const cpumask *a, const cpumask *b) {
  cpumask t;
  cpumask_and(&t, a, b);
  return cpumask_first(&t);
}

inline bool cpu_online(unsigned cpu) { return cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask); }
inline bool cpu_active(unsigned cpu) { return cpumask_test_cpu(static_cast<int>(cpu), cpu_active_mask); }
inline bool cpu_possible(unsigned cpu) { return cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask); }
inline bool cpu_present(unsigned cpu) { return cpumask_test_cpu(static_cast<int>(cpu), cpu_present_mask); }

#define for_each_cpu(cpu, mask)                                       \
  for (int cpu = static_cast<int>(::varnu::cpumask_next(-1, (mask))); \
       cpu < static_cast<int>(::varnu::nr_cpu_ids);                   \
       cpu = static_cast<int>(::varnu::cpumask_next(cpu, (mask))))
#define for_each_possible_cpu(cpu) for_each_cpu(cpu, cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu(cpu, cpu_online_mask)
#define for_each_active_cpu(cpu) for_each_cpu(cpu, cpu_active_mask)
#define for_each_present_cpu(cpu) for_each_cpu(cpu, cpu_present_mask)

// The first CPU above n (n may be -1) in both masks; >= nr_cpu_ids if none.
int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p);
// The first CPU of mask other than cpu; >= nr_cpu_ids if none.
int cpumask_any_but(const cpumask *mask, unsigned int cpu);
// The online CPU at position i (modulo the online count) in CPU order.
unsigned int cpumask_local_spread(unsigned int i, int node);
// The next node of the mask after node, wrapping round; MAX_NUMNODES if empty.
int __next_node_in(int node, const nodemask_t *srcp);

}  // namespace varnu
