// Example tests of the host port on the minimal round-robin scheduler of
// test_sched.h: tasks on two simulated CPUs contending a lock under several
// seeds, a task sleeping until virtual time advances, and a deliberately
// racy run whose failing seed is printed and then reproduced.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/test_sched.h"

#include <mips/processor.h>
#include <varnu/atomic.h>

namespace {

using namespace varnu;
using namespace varnu::host;
using test_sched::scheduler;

// A ticket lock for the test: the upper half of the word is the next
// ticket, the lower half the ticket now served.
struct ticket_lock {
  atomic_t word = ATOMIC_INIT(0);
  unsigned long spins = 0;

  void lock() {
    int ticket = static_cast<unsigned>(atomic_fetch_add(0x10000, &word)) >> 16;
    while ((atomic_read(&word) & 0xffff) != ticket) {
      spins++;
      cpu_relax();
    }
    smp_mb();
  }
  void unlock() {
    smp_mb();
    int old = atomic_read(&word);
    while (atomic_cmpxchg(&word, old, (old & ~0xffff) | ((old + 1) & 0xffff)) != old) old = atomic_read(&word);
  }
};

struct contention {
  ticket_lock lock;
  int inside = 0;
  int counter = 0;
  bool overlap = false;
  static constexpr int rounds = 60;
};

void contender(void *p) {
  contention *c = static_cast<contention *>(p);
  for (int i = 0; i < contention::rounds; i++) {
    c->lock.lock();
    if (c->inside++) c->overlap = true;
    int v = c->counter;
    switch_point();  // the other CPU may run inside the critical section
    c->counter = v + 1;
    c->inside--;
    c->lock.unlock();
  }
}

TEST(SchedExample, TwoCpusContendALockUnderThreeSeeds) {
  std::vector<u64> digests;
  unsigned long spins = 0;
  for (u32 seed : seeds(3)) {
    machine m(seed);
    scheduler s(m);
    contention c;
    s.spawn(0, "contender/0", contender, &c);
    s.spawn(1, "contender/1", contender, &c);
    s.start();
    ASSERT_TRUE(s.run());
    EXPECT_FALSE(c.overlap);
    EXPECT_EQ(c.counter, 2 * contention::rounds);
    EXPECT_EQ(atomic_read(&c.lock.word), (2 * contention::rounds) << 16 | 2 * contention::rounds);
    spins += c.lock.spins;
    digests.push_back(trace_digest());
  }
  if (digests.size() == 3) {
    EXPECT_GT(spins, 0u) << "the lock was never contended";
    EXPECT_NE(digests[0], digests[1]);
    EXPECT_NE(digests[1], digests[2]);
  }
}

struct sleeper {
  u64 start, wake;
  std::vector<std::string> *log;
  const char *name;
  u64 period;
};

void sleep_task(void *p) {
  sleeper *z = static_cast<sleeper *>(p);
  z->start = now();
  scheduler::sleep_for(z->period);
  z->wake = now();
  z->log->push_back(std::string(z->name) + " woke at " + std::to_string(z->wake));
}

TEST(SchedExample, TasksSleepUntilVirtualTimeAdvances) {
  machine m(1);
  scheduler s(m);
  std::vector<std::string> log;
  sleeper a{0, 0, &log, "a", 3000000}, b{0, 0, &log, "b", 1000000}, c{0, 0, &log, "c", 2000000};
  s.spawn(0, "a", sleep_task, &a);
  s.spawn(0, "b", sleep_task, &b);
  s.spawn(1, "c", sleep_task, &c);
  s.start();
  EXPECT_FALSE(s.run());  // everyone sleeps; time does not move by itself
  EXPECT_EQ(now(), 0u);
  EXPECT_TRUE(log.empty());
  s.advance(1500000);
  EXPECT_EQ(log, std::vector<std::string>{"b woke at 1000000"});
  EXPECT_EQ(now(), 1500000u);
  s.advance(1500000);  // the timer interrupts come in order, across both CPUs
  EXPECT_EQ(log, (std::vector<std::string>{"b woke at 1000000", "c woke at 2000000", "a woke at 3000000"}));
  EXPECT_EQ(s.live(), 0u);
  EXPECT_EQ(a.wake - a.start, 3000000u);
}

// Two tasks increment a counter without the lock: only some interleavings
// lose an update.
struct race {
  int counter = 0;
  static constexpr int rounds = 8;
};

void racer(void *p) {
  race *r = static_cast<race *>(p);
  for (int i = 0; i < race::rounds; i++) {
    int v = READ_ONCE(r->counter);
    switch_point();
    WRITE_ONCE(r->counter, v + 1);
  }
}

struct race_result {
  int counter;
  u64 digest;
};

race_result run_race(u32 seed) {
  machine m(seed);
  scheduler s(m);
  race r;
  s.spawn(0, "racer/0", racer, &r);
  s.spawn(1, "racer/1", racer, &r);
  s.start();
  EXPECT_TRUE(s.run());
  return {r.counter, trace_digest()};
}

// Runs the racy scenario under seeds 1, 2, ... until one fails and prints
// that seed the way the port prints the seed of a failing test.
u32 find_failing_seed() {
  for (u32 seed = 1; seed <= 64; seed++) {
    if (run_race(seed).counter != 2 * race::rounds) {
      printf("racy counter: lost an update\n%s\n", seed_line(seed).c_str());
      return seed;
    }
  }
  return 0;
}

TEST(SchedExample, AFailingSeedIsPrintedAndReproduced) {
  testing::internal::CaptureStdout();
  u32 seed = find_failing_seed();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(seed, 0u) << "no seed of 64 lost an update";
  char want[64];
  snprintf(want, sizeof want, "VARNU_HOST_SEED=0x%x", seed);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  // The same seed gives the same run: the same lost update, the same trace.
  race_result first = run_race(seed), again = run_race(seed);
  EXPECT_LT(first.counter, 2 * race::rounds);
  EXPECT_EQ(first.counter, again.counter);
  EXPECT_EQ(first.digest, again.digest);
  // And the variable selects it.
  setenv("VARNU_HOST_SEED", want + strlen("VARNU_HOST_SEED="), 1);
  EXPECT_EQ(seeds(3), std::vector<u32>{seed});
  unsetenv("VARNU_HOST_SEED");
}

}  // namespace
