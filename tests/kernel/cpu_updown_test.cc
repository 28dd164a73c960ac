// Bringing CPU 1 up and taking it down through every state on the host
// port: the driving CPU's walk, the new CPU's starting states and its
// "cpuhp/1" thread's online states, the dying CPU's report, and a per-CPU
// thread that follows the CPU (created at the prepare stage, unparked when
// online, parked on the way down, unparked again).  The platform's start
// and stop of the second CPU are a small test table of operations; the
// scheduler's own activate/deactivate states are not built yet, so a test
// state marks CPU 1 active for the scheduler.
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/sched/sched_harness.h"

#include <mips/smp-ops.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/kthread.h>
#include <varnu/percpu.h>
#include <varnu/smp.h>
#include <varnu/smpboot.h>
#include <varnu/stop_machine.h>

namespace varnu {

// The call-function message: noted, taken at the target CPU's next tick.
bool updown_ipi_pending[NR_CPUS];
void arch_send_call_function_single_ipi(int cpu) { WRITE_ONCE(updown_ipi_pending[cpu], true); }
void arch_send_call_function_ipi_mask(const cpumask *mask) {
  for_each_cpu(c, mask) arch_send_call_function_single_ipi(c);
}

}  // namespace varnu

// CPU 1's idle task is the test's own (the host port starts CPU 1 on its
// fiber): the hot-plug code's fork_idle goes to this function (see
// cpu_updown_test.cmake).
namespace { varnu::task_struct *idle_for_cpu1; }
extern "C" varnu::task_struct *__wrap__ZN5varnu9fork_idleEi(int) { return idle_for_cpu1; }

namespace {

using namespace varnu;
using namespace varnu::test;

constexpr unsigned long IRQ_LINES_CPU1 = 0x8200;  // its message line and the timer

struct world;
world *w;

struct world {
  host::machine &m;
  sched_harness h;
  ktask idle1;
  bool started = false;
  bool restart = false;
  std::vector<std::string> log;  // "name@cpu by comm"

  explicit world(host::machine &mm) : m(mm), h(mm, {.two_cpus = false, .tick = true, .stoppers = false}) {
    w = this;
    sched_placeholders.stop_one_cpu = nullptr;  // the CPU stoppers serve every stop
    smp_reset_for_test();
    call_function_init();
    updown_ipi_pending[0] = updown_ipi_pending[1] = false;
    h.on_tick = [] {
      unsigned cpu = host::this_cpu();
      if (READ_ONCE(updown_ipi_pending[cpu])) {
        WRITE_ONCE(updown_ipi_pending[cpu], false);
        generic_smp_call_function_single_interrupt();
      }
    };
    cpuhp_reset_for_test(false);
    smpboot_reset_for_test();
    idle1.t.stack = &idle1.head;
    idle1.head.task = &idle1.t;
    idle1.head.cpu = 1;
    sched_harness::init_task_fields(&idle1.t, "swapper/1", PF_KTHREAD);
    idle_thread_set_boot_cpu();
    idle_for_cpu1 = &idle1.t;
    idle_threads_init();
    mp_ops = &ops;
    h.start_kthreadd();
  }

  ~world() {
    mp_ops = nullptr;
    h.on_tick = nullptr;
    cpuhp_reset_for_test(true);
    smpboot_reset_for_test();
    cpumask_clear(&cpu_callin_map);
    w = nullptr;
  }

  // ---- The platform's operations for CPU 1 ----

  static void ap_start() {
    notify_cpu_starting(1);
    cpumask_set_cpu(1, &cpu_callin_map);
    set_cpu_online(1, true);
    set_c0_status(IRQ_LINES_CPU1);
    write_c0_compare(host::count_at(host::now() + MS));
  }

  static void boot_secondary(int, task_struct *) {
    if (!w->started) {
      w->started = true;
      w->m.start_cpu(1, &w->idle1.head, [](void *) {
        ap_start();
        cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
      }, nullptr);
    } else {
      WRITE_ONCE(w->restart, true);
      smp_send_reschedule(1);
    }
  }

  static int cpu_disable() {
    note_disable();
    set_cpu_online(1, false);
    cpumask_clear_cpu(1, &cpu_callin_map);
    return 0;
  }

  static void cpu_die(unsigned) {}
  static void note_disable();

  static constexpr smp_platform_ops ops = {nullptr, nullptr, nullptr, nullptr, boot_secondary,
                                           nullptr, nullptr, cpu_disable, cpu_die};

  // Runs fn as a task on CPU 0 until it finished.
  bool drive(std::function<void()> fn, u64 limit = 2000 * MS) {
    ktask *k = h.spawn("driver", std::move(fn), 0);
    return h.run_until([k] { return k->finished; }, host::now() + limit);
  }
};

}  // namespace

namespace varnu {

// The dead CPU parks until it is started again, then runs its start-up
// steps and goes back to its idle loop.
void arch_cpu_idle_dead() {
  local_irq_disable();
  clear_c0_status(0x8000);
  while (!READ_ONCE(w->restart)) host::cpu_wait();
  w->restart = false;
  world::ap_start();
  cpuhp_online_idle(CPUHP_AP_ONLINE_IDLE);
}

}  // namespace varnu

namespace {

// ---- Test states and a per-CPU thread ------------------------------------------------

void note(const char *what, unsigned cpu) {
  w->log.push_back(std::string(what) + "@" + std::to_string(cpu) + " on " + std::to_string(smp_processor_id()) +
                   " by " + current->comm);
}

// The scheduler's part of the way up and down, for this test.
int active_up(unsigned cpu) {
  set_cpu_active(cpu, true);
  rq *rq = cpu_rq(static_cast<int>(cpu));
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  set_rq_online(rq);
  spin_unlock_irqrestore(&rq->lock, flags);
  note("active", cpu);
  return 0;
}
int active_down(unsigned cpu) {
  set_cpu_active(cpu, false);
  note("inactive", cpu);
  return 0;
}
int prep_up(unsigned cpu) {
  note("prepare", cpu);
  return 0;
}
int prep_down(unsigned cpu) {
  note("dead", cpu);
  return 0;
}

struct pcpu_counts {
  unsigned setup, park, unpark, cleanup, work;
  int should;
};
pcpu_counts counts[NR_CPUS];

smpboot_thread test_desc = {
    .store = nullptr,  // per-CPU slots, allocated by the test
    .list = {},
    .thread_should_run = [](unsigned cpu) { return counts[cpu].should; },
    .thread_fn =
        [](unsigned cpu) {
          counts[cpu].should = 0;
          counts[cpu].work++;
          note("work", cpu);
        },
    .create = nullptr,
    .setup = [](unsigned cpu) { counts[cpu].setup++; },
    .cleanup = [](unsigned cpu, bool) { counts[cpu].cleanup++; },
    .park = [](unsigned cpu) { counts[cpu].park++; },
    .unpark = [](unsigned cpu) { counts[cpu].unpark++; },
    .mask = {},
    .selfparking = false,
    .thread_comm = "test/%u",
};

task_struct *&slot_of(unsigned cpu) { return *per_cpu_ptr(test_desc.store, cpu); }

void world::note_disable() { note("disable", smp_processor_id()); }

bool has(const std::string &line) {
  for (auto &l : w->log)
    if (l == line) return true;
  return false;
}

TEST(CpuUpDown, BringUpTakeDownAndAgain) {
  host::machine m(1);
  world wd(m);
  for (auto &c : counts) c = {};
  test_desc.store = static_cast<task_struct **>(__alloc_percpu(sizeof(task_struct *), alignof(task_struct *)));

  ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "test:prepare", prep_up, prep_down), 68);
  ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:active", active_up, active_down), 153);

  ASSERT_TRUE(wd.drive([] {
    cpuhp_threads_init();
    // The stoppers: "migration/0" now, "migration/1" when CPU 1 is prepared.
    EXPECT_EQ(cpu_stop_init(), 0);
    // Registered while CPU 1 is offline: a thread for CPU 0 only.
    EXPECT_EQ(smpboot_register_percpu_thread(&test_desc), 0);
    EXPECT_NE(slot_of(0), nullptr);
    EXPECT_EQ(slot_of(1), nullptr);
  }));
  ASSERT_TRUE(wd.h.run_until([] { return counts[0].setup == 1; }, host::now() + 50 * MS));

  // Up: prepare on CPU 0, the online state in cpuhp/1 on CPU 1.
  int ret = -1;
  ASSERT_TRUE(wd.drive([&] { ret = cpu_up(1); }));
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(cpu_online(1));
  EXPECT_EQ(cpuhp_get_state(1)->state, CPUHP_ONLINE);
  EXPECT_TRUE(has("prepare@1 on 0 by driver"));
  EXPECT_TRUE(has("active@1 on 1 by cpuhp/1"));
  ASSERT_NE(slot_of(1), nullptr);
  EXPECT_STREQ(slot_of(1)->comm, "test/1");
  ASSERT_TRUE(wd.h.run_until([] { return counts[1].setup == 1; }, host::now() + 50 * MS));

  // The thread works on its CPU.
  counts[1].should = 1;
  wake_up_process(slot_of(1));
  ASSERT_TRUE(wd.h.run_until([] { return counts[1].work == 1; }, host::now() + 50 * MS));
  EXPECT_TRUE(has("work@1 on 1 by test/1"));

  // Down through the target file: the online tear-down in cpuhp/1, the
  // per-CPU thread parked, the dead tear-down on CPU 0.
  ssize_t n = 0;
  ASSERT_TRUE(wd.drive([&] { n = write_cpuhp_target(1, "0", 1); }));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(cpu_online(1));
  EXPECT_EQ(cpuhp_get_state(1)->state, 0u);
  EXPECT_TRUE(has("inactive@1 on 1 by cpuhp/1"));
  EXPECT_TRUE(has("dead@1 on 0 by driver"));
  // The dying CPU left in its stopper, with every CPU stopped.
  EXPECT_TRUE(has("disable@1 on 1 by migration/1"));
  EXPECT_EQ(counts[1].park, 1u);
  // Writing 0 again: only one CPU is online.
  ASSERT_TRUE(wd.drive([&] { n = write_cpuhp_target(1, "0", 1); }));
  EXPECT_EQ(n, -EBUSY);

  // And up again: the same thread, unparked with its hook.
  task_struct *t1 = slot_of(1);
  ASSERT_TRUE(wd.drive([&] { n = write_cpuhp_target(1, "187", 3); }));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(cpu_online(1));
  EXPECT_EQ(cpuhp_get_state(1)->state, CPUHP_ONLINE);
  EXPECT_EQ(slot_of(1), t1);
  ASSERT_TRUE(wd.h.run_until([] { return counts[1].unpark == 1; }, host::now() + 50 * MS));
  EXPECT_EQ(counts[1].setup, 1u);
  counts[1].should = 1;
  wake_up_process(t1);
  ASSERT_TRUE(wd.h.run_until([] { return counts[1].work == 2; }, host::now() + 50 * MS));

  // The threads stopped (CPU 1 stays up: its idle loop ends the run).
  ASSERT_TRUE(wd.drive([&] {
    smpboot_unregister_percpu_thread(&test_desc);
    cpuhp_threads_stop_for_test();
    cpu_stop_reset_for_test();
  }));
  EXPECT_EQ(counts[0].cleanup + counts[1].cleanup, 2u);
  free_percpu(test_desc.store);
}

}  // namespace
