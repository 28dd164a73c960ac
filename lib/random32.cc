// The per-processor LFSR113 generator (four Tausworthe components after
// L'Ecuyer), its seeding at start-up and its periodic reseeding from the
// entropy pool.
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <varnu/compiler.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/prandom.h>
#include <varnu/random.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// One generator per possible CPU.
constexpr unsigned int prandom_nr_cpus = NR_CPUS;
rnd_state net_rand_state[prandom_nr_cpus];
__always_inline unsigned int prandom_this_cpu() { return raw_smp_processor_id(); }

__always_inline unsigned long prandom_jiffies() { return jiffies; }
constexpr unsigned long ticks_per_second = HZ;

void prandom_read_cp0(u32 *prid, bool *has_counter, u32 *count, u32 *random) {
  *prid = static_cast<u32>(read_c0_prid());
  *has_counter = cpu_has_option(CPU_OPT_COUNTER);
  *count = static_cast<u32>(read_c0_count());
  *random = static_cast<u32>(read_c0_random());
}

timer_list seed_timer;

// The reseed only ever tries its lock: a reseed already running is enough.
DEFINE_SPINLOCK(reseed_lock);
bool reseed_trylock_irqsave(unsigned long *flags) {
  local_irq_save(*flags);
  if (spin_trylock(&reseed_lock)) return true;
  local_irq_restore(*flags);
  return false;
}
void reseed_unlock_irqrestore(unsigned long flags) {
  spin_unlock(&reseed_lock);
  local_irq_restore(flags);
}

}  // namespace

// ---- The generator ----------------------------------------------------------

namespace {

// T(s, a, b, c, d) = ((s & c) << d) ^ (((s << a) ^ s) >> b)
__always_inline u32 tausworthe(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d) {
  return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

// Raises x to its component's minimum m.
__always_inline u32 seed_min(u32 x, u32 m) { return x < m ? x + m : x; }

__always_inline u32 lcg(u32 v) { return v * 69069; }

void prandom_warmup(rnd_state *state) {
  for (int i = 0; i < 10; i++) (void)prandom_u32_state(state);
}

__always_inline bool prandom_cpu_possible(unsigned int cpu) { return cpu < prandom_nr_cpus; }

// The next reseed delay in seconds for a generator value r: 40 to 79.
constexpr unsigned long reseed_delay_seconds(u32 r) {
  return 40 + static_cast<unsigned long>((static_cast<u64>(r) * 40) >> 32);
}
static_assert(reseed_delay_seconds(0) == 40 && reseed_delay_seconds(0xffffffff) == 79);

bool reseed_latch;

void __prandom_reseed(bool late) {
  unsigned long flags;
  if (!reseed_trylock_irqsave(&flags)) return;
  if (!reseed_latch || late) {
    reseed_latch = true;
    prandom_seed_full_state(net_rand_state);
  }
  reseed_unlock_irqrestore(flags);
}

}  // namespace

u32 prandom_u32_state(rnd_state *state) {
  state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffe, 18);
  state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8, 2);
  state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0, 7);
  state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80, 13);
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(rnd_state *state, void *buf, size_t nbytes) {
  u8 *p = static_cast<u8 *>(buf);
  size_t i = 0;
  for (; nbytes - i >= 4; i += 4) {
    u32 r = prandom_u32_state(state);
    p[i] = static_cast<u8>(r);
    p[i + 1] = static_cast<u8>(r >> 8);
    p[i + 2] = static_cast<u8>(r >> 16);
    p[i + 3] = static_cast<u8>(r >> 24);
  }
  if (i < nbytes) {
    u32 r = prandom_u32_state(state);
    for (; i < nbytes; i++, r >>= 8) p[i] = static_cast<u8>(r);
  }
}

// Kernel code is not preempted, so the task stays on this CPU between the
// read and the write of the state.
u32 prandom_u32() { return prandom_u32_state(&net_rand_state[prandom_this_cpu()]); }

void prandom_bytes(void *buf, size_t nbytes) {
  prandom_bytes_state(&net_rand_state[prandom_this_cpu()], buf, nbytes);
}

// Reseeding writes every CPU's state from this one without a lock: a step
// running meanwhile on the other CPU may see a partly updated state, which
// only makes its output no worse than before.
namespace prandom_detail {

void weak_seed(rnd_state *state, u32 w) {
  state->s1 = seed_min(lcg(w), 2);
  state->s2 = seed_min(lcg(state->s1), 8);
  state->s3 = seed_min(lcg(state->s2), 16);
  state->s4 = seed_min(lcg(state->s3), 128);
  prandom_warmup(state);
}

void mix_seed(rnd_state *state, u32 entropy) {
  state->s1 = seed_min(state->s1 ^ entropy, 2);
  prandom_warmup(state);
}

void full_seed(rnd_state *state, const u32 r[4]) {
  state->s1 = seed_min(r[0], 2);
  state->s2 = seed_min(r[1], 8);
  state->s3 = seed_min(r[2], 16);
  state->s4 = seed_min(r[3], 128);
  prandom_warmup(state);
}

}  // namespace prandom_detail

void prandom_seed(u32 entropy) {
  for (unsigned int i = 0; prandom_cpu_possible(i); i++) prandom_detail::mix_seed(&net_rand_state[i], entropy);
}

void prandom_seed_full_state(rnd_state *pcpu_state) {
  for (unsigned int i = 0; prandom_cpu_possible(i); i++) {
    u32 r[4];
    get_random_bytes(r, sizeof(r));
    prandom_detail::full_seed(&pcpu_state[i], r);
  }
}

u32 prandom_cp0_sample(u32 prid, bool has_counter, u32 count, u32 random) {
  const u32 company = prid & 0xff0000;
  if (company != 0 || (has_counter && prid >= 0x450)) return count;
  const u32 imp = (prid >> 8) & 0xff;
  if (imp == 0x03 || imp == 0x06) return 0;
  return random;
}

// Core initcall: a weak seed per CPU from the time and a processor register.
int prandom_init() {
  for (unsigned int i = 0; prandom_cpu_possible(i); i++) {
    rnd_state *state = &net_rand_state[i];
    u32 prid, count, random;
    bool has_counter;
    prandom_read_cp0(&prid, &has_counter, &count, &random);
    const u32 w = static_cast<u32>(i + prandom_jiffies()) ^ prandom_cp0_sample(prid, has_counter, count, random);
    prandom_detail::weak_seed(state, w);
  }
  return 0;
}

void prandom_reseed_late() { __prandom_reseed(true); }

void __prandom_timer(unsigned long) {
  u32 entropy;
  get_random_bytes(&entropy, sizeof(entropy));
  prandom_seed(entropy);
  seed_timer.expires = prandom_jiffies() + reseed_delay_seconds(prandom_u32()) * ticks_per_second;
  add_timer(&seed_timer);
}

// Late initcall: the first full reseed, then the timer every 40 to 79 s.
int prandom_reseed() {
  __prandom_reseed(false);
  setup_timer(&seed_timer, __prandom_timer, 0);
  seed_timer.expires = prandom_jiffies() + 40 * ticks_per_second;
  add_timer(&seed_timer);
  return 0;
}

core_initcall(prandom_init);
late_initcall(prandom_reseed);

}  // namespace varnu
