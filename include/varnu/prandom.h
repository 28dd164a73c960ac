// Fast pseudo-random numbers for non-cryptographic uses (port and ID
// choice, hash seeds, spreading hints): the four-component Tausworthe
// generator LFSR113, one state per processor, reseeded from the entropy
// pool now and then.  Never use it for keys or anything an attacker must
// not predict.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Each word has a lower bound that seeding enforces: s1 >= 2, s2 >= 8,
// s3 >= 16, s4 >= 128.
struct rnd_state {
  u32 s1, s2, s3, s4;
};

// One generator step on a caller-held state.
u32 prandom_u32_state(rnd_state *state);
// Fills buf: each whole group of 4 bytes takes one value stored
// little-endian, and 1 to 3 remaining bytes one more value, low byte first.
void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes);

// The same on this processor's state.
u32 prandom_u32();
void prandom_bytes(void *buf, size_t nbytes);

// Mixes entropy into every possible processor's state.
void prandom_seed(u32 entropy);
// Reseeds every possible processor's state in pcpu_state from the entropy
// pool.
void prandom_seed_full_state(rnd_state *pcpu_state);
// A full reseed even after the first one.
void prandom_reseed_late();

// Start-up: weak per-processor seeding (core level), then the first full
// reseed and the periodic reseed timer (late level).
int prandom_init();
int prandom_reseed();
// The periodic reseed: 4 bytes of the pool into prandom_seed, then the
// timer again in 40 to 79 seconds.
void __prandom_timer(unsigned long unused);

// The weak entropy sample of prandom_init, chosen from the processor's
// registers: Count when the processor id's company is not the legacy one
// (0), or when the processor has the counter and its id is at least 0x450;
// otherwise Random, except on implementations 0x03 and 0x06, which give 0.
u32 prandom_cp0_sample(u32 prid, bool has_counter, u32 count, u32 random);

// The per-state steps of the seeding routines above, each followed by the
// warm-up (10 discarded steps).
namespace prandom_detail {
// prandom_init: from the weak seed w, s1 = L(w), s2 = L(s1), s3 = L(s2),
// s4 = L(s3) with L(v) = 69069 v, each raised to its minimum.
void weak_seed(rnd_state *state, u32 w);
// prandom_seed: s1 = s1 ^ entropy, raised to its minimum.
void mix_seed(rnd_state *state, u32 entropy);
// prandom_seed_full_state: the four words from the pool, raised to their
// minimums.
void full_seed(rnd_state *state, const u32 r[4]);
}  // namespace prandom_detail

}  // namespace varnu
