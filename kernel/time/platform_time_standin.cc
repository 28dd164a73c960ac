// PLACEHOLDER for the processor port's time services (platform start-up
// issue and the user-mapped time page): weak so that the platform's own
// definitions replace them.  No persistent clock (it reads 0, wall time
// starts at 1970-01-01) and no user-mapped time page to publish to.
#include <varnu/errno.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

namespace varnu {

__weak void read_persistent_clock(timespec *ts) { *ts = timespec{0, 0}; }

__weak void update_vsyscall(timekeeper *) {}

__weak void update_vsyscall_tz() {}

__weak int update_persistent_clock(timespec) { return -ENODEV; }

}  // namespace varnu
