// Advancing the tick counter: the tick of the CPU that owns `jiffies`
// calls do_timer with `jiffies_lock` held for writing, then
// update_wall_time.  (Apart from the timekeeping core so that reading the
// clocks does not bring in the load average.)
#include <varnu/jiffies.h>
#include <varnu/sched.h>
#include <varnu/timekeeping.h>

namespace varnu {

void do_timer(unsigned long ticks) {
  jiffies_64 += ticks;
  calc_global_load(ticks);
}

void xtime_update(unsigned long ticks) {
  write_seqlock(&jiffies_lock);
  do_timer(ticks);
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

}  // namespace varnu
