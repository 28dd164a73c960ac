// target-only
// Microsecond and nanosecond busy-waits on the running processor's
// calibrated loop count.
#include <mips/cpu-info.h>
#include <mips/delay.h>
#include <mips/thread_info.h>

namespace varnu {

void __udelay(unsigned long us) {
  __delay(delay_loops_for(us, cpu_data[current_thread_info()->cpu].delay_loops, UDELAY_FACTOR));
}

void __ndelay(unsigned long ns) {
  __delay(delay_loops_for(ns, cpu_data[current_thread_info()->cpu].delay_loops, NDELAY_FACTOR));
}

}  // namespace varnu
