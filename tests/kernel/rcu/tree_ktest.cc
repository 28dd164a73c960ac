// RCU in the test image, on the boot CPU alone (no grace-period threads
// yet: a waiter runs the grace periods): callbacks of both flavours and
// kfree_rcu's run after rcu_barrier, in the order they were queued,
// synchronize_sched returns, and grace periods are counted.
#include "host/ktest.h"

#include "../../ktest/boot_initcalls.h"

#include <varnu/rcutree.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;

struct item {
  rcu_callback rcu;
  int tag;
};

int order[8];
int ran;

void note(rcu_callback *head) {
  item *it = container_of(head, item, rcu);
  if (ran < 8) order[ran] = it->tag;
  ran++;
}

KTEST(RcuBoot, CallbacksRunAfterBarrierInOrder) {
  ktest_boot_initcalls();  // the early initcalls set RCU up for invoking callbacks
  static item items[6];
  ran = 0;
  for (int i = 0; i < 6; i++) {
    items[i].tag = i;
    if (i % 2)
      call_rcu_bh(&items[i].rcu, note);
    else
      call_rcu(&items[i].rcu, note);
  }
  KTEST_EXPECT_EQ(ran, 0);
  unsigned long gp = rcu_batches_completed();
  rcu_barrier();
  KTEST_EXPECT_EQ(ran, 3);
  rcu_barrier_bh();
  KTEST_EXPECT_EQ(ran, 6);
  KTEST_EXPECT_TRUE(rcu_batches_completed() != gp);
  // Per flavour, in queueing order.
  KTEST_EXPECT_EQ(order[0], 0);
  KTEST_EXPECT_EQ(order[1], 2);
  KTEST_EXPECT_EQ(order[2], 4);
  KTEST_EXPECT_EQ(order[3], 1);
  KTEST_EXPECT_EQ(order[4], 3);
  KTEST_EXPECT_EQ(order[5], 5);
}

KTEST(RcuBoot, SynchronizeAndKfreeRcu) {
  ktest_boot_initcalls();
  rcu_read_lock();
  rcu_read_lock();
  rcu_read_unlock();
  rcu_read_unlock();
  synchronize_sched();
  synchronize_rcu_bh();
  item *it = static_cast<item *>(kmalloc(sizeof(item), GFP_KERNEL));
  KTEST_EXPECT_TRUE(it != nullptr);
  if (it) kfree_rcu(it, rcu);
  rcu_barrier();
  KTEST_EXPECT_EQ(this_cpu_ptr(&rcu_sched_data)->qlen, 0l);
}

}  // namespace
