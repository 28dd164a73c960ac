// The CPU stoppers: one "migration/%u" thread per CPU in the stop class,
// running queued works before anything else on its CPU, and stop_machine's
// state machine in which every online CPU follows the same steps (meet,
// disable interrupts, run, leave) so that the function runs while no other
// CPU executes anything but the spin loop.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <varnu/mutex.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/smpboot.h>
#include <varnu/spinlock.h>
#include <varnu/stop_machine.h>

namespace varnu {

namespace {

struct cpu_stopper {
  task_struct *thread;
  spinlock lock;
  bool enabled;    // works may be queued
  list_link works;  // first in, first out
  cpu_stop_work stop_work;  // stop_cpus' work for this CPU
};

DEFINE_PER_CPU(cpu_stopper, cpu_stopper_of);
// The hot-plug thread descriptor's store: each CPU's stopper thread.
DEFINE_PER_CPU(task_struct *, cpu_stopper_task);

DEFINE_MUTEX(stop_cpus_mutex);
bool stop_cpus_in_progress;
bool stop_machine_initialized;

enum multi_stop_state : int {
  MULTI_STOP_NONE = 0,
  MULTI_STOP_PREPARE = 1,
  MULTI_STOP_DISABLE_IRQ = 2,
  MULTI_STOP_RUN = 3,
  MULTI_STOP_EXIT = 4,
};

struct multi_stop_data {
  cpu_stop_fn_t fn;
  void *data;
  unsigned int num_threads;
  const cpumask *active_cpus;  // null: the first online CPU runs fn
  int state;
  atomic_t thread_ack;
};

void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo) {
  done->ret = 0;
  atomic_set(&done->nr_todo, static_cast<int>(nr_todo));
  init_completion(&done->completion);
}

void cpu_stop_signal_done(cpu_stop_done *done) {
  if (atomic_dec_and_test(&done->nr_todo)) complete(&done->completion);
}

void __cpu_stop_queue_work(cpu_stopper *stopper, cpu_stop_work *work) {
  list_add_tail(&work->list, &stopper->works);
  wake_up_process(stopper->thread);
}

// Queues the work if the stopper takes works; a refused work with a done
// record still counts as finished, so no waiter is stranded.
bool cpu_stop_queue_work(unsigned int cpu, cpu_stop_work *work) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  unsigned long flags;
  spin_lock_irqsave(&stopper->lock, flags);
  const bool enabled = stopper->enabled;
  if (enabled)
    __cpu_stop_queue_work(stopper, work);
  else if (work->done)
    cpu_stop_signal_done(work->done);
  spin_unlock_irqrestore(&stopper->lock, flags);
  return enabled;
}

void set_state(multi_stop_data *msdata, int newstate) {
  // The counter is reset before the state moves, so that no CPU sees the
  // new state with the old count.
  atomic_set(&msdata->thread_ack, static_cast<int>(msdata->num_threads));
  smp_wmb();
  WRITE_ONCE(msdata->state, newstate);
}

// The last CPU to acknowledge moves everyone on.
void ack_state(multi_stop_data *msdata) {
  if (atomic_dec_and_test(&msdata->thread_ack)) set_state(msdata, msdata->state + 1);
}

int multi_cpu_stop(void *data) {
  auto *msdata = static_cast<multi_stop_data *>(data);
  int curstate = MULTI_STOP_NONE;
  int err = 0;
  unsigned long flags;
  local_save_flags(flags);
  const unsigned int cpu = raw_smp_processor_id();
  const bool is_active = msdata->active_cpus ? cpumask_test_cpu(static_cast<int>(cpu), msdata->active_cpus)
                                             : cpu == cpumask_first(cpu_online_mask);
  do {
    cpu_relax();
    const int state = READ_ONCE(msdata->state);
    if (state != curstate) {
      curstate = state;
      switch (curstate) {
        case MULTI_STOP_DISABLE_IRQ:
          local_irq_disable();
          break;
        case MULTI_STOP_RUN:
          if (is_active) err = msdata->fn(msdata->data);
          break;
        default:
          break;
      }
      ack_state(msdata);
    }
  } while (curstate != MULTI_STOP_EXIT);
  local_irq_restore(flags);
  return err;
}

// Fills and queues each CPU's embedded work; true when one was queued.
bool queue_stop_cpus_work(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done) {
  bool queued = false;
  WRITE_ONCE(stop_cpus_in_progress, true);
  for_each_cpu(cpu, cpumask) {
    cpu_stop_work *work = &per_cpu(cpu_stopper_of, cpu).stop_work;
    work->fn = fn;
    work->arg = arg;
    work->done = done;
    if (cpu_stop_queue_work(static_cast<unsigned>(cpu), work)) queued = true;
  }
  WRITE_ONCE(stop_cpus_in_progress, false);
  return queued;
}

int __stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  cpu_stop_done done;
  cpu_stop_init_done(&done, cpumask_weight(cpumask));
  if (!queue_stop_cpus_work(cpumask, fn, arg, &done)) return -ENOENT;
  wait_for_completion(&done.completion);
  return done.ret;
}

// ---- The thread ---------------------------------------------------------------

int cpu_stop_should_run(unsigned int cpu) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  unsigned long flags;
  spin_lock_irqsave(&stopper->lock, flags);
  const bool run = !list_empty(&stopper->works);
  spin_unlock_irqrestore(&stopper->lock, flags);
  return run;
}

void cpu_stopper_thread(unsigned int cpu) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  for (;;) {
    cpu_stop_work *work = nullptr;
    spin_lock_irq(&stopper->lock);
    if (!list_empty(&stopper->works)) {
      work = list_entry(stopper->works.next, cpu_stop_work, list);
      list_del_init(&work->list);
    }
    spin_unlock_irq(&stopper->lock);
    if (!work) return;
    cpu_stop_done *done = work->done;
    // The function must not sleep.
    __preempt_count_add(1);
    const int ret = work->fn(work->arg);
    if (done) {
      if (ret) done->ret = ret;
      cpu_stop_signal_done(done);
    }
    __preempt_count_sub(1);
    WARN_ONCE(preempt_count(), "cpu_stop: %pf(%p) leaked preempt count\n", reinterpret_cast<void *>(work->fn),
              work->arg);
  }
}

// The thread of a CPU (made when the CPU is prepared, parked) becomes its
// stop-class task.
void cpu_stop_create(unsigned int cpu) {
  per_cpu(cpu_stopper_of, cpu).thread = per_cpu(cpu_stopper_task, cpu);
  sched_set_stop_task(static_cast<int>(cpu), per_cpu(cpu_stopper_task, cpu));
}

void cpu_stop_park(unsigned int cpu) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  WARN_ON(!list_empty(&stopper->works));
}

smpboot_thread cpu_stop_threads = {
    .store = nullptr,
    .list = {},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .mask = {},
    .selfparking = true,
    .thread_comm = "migration/%u",
};

}  // namespace

// ---- Interfaces -------------------------------------------------------------------

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg) {
  cpu_stop_done done;
  cpu_stop_work work = {{}, fn, arg, &done};
  cpu_stop_init_done(&done, 1);
  if (!cpu_stop_queue_work(cpu, &work)) return -ENOENT;
  // A stop of this CPU runs at once.
  _cond_resched();
  wait_for_completion(&done.completion);
  return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf) {
  work_buf->fn = fn;
  work_buf->arg = arg;
  work_buf->done = nullptr;
  return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg) {
  cpu_stop_done done;
  cpumask active;
  cpumask_clear(&active);
  cpumask_set_cpu(cpu1, &active);
  multi_stop_data msdata = {fn, arg, 2, &active, MULTI_STOP_NONE, ATOMIC_INIT(0)};
  cpu_stop_work work1 = {{}, multi_cpu_stop, &msdata, &done};
  cpu_stop_work work2 = {{}, multi_cpu_stop, &msdata, &done};
  cpu_stop_init_done(&done, 2);
  set_state(&msdata, MULTI_STOP_PREPARE);
  // The lower-numbered CPU's lock first, and its work first.
  unsigned int lo = cpu1, hi = cpu2;
  if (lo > hi) {
    lo = cpu2;
    hi = cpu1;
  }
  cpu_stopper *stopper1 = &per_cpu(cpu_stopper_of, lo);
  cpu_stopper *stopper2 = &per_cpu(cpu_stopper_of, hi);
  int err;
  for (;;) {
    spin_lock_irq(&stopper1->lock);
    spin_lock(&stopper2->lock);
    if (!stopper1->enabled || !stopper2->enabled) {
      err = -ENOENT;
    } else if (READ_ONCE(stop_cpus_in_progress)) {
      // stop_cpus is queueing for every CPU: queueing now could order the
      // two CPUs' works the other way round on one of them.
      err = -EDEADLK;
    } else {
      __cpu_stop_queue_work(stopper1, &work1);
      __cpu_stop_queue_work(stopper2, &work2);
      err = 0;
    }
    spin_unlock(&stopper2->lock);
    spin_unlock_irq(&stopper1->lock);
    if (err != -EDEADLK) break;
    while (READ_ONCE(stop_cpus_in_progress)) cpu_relax();
  }
  if (err) return -ENOENT;
  wait_for_completion(&done.completion);
  return done.ret;
}

int stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  mutex_lock(&stop_cpus_mutex);
  int ret = __stop_cpus(cpumask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

int try_stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg) {
  if (!mutex_trylock(&stop_cpus_mutex)) return -EAGAIN;
  int ret = __stop_cpus(cpumask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus) {
  get_online_cpus();
  int ret;
  if (!stop_machine_initialized) {
    // Early boot: one CPU, no threads yet.
    WARN_ON_ONCE(cpumask_weight(cpu_online_mask) > 1);
    unsigned long flags;
    local_irq_save(flags);
    ret = fn(data);
    local_irq_restore(flags);
  } else {
    multi_stop_data msdata = {fn, data, cpumask_weight(cpu_online_mask), cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
    set_state(&msdata, MULTI_STOP_PREPARE);
    ret = stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
  }
  put_online_cpus();
  return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus) {
  BUG_ON(cpu_active(raw_smp_processor_id()));
  multi_stop_data msdata = {fn, data, cpumask_weight(cpu_active_mask) + 1, cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
  // This path cannot sleep.
  while (!mutex_trylock(&stop_cpus_mutex)) cpu_relax();
  set_state(&msdata, MULTI_STOP_PREPARE);
  cpu_stop_done done;
  cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
  queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
  int ret = multi_cpu_stop(&msdata);
  while (!completion_done(&done.completion)) cpu_relax();
  mutex_unlock(&stop_cpus_mutex);
  return ret ?: done.ret;
}

void stop_machine_park(int cpu) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  // Works queued from now on are completed at once as not run.
  stopper->enabled = false;
  kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu) {
  cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
  stopper->enabled = true;
  kthread_unpark(stopper->thread);
}

int cpu_stop_init() {
  for_each_possible_cpu(cpu) {
    cpu_stopper *stopper = &per_cpu(cpu_stopper_of, cpu);
    spin_lock_init(&stopper->lock);
    list_init(&stopper->works);
  }
  // The threads come from kthreadd.  Only the test image runs the
  // initcalls before it exists (on the boot thread, one CPU): there
  // stop_machine keeps its early form.
  if (!READ_ONCE(kthreadd_task)) return 0;
  cpu_stop_threads.store = &cpu_stopper_task;
  BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
  stop_machine_unpark(static_cast<int>(raw_smp_processor_id()));
  stop_machine_initialized = true;
  return 0;
}
early_initcall(cpu_stop_init);

void cpu_stop_reset_for_test() {
  if (cpu_stop_threads.store) smpboot_unregister_percpu_thread(&cpu_stop_threads);
  cpu_stop_threads.store = nullptr;
  for_each_possible_cpu(cpu) {
    per_cpu(cpu_stopper_of, cpu) = cpu_stopper{};
    per_cpu(cpu_stopper_task, cpu) = nullptr;
    sched_set_stop_task(static_cast<int>(cpu), nullptr);
  }
  stop_machine_initialized = false;
  stop_cpus_in_progress = false;
}

}  // namespace varnu
