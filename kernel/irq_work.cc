// irq_work: lock-free per-CPU lists of items run in hard-interrupt context.
#include <mips/cmpxchg.h>
#include <mips/processor.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/irq_placeholders.h>
#include <varnu/irq_work.h>
#include <varnu/kernel.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/smp.h>

namespace varnu {

namespace {

DEFINE_PER_CPU(llist_anchor, raised_list);
DEFINE_PER_CPU(llist_anchor, lazy_list);

// Claims the item for queueing: false when it is already pending.  A busy
// item whose function runs may be claimed again.
bool irq_work_claim(irq_work *work) {
  unsigned long flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;
  for (;;) {
    unsigned long nflags = flags | IRQ_WORK_CLAIMED;
    unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
    if (oflags == flags) return true;
    if (oflags & IRQ_WORK_PENDING) return false;
    flags = oflags;
    cpu_relax();
  }
}

void irq_work_run_list(llist_anchor *list) {
  BUG_ON(!irqs_disabled());
  if (llist_empty(list)) return;
  llist_link *node = llist_del_all(list);
  while (node) {
    irq_work *work = container_of(node, irq_work, llnode);
    node = node->next;
    // Pending goes first, so that the item may be queued again (on any
    // CPU) from now on.
    unsigned long flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;
    xchg(&work->flags, flags);
    work->func(work);
    // Fails harmlessly when the item was queued again meanwhile.
    (void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
  }
}

}  // namespace

void arch_irq_work_raise() {}

bool irq_work_queue(irq_work *work) {
  if (!irq_work_claim(work)) return false;
  unsigned long flags;
  local_irq_save(flags);
  if (work->flags & IRQ_WORK_LAZY) {
    llist_add(&work->llnode, this_cpu_ptr(&lazy_list));
  } else if (llist_add(&work->llnode, this_cpu_ptr(&raised_list))) {
    arch_irq_work_raise();
  }
  local_irq_restore(flags);
  return true;
}

bool irq_work_queue_on(irq_work *work, int cpu) {
  WARN_ON_ONCE(!cpu_online(static_cast<unsigned>(cpu)));
  WARN_ON_ONCE(in_nmi());
  if (!irq_work_claim(work)) return false;
  if (llist_add(&work->llnode, &per_cpu(raised_list, cpu))) arch_send_call_function_single_ipi(cpu);
  return true;
}

bool irq_work_needs_cpu() {
  if (llist_empty(this_cpu_ptr(&raised_list)) && llist_empty(this_cpu_ptr(&lazy_list))) return false;
  WARN_ON_ONCE(!cpu_online(raw_smp_processor_id()));
  return true;
}

void irq_work_run() {
  irq_work_run_list(this_cpu_ptr(&raised_list));
  irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick() {
  llist_anchor *raised = this_cpu_ptr(&raised_list);
  if (!llist_empty(raised)) irq_work_run_list(raised);
  irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(irq_work *work) {
  WARN_ON_ONCE(irqs_disabled());
  while (READ_ONCE(work->flags) & IRQ_WORK_BUSY) cpu_relax();
}

}  // namespace varnu
