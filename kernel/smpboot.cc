// Per-CPU threads that follow their CPU through hot-plug (one loop for
// ksoftirqd, the stoppers and the hot-plug threads), the idle task of each
// CPU, and the death-report protocol for processor ports.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <mips/delay.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sched/task.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/mutex.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/smpboot.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// Registered per-CPU thread descriptors, walked under smpboot_threads_lock. list_add puts new ones
// at the head. Creation and unparking walk head to tail, while parking walks tail to head, so
// threads park in the reverse of their unpark order.
list_link hotplug_threads = LIST_LINK_INIT(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

// The boot CPU's entry is set by idle_thread_set_boot_cpu and the others by idle_threads_init. A
// null entry makes idle_thread_get fail.
task_struct *idle_threads[NR_CPUS];

// Death-report values, initially "dead and acknowledged".
atomic_t cpu_hotplug_state[NR_CPUS] = {{CPU_POST_DEAD}, {CPU_POST_DEAD}};

inline smpboot_thread *thread_of(list_link *l) { return container_of(l, smpboot_thread, list); }

// Returns a reference to the descriptor's per-CPU task pointer, so assigning through it updates
// the store. Null means no thread exists for that CPU.
task_struct *&slot(smpboot_thread *ht, unsigned int cpu) { return *per_cpu_ptr(ht->store, cpu); }

// Before each test the thread sets the interruptible state and disables preemption, so a wake-up
// between the test and schedule is not lost. Stop is checked before park, and park before the
// status. Status none means setup never ran, so cleanup is skipped at stop. The park hook runs
// only for an active thread, and parked status makes the next pass call unpark.
int smpboot_thread_fn(void *data) {
  auto *ht = static_cast<smpboot_thread_ctx *>(data);
  smpboot_thread *hp = ht->ht;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    preempt_disable();
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      if (hp->cleanup && ht->status != smpboot_status::none) hp->cleanup(ht->cpu, cpu_online(ht->cpu));
      kfree(ht);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      if (hp->park && ht->status == smpboot_status::active) {
        BUG_ON(ht->cpu != raw_smp_processor_id());
        hp->park(ht->cpu);
        ht->status = smpboot_status::parked;
      }
      kthread_parkme();
      continue;
    }
    BUG_ON(ht->cpu != raw_smp_processor_id());
    switch (ht->status) {
      // After setup or unpark the loop starts again, so a stop or park request is seen before any
      // work runs.
      case smpboot_status::none:
        __set_current_state(TASK_RUNNING);
        preempt_enable();
        if (hp->setup) hp->setup(ht->cpu);
        ht->status = smpboot_status::active;
        continue;
      case smpboot_status::parked:
        __set_current_state(TASK_RUNNING);
        preempt_enable();
        if (hp->unpark) hp->unpark(ht->cpu);
        ht->status = smpboot_status::active;
        continue;
      case smpboot_status::active:
        break;
    }
    // No work to do: preempt_enable_no_resched is used because schedule follows at once, and the
    // thread sleeps until woken.
    if (!hp->thread_should_run(ht->cpu)) {
      preempt_enable_no_resched();
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      preempt_enable();
      hp->thread_fn(ht->cpu);
    }
  }
}

// A CPU that already has a thread is left alone, so repeated calls are harmless. The thread is
// created parked and stays parked. The reference taken here is held through the slot and dropped
// in smpboot_destroy_threads. On failure the context is freed here; otherwise the thread frees it
// when stopped.
int __smpboot_create_thread(smpboot_thread *ht, unsigned int cpu) {
  if (slot(ht, cpu)) return 0;
  auto *td = static_cast<smpboot_thread_ctx *>(kzalloc(sizeof(smpboot_thread_ctx), GFP_KERNEL));
  if (!td) return -ENOMEM;
  td->cpu = cpu;
  td->ht = ht;
  task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
  if (IS_ERR(tsk)) {
    kfree(td);
    return static_cast<int>(PTR_ERR(tsk));
  }
  kthread_park(tsk);
  get_task_struct(tsk);
  slot(ht, cpu) = tsk;
  if (ht->create) {
    // The hook may bind or look at the thread: wait until it is off the
    // CPU in its parked sleep.
    if (!wait_task_inactive(tsk, TASK_PARKED))
      WARN_ON(1);
    else
      ht->create(cpu);
  }
  return 0;
}

// Self-parking threads park and unpark themselves, so they are left alone.
void smpboot_unpark_thread(smpboot_thread *ht, unsigned int cpu) {
  task_struct *tsk = slot(ht, cpu);
  if (!ht->selfparking) kthread_unpark(tsk);
}

void smpboot_park_thread(smpboot_thread *ht, unsigned int cpu) {
  task_struct *tsk = slot(ht, cpu);
  // The slot may be null for a CPU whose thread was never created.
  if (tsk && !ht->selfparking) kthread_park(tsk);
}

// For every possible CPU with a thread: stop it, drop the reference and clear the slot.
void smpboot_destroy_threads(smpboot_thread *ht) {
  for_each_possible_cpu(cpu) {
    task_struct *tsk = slot(ht, static_cast<unsigned>(cpu));
    if (tsk) {
      kthread_stop(tsk);
      put_task_struct(tsk);
      slot(ht, static_cast<unsigned>(cpu)) = nullptr;
    }
  }
}

}  // namespace

// Stops at the first failure, leaving the later descriptors without a thread on this CPU. Threads
// start parked, and smpboot_unpark_threads later wakes only those whose mask holds the CPU.
int smpboot_create_threads(unsigned int cpu) {
  int ret = 0;
  mutex_lock(&smpboot_threads_lock);
  for (list_link *l = hotplug_threads.next; l != &hotplug_threads; l = l->next) {
    ret = __smpboot_create_thread(thread_of(l), cpu);
    if (ret) break;
  }
  mutex_unlock(&smpboot_threads_lock);
  return ret;
}

int smpboot_unpark_threads(unsigned int cpu) {
  mutex_lock(&smpboot_threads_lock);
  for (list_link *l = hotplug_threads.next; l != &hotplug_threads; l = l->next) {
    smpboot_thread *ht = thread_of(l);
    if (cpumask_test_cpu(static_cast<int>(cpu), &ht->mask)) smpboot_unpark_thread(ht, cpu);
  }
  mutex_unlock(&smpboot_threads_lock);
  return 0;
}

int smpboot_park_threads(unsigned int cpu) {
  mutex_lock(&smpboot_threads_lock);
  for (list_link *l = hotplug_threads.prev; l != &hotplug_threads; l = l->prev) smpboot_park_thread(thread_of(l), cpu);
  mutex_unlock(&smpboot_threads_lock);
  return 0;
}

// Creates a thread on each online CPU but unparks it only where the mask allows; the others stay
// parked. On any failure all this descriptor's threads are destroyed and it is not added to the
// list. get_online_cpus keeps the online set steady throughout.
int smpboot_register_percpu_thread_cpumask(smpboot_thread *plug_thread, const cpumask *mask) {
  int ret = 0;
  cpumask_copy(&plug_thread->mask, mask);
  get_online_cpus();
  mutex_lock(&smpboot_threads_lock);
  for_each_online_cpu(c) {
    const unsigned cpu = static_cast<unsigned>(c);
    ret = __smpboot_create_thread(plug_thread, cpu);
    if (ret) {
      smpboot_destroy_threads(plug_thread);
      goto out;
    }
    if (cpumask_test_cpu(c, mask)) smpboot_unpark_thread(plug_thread, cpu);
  }
  list_add(&plug_thread->list, &hotplug_threads);
out:
  mutex_unlock(&smpboot_threads_lock);
  put_online_cpus();
  return ret;
}

// Removed from the list first, so hot-plug calls no longer reach its threads while they are
// stopped.
void smpboot_unregister_percpu_thread(smpboot_thread *plug_thread) {
  get_online_cpus();
  mutex_lock(&smpboot_threads_lock);
  list_del(&plug_thread->list);
  smpboot_destroy_threads(plug_thread);
  mutex_unlock(&smpboot_threads_lock);
  put_online_cpus();
}

// Only online CPUs change. Threads park where the CPU leaves the mask and unpark where it joins,
// if a thread exists. For offline CPUs only the new mask is recorded.
int smpboot_update_cpumask_percpu_thread(smpboot_thread *plug_thread, const cpumask *new_mask) {
  cpumask *old = &plug_thread->mask;
  get_online_cpus();
  mutex_lock(&smpboot_threads_lock);
  for_each_online_cpu(c) {
    const unsigned cpu = static_cast<unsigned>(c);
    const bool was = cpumask_test_cpu(c, old), is = cpumask_test_cpu(c, new_mask);
    if (was && !is) smpboot_park_thread(plug_thread, cpu);
    if (!was && is && slot(plug_thread, cpu)) smpboot_unpark_thread(plug_thread, cpu);
  }
  cpumask_copy(old, new_mask);
  mutex_unlock(&smpboot_threads_lock);
  put_online_cpus();
  return 0;
}

// ---- Idle tasks -------------------------------------------------------------------

task_struct *idle_thread_get(unsigned int cpu) {
  // An empty slot is reported as -ENOMEM. init_idle resets the task for the CPU on every call.
  task_struct *tsk = idle_threads[cpu];
  if (!tsk) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  init_idle(tsk, static_cast<int>(cpu));
  return tsk;
}

void idle_thread_set_boot_cpu() { idle_threads[raw_smp_processor_id()] = current; }

// The boot CPU runs on its own task and is skipped, as is any CPU that already has one. A failed
// fork is logged and leaves the slot empty.
void idle_threads_init() {
  const unsigned boot = raw_smp_processor_id();
  for_each_possible_cpu(c) {
    const unsigned cpu = static_cast<unsigned>(c);
    if (cpu == boot || idle_threads[cpu]) continue;
    task_struct *tsk = fork_idle(c);
    if (IS_ERR(tsk))
      pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
    else
      idle_threads[cpu] = tsk;
  }
}

// ---- Death reporting -----------------------------------------------------------------

int cpu_report_state(int cpu) { return atomic_read(&cpu_hotplug_state[cpu]); }

// Only a CPU that is dead and acknowledged may come up. DEAD_FROZEN, meaning it reported after the
// waiter gave up, gives -EBUSY. BROKEN, meaning it never reported, gives -EAGAIN. Any other state
// gives -EIO.
int cpu_check_up_prepare(int cpu) {
  switch (atomic_read(&cpu_hotplug_state[cpu])) {
    case CPU_POST_DEAD:
      atomic_set(&cpu_hotplug_state[cpu], CPU_UP_PREPARE);
      return 0;
    case CPU_DEAD_FROZEN:
      return -EBUSY;
    case CPU_BROKEN:
      return -EAGAIN;
    default:
      return -EIO;
  }
}

void cpu_set_state_online(int cpu) { atomic_xchg(&cpu_hotplug_state[cpu], CPU_ONLINE); }

// Waits up to seconds times HZ jiffies, first with a 5-microsecond spin. Each sleep grows to
// eleven tenths, rounded up: 1, 2, 3 and so on up to 11, then 13 jiffies.
bool cpu_wait_death(unsigned int cpu, int seconds) {
  long jf_left = static_cast<long>(seconds) * HZ;
  unsigned long sleep_jf = 1;
  if (atomic_read(&cpu_hotplug_state[cpu]) != CPU_DEAD) {
    udelay(5);
    while (atomic_read(&cpu_hotplug_state[cpu]) != CPU_DEAD) {
      schedule_timeout_uninterruptible(static_cast<long>(sleep_jf));
      jf_left -= static_cast<long>(sleep_jf);
      if (jf_left <= 0) break;
      sleep_jf = (sleep_jf * 11 + 9) / 10;  // eleven tenths, rounded up
    }
  }
  // The full barrier orders the dead CPU's last stores before the acknowledgement. POST_DEAD lets
  // cpu_check_up_prepare accept the next bring-up, and a time-out marks the CPU BROKEN instead.
  if (atomic_read(&cpu_hotplug_state[cpu]) == CPU_DEAD) {
    smp_mb();
    atomic_set(&cpu_hotplug_state[cpu], CPU_POST_DEAD);
    return true;
  }
  atomic_xchg(&cpu_hotplug_state[cpu], CPU_BROKEN);
  return false;
}

// Runs on the dying CPU. The compare-and-swap loop keeps a concurrent switch to BROKEN by the
// waiter from being overwritten. If the waiter already gave up, the state becomes DEAD_FROZEN and
// the result is false.
bool cpu_report_death() {
  const unsigned cpu = raw_smp_processor_id();
  int oldstate, newstate;
  do {
    oldstate = atomic_read(&cpu_hotplug_state[cpu]);
    newstate = oldstate == CPU_BROKEN ? CPU_DEAD_FROZEN : CPU_DEAD;
  } while (atomic_cmpxchg(&cpu_hotplug_state[cpu], oldstate, newstate) != oldstate);
  return newstate == CPU_DEAD;
}

// Clears the registered threads, idle tasks and death-report states so tests start fresh.
void smpboot_reset_for_test() {
  list_init(&hotplug_threads);
  for (auto &t : idle_threads) t = nullptr;
  for (auto &s : cpu_hotplug_state) atomic_set(&s, CPU_POST_DEAD);
}

}  // namespace varnu
