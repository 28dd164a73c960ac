// Completions: counted events.  `complete` adds one signal and wakes one
// waiter; each successful wait consumes one signal, so a signal given
// before anyone waits lets the next wait pass at once.  `complete_all`
// releases every present and future waiter until the completion is
// re-initialised.  Signalling is allowed from interrupt handlers.
#pragma once

#include <varnu/wait.h>

namespace varnu {

struct completion {
  unsigned int done;  // signals not yet consumed (wraps)
  waitqueue_head wait;  // its lock also guards `done`
};

#define COMPLETION_INITIALIZER(work) \
  { 0, __WAITQUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) ::varnu::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}
inline void reinit_completion(completion *x) { x->done = 0; }

void complete(completion *x);
void complete_all(completion *x);
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
void wait_for_completion(completion *x);
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
int wait_for_completion_interruptible(completion *x);
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
int wait_for_completion_killable(completion *x);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
void wait_for_completion_io(completion *x);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);

}  // namespace varnu
