// Panic and oops reports with both hardware threads running.  The panic
// records end the run and the oops-pause record leaves the oops state
// marked for good, so they all run only when named, and their simulator
// scenarios judge the console: one panic report, nothing from the stopped
// CPU, and where the paused CPU's report falls.
//
// CPU 1 is brought up here as the hot-plug core will (an idle task copied
// from the boot task, then __cpu_up), as the processor's own SMP records do.
#include "host/ktest.h"
#include "ktest/cpu1.h"
#include "ktest/testdev.h"

#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/switch_to.h>
#include <mips/time.h>
#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/string.h>
#include <varnu/tick.h>

namespace {

using namespace varnu;

using ktest_cpu1::us_since;
using ktest_cpu1::wait_us;

bool cpu1_up() { return ktest_cpu1::start() == 0 && cpu_online(1); }

// Takes CPU 1 down again so that the run can stop after the records.
int cpu1_down() { return ktest_cpu1::down(); }

// ---- A panic stops the other CPU without a word ------------------------------------

// Runs on CPU 0 after the stop was sent: reports what became of CPU 1.
// With expect_self_stop CPU 1 panicked too and must have stopped itself (the
// test device's probe sits on the self-stop loop); otherwise the stop
// message must have taken it offline.
bool expect_self_stop;
int report_cpu1(notifier *, unsigned long, void *) {
  bool stopped = false;
  for (int i = 0; i < 2000 && !stopped; i++) {
    stopped = expect_self_stop ? !(ktest_dev::read(ktest_dev::PROBE_CTRL) & 1) : !cpu_online(1);
    if (!stopped) wait_us(100);
  }
  pr_emerg("ktest: panic notifier on CPU %u: CPU 1 %s\n", raw_smp_processor_id(),
           stopped ? (expect_self_stop ? "stopped itself" : "went offline") : "STILL RUNNING");
  return NOTIFY_DONE;
}
notifier report_cpu1_nb = {report_cpu1, nullptr, 0};

KTEST_F(PanicSmp, OtherCpuStopsSilently, KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(cpu1_up());
  expect_self_stop = false;
  atomic_notifier_chain_register(&panic_notifier_list, &report_cpu1_nb);
  panic("ktest: CPU %u panics with CPU 1 online", raw_smp_processor_id());
}

// CPU 1 waits until CPU 0 owns the panic, then panics too.
void panic_second(void *) {
  while (atomic_read(&panic_cpu) == PANIC_CPU_INVALID) cpu_relax();
  panic("ktest: CPU %u panics second", raw_smp_processor_id());
}

KTEST_F(PanicSmp, SecondPanicStopsItsCpu, KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(cpu1_up());
  expect_self_stop = true;
  ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(&panic_smp_self_stop)));
  ktest_dev::write(ktest_dev::PROBE_CTRL, 1);
  atomic_notifier_chain_register(&panic_notifier_list, &report_cpu1_nb);
  KTEST_EXPECT_EQ(smp_call_function_single(1, panic_second, nullptr, 0), 0);
  panic("ktest: CPU %u panics first", raw_smp_processor_id());
}

// ---- The oops pause across the two CPUs --------------------------------------------

// CPU 1's oops: it starts while CPU 0 is printing, so it stalls for
// pause_on_oops seconds before printing its own report.
struct {
  volatile int entering, printed, done;
  unsigned long stalled_us;
} cpu1_oops;

void oops_on_cpu1(void *) {
  const u32 start = static_cast<u32>(read_c0_count());
  cpu1_oops.entering = 1;
  oops_enter();
  cpu1_oops.stalled_us = us_since(start);
  pr_emerg("ktest: oops report of CPU %u after %lu ms\n", raw_smp_processor_id(), cpu1_oops.stalled_us / 1000);
  cpu1_oops.printed = 1;
  oops_exit();
  cpu1_oops.done = 1;
}

KTEST_F(OopsPause, SecondCpuStallsWhileTheFirstPrints, KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(cpu1_up());
  const int saved = pause_on_oops;
  pause_on_oops = 1;
  cpu1_oops = {};
  KTEST_EXPECT_EQ(oops_may_print(), 1);

  oops_enter();
  // This CPU is printing: no other may.
  KTEST_EXPECT_EQ(oops_may_print(), 0);
  pr_emerg("ktest: oops report of CPU %u\n", raw_smp_processor_id());
  KTEST_EXPECT_EQ(smp_call_function_single(1, oops_on_cpu1, nullptr, 0), 0);
  for (int i = 0; i < 10000 && !cpu1_oops.entering; i++) wait_us(10);
  KTEST_EXPECT_EQ(cpu1_oops.entering, 1);
  wait_us(100000);
  // CPU 1 is held back while this report is being printed.
  KTEST_EXPECT_EQ(cpu1_oops.printed, 0);

  // Ending this report waits until CPU 1 has counted its pause down.
  const u32 start = static_cast<u32>(read_c0_count());
  oops_exit();
  KTEST_EXPECT_GE(us_since(start), 800000UL);

  for (int i = 0; i < 10000 && !cpu1_oops.done; i++) wait_us(100);
  KTEST_EXPECT_EQ(cpu1_oops.done, 1);
  // One second of stall (the delay loops are calibrated, not exact).
  KTEST_EXPECT_GE(cpu1_oops.stalled_us, 900000UL);
  KTEST_EXPECT_LT(cpu1_oops.stalled_us, 1500000UL);
  pause_on_oops = saved;
  KTEST_EXPECT_EQ(cpu1_down(), 0);
}

}  // namespace
