// Cross-CPU function calls.  A call is a record pushed on the target CPU's
// lock-free queue; only the push onto an empty queue sends the
// call-function message, whose handler runs everything queued, in order.
#include <mips/barrier.h>
#include <mips/processor.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/diagnostics.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/start_kernel.h>

namespace varnu {

// Upper bound on the CPUs to bring up. The maxcpus and nosmp parameters lower it, and a value of
// zero also calls arch_disable_smp_support.
unsigned int setup_max_cpus = NR_CPUS;

namespace {

// Indexed by target CPU: the records waiting to run there. Only flush_smp_call_function_queue on
// that CPU drains its list.
llist_anchor call_single_queue[NR_CPUS];
// Indexed by calling CPU: the one record used by a call from smp_call_function_single that does
// not wait. A second such call from the same CPU spins in csd_lock until the target has unlocked
// the first.
smp_call_record csd_data[NR_CPUS];

// Per calling CPU: one record per target and the targets of the call in
// progress.  The records are this kernel's two CPUs' worth, kept in place
// rather than allocated at CPU preparation.
struct call_function_data {
  // Indexed by target, so a call to many CPUs never reuses a record still queued on another
  // target; csd_lock waits for each record's previous use.
  smp_call_record csd[NR_CPUS];
  ::varnu::cpumask cpumask;
};
// Indexed by calling CPU, so calls to many CPUs made from different CPUs never share records or
// target masks.
call_function_data cfd_data[NR_CPUS];

__always_inline unsigned this_cpu() { return raw_smp_processor_id(); }

// The acquire load pairs with the release store in csd_unlock, so a waiter that sees the lock
// clear also sees everything the called function wrote before the unlock.
void csd_lock_wait(smp_call_record *csd) {
  while (smp_load_acquire(&csd->flags) & CSD_FLAG_LOCK) cpu_relax();
}

// Waits out any previous user before taking the record. The write barrier orders the lock flag
// ahead of the later stores of func and info and the queue push.
void csd_lock(smp_call_record *csd) {
  csd_lock_wait(csd);
  csd->flags |= CSD_FLAG_LOCK;
  smp_wmb();
}

// One release store clears both the lock and the synchronous flag. It warns when the record was
// not locked.
void csd_unlock(smp_call_record *csd) {
  WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
  smp_store_release(&csd->flags, 0u);
}

// Expects a locked record. Each path that does not queue the record unlocks it, so a caller
// waiting in csd_lock_wait cannot spin forever. A call to this CPU runs at once with interrupts
// off. An out-of-range or offline CPU gives -ENXIO.
int generic_exec_single(int cpu, smp_call_record *csd, smp_call_func_t func, void *info) {
  if (static_cast<unsigned>(cpu) == this_cpu()) {
    unsigned long flags;
    csd_unlock(csd);
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
  }
  if (static_cast<unsigned>(cpu) >= nr_cpu_ids || !cpu_online(static_cast<unsigned>(cpu))) {
    csd_unlock(csd);
    return -ENXIO;
  }
  csd->func = func;
  csd->info = info;
  // llist_add returns true only when the queue was empty. Example: two calls are queued to CPU 1
  // before it takes the interrupt. The first push sends the message, the second sends none, and
  // the one handler runs both.
  if (llist_add(&csd->llist, &call_single_queue[cpu])) arch_send_call_function_single_ipi(cpu);
  return 0;
}

// Each warning fires once, until smp_reset_for_test clears it.
bool warned_single, warned_many, warned_async, warned_offline;

// Used by kick_all_cpus_sync, where what matters is the interrupt itself and the wait for it.
void do_nothing(void *) {}

}  // namespace

// Passes true so that a message arriving on an offline CPU is reported.
void generic_smp_call_function_single_interrupt() { flush_smp_call_function_queue(true); }

// Must run with interrupts off. It detaches the whole queue in one step. Pushes go to the head, so
// the list comes newest first and is reversed to run the calls in push order.
void flush_smp_call_function_queue(bool warn_cpu_offline) {
  WARN_ON(!irqs_disabled());
  unsigned cpu = this_cpu();
  llist_link *entry = llist_del_all(&call_single_queue[cpu]);
  entry = llist_reverse_order(entry);

  // Reported once only, listing every function still queued.
  if (unlikely(warn_cpu_offline && !cpu_online(cpu) && entry && !warned_offline)) {
    warned_offline = true;
    WARN(1, "IPI on offline CPU %d\n", static_cast<int>(cpu));
    for (llist_link *l = entry; l; l = l->next) {
      smp_call_record *csd = container_of(l, smp_call_record, llist);
      printk(KERN_WARNING "smp: IPI callback %pS sent to offline CPU\n", reinterpret_cast<void *>(csd->func));
    }
  }

  while (entry) {
    smp_call_record *csd = container_of(entry, smp_call_record, llist);
    entry = entry->next;
    smp_call_func_t func = csd->func;
    void *info = csd->info;
    // func and info are read before either unlock, so an asynchronous record can be reused as soon
    // as it is unlocked. A synchronous record is unlocked only after the function, so its waiter
    // knows the function has finished.
    if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
      func(info);
      csd_unlock(csd);
    } else {
      csd_unlock(csd);
      func(info);
    }
  }
  // Pending irq work is run here as well, after the queued calls.
  irq_work_run();
}

// Warns once when called with interrupts off on an online CPU outside an oops.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait) {
  if (!warned_single && cpu_online(this_cpu()) && irqs_disabled() && !oops_in_progress) {
    warned_single = true;
    WARN_ON(1);
  }
  // A waiting call uses a record on the caller's stack, already locked and synchronous. The caller
  // does not return until csd_lock_wait sees the unlock, so the frame outlives the call. A call
  // that does not wait must use the per-CPU record instead.
  smp_call_record csd_stack = {{nullptr}, nullptr, nullptr, CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS};
  smp_call_record *csd = &csd_stack;
  if (!wait) {
    csd = &csd_data[this_cpu()];
    csd_lock(csd);
  }
  int err = generic_exec_single(cpu, csd, func, info);
  // When the call ran locally or failed, generic_exec_single has already unlocked the record and
  // this returns at once.
  if (wait) csd_lock_wait(csd);
  return err;
}

// The caller owns the record and has filled in func and info. If it is still locked, its previous
// call has not been taken yet: warn once and wait rather than push it twice. Setting only the lock
// makes it asynchronous, so the target unlocks it before running the function.
int smp_call_function_single_async(int cpu, smp_call_record *csd) {
  if (unlikely(csd->flags & CSD_FLAG_LOCK)) {
    if (!warned_async) {
      warned_async = true;
      WARN_ON(1);
    }
    csd_lock_wait(csd);
  }
  csd->flags = CSD_FLAG_LOCK;
  smp_wmb();
  return generic_exec_single(cpu, csd, csd->func, csd->info);
}

// Prefers this CPU when it is in the mask, otherwise the first online CPU in the mask. With no
// such CPU the index is at least nr_cpu_ids, and the single call returns -ENXIO.
int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait) {
  unsigned cpu = this_cpu();
  if (!cpumask_test_cpu(static_cast<int>(cpu), mask)) {
    cpu = cpumask_first_and(mask, cpu_online_mask);
    if (cpu >= nr_cpu_ids) cpu = cpumask_first_and(mask, cpu_online_mask);
  }
  return smp_call_function_single(static_cast<int>(cpu), func, info, wait);
}

// Never runs func on the calling CPU. Example with nr_cpu_ids 2 and mask {0,1} from CPU 0: cpu
// starts at 0, skips itself to 1, and next_cpu is past the end, so the work goes through
// smp_call_function_single to CPU 1.
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait) {
  unsigned this_cpu_id = this_cpu();
  if (!warned_many && cpu_online(this_cpu_id) && irqs_disabled() && !oops_in_progress &&
      !early_boot_irqs_disabled) {
    warned_many = true;
    WARN_ON(1);
  }

  unsigned cpu = cpumask_first_and(mask, cpu_online_mask);
  if (cpu == this_cpu_id) cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
  if (cpu >= nr_cpu_ids) return;
  unsigned next_cpu = cpumask_next_and(static_cast<int>(cpu), mask, cpu_online_mask);
  if (next_cpu == this_cpu_id) next_cpu = cpumask_next_and(static_cast<int>(next_cpu), mask, cpu_online_mask);
  if (next_cpu >= nr_cpu_ids) {
    smp_call_function_single(static_cast<int>(cpu), func, info, wait);
    return;
  }

  // The caller's mask records the targets. The wait below walks the same mask, so it must not
  // change until the wait ends.
  call_function_data *cfd = &cfd_data[this_cpu_id];
  cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
  cpumask_clear_cpu(this_cpu_id, &cfd->cpumask);
  if (cpumask_empty(&cfd->cpumask)) return;

  // Every target's record is locked and queued. Whether each push found the queue empty is
  // ignored, and one mask message then goes to all targets.
  for_each_cpu(c, &cfd->cpumask) {
    smp_call_record *csd = &cfd->csd[c];
    csd_lock(csd);
    if (wait) csd->flags |= CSD_FLAG_SYNCHRONOUS;
    csd->func = func;
    csd->info = info;
    llist_add(&csd->llist, &call_single_queue[c]);
  }
  arch_send_call_function_ipi_mask(&cfd->cpumask);
  // Only synchronous records are waited on, and each is unlocked after its function has run on the
  // target.
  if (wait) {
    for_each_cpu(c, &cfd->cpumask) csd_lock_wait(&cfd->csd[c]);
  }
}

int smp_call_function(smp_call_func_t func, void *info, int wait) {
  smp_call_function_many(cpu_online_mask, func, info, wait);
  return 0;
}

// The other CPUs are called first, then this one with interrupts off. With wait set, the return
// comes after every online CPU has run func.
int on_each_cpu(smp_call_func_t func, void *info, int wait) {
  unsigned long flags;
  smp_call_function_many(cpu_online_mask, func, info, wait);
  local_irq_save(flags);
  func(info);
  local_irq_restore(flags);
  return 0;
}

// Runs func locally only when this CPU is in the mask.
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait) {
  smp_call_function_many(mask, func, info, wait);
  if (cpumask_test_cpu(static_cast<int>(this_cpu()), mask)) {
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
  }
}

// The mask holds the online CPUs for which cond_func returns true; the last argument is unused.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      unsigned) {
  cpumask cpus;
  cpumask_clear(&cpus);
  for_each_online_cpu(c) {
    if (cond_func(static_cast<int>(c), info)) cpumask_set_cpu(c, &cpus);
  }
  on_each_cpu_mask(&cpus, func, info, wait);
}

// The full barrier makes earlier stores visible before the interrupts are sent. The waiting call
// returns once every other online CPU has run do_nothing.
void kick_all_cpus_sync() {
  smp_mb();
  smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus() {
  for_each_online_cpu(c) {
    if (c == static_cast<int>(this_cpu())) continue;
    wake_up_if_idle(c);
  }
}

// Clears the caller-side target mask of the CPU being prepared.
int smpcfd_prepare_cpu(unsigned cpu) {
  cpumask_clear(&cfd_data[cpu].cpumask);
  return 0;
}

int smpcfd_dead_cpu(unsigned) { return 0; }

// A dying CPU runs whatever is left on its queue. It passes false because the CPU is expected to
// be offline by then.
int smpcfd_dying_cpu(unsigned) {
  flush_smp_call_function_queue(false);
  return 0;
}

// Queues are set up for possible CPUs only; the boot CPU's call data is prepared here.
void call_function_init() {
  for (unsigned i = 0; i < NR_CPUS; i++) {
    if (cpu_possible(i)) llist_init(&call_single_queue[i]);
  }
  smpcfd_prepare_cpu(this_cpu());
}

// nr_cpu_ids is the highest possible CPU number plus one. Possible CPUs {0,1} give 2, and a hole
// in the numbering still counts.
void setup_nr_cpu_ids() {
  unsigned last = 0;
  for_each_possible_cpu(c) last = c;
  nr_cpu_ids = last + 1;
}

void arch_disable_smp_support() {}

// nr_cpus can only lower nr_cpu_ids. With nr_cpu_ids 2, nr_cpus=1 gives 1, while nr_cpus=4 or 0 is
// ignored.
int nrcpus(char *str) {
  int nr;
  if (str && get_option(&str, &nr) && nr > 0 && static_cast<unsigned>(nr) < nr_cpu_ids) nr_cpu_ids = static_cast<unsigned>(nr);
  return 0;
}
early_param("nr_cpus", nrcpus);

// A missing or unparsable number leaves nr at 0, which disables SMP just as nosmp does.
int maxcpus(char *str) {
  int nr = 0;
  if (str) get_option(&str, &nr);
  setup_max_cpus = static_cast<unsigned>(nr);
  if (setup_max_cpus == 0) arch_disable_smp_support();
  return 0;
}
early_param("maxcpus", maxcpus);

int nosmp(char *) {
  setup_max_cpus = 0;
  arch_disable_smp_support();
  return 0;
}
early_param("nosmp", nosmp);


// Puts back every queue, record, once-only warning and the CPU limit, so tests start from a boot
// state.
void smp_reset_for_test() {
  for (unsigned i = 0; i < NR_CPUS; i++) {
    llist_init(&call_single_queue[i]);
    csd_data[i] = smp_call_record{};
    cfd_data[i] = call_function_data{};
  }
  warned_single = warned_many = warned_async = warned_offline = false;
  setup_max_cpus = NR_CPUS;
}

}  // namespace varnu
