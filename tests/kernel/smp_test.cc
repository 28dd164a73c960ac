// Cross-CPU function calls on the two simulated CPUs: the call-function
// message is recorded by the test and taken by CPU 1's loop, which runs
// the queue as the platform's interrupt handler would.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/smp.h>

namespace varnu {

// Defined in namespace varnu, these two functions are the hooks the cross-CPU call code uses to
// send IPIs. ipis_sent counts IPIs per target CPU. ipi_pending is the flag that second_cpu's loop
// polls and clears.
int ipis_sent[NR_CPUS];
bool ipi_pending[NR_CPUS];
// Nothing is delivered here: each IPI only bumps the target's count and marks it pending, and CPU
// 1's loop does the rest.
void arch_send_call_function_single_ipi(int cpu) {
  ipis_sent[cpu]++;
  ipi_pending[cpu] = true;
}
void arch_send_call_function_ipi_mask(const cpumask *mask) {
  // The mask form sends one single IPI per CPU in the mask, so ipis_sent counts per CPU either
  // way.
  for_each_cpu(c, mask) arch_send_call_function_single_ipi(static_cast<int>(c));
}

}  // namespace varnu

namespace {

using namespace varnu;

// Every call of note appends one line here, in the order the calls ran.
std::vector<std::string> log_;

struct Smp : ::testing::Test {
  // This is captured when the fixture is built, before SetUp overwrites the online mask, and
  // TearDown restores it.
  cpumask saved_online = __cpu_online_mask;
  void SetUp() override {
    smp_reset_for_test();
    call_function_init();
    log_.clear();
    ipis_sent[0] = ipis_sent[1] = 0;
    ipi_pending[0] = ipi_pending[1] = false;
    // 3 has bits 0 and 1 set, so both CPUs are online.
    __cpu_online_mask = cpumask{{3}};
  }
  void TearDown() override { __cpu_online_mask = saved_online; }
};

// CPU 1: takes the call-function message until told to stop.
struct second_cpu {
  thread_stack_head head{};
  bool stop = false;
  int interrupts = 0;
  explicit second_cpu(host::machine &m) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) {
      auto *s = static_cast<second_cpu *>(p);
      // stop and ipi_pending are written from CPU 0, hence READ_ONCE. The pending flag is cleared
      // before the queue runs, so an IPI sent during the handler is seen on the next pass.
      // Interrupts are off around the handler, which is why note logs "irqs off" on CPU 1.
      while (!READ_ONCE(s->stop)) {
        if (READ_ONCE(ipi_pending[1])) {
          ipi_pending[1] = false;
          local_irq_disable();
          s->interrupts++;
          generic_smp_call_function_single_interrupt();
          local_irq_enable();
        }
        // Yielding on every pass lets CPU 0 go on running.
        host::yield();
      }
    }, this);
  }
  void join() {
    // The loop exits only once CPU 1 has halted, so the thread is finished before this object and
    // its head go out of scope.
    WRITE_ONCE(stop, true);
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// info must be a C string label. For example, "a" run on CPU 0 with interrupts off logs "a on 0
// irqs off".
void note(void *info) {
  log_.push_back(std::string(static_cast<const char *>(info)) + " on " + std::to_string(raw_smp_processor_id()) +
                 (irqs_disabled() ? " irqs off" : " irqs on"));
}

TEST_F(Smp, SingleCalls) {
  host::machine m(1);
  local_irq_enable();
  // To this CPU: at once, interrupts disabled.
  EXPECT_EQ(smp_call_function_single(0, note, const_cast<char *>("a"), 1), 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"a on 0 irqs off"}));
  EXPECT_FALSE(irqs_disabled());
  // To an offline CPU or beyond the ids: -ENXIO, not run.
  __cpu_online_mask = cpumask{{1}};
  EXPECT_EQ(smp_call_function_single(1, note, const_cast<char *>("b"), 1), -ENXIO);
  EXPECT_EQ(smp_call_function_single(5, note, const_cast<char *>("b"), 0), -ENXIO);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(ipis_sent[1], 0);
  // A mask of only this CPU: nothing at all.
  cpumask self = {{1}};
  __cpu_online_mask = cpumask{{3}};
  // With both CPUs online, a mask holding only the caller runs nothing, not even on the caller.
  smp_call_function_many(&self, note, const_cast<char *>("c"), true);
  EXPECT_EQ(log_.size(), 1u);
  // any: prefers this CPU.
  cpumask both = {{3}};
  EXPECT_EQ(smp_call_function_any(&both, note, const_cast<char *>("d"), 1), 0);
  EXPECT_EQ(log_.back(), "d on 0 irqs off");
}

TEST_F(Smp, TwoQueuedCallsRunInOrderFromOneInterrupt) {
  // CPU 1 is started only after both records are queued, so one interrupt finds both of them.
  host::machine m(1, {host::policy::explicit_only});
  local_irq_enable();
  smp_call_record r1{}, r2{};
  r1.func = note;
  r1.info = const_cast<char *>("first");
  r2.func = note;
  r2.info = const_cast<char *>("second");
  EXPECT_EQ(smp_call_function_single_async(1, &r1), 0);
  EXPECT_EQ(smp_call_function_single_async(1, &r2), 0);
  // The second push finds the queue already non-empty, so no second IPI is sent.
  EXPECT_EQ(ipis_sent[1], 1);  // only the empty-to-non-empty push sends
  EXPECT_TRUE(log_.empty());
  second_cpu cpu1(m);
  while (log_.size() < 2) host::yield_to(1);
  cpu1.join();
  EXPECT_EQ(cpu1.interrupts, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"first on 1 irqs off", "second on 1 irqs off"}));
  // Both records' flags are back to zero after they ran.
  EXPECT_EQ(r1.flags, 0u);
  EXPECT_EQ(r2.flags, 0u);
}

struct slow_call {
  bool finished = false;
};

// slow yields twice before finishing, so a waiting caller that returned early would see finished
// still false.
void slow(void *info) {
  host::yield();
  host::yield();
  static_cast<slow_call *>(info)->finished = true;
}

TEST_F(Smp, WaitingCallsReturnAfterTheFunction) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    // SetUp runs again because every seed reuses one fixture.
    SetUp();
    local_irq_enable();
    second_cpu cpu1(m);
    slow_call c;
    EXPECT_EQ(smp_call_function_single(1, slow, &c, 1), 0);
    EXPECT_TRUE(c.finished) << seed;
    slow_call c2;
    // The caller, CPU 0, is left out of the many call, so slow runs on CPU 1 only.
    smp_call_function_many(cpu_online_mask, slow, &c2, true);
    EXPECT_TRUE(c2.finished) << seed;
    // on_each_cpu: the others, then this CPU with interrupts off.
    on_each_cpu(note, const_cast<char *>("e"), 1);
    EXPECT_EQ(log_, (std::vector<std::string>{"e on 1 irqs off", "e on 0 irqs off"}));
    // Without waiting: the per-CPU record is reused only after it ran.
    slow_call c3, c4;
    // These two calls do not wait. The second reuses CPU 1's record only after the first has run,
    // so once c4 is finished, c3 is too.
    EXPECT_EQ(smp_call_function_single(1, slow, &c3, 0), 0);
    EXPECT_EQ(smp_call_function_single(1, slow, &c4, 0), 0);
    while (!c4.finished) host::yield_to(1);
    EXPECT_TRUE(c3.finished);
    cpu1.join();
  }
}

TEST_F(Smp, BootOptionsAndIds) {
  // saved is put back at the end so later tests see the real id count.
  unsigned saved = nr_cpu_ids;
  setup_nr_cpu_ids();
  EXPECT_EQ(nr_cpu_ids, 2u);
  struct {
    const char *opt;
    const char *value;
    unsigned nr_ids, max_cpus;
  } const cases[] = {
      {"nr_cpus", "1", 1, 2}, {"nr_cpus", "0", 2, 2}, {"nr_cpus", "2", 2, 2},
      {"maxcpus", "0", 2, 0}, {"maxcpus", "1", 2, 1}, {"nosmp", nullptr, 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opt);
    smp_reset_for_test();
    nr_cpu_ids = 2;
    // The parsers take a writable char *, so the literal is copied. nosmp gets nullptr.
    char buf[16] = "";
    if (c.value) strcpy(buf, c.value);
    char *arg = c.value ? buf : nullptr;
    // The second letter picks the parser: 'r' for nr_cpus, 'a' for maxcpus, and anything else
    // (here 'o') for nosmp.
    int ret = c.opt[1] == 'r' ? nrcpus(arg) : c.opt[1] == 'a' ? maxcpus(arg) : nosmp(arg);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(nr_cpu_ids, c.nr_ids);
    EXPECT_EQ(setup_max_cpus, c.max_cpus);
  }
  smp_reset_for_test();
  nr_cpu_ids = saved;
}

}  // namespace
