// rcu_sync: the gate's state machine for sequences of writer entries,
// exits and grace periods in every flavour, a gate created with a writer
// inside, destruction, the consistency checks, and two writers racing for
// the first grace period while readers of a per-CPU reader-writer
// semaphore watch the gate.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include "../sched/sched_harness.h"

#include <varnu/percpu-rwsem.h>
#include <varnu/rcu_sync.h>

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::sched_harness;

struct gate_state {
  int gp_state, cb_state, gp_count;
  unsigned long callbacks_queued;
  bool operator==(const gate_state &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const gate_state &s) {
  return os << "{gp " << s.gp_state << ", cb " << s.cb_state << ", writers " << s.gp_count << ", queued "
            << s.callbacks_queued << "}";
}

gate_state state_of(const rcu_sync &g) {
  return {g.gp_state, g.cb_state, g.gp_count, host::rcu_callbacks_pending()};
}

// E: a writer enters, X: a writer leaves, G: a grace period ends (the
// queued callbacks run).  After each step: gate state, callback state,
// writers inside, callbacks queued.  No other CPU runs, so an entry's own
// grace period passes at once.
struct step_case {
  const char *ops;
  std::vector<gate_state> after;
};

const step_case state_cases[] = {
    // One writer: readers are slow from the entry until one grace period
    // after the exit.
    {"EXG", {{2, 0, 1, 0}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
    // Two writers inside at once: only the last exit queues the callback.
    {"EEXXG", {{2, 0, 1, 0}, {2, 0, 2, 0}, {2, 0, 1, 0}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
    // A writer that comes back before the callback ran keeps the gate
    // passed without a grace period of its own; the callback sees it
    // inside and leaves the gate closed; its exit queues a new one.
    {"EXEGXG", {{2, 0, 1, 0}, {2, 1, 0, 1}, {2, 1, 1, 1}, {2, 0, 1, 0}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
    // A writer that came and went while the callback was queued: the
    // callback queues itself once more, so readers see a full grace period
    // after the second exit.  More such writers change nothing more.
    {"EXEXGG", {{2, 0, 1, 0}, {2, 1, 0, 1}, {2, 1, 1, 1}, {2, 2, 0, 1}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
    {"EXEXEXGG",
     {{2, 0, 1, 0}, {2, 1, 0, 1}, {2, 1, 1, 1}, {2, 2, 0, 1}, {2, 2, 1, 1}, {2, 2, 0, 1}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
    // After the gate opened, the next writer starts over.
    {"EXGEXG", {{2, 0, 1, 0}, {2, 1, 0, 1}, {0, 0, 0, 0}, {2, 0, 1, 0}, {2, 1, 0, 1}, {0, 0, 0, 0}}},
};

TEST(RcuSync, StateMachineInEveryFlavour) {
  for (rcu_sync_type type : {RCU_SYNC, RCU_SCHED_SYNC, RCU_BH_SYNC}) {
    for (const step_case &c : state_cases) {
      SCOPED_TRACE(std::string(c.ops) + " flavour " + std::to_string(type));
      rcu_sync g;
      rcu_sync_init(&g, type);
      EXPECT_EQ(g.gp_type, type);
      EXPECT_TRUE(rcu_sync_is_idle(&g));
      ASSERT_EQ(std::string(c.ops).size(), c.after.size());
      for (size_t i = 0; c.ops[i]; i++) {
        switch (c.ops[i]) {
          case 'E': rcu_sync_enter(&g); break;
          case 'X': rcu_sync_exit(&g); break;
          case 'G': host::rcu_grace_period(); break;
        }
        EXPECT_EQ(state_of(g), c.after[i]) << "after step " << i << " '" << c.ops[i] << "'";
        EXPECT_EQ(rcu_sync_is_idle(&g), c.after[i].gp_state == 0);
      }
      rcu_sync_dtor(&g);
    }
  }
}

// A gate made with its owner inside as a writer; destruction waits for a
// queued callback (a pending re-queue is dropped: no writer can come back)
// and leaves the gate open.
TEST(RcuSync, EnterStartAndDestruction) {
  rcu_sync g;
  rcu_sync_init(&g, RCU_SCHED_SYNC);
  rcu_sync_enter_start(&g);
  EXPECT_EQ(state_of(g), (gate_state{2, 0, 1, 0}));
  rcu_sync_exit(&g);
  EXPECT_EQ(state_of(g), (gate_state{2, 1, 0, 1}));
  rcu_sync_enter(&g);
  rcu_sync_exit(&g);
  EXPECT_EQ(state_of(g), (gate_state{2, 2, 0, 1}));
  rcu_sync_dtor(&g);
  EXPECT_EQ(state_of(g), (gate_state{0, 0, 0, 0}));

  rcu_sync idle;
  rcu_sync_init(&idle, RCU_BH_SYNC);
  rcu_sync_dtor(&idle);  // nothing queued: nothing to wait for
  EXPECT_EQ(state_of(idle), (gate_state{0, 0, 0, 0}));
}

// Misuse stops the kernel: destroying a gate with a writer inside, and the
// callback running on a gate that is not closed.
TEST(RcuSync, ConsistencyChecks) {
  rcu_sync g;
  rcu_sync_init(&g, RCU_SYNC);
  rcu_sync_enter(&g);
  EXPECT_TRUE(host::catch_bug([&] { rcu_sync_dtor(&g); }).has_value());
  rcu_sync_exit(&g);
  host::rcu_grace_period();
  EXPECT_TRUE(rcu_sync_is_idle(&g));
  EXPECT_TRUE(host::catch_bug([&] { rcu_sync_func(&g.cb_head); }).has_value());
  rcu_sync_dtor(&g);
}

// Two writers: the second arrives while the first waits for its grace
// period and sleeps until that grace period is over; readers of a per-CPU
// reader-writer semaphore built on the same kind of gate stay off their
// fast path until one grace period after the second writer left.
TEST(RcuSync, SecondWriterWaitsForTheFirstGracePeriod) {
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
    rcu_sync g;
    rcu_sync_init(&g, RCU_SCHED_SYNC);
    std::vector<std::string> log;
    int second_saw = -1, second_left_with = -1;
    bool first_out = false, second_in = false;

    h.spawn("first", [&] {
      rcu_sync_enter(&g);
      log.push_back("first in");
      while (!READ_ONCE(second_in)) schedule_timeout_uninterruptible(1);
      rcu_sync_exit(&g);
      first_out = true;
    }, 0);
    h.spawn("second", [&] {
      // No context switch here: the first writer's grace period cannot end
      // before this CPU passes through the scheduler.
      while (READ_ONCE(g.gp_state) == 0) cpu_relax();
      second_saw = g.gp_state;
      rcu_sync_enter(&g);
      log.push_back("second in");
      second_left_with = g.gp_state;
      second_in = true;
      while (!READ_ONCE(first_out)) schedule_timeout_uninterruptible(1);
      rcu_sync_exit(&g);
    }, 1);
    ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 100 * MS)) << host::seed_line(seed);
    EXPECT_EQ(second_saw, 1) << host::seed_line(seed);
    EXPECT_EQ(second_left_with, 2) << host::seed_line(seed);
    // Both got in; which one logs first after the grace period ended is up
    // to the scheduler (second_left_with shows the second waited for it).
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"first in", "second in"})) << host::seed_line(seed);
    EXPECT_EQ(state_of(g), (gate_state{2, 1, 0, 1})) << host::seed_line(seed);
    host::rcu_grace_period();
    EXPECT_EQ(state_of(g), (gate_state{0, 0, 0, 0})) << host::seed_line(seed);
    rcu_sync_dtor(&g);
  }
}

// The reader side as the per-CPU reader-writer semaphore sees it: while the
// gate is open a reader's try never fails (fast path); while a writer holds
// the semaphore it fails (slow path, the writer blocks readers); after the
// writer left and before the grace period it succeeds through the slow
// path; after the grace period the fast path is back.
TEST(RcuSync, ReadersFollowTheGate) {
  host::machine m(3);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  percpu_rwsem s;
  ASSERT_EQ(percpu_init_rwsem(&s), 0);
  struct {
    const char *when;
    bool idle;
    int trylock;
  } seen[4] = {};
  auto sample = [&](int i, const char *when) {
    seen[i].when = when;
    seen[i].idle = rcu_sync_is_idle(&s.reader_sync);
    seen[i].trylock = percpu_down_read_trylock(&s);
    if (seen[i].trylock) percpu_up_read(&s);
  };
  bool held = false, sampled = false, done = false;
  h.spawn("writer", [&] {
    sample(0, "before");
    percpu_down_write(&s);
    held = true;
    while (!READ_ONCE(sampled)) schedule_timeout_uninterruptible(1);
    percpu_up_write(&s);
    sample(2, "after the writer, before the grace period");
    done = true;
  }, 0);
  h.spawn("reader", [&] {
    while (!READ_ONCE(held)) schedule_timeout_uninterruptible(1);
    sample(1, "writer inside");
    sampled = true;
  }, 1);
  ASSERT_TRUE(h.run_until([&] { return h.all_finished(); }, 100 * MS));
  host::rcu_grace_period();
  sample(3, "after the grace period");
  const bool want_idle[] = {true, false, false, true};
  const int want_try[] = {1, 0, 1, 1};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(seen[i].when);
    EXPECT_EQ(seen[i].idle, want_idle[i]);
    EXPECT_EQ(seen[i].trylock, want_try[i]);
  }
  (void)done;
  percpu_free_rwsem(&s);
}

}  // namespace
