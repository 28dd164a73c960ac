// PLACEHOLDER definitions behind <varnu/lib_service_placeholders.h>: the
// work queue and random number stand-ins of the indexed containers.  The
// kernel services and character devices issues replace them.
#include <mips/processor.h>
#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/lib_service_placeholders.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(placeholder_work_lock);
list_link placeholder_work_list = LIST_LINK_INIT(placeholder_work_list);

u32 placeholder_random_state = 0x9e3779b9u;

}  // namespace

void placeholder_init_work(placeholder_work *work, void (*func)(placeholder_work *work)) {
  list_init(&work->entry);
  work->func = func;
  work->queued = false;
  work->running = false;
}

bool placeholder_queue_work(placeholder_work *work) {
  unsigned long flags;
  spin_lock_irqsave(&placeholder_work_lock, flags);
  bool queue = !work->queued;
  if (queue) {
    work->queued = true;
    list_add_tail(&work->entry, &placeholder_work_list);
  }
  spin_unlock_irqrestore(&placeholder_work_lock, flags);
  return queue;
}

bool placeholder_work_pending(const placeholder_work *work) { return READ_ONCE(work->queued); }

bool placeholder_cancel_work_sync(placeholder_work *work) {
  unsigned long flags;
  spin_lock_irqsave(&placeholder_work_lock, flags);
  bool was = work->queued;
  if (was) {
    list_del_init(&work->entry);
    work->queued = false;
  }
  while (work->running) {
    spin_unlock_irqrestore(&placeholder_work_lock, flags);
    cpu_relax();
    spin_lock_irqsave(&placeholder_work_lock, flags);
  }
  spin_unlock_irqrestore(&placeholder_work_lock, flags);
  return was;
}

unsigned placeholder_run_queued_work() {
  unsigned ran = 0;
  unsigned long flags, caller_flags;
  local_save_flags(caller_flags);
  // Only the items queued now: one that queues itself again (a resize
  // that failed and retries) waits for the next call instead of looping.
  list_link batch;
  list_init(&batch);
  spin_lock_irqsave(&placeholder_work_lock, flags);
  list_splice_init(&placeholder_work_list, &batch);
  while (!list_empty(&batch)) {
    placeholder_work *work = list_first_entry(&batch, placeholder_work, entry);
    list_del_init(&work->entry);
    // Cleared before the run, as a worker does, so the function may queue
    // its item again.
    work->queued = false;
    work->running = true;
    spin_unlock_irqrestore(&placeholder_work_lock, flags);
    // As a worker thread runs it: task context, interrupts enabled.
    local_irq_enable();
    work->func(work);
    local_irq_restore(caller_flags);
    ran++;
    spin_lock_irqsave(&placeholder_work_lock, flags);
    work->running = false;
  }
  spin_unlock_irqrestore(&placeholder_work_lock, flags);
  return ran;
}


}  // namespace varnu
