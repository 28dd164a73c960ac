// CPU 1 for in-image records: an idle task, bring-up and take-down through
// the hot-plug core's own steps where they need no kernel thread.  The
// image cannot make kernel threads yet (PLACEHOLDER: once it can, cpu_up(1)
// and cpu_down(1) replace start() and down()): the records play the part
// of CPU 1's "cpuhp/1" thread and of stop_machine -- the idle task, the
// prepare states, __cpu_up, and on the way down __cpu_disable and the
// dying states on CPU 1, then the dead CPU's clean-up.
#pragma once

#include "ktest/task.h"
#include "ktest/testdev.h"

#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/switch_to.h>
#include <asm/time.h>
#include <varnu/atomic.h>
#include <varnu/cpuhotplug.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/string.h>
#include <varnu/tick.h>

extern "C" char bmips_wait_region[];

namespace varnu::ktest_cpu1 {

using ktest::kthread;

// PLACEHOLDER (CPU hot-plug and per-CPU threads, next wave): CPU 1's idle
// task, made as fork would make a copy of the boot task.
inline kthread idle;

inline void make_idle_task() {
  ktest::copy_current_task(idle);
  init_idle(&idle.task, 1);
}

// The platform's SMP set-up and CPU 1's idle task, once per boot (the
// set-up requests the message interrupts).
inline bool cpus_prepared;
inline void prepare() {
  if (cpus_prepared) return;
  smp_prepare_cpus(2);
  make_idle_task();
  cpus_prepared = true;
}

// CPU 1 as the driving CPU's walk leaves it at "cpu:bringup": its prepare
// states run (RCU's), its record aims at the idle loop; then started.
inline void start() {
  cpuhp_state *st = cpuhp_get_state(1);
  if (st->state == CPUHP_OFFLINE) rcutree_prepare_cpu(1);
  st->state = CPUHP_BRINGUP_CPU;
  st->target = CPUHP_AP_ONLINE_IDLE;
  init_completion(&st->done);
  __cpu_up(1, &idle.task);
}

// Microseconds of this CPU's Count since `start` (a Count value).
inline unsigned long us_since(u32 start) {
  return (static_cast<u32>(read_c0_count()) - start) / (mips_hpt_frequency / 1000000);
}

inline void wait_us(unsigned long us) {
  const u32 start = static_cast<u32>(read_c0_count());
  while (us_since(start) < us) cpu_relax();
}

// On CPU 1, in the message handler (the hot-plug core runs it in CPU 1's
// stopper thread).  The idle task is then made to pass through the
// scheduler, as it does after the stopper sleeps, so that its idle loop
// sees the CPU offline instead of waiting on in the idle instruction.
inline void disable_here(void *ret) {
  *static_cast<int *>(ret) = __cpu_disable();
  if (*static_cast<int *>(ret) == 0) {
    // The dying states down to "ap:offline", as take_cpu_down runs them.
    cpuhp_state *st = cpuhp_get_state(1);
    rcutree_dying_cpu(1);
    smpcfd_dying_cpu(1);
    st->target = CPUHP_OFFLINE;
    st->state = CPUHP_AP_OFFLINE;
  }
  set_tsk_need_resched(current);
}

// Takes CPU 1 down: 0, or -1 / __cpu_disable's error when it did not park
// (the test device's probe clears when CPU 1 reaches the WAIT of its dead
// loop).
inline int down() {
  int ret = -1;
  ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(bmips_wait_region) + 4));
  ktest_dev::write(ktest_dev::PROBE_CTRL, 1);
  smp_call_function_single(1, disable_here, &ret, 1);
  if (ret) return ret;
  for (int i = 0; i < 1000 && (ktest_dev::read(ktest_dev::PROBE_CTRL) & 1); i++) wait_us(100);
  if (ktest_dev::read(ktest_dev::PROBE_CTRL) & 1) return -1;
  __cpu_die(1);
  tick_cleanup_dead_cpu(1);
  // The dead states on the driving CPU.
  rcutree_dead_cpu(1);
  cpuhp_get_state(1)->state = CPUHP_OFFLINE;
  return 0;
}

}  // namespace varnu::ktest_cpu1
