// Signal numbers, 128-bit signal sets, pending-signal queues and handler
// entries: the parts of the signal records a task carries by value.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// The number of signals: 1..31 are the classic ones, 32..128 realtime.
constexpr int NSIGNALS = 128;
constexpr int FIRST_RT_SIGNAL = 32;
constexpr int LAST_RT_SIGNAL = NSIGNALS;
constexpr int NSIG_WORDS = 4;

// A 128-bit signal set: signal n is bit (n-1) % 32 of word (n-1) / 32.
struct sigset_t {
  unsigned long sig[NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 16);

constexpr bool valid_signal(unsigned long sig) { return sig <= static_cast<unsigned long>(NSIGNALS); }
constexpr unsigned long sigbit(int sig) { return 1UL << ((sig - 1) % 32); }

inline void sigemptyset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
inline void sigfillset(sigset_t *s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = ~0UL; }
inline void sigaddset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32); }
inline void sigdelset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] &= ~(1UL << ((sig - 1) % 32)); }
inline bool sigismember(const sigset_t *s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
inline bool sigisemptyset(const sigset_t *s) { return !(s->sig[0] | s->sig[1] | s->sig[2] | s->sig[3]); }
inline bool sigequalsets(const sigset_t *a, const sigset_t *b) {
  return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1] && a->sig[2] == b->sig[2] && a->sig[3] == b->sig[3];
}
// r = a | b, a & b, a & ~b (r may be a or b).
inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  for (int i = 0; i < NSIG_WORDS; i++) r->sig[i] = a->sig[i] | b->sig[i];
}
inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  for (int i = 0; i < NSIG_WORDS; i++) r->sig[i] = a->sig[i] & b->sig[i];
}
inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
  for (int i = 0; i < NSIG_WORDS; i++) r->sig[i] = a->sig[i] & ~b->sig[i];
}
inline void signotset(sigset_t *s) {
  for (unsigned long &w : s->sig) w = ~w;
}
// The first word only (signals 1..32), as the old-style calls see it.
inline void sigaddsetmask(sigset_t *s, unsigned long mask) { s->sig[0] |= mask; }
inline void sigdelsetmask(sigset_t *s, unsigned long mask) { s->sig[0] &= ~mask; }
inline void siginitset(sigset_t *s, unsigned long mask) {
  s->sig[0] = mask;
  s->sig[1] = s->sig[2] = s->sig[3] = 0;
}
inline void siginitsetinv(sigset_t *s, unsigned long mask) {
  s->sig[0] = ~mask;
  s->sig[1] = s->sig[2] = s->sig[3] = ~0UL;
}

// Queued signals (`sigqueue` records in arrival order) and their set.
struct sigpending {
  list_link list;
  sigset_t signal;
};
inline void init_sigpending(sigpending *p) {
  sigemptyset(&p->signal);
  list_init(&p->list);
}

// One handler entry, laid out as the processor ABI's sigaction: flags,
// handler, the mask blocked while the handler runs (24 bytes).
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
