// The deadline CPU heap of a root domain: a max-heap of the CPUs running
// deadline work, by their earliest queued deadline (the top runs the
// latest), and the set of CPUs with no deadline work.  One array is both
// the heap (position i holds a deadline and CPU) and the index (element c
// holds the heap position of CPU c, -1 when absent).
#include <varnu/slab.h>

#include "sched.h"

namespace varnu {

constexpr int IDX_INVALID = -1;

static int parent(int i) { return (i - 1) >> 1; }
static int left_child(int i) { return (i << 1) + 1; }
static int right_child(int i) { return (i << 1) + 2; }

static void heapify_down(cpudl *cp, int idx) {
  cpudl_slot *e = cp->slots;
  if (left_child(idx) >= cp->size) return;
  int orig_cpu = e[idx].cpu;
  u64 orig_dl = e[idx].deadline;
  for (;;) {
    int l = left_child(idx), r = right_child(idx), largest = idx;
    u64 largest_dl = orig_dl;
    if (l < cp->size && dl_time_before(orig_dl, e[l].deadline)) {
      largest = l;
      largest_dl = e[l].deadline;
    }
    if (r < cp->size && dl_time_before(largest_dl, e[r].deadline)) largest = r;
    if (largest == idx) break;
    e[idx].cpu = e[largest].cpu;
    e[idx].deadline = e[largest].deadline;
    e[e[idx].cpu].pos = idx;
    idx = largest;
  }
  e[idx].cpu = orig_cpu;
  e[idx].deadline = orig_dl;
  e[orig_cpu].pos = idx;
}

static void heapify_up(cpudl *cp, int idx) {
  cpudl_slot *e = cp->slots;
  if (!idx) return;
  int orig_cpu = e[idx].cpu;
  u64 orig_dl = e[idx].deadline;
  do {
    int p = parent(idx);
    if (dl_time_before(orig_dl, e[p].deadline)) break;
    e[idx].cpu = e[p].cpu;
    e[idx].deadline = e[p].deadline;
    e[e[idx].cpu].pos = idx;
    idx = p;
  } while (idx != 0);
  e[idx].cpu = orig_cpu;
  e[idx].deadline = orig_dl;
  e[orig_cpu].pos = idx;
}

static void heapify(cpudl *cp, int idx) {
  if (idx > 0 && dl_time_before(cp->slots[parent(idx)].deadline, cp->slots[idx].deadline))
    heapify_up(cp, idx);
  else
    heapify_down(cp, idx);
}

int cpudl_init(cpudl *cp) {
  memset(cp, 0, sizeof *cp);
  spin_lock_init(&cp->lock);
  cp->size = 0;
  cp->slots = static_cast<cpudl_slot *>(__kmalloc(nr_cpu_ids * sizeof(cpudl_slot), GFP_KERNEL | __GFP_ZERO));
  if (!cp->slots) return -ENOMEM;
  cpumask_clear(&cp->no_deadline_cpus);
  for_each_possible_cpu(i) cp->slots[i].pos = IDX_INVALID;
  return 0;
}

void cpudl_cleanup(cpudl *cp) {
  kfree(cp->slots);
  cp->slots = nullptr;
}

void cpudl_set(cpudl *cp, int cpu, u64 dl) {
  WARN_ON(!cpu_present(static_cast<unsigned>(cpu)));
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  int old_idx = cp->slots[cpu].pos;
  if (old_idx == IDX_INVALID) {
    int new_idx = cp->size++;
    cp->slots[new_idx].deadline = dl;
    cp->slots[new_idx].cpu = cpu;
    cp->slots[cpu].pos = new_idx;
    heapify_up(cp, new_idx);
    clear_bit(static_cast<unsigned long>(cpu), cp->no_deadline_cpus.bits);
  } else {
    cp->slots[old_idx].deadline = dl;
    heapify(cp, old_idx);
  }
  spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_clear(cpudl *cp, int cpu) {
  WARN_ON(!cpu_present(static_cast<unsigned>(cpu)));
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  int old_idx = cp->slots[cpu].pos;
  if (old_idx != IDX_INVALID) {
    int new_cpu = cp->slots[cp->size - 1].cpu;
    cp->slots[old_idx].deadline = cp->slots[cp->size - 1].deadline;
    cp->slots[old_idx].cpu = new_cpu;
    cp->size--;
    cp->slots[new_cpu].pos = old_idx;
    cp->slots[cpu].pos = IDX_INVALID;
    // The last pair removed needs no restoring.
    if (old_idx < cp->size) heapify(cp, old_idx);
    set_bit(static_cast<unsigned long>(cpu), cp->no_deadline_cpus.bits);
  }
  spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(cpudl *cp, int cpu) { set_bit(static_cast<unsigned long>(cpu), cp->no_deadline_cpus.bits); }

void cpudl_clear_freecpu(cpudl *cp, int cpu) {
  clear_bit(static_cast<unsigned long>(cpu), cp->no_deadline_cpus.bits);
}

// Lock-free: the answer may be stale; callers re-check under run-queue
// locks.
int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask) {
  int best_cpu = -1;
  if (later_mask && cpumask_and(later_mask, &cp->no_deadline_cpus, &p->cpus_allowed)) {
    best_cpu = static_cast<int>(cpumask_first(later_mask));
  } else if (cpumask_test_cpu(cp->slots[0].cpu, &p->cpus_allowed) &&
             dl_time_before(p->dl.deadline, cp->slots[0].deadline)) {
    best_cpu = cp->slots[0].cpu;
    if (later_mask) cpumask_set_cpu(static_cast<unsigned>(best_cpu), later_mask);
  }
  WARN_ON(best_cpu != -1 && !cpu_present(static_cast<unsigned>(best_cpu)));
  return best_cpu;
}

}  // namespace varnu
