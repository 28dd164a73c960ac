// irq_work: a function run in hard-interrupt context soon after it is
// queued, from contexts that cannot do the work themselves (inside the
// log-buffer code, with scheduler locks held).  This platform has no
// self-interrupt for it: local items run at the next tick or call-function
// interrupt of their CPU, never synchronously; remote items are sent with
// the call-function interrupt.  An item is queued once until it starts.
#pragma once

#include <varnu/llist.h>
#include <varnu/types.h>

namespace varnu {

enum : unsigned long {
  IRQ_WORK_PENDING = 0x1,  // queued, not yet started
  IRQ_WORK_BUSY = 0x2,     // queued or running
  IRQ_WORK_LAZY = 0x4,     // may wait for the next tick
  IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY,
};

struct irq_work {
  unsigned long flags;
  llist_link llnode;
  void (*func)(irq_work *work);
};

inline void init_irq_work(irq_work *work, void (*func)(irq_work *)) {
  work->flags = 0;
  work->llnode.next = nullptr;
  work->func = func;
}
#define IRQ_WORK_INIT(fn) \
  { 0, {nullptr}, (fn) }

// Queues on this CPU: false if it was already pending.
bool irq_work_queue(irq_work *work);
// Queues on `cpu`'s list and interrupts it: false if already pending.
bool irq_work_queue_on(irq_work *work, int cpu);
// Runs this CPU's lists (interrupts disabled).
void irq_work_run();
// The per-tick run, from update_process_times.
void irq_work_tick();
bool irq_work_needs_cpu();
// Waits until the item is not busy (interrupts enabled).
void irq_work_sync(irq_work *work);
// Interrupts the current CPU for its items: nothing on this platform.
void arch_irq_work_raise();

}  // namespace varnu
