// Host port: the main program of every host test.  It sets up the port
// (page arena, per-CPU areas) and adds a GoogleTest listener that, around
// every test:
// - resets the simulated machine and the stand-ins' controls;
// - prints the machine's seed with any failure that happens while a
//   simulated machine is live, so the run can be repeated;
// - fails the test when it leaves kernel memory allocated (objects, pages,
//   caches, per-CPU areas), RCU callbacks queued, threads with fibers, or
//   warnings that it did not take.
// LeakSanitizer cannot run under the emulator that runs the 32-bit tests
// here, so this accounting is how the host tests show they are leak-free.
#include <cstdio>
#include <string>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/arena.h"
#include "host/fiber.h"
#include "host/machine.h"
#include "host/standins.h"

namespace varnu::host {

void percpu_init();
void alloc_standin_reset();
void bug_standin_reset();
void rcu_port_reset();
void page_standin_reset();
void platform_standin_reset();
void printk_capture_install();
void panic_capture_reset();
void platform_fakes_reset();
void tlb_model_reset();
void cache_ops_clear();
void trap_standin_reset();
void sched_port_reset();
void percpu_section_reset();
void setup_standins_reset();
void clock_port_reset();

void standins_reset() {
  sched_port_reset();
  alloc_standin_reset();
  bug_standin_reset();
  rcu_port_reset();
  page_standin_reset();
  platform_standin_reset();
  printk_capture_install();
  panic_capture_reset();
  platform_fakes_reset();
  tlb_model_reset();
  cache_ops_clear();
  trap_standin_reset();
  percpu_section_reset();
  setup_standins_reset();
  clock_port_reset();
  printk_clear();
}

namespace {

class port_listener : public testing::EmptyTestEventListener {
  alloc_counts start_counts_;
  unsigned long start_seq_ = 0;
  unsigned start_threads_ = 0;
  unsigned start_fibers_ = 0;
  u32 printed_seed_ = 0;
  bool printed_ = false;

  void OnTestStart(const testing::TestInfo &) override {
    reset_machine(0);
    standins_reset();
    start_counts_ = alloc_outstanding();
    start_seq_ = alloc_sequence();
    start_threads_ = threads_live();
    start_fibers_ = fibers_live();
    printed_ = false;
  }

  void OnTestPartResult(const testing::TestPartResult &r) override {
    u32 seed;
    if (!r.failed() || !machine_live(&seed)) return;
    if (printed_ && printed_seed_ == seed) return;
    printed_ = true;
    printed_seed_ = seed;
    std::string tail = trace_tail();
    printf("%s\n", seed_line(seed).c_str());
    if (!tail.empty()) printf("host: last events:\n%s", tail.c_str());
  }

  // Runs before the default printer's OnTestEnd (end events go to the
  // listeners in reverse order), so a failure added here counts for the
  // test that just ended.
  void OnTestEnd(const testing::TestInfo &) override {
    alloc_counts now = alloc_outstanding();
    now.failed = start_counts_.failed;
    if (!(now == start_counts_)) {
      ADD_FAILURE() << "host: the test leaks kernel memory: " << now.objects - start_counts_.objects
                    << " objects, " << now.pages - start_counts_.pages << " pages, "
                    << now.caches - start_counts_.caches << " caches, " << now.percpu - start_counts_.percpu
                    << " per-CPU areas still allocated:\n"
                    << describe_live_allocations(start_seq_);
    }
    if (unsigned long n = rcu_callbacks_pending())
      ADD_FAILURE() << "host: " << n << " RCU callbacks never ran (host::rcu_grace_period ends a grace period)";
    if (threads_live() != start_threads_)
      ADD_FAILURE() << "host: " << threads_live() - start_threads_
                    << " threads still have fibers (host::thread_release frees them)";
    std::vector<bug_report> w = take_warnings();
    for (const bug_report &b : w)
      ADD_FAILURE() << "host: unexpected WARNING at " << b.file << ":" << b.line
                    << " (host::take_warnings takes expected ones)";
    // Start the next test clean even after a failure.
    rcu_port_reset();
    (void)start_fibers_;
  }
};

}  // namespace

}  // namespace varnu::host

int main(int argc, char **argv) {
  testing::InitGoogleMock(&argc, argv);
  varnu::host::arena_init();
  varnu::host::percpu_init();
  testing::UnitTest::GetInstance()->listeners().Append(new varnu::host::port_listener);
  return RUN_ALL_TESTS();
}
