// A callback queued on a CPU that RCU does not serve (offline) is not
// lost: it warns once, joins the flavour's orphans and is invoked after a
// grace period by a served CPU.  Runs on the port's grace-period driver
// (no scheduler): only the boot CPU is online for RCU.
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/rcutree.h>

namespace {

using namespace varnu;

int ran;
rcu_callback cb[2];

TEST(RcuOffline, CallbackQueuedOnAnOfflineCpuIsStillInvoked) {
  host::machine m(1);
  ran = 0;
  thread_stack_head head{};
  head.cpu = 1;
  m.start_cpu(1, &head, [](void *) {
    call_rcu(&cb[0], [](rcu_callback *) { ran++; });
    call_rcu_bh(&cb[1], [](rcu_callback *) { ran += 10; });
  }, nullptr);
  while (!host::cpu_halted(1)) host::yield_to(1);
  EXPECT_EQ(host::take_warnings().size(), 1u) << "one warning, once";
  EXPECT_EQ(host::rcu_callbacks_pending(), 2u);
  EXPECT_EQ(ran, 0);
  host::rcu_grace_period();
  EXPECT_EQ(ran, 11);
  EXPECT_EQ(host::rcu_callbacks_pending(), 0u);
}

}  // namespace
