// Signal numbers, 128-bit signal sets, pending-signal queues and handler
// entries: the parts of the signal records a task carries by value.
//
// PLACEHOLDER: the signal-state issue owns these and grows them.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// The number of signals.
constexpr int NSIGNALS = 128;

// A 128-bit signal set: bit n-1 stands for signal n.
struct sigset_t {
  unsigned long sig[4];
};
static_assert(sizeof(sigset_t) == 16);

inline void sigemptyset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
inline void sigaddset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32); }
inline bool sigismember(const sigset_t *s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }

// Queued signals and their set.
struct sigpending {
  list_link list;
  sigset_t signal;
};
inline void init_sigpending(sigpending *p) {
  sigemptyset(&p->signal);
  list_init(&p->list);
}

// One handler entry (24 bytes).
struct k_sigaction {
  unsigned int sa_flags;
  void (*handler)(int);
  sigset_t sa_mask;
};
static_assert(sizeof(k_sigaction) == 24);

// CPU-time expiry values (profiling, virtual, scheduling), in the clock's
// own units.
struct cputime_expiry {
  u64 prof_exp;
  u64 virt_exp;
  u64 sched_exp;
};

}  // namespace varnu
