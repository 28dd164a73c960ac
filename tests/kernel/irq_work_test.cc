// irq_work on the host port: once-only queueing, never synchronous (the
// next tick of the CPU runs it), re-queueing from its own function,
// reverse order of a list, lazy items, and items sent to the other CPU.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"

#include <varnu/irq_work.h>
#include <varnu/irqflags.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Each item wraps an irq_work with test data that item_fn reaches through container_of. log gets
// the item's id on each run, in run order. requeue counts how many more times the function queues
// its own work again. cpus, when set, also records the CPU of each run.
struct item {
  irq_work w;
  int id;
  unsigned requeue = 0;
  std::vector<int> *log;
  std::vector<unsigned> *cpus = nullptr;
};

// Checks that it runs in hard-irq context, then logs the id and, if asked, the CPU. While requeue
// is nonzero it decrements it and queues the same work again. The queue must succeed, which shows
// the pending bit was cleared before the function was called.
void item_fn(irq_work *w) {
  item *i = container_of(w, item, w);
  EXPECT_TRUE(in_irq());
  i->log->push_back(i->id);
  if (i->cpus) i->cpus->push_back(raw_smp_processor_id());
  if (i->requeue) {
    i->requeue--;
    EXPECT_TRUE(irq_work_queue(w)) << "pending was cleared before the call";
  }
}

// One CPU with the tick on. Queueing is refused while the work is pending, and queueing never runs
// it: only the tick drains the list.
TEST(IrqWork, QueuedTwiceRunsOnceAtTheNextTick) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  std::vector<int> log;
  item a{.w = {}, .id = 1, .log = &log};
  init_irq_work(&a.w, item_fn);
  EXPECT_TRUE(irq_work_queue(&a.w));
  EXPECT_FALSE(irq_work_queue(&a.w)) << "already pending";
  EXPECT_TRUE(log.empty()) << "never synchronous";
  EXPECT_TRUE(irq_work_needs_cpu());
  // Advances the harness up to 5 ms of host time, long enough for a tick to run the item.
  ASSERT_TRUE(h.run_until([&] { return !log.empty(); }, host::now() + 5 * MS));
  EXPECT_EQ(log, std::vector<int>({1}));
  // After its run no flag is left set on a plain item.
  EXPECT_EQ(a.w.flags, 0u);
  irq_work_sync(&a.w);
  EXPECT_FALSE(irq_work_needs_cpu());
}

// With the tick off, items run only through the explicit irq_work_run calls, made inside a
// simulated interrupt with interrupts disabled.
TEST(IrqWork, ListRunsNewestFirstAndRequeuedItemsRunNextTime) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  std::vector<int> log;
  item it[3];
  for (int i = 0; i < 3; i++) {
    it[i].id = i;
    it[i].log = &log;
    init_irq_work(&it[i].w, item_fn);
  }
  // it[1] queues itself once more from its function, so it shows up again in the second run.
  it[1].requeue = 1;
  item lazy{.w = IRQ_WORK_INIT(item_fn), .id = 9, .log = &log};
  // The lazy flag is set before queueing, so this item goes on the lazy list, which a run drains
  // after the raised list.
  lazy.w.flags = IRQ_WORK_LAZY;
  EXPECT_TRUE(irq_work_queue(&lazy.w));
  // Queued in the order 0, 1, 2, so the first run logs 2, 1, 0.
  for (item &i : it) EXPECT_TRUE(irq_work_queue(&i.w));
  local_irq_disable();
  irq_enter();
  irq_work_run();
  EXPECT_EQ(log, std::vector<int>({2, 1, 0, 9})) << "raised list newest first, then the lazy list";
  // The second run finds only it[1], re-queued by its own function.
  irq_work_run();
  irq_exit();
  local_irq_enable();
  EXPECT_EQ(log, std::vector<int>({2, 1, 0, 9, 1}));
  // A lazy item keeps its IRQ_WORK_LAZY bit after running, and nothing else is left set.
  EXPECT_EQ(lazy.w.flags, static_cast<unsigned long>(IRQ_WORK_LAZY));
  // Outside irq_enter/irq_exit with interrupts enabled, irq_work_run trips a bug check, which
  // host::catch_bug reports.
  EXPECT_TRUE(host::catch_bug([] { irq_work_run(); }).has_value()) << "interrupts must be off";
}

// With two CPUs, an item queued for CPU 1 is pending until it runs. A second queue_on and a local
// queue are both refused, and the one run happens on CPU 1.
TEST(IrqWork, QueuedOnTheOtherCpuRunsThere) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = true, .stoppers = false});
  std::vector<int> log;
  std::vector<unsigned> cpus;
  item a{.w = {}, .id = 5, .log = &log, .cpus = &cpus};
  init_irq_work(&a.w, item_fn);
  EXPECT_TRUE(irq_work_queue_on(&a.w, 1));
  EXPECT_FALSE(irq_work_queue_on(&a.w, 1));
  EXPECT_FALSE(irq_work_queue(&a.w));
  ASSERT_TRUE(h.run_until([&] { return !log.empty(); }, host::now() + 5 * MS));
  EXPECT_EQ(cpus, std::vector<unsigned>({1}));
}

}  // namespace
