// Completions on the processor: two kernel threads on CPU 0 hand a token
// back and forth through two completions (every round a wake-up and a
// switch each way, through the scheduler and `resume`).  The cross-CPU
// form of the exchange is with the second hardware thread's records.
//
// make bench: guest instructions per round trip between the two threads.
#include "host/ktest.h"
#include "ktest/task.h"
#include "ktest/testdev.h"

#include <mips/switch_to.h>
#include <mips/thread_cpu_state.h>
#include <mips/vazudav.h>
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

constexpr int ROUNDS = 16;
constexpr int BENCH_ROUNDS = 64;

using ktest::kthread;

struct exchanger {
  kthread *k;
  completion *mine, *peer;
  bool first;  // starts the exchange
  int rounds;
  int *token;  // even: the first side's turn; odd: the other's
  bool measure;  // read the test device's instruction count
  int out_of_turn;
  unsigned cpu_seen_mask;
  u32 icount_start, icount_end;
  volatile int done;
};

kthread threads[4];
exchanger sides[4];
completion done_a[2], done_b[2];
int tokens[2];

[[noreturn]] int exchange_thread(void *arg) {
  exchanger *s = static_cast<exchanger *>(arg);
  if (s->measure) s->icount_start = ktest_dev::read(ktest_dev::ICOUNT);
  for (int r = 0; r < s->rounds; r++) {
    if (!s->first) wait_for_completion(s->mine);
    // Strict alternation: the token says whose turn it is.
    if ((*s->token & 1) != (s->first ? 0 : 1)) s->out_of_turn++;
    (*s->token)++;
    s->cpu_seen_mask |= 1u << raw_smp_processor_id();
    complete(s->peer);
    if (s->first) wait_for_completion(s->mine);
  }
  if (s->measure) s->icount_end = ktest_dev::read(ktest_dev::ICOUNT);
  s->done = 1;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
}

// A kernel thread as fork makes one from the current task, pinned to CPU 0.
void make_thread(kthread &k, exchanger &s, const char *name) {
  ktest::make_kernel_thread(k, reinterpret_cast<unsigned long>(&exchange_thread), reinterpret_cast<unsigned long>(&s),
                            name, 0);
}

// Runs pair p (threads 2p and 2p+1) for `rounds` rounds; true when both
// finished.  `measure` needs the simulator's test device.
bool run_pair(int p, int rounds, bool measure) {
  exchanger &a = sides[2 * p], &b = sides[2 * p + 1];
  init_completion(&done_a[p]);
  init_completion(&done_b[p]);
  tokens[p] = 0;
  varnu::memset(&a, 0, sizeof(a));
  varnu::memset(&b, 0, sizeof(b));
  a = {&threads[2 * p], &done_a[p], &done_b[p], true, rounds, &tokens[p], measure, 0, 0, 0, 0, 0};
  b = {&threads[2 * p + 1], &done_b[p], &done_a[p], false, rounds, &tokens[p], measure, 0, 0, 0, 0, 0};
  make_thread(threads[2 * p], a, "xchg-a");
  make_thread(threads[2 * p + 1], b, "xchg-b");
  wake_up_new_task(&b.k->task);
  wake_up_new_task(&a.k->task);
  // The boot thread is CPU 0's idle task: it runs again whenever both sleep.
  for (int spin = 0; spin < 10000 && !(a.done && b.done); spin++) schedule();
  return a.done && b.done;
}

KTEST_F(CompletionThreads, TwoThreadsOnOneCpuPingPong, KTEST_NEEDS_SCHEDULER) {
  KTEST_EXPECT_TRUE(run_pair(0, ROUNDS, false));
  KTEST_EXPECT_EQ(tokens[0], 2 * ROUNDS);
  for (int i = 0; i < 2; i++) {
    KTEST_EXPECT_EQ(sides[i].out_of_turn, 0);
    KTEST_EXPECT_EQ(sides[i].cpu_seen_mask, 1u);
    KTEST_EXPECT_EQ(task_cpu(&threads[i].task), 0u);
  }
  // Every completion handed over was taken.
  KTEST_EXPECT_EQ(done_a[0].done, 0u);
  KTEST_EXPECT_EQ(done_b[0].done, 0u);
}

// make bench: one round is a completion handed to the sleeping peer, the
// switch to it, and one handed back with the switch home.
KTEST_F(CompletionBench, OneCpuRoundTrip, KTEST_NEEDS_SCHEDULER | KTEST_EXPLICIT) {
  KTEST_EXPECT_TRUE(run_pair(1, BENCH_ROUNDS, true));
  const u32 a = sides[2].icount_end - sides[2].icount_start;
  char text[160];
  snprintf(text, sizeof(text),
           "bench: one-CPU wake-up round trip through completions: %u guest instructions (%d rounds)\n",
           a / BENCH_ROUNDS, BENCH_ROUNDS);
  for (const char *c = text; *c; c++) {
    if (*c == '\n') prom_putchar('\r');
    prom_putchar(*c);
  }
  KTEST_EXPECT_GT(a, 0u);
}

}  // namespace
