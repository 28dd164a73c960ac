// Host port: the machine's virtual time as the timekeeping code's clock
// source and as the scheduler clock's counter, so that the monotonic clock
// and the scheduler clock of every test are the virtual time (1 GHz: one
// cycle per nanosecond).  Installed afresh before each test.
#include "host/machine.h"

#include <varnu/clocksource.h>
#include <varnu/sched_clock.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

u64 host_clock_read(clocksource *) { return host::now(); }
u64 host_sched_clock_read() { return host::now(); }

clocksource host_clock = {
    .read = host_clock_read,
    .mask = ~0ULL,
    .mult = 1,
    .shift = 0,
    .max_idle_ns = ~0ULL >> 1,
    .max_adjust = 0,
    .vdso_mode = 0,
    .max_cycles = ~0ULL,
    .name = "host",
    .list = LIST_LINK_INIT(host_clock.list),
    .rating = 0,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

}  // namespace

// Weak references: a test program that never reads a clock does not link
// the clock code for the port's sake.
__attribute__((weak)) void clocksource_reset_for_test();
__attribute__((weak)) void ntp_reset_for_test();
__attribute__((weak)) void timekeeping_init_for_test(clocksource *cs);
__attribute__((weak)) void hrtimers_reset_for_test();
__attribute__((weak)) void sched_clock_set_for_test(u64 (*read)(), u32 mult, u32 shift, u64 mask);
__attribute__((weak)) void time_reset_for_test();

namespace host {

void clock_port_reset() {
  if (clocksource_reset_for_test) clocksource_reset_for_test();
  if (ntp_reset_for_test) ntp_reset_for_test();
  if (timekeeping_init_for_test) timekeeping_init_for_test(&host_clock);
  if (hrtimers_reset_for_test) hrtimers_reset_for_test();
  if (sched_clock_set_for_test) sched_clock_set_for_test(host_sched_clock_read, 1, 0, ~0ULL);
  if (time_reset_for_test) time_reset_for_test();
}

}  // namespace host

}  // namespace varnu
