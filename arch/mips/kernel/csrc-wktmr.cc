// target-only
// The chip's 27 MHz wake-up timer as the persistent clock (the clock
// source "wktmr" is registered with the frequency measurement, time.cc).
// There is no writable real-time clock.  Target-only: on the host the
// timekeeping code keeps its stand-in.
#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/ktime.h>

namespace varnu {

void read_persistent_clock(timespec *ts) {
  wktmr_time t;
  wktmr_read(&t);
  wktmr_to_timespec(t, ts);
}

int rtc_mips_set_time(unsigned long) { return -ENODEV; }
int rtc_mips_set_mmss(unsigned long nowtime) { return rtc_mips_set_time(nowtime); }
int update_persistent_clock(timespec now) { return rtc_mips_set_mmss(static_cast<unsigned long>(now.tv_sec)); }

}  // namespace varnu
