// PLACEHOLDER: the task services the high-resolution sleeps need before
// their owners exist: the task's restart block and timer slack (the task
// record, fork/signal issue), the freezer check after a sleep (power
// management).  Each hook left unset gives the answer noted beside it; the
// owning issue adds the real field or call and the hook goes.
#pragma once

#include <varnu/ktime.h>
#include <varnu/types.h>

#define __user  // marks a user-space address

namespace varnu {

struct task_struct;

// The state a system call leaves for its resumption through the restart
// call (the nanosleep variant: clock id, remaining-time pointer, absolute
// expiry; the futex variant; the poll variant).
struct restart_block {
  long (*fn)(restart_block *restart);
  struct {
    int clockid;
    timespec __user *rmtp;
    u64 expires;
  } nanosleep;
  struct {  // an interrupted timed futex wait
    u32 __user *uaddr;
    u32 val;
    unsigned flags;
    u32 bitset;
    u64 time;  // absolute expiry, ns
  } futex;
  struct {  // an interrupted poll: its array and absolute end time
    void __user *ufds;
    int nfds;
    int has_timeout;
    u32 tv_sec;
    long tv_nsec;
  } poll;
};

struct hrtimer_placeholder_hooks {
  // Tasks: p's restart block.  Unset: one shared record (enough while only
  // one task at a time sleeps interruptibly through nanosleep).
  restart_block *(*restart_block_of)(task_struct *p);
  // Tasks: p's timer slack in ns.  Unset: 0.
  u64 (*timer_slack_ns)(task_struct *p);
  // Power management: enter the freezer if the system is freezing.
  // Unset: nothing (the system never freezes).
  void (*try_to_freeze)();
};

extern hrtimer_placeholder_hooks hrtimer_placeholders;

restart_block *current_restart_block();

}  // namespace varnu
