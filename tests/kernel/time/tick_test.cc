// Clock-event devices and the tick layer on a fake one-shot device like the
// processor's count/compare timer ("MIPS": one-shot only, per CPU, stops in
// deep idle), with the host port's virtual time as the monotonic clock.
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "drivers/base/dm_fixture.h"

#include <mips/thread_info.h>
#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/smp.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/time/tick_internal.h"

namespace varnu {

int process_ticks[NR_CPUS];

}  // namespace varnu

// The tick's calls to the timer wheel's update_process_times land here
// (the link wraps them: see tick_test.cmake).
extern "C" void __wrap__ZN5varnu20update_process_timesEi(int) {
  varnu::process_ticks[varnu::raw_smp_processor_id()]++;
}

// Resume's request for a clock-was-set pass from a worker lands here (see
// tick_test.cmake): the test has no workqueues.
int clock_was_set_requests;
extern "C" void __wrap__ZN5varnu21clock_was_set_delayedEv() { clock_was_set_requests++; }

namespace varnu {

// do_timer feeds the load average (kernel/sched/tick.cc), which reports
// through show_stack: link the scheduler's stand-ins (its weak one) before
// the trap code's, which would bring the whole trap path into this program.
void idle_thread_set_boot_cpu();
__attribute__((used)) void (*const link_sched_placeholders_tick)() = idle_thread_set_boot_cpu;

}  // namespace varnu

namespace {

using namespace varnu;

constexpr u64 MS = 1000000;

struct fake_timer {
  clock_event_device dev{};
  cpumask mask{};
  std::vector<unsigned long> programmed;  // ticks per set_next_event
  int fail_next = 0;                      // calls that report -ETIME
};

fake_timer *owner_of(clock_event_device *d) {
  return reinterpret_cast<fake_timer *>(reinterpret_cast<char *>(d) - offsetof(fake_timer, dev));
}

void make_mips(fake_timer &t, unsigned cpu, const char *name = "MIPS", int rating = 300) {
  t.dev = clock_event_device{};
  cpumask_clear(&t.mask);
  cpumask_set_cpu(cpu, &t.mask);
  t.dev.name = name;
  t.dev.rating = rating;
  t.dev.irq = -1;
  t.dev.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  t.dev.cpumask = &t.mask;
  t.dev.set_next_event = [](unsigned long ticks, clock_event_device *d) {
    fake_timer *f = owner_of(d);
    f->programmed.push_back(ticks);
    if (f->fail_next > 0) {
      f->fail_next--;
      return -ETIME;
    }
    return 0;
  };
  list_init(&t.dev.list);
}

struct Tick : ::testing::Test {
  host::machine m{1};
  cpumask saved_online = __cpu_online_mask;
  void SetUp() override {
    clockevents_reset_for_test();
    tick_reset_for_test();
    process_ticks[0] = process_ticks[1] = 0;
  }
  void TearDown() override {
    clockevents_reset_for_test();
    tick_reset_for_test();
    __cpu_online_mask = saved_online;
  }
};

TEST_F(Tick, DeltaToNanoseconds) {
  fake_timer t;
  make_mips(t, 0);
  t.dev.max_delta_ticks = 0x7fffffff;
  t.dev.min_delta_ticks = 0x300;
  clockevents_config(&t.dev, 100000000);  // 10 ns per tick
  struct {
    unsigned long ticks;
    u64 ns;
  } const cases[] = {{1, 1000}, {99, 1000}, {100, 1000}, {101, 1010}, {0x300, 7680}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(clockevent_delta2ns(c.ticks, &t.dev), c.ns);
  }
  EXPECT_EQ(t.dev.min_delta_ns, 7680u);
  // Converting the limits back never leaves the device's range.
  EXPECT_GE((t.dev.min_delta_ns * t.dev.mult) >> t.dev.shift, 0x300u);
  EXPECT_LE((t.dev.max_delta_ns * t.dev.mult) >> t.dev.shift, 0x7fffffffu);
}

TEST_F(Tick, ProgrammingLimitsAndForce) {
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  host::set_time(50 * MS);
  t.programmed.clear();
  ASSERT_TRUE(clockevent_state_oneshot(&t.dev));
  // Past, without force: nothing programmed.
  EXPECT_EQ(clockevents_program_event(&t.dev, 10 * MS, false), -ETIME);
  EXPECT_TRUE(t.programmed.empty());
  // Past, with force: the minimum delay, one retry counted.
  unsigned long retries = t.dev.retries;
  EXPECT_EQ(clockevents_program_event(&t.dev, 10 * MS, true), 0);
  ASSERT_EQ(t.programmed.size(), 1u);
  EXPECT_EQ(t.programmed[0], (t.dev.min_delta_ns * t.dev.mult) >> t.dev.shift);
  EXPECT_EQ(t.dev.retries, retries + 1);
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(50 * MS + t.dev.min_delta_ns));
  // A failing device with force falls back to the minimum once.
  t.programmed.clear();
  t.fail_next = 1;
  EXPECT_EQ(clockevents_program_event(&t.dev, 60 * MS, true), 0);
  EXPECT_EQ(t.programmed.size(), 2u);
  // Longer than the device can count: programmed as the maximum.
  t.programmed.clear();
  EXPECT_EQ(clockevents_program_event(&t.dev, 50 * MS + 100000ULL * 1000000000ULL, false), 0);
  ASSERT_EQ(t.programmed.size(), 1u);
  EXPECT_LE(t.programmed[0], 0x7fffffffu);
  EXPECT_GE(t.programmed[0], 0x7ffff000u);
  // A shut-down device only stores the expiry.
  clockevents_shutdown(&t.dev);
  t.programmed.clear();
  EXPECT_EQ(clockevents_program_event(&t.dev, 70 * MS, false), 0);
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(70 * MS));
  EXPECT_TRUE(t.programmed.empty());
}

TEST_F(Tick, StateChangesFollowTheFeatures) {
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  ASSERT_TRUE(clockevent_state_oneshot(&t.dev));
  // No periodic feature: unchanged.
  clockevents_switch_state(&t.dev, CLOCK_EVT_STATE_PERIODIC);
  EXPECT_TRUE(clockevent_state_oneshot(&t.dev));
  // No oneshot-stopped callback: stays in one-shot.
  clockevents_switch_state(&t.dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
  EXPECT_TRUE(clockevent_state_oneshot(&t.dev));
  EXPECT_EQ(clockevents_update_freq(&t.dev, 50000000), 0);
  EXPECT_EQ(tick_broadcast_oneshot_control(1), -EBUSY);
}

TEST_F(Tick, PeriodicEmulationOnAOneShotDevice) {
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  host::set_time(5 * MS);
  u64 j0 = get_jiffies_64();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  // The first CPU with a device owns jiffies; its tick starts now.
  EXPECT_EQ(tick_do_timer_cpu, 0);
  EXPECT_EQ(tick_period, static_cast<ktime>(MS));
  EXPECT_EQ(tick_get_device(0)->evtdev, &t.dev);
  EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
  // "now" itself has passed: programmed one period later.
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(6 * MS));
  char buf[64];
  EXPECT_EQ(current_device_show(0, buf), 5);
  EXPECT_STREQ(buf, "MIPS\n");

  // Ticks on time: one event per period, at tick_next_period + n periods.
  for (int n = 1; n <= 3; n++) {
    host::set_time((5 + n) * MS);
    t.dev.event_handler(&t.dev);
    EXPECT_EQ(t.dev.next_event, static_cast<ktime>((6 + n) * MS));
  }
  EXPECT_EQ(get_jiffies_64() - j0, 3u);
  EXPECT_EQ(process_ticks[0], 3);
  EXPECT_EQ(tick_next_period, static_cast<ktime>(8 * MS));

  // A tick handled 3.5 periods late: the clock source here (the port's
  // virtual time, not valid for high resolution) gets no replay; the next
  // future period is programmed.
  host::set_time(12 * MS + MS / 2);
  t.dev.event_handler(&t.dev);
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(13 * MS));
  EXPECT_EQ(get_jiffies_64() - j0, 4u);
}

u64 hres_read(clocksource *) { return host::now(); }

TEST_F(Tick, LateTicksReplayedWithAHighResolutionClock) {
  clocksource hres{};
  hres.read = hres_read;
  hres.mask = ~0ULL;
  hres.mult = 1;
  hres.name = "virtual";
  hres.flags = CLOCK_SOURCE_VALID_FOR_HRES;
  list_init(&hres.list);
  timekeeping_init_for_test(&hres);
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  u64 j0 = get_jiffies_64();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(MS));
  host::set_time(4 * MS + MS / 2);
  t.dev.event_handler(&t.dev);
  // The tick of 1 ms, then 2, 3 and 4 ms replayed; the next is at 5 ms.
  EXPECT_EQ(get_jiffies_64() - j0, 4u);
  EXPECT_EQ(process_ticks[0], 4);
  EXPECT_EQ(t.dev.next_event, static_cast<ktime>(5 * MS));
}

TEST_F(Tick, UnbindAndNames) {
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  local_irq_enable();
  std::string n32(32, 'M');
  EXPECT_EQ(unbind_device_store(0, n32.c_str(), 32), -EINVAL);
  EXPECT_EQ(unbind_device_store(0, "nosuch\n", 7), -ENODEV);
  // The only device of the CPU, in use: no replacement.
  EXPECT_EQ(unbind_device_store(0, "MIPS\n", 5), -EBUSY);
  EXPECT_EQ(tick_get_device(0)->evtdev, &t.dev);

  // A second device for this CPU: unbinding the current one installs it.
  fake_timer spare;
  make_mips(spare, 0, "spare", 100);
  local_irq_disable();
  clockevents_config_and_register(&spare.dev, 100000000, 0x300, 0x7fffffff);
  local_irq_enable();
  EXPECT_EQ(tick_get_device(0)->evtdev, &t.dev);  // lower rating, same mask
  EXPECT_TRUE(clockevent_state_detached(&spare.dev));
  EXPECT_EQ(unbind_device_store(0, "MIPS", 4), 4);
  EXPECT_EQ(tick_get_device(0)->evtdev, &spare.dev);
  EXPECT_TRUE(clockevent_state_detached(&t.dev));
}

// The files of /sys/devices/system/clockevents: one directory per possible
// CPU, each file reaching that CPU's tick device.
TEST_F(Tick, SysfsFilesPerCpu) {
  test::dm_env dm;
  cpumask saved_possible = __cpu_possible_mask;
  unsigned saved_ids = nr_cpu_ids;
  __cpu_possible_mask = cpumask{{3}};
  nr_cpu_ids = 2;
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  local_irq_enable();
  ASSERT_EQ(clockevents_init_sysfs(), 0);
  const std::string cpu0 = "devices/system/clockevents/clockevent0/";
  const std::string cpu1 = "devices/system/clockevents/clockevent1/";
  EXPECT_EQ(test::dm_env::link("bus/clockevents/devices/clockevent1"), "/devices/system/clockevents/clockevent1");
  EXPECT_EQ(test::dm_env::at(cpu0 + "current_device")->mode & 0777, 0444);
  EXPECT_EQ(test::dm_env::at(cpu0 + "unbind_device")->mode & 0777, 0200);
  EXPECT_EQ(test::dm_env::show(cpu0 + "current_device"), "MIPS\n");
  EXPECT_EQ(test::dm_env::show(cpu1 + "current_device"), "");  // no device on CPU 1
  EXPECT_EQ(test::dm_env::store(cpu0 + "unbind_device", "nosuch\n"), -ENODEV);
  EXPECT_EQ(test::dm_env::store(cpu0 + "unbind_device", std::string(32, 'M')), -EINVAL);
  EXPECT_EQ(test::dm_env::store(cpu0 + "unbind_device", "MIPS"), -EBUSY);
  clockevents_sysfs_reset_for_test();
  __cpu_possible_mask = saved_possible;
  nr_cpu_ids = saved_ids;
}

TEST_F(Tick, CpuLocalDeviceBeatsAWiderOne) {
  fake_timer wide, local;
  make_mips(wide, 0, "wide", 400);
  cpumask_set_cpu(1, &wide.mask);
  make_mips(local, 0, "local", 100);
  local_irq_disable();
  clockevents_config_and_register(&wide.dev, 100000000, 0x300, 0x7fffffff);
  EXPECT_EQ(tick_get_device(0)->evtdev, &wide.dev);
  clockevents_config_and_register(&local.dev, 100000000, 0x300, 0x7fffffff);
  EXPECT_EQ(tick_get_device(0)->evtdev, &local.dev);
}

TEST_F(Tick, OneShotSwitchAndRefusals) {
  local_irq_disable();
  host::printk_clear();
  EXPECT_EQ(tick_switch_to_oneshot(clockevents_handle_noop), -EINVAL);
  EXPECT_TRUE(host::printk_contains("Clockevents: could not switch to one-shot mode: no tick device\n"));
  fake_timer t;
  make_mips(t, 0);
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  EXPECT_EQ(tick_switch_to_oneshot(clockevents_handle_noop), 0);
  EXPECT_TRUE(tick_oneshot_mode_active());
  // A device without one-shot is refused once the CPU is in one-shot mode.
  fake_timer periodic;
  make_mips(periodic, 0, "periodic", 500);
  periodic.dev.features = CLOCK_EVT_FEAT_PERIODIC;
  clockevents_register_device(&periodic.dev);
  EXPECT_EQ(tick_get_device(0)->evtdev, &t.dev);
  // Nothing pending stops the device; the next event restarts it.
  EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
  EXPECT_TRUE(clockevent_state_oneshot(&t.dev));  // no stop callback
}

TEST_F(Tick, JiffiesDutyMovesWithTheCpus) {
  fake_timer t0, t1;
  make_mips(t0, 0);
  make_mips(t1, 1);
  __cpu_online_mask = cpumask{{3}};
  struct ctx_t {
    fake_timer *t1;
    bool done = false;
  } ctx{&t1};
  local_irq_disable();
  clockevents_config_and_register(&t0.dev, 100000000, 0x300, 0x7fffffff);
  EXPECT_EQ(tick_do_timer_cpu, 0);
  thread_stack_head head{};
  head.cpu = 1;
  m.start_cpu(1, &head, [](void *p) {
    auto *c = static_cast<ctx_t *>(p);
    local_irq_disable();
    clockevents_config_and_register(&c->t1->dev, 100000000, 0x300, 0x7fffffff);
    c->done = true;
  }, &ctx);
  while (!host::cpu_halted(1)) host::yield_to(1);
  ASSERT_TRUE(ctx.done);
  // The second CPU's installation leaves the duty where it is.
  EXPECT_EQ(tick_do_timer_cpu, 0);
  EXPECT_EQ(tick_get_device(1)->evtdev, &t1.dev);
  // CPU 0 goes: the first online CPU takes over.
  __cpu_online_mask = cpumask{{2}};
  tick_handover_do_timer();
  EXPECT_EQ(tick_do_timer_cpu, 1);
  __cpu_online_mask = cpumask{{0}};
  tick_do_timer_cpu = 0;
  tick_handover_do_timer();
  EXPECT_EQ(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
  // CPU 1's death gives its device back.
  tick_cleanup_dead_cpu(1);
  EXPECT_EQ(tick_get_device(1)->evtdev, nullptr);
  EXPECT_EQ(t1.dev.event_handler, clockevents_handle_noop);
}

TEST_F(Tick, SuspendToIdleFreezesTimekeepingOnTheLastCpu) {
  fake_timer t;
  make_mips(t, 0);
  local_irq_disable();
  clockevents_config_and_register(&t.dev, 100000000, 0x300, 0x7fffffff);
  __cpu_online_mask = cpumask{{1}};
  clock_was_set_requests = 0;
  tick_freeze();
  EXPECT_EQ(timekeeping_suspended, 1);
  EXPECT_TRUE(clockevent_state_shutdown(&t.dev));
  tick_unfreeze();
  EXPECT_EQ(timekeeping_suspended, 0);
  EXPECT_EQ(clock_was_set_requests, 1) << "the timers learn of the jump from a worker";
  // Resumed into the periodic emulation again.
  EXPECT_TRUE(clockevent_state_oneshot(&t.dev));
  EXPECT_EQ(t.dev.event_handler, tick_handle_periodic);
}

}  // namespace
