// make bench on the target: guest instructions per rcu_read_lock/unlock
// pair and per call_rcu, and per callback for the grace periods and the
// invocation of a batch (rcu_barrier on the boot CPU).  Count runs at half
// the undivided clock and every instruction takes one clock times the
// divider, so 2 x Count / divider is the instructions retired meanwhile
// (single-threaded at this point of the boot; a tick that comes due is
// counted too).
#include "host/ktest.h"
#include "ktest/console.h"

#include "../../ktest/boot_initcalls.h"

#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/rcutree.h>
#include <varnu/sprintf.h>

namespace {

using namespace varnu;

constexpr unsigned N = 1000;
rcu_callback cbs[N];
unsigned long invoked;

void count_cb(rcu_callback *) { invoked++; }

unsigned divider() {
  unsigned f = (read_c0_bmips22(5) >> 28) & 7;
  return (f & 1) ? 1u << (f >> 1) : 1u;
}

void line(const char *name, unsigned long insns) {
  char text[160];
  unsigned long whole = insns / N, frac = (insns % N) * 10 / N;
  snprintf(text, sizeof(text), "bench: %s: %lu.%lu guest instructions (%u operations)\n", name, whole, frac, N);
  ktest_console::write(text);
}

template <typename F>
unsigned long measure(F f) {
  unsigned long t0 = read_c0_count();
  f();
  unsigned long t1 = read_c0_count();
  return (t1 - t0) * 2 / divider();
}

KTEST_F(BenchRcu, GuestInstructions, KTEST_EXPLICIT) {
  ktest_boot_initcalls();
  volatile unsigned sink = 0;
  unsigned long empty = measure([&] {
    for (unsigned i = 0; i < N; i++) sink = sink + i;
  });
  unsigned long rd = measure([&] {
    for (unsigned i = 0; i < N; i++) {
      rcu_read_lock();
      sink = sink + i;
      rcu_read_unlock();
    }
  });
  invoked = 0;
  unsigned long queue = measure([] {
    for (unsigned i = 0; i < N; i++) call_rcu(&cbs[i], count_cb);
  });
  unsigned long gp = measure([] { rcu_barrier(); });
  line("rcu_read_lock + rcu_read_unlock (beyond the loop body)", rd > empty ? rd - empty : 0);
  line("call_rcu", queue);
  line("rcu_barrier's grace periods and invocation, per callback", gp);
  KTEST_EXPECT_EQ(invoked, static_cast<unsigned long>(N));
}

}  // namespace
