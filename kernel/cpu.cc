// The CPU hot-plug state machine: the two state tables, the walks up and
// down with their rollback, the per-CPU "cpuhp/%u" thread that runs the
// online states, bring-up and take-down of a CPU, callback installation,
// the read and writer holds on the set of online CPUs, suspend's freezing
// of the secondary CPUs, and the contents of the sysfs files.
#include <mips/smp-ops.h>
#include <varnu/bug.h>
#include <varnu/clockchips.h>
#include <varnu/cpuhotplug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_hotplug_placeholder.h>
#include <varnu/smp.h>
#include <varnu/smpboot.h>
#include <varnu/sprintf.h>
#include <varnu/stop_machine.h>
#include <varnu/tick.h>
#include <varnu/timer.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }

// Both tables are indexed by the raw state number; get_step picks the table, so each number is
// looked up in exactly one of them even where the index ranges overlap.
constexpr unsigned int BP_STATES = CPUHP_TEARDOWN_CPU + 1;  // 0..134
constexpr unsigned int AP_STATES = CPUHP_ONLINE + 1;        // 0..187

// Declared ahead because boot_bp_table names them as the "cpu:bringup" and "cpu:teardown"
// callbacks.
int takedown_cpu(unsigned int cpu);
int bringup_cpu(unsigned int cpu);

struct bp_table {
  cpuhp_state_desc s[BP_STATES];
};
struct ap_table {
  cpuhp_state_desc s[AP_STATES];
};

// Fills only the single-callback pointers, the name and cant_stop; every other field keeps the
// zero from the table's value-initialisation.
constexpr void set_step(cpuhp_state_desc &d, const char *name, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int), bool cant_stop = false) {
  d.name = name;
  d.startup.single = startup;
  d.teardown.single = teardown;
  d.cant_stop = cant_stop;
}

// The states present at boot, with the callbacks of the subsystems built
// so far (`callbacks` false leaves those out, for tests; the machine's own
// stay).  Left empty until their owners exist: "relay:prepare",
// "slab:prepare", "sched:starting" (their states keep their names).
constexpr bp_table boot_bp_table(bool callbacks) {
  bp_table t{};
  // With callbacks false, cb turns a subsystem's callback into nullptr; steps written without cb
  // keep their callbacks either way.
  auto cb = [callbacks](int (*f)(unsigned int)) { return callbacks ? f : nullptr; };
  set_step(t.s[CPUHP_OFFLINE], "offline", nullptr, nullptr);
  // cant_stop marks a state that write_cpuhp_target refuses as a target.
  set_step(t.s[CPUHP_CREATE_THREADS], "threads:prepare", smpboot_create_threads, nullptr, true);
  set_step(t.s[CPUHP_PERF_PREPARE], "perf:prepare", nullptr, nullptr);
  set_step(t.s[CPUHP_WORKQUEUE_PREP], "workqueue:prepare", cb(workqueue_prepare_cpu), nullptr);
  set_step(t.s[CPUHP_HRTIMERS_PREPARE], "hrtimers:prepare", cb(hrtimers_prepare_cpu), cb(hrtimers_dead_cpu));
  set_step(t.s[CPUHP_SMPCFD_PREPARE], "smpcfd:prepare", cb(smpcfd_prepare_cpu), cb(smpcfd_dead_cpu));
  set_step(t.s[CPUHP_RELAY_PREPARE], "relay:prepare", nullptr, nullptr);
  set_step(t.s[CPUHP_SLAB_PREPARE], "slab:prepare", nullptr, nullptr);
  set_step(t.s[CPUHP_RCUTREE_PREP], "RCU/tree:prepare", cb(rcutree_prepare_cpu), cb(rcutree_dead_cpu));
  set_step(t.s[CPUHP_TIMERS_DEAD], "timers:dead", nullptr, cb(timers_dead_cpu));
  set_step(t.s[CPUHP_BRINGUP_CPU], "cpu:bringup", bringup_cpu, nullptr, true);
  set_step(t.s[CPUHP_TEARDOWN_CPU], "cpu:teardown", nullptr, takedown_cpu, true);
  return t;
}

constexpr ap_table boot_ap_table(bool callbacks) {
  ap_table t{};
  auto cb = [callbacks](int (*f)(unsigned int)) { return callbacks ? f : nullptr; };
  set_step(t.s[CPUHP_AP_IDLE_DEAD], "idle:dead", nullptr, nullptr);
  set_step(t.s[CPUHP_AP_OFFLINE], "ap:offline", nullptr, nullptr, true);
  set_step(t.s[CPUHP_AP_SCHED_STARTING], "sched:starting", nullptr, nullptr);
  set_step(t.s[CPUHP_AP_RCUTREE_DYING], "RCU/tree:dying", nullptr, cb(rcutree_dying_cpu));
  set_step(t.s[CPUHP_AP_SMPCFD_DYING], "smpcfd:dying", nullptr, cb(smpcfd_dying_cpu));
  set_step(t.s[CPUHP_AP_ONLINE], "ap:online", nullptr, nullptr);
  set_step(t.s[CPUHP_AP_SMPBOOT_THREADS], "smpboot/threads:online", smpboot_unpark_threads, nullptr);
  set_step(t.s[CPUHP_AP_PERF_ONLINE], "perf:online", nullptr, nullptr);
  set_step(t.s[CPUHP_AP_WORKQUEUE_ONLINE], "workqueue:online", cb(workqueue_online_cpu), cb(workqueue_offline_cpu));
  set_step(t.s[CPUHP_AP_RCUTREE_ONLINE], "RCU/tree:online", cb(rcutree_online_cpu), cb(rcutree_offline_cpu));
  // PLACEHOLDER callbacks until the scheduler builds its own (see
  // <varnu/sched_hotplug_placeholder.h>).
  set_step(t.s[CPUHP_AP_ACTIVE], "sched:active", cb(sched_cpu_activate), cb(sched_cpu_deactivate));
  set_step(t.s[CPUHP_ONLINE], "online", nullptr, nullptr);
  return t;
}

// Writable copies: registration stores into them, and cpuhp_reset_for_test rebuilds them from the
// same functions.
bp_table cpuhp_bp = boot_bp_table(true);
ap_table cpuhp_ap = boot_ap_table(true);
#define cpuhp_bp_states (cpuhp_bp.s)
#define cpuhp_ap_states (cpuhp_ap.s)

// cpuhp_state_mutex guards names, callbacks and instance lists in the tables; cpu_add_remove_lock
// is the outer lock of every up or down request, taken through cpu_maps_update_begin.
DEFINE_MUTEX(cpuhp_state_mutex);
DEFINE_MUTEX(cpu_add_remove_lock);

// The reader-writer hold on the set of online CPUs.
struct hotplug_hold {
  // The task inside cpu_hotplug_begin; its own get_online_cpus and put_online_cpus calls return at
  // once, so it cannot wait on itself.
  task_struct *active_writer;
  waitqueue_head wq;
  mutex lock;
  // Number of readers holding the set of online CPUs; the writer sleeps on wq until it is zero.
  atomic_t refcount;
};
hotplug_hold cpu_hotplug = {nullptr, __WAITQUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
                            __MUTEX_INITIALIZER(cpu_hotplug.lock), {0}};

cpuhp_state cpuhp_states[NR_CPUS];

// Everything above "cpu:bringup" is an AP state except "cpu:teardown", which sits in the BP
// numbering and runs on the driving CPU.
inline bool cpuhp_is_ap_state(unsigned int state) {
  return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

cpuhp_state_desc *get_step(unsigned int state) {
  return cpuhp_is_ap_state(state) ? &cpuhp_ap_states[state] : &cpuhp_bp_states[state];
}

// Runs one state's callback in one direction: for all instances of a
// multi-instance state unless `node` names one.
int cpuhp_invoke_callback(unsigned int cpu, unsigned int state, bool bringup, list_link *node) {
  // A missing callback counts as success, so states without one are walked through.
  cpuhp_state_desc *step = get_step(state);
  if (!step->multi_instance) {
    auto cb = bringup ? step->startup.single : step->teardown.single;
    return cb ? cb(cpu) : 0;
  }
  auto cb = bringup ? step->startup.multi : step->teardown.multi;
  if (!cb) return 0;
  if (node) return cb(cpu, node);
  // cnt counts the instances that succeeded; both walks start at the list head, so the undo covers
  // exactly those, and the failing instance itself is not undone.
  int cnt = 0;
  for (list_link *n = step->list.next; n != &step->list; n = n->next) {
    int ret = cb(cpu, n);
    if (ret) {
      // Undo the instances already done, from the head of the list.
      auto undo = bringup ? step->teardown.multi : step->startup.multi;
      if (undo) {
        for (list_link *m = step->list.next; m != &step->list && cnt > 0; m = m->next, cnt--) undo(cpu, m);
      }
      return ret;
    }
    cnt++;
  }
  return 0;
}

// On entry st->state is the state whose start-up failed; it is stepped past first. Example: target
// 5, failure at 8: tear-downs run for 7 and 6 and the walk ends at 5. Their results are ignored,
// and steps marked skip_onerr are passed over.
void undo_cpu_up(unsigned int cpu, cpuhp_state *st) {
  for (st->state--; st->state > st->target; st->state--) {
    if (!get_step(st->state)->skip_onerr) cpuhp_invoke_callback(cpu, st->state, false, nullptr);
  }
}

// The states whose tear-down already ran are brought up again, up to and
// including the state the walk started from.
void undo_cpu_down(unsigned int cpu, cpuhp_state *st) {
  // Example: a walk down from 9 tore down 9 and 8, then failed at 7, so st->state is 7 and the
  // target 9: start-ups run for 8 and 9, while 7, whose tear-down did not finish, is left alone.
  while (st->state < st->target) {
    st->state++;
    if (!get_step(st->state)->skip_onerr) cpuhp_invoke_callback(cpu, st->state, true, nullptr);
  }
}

int cpuhp_up_callbacks(unsigned int cpu, cpuhp_state *st, unsigned int target) {
  // The start of this walk, used as the rollback target.
  const unsigned int prev = st->state;
  while (st->state < target) {
    st->state++;
    int ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr);
    if (ret) {
      // A CPU that came up but failed in its thread is left online there
      // (its prepare states still hold); its thread rolled its own walk
      // back already.
      if (st->state > CPUHP_BRINGUP_CPU && prev <= CPUHP_BRINGUP_CPU && target >= CPUHP_BRINGUP_CPU &&
          cpu_online(cpu))
        return ret;
      // st->target is overwritten with the walk's start, so after a failure it no longer holds the
      // caller's request.
      st->target = prev;
      undo_cpu_up(cpu, st);
      return ret;
    }
  }
  return 0;
}

int cpuhp_down_callbacks(unsigned int cpu, cpuhp_state *st, unsigned int target) {
  const unsigned int prev = st->state;
  // st->state is lowered only after a tear-down succeeds, so on failure it names the failing
  // state, as undo_cpu_down expects.
  while (st->state > target) {
    int ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr);
    if (ret) {
      st->target = prev;
      undo_cpu_down(cpu, st);
      return ret;
    }
    st->state--;
  }
  return 0;
}

// ---- The per-CPU hotplug thread --------------------------------------------

int cpuhp_should_run(unsigned int cpu) { return cpuhp_states[cpu].should_run; }

// Declared here because cpuhp_create reads it; it is defined after cpuhp_threads.
DECLARE_PER_CPU(task_struct *, cpuhp_thread_slot);

// Run once the CPU's thread exists (parked): the record learns it.
void cpuhp_create(unsigned int cpu) {
  // Until this runs, st->thread is null and cpuhp_issue_call invokes callbacks directly.
  init_completion(&cpuhp_states[cpu].done);
  cpuhp_states[cpu].thread = per_cpu(cpuhp_thread_slot, cpu);
}

void cpuhp_thread_fun(unsigned int cpu) {
  cpuhp_state *st = &cpuhp_states[cpu];
  int ret = 0;
  // Fields written before should_run are read after it.
  smp_mb();
  // A wake-up with no pending request returns without touching result or completing done.
  if (!st->should_run) return;
  st->should_run = false;
  if (st->single) {
    // States below "ap:online" run with interrupts disabled, as they do inside take_cpu_down.
    if (st->cb_state < CPUHP_AP_ONLINE) {
      local_irq_disable();
      ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
      local_irq_enable();
    } else {
      ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
    }
  } else if (st->rollback) {
    // After a failed take-down on the driving CPU (which leaves the CPU
    // at "cpu:teardown" or above), the online start-ups run again.
    BUG_ON(st->state < CPUHP_TEARDOWN_CPU);
    undo_cpu_down(cpu, st);
    st->rollback = false;
  } else {
    // A full walk needs the CPU at least online-idle. A walk down stops at "cpu:teardown", because
    // the states below are run from the driving CPU by takedown_cpu and take_cpu_down; for
    // example, target OFFLINE ends the thread's walk at "cpu:teardown".
    BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
    if (st->state < st->target)
      ret = cpuhp_up_callbacks(cpu, st, st->target);
    else if (st->state > st->target)
      ret = cpuhp_down_callbacks(cpu, st, st->target > CPUHP_TEARDOWN_CPU ? st->target : CPUHP_TEARDOWN_CPU);
  }
  // result is written before complete(), and the waiter reads it only after wait_for_completion
  // returns.
  st->result = ret;
  complete(&st->done);
}

// store is filled in cpuhp_threads_init; with selfparking set, the threads are parked and unparked
// by this file's own calls in takedown_cpu, cpuhp_online_idle and cpuhp_threads_init.
smpboot_thread cpuhp_threads = {
    .store = nullptr,
    .list = {},
    .thread_should_run = cpuhp_should_run,
    .thread_fn = cpuhp_thread_fun,
    .create = cpuhp_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .mask = {},
    .selfparking = true,
    .thread_comm = "cpuhp/%u",
};

// The store of cpuhp_threads: the thread pointer of each CPU's record,
// reached as a per-CPU slot.
DEFINE_PER_CPU(task_struct *, cpuhp_thread_slot);

void cpuhp_wake_thread(cpuhp_state *st) {
  // The barrier orders the request fields the caller wrote before should_run, and pairs with the
  // smp_mb in cpuhp_thread_fun.
  smp_mb();
  WRITE_ONCE(st->should_run, true);
  wake_up_process(st->thread);
}

int cpuhp_kick_ap_work(unsigned int cpu) {
  cpuhp_state *st = &cpuhp_states[cpu];
  // Requests a full walk toward st->target, which the caller sets beforehand; the caller blocks
  // until the thread completes done.
  st->result = 0;
  st->single = false;
  cpuhp_wake_thread(st);
  wait_for_completion(&st->done);
  return st->result;
}

// One callback for registration: on the CPU's thread for an AP state of an
// online CPU that has one; directly otherwise.
int cpuhp_issue_call(unsigned int cpu, unsigned int state, bool bringup, list_link *node) {
  cpuhp_state_desc *sp = get_step(state);
  if ((bringup && !sp->startup.single) || (!bringup && !sp->teardown.single)) return 0;
  int ret;
  if (cpuhp_is_ap_state(state)) {
    // An offline CPU is skipped with success; the callback is already in the table, so a later
    // bring-up runs it there.
    if (!cpu_online(cpu)) return 0;
    cpuhp_state *st = &cpuhp_states[cpu];
    // No thread yet, as before cpuhp_threads_init: the callback runs on the calling CPU.
    if (!st->thread) {
      ret = cpuhp_invoke_callback(cpu, state, bringup, node);
    } else {
      st->cb_state = state;
      st->single = true;
      st->bringup = bringup;
      st->node = node;
      cpuhp_wake_thread(st);
      wait_for_completion(&st->done);
      ret = st->result;
    }
  } else {
    ret = cpuhp_invoke_callback(cpu, state, bringup, node);
  }
  // Tear-downs issued here, during removal or rollback, have no way back, so a failure stops the
  // kernel.
  BUG_ON(ret && !bringup);
  return ret;
}

// ---- Bring-up -----------------------------------------------------------------

int bringup_wait_for_ap(unsigned int cpu) {
  // done is completed by cpuhp_online_idle when the CPU's target is online-idle or lower, or
  // otherwise by the CPU's thread after its walk further up; result then holds that walk's result.
  cpuhp_state *st = &cpuhp_states[cpu];
  wait_for_completion(&st->done);
  BUG_ON(!cpu_online(cpu));
  return st->result;
}

// The idle task must exist before __cpu_up starts the CPU on it; an error pointer becomes the
// return code.
int bringup_cpu(unsigned int cpu) {
  task_struct *idle = idle_thread_get(cpu);
  if (IS_ERR(idle)) return static_cast<int>(PTR_ERR(idle));
  int ret = __cpu_up(cpu, idle);
  if (ret) return ret;
  return bringup_wait_for_ap(cpu);
}

int _cpu_up(unsigned int cpu, bool tasks_frozen, unsigned int target) {
  cpuhp_state *st = &cpuhp_states[cpu];
  int ret = 0;
  // The writer hold lasts the whole operation, so no reader holds the online set meanwhile.
  cpu_hotplug_begin();
  if (!cpu_present(cpu)) {
    ret = -EINVAL;
    goto out;
  }
  // Already at or above the target: success with nothing done.
  if (st->state >= target) goto out;
  // From fully offline the idle task is checked before st is changed, so that failure leaves state
  // and target untouched.
  if (st->state == CPUHP_OFFLINE) {
    task_struct *idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
      ret = static_cast<int>(PTR_ERR(idle));
      goto out;
    }
  }
  cpuhp_tasks_frozen = tasks_frozen;
  st->target = target;
  // Above "cpu:bringup" the CPU is running and only its thread can walk further; the BP walk below
  // then does nothing, because st->state already exceeds its cap.
  if (st->state > CPUHP_BRINGUP_CPU) {
    ret = cpuhp_kick_ap_work(cpu);
    if (ret) goto out;
  }
  // The BP walk stops at "cpu:bringup", whose bringup_cpu starts the CPU and waits for the AP side
  // to reach st->target. Example: OFFLINE to ONLINE runs each prepare state here, then
  // bringup_cpu, then the AP states on the new CPU.
  ret = cpuhp_up_callbacks(cpu, st, target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU);
out:
  cpu_hotplug_done();
  return ret;
}

// ---- Take-down --------------------------------------------------------------------

struct take_down_args {
  unsigned int cpu;
  unsigned int target;
};

// On the dying CPU, interrupts off, everything else held.
int take_cpu_down(void *arg) {
  auto *a = static_cast<take_down_args *>(arg);
  cpuhp_state *st = &cpuhp_states[a->cpu];
  // If __cpu_disable refuses, stop_machine hands the error to takedown_cpu, which unparks the
  // hotplug thread again.
  int err = __cpu_disable();
  if (err < 0) return err;
  // The CPU's thread must have stopped at "cpu:teardown"; the decrement steps into the AP states
  // below it, which run here with interrupts off and their results ignored.
  WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
  st->state--;
  // Example: target OFFLINE tears down every state above "ap:offline"; a higher target stops the
  // loop at the target.
  const unsigned int floor = a->target > CPUHP_AP_OFFLINE ? a->target : CPUHP_AP_OFFLINE;
  for (; st->state > floor; st->state--) cpuhp_invoke_callback(a->cpu, st->state, false, nullptr);
  tick_handover_do_timer();
  stop_machine_park(static_cast<int>(a->cpu));
  return 0;
}

int takedown_cpu(unsigned int cpu) {
  cpuhp_state *st = &cpuhp_states[cpu];
  take_down_args args{cpu, st->target};
  // The hotplug thread and the per-CPU threads are parked before the stop, so none of them runs on
  // the CPU as it leaves.
  kthread_park(st->thread);
  smpboot_park_threads(cpu);
  cpumask one;
  cpumask_clear(&one);
  cpumask_set_cpu(cpu, &one);
  int err = stop_machine(take_cpu_down, &args, &one);
  if (err) {
    kthread_unpark(st->thread);
    return err;
  }
  // After the stop the CPU must be offline; done is then completed by cpuhp_complete_idle_dead,
  // which the dying CPU sends from cpuhp_report_idle_dead.
  BUG_ON(cpu_online(cpu));
  wait_for_completion(&st->done);
  BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
  __cpu_die(cpu);
  tick_cleanup_dead_cpu(static_cast<int>(cpu));
  return 0;
}

void cpuhp_complete_idle_dead(void *arg) { complete(&static_cast<cpuhp_state *>(arg)->done); }

int _cpu_down(unsigned int cpu, bool tasks_frozen, unsigned int target) {
  cpuhp_state *st = &cpuhp_states[cpu];
  // Checked before the writer hold is taken: the last online CPU is refused with -EBUSY.
  if (num_online_cpus() == 1) return -EBUSY;
  if (!cpu_present(cpu)) return -EINVAL;
  cpu_hotplug_begin();
  cpuhp_tasks_frozen = tasks_frozen;
  const unsigned int prev = st->state;
  st->target = target;
  int ret = 0;
  // A CPU at online-idle or above first has its thread tear down AP states, at most as far as
  // "cpu:teardown".
  if (prev >= CPUHP_AP_ONLINE_IDLE) {
    ret = cpuhp_kick_ap_work(cpu);
    if (ret) goto out;
    // A target at online-idle or above is reached by the thread alone.
    if (st->state >= CPUHP_AP_ONLINE_IDLE) goto out;
  }
  // The rest runs here; the "cpu:teardown" step's takedown_cpu stops the CPU.
  ret = cpuhp_down_callbacks(cpu, st, target);
  // cpuhp_down_callbacks has already restored the states it walked, so st->state is back where
  // this walk began; the thread then starts again the AP states it tore down, up to prev. Example:
  // prev ONLINE and takedown_cpu fails: start-ups rerun from "cpu:teardown" to ONLINE. ret keeps
  // the first error.
  if (ret && st->state >= CPUHP_TEARDOWN_CPU && st->state < prev) {
    st->target = prev;
    st->rollback = true;
    cpuhp_kick_ap_work(cpu);
  }
out:
  cpu_hotplug_done();
  return ret;
}

// PLACEHOLDER for the driver model's device-hotplug lock (the driver-model
// issue's lock_device_hotplug_sysfs / unlock_device_hotplug): a lock of
// our own with the same answer when it is busy.
DEFINE_MUTEX(device_hotplug_lock_standin);
// Returns 0 holding the lock; when busy it sleeps 5 ticks and returns -ERESTARTNOINTR, so the
// system call is restarted and tries again.
int lock_device_hotplug_sysfs() {
  if (mutex_trylock(&device_hotplug_lock_standin)) return 0;
  schedule_timeout_uninterruptible(5);
  return -ERESTARTNOINTR;
}
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock_standin); }

// ---- Installing callbacks ----------------------------------------------------------

int cpuhp_store_callbacks(unsigned int state, const char *name, cpuhp_callback startup, cpuhp_callback teardown,
                          bool multi_instance) {
  int ret = 0;
  mutex_lock(&cpuhp_state_mutex);
  // A request for a dynamic range takes the first slot in it with no name; ret carries the slot
  // number out of the search, or -ENOSPC when every slot is named.
  if (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN) {
    const bool online = state == CPUHP_AP_ONLINE_DYN;
    const unsigned int first = online ? CPUHP_AP_ONLINE_DYN : CPUHP_BP_PREPARE_DYN;
    const unsigned int last = online ? CPUHP_AP_ONLINE_DYN_END : CPUHP_BP_PREPARE_DYN_END;
    ret = -ENOSPC;
    for (unsigned int i = first; i <= last; i++) {
      if (!get_step(i)->name) {
        ret = static_cast<int>(i);
        break;
      }
    }
    if (ret < 0) {
      WARN(1, "No more dynamic states available for CPU hotplug\n");
      goto out;
    }
    state = static_cast<unsigned int>(ret);
    ret = 0;
  }
  {
    cpuhp_state_desc *sp = get_step(state);
    // A named state cannot be overwritten (-EBUSY); a null name skips this check.
    if (name && sp->name) {
      ret = -EBUSY;
      goto out;
    }
    sp->startup = startup;
    sp->teardown = teardown;
    sp->name = name;
    sp->multi_instance = multi_instance;
    // The instance list starts empty on every store.
    list_init(&sp->list);
  }
  // Success returns the state number, which for a dynamic request is the slot found.
  ret = static_cast<int>(state);
out:
  mutex_unlock(&cpuhp_state_mutex);
  return ret;
}

// Clears one entry.  (Not through the store: the first slot of each
// dynamic range would read as a request for a free slot.)
void cpuhp_clear_callbacks(unsigned int state) {
  mutex_lock(&cpuhp_state_mutex);
  cpuhp_state_desc *sp = get_step(state);
  sp->name = nullptr;
  sp->startup.single = nullptr;
  sp->teardown.single = nullptr;
  sp->multi_instance = false;
  list_init(&sp->list);
  mutex_unlock(&cpuhp_state_mutex);
}

// After start-up failed on `failedcpu`: tear down on the CPUs before it.
void cpuhp_rollback_install(unsigned int failedcpu, unsigned int state, list_link *node) {
  // Present CPUs are walked in order up to but not including failedcpu, and only those that had
  // reached the state get the tear-down, matching the CPUs whose start-up ran before the failure.
  for_each_present_cpu(cpu) {
    if (static_cast<unsigned>(cpu) >= failedcpu) break;
    if (cpuhp_states[cpu].state >= state) cpuhp_issue_call(static_cast<unsigned>(cpu), state, false, node);
  }
}

}  // namespace

// ---- Interfaces -------------------------------------------------------------------------

int cpu_hotplug_disabled;
// Set by each up or down request to tell whether tasks are frozen for suspend.
bool cpuhp_tasks_frozen;
// CPUs taken down by freeze_secondary_cpus, to be brought back by enable_nonboot_cpus.
cpumask frozen_cpus;

cpuhp_state *cpuhp_get_state(unsigned int cpu) { return &cpuhp_states[cpu]; }
const cpuhp_state_desc *cpuhp_get_step(unsigned int state) { return get_step(state); }

void get_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  // Taking the mutex blocks new readers while a writer holds it, from cpu_hotplug_begin to
  // cpu_hotplug_done.
  mutex_lock(&cpu_hotplug.lock);
  atomic_inc(&cpu_hotplug.refcount);
  mutex_unlock(&cpu_hotplug.lock);
}

void put_online_cpus() {
  if (cpu_hotplug.active_writer == current) return;
  int refcount = atomic_dec_return(&cpu_hotplug.refcount);
  // An underflow warns and puts the count back to zero.
  if (WARN_ON(refcount < 0)) atomic_inc(&cpu_hotplug.refcount);
  // The last reader out wakes a writer waiting in cpu_hotplug_begin.
  if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq)) wake_up(&cpu_hotplug.wq);
}

void cpu_hotplug_begin() {
  wait_entry wait;
  init_wait_entry(&wait, 0);
  // Set before waiting, so the writer's own nested reader calls already pass.
  cpu_hotplug.active_writer = current;
  for (;;) {
    mutex_lock(&cpu_hotplug.lock);
    // The task joins the queue before it tests the count, so a put_online_cpus between the test
    // and schedule still wakes it.
    prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
    // The loop ends holding the mutex, which keeps new readers out until cpu_hotplug_done.
    if (!atomic_read(&cpu_hotplug.refcount)) break;
    mutex_unlock(&cpu_hotplug.lock);
    schedule();
  }
  finish_wait(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done() {
  cpu_hotplug.active_writer = nullptr;
  mutex_unlock(&cpu_hotplug.lock);
}

void cpu_maps_update_begin() { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done() { mutex_unlock(&cpu_add_remove_lock); }

// A counter, so disables nest and each one needs its own cpu_hotplug_enable.
void cpu_hotplug_disable() {
  cpu_maps_update_begin();
  cpu_hotplug_disabled++;
  cpu_maps_update_done();
}

void cpu_hotplug_enable() {
  cpu_maps_update_begin();
  // An enable without a matching disable warns once and leaves the count at zero.
  if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n")) {
  } else {
    cpu_hotplug_disabled--;
  }
  cpu_maps_update_done();
}

int do_cpu_up(unsigned int cpu, unsigned int target) {
  if (!cpu_possible(cpu)) {
    pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
    return -EINVAL;
  }
  int err;
  cpu_maps_update_begin();
  if (cpu_hotplug_disabled)
    err = -EBUSY;
  else
    err = _cpu_up(cpu, false, target);
  cpu_maps_update_done();
  return err;
}

int cpu_up(unsigned int cpu) { return do_cpu_up(cpu, CPUHP_ONLINE); }

int do_cpu_down(unsigned int cpu, unsigned int target) {
  int err;
  cpu_maps_update_begin();
  if (cpu_hotplug_disabled)
    err = -EBUSY;
  else
    err = _cpu_down(cpu, false, target);
  cpu_maps_update_done();
  return err;
}

int cpu_down(unsigned int cpu) { return do_cpu_down(cpu, CPUHP_OFFLINE); }

void notify_cpu_starting(unsigned int cpu) {
  cpuhp_state *st = &cpuhp_states[cpu];
  // Runs on the new CPU: start-ups up to "ap:online", or to st->target if lower, with results
  // ignored.
  const unsigned int target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;
  rcu_cpu_starting(cpu);
  while (st->state < target) {
    st->state++;
    cpuhp_invoke_callback(cpu, st->state, true, nullptr);
  }
}

void cpuhp_online_idle(int state) {
  cpuhp_state *st = &cpuhp_states[raw_smp_processor_id()];
  const unsigned int cpu = raw_smp_processor_id();
  // Only the online-idle report acts; any other state returns at once.
  if (state != CPUHP_AP_ONLINE_IDLE) return;
  st->state = CPUHP_AP_ONLINE_IDLE;
  stop_machine_unpark(static_cast<int>(cpu));
  if (st->thread) kthread_unpark(st->thread);
  // With a target of online-idle or lower, the bring-up waiter is released here; otherwise the
  // thread walks on and completes done itself.
  if (st->target <= CPUHP_AP_ONLINE_IDLE)
    complete(&st->done);
  else
    cpuhp_wake_thread(st);
}

void cpuhp_report_idle_dead() {
  const unsigned int cpu = raw_smp_processor_id();
  cpuhp_state *st = &cpuhp_states[cpu];
  // take_cpu_down must have left the CPU at "ap:offline".
  BUG_ON(st->state != CPUHP_AP_OFFLINE);
  rcu_report_dead(cpu);
  st->state = CPUHP_AP_IDLE_DEAD;
  // This CPU is offline: the first online one completes the waiter.
  smp_call_function_single(static_cast<int>(cpumask_first(cpu_online_mask)), cpuhp_complete_idle_dead, st, 0);
}

// PLACEHOLDER (tasks: the process list, address spaces' CPU masks): only
// the warning for a CPU still online; there is no process list to walk.
void clear_tasks_mm_cpumask(int cpu) { WARN_ON(cpu_online(static_cast<unsigned>(cpu))); }

int __cpuhp_setup_state(unsigned int state, const char *name, bool invoke, cpuhp_callback startup,
                        cpuhp_callback teardown, bool multi_instance) {
  // Only states from 1 to "sched:active", and only with a name, are accepted.
  if (state < 1 || state > CPUHP_AP_ACTIVE || !name) return -EINVAL;
  get_online_cpus();
  int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
  int dynstate = 0;
  // A dynamic online request goes on with its allocated state; a dynamic prepare request returns
  // its number here, running no start-up.
  if (ret > 0 && state == CPUHP_AP_ONLINE_DYN) {
    dynstate = ret;
    state = static_cast<unsigned int>(ret);
  } else if (ret > 0 && state == CPUHP_BP_PREPARE_DYN) {
    put_online_cpus();
    return ret;
  }
  if (ret < 0) goto out;
  ret = 0;
  // Without invoke or a start-up callback, the state is only stored.
  if (!invoke || !startup.single) goto out;
  for_each_present_cpu(cpu) {
    // CPUs below the state skip it; their later bring-up runs it from the table.
    if (cpuhp_states[cpu].state < state) continue;
    ret = cpuhp_issue_call(cpu, state, true, nullptr);
    if (ret) {
      // On failure the earlier CPUs get the tear-down if there is one, and the entry is cleared,
      // so a failed setup leaves no state behind; the error is returned.
      if (teardown.single) cpuhp_rollback_install(cpu, state, nullptr);
      cpuhp_clear_callbacks(state);
      goto out;
    }
  }
out:
  put_online_cpus();
  // Example: a dynamic online request given slot N returns N on success; a static state returns 0.
  if (!ret && dynstate) return dynstate;
  return ret;
}

void __cpuhp_remove_state(unsigned int state, bool invoke) {
  BUG_ON(state < 1 || state > CPUHP_AP_ACTIVE);
  cpuhp_state_desc *sp = get_step(state);
  get_online_cpus();
  // A multi-instance state with instances left warns but is cleared anyway; their tear-downs are
  // not run here.
  if (sp->multi_instance) {
    WARN(!list_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
  } else if (invoke && sp->teardown.single) {
    for_each_present_cpu(cpu) {
      if (cpuhp_states[cpu].state >= state) cpuhp_issue_call(cpu, state, false, nullptr);
    }
  }
  cpuhp_clear_callbacks(state);
  put_online_cpus();
}

int __cpuhp_state_add_instance(unsigned int state, list_link *node, bool invoke) {
  cpuhp_state_desc *sp = get_step(state);
  // Only multi-instance states take instances.
  if (!sp->multi_instance) return -EINVAL;
  int ret = 0;
  get_online_cpus();
  // Start-ups run on every CPU at or above the state before the node is listed; a failure rolls
  // back the earlier CPUs and returns without listing it.
  if (invoke && sp->startup.multi) {
    for_each_present_cpu(cpu) {
      if (cpuhp_states[cpu].state < state) continue;
      ret = cpuhp_issue_call(cpu, state, true, node);
      if (ret) {
        if (sp->teardown.multi) cpuhp_rollback_install(cpu, state, node);
        goto out;
      }
    }
  }
  // list_add puts the newest instance at the head, where cpuhp_invoke_callback starts its walk.
  mutex_lock(&cpuhp_state_mutex);
  list_add(node, &sp->list);
  mutex_unlock(&cpuhp_state_mutex);
out:
  put_online_cpus();
  return ret;
}

int __cpuhp_state_remove_instance(unsigned int state, list_link *node, bool invoke) {
  BUG_ON(state < 1 || state > CPUHP_AP_ACTIVE);
  cpuhp_state_desc *sp = get_step(state);
  if (!sp->multi_instance) return -EINVAL;
  get_online_cpus();
  // Tear-downs run before the node leaves the list; a failing one stops the kernel inside
  // cpuhp_issue_call.
  if (invoke && sp->teardown.multi) {
    for_each_present_cpu(cpu) {
      if (cpuhp_states[cpu].state >= state) cpuhp_issue_call(cpu, state, false, node);
    }
  }
  mutex_lock(&cpuhp_state_mutex);
  list_del(node);
  mutex_unlock(&cpuhp_state_mutex);
  put_online_cpus();
  return 0;
}

// ---- Boot --------------------------------------------------------------------------------

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_online(const cpumask *src) { cpumask_copy(&__cpu_online_mask, src); }

void set_cpu_online(unsigned int cpu, bool online) {
  if (online)
    cpumask_set_cpu(cpu, &__cpu_online_mask);
  else
    cpumask_clear_cpu(cpu, &__cpu_online_mask);
}
void set_cpu_active(unsigned int cpu, bool active) {
  if (active)
    cpumask_set_cpu(cpu, &__cpu_active_mask);
  else
    cpumask_clear_cpu(cpu, &__cpu_active_mask);
}
void set_cpu_present(unsigned int cpu, bool present) {
  if (present)
    cpumask_set_cpu(cpu, &__cpu_present_mask);
  else
    cpumask_clear_cpu(cpu, &__cpu_present_mask);
}
void set_cpu_possible(unsigned int cpu, bool possible) {
  if (possible)
    cpumask_set_cpu(cpu, &__cpu_possible_mask);
  else
    cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}

void boot_cpu_init() {
  const unsigned int cpu = raw_smp_processor_id();
  set_cpu_online(cpu, true);
  set_cpu_active(cpu, true);
  set_cpu_present(cpu, true);
  set_cpu_possible(cpu, true);
}

void boot_cpu_state_init() {
  for (auto &st : cpuhp_states) init_completion(&st.done);
  // Only the CPU running this is marked fully online; every other record keeps its
  // zero-initialised state.
  cpuhp_states[raw_smp_processor_id()].state = CPUHP_ONLINE;
}

void cpuhp_threads_init() {
  // The store is set here, before registration creates the threads.
  cpuhp_threads.store = &cpuhp_thread_slot;
  BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
  // Other CPUs' threads are unparked in cpuhp_online_idle as those CPUs come up; the boot CPU's
  // thread is unparked here.
  kthread_unpark(cpuhp_states[raw_smp_processor_id()].thread);
}

void bringup_nonboot_cpus(unsigned int max_cpus) {
  for_each_present_cpu(cpu) {
    // Stops once max_cpus CPUs are online; a CPU that fails to come up is passed over and its
    // error ignored.
    if (num_online_cpus() >= max_cpus) break;
    if (!cpu_online(cpu)) cpu_up(cpu);
  }
}

void smp_init() {
  idle_threads_init();
  cpuhp_threads_init();
  pr_info("smp: Bringing up secondary CPUs ...\n");
  bringup_nonboot_cpus(setup_max_cpus);
  const unsigned int n = num_online_cpus();
  // The node count is printed as a constant 1.
  pr_info("smp: Brought up %d node%s, %d CPU%s\n", 1, "", n, n > 1 ? "s" : "");
  smp_cpus_done(setup_max_cpus);
}

// ---- Suspend -----------------------------------------------------------------------------

int freeze_secondary_cpus(int primary) {
  int error = 0;
  cpu_maps_update_begin();
  // If the requested primary is offline, the first online CPU is kept instead.
  if (!cpu_online(static_cast<unsigned>(primary))) primary = static_cast<int>(cpumask_first(cpu_online_mask));
  cpumask_clear(&frozen_cpus);
  pr_info("Disabling non-boot CPUs ...\n");
  for_each_online_cpu(cpu) {
    if (static_cast<int>(cpu) == primary) continue;
    // The first error stops the loop; CPUs already taken down stay in frozen_cpus for
    // enable_nonboot_cpus.
    error = _cpu_down(cpu, true, CPUHP_OFFLINE);
    if (!error) {
      cpumask_set_cpu(cpu, &frozen_cpus);
    } else {
      pr_err("Error taking CPU%d down: %d\n", cpu, error);
      break;
    }
  }
  if (!error)
    BUG_ON(num_online_cpus() > 1);
  else
    pr_err("Non-boot CPUs are not disabled\n");
  // Nothing brings CPUs up again until resume.
  cpu_hotplug_disabled++;
  cpu_maps_update_done();
  return error;
}

void enable_nonboot_cpus() {
  cpu_maps_update_begin();
  if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n")) {
  } else {
    cpu_hotplug_disabled--;
  }
  // Only the CPUs recorded by freeze_secondary_cpus are brought back, each failure only logged;
  // the mask is emptied afterwards.
  if (!cpumask_empty(&frozen_cpus)) {
    pr_info("Enabling non-boot CPUs ...\n");
    for_each_cpu(cpu, &frozen_cpus) {
      int error = _cpu_up(cpu, true, CPUHP_ONLINE);
      if (!error)
        pr_info("CPU%d is up\n", cpu);
      else
        pr_warn("Error taking CPU%d up: %d\n", cpu, error);
    }
    cpumask_clear(&frozen_cpus);
  }
  cpu_maps_update_done();
}

int alloc_frozen_cpus() { return 0; }
core_initcall(alloc_frozen_cpus);

// Events 1 and 3 (hibernation and suspend prepare), 2 and 4 (their post
// events).
int cpu_hotplug_pm_callback(unsigned long action) {
  // Returns 1 for the four handled events and 0 for any other.
  switch (action) {
    case 1:
    case 3:
      cpu_hotplug_disable();
      return 1;
    case 2:
    case 4:
      cpu_hotplug_enable();
      return 1;
    default:
      return 0;
  }
}

// PLACEHOLDER (power management: register_pm_notifier): the callback
// above is registered once the power-management notifier chain exists.
int cpu_hotplug_pm_sync_init() { return 0; }
core_initcall(cpu_hotplug_pm_sync_init);

// ---- sysfs contents ------------------------------------------------------------------------

ssize_t show_cpuhp_states(char *buf) {
  constexpr size_t PAGE = 4096;
  ssize_t cur, res = 0;
  mutex_lock(&cpuhp_state_mutex);
  // Walks every number through both tables via get_step; unnamed states are left out, and each
  // named one gives a line with the number right-aligned in three columns, then the name.
  for (unsigned int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
    const cpuhp_state_desc *sp = get_step(i);
    if (sp->name) {
      cur = snprintf(buf + res, PAGE - static_cast<size_t>(res), "%3d: %s\n", i, sp->name);
      res += cur;
    }
  }
  mutex_unlock(&cpuhp_state_mutex);
  return res;
}

ssize_t show_cpuhp_state(unsigned int cpu, char *buf) { return snprintf(buf, 4096, "%d\n", cpuhp_states[cpu].state); }

ssize_t show_cpuhp_target(unsigned int cpu, char *buf) { return snprintf(buf, 4096, "%d\n", cpuhp_states[cpu].target); }

ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count) {
  cpuhp_state *st = &cpuhp_states[cpu];
  int target;
  int ret = kstrtoint(buf, 10, &target);
  if (ret) return ret;
  // Only the two end states are accepted as targets; unparsable text returns kstrtoint's error.
  if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE) return -EINVAL;
  ret = lock_device_hotplug_sysfs();
  if (ret) return ret;
  mutex_lock(&cpuhp_state_mutex);
  {
    const cpuhp_state_desc *sp = get_step(static_cast<unsigned>(target));
    // The target's step must be named and not marked cant_stop.
    ret = !sp->name || sp->cant_stop ? -EINVAL : 0;
  }
  mutex_unlock(&cpuhp_state_mutex);
  if (!ret) {
    // A target above the current state goes up; any other goes down.
    if (st->state < static_cast<unsigned>(target))
      ret = do_cpu_up(cpu, static_cast<unsigned>(target));
    else
      ret = do_cpu_down(cpu, static_cast<unsigned>(target));
  }
  unlock_device_hotplug();
  // Success answers with the whole write's count.
  return ret ? ret : static_cast<ssize_t>(count);
}

// PLACEHOLDER (driver model: the CPU subsystem's devices and attribute
// groups): the group "hotplug" with "states" in /sys/devices/system/cpu
// and "state" and "target" in each CPU's device are registered with the
// show and write functions above once the CPU subsystem exists.
int cpuhp_sysfs_init() { return 0; }
device_initcall(cpuhp_sysfs_init);

void cpuhp_threads_stop_for_test() {
  smpboot_unregister_percpu_thread(&cpuhp_threads);
  // With the thread pointers cleared, cpuhp_issue_call invokes callbacks directly.
  for (auto &st : cpuhp_states) st.thread = nullptr;
}

void cpuhp_reset_for_test(bool with_callbacks) {
  cpuhp_bp = boot_bp_table(with_callbacks);
  cpuhp_ap = boot_ap_table(with_callbacks);
  for (auto &st : cpuhp_states) {
    st = cpuhp_state{};
    init_completion(&st.done);
  }
  // CPU 0 is taken as the boot CPU and marked fully online.
  cpuhp_states[0].state = CPUHP_ONLINE;
  cpu_hotplug_disabled = 0;
  cpuhp_tasks_frozen = false;
  cpumask_clear(&frozen_cpus);
  atomic_set(&cpu_hotplug.refcount, 0);
  cpu_hotplug.active_writer = nullptr;
}

}  // namespace varnu
