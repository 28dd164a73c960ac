// The switch that turns lock debugging off after its first report, so that
// one report is not buried under the ones that follow from it.
#include <mips/cmpxchg.h>
#include <varnu/diagnostics.h>
#include <varnu/printk.h>

namespace varnu {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
  // The exchange lets exactly one caller see the transition.
  if (xchg(&debug_locks, 0) && !debug_locks_silent) {
    if (console_printk[0] != 0) console_printk[0] = 15;  // console verbose
    return 1;
  }
  return 0;
}

}  // namespace varnu
