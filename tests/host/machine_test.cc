// The simulated machine of the host port: CPU switches, interrupt delivery,
// the CP0 timer in virtual time, waiting and stalls, CP0 fakes.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"

#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/smp.h>
#include <mips/switch_to.h>
#include <varnu/atomic.h>

namespace {

using namespace varnu;
using namespace varnu::host;

using log_t = std::vector<std::string>;

// Runs fn on CPU 1 (its boot thread), then lets CPU 1 halt.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!cpu_halted(1)) yield_to(1);
  }
};

TEST(Machine, IpiIsTakenAtTheReceiversNextInterruptEnable) {
  machine m(1, {policy::explicit_only});
  log_t log;
  set_irq_handler(1, [&] {
    log.push_back("CPU " + std::to_string(raw_smp_processor_id()) + " takes the IPI");
    clear_c0_cause(0x200);
  });
  second_cpu cpu1(m, [&] {
    set_c0_status(0xff00);
    arch_local_irq_disable();
    log.push_back("CPU 1 disables");
    yield_to(0);
    log.push_back("CPU 1 goes on with interrupts off");
    yield_to(0);
    arch_local_irq_enable();
    log.push_back("CPU 1 enabled");
  });
  yield_to(1);
  set_c0_cause(0x200);  // software interrupt 1: CPU 1's message
  log.push_back("CPU 0 sent");
  yield_to(1);
  log.push_back("CPU 0 again");
  cpu1.join();
  EXPECT_EQ(log, (log_t{"CPU 1 disables", "CPU 0 sent", "CPU 1 goes on with interrupts off", "CPU 0 again",
                        "CPU 1 takes the IPI", "CPU 1 enabled"}));
  EXPECT_EQ(read_c0_cause() & 0x300, 0u);
}

TEST(Machine, SoftwareInterruptsAreSharedButRoutedPerCpu) {
  machine m(1, {policy::explicit_only});
  // Software interrupt 1 is CPU 1's; CPU 0 sees the bit in Cause but does
  // not take it.
  set_c0_status(0xff00);
  set_c0_cause(0x200);
  arch_local_irq_enable();
  EXPECT_EQ(read_c0_cause() & 0x300, 0x200u);
  arch_local_irq_disable();
  clear_c0_cause(0x200);
  EXPECT_EQ(read_c0_cause() & 0x300, 0u);
}

TEST(Machine, RestoreTakesOnlyIeAndEnablingDelivers) {
  machine m(1);
  int taken = 0;
  set_irq_handler(0, [&] {
    taken++;
    clear_c0_cause(0x100);
    // The handler runs with interrupts off and kernel mode.
    EXPECT_EQ(read_c0_status() & 0x1f, 0u);
    EXPECT_EQ(irq_depth(), 1u);
  });
  write_c0_status(0x10000000 | 0x0100 | 0x2);  // IM0, EXL set, IE clear
  unsigned long f = arch_local_irq_save();
  set_c0_cause(0x100);
  EXPECT_EQ(taken, 0);
  arch_local_irq_restore(f);  // IE stays clear: nothing taken
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(read_c0_status() & 0x1f, 0u);  // EXL is not restored
  arch_local_irq_enable();
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(read_c0_status() & 0x1f, 1u);
  EXPECT_EQ(irq_depth(), 0u);
}

TEST(Machine, TimerInterruptsComeInVirtualTimeOrder) {
  machine m(7);
  set_count_hz(100000000);  // 10 ns per tick
  log_t log;
  set_irq_handler(7, [&] {
    log.push_back("CPU " + std::to_string(this_cpu()) + " at " + std::to_string(now()));
    write_c0_compare(read_c0_count() - 1);  // acknowledge; next match a wrap away
  });
  second_cpu cpu1(m, [&] {
    set_c0_status(0x8000);
    write_c0_compare(count_at(2000000));
    arch_local_irq_enable();
    while (cpu_wait()) {
      arch_local_irq_enable();
      if (log.size() >= 3) break;
    }
  });
  set_c0_status(0x8000);
  write_c0_compare(count_at(1000000));
  arch_local_irq_enable();
  yield_to(1);
  // Nothing happens before time may pass.
  EXPECT_TRUE(log.empty());
  set_time_limit(3000000);
  while (cpu_wait()) {
    arch_local_irq_enable();
    if (log.size() == 1) write_c0_compare(count_at(3000000));
  }
  EXPECT_EQ(log, (log_t{"CPU 0 at 1000000", "CPU 1 at 2000000", "CPU 0 at 3000000"}));
  EXPECT_EQ(now(), 3000000u);
}

TEST(Machine, CountFollowsVirtualTimeAndCompareMatchesExactly) {
  machine m(3);
  set_count_hz(27000000);
  EXPECT_EQ(read_c0_count(), 0u);
  set_time(1000);  // 27 ticks in a microsecond
  EXPECT_EQ(read_c0_count(), 27u);
  set_count_hz(54000000);  // a new rate keeps the count
  EXPECT_EQ(read_c0_count(), 27u);
  set_time(2000);
  EXPECT_EQ(read_c0_count(), 27u + 54);
  set_count_hz(27000000);
  write_c0_count(0xfffffff0);  // Count wraps at 32 bits
  write_c0_compare(0x10);      // 32 ticks ahead, across the wrap
  u64 when = next_event();
  EXPECT_EQ(when, 2000 + (32ull * 1000000000 + 26999999) / 27000000);
  set_time(when - 1);
  EXPECT_EQ(read_c0_cause() & 0x8000, 0u);
  set_time(when);
  EXPECT_EQ(read_c0_cause() & (0x8000 | 1u << 30), 0x8000u | 1u << 30);
  write_c0_compare(0x20);  // writing Compare acknowledges
  EXPECT_EQ(read_c0_cause() & 0x8000, 0u);
}

TEST(Machine, BoardEventsAndStall) {
  machine m(5);
  int fired = 0;
  at(500, [&] {
    fired++;
    raise_irq(0, 3);
  });
  set_irq_handler(3, [&] { lower_irq(0, 3); });
  set_c0_status(0x0800);
  // Without a time limit the lone waiting CPU stalls at once.
  EXPECT_FALSE(cpu_wait());
  EXPECT_EQ(fired, 0);
  set_time_limit(1000);
  EXPECT_TRUE(cpu_wait());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(now(), 500u);
  arch_local_irq_enable();
  EXPECT_EQ(read_c0_cause() & 0x0800, 0u);
  EXPECT_FALSE(cpu_wait());  // nothing more before the limit
}

// Two CPUs increment a counter without atomicity; a script picks the
// interleaving that loses an update, the other one keeps both.
int unsafe_counter;
void unsafe_increment() {
  int v = READ_ONCE(unsafe_counter);
  switch_point();
  WRITE_ONCE(unsafe_counter, v + 1);
}

int run_scripted(const char *script) {
  machine m(1, {policy::explicit_only, 25, script});
  unsafe_counter = 0;
  second_cpu cpu1(m, [] { unsafe_increment(); });
  unsafe_increment();
  cpu1.join();
  return unsafe_counter;
}

TEST(Machine, ScriptChoosesTheInterleaving) {
  EXPECT_EQ(run_scripted("1"), 1);   // CPU 1 runs between CPU 0's read and write
  EXPECT_EQ(run_scripted("00"), 2);  // CPU 0 finishes first
}

TEST(Machine, SameSeedSameRun) {
  auto run = [](u32 seed) {
    machine m(seed);
    atomic_t v = ATOMIC_INIT(0);
    second_cpu cpu1(m, [&] {
      for (int i = 0; i < 50; i++) atomic_add(1, &v);
    });
    for (int i = 0; i < 50; i++) atomic_add(1, &v);
    cpu1.join();
    EXPECT_EQ(atomic_read(&v), 100);
    return trace_digest();
  };
  EXPECT_EQ(run(11), run(11));
  EXPECT_NE(run(11), run(12));
}

TEST(Machine, Cp0FakesAreProgrammable) {
  machine m(1);
  EXPECT_EQ(read_c0_prid() & 0xffff00, 0x02a000u);  // company 2, implementation 0xa0
  EXPECT_EQ(read_c0_bmips22(3) >> 31, 0u);          // hardware thread 0
  cp0_set(0, 15, 0, 0x0002a030);
  EXPECT_EQ(read_c0_prid(), 0x0002a030u);
  std::vector<u32> writes;
  cp0_on_write(22, 2, [&](unsigned cpu, u32 v) { writes.push_back(v | cpu << 31); });
  cp0_on_read(16, 1, [](unsigned, u32 stored) { return stored | 1; });
  write_c0_bmips22(2, 0x31);
  EXPECT_EQ(writes, std::vector<u32>{0x31});
  EXPECT_EQ(read_c0_config1() & 1, 1u);
  EXPECT_EQ(cp0_get(0, 22, 2), 0x31u);
}

TEST(Machine, SeedsComeFromTheEnvironmentWhenGiven) {
  EXPECT_EQ(seeds(3), (std::vector<u32>{1, 2, 3}));
  setenv("VARNU_HOST_SEED", "0x2a", 1);
  EXPECT_EQ(seeds(3), std::vector<u32>{0x2a});
  unsetenv("VARNU_HOST_SEED");
}

TEST(MachineDeath, ALivelockIsReportedWithTheSeed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        machine m(9, {policy::seeded, 25, nullptr, 1000});
        for (;;) cpu_relax();
      },
      "livelock(.|\n)*VARNU_HOST_SEED=0x9");
}

TEST(MachineDeath, ResumeChecksTheCpuField) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        machine m(1);
        thread_stack_head h{};
        h.cpu = 1;
        thread_init(&h, [](task_struct *, void *) {}, nullptr);
        arch_local_irq_disable();
        resume(nullptr, nullptr, &h);
      },
      "names CPU 1");
}

}  // namespace
