// Interrupt descriptors: the static table of 160, its allocation bitmap,
// lookup and locking, per-CPU statistics and the entry from the platform's
// dispatcher.
#include <mips/thread_info.h>
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/mutex.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <mips/smp.h>
#include <varnu/smp.h>
#include <varnu/string.h>

#include "internals.h"

namespace varnu {

// The exclusive upper bound that the allocation bitmap and the dispatch entry check against.
const unsigned int nr_irqs = NR_IRQS;

// All CPUs unless "irqaffinity=" chose some.
cpumask irq_default_affinity = {{0x3}};

namespace {

irq_desc irq_desc_table[NR_IRQS];

// Numbers in use, under sparse_irq_lock.
unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];
// Guards allocated_irqs only. Descriptor fields are guarded by each descriptor's own spinlock.
DEFINE_MUTEX(sparse_irq_lock);

// One counter per number per CPU.
DEFINE_PER_CPU(unsigned int[NR_IRQS], irq_kstat_counts);

// A zero-filled descriptor (before early_irq_init, or in a host test that
// never ran it) is set up on first use.
void init_desc(unsigned irq) {
  irq_desc *desc = &irq_desc_table[irq];
  memset(desc, 0, sizeof(*desc));
  // The per-CPU counter pointer, lock and wait queue are set here and not by desc_set_defaults, so
  // freeing a number keeps them.
  desc->kstat_irqs = &irq_kstat_counts[irq];
  spin_lock_init(&desc->lock);
  init_waitqueue_head(&desc->wait_for_threads);
  desc_set_defaults(irq, desc);
}

__always_inline irq_desc *lookup(unsigned irq) {
  if (irq >= NR_IRQS) return nullptr;
  irq_desc *desc = &irq_desc_table[irq];
  // desc_set_defaults sets irq_data.common, so a null pointer means never set up, or wiped by
  // irq_reset_for_test. Each such descriptor is set up once, on demand.
  if (unlikely(!desc->irq_data.common)) init_desc(irq);
  return desc;
}

}  // namespace

// Fields outside this list keep their values, and IRQ_ST_DISABLED is only ORed in, so other bits
// of the state word survive. Per-CPU counts are zeroed for every CPU slot up to NR_CPUS.
void desc_set_defaults(unsigned int irq, irq_desc *desc) {
  desc->irq_common_data.state_use_accessors |= IRQ_ST_DISABLED;
  desc->irq_data.irq = irq;
  desc->irq_common_data.handler_data = nullptr;
  desc->irq_common_data.msi_desc = nullptr;
  desc->irq_data.chip_data = nullptr;
  desc->irq_data.common = &desc->irq_common_data;
  desc->irq_data.chip = &no_irq_chip;
  desc->status_use_accessors &= ~IRQF_MODIFY_MASK;
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  desc->name = nullptr;
  desc->owner = nullptr;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
  desc->irq_common_data.affinity = irq_default_affinity;
}

irq_desc *irq_to_desc(unsigned int irq) { return lookup(irq); }

irq_data *irq_get_irq_data(unsigned int irq) {
  irq_desc *desc = lookup(irq);
  return desc ? &desc->irq_data : nullptr;
}

// find_next_bit returns nr_irqs when no allocated number lies at or after offset.
unsigned int irq_get_next_irq(unsigned int offset) {
  return static_cast<unsigned>(find_next_bit(allocated_irqs, nr_irqs, offset));
}

int generic_handle_irq(unsigned int irq) {
  irq_desc *desc = lookup(irq);
  if (!desc) return -EINVAL;
  desc->handle_irq(desc);
  return 0;
}

int __handle_domain_irq(irq_domain *domain, unsigned long hwirq, bool lookup_mapping, register_frame *regs) {
  // The previous frame is handed back at the end, so a nested entry restores the outer frame.
  register_frame *old_regs = set_irq_regs(regs);
  irq_enter();
  const unsigned long irq = lookup_mapping ? irq_find_mapping(domain, hwirq) : hwirq;
  int ret = 0;
  // 0 is what irq_find_mapping returns for an unmapped hardware number, so number 0 is treated as
  // a bad interrupt here.
  if (unlikely(!irq || irq >= nr_irqs)) {
    ack_bad_irq(static_cast<unsigned>(irq));
    ret = -EINVAL;
  } else {
    irq_desc *desc = lookup(static_cast<unsigned>(irq));
    desc->handle_irq(desc);
  }
  irq_exit();
  set_irq_regs(old_regs);
  return ret;
}

// The exception entry records the frame of the exception being handled in
// the thread record: that is the interrupted register frame.
register_frame *get_irq_regs() { return current_thread_info()->regs; }

register_frame *set_irq_regs(register_frame *new_regs) {
  register_frame *old = current_thread_info()->regs;
  current_thread_info()->regs = new_regs;
  return old;
}

// Allocation searches the bitmap from from upward for cnt free numbers in a row. For example, with
// cnt 2 and from 5, if 5 is taken and 6 and 7 are free, the result is 6.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *owner, const cpumask *) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    if (from > static_cast<unsigned>(irq)) return -EINVAL;
    from = static_cast<unsigned>(irq);
  } else {
    from = arch_dynirq_lower_bound(from);
  }
  mutex_lock(&sparse_irq_lock);
  unsigned long start = bitmap_find_next_zero_area(allocated_irqs, nr_irqs, from, cnt, 0);
  int ret;
  // A caller that named an exact number accepts no other start: if that number is taken, the
  // search moves past it and the result is -EEXIST.
  if (irq >= 0 && start != static_cast<unsigned>(irq)) {
    ret = -EEXIST;
  } else if (start + cnt > nr_irqs) {
    ret = -ENOMEM;
  } else {
    bitmap_set(allocated_irqs, static_cast<unsigned>(start), cnt);
    ret = static_cast<int>(start);
  }
  mutex_unlock(&sparse_irq_lock);
  if (ret < 0) return ret;
  // The owner is written after the mutex is dropped. The bits already reserve these numbers, so no
  // other allocation can get them.
  for (unsigned i = 0; i < cnt; i++) lookup(static_cast<unsigned>(ret) + i)->owner = owner;
  return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  // The third test catches an unsigned wrap of from + cnt that would slip past the second.
  if (from >= nr_irqs || from + cnt > nr_irqs || from + cnt < from) return;
  for (unsigned i = 0; i < cnt; i++) {
    irq_desc *desc = lookup(from + i);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    desc_set_defaults(from + i, desc);
    spin_unlock_irqrestore(&desc->lock, flags);
  }
  mutex_lock(&sparse_irq_lock);
  bitmap_clear(allocated_irqs, from, cnt);
  mutex_unlock(&sparse_irq_lock);
}

void irq_mark_irq(unsigned int irq) {
  mutex_lock(&sparse_irq_lock);
  bitmap_set(allocated_irqs, irq, 1);
  mutex_unlock(&sparse_irq_lock);
}

irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check) {
  irq_desc *desc = lookup(irq);
  if (!desc) return nullptr;
  if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
    // The check bits must all be present to ask for a per-CPU line. The line is refused when its
    // IRQ_PERCPU_COOKIE setting differs from what was asked.
    const bool want_percpu = (check & IRQ_GET_DESC_CHECK_PERCPU) == IRQ_GET_DESC_CHECK_PERCPU;
    if (irq_is_percpu_cookie(desc) != want_percpu) return nullptr;
  }
  // The bus lock is taken before the spinlock and released after it in __irq_put_desc_unlock, so
  // the order is bus lock, then spinlock, then the reverse.
  if (bus) chip_bus_lock(desc);
  spin_lock_irqsave(&desc->lock, *flags);
  return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus) {
  spin_unlock_irqrestore(&desc->lock, flags);
  if (bus) chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity) {
  irq_desc *desc = lookup(irq);
  // A second call on the same line is refused, so the mask allocated by the first is never
  // replaced.
  if (!desc || desc->percpu_enabled) return -EINVAL;
  desc->percpu_enabled = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
  if (!desc->percpu_enabled) return -ENOMEM;
  // The pointer is stored as given, so the caller's mask must outlive the line. With nullptr, all
  // possible CPUs are used.
  desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
  irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_COOKIE);
  return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity) {
  irq_desc *desc = lookup(irq);
  if (!desc || !desc->percpu_enabled) return -EINVAL;
  if (affinity) cpumask_copy(affinity, desc->percpu_affinity);
  return 0;
}

void kstat_incr_irqs_this_cpu(irq_desc *desc) {
  (*this_cpu_ptr(desc->kstat_irqs))++;
  this_cpu_ptr(&kstat)->irqs_sum++;
}

void kstat_incr_irq_this_cpu(unsigned int irq) {
  irq_desc *desc = lookup(irq);
  if (desc) kstat_incr_irqs_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
  irq_desc *desc = lookup(irq);
  return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, static_cast<unsigned>(cpu)) : 0;
}

unsigned int kstat_irqs(unsigned int irq) {
  irq_desc *desc = lookup(irq);
  if (!desc || !desc->kstat_irqs) return 0;
  unsigned sum = 0;
  // Only possible CPUs add to the total.
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpumask_test_cpu(static_cast<int>(cpu), cpu_possible_mask)) sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
  return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq) { return kstat_irqs(irq); }

int __init irq_affinity_setup(char *str) {
  unsigned long bits = 0;
  bitmap_parselist(str, &bits, 2);
  // Only CPUs 0 and 1 can be named, and the booting CPU is always added: "irqaffinity=1" parsed on
  // CPU 0 gives 0x3.
  irq_default_affinity.bits[0] = bits | (1UL << raw_smp_processor_id());
  return 1;
}
early_param("irqaffinity=", irq_affinity_setup);

int __init early_irq_init() {
  // A mask left empty by the boot option (or by none) falls back to both CPUs.
  if (cpumask_empty(&irq_default_affinity)) irq_default_affinity.bits[0] = 0x3;
  pr_info("NR_IRQS:%d\n", NR_IRQS);
  for (unsigned i = 0; i < NR_IRQS; i++) {
    init_desc(i);
    // The affinity is cleared and then refilled by desc_set_defaults from irq_default_affinity,
    // after any "irqaffinity=" setting has applied.
    irq_desc_table[i].irq_common_data.affinity = cpumask{{0}};
    desc_set_defaults(i, &irq_desc_table[i]);
  }
  return arch_early_irq_init();
}

// Descriptors are zeroed rather than set up, so lookup() sets each up again on its next use.
// Domains are dropped last, after the descriptors they point at are gone.
void irq_reset_for_test() {
  for (irq_desc &desc : irq_desc_table) {
    if (desc.percpu_enabled) kfree(desc.percpu_enabled);
    memset(&desc, 0, sizeof(desc));
  }
  memset(allocated_irqs, 0, sizeof(allocated_irqs));
  irq_default_affinity.bits[0] = 0x3;
  force_irqthreads = false;
  irq_domain_placeholder_reset();
}

}  // namespace varnu
