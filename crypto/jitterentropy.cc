// "jitterentropy_rng": entropy from the timing variation of a fixed piece
// of work (memory accesses and a folding loop) measured with the
// processor's cycle counter, von Neumann unbiased, with a stuck-measurement
// test, per-bit LFSR-style mixing and a final stir.  A health test of the
// timer at registration decides whether the source is offered at all.
#include <varnu/crypto/rng.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/init.h>

#include <mips/cpu-features.h>
#include <mips/mipsregs.h>

namespace varnu {

namespace {

// The noise must really be executed as written: no optimisation of the
// timed work.
#define JENT_NOOPT __attribute__((optimize("O0"), noinline))

// The noise buffer is 64 blocks of 32 bytes, 2048 bytes in all, walked by jent_memaccess.
constexpr unsigned JENT_MEMORY_BLOCKS = 64;
constexpr unsigned JENT_MEMORY_BLOCKSIZE = 32;
constexpr unsigned JENT_MEMORY_ACCESSLOOPS = 128;
constexpr unsigned JENT_MEMORY_SIZE = JENT_MEMORY_BLOCKS * JENT_MEMORY_BLOCKSIZE;
// Flags for jent_entropy_collector_alloc; jent_kcapi_init passes none, so stirring, unbiasing and
// memory access are all on.
constexpr unsigned JENT_DISABLE_STIR = 0x1;
constexpr unsigned JENT_DISABLE_UNBIAS = 0x2;
constexpr unsigned JENT_DISABLE_MEMORY_ACCESS = 0x4;
// Stuck measurements tolerated per 64-bit value before the read gives up:
// a timer that became useless after the health test must not spin the
// reader forever under its lock.
constexpr unsigned JENT_STUCK_LIMIT = 4096;

// Health-test results.
constexpr int JENT_ENOTIME = 1;
// Nonzero results of jent_entropy_init; any one of them keeps the generator from being registered.
constexpr int JENT_ECOARSETIME = 2;
constexpr int JENT_ENOMONOTONIC = 3;
constexpr int JENT_EVARVAR = 5;
constexpr int JENT_EMINVARVAR = 6;
constexpr int JENT_ESTUCK = 8;

// data is the pool that measured bits are folded into. prev_time, last_delta and last_delta2 carry
// the previous measurement into the next delta and stuck test. stuck is set by jent_stuck and
// cleared only in jent_gen_entropy. mem stays null when memory access is disabled.
struct jent_entropy_collector {
  u64 data;
  u64 old_data;
  u64 prev_time;
  u64 last_delta;
  s64 last_delta2;
  unsigned int stuck : 1;
  unsigned int osr;
  unsigned int stir : 1;
  unsigned int disable_unbias : 1;
  u8 *mem;
  unsigned int memlocation;
  unsigned int memblocks;
  unsigned int memblocksize;
  unsigned int memaccessloops;
};

struct jent_rng_ctx {
  spinlock jent_lock;
  jent_entropy_collector *entropy_collector;
};

// Returns the count register or the random register, whichever the processor-id test selects,
// truncated to 32 bits. It falls back to the monotonic clock when the chosen register reads zero.
JENT_NOOPT void jent_get_nstime(u64 *out) {
  unsigned long prid = read_c0_prid();
  if (((prid >> 16) & 0xff) != 0 || (cpu_has_option(CPU_OPT_COUNTER) && prid >= 0x450)) {
    unsigned long count = read_c0_count();
    if (count) {
      *out = static_cast<u32>(count);
      return;
    }
  } else if (((prid >> 8) & 0xff) != 0x03 && ((prid >> 8) & 0xff) != 0x06) {
    unsigned long random = read_c0_random();
    if (random) {
      *out = static_cast<u32>(random);
      return;
    }
  }
  // No usable cycle register: the monotonic clock in nanoseconds.
  *out = ktime_get_ns();
}

// Cuts the timer value, XORed with the pool when ec is given, into bits-wide chunks, XORs them
// together and adds 1 << min. With bits 7 and min 0, ten chunks give 0..127, so the result is
// 1..128.
JENT_NOOPT u64 jent_loop_shuffle(jent_entropy_collector *ec, unsigned int bits, unsigned int min) {
  u64 time = 0;
  u64 shuffle = 0;
  unsigned int mask = (1u << bits) - 1;
  jent_get_nstime(&time);
  if (ec) time ^= ec->data;
  for (unsigned int i = 0; i < (64 + bits - 1) / bits; i++) {
    shuffle ^= time & mask;
    time = time >> bits;
  }
  return shuffle + (1ull << min);
}

JENT_NOOPT void jent_memaccess(jent_entropy_collector *ec, u64 loop_cnt) {
  if (!ec || !ec->mem) return;
  unsigned int wrap = ec->memblocksize * ec->memblocks;
  u64 acc_loop_cnt = jent_loop_shuffle(ec, 7, 0);
  if (loop_cnt) acc_loop_cnt = loop_cnt;
  for (u64 i = 0; i < ec->memaccessloops + acc_loop_cnt; i++) {
    volatile u8 *tmpval = ec->mem + ec->memlocation;
    *tmpval = static_cast<u8>(*tmpval + 1);
    // Steps 31 bytes modulo 2048: 0, 31, 62 and so on. Since 31 and 2048 share no factor, 2048
    // steps visit every byte.
    ec->memlocation = (ec->memlocation + ec->memblocksize - 1) % wrap;
  }
}

// Returns the parity of time, 0 or 1, recomputed 1..16 times to vary the work. loop_cnt forces the
// count, as the health test does with 1.
JENT_NOOPT u64 jent_lfsr_fold(jent_entropy_collector *ec, u64 time, u64 loop_cnt) {
  u64 fold_loop_cnt = jent_loop_shuffle(ec, 4, 0);
  if (loop_cnt) fold_loop_cnt = loop_cnt;
  volatile u64 new_bit = 0;
  for (u64 j = 0; j < fold_loop_cnt; j++) {
    u64 b = 0;
    for (unsigned int i = 0; i < 64; i++) b ^= (time >> i) & 1;
    new_bit = b;
  }
  return new_bit;
}

// Stuck when the delta, its change or the change of that is zero.
JENT_NOOPT void jent_stuck(jent_entropy_collector *ec, u64 current_delta) {
  // Deltas 100, 110, 120 give second differences -10 and -10 and a third difference of 0, so the
  // third measurement is flagged.
  s64 delta2 = static_cast<s64>(ec->last_delta - current_delta);
  s64 delta3 = delta2 - ec->last_delta2;
  ec->last_delta = current_delta;
  ec->last_delta2 = delta2;
  if (!current_delta || !delta2 || !delta3) ec->stuck = 1;
}

// The memory work comes before the timestamp, so the delta covers it and the previous fold; the
// delta's parity is the returned bit.
JENT_NOOPT u64 jent_measure_jitter(jent_entropy_collector *ec) {
  u64 time = 0;
  jent_memaccess(ec, 0);
  jent_get_nstime(&time);
  u64 current_delta = time - ec->prev_time;
  ec->prev_time = time;
  u64 bit = jent_lfsr_fold(ec, current_delta, 0);
  jent_stuck(ec, current_delta);
  return bit;
}

// Von Neumann: pairs until they differ, the first of the pair.  A timer
// whose measurements are all stuck gives equal pairs for ever: give up
// (JENT_GIVE_UP) after that many stuck pairs.
constexpr u64 JENT_GIVE_UP = 2;
// A pair of (1,0) yields 1 and a pair of (0,1) yields 0; equal pairs are dropped. Equal pairs are
// counted toward giving up only once ec->stuck is set, and that flag stays set until
// jent_gen_entropy clears it.
JENT_NOOPT u64 jent_unbiased_bit(jent_entropy_collector *ec) {
  unsigned int stuck_pairs = 0;
  for (;;) {
    u64 a = jent_measure_jitter(ec);
    u64 b = jent_measure_jitter(ec);
    if (a == b) {
      if (ec->stuck && ++stuck_pairs > JENT_STUCK_LIMIT) return JENT_GIVE_UP;
      continue;
    }
    return a == 1 ? 1 : 0;
  }
}

// s must be within 1..63, since a shift by 64 is undefined.
__always_inline u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }

// For each set bit of data the constant is XORed into the mixer, which rotates one place per bit.
// The mixer therefore depends only on data.
void jent_stir_pool(jent_entropy_collector *ec) {
  u64 mixer = 0x98badcfe10325476ull;
  constexpr u64 constant = 0x67452301efcdab89ull;
  for (unsigned int i = 0; i < 64; i++) {
    if ((ec->data >> i) & 1) mixer ^= constant;
    mixer = rol64(mixer, 1);
  }
  ec->data ^= mixer;
}

// One 64-bit value; false when the timer has stopped varying.
JENT_NOOPT bool jent_gen_entropy(jent_entropy_collector *ec) {
  // The first measurement is discarded so the first delta is not taken against the time of an
  // earlier call.
  unsigned int k = 0, stuck_seen = 0;
  jent_measure_jitter(ec);
  while (true) {
    u64 data = ec->disable_unbias ? jent_measure_jitter(ec) : jent_unbiased_bit(ec);
    if (data == JENT_GIVE_UP) return false;
    // A stuck bit is still mixed in but does not count toward the 64 * osr bits; more than
    // JENT_STUCK_LIMIT stuck bits end the call with failure.
    if (ec->stuck) {
      ec->data ^= data;
      ec->stuck = 0;
      if (++stuck_seen > JENT_STUCK_LIMIT) return false;
      continue;
    }
    ec->data ^= data;
    // Each accepted bit XORs the pool bits at these positions into bit 0, then the pool rotates
    // left one place.
    static constexpr unsigned int taps[6] = {63, 60, 55, 30, 27, 22};
    for (unsigned int tap : taps) ec->data ^= (ec->data >> tap) & 1;
    ec->data = rol64(ec->data, 1);
    if (++k >= 64 * ec->osr) break;
  }
  if (ec->stir) jent_stir_pool(ec);
  return true;
}

// Each chunk of up to 8 bytes takes a fresh 64-bit value, low byte first; a len of 10 takes two
// values, giving 8 bytes and then 2. On failure -1 is returned, and chunks already written stay
// written.
int jent_read_entropy(jent_entropy_collector *ec, u8 *data, unsigned int len) {
  if (!ec) return -1;
  while (len > 0) {
    if (!jent_gen_entropy(ec)) return -1;
    unsigned int tocopy = len < 8 ? len : 8;
    u8 bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<u8>(ec->data >> (8 * i));
    memcpy(data, bytes, tocopy);
    len -= tocopy;
    data += tocopy;
  }
  return 0;
}

// Returns null on allocation failure, and an osr of 0 becomes 1. One value is generated and
// discarded to set up prev_time and the pool; its result is not checked.
jent_entropy_collector *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags) {
  jent_entropy_collector *ec = static_cast<jent_entropy_collector *>(kzalloc(sizeof(*ec), GFP_KERNEL));
  if (!ec) return nullptr;
  if (!(flags & JENT_DISABLE_MEMORY_ACCESS)) {
    ec->mem = static_cast<u8 *>(kzalloc(JENT_MEMORY_SIZE, GFP_KERNEL));
    if (!ec->mem) {
      kfree(ec);
      return nullptr;
    }
    ec->memblocksize = JENT_MEMORY_BLOCKSIZE;
    ec->memblocks = JENT_MEMORY_BLOCKS;
    ec->memaccessloops = JENT_MEMORY_ACCESSLOOPS;
  }
  ec->osr = osr ? osr : 1;
  ec->stir = (flags & JENT_DISABLE_STIR) ? 0 : 1;
  ec->disable_unbias = (flags & JENT_DISABLE_UNBIAS) ? 1 : 0;
  jent_gen_entropy(ec);
  return ec;
}

void jent_entropy_collector_free(jent_entropy_collector *ec) {
  if (ec->mem) {
    memzero_explicit(ec->mem, JENT_MEMORY_SIZE);
    kfree(ec->mem);
  }
  memzero_explicit(ec, sizeof(*ec));
  kfree(ec);
}

// A failed allocation returns -ENOMEM before the lock is initialised.
int jent_kcapi_init(crypto_tfm *tfm) {
  jent_rng_ctx *rng = static_cast<jent_rng_ctx *>(crypto_tfm_ctx(tfm));
  rng->entropy_collector = jent_entropy_collector_alloc(1, 0);
  if (!rng->entropy_collector) return -ENOMEM;
  spin_lock_init(&rng->jent_lock);
  return 0;
}

// The pointer is cleared under the lock, so a later generate finds null and jent_read_entropy
// returns -1.
void jent_kcapi_cleanup(crypto_tfm *tfm) {
  jent_rng_ctx *rng = static_cast<jent_rng_ctx *>(crypto_tfm_ctx(tfm));
  spin_lock(&rng->jent_lock);
  if (rng->entropy_collector) jent_entropy_collector_free(rng->entropy_collector);
  rng->entropy_collector = nullptr;
  spin_unlock(&rng->jent_lock);
}

// The seed arguments are ignored. The lock is held for the whole read, however long the request.
int jent_kcapi_random(crypto_rng *tfm, const u8 *, unsigned int, u8 *rdata, unsigned int dlen) {
  jent_rng_ctx *rng = static_cast<jent_rng_ctx *>(crypto_rng_ctx(tfm));
  spin_lock(&rng->jent_lock);
  int ret = jent_read_entropy(rng->entropy_collector, rdata, dlen);
  spin_unlock(&rng->jent_lock);
  return ret;
}

int jent_kcapi_reset(crypto_rng *, const u8 *, unsigned int) { return 0; }

rng_algorithm jent_alg = {
    .generate = jent_kcapi_random,
    .seed = jent_kcapi_reset,
    .seedsize = 0,
    .base = {.cra_ctxsize = sizeof(jent_rng_ctx),
             .cra_priority = 100,
             .cra_name = "jitterentropy_rng",
             .cra_driver_name = "jitterentropy_rng",
             .cra_init = jent_kcapi_init,
             .cra_exit = jent_kcapi_cleanup},
};

}  // namespace

// Tests the timer over 400 rounds of one minimal fold each; the first 100 rounds only warm caches
// and are left out of the counts. A zero reading or a zero delta fails at once.
JENT_NOOPT int jent_entropy_init() {
  constexpr int TESTLOOPCOUNT = 300;
  constexpr int CLEARCACHE = 100;
  u64 delta_sum = 0, old_delta = 0;
  int time_backwards = 0, count_mod = 0, count_stuck = 0;
  jent_entropy_collector ec{};
  for (int i = 0; i < TESTLOOPCOUNT + CLEARCACHE; i++) {
    u64 time = 0, time2 = 0;
    jent_get_nstime(&time);
    ec.prev_time = time;
    jent_lfsr_fold(nullptr, time, 1);
    jent_get_nstime(&time2);
    if (!time || !time2) return JENT_ENOTIME;
    u64 delta = time2 - time;
    if (!delta) return JENT_ECOARSETIME;
    // A timer whose measurements are all stuck would never let a value
    // complete.
    ec.stuck = 0;
    jent_stuck(&ec, delta);
    if (i < CLEARCACHE) continue;
    // ec.stuck is cleared each round, so this counts rounds whose own delta was stuck.
    if (ec.stuck) count_stuck++;
    if (!(time2 > time)) time_backwards++;
    // Deltas that are exact multiples of 100 point to a coarse clock.
    if (!(static_cast<u32>(delta) % 100)) count_mod++;
    // Sums the absolute changes between successive deltas; the first counted round compares
    // against 0.
    delta_sum += delta > old_delta ? delta - old_delta : old_delta - delta;
    old_delta = delta;
  }
  if (time_backwards > 3) return JENT_ENOMONOTONIC;
  if (delta_sum == 0) return JENT_EVARVAR;
  if (delta_sum == 1) return JENT_EMINVARVAR;
  // More than 270 of the 300 counted rounds being coarse or stuck fails the test.
  if (count_mod > (TESTLOOPCOUNT / 10) * 9) return JENT_ECOARSETIME;
  if (count_stuck > (TESTLOOPCOUNT / 10) * 9) return JENT_ESTUCK;
  return 0;
}

// Any nonzero health result leaves the RNG unregistered and is reported as -EFAULT.
int jent_mod_init() {
  int ret = jent_entropy_init();
  if (ret) {
    pr_info("jitterentropy: Initialization failed with host not compliant with requirements: %d\n", ret);
    return -EFAULT;
  }
  return crypto_register_rng(&jent_alg);
}

void jent_mod_exit() { crypto_unregister_rng(&jent_alg); }

device_initcall(jent_mod_init);

}  // namespace varnu
