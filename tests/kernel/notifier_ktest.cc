// Notifier chains in the test image: priority order, the stop bit and its
// error encoding, calling the first N blocks, and a block that removes
// itself during the walk.
#include "host/ktest.h"

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/notifier.h>

namespace {

using namespace varnu;

// Each block appends its tag to the trace and answers with its result.
struct traced_block {
  notifier nb;
  char tag;
  int result;
};

char trace[16];
int trace_len;
raw_notifier_chain *self_removal_chain;

int traced_call(notifier *nb, unsigned long, void *) {
  traced_block *b = container_of(nb, traced_block, nb);
  if (trace_len < static_cast<int>(sizeof(trace)) - 1) trace[trace_len++] = b->tag;
  trace[trace_len] = '\0';
  if (b->tag == 'x') raw_notifier_chain_unregister(self_removal_chain, nb);
  return b->result;
}

bool trace_is(const char *want) {
  for (int i = 0;; i++) {
    if (trace[i] != want[i]) return false;
    if (want[i] == '\0') return true;
  }
}

void reset_trace() {
  trace_len = 0;
  trace[0] = '\0';
}

KTEST(KernelNotifier, OrderStopAndCount) {
  traced_block a = {{traced_call, nullptr, 0}, 'a', NOTIFY_OK};
  traced_block b = {{traced_call, nullptr, 10}, 'b', NOTIFY_OK};
  traced_block c = {{traced_call, nullptr, 0}, 'c', NOTIFY_OK};
  ATOMIC_NOTIFIER_HEAD(chain);
  KTEST_EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), 0);
  KTEST_EXPECT_EQ(atomic_notifier_chain_register(&chain, &b.nb), 0);
  KTEST_EXPECT_EQ(atomic_notifier_chain_register(&chain, &c.nb), 0);

  reset_trace();
  KTEST_EXPECT_EQ(atomic_notifier_call_chain(&chain, 1, nullptr), NOTIFY_OK);
  KTEST_EXPECT_TRUE(trace_is("bac"));

  // The stop bit with 1 - (-16) ends the walk and converts to -16.
  a.result = notifier_from_errno(-EBUSY);
  reset_trace();
  int ret = atomic_notifier_call_chain(&chain, 1, nullptr);
  KTEST_EXPECT_TRUE(trace_is("ba"));
  KTEST_EXPECT_EQ(notifier_to_errno(ret), -EBUSY);
  a.result = NOTIFY_STOP;
  KTEST_EXPECT_EQ(notifier_to_errno(atomic_notifier_call_chain(&chain, 1, nullptr)), 0);
  a.result = NOTIFY_OK;

  int calls = 0;
  reset_trace();
  KTEST_EXPECT_EQ(__atomic_notifier_call_chain(&chain, 1, nullptr, 2, &calls), NOTIFY_OK);
  KTEST_EXPECT_EQ(calls, 2);
  KTEST_EXPECT_TRUE(trace_is("ba"));
  calls = 0;
  KTEST_EXPECT_EQ(__atomic_notifier_call_chain(&chain, 1, nullptr, 0, &calls), NOTIFY_DONE);
  KTEST_EXPECT_EQ(calls, 0);

  // (Atomic removal waits for a grace period, which the image cannot end
  // yet: removal is shown on a raw chain, whose walk is the same.)
}

KTEST(KernelNotifier, Removal) {
  traced_block a = {{traced_call, nullptr, 0}, 'a', NOTIFY_OK};
  traced_block b = {{traced_call, nullptr, 0}, 'b', NOTIFY_OK};
  RAW_NOTIFIER_HEAD(chain);
  raw_notifier_chain_register(&chain, &a.nb);
  raw_notifier_chain_register(&chain, &b.nb);
  KTEST_EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), 0);
  KTEST_EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
  reset_trace();
  raw_notifier_call_chain(&chain, 0, nullptr);
  KTEST_EXPECT_TRUE(trace_is("b"));
  KTEST_EXPECT_EQ(raw_notifier_chain_unregister(&chain, &b.nb), 0);
  KTEST_EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
}

KTEST(KernelNotifier, BlockRemovesItselfDuringTheWalk) {
  traced_block a = {{traced_call, nullptr, 5}, 'a', NOTIFY_OK};
  traced_block x = {{traced_call, nullptr, 3}, 'x', NOTIFY_OK};
  traced_block c = {{traced_call, nullptr, 1}, 'c', NOTIFY_OK};
  RAW_NOTIFIER_HEAD(chain);
  self_removal_chain = &chain;
  raw_notifier_chain_register(&chain, &c.nb);
  raw_notifier_chain_register(&chain, &x.nb);
  raw_notifier_chain_register(&chain, &a.nb);
  reset_trace();
  raw_notifier_call_chain(&chain, 0, nullptr);
  KTEST_EXPECT_TRUE(trace_is("axc"));
  reset_trace();
  raw_notifier_call_chain(&chain, 0, nullptr);
  KTEST_EXPECT_TRUE(trace_is("ac"));
}

}  // namespace
