// Per-CPU references: the starting states, kill and the grace period that
// folds the per-CPU words into the true count (words changed on both CPUs,
// puts during the grace period), release at the last put, the warnings
// (double kill, a count not positive after the fold, reinit of a live
// reference), the switches between modes, a mode decision that sleeps until
// a pending switch completes, and revival.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/sched/sched_harness.h"

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/percpu-refcount.h>

namespace {

using namespace varnu;

struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

int releases, confirms;
void on_release(percpu_ref *) { releases++; }
void on_confirm(percpu_ref *r) {
  confirms++;
  EXPECT_TRUE(r->percpu_count_ptr & __PERCPU_REF_ATOMIC) << "confirmed in atomic mode";
}

unsigned long flag_bits(const percpu_ref &r) { return r.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD; }
unsigned long word(percpu_ref &r, int cpu) {
  return *per_cpu_ptr(reinterpret_cast<unsigned long *>(r.percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD), cpu);
}
unsigned count(const percpu_ref &r) { return static_cast<unsigned>(r.count.counter); }

struct Ref : ::testing::Test {
  percpu_ref r{};
  void SetUp() override { releases = confirms = 0; }
  void TearDown() override {
    host::rcu_grace_period();
    percpu_ref_exit(&r);
  }
};

TEST_F(Ref, StartingStates) {
  struct {
    unsigned flags;
    unsigned count;
    unsigned long bits;
    bool forced;
  } const cases[] = {
      {0, 0x80000001u, 0, false},
      {PERCPU_REF_INIT_ATOMIC, 1, __PERCPU_REF_ATOMIC, true},
      {PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, false},
      {PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD, 0, __PERCPU_REF_ATOMIC_DEAD, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    percpu_ref ref{};
    ASSERT_EQ(percpu_ref_init(&ref, on_release, c.flags, GFP_KERNEL), 0);
    EXPECT_EQ(count(ref), c.count);
    EXPECT_EQ(flag_bits(ref), c.bits);
    EXPECT_EQ(ref.atomic_forced, c.forced);
    EXPECT_EQ(ref.switch_confirmation, nullptr);
    EXPECT_EQ(ref.release, on_release);
    EXPECT_EQ(percpu_ref_is_dying(&ref), (c.flags & PERCPU_REF_INIT_DEAD) != 0);
    EXPECT_EQ(percpu_ref_is_zero(&ref), c.count == 0);
    percpu_ref_exit(&ref);
    EXPECT_EQ(ref.percpu_count_ptr, 3u);
    percpu_ref_exit(&ref);  // nothing left to free
  }
  host::fail_allocations(0);
  EXPECT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), -ENOMEM);
}

// Gets and puts on both CPUs in per-CPU mode touch only the words; after
// kill and the grace period count is the true number of references, and
// the last put releases.
TEST_F(Ref, KillAndTheGracePeriodGiveTheTrueCount) {
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    releases = confirms = 0;
    ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
    second_cpu cpu1(m, [&] {
      for (int i = 0; i < 5; i++) percpu_ref_get(&r);
      percpu_ref_put(&r);  // CPU 1 holds 4
    });
    percpu_ref_get_many(&r, 3);
    EXPECT_TRUE(percpu_ref_tryget(&r));
    EXPECT_TRUE(percpu_ref_tryget_live(&r));
    percpu_ref_put_many(&r, 2);  // CPU 0 holds 3
    cpu1.join();
    EXPECT_EQ(count(r), 0x80000001u) << "count untouched in per-CPU mode";
    EXPECT_EQ(word(r, 0), 3u);
    EXPECT_EQ(word(r, 1), 4u);

    // References taken on CPU 1 dropped on CPU 0: CPU 0's word wraps.
    percpu_ref_put_many(&r, 5);
    EXPECT_EQ(word(r, 0), static_cast<unsigned long>(-2));

    percpu_ref_kill_and_confirm(&r, on_confirm);
    EXPECT_TRUE(percpu_ref_is_dying(&r));
    EXPECT_FALSE(percpu_ref_tryget_live(&r));
    EXPECT_EQ(confirms, 0) << "confirmed only after the grace period";
    EXPECT_NE(r.switch_confirmation, nullptr);
    percpu_ref_put(&r);  // a put while the switch waits: goes to count
    host::rcu_grace_period();
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(r.switch_confirmation, nullptr);
    EXPECT_EQ(count(r), 1u) << "3 + 4 taken, 5 + 1 dropped, the initial one dropped by kill";
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(percpu_ref_tryget(&r));
    percpu_ref_put(&r);
    EXPECT_EQ(releases, 0);
    EXPECT_FALSE(percpu_ref_is_zero(&r));
    percpu_ref_put(&r);
    EXPECT_EQ(releases, 1) << "released at the last put";
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    EXPECT_FALSE(percpu_ref_tryget(&r));
    percpu_ref_exit(&r);
  }
}

TEST_F(Ref, KillingTwiceWarnsOnce) {
  ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
  percpu_ref_get_many(&r, 3);
  percpu_ref_kill(&r);
  host::rcu_grace_period();
  EXPECT_TRUE(host::take_warnings().empty());
  host::printk_clear();
  percpu_ref_kill_and_confirm(&r, on_confirm);
  EXPECT_EQ(confirms, 1) << "already atomic: confirmed at once";
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains("percpu_ref_kill_and_confirm called more than once on ")) << host::printk_raw();
  percpu_ref_kill(&r);
  EXPECT_TRUE(host::take_warnings().empty()) << "once";
  EXPECT_EQ(count(r), 1u) << "each kill drops one reference";
  EXPECT_EQ(releases, 0);
  percpu_ref_put(&r);
  EXPECT_EQ(releases, 1);
}

// More puts than gets in per-CPU mode: the fold finds a count that is not
// positive and says so (without releasing).
TEST_F(Ref, ACountNotPositiveAfterTheFoldWarns) {
  ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
  percpu_ref_put_many(&r, 2);
  percpu_ref_kill(&r);
  host::printk_clear();
  host::rcu_grace_period();
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(host::printk_contains(") <= 0 (-1) after switching to atomic")) << host::printk_raw();
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(static_cast<int>(count(r)), -2);
}

TEST_F(Ref, SwitchingModesKeepsTheCount) {
  ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
  percpu_ref_get_many(&r, 2);
  percpu_ref_switch_to_atomic(&r, on_confirm);
  EXPECT_EQ(flag_bits(r), __PERCPU_REF_ATOMIC);
  percpu_ref_get(&r);  // in atomic mode: on count
  host::rcu_grace_period();
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(count(r), 4u);
  // Already atomic: the confirmation comes at once, nothing is queued.
  percpu_ref_switch_to_atomic(&r, on_confirm);
  EXPECT_EQ(confirms, 2);
  EXPECT_EQ(host::rcu_callbacks_pending(), 0u);

  percpu_ref_switch_to_percpu(&r);
  EXPECT_EQ(flag_bits(r), 0u);
  EXPECT_EQ(count(r), 0x80000004u);
  EXPECT_EQ(word(r, 0), 0u);
  EXPECT_EQ(word(r, 1), 0u);
  percpu_ref_put_many(&r, 3);
  percpu_ref_kill(&r);
  host::rcu_grace_period();
  EXPECT_EQ(count(r), 0u);
  EXPECT_EQ(releases, 1);
  // Dead: never back to per-CPU mode.
  percpu_ref_switch_to_percpu(&r);
  EXPECT_EQ(flag_bits(r), __PERCPU_REF_ATOMIC_DEAD);
}

TEST_F(Ref, AnAtomicStartStaysAtomicUntilSwitched) {
  ASSERT_EQ(percpu_ref_init(&r, on_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
  percpu_ref_get(&r);
  EXPECT_EQ(count(r), 2u);
  percpu_ref_switch_to_percpu(&r);
  EXPECT_FALSE(r.atomic_forced);
  EXPECT_EQ(flag_bits(r), 0u);
  EXPECT_EQ(count(r), 0x80000002u);
  percpu_ref_put(&r);
  EXPECT_EQ(word(r, 0), ~0ul);
}

TEST_F(Ref, ReinitRevivesADeadReference) {
  ASSERT_EQ(percpu_ref_init(&r, on_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
  percpu_ref_reinit(&r);
  EXPECT_TRUE(host::take_warnings().empty());
  EXPECT_FALSE(percpu_ref_is_dying(&r));
  EXPECT_EQ(flag_bits(r), 0u) << "per-CPU mode again";
  EXPECT_EQ(count(r), 0x80000001u);
  percpu_ref_kill(&r);
  host::rcu_grace_period();
  EXPECT_EQ(releases, 1);
  percpu_ref_reinit(&r);
  EXPECT_EQ(flag_bits(r), 0u);
  EXPECT_EQ(count(r), 0x80000001u);
  // Reviving a reference that is still in use is a caller's error.
  percpu_ref_switch_to_atomic(&r, nullptr);
  host::rcu_grace_period();
  percpu_ref_reinit(&r);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(count(r), 2u) << "atomic_forced keeps it atomic";
}

// A new mode decision while a switch to atomic mode is pending sleeps until
// that switch's grace period has passed and its confirmation has run.
TEST(RefSwitch, ADecisionWaitsForThePendingSwitch) {
  host::machine m(7);
  test::sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  releases = confirms = 0;
  percpu_ref ref{};
  ASSERT_EQ(percpu_ref_init(&ref, on_release, 0, GFP_KERNEL), 0);
  bool back = false;
  h.spawn("switcher", [&] {
    percpu_ref_switch_to_atomic(&ref, on_confirm);
    percpu_ref_switch_to_percpu(&ref);
    back = true;
  }, 0);
  h.run_until([] { return false; }, host::now() + 5 * test::MS);
  EXPECT_FALSE(back) << "asleep until the switch to atomic mode completes";
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(flag_bits(ref), __PERCPU_REF_ATOMIC);
  host::rcu_grace_period();
  EXPECT_EQ(confirms, 1);
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, host::now() + 100 * test::MS));
  EXPECT_TRUE(back);
  EXPECT_EQ(flag_bits(ref), 0u) << "per-CPU again";
  EXPECT_EQ(count(ref), 0x80000001u);
  percpu_ref_exit(&ref);
}

}  // namespace
