// PLACEHOLDERs for neighbouring services that the library's indexed
// containers (resizable hash tables, radix trees, ID maps) need before
// their owners land.  Each names what replaces it; the containers use
// nothing else of these, so the swap is a rename at the call sites.
#pragma once

#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// PLACEHOLDER for work items queued on the system workqueue (kernel
// services issue: `queue_work_on` with `system_wq`, `cancel_work_sync`).
// There are no worker threads yet: queued items wait on one list until
// someone calls placeholder_run_queued_work, which host tests do where a
// worker would have run; on the target nothing runs them yet.
struct placeholder_work {
  list_link entry;  // on the pending list while queued
  void (*func)(placeholder_work *work);
  bool queued;
  bool running;
};

void placeholder_init_work(placeholder_work *work, void (*func)(placeholder_work *work));
// True when the item was queued, false when it was pending already.
bool placeholder_queue_work(placeholder_work *work);
// Takes a pending item off the queue and waits while it runs; true when it
// was pending.
bool placeholder_cancel_work_sync(placeholder_work *work);
bool placeholder_work_pending(const placeholder_work *work);
// Runs the items queued at the time of the call on the calling thread (an
// item queued again meanwhile waits for the next call); returns how many
// ran.
unsigned placeholder_run_queued_work();

}  // namespace varnu

// PLACEHOLDER for the softirq-disabling spin lock forms (scheduler and
// locking issue): until the real spin locks land there are no softirqs to
// keep out, so the plain forms do.  The real <varnu/spinlock.h> defines
// these names and this fallback goes quiet.
#ifndef spin_lock_bh
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#endif
