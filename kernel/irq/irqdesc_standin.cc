// PLACEHOLDER (interrupt-core issue, irqcore branch): number allocation,
// chip and handler data and synchronize_irq over the placeholder
// descriptors, for the interrupt domains until the real descriptor layer
// lands.  The allocation bitmap here knows only the numbers allocated
// through it.
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/irqdesc_standin.h>
#include <varnu/mutex.h>

namespace varnu {

namespace {

DEFINE_MUTEX(standin_lock);
unsigned long allocated[BITS_TO_LONGS(NR_IRQS)];
void *handler_data[NR_IRQS];

}  // namespace

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *, const cpumask *) {
  if (!cnt) return -EINVAL;
  if (cnt > NR_IRQS) return -ENOMEM;
  if (irq >= 0) {
    if (from > static_cast<unsigned int>(irq)) return -EINVAL;
    from = static_cast<unsigned int>(irq);
  }
  mutex_lock(&standin_lock);
  unsigned int start = from;
  for (; start + cnt <= NR_IRQS; start++) {
    unsigned int i = 0;
    while (i < cnt && !test_bit(start + i, allocated)) i++;
    if (i == cnt) break;
  }
  int ret;
  if (irq >= 0 && start != from)
    ret = -EEXIST;
  else if (start + cnt > NR_IRQS)
    ret = -ENOMEM;
  else {
    for (unsigned int i = 0; i < cnt; i++) set_bit(start + i, allocated);
    ret = static_cast<int>(start);
  }
  mutex_unlock(&standin_lock);
  return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  if (from >= NR_IRQS || from + cnt > NR_IRQS) return;
  for (unsigned int i = 0; i < cnt; i++) {
    irq_set_chip_and_handler_name(from + i, nullptr, nullptr, nullptr);
    irq_set_chip_data(from + i, nullptr);
    handler_data[from + i] = nullptr;
  }
  mutex_lock(&standin_lock);
  for (unsigned int i = 0; i < cnt; i++) clear_bit(from + i, allocated);
  mutex_unlock(&standin_lock);
}

int irq_set_chip_data(unsigned int irq, void *data) {
  irq_data *d = irq_get_irq_data(irq);
  if (!d) return -EINVAL;
  d->chip_data = data;
  return 0;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  if (irq >= NR_IRQS) return -EINVAL;
  handler_data[irq] = data;
  return 0;
}

void *irq_get_handler_data(unsigned int irq) { return irq < NR_IRQS ? handler_data[irq] : nullptr; }

// The placeholder layer runs handlers only in hard-interrupt context on
// the CPU that took the interrupt and has no handler threads.
void synchronize_irq(unsigned int) {}

void irqdesc_standin_reset() {
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    clear_bit(i, allocated);
    handler_data[i] = nullptr;
  }
}

}  // namespace varnu
