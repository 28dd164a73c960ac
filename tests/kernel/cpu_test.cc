// The CPU hot-plug state machine on the host port.  The walks run on the
// real scheduler (the scheduler harness, CPU 1 offline): the prepare range
// is walked by the driving CPU alone, so rollback at every position, the
// dynamic ranges, installation with and without calls, instances and the
// holds are checked without the second CPU running.  The full bring-up and
// take-down of CPU 1 (its hotplug thread, the per-CPU threads parked and
// unparked, the dying CPU's report) are in cpu_updown_test.cc.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/smpboot.h>

// CPU 1's idle task is the test's own: the hot-plug code's fork_idle goes
// to this function (see cpu_test.cmake).
namespace { varnu::task_struct *idle_for_cpu1; }
extern "C" varnu::task_struct *__wrap__ZN5varnu9fork_idleEi(int) { return idle_for_cpu1; }

namespace {

using namespace varnu;
using namespace varnu::test;

// ---- A record of the callbacks run ---------------------------------------------

struct call {
  int id;  // which registered callback set
  bool up;
  unsigned cpu;
  bool operator==(const call &o) const { return id == o.id && up == o.up && cpu == o.cpu; }
};
std::ostream &operator<<(std::ostream &os, const call &c) {
  return os << (c.up ? "up" : "down") << c.id << "@" << c.cpu;
}

std::vector<call> calls;
// Fail the callback with this id in this direction (on this CPU, or any
// when fail_cpu is -1).
int fail_id = -1;
bool fail_up = true;
int fail_cpu = -1;
constexpr int FAIL_ERR = -EIO;

int record(int id, bool up, unsigned cpu) {
  calls.push_back({id, up, cpu});
  if (id == fail_id && up == fail_up && (fail_cpu < 0 || static_cast<unsigned>(fail_cpu) == cpu)) return FAIL_ERR;
  return 0;
}

template <int I>
int cb_up(unsigned cpu) {
  return record(I, true, cpu);
}
template <int I>
int cb_down(unsigned cpu) {
  return record(I, false, cpu);
}

// Instance callbacks: the id is the instance's index in `insts`.
struct inst {
  list_link node;
  int id;
};
int inst_up(unsigned cpu, list_link *n) { return record(container_of(n, inst, node)->id, true, cpu); }
int inst_down(unsigned cpu, list_link *n) { return record(container_of(n, inst, node)->id, false, cpu); }

using cb_fn = int (*)(unsigned);
constexpr cb_fn ups[] = {cb_up<0>, cb_up<1>, cb_up<2>, cb_up<3>, cb_up<4>};
constexpr cb_fn downs[] = {cb_down<0>, cb_down<1>, cb_down<2>, cb_down<3>, cb_down<4>};
constexpr int NSTATES = 5;

// ---- The fixture ------------------------------------------------------------------

struct CpuHotplug : testing::Test {
  host::machine m{1};
  sched_harness h{m, {.two_cpus = false, .tick = true, .stoppers = false}};
  ktask idle1;  // CPU 1's idle task, as fork_idle makes it

  void SetUp() override {
    calls.clear();
    fail_id = -1;
    fail_cpu = -1;
    cpuhp_reset_for_test(false);
    smpboot_reset_for_test();
    idle1.t.stack = &idle1.head;
    idle1.head.task = &idle1.t;
    idle1.head.cpu = 1;
    sched_harness::init_task_fields(&idle1.t, "swapper/1", PF_KTHREAD);
    self = this;
    idle_for_cpu1 = &idle1.t;
    idle_threads_init();
  }
  void TearDown() override {
    cpuhp_reset_for_test(true);
    smpboot_reset_for_test();
    cpumask_clear_cpu(1, &__cpu_online_mask);
  }

  // Installs NSTATES states in the dynamic prepare range: their numbers.
  std::vector<unsigned> install_prepare_states() {
    std::vector<unsigned> nr;
    for (int i = 0; i < NSTATES; i++) {
      int r = cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "test:prepare", ups[i], downs[i]);
      EXPECT_EQ(r, static_cast<int>(CPUHP_BP_PREPARE_DYN) + i);
      nr.push_back(static_cast<unsigned>(r));
    }
    return nr;
  }

  // For a walk down: CPU 1 counts as online (one CPU alone is refused).
  static void both_online() { cpumask_set_cpu(1, &__cpu_online_mask); }

  static inline CpuHotplug *self;
};

std::vector<call> seq(std::initializer_list<std::pair<int, bool>> l, unsigned cpu = 1) {
  std::vector<call> v;
  for (auto [id, up] : l) v.push_back({id, up, cpu});
  return v;
}

// ---- Walks and rollback ---------------------------------------------------------------

// A start-up that fails rolls back the states the walk passed (not the
// failing state itself) in descending order and leaves the CPU where it
// started; the error reaches the caller.
TEST_F(CpuHotplug, FailedStartupRollsBackAtEveryPosition) {
  struct tcase {
    int fail;  // the failing state's index
    std::vector<call> expect;
  };
  const tcase cases[] = {
      {0, seq({{0, true}})},
      {1, seq({{0, true}, {1, true}, {0, false}})},
      {2, seq({{0, true}, {1, true}, {2, true}, {1, false}, {0, false}})},
      {4, seq({{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {3, false}, {2, false}, {1, false}, {0, false}})},
  };
  auto nr = install_prepare_states();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fail);
    calls.clear();
    fail_id = c.fail;
    fail_up = true;
    EXPECT_EQ(do_cpu_up(1, nr.back()), FAIL_ERR);
    EXPECT_EQ(calls, c.expect);
    EXPECT_EQ(cpuhp_get_state(1)->state, 0u);
  }
  // Without a failure the walk reaches its target.
  calls.clear();
  fail_id = -1;
  EXPECT_EQ(do_cpu_up(1, nr[2]), 0);
  EXPECT_EQ(calls, seq({{0, true}, {1, true}, {2, true}}));
  EXPECT_EQ(cpuhp_get_state(1)->state, nr[2]);
  // Already there: nothing runs.
  calls.clear();
  EXPECT_EQ(do_cpu_up(1, nr[1]), 0);
  EXPECT_TRUE(calls.empty());
}

// A tear-down that fails rolls forward: every state whose tear-down ran is
// started again, up to and including the state the walk began at.
TEST_F(CpuHotplug, FailedTeardownRollsForwardAtEveryPosition) {
  struct tcase {
    int fail;
    std::vector<call> expect;
  };
  const tcase cases[] = {
      {4, seq({{4, false}})},
      {3, seq({{4, false}, {3, false}, {4, true}})},
      {1, seq({{4, false}, {3, false}, {2, false}, {1, false}, {2, true}, {3, true}, {4, true}})},
      {0, seq({{4, false}, {3, false}, {2, false}, {1, false}, {0, false}, {1, true}, {2, true}, {3, true}, {4, true}})},
  };
  auto nr = install_prepare_states();
  ASSERT_EQ(do_cpu_up(1, nr.back()), 0);
  both_online();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fail);
    calls.clear();
    fail_id = c.fail;
    fail_up = false;
    EXPECT_EQ(do_cpu_down(1, CPUHP_OFFLINE), FAIL_ERR);
    EXPECT_EQ(calls, c.expect);
    EXPECT_EQ(cpuhp_get_state(1)->state, nr.back());
  }
  calls.clear();
  fail_id = -1;
  EXPECT_EQ(do_cpu_down(1, CPUHP_OFFLINE), 0);
  EXPECT_EQ(calls, seq({{4, false}, {3, false}, {2, false}, {1, false}, {0, false}}));
  EXPECT_EQ(cpuhp_get_state(1)->state, 0u);
}

// The refusals of cpu_up / cpu_down.
TEST_F(CpuHotplug, RefusedOperations) {
  // The only online CPU cannot go.
  EXPECT_EQ(cpu_down(0), -EBUSY);
  // Not possible: the message and -EINVAL.
  cpumask_clear_cpu(1, &__cpu_possible_mask);
  host::printk_clear();
  EXPECT_EQ(cpu_up(1), -EINVAL);
  EXPECT_TRUE(host::printk_contains("can't online cpu 1 because it is not configured as may-hotadd at boot time\n"));
  cpumask_set_cpu(1, &__cpu_possible_mask);
  // Not present.
  cpumask_clear_cpu(1, &__cpu_present_mask);
  EXPECT_EQ(do_cpu_up(1, CPUHP_BP_PREPARE_DYN), -EINVAL);
  cpumask_set_cpu(1, &__cpu_present_mask);
  // No idle task: -ENOMEM, nothing run.
  auto nr = install_prepare_states();
  smpboot_reset_for_test();
  EXPECT_EQ(do_cpu_up(1, nr[0]), -ENOMEM);
  EXPECT_TRUE(calls.empty());
  idle_threads_init();
  // Disabled (suspend): -EBUSY until enabled again; enabling once too
  // often warns once and keeps the count at zero.
  cpu_hotplug_disable();
  EXPECT_EQ(do_cpu_up(1, nr[0]), -EBUSY);
  cpu_hotplug_enable();
  EXPECT_EQ(do_cpu_up(1, nr[0]), 0);
  cpu_hotplug_enable();
  cpu_hotplug_enable();
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(cpu_hotplug_disabled, 0);
  cpu_hotplug_disable();
  EXPECT_EQ(cpu_hotplug_disabled, 1);
  cpu_hotplug_enable();
}

// ---- Dynamic ranges -------------------------------------------------------------------

// Slots are handed out in order; a full range warns and fails with
// -ENOSPC; a removed slot is the next one handed out.
TEST_F(CpuHotplug, DynamicRangesFillUp) {
  struct tcase {
    unsigned ask;
    unsigned first, slots;
    bool returns_number;  // the online range returns the slot's number
  };
  const tcase cases[] = {
      {CPUHP_AP_ONLINE_DYN, 153, 31, true},
      {CPUHP_BP_PREPARE_DYN, 68, 21, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ask);
    for (unsigned i = 0; i < c.slots; i++) EXPECT_EQ(cpuhp_setup_state_nocalls(c.ask, "test:dyn", nullptr, nullptr),
                                                     static_cast<int>(c.first + i));
    EXPECT_EQ(cpuhp_setup_state_nocalls(c.ask, "test:dyn", nullptr, nullptr), -ENOSPC);
    EXPECT_EQ(host::take_warnings().size(), 1u);
    cpuhp_remove_state_nocalls(c.first + 7);
    EXPECT_EQ(cpuhp_get_step(c.first + 7)->name, nullptr);
    EXPECT_EQ(cpuhp_setup_state_nocalls(c.ask, "test:again", nullptr, nullptr), static_cast<int>(c.first + 7));
    EXPECT_STREQ(cpuhp_get_step(c.first + 7)->name, "test:again");
    // The first slot too (its number is also the request for a slot).
    cpuhp_remove_state_nocalls(c.first);
    EXPECT_EQ(cpuhp_get_step(c.first)->name, nullptr);
    EXPECT_EQ(cpuhp_setup_state_nocalls(c.ask, "test:first", nullptr, nullptr), static_cast<int>(c.first));
    for (unsigned i = 0; i < c.slots; i++) cpuhp_remove_state_nocalls(c.first + i);
  }
}

// Installation errors: bad numbers and names, an occupied fixed state.
TEST_F(CpuHotplug, InstallRefusals) {
  struct tcase {
    unsigned state;
    const char *name;
    int err;
  };
  const tcase cases[] = {
      {0, "x", -EINVAL},
      {CPUHP_ONLINE, "x", -EINVAL},
      {CPUHP_MM_VMSTAT_DEAD, nullptr, -EINVAL},
      {CPUHP_RCUTREE_PREP, "x", -EBUSY},  // named at boot
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(cpuhp_setup_state(c.state, c.name, cb_up<0>, cb_down<0>), c.err);
  }
  EXPECT_TRUE(calls.empty());
}

// With invoke, start-up runs on every present CPU at or above the state;
// a failure on the second CPU tears the first down again, leaves the state
// unnamed and returns the error.  Removal with invoke runs the tear-downs.
TEST_F(CpuHotplug, InstallWithCallsAndRollback) {
  auto nr = install_prepare_states();
  ASSERT_EQ(do_cpu_up(1, nr.back()), 0);
  calls.clear();
  const unsigned st = CPUHP_MM_VMSTAT_DEAD;  // below CPU 1's state, both CPUs pass it
  fail_id = 0;
  fail_up = true;
  fail_cpu = 1;
  EXPECT_EQ(cpuhp_setup_state(st, "test:dead", cb_up<0>, cb_down<0>), FAIL_ERR);
  EXPECT_EQ(calls, (std::vector<call>{{0, true, 0}, {0, true, 1}, {0, false, 0}}));
  EXPECT_EQ(cpuhp_get_step(st)->name, nullptr);

  calls.clear();
  fail_id = -1;
  EXPECT_EQ(cpuhp_setup_state(st, "test:dead", cb_up<0>, cb_down<0>), 0);
  EXPECT_EQ(calls, (std::vector<call>{{0, true, 0}, {0, true, 1}}));
  calls.clear();
  cpuhp_remove_state(st);
  EXPECT_EQ(calls, (std::vector<call>{{0, false, 0}, {0, false, 1}}));
  // A CPU below the state is left alone; the prepare range never runs
  // start-ups at installation.
  calls.clear();
  EXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", cb_up<1>, cb_down<1>), 153);
  EXPECT_EQ(calls, (std::vector<call>{{1, true, 0}}));
  calls.clear();
  EXPECT_EQ(cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:prep", cb_up<2>, cb_down<2>), static_cast<int>(nr.back() + 1));
  EXPECT_TRUE(calls.empty());
  cpuhp_remove_state(153);
  cpuhp_remove_state_nocalls(nr.back() + 1);
}

// Multi-instance states: callbacks per instance, on adding and removing
// with invoke and in the walks; a failing instance undoes the ones done.
TEST_F(CpuHotplug, MultiInstanceStates) {
  auto nr = install_prepare_states();
  const unsigned st = CPUHP_BLK_MQ_DEAD;
  ASSERT_EQ(cpuhp_setup_state_multi(st, "test:multi", inst_up, inst_down), 0);
  inst a{{}, 10}, b{{}, 11}, c{{}, 12};
  // A single-instance state takes no instance.
  EXPECT_EQ(cpuhp_state_add_instance(nr[0], &a.node), -EINVAL);
  // CPU 0 is above the state, CPU 1 not: the start-up runs on CPU 0 only.
  EXPECT_EQ(cpuhp_state_add_instance(st, &a.node), 0);
  EXPECT_EQ(calls, (std::vector<call>{{10, true, 0}}));
  EXPECT_EQ(cpuhp_state_add_instance_nocalls(st, &b.node), 0);
  EXPECT_EQ(cpuhp_state_add_instance_nocalls(st, &c.node), 0);
  // The walk runs each instance, most recently added first; a failure on
  // the second undoes the first and rolls the walk back.
  calls.clear();
  fail_id = 11;
  fail_up = true;
  EXPECT_EQ(do_cpu_up(1, nr[0]), FAIL_ERR);
  EXPECT_EQ(calls, (std::vector<call>{{12, true, 1}, {11, true, 1}, {12, false, 1}}));
  EXPECT_EQ(cpuhp_get_state(1)->state, 0u);
  calls.clear();
  fail_id = -1;
  EXPECT_EQ(do_cpu_up(1, nr[0]), 0);
  EXPECT_EQ(calls, (std::vector<call>{{12, true, 1}, {11, true, 1}, {10, true, 1}, {0, true, 1}}));
  // Removing an instance with invoke tears it down on both CPUs.
  calls.clear();
  EXPECT_EQ(cpuhp_state_remove_instance(st, &b.node), 0);
  EXPECT_EQ(calls, (std::vector<call>{{11, false, 0}, {11, false, 1}}));
  // Removing the state with instances left warns and calls nothing.
  calls.clear();
  cpuhp_remove_multi_state(st);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(cpuhp_get_step(st)->name, nullptr);
}

// ---- Holds --------------------------------------------------------------------------------

// An unmatched release warns and leaves the count at zero: a later writer
// is not kept waiting.  The writer itself passes the read hold.
TEST_F(CpuHotplug, ReadHold) {
  put_online_cpus();
  EXPECT_EQ(host::take_warnings().size(), 1u);
  get_online_cpus();
  get_online_cpus();
  put_online_cpus();
  put_online_cpus();
  EXPECT_TRUE(host::take_warnings().empty());
  cpu_hotplug_begin();
  get_online_cpus();
  put_online_cpus();
  cpu_hotplug_done();
  auto nr = install_prepare_states();
  EXPECT_EQ(do_cpu_up(1, nr[0]), 0);
}

// A reader on another task keeps the writer out until it lets go.
TEST_F(CpuHotplug, WriterWaitsForReaders) {
  auto nr = install_prepare_states();
  bool reader_in = false, reader_out = false, writer_done = false, writer_saw_reader_out = false;
  h.spawn("reader", [&] {
    get_online_cpus();
    reader_in = true;
    schedule_timeout_uninterruptible(3);
    reader_out = true;
    put_online_cpus();
  });
  ASSERT_TRUE(h.run_until([&] { return reader_in; }, host::now() + 10 * MS));
  h.spawn("writer", [&] {
    EXPECT_EQ(do_cpu_up(1, nr[0]), 0);
    writer_saw_reader_out = reader_out;
    writer_done = true;
  });
  EXPECT_TRUE(h.run_until([&] { return writer_done; }, host::now() + 20 * MS));
  EXPECT_TRUE(writer_saw_reader_out);
  EXPECT_EQ(cpuhp_get_state(1)->state, nr[0]);
}

// ---- The states file and the target file -----------------------------------------------------

TEST_F(CpuHotplug, StatesFile) {
  std::string buf(4096, '\0');
  EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:listed", nullptr, nullptr), 153);
  ssize_t n = show_cpuhp_states(buf.data());
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(buf.substr(0, 13), "  0: offline\n");
  EXPECT_EQ(buf.substr(buf.size() - 12), "187: online\n");
  EXPECT_NE(buf.find(" 89: cpu:bringup\n 90: idle:dead\n"), std::string::npos);
  EXPECT_NE(buf.find("134: cpu:teardown\n136: smpboot/threads:online\n"), std::string::npos);  // 135 unnamed
  EXPECT_NE(buf.find("152: RCU/tree:online\n153: test:listed\n186: sched:active\n"), std::string::npos);
  // Every line is "%3d: name".
  size_t lines = 0;
  for (size_t pos = 0; pos < buf.size(); pos = buf.find('\n', pos) + 1, lines++) EXPECT_EQ(buf[pos + 3], ':');
  EXPECT_EQ(lines, 25u);
  cpuhp_remove_state_nocalls(153);
}

TEST_F(CpuHotplug, TargetFileRefusals) {
  struct tcase {
    const char *text;
    ssize_t ret;
  };
  const tcase cases[] = {
      {"5", -EINVAL}, {"88", -EINVAL}, {"x", -EINVAL}, {"-1", -EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_cpuhp_target(1, c.text, std::strlen(c.text)), c.ret);
  }
  char buf[16];
  EXPECT_EQ(show_cpuhp_state(0, buf), 4);
  EXPECT_STREQ(buf, "187\n");
  EXPECT_EQ(show_cpuhp_state(1, buf), 2);
  EXPECT_STREQ(buf, "0\n");
}

}  // namespace

namespace {

// ---- The death-report protocol -----------------------------------------------------------------

TEST_F(CpuHotplug, DeathReportProtocol) {
  struct prep_case {
    int value;
    int ret;
    int after;
  };
  const prep_case preps[] = {
      {CPU_POST_DEAD, 0, CPU_UP_PREPARE},
      {CPU_DEAD_FROZEN, -EBUSY, CPU_DEAD_FROZEN},
      {CPU_BROKEN, -EAGAIN, CPU_BROKEN},
      {CPU_ONLINE, -EIO, CPU_ONLINE},
  };
  // Reach each value through the protocol's own steps from a fresh start.
  for (const auto &c : preps) {
    SCOPED_TRACE(c.value);
    smpboot_reset_for_test();
    bool done = false;
    h.spawn("survivor", [&] {
      if (c.value == CPU_ONLINE) cpu_set_state_online(0);
      if (c.value == CPU_BROKEN || c.value == CPU_DEAD_FROZEN) {
        cpu_check_up_prepare(0);
        EXPECT_FALSE(cpu_wait_death(0, 0));  // gives up: broken
      }
      if (c.value == CPU_DEAD_FROZEN) EXPECT_FALSE(cpu_report_death());  // late: 23
      EXPECT_EQ(cpu_report_state(0), c.value);
      EXPECT_EQ(cpu_check_up_prepare(0), c.ret);
      EXPECT_EQ(cpu_report_state(0), c.after);
      done = true;
    }, 0);
    EXPECT_TRUE(h.run_until([&] { return done; }, host::now() + 100 * MS));
  }
  // A death already reported: acknowledged at once.
  smpboot_reset_for_test();
  bool done = false;
  u64 waited = 0;
  h.spawn("survivor", [&] {
    EXPECT_EQ(cpu_check_up_prepare(0), 0);
    EXPECT_TRUE(cpu_report_death());
    u64 t0 = host::now();
    EXPECT_TRUE(cpu_wait_death(0, 1));
    waited = host::now() - t0;
    EXPECT_EQ(cpu_report_state(0), CPU_POST_DEAD);
    done = true;
  }, 0);
  EXPECT_TRUE(h.run_until([&] { return done; }, host::now() + 100 * MS));
  EXPECT_LT(waited, MS);
}

}  // namespace
