// Wound/wait mutexes: a mutex extended by the acquire context of its
// holder, for callers that take several of them in any order.  A context
// that already holds some and meets a holder with an older stamp backs off
// (-EDEADLK) and must release everything of that context and start again.
// No caller inside the image; they are for loadable modules.
#pragma once

#include <varnu/mutex.h>

namespace varnu {

// The caller's record for one acquisition sequence.
struct ww_context {
  void *task;    // the caller's; the lock operations do not read it
  u32 stamp;     // smaller (by wrapping difference) = older
  s32 acquired;  // ww mutexes currently held through this context
};

struct ww_mutex {
  mutex base;
  ww_context *ctx;  // the holder's context; null when free or taken without one
};

#define __WW_MUTEX_INITIALIZER(name) \
  { __MUTEX_INITIALIZER((name).base), nullptr }
#define DEFINE_WW_MUTEX(name) ::varnu::ww_mutex name = __WW_MUTEX_INITIALIZER(name)

inline void ww_mutex_init(ww_mutex *lock) {
  __mutex_init(&lock->base, "ww_mutex", nullptr);
  lock->ctx = nullptr;
}

// 0 when taken; -EALREADY when ctx holds it already; -EDEADLK when ctx
// must back off (and, for the interruptible one, -EINTR on a signal).
int __ww_mutex_lock(ww_mutex *lock, ww_context *ctx);
int __ww_mutex_lock_interruptible(ww_mutex *lock, ww_context *ctx);
void ww_mutex_unlock(ww_mutex *lock);

int __ww_mutex_lock_slowpath(ww_mutex *lock, ww_context *ctx);
int __ww_mutex_lock_interruptible_slowpath(ww_mutex *lock, ww_context *ctx);

}  // namespace varnu
