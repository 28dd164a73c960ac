// The CPU stoppers on both hardware threads, from process 1: stop_machine
// holds every CPU with interrupts off while the function runs, returns its
// result, and a stop of one CPU runs in that CPU's "migration/N" thread.
#include "host/ktest.h"

#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/stop_machine.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

struct stop_record {
  atomic_t ran;           // CPUs that ran the function
  atomic_t irqs_on;       // ... with interrupts enabled
  unsigned long cpus_seen;
  char comm[16];
};
stop_record rec;

int on_every_cpu(void *arg) {
  stop_record *r = static_cast<stop_record *>(arg);
  atomic_inc(&r->ran);
  if (!irqs_disabled()) atomic_inc(&r->irqs_on);
  __atomic_fetch_or(&r->cpus_seen, 1ul << raw_smp_processor_id(), __ATOMIC_RELAXED);
  // Only CPU 1 fails: the result of the run is its value.
  return raw_smp_processor_id() == 1 ? 7 : 0;
}

int in_stopper(void *arg) {
  stop_record *r = static_cast<stop_record *>(arg);
  atomic_inc(&r->ran);
  if (!irqs_disabled()) atomic_inc(&r->irqs_on);
  varnu::memcpy(r->comm, current->comm, sizeof(r->comm));
  return 3;
}

KTEST(StopMachine, EveryCpuHeldWithInterruptsOff) {
  KTEST_EXPECT_TRUE(cpu_online(1));
  rec = {};
  cpumask both;
  cpumask_clear(&both);
  cpumask_set_cpu(0, &both);
  cpumask_set_cpu(1, &both);
  KTEST_EXPECT_EQ(stop_machine(on_every_cpu, &rec, &both), 7);
  KTEST_EXPECT_EQ(atomic_read(&rec.ran), 2);
  KTEST_EXPECT_EQ(atomic_read(&rec.irqs_on), 0);
  KTEST_EXPECT_EQ(rec.cpus_seen, 3ul);
  // No mask: only the first online CPU runs it.
  rec = {};
  KTEST_EXPECT_EQ(stop_machine(on_every_cpu, &rec, nullptr), 0);
  KTEST_EXPECT_EQ(atomic_read(&rec.ran), 1);
  KTEST_EXPECT_EQ(rec.cpus_seen, 1ul);
}

KTEST(StopMachine, OneCpuRunsInItsStopper) {
  rec = {};
  KTEST_EXPECT_EQ(stop_one_cpu(1, in_stopper, &rec), 3);
  KTEST_EXPECT_EQ(atomic_read(&rec.ran), 1);
  KTEST_EXPECT_EQ(varnu::strcmp(rec.comm, "migration/1"), 0);
  rec = {};
  KTEST_EXPECT_EQ(stop_two_cpus(1, 0, in_stopper, &rec), 3);
  KTEST_EXPECT_EQ(atomic_read(&rec.ran), 1);
  KTEST_EXPECT_EQ(varnu::strcmp(rec.comm, "migration/1"), 0);
  KTEST_EXPECT_EQ(atomic_read(&rec.irqs_on), 0);
}

}  // namespace
