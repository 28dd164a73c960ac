// Run-once blocks: DO_ONCE(func, args...) calls func(args...) exactly once
// per code site, even when the site is reached concurrently or from
// interrupt context; true for the call that ran it.  The function runs under
// a spin lock with interrupts off and must not sleep.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

namespace varnu {

// The site's key: a reference count that starts at 1 and is dropped after
// the first run, so later passes skip the block with one load.
struct once_key {
  atomic_t enabled;
};
#define ONCE_KEY_INIT \
  { ATOMIC_INIT(1) }

bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, once_key *key, unsigned long *flags);

}  // namespace varnu

#define DO_ONCE(func, ...)                                                        \
  ({                                                                              \
    bool ___ret = false;                                                          \
    static bool ___done = false;                                                  \
    static ::varnu::once_key ___key = ONCE_KEY_INIT;                              \
    if (::varnu::atomic_read(&___key.enabled) > 0) {                              \
      unsigned long ___flags;                                                     \
      ___ret = ::varnu::__do_once_start(&___done, &___flags);                     \
      if (unlikely(___ret)) {                                                     \
        func(__VA_ARGS__);                                                        \
        ::varnu::__do_once_done(&___done, &___key, &___flags);                    \
      }                                                                           \
    }                                                                             \
    ___ret;                                                                       \
  })
