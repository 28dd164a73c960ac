// PLACEHOLDER for the dynamic clocks made from file descriptors (the
// dynamic-clock issue): no driver registers a clock device yet, so no
// descriptor can name one and every operation fails as a lookup of a
// descriptor that is not a clock device does (-EINVAL); timer_gettime
// leaves the record alone.  That issue replaces this table.
#include <varnu/errno.h>
#include <varnu/posix-timers.h>

namespace varnu {

namespace {

int pc_clock_getres(int, timespec *) { return -EINVAL; }
int pc_clock_settime(int, const timespec *) { return -EINVAL; }
int pc_clock_gettime(int, timespec *) { return -EINVAL; }
int pc_clock_adjtime(int, timex *) { return -EINVAL; }
int pc_timer_create(k_itimer *) { return -EINVAL; }
int pc_timer_settime(k_itimer *, int, itimerspec *, itimerspec *) { return -EINVAL; }
int pc_timer_delete(k_itimer *) { return -EINVAL; }
void pc_timer_gettime(k_itimer *, itimerspec *) {}

}  // namespace

const clockid_ops clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

}  // namespace varnu
