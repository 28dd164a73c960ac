// Bringing a CPU up and taking it down as a walk through numbered states,
// 0 ("offline") to 187 ("online"): each state may carry a start-up
// callback (run on the way up) and a tear-down callback (run on the way
// down).  Subsystems install their callbacks in a fixed state or in a free
// slot of one of the two dynamic ranges.  Also: the read hold on the set of
// online CPUs, the disable count, the boot CPU's start, and taking every
// CPU but one down for suspend.
#pragma once

#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// The state numbers.  States 90 and above (but 134) belong to the CPU that
// moves ("AP" states); the others are run by the CPU that drives the
// operation ("BP" states).
enum cpuhp_state_nr : unsigned int {
  CPUHP_OFFLINE = 0,
  CPUHP_CREATE_THREADS = 1,
  CPUHP_PERF_PREPARE = 2,
  CPUHP_MM_WRITEBACK_DEAD = 13,
  CPUHP_MM_VMSTAT_DEAD = 14,
  CPUHP_SOFTIRQ_DEAD = 15,
  CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
  CPUHP_BLK_MQ_DEAD = 25,
  CPUHP_FS_BUFF_DEAD = 26,
  CPUHP_PRINTK_DEAD = 27,
  CPUHP_MM_MEMCQ_DEAD = 28,
  CPUHP_PERCPU_CNT_DEAD = 29,
  CPUHP_RADIX_DEAD = 30,
  CPUHP_PAGE_ALLOC_DEAD = 31,
  CPUHP_NET_DEV_DEAD = 32,
  CPUHP_WORKQUEUE_PREP = 38,
  CPUHP_HRTIMERS_PREPARE = 40,
  CPUHP_SMPCFD_PREPARE = 43,
  CPUHP_RELAY_PREPARE = 44,
  CPUHP_SLAB_PREPARE = 45,
  CPUHP_RCUTREE_PREP = 47,
  CPUHP_BLK_MQ_PREPARE = 55,
  CPUHP_NET_FLOW_PREPARE = 56,
  CPUHP_TOPOLOGY_PREPARE = 57,
  CPUHP_MM_ZS_PREPARE = 61,
  CPUHP_TIMERS_DEAD = 66,
  CPUHP_BP_PREPARE_DYN = 68,
  CPUHP_BP_PREPARE_DYN_END = 88,
  CPUHP_BRINGUP_CPU = 89,
  CPUHP_AP_IDLE_DEAD = 90,
  CPUHP_AP_OFFLINE = 91,
  CPUHP_AP_SCHED_STARTING = 92,
  CPUHP_AP_RCUTREE_DYING = 93,
  CPUHP_AP_SMPCFD_DYING = 131,
  CPUHP_AP_ONLINE = 133,
  CPUHP_TEARDOWN_CPU = 134,
  CPUHP_AP_ONLINE_IDLE = 135,
  CPUHP_AP_SMPBOOT_THREADS = 136,
  CPUHP_AP_PERF_ONLINE = 138,
  CPUHP_AP_WORKQUEUE_ONLINE = 151,
  CPUHP_AP_RCUTREE_ONLINE = 152,
  CPUHP_AP_ONLINE_DYN = 153,
  CPUHP_AP_ONLINE_DYN_END = 183,
  CPUHP_AP_ACTIVE = 186,
  CPUHP_ONLINE = 187,
};

// Number of slots of each dynamic range.
constexpr unsigned int CPUHP_ONLINE_DYN_SLOTS = CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1;
constexpr unsigned int CPUHP_PREPARE_DYN_SLOTS = CPUHP_BP_PREPARE_DYN_END - CPUHP_BP_PREPARE_DYN + 1;

// A callback: (CPU) for a single-instance state, (CPU, instance node) for a
// multi-instance one.
union cpuhp_callback {
  int (*single)(unsigned int cpu);
  int (*multi)(unsigned int cpu, list_link *node);
};

// One state's table entry.
struct cpuhp_state_desc {
  const char *name;  // NULL: the state is free
  cpuhp_callback startup;
  cpuhp_callback teardown;
  list_link list;  // instance nodes (multi-instance states)
  bool skip_onerr;
  bool cant_stop;
  bool multi_instance;
};

// The per-CPU record of a CPU's position in the machine.
struct cpuhp_state {
  unsigned int state;   // highest state whose start-up has run
  unsigned int target;  // the state the current operation aims at
  task_struct *thread;  // "cpuhp/%u"
  bool should_run;
  bool rollback;
  bool single;
  bool bringup;
  list_link *node;
  unsigned int cb_state;
  int result;
  completion done;
};

// ---- Up and down ----------------------------------------------------------

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int do_cpu_up(unsigned int cpu, unsigned int target);
int do_cpu_down(unsigned int cpu, unsigned int target);

// ---- Installing callbacks -------------------------------------------------

int __cpuhp_setup_state(unsigned int state, const char *name, bool invoke, cpuhp_callback startup,
                        cpuhp_callback teardown, bool multi_instance);
void __cpuhp_remove_state(unsigned int state, bool invoke);
int __cpuhp_state_add_instance(unsigned int state, list_link *node, bool invoke);
int __cpuhp_state_remove_instance(unsigned int state, list_link *node, bool invoke);

// Installs the callbacks and runs start-up on every present CPU already at
// or above the state.  CPUHP_AP_ONLINE_DYN / CPUHP_BP_PREPARE_DYN ask for a
// free dynamic slot; the online range returns the slot's number.
inline int cpuhp_setup_state(unsigned int state, const char *name, int (*startup)(unsigned int),
                             int (*teardown)(unsigned int)) {
  cpuhp_callback s, t;
  s.single = startup;
  t.single = teardown;
  return __cpuhp_setup_state(state, name, true, s, t, false);
}
// The same without running any callback.
inline int cpuhp_setup_state_nocalls(unsigned int state, const char *name, int (*startup)(unsigned int),
                                     int (*teardown)(unsigned int)) {
  cpuhp_callback s, t;
  s.single = startup;
  t.single = teardown;
  return __cpuhp_setup_state(state, name, false, s, t, false);
}
// A multi-instance state: callbacks run per instance, added later.
inline int cpuhp_setup_state_multi(unsigned int state, const char *name, int (*startup)(unsigned int, list_link *),
                                   int (*teardown)(unsigned int, list_link *)) {
  cpuhp_callback s, t;
  s.multi = startup;
  t.multi = teardown;
  return __cpuhp_setup_state(state, name, false, s, t, true);
}
inline void cpuhp_remove_state(unsigned int state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(unsigned int state) { __cpuhp_remove_state(state, false); }
inline void cpuhp_remove_multi_state(unsigned int state) { __cpuhp_remove_state(state, false); }
inline int cpuhp_state_add_instance(unsigned int state, list_link *node) {
  return __cpuhp_state_add_instance(state, node, true);
}
inline int cpuhp_state_add_instance_nocalls(unsigned int state, list_link *node) {
  return __cpuhp_state_add_instance(state, node, false);
}
inline int cpuhp_state_remove_instance(unsigned int state, list_link *node) {
  return __cpuhp_state_remove_instance(state, node, true);
}
inline int cpuhp_state_remove_instance_nocalls(unsigned int state, list_link *node) {
  return __cpuhp_state_remove_instance(state, node, false);
}

// ---- Holds and locks ------------------------------------------------------

void get_online_cpus();
void put_online_cpus();
void cpu_hotplug_begin();
void cpu_hotplug_done();
void cpu_hotplug_disable();
void cpu_hotplug_enable();
void cpu_maps_update_begin();
void cpu_maps_update_done();
extern int cpu_hotplug_disabled;
extern bool cpuhp_tasks_frozen;
extern cpumask frozen_cpus;

// ---- The processor port's calls -------------------------------------------

// On the new CPU, interrupts disabled, before it is marked online.
void notify_cpu_starting(unsigned int cpu);
// First act of the new CPU's idle loop (state CPUHP_AP_ONLINE_IDLE).
void cpuhp_online_idle(int state);
// The idle loop of an offline CPU, just before it stops.
void cpuhp_report_idle_dead();
// Removes the CPU from every address space's CPU mask.
void clear_tasks_mm_cpumask(int cpu);

// ---- Boot, suspend --------------------------------------------------------

void boot_cpu_init();
void boot_cpu_state_init();
void init_cpu_present(const cpumask *src);
void init_cpu_possible(const cpumask *src);
void init_cpu_online(const cpumask *src);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_possible(unsigned int cpu, bool possible);
void cpuhp_threads_init();
void smp_init();
void bringup_nonboot_cpus(unsigned int max_cpus);
int freeze_secondary_cpus(int primary);
inline int disable_nonboot_cpus() { return freeze_secondary_cpus(0); }
void enable_nonboot_cpus();
// The power-management events' handler (the registration is its caller).
int cpu_hotplug_pm_callback(unsigned long action);
int cpu_hotplug_pm_sync_init();
int alloc_frozen_cpus();

// ---- The sysfs files' contents ---------------------------------------------
// hotplug/states, cpuN/hotplug/state, cpuN/hotplug/target.  Each returns
// the bytes written to buf (one page) or, for the write, the count taken
// or a negative error.
ssize_t show_cpuhp_states(char *buf);
ssize_t show_cpuhp_state(unsigned int cpu, char *buf);
ssize_t show_cpuhp_target(unsigned int cpu, char *buf);
ssize_t write_cpuhp_target(unsigned int cpu, const char *buf, size_t count);
int cpuhp_sysfs_init();

// ---- Inspection and tests -------------------------------------------------

// The CPU's record (read-only use outside the state machine).
cpuhp_state *cpuhp_get_state(unsigned int cpu);
// The entry of a state, from the table of its side.
const cpuhp_state_desc *cpuhp_get_step(unsigned int state);
// Host tests: every CPU's record, the disable count and the tables as at
// boot (CPU 0 at CPUHP_ONLINE, the others at 0); with_callbacks false
// leaves the other subsystems' callbacks out of the boot tables (the names
// and the state machine's own callbacks stay).
void cpuhp_reset_for_test(bool with_callbacks);
// Host tests: stops the "cpuhp/%u" threads cpuhp_threads_init made.
void cpuhp_threads_stop_for_test();

}  // namespace varnu
