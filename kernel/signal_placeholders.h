// PLACEHOLDER: what signal delivery needs of subsystems not built yet,
// under the names their owners give them.  Definitions (weak, so that an
// owner's definition replaces them): kernel/signal_placeholders.cc.
//   - power management: try_to_freeze, freezable_schedule (the freezer);
//   - file-system I/O: do_coredump (core dumps);
//   - interval and POSIX timers (timesys): itimer_real_forward, which
//     forwards the group's real interval timer by whole intervals past
//     now and restarts it when it is not queued and has an interval, and
//     do_schedule_next_timer, which re-arms a POSIX timer whose signal was
//     taken;
//   - processor port: print_user_registers (the user registers of the
//     current thread, after the fatal-signal message).
#pragma once

namespace varnu {

struct siginfo;
struct signal_state;

void try_to_freeze();
void freezable_schedule();
void do_coredump(const siginfo *info);
void itimer_real_forward(signal_state *sig);
void do_schedule_next_timer(siginfo *info);
void print_user_registers();

}  // namespace varnu
