// The test image's one run of the initcalls (see boot_initcalls.h).
#include "boot_initcalls.h"

#include <mips/mipsregs.h>
#include <varnu/boot_options.h>
#include <varnu/device.h>

namespace varnu {

namespace {
bool ran;
}  // namespace

bool ktest_boot_initcalls(void (*after_early)()) {
  if (ran) return false;
  ran = true;
  // Interrupts are not set up where the runner runs: mask every line and
  // let the initcalls see interrupts enabled, as process 1 does.
  constexpr unsigned long IM = 0xff00;
  unsigned long status = read_c0_status();
  write_c0_status((status & ~IM) | ST0_IE);
  do_pre_smp_initcalls();
  if (after_early) after_early();
  // The driver model comes before the initcall levels, as in process 1.
  driver_init();
  do_initcalls();
  write_c0_status(status);
  return true;
}

}  // namespace varnu
