// make bench: guest instructions per mod_timer/del_timer pair (a near and a
// far expiry), per re-arm into the same bucket, and per softirq raised and
// run at local_bh_enable, counted by the simulator's test device.  The same
// operations as the host bench, so the two sets of figures compare.
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/testdev.h"

#include <mips/vazudav.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/sprintf.h>
#include <varnu/timer.h>

namespace {

using namespace varnu;

constexpr int OPS = 256;

// Straight to the console: the bench lines must start the line.
void line(const char *text) {
  ktest_console::write(text);
}

void nop_fn(unsigned long) {}
unsigned runs;
void count_fn(softirq_action *) { runs++; }

// Guest instructions per call of fn, the least of three runs of OPS calls.
template <typename F>
u32 per_op(F fn) {
  u32 best = ~0u;
  for (int r = 0; r < 3; r++) {
    const u32 start = ktest_dev::read(ktest_dev::ICOUNT);
    for (int i = 0; i < OPS; i++) fn(i);
    const u32 n = (ktest_dev::read(ktest_dev::ICOUNT) - start) / OPS;
    if (n < best) best = n;
  }
  return best;
}

KTEST_F(WheelBench, ArmDisarmAndSoftirq, KTEST_EXPLICIT) {
  unsigned long flags;
  local_irq_save(flags);  // no tick moves jiffies or runs the wheel meanwhile
  timer_list t;
  setup_timer(&t, nop_fn, 0);
  const u32 near = per_op([&](int i) {
    mod_timer(&t, jiffies + 1 + static_cast<unsigned long>(i & 31));
    del_timer(&t);
  });
  const u32 far = per_op([&](int i) {
    mod_timer(&t, jiffies + 100000 + static_cast<unsigned long>(i));
    del_timer(&t);
  });
  mod_timer(&t, jiffies + 10);
  const u32 same = per_op([&](int i) { mod_timer(&t, jiffies + 10 + static_cast<unsigned long>(i & 1)); });
  del_timer(&t);
  local_irq_restore(flags);

  // An otherwise unused vector, so that only this handler runs.
  open_softirq(NET_TX_SOFTIRQ, count_fn);
  runs = 0;
  const u32 softirq = per_op([](int) {
    local_bh_disable();
    raise_softirq(NET_TX_SOFTIRQ);
    local_bh_enable();
  });
  open_softirq(NET_TX_SOFTIRQ, nullptr);
  KTEST_EXPECT_EQ(runs, 3u * OPS);

  char text[160];
  snprintf(text, sizeof(text), "bench: mod_timer + del_timer, level 0: %u guest instructions\n", near);
  line(text);
  snprintf(text, sizeof(text), "bench: mod_timer + del_timer, level 5: %u guest instructions\n", far);
  line(text);
  snprintf(text, sizeof(text), "bench: mod_timer into the same bucket: %u guest instructions\n", same);
  line(text);
  snprintf(text, sizeof(text), "bench: raise_softirq + run at local_bh_enable: %u guest instructions\n", softirq);
  line(text);
}

}  // namespace
