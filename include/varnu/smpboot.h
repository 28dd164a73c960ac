// Per-CPU kernel threads that follow their CPU through hot-plug: created
// parked when a CPU is prepared, unparked when it is online, parked when it
// goes down.  Also the idle task of each CPU and the death-report protocol
// for processor ports that take CPUs offline by themselves.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// The descriptor of one kind of per-CPU thread.
struct smpboot_thread {
  task_struct **store;  // per-CPU slot of each CPU's thread
  list_link list;       // in hotplug_threads
  int (*thread_should_run)(unsigned int cpu);
  void (*thread_fn)(unsigned int cpu);
  void (*create)(unsigned int cpu);
  void (*setup)(unsigned int cpu);
  void (*cleanup)(unsigned int cpu, bool online);
  void (*park)(unsigned int cpu);
  void (*unpark)(unsigned int cpu);
  cpumask mask;      // CPUs the thread runs on (others keep it parked)
  bool selfparking;  // its owner parks and unparks it
  const char *thread_comm;  // "name/%u"
};

// The per-thread record (the thread's data argument).
enum class smpboot_status : int { none = 0, active = 1, parked = 2 };
struct smpboot_thread_ctx {
  unsigned int cpu;
  smpboot_status status;
  smpboot_thread *ht;
};

int smpboot_register_percpu_thread_cpumask(smpboot_thread *plug_thread, const cpumask *mask);
inline int smpboot_register_percpu_thread(smpboot_thread *plug_thread) {
  return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}
void smpboot_unregister_percpu_thread(smpboot_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(smpboot_thread *plug_thread, const cpumask *new_mask);

// Hot-plug state callbacks.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// Idle tasks.
task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu();
void idle_threads_init();

// Death reporting (per-CPU value; the numbers are the protocol).
constexpr int CPU_ONLINE = 0x0002;
constexpr int CPU_UP_PREPARE = 0x0003;
constexpr int CPU_DEAD = 0x0007;
constexpr int CPU_POST_DEAD = 0x0009;
constexpr int CPU_BROKEN = 0x000B;
constexpr int CPU_DEAD_FROZEN = 0x0017;
int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death();

// Host tests: no descriptor registered, no idle task recorded, every
// death-report value back to its initial one.
void smpboot_reset_for_test();

}  // namespace varnu
