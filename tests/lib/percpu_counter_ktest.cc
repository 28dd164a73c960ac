// Per-CPU counters on both hardware threads, from process 1: the two
// threads add to one counter at the same time (held together by
// stop_machine), and the exact sum afterwards counts every add; the
// start-up left the batch at 32 for two CPUs, and the committed-memory and
// open-file counters are live.
#include "host/ktest.h"

#include <varnu/cpumask.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/percpu_counter.h>
#include <varnu/smp.h>
#include <varnu/stop_machine.h>

namespace {

using namespace varnu;

percpu_counter shared;

// Thread 0 adds 3 and thread 1 subtracts 1, 5000 times each: folds under
// the counter's lock race with the other thread's local adds.
int add_on_both(void *arg) {
  percpu_counter *c = static_cast<percpu_counter *>(arg);
  const s64 amount = raw_smp_processor_id() == 0 ? 3 : -1;
  for (int i = 0; i < 5000; i++) percpu_counter_add(c, amount);
  return 0;
}

KTEST(PercpuCounterSmp, BothThreadsAddAtOnce) {
  KTEST_EXPECT_TRUE(cpu_online(1));
  KTEST_EXPECT_EQ(percpu_counter_batch, 32);
  KTEST_EXPECT_EQ(percpu_counter_init(&shared, 7, GFP_KERNEL), 0);
  cpumask both;
  cpumask_clear(&both);
  cpumask_set_cpu(0, &both);
  cpumask_set_cpu(1, &both);
  KTEST_EXPECT_EQ(stop_machine(add_on_both, &shared, &both), 0);
  KTEST_EXPECT_EQ(percpu_counter_sum(&shared), 7 + 5000 * 3 - 5000);
  const s64 rough = percpu_counter_read(&shared);
  const s64 off = rough > 10007 ? rough - 10007 : 10007 - rough;
  KTEST_EXPECT_TRUE(off < 2 * 32);
  KTEST_EXPECT_EQ(percpu_counter_compare(&shared, 10007), 0);
  KTEST_EXPECT_EQ(percpu_counter_compare(&shared, 0), 1);
  percpu_counter_destroy(&shared);
  KTEST_EXPECT_TRUE(percpu_counter_initialized(&vm_committed_as));
}

}  // namespace
