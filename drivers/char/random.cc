// The random-number service: the input and blocking entropy pools with
// their estimates, the per-CPU interrupt fast pools, the ChaCha20 generator
// (fast seeding, reseeds, backtrack protection), /dev/random and
// /dev/urandom, their ioctls, getrandom and the kernel.random sysctls.
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <varnu/capability.h>
#include <varnu/chacha20.h>
#include <varnu/cryptohash.h>
#include <varnu/register_frame.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sprintf.h>
#include <varnu/fasync.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/mm.h>
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/utsname.h>
#include <varnu/uuid.h>

namespace varnu {

// --- Tables and state ---------------------------------------------------------

const poolinfo poolinfo_table[2] = {
    {12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1},
    {10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1},
};

// _mix_pool_bytes indexes this table with the low three bits of a mixed word, after shifting that
// word right by three.
const u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                            0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

// In bits. Readers and pollers count as woken once the input pool holds this many. It also sets
// the smallest pull of random_read_wakeup_bits / 8 bytes.
int random_read_wakeup_bits = 64;
// In bits. Writers and hardware feeders are woken when the input pool drops below this. A top-up
// of the blocking pool needs the pool to be above it.
int random_write_wakeup_bits = 28 * 32;
// Seconds between pulls for a pool whose limit is 0.
int random_min_urandom_seed = 60;
int sysctl_poolsize = 4096;
unsigned char sysctl_bootid[16];

// Sleepers reading the blocking pool wait here.
DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
// Writers and hardware feeders wait here. account wakes them.
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
// Waiters for crng_init to pass 0 sleep here. They are woken at fast init and again at the first
// reseed.
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

namespace {
u32 input_pool_data[128];
u32 blocking_pool_data[32];
// SIGIO subscribers. They get POLL_IN when enough bits are present and POLL_OUT when the count
// falls below the write threshold.
fasync_struct *fasync;
void push_to_pool(work_item *work);
constexpr int INPUT_POOL = 0, BLOCKING_POOL = 1;
}  // namespace

// pull is nullptr, so xfer_secondary_pool never tops this pool up. Event sources, writes and
// ioctls feed it directly.
entropy_pool input_pool = {
    .geometry = &poolinfo_table[INPUT_POOL],
    .pool = input_pool_data,
    .name = "input",
    .pull = nullptr,
    .push_work = {},
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limit = 1,
};

// This pool is refilled from input_pool, on demand and by push_work.
entropy_pool blocking_pool = {
    .geometry = &poolinfo_table[BLOCKING_POOL],
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED,
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limit = 1,
};

// Words 0-3 hold the constant, 4-11 the key that reseeds change, and word 12 the block counter
// with its carry into 13.
crng_state primary_crng = {{}, 0, __SPIN_LOCK_UNLOCKED};
// 0 means not seeded, 1 means after crng_fast_load, and 2 means after the first crng_reseed.
int crng_init;
// Counts the bytes that crng_fast_load has XORed into the key.
int crng_init_cnt;

namespace {

// Each CPU gathers interrupt samples here before they are spilled into input_pool.
DEFINE_PER_CPU(fast_pool, irq_randomness);
// Per-CPU state that get_random_int advances with each call.
DEFINE_PER_CPU(u32[4], get_random_int_hash);
u32 random_int_secret[16];

// Timing history shared by all input events.
timer_rand_state input_timer_state = {static_cast<long>(INITIAL_JIFFIES), 0, 0, 0};
// Only the low byte is kept, so a value above 255 never matches it.
unsigned char last_input_value;

// Guards the callbacks that run once, at the first reseed.
DEFINE_SPINLOCK(random_ready_list_lock);
list_link random_ready_list = LIST_LINK_INIT(random_ready_list);

// At most this many urandom warnings are printed.
int maxwarn = 10;

// The processor's free-running count register, else the TLB random
// register, else 0.
u32 random_get_entropy() {
  if (cpu_has_option(CPU_OPT_COUNTER)) return static_cast<u32>(read_c0_count());
  return static_cast<u32>(read_c0_random());
}

// This is the pool's capacity in entropy_count's fractional units, the ceiling for that count.
__always_inline int pool_frac_bits(const entropy_pool *r) { return r->geometry->poolfracbits; }

}  // namespace

// --- Mixing -------------------------------------------------------------------

void _mix_pool_bytes(entropy_pool *r, const void *in, int nbytes) {
  // Callers hold r->lock. Each byte is sign-extended and rotated, then XORed with the word at i
  // and five tap words, and the result is twisted back into word i. poolwords must be a power of
  // two for wordmask to wrap, so from add_ptr 0 the first byte lands in the last word.
  const u8 *bytes = static_cast<const u8 *>(in);
  const poolinfo *pi = r->geometry;
  const unsigned wordmask = static_cast<unsigned>(pi->poolwords - 1);
  unsigned input_rotate = r->input_rotate;
  unsigned i = r->add_ptr;
  while (nbytes-- > 0) {
    // Sign extension turns byte 0x80 into 0xFFFFFF80 before the rotation.
    u32 w = rol32(static_cast<u32>(static_cast<s32>(static_cast<s8>(*bytes++))), input_rotate);
    i = (i - 1) & wordmask;
    w ^= r->pool[i];
    w ^= r->pool[(i + static_cast<unsigned>(pi->tap1)) & wordmask];
    w ^= r->pool[(i + static_cast<unsigned>(pi->tap2)) & wordmask];
    w ^= r->pool[(i + static_cast<unsigned>(pi->tap3)) & wordmask];
    w ^= r->pool[(i + static_cast<unsigned>(pi->tap4)) & wordmask];
    w ^= r->pool[(i + static_cast<unsigned>(pi->tap5)) & wordmask];
    r->pool[i] = (w >> 3) ^ twist_table[w & 7];
    // A wider step once per pass through the pool spreads the input bits.
    input_rotate = (input_rotate + (i ? 7 : 14)) & 31;
  }
  r->input_rotate = static_cast<u16>(input_rotate);
  r->add_ptr = static_cast<u16>(i);
}

// The irqsave lock lets interrupt context mix too.
void mix_pool_bytes(entropy_pool *r, const void *in, int nbytes) {
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  _mix_pool_bytes(r, in, nbytes);
  spin_unlock_irqrestore(&r->lock, flags);
}

// The data is mixed with a timestamp, but no entropy is credited.
void add_device_randomness(const void *buf, unsigned int size) {
  u32 time = random_get_entropy() ^ static_cast<u32>(jiffies);
  unsigned long flags;
  spin_lock_irqsave(&input_pool.lock, flags);
  _mix_pool_bytes(&input_pool, buf, static_cast<int>(size));
  _mix_pool_bytes(&input_pool, &time, sizeof(time));
  spin_unlock_irqrestore(&input_pool.lock, flags);
}

// --- Crediting and debiting -----------------------------------------------------

void credit_entropy_bits(entropy_pool *r, int nbits) {
  if (!nbits) return;
  const int pool_size = pool_frac_bits(r);
  int orig, entropy_count;
  do {
    // If another CPU changes the count before the cmpxchg, the whole computation is redone from
    // the new value.
    entropy_count = orig = READ_ONCE(r->entropy_count);
    if (nbits < 0) {
      entropy_count += nbits * (1 << ENTROPY_SHIFT);
    } else {
      // Each step fills three quarters of the requested share of what is
      // still empty, so the count approaches the pool size and never passes it.
      int pnfrac = nbits << ENTROPY_SHIFT;
      const int s = r->geometry->poolbitshift + ENTROPY_SHIFT + 2;
      do {
        // Each step adds at most half the pool size, which bounds the product before the shift.
        unsigned anfrac = static_cast<unsigned>(min(pnfrac, pool_size / 2));
        unsigned add = ((static_cast<unsigned>(pool_size - entropy_count)) * anfrac * 3) >> s;
        entropy_count += static_cast<int>(add);
        pnfrac -= static_cast<int>(anfrac);
      } while (unlikely(entropy_count < pool_size - 2 && pnfrac));
    }
    // Debits below zero are clamped, with a warning. Overshoot is clamped to the pool size.
    if (unlikely(entropy_count < 0)) {
      pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
      dump_stack();
      entropy_count = 0;
    } else if (entropy_count > pool_size) {
      entropy_count = pool_size;
    }
  } while (cmpxchg(&r->entropy_count, orig, entropy_count) != orig);

  // entropy_total adds raw credits, debits included. Once the total passes 128, the pool is marked
  // initialized and the total restarts.
  r->entropy_total += nbits;
  if (!r->initialized && r->entropy_total > 128) {
    r->initialized = 1;
    r->entropy_total = 0;
  }

  if (r == &input_pool) {
    int entropy_bits = entropy_count >> ENTROPY_SHIFT;
    // The first time the input pool reaches 128 bits before crng_init is 2, the generator is
    // reseeded. That reseed drains this pool, so the count is read again.
    if (crng_init < 2 && entropy_bits >= 128) {
      crng_reseed(&primary_crng, r);
      entropy_bits = READ_ONCE(r->entropy_count) >> ENTROPY_SHIFT;
    }
    if (entropy_bits >= random_read_wakeup_bits) {
      wake_up_interruptible(&random_read_wait);
      kill_fasync(&fasync, SIGIO, POLL_IN);
    }
    // Top up the blocking pool while the input pool is comfortably full.
    if (entropy_bits > random_write_wakeup_bits && r->initialized &&
        r->entropy_total >= 2 * random_read_wakeup_bits) {
      entropy_pool *other = &blocking_pool;
      // The worker is queued only while the blocking pool is at most three quarters full, and only
      // once system_wq exists.
      if (other->entropy_count <= 3 * other->geometry->poolfracbits / 4) {
        if (system_wq) queue_work_on(WORK_CPU_UNBOUND, system_wq, &other->push_work);
        r->entropy_total = 0;
      }
    }
  }
}

// Returns the bytes granted. With limit set, the grant is whole estimated bytes minus reserved.
// Anything under min becomes 0. For example, 40 bits (5 bytes) against a request of 10 with min 8
// grants 0. The granted bytes' worth of bits is then debited, clamping at zero.
size_t account(entropy_pool *r, size_t nbytes, int min, int reserved) {
  int entropy_count, orig;
  size_t ibytes;
  do {
    entropy_count = orig = READ_ONCE(r->entropy_count);
    ibytes = nbytes;
    if (r->limit) {
      int have = (entropy_count >> (ENTROPY_SHIFT + 3)) - reserved;
      if (have < 0) have = 0;
      ibytes = nbytes < static_cast<size_t>(have) ? nbytes : static_cast<size_t>(have);
    }
    if (ibytes < static_cast<size_t>(min)) ibytes = 0;
    if (unlikely(entropy_count < 0)) {
      pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
      dump_stack();
      entropy_count = 0;
    }
    const int nfrac = static_cast<int>(ibytes) << (ENTROPY_SHIFT + 3);
    if (entropy_count > nfrac)
      entropy_count -= nfrac;
    else
      entropy_count = 0;
  } while (cmpxchg(&r->entropy_count, orig, entropy_count) != orig);

  // Writers are woken only when something was taken and the pool fell below the write threshold.
  if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
    wake_up_interruptible(&random_write_wait);
    kill_fasync(&fasync, SIGIO, POLL_OUT);
  }
  return ibytes;
}

// --- Extraction ---------------------------------------------------------------

void extract_buf(entropy_pool *r, u8 *out) {
  // Under the lock, the whole pool is hashed in 16-word blocks and the hash is mixed back in. The
  // 20-byte hash is then folded, and only 10 bytes leave.
  u32 hash[5];
  u32 workspace[SHA_WORKSPACE_WORDS];
  sha_init(hash);
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  for (int i = 0; i < r->geometry->poolwords; i += 16)
    sha_transform(hash, reinterpret_cast<const char *>(r->pool + i), workspace);
  // Feeding the hash back keeps the same output from coming twice even when
  // nothing new was mixed in meanwhile.
  _mix_pool_bytes(r, hash, sizeof(hash));
  spin_unlock_irqrestore(&r->lock, flags);

  // Output is words 0 and 1 XORed with words 3 and 4, plus the first two bytes of word 2 XORed
  // with its own rotation.
  hash[0] ^= hash[3];
  hash[1] ^= hash[4];
  hash[2] ^= rol32(hash[2], 16);
  memcpy(out, hash, 10);
  memzero_explicit(workspace, sizeof(workspace));
  memzero_explicit(hash, sizeof(hash));
}

ssize_t _extract_entropy(entropy_pool *r, void *buf, size_t nbytes) {
  u8 *p = static_cast<u8 *>(buf);
  u8 tmp[10];
  ssize_t ret = 0;
  // Each extract_buf yields 10 bytes, so 25 bytes take three rounds of 10, 10 and 5. Nothing is
  // debited here.
  while (nbytes) {
    extract_buf(r, tmp);
    size_t i = min(nbytes, sizeof(tmp));
    memcpy(p, tmp, i);
    nbytes -= i;
    p += i;
    ret += static_cast<ssize_t>(i);
  }
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

ssize_t extract_entropy(entropy_pool *r, void *buf, size_t nbytes, int min, int reserved) {
  // Topping up first, then debiting, limits the output to the granted count, which may be 0.
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, min, reserved);
  return _extract_entropy(r, buf, nbytes);
}

ssize_t extract_entropy_user(entropy_pool *r, void __user *buf, size_t nbytes) {
  u8 tmp[10];
  ssize_t ret = 0;
  char __user *p = static_cast<char __user *>(buf);
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, 0, 0);
  // Requests over 256 bytes yield the CPU between blocks. A pending signal then returns the bytes
  // already copied, or -ERESTARTSYS when none were. A copy fault returns -EFAULT even after
  // partial output.
  const bool large = nbytes > 256;
  while (nbytes) {
    if (large && need_resched()) {
      if (signal_pending(current)) {
        if (!ret) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    extract_buf(r, tmp);
    size_t i = min(nbytes, sizeof(tmp));
    if (copy_to_user(p, tmp, i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    p += i;
    ret += static_cast<ssize_t>(i);
  }
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

namespace {

void _xfer_secondary_pool(entropy_pool *r, size_t nbytes) {
  u32 tmp[128 / 4];
  // Pools with limit 0 leave random_read_wakeup_bits / 4 bytes behind in the source.
  int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
  int bytes = static_cast<int>(nbytes);
  // The request is clamped to between random_read_wakeup_bits / 8 and 128 bytes. With the default
  // of 64, a request of 3 becomes 8 and a request of 200 becomes 128.
  bytes = max(bytes, random_read_wakeup_bits / 8);
  bytes = min(bytes, static_cast<int>(sizeof(tmp)));
  // min is the same floor, so a source holding less gives nothing. The bytes received are credited
  // at 8 bits each, and 0 credits nothing.
  ssize_t got = extract_entropy(r->pull, tmp, static_cast<size_t>(bytes), random_read_wakeup_bits / 8, rsvd_bytes);
  mix_pool_bytes(r, tmp, static_cast<int>(got));
  credit_entropy_bits(r, static_cast<int>(got) * 8);
  memzero_explicit(tmp, sizeof(tmp));
}

void push_to_pool(work_item *work) {
  // This runs on system_wq after credit_entropy_bits queues it, and pulls the smallest amount.
  entropy_pool *r = container_of(work, entropy_pool, push_work);
  _xfer_secondary_pool(r, static_cast<size_t>(random_read_wakeup_bits / 8));
}

}  // namespace

void xfer_secondary_pool(entropy_pool *r, size_t nbytes) {
  // Nothing is pulled without a source, when the pool already covers nbytes, or when its count
  // exceeds capacity.
  if (!r->pull || r->entropy_count >= static_cast<int>(nbytes << (ENTROPY_SHIFT + 3)) ||
      r->entropy_count > pool_frac_bits(r))
    return;
  // Pools with limit 0 pull at most once per random_min_urandom_seed seconds.
  if (!r->limit && random_min_urandom_seed) {
    unsigned long now = jiffies;
    if (time_before(now, r->last_pulled + static_cast<unsigned long>(random_min_urandom_seed) * HZ)) return;
    r->last_pulled = now;
  }
  _xfer_secondary_pool(r, nbytes);
}

void init_std_data(entropy_pool *r) {
  // Wall time, one counter read per 4 pool bytes, and the utsname record are mixed in, and no
  // entropy is credited.
  r->last_pulled = jiffies;
  s64 now = ktime_get_real();
  mix_pool_bytes(r, &now, sizeof(now));
  for (int i = r->geometry->poolbytes; i > 0; i -= 4) {
    u32 rv = random_get_entropy();
    mix_pool_bytes(r, &rv, sizeof(rv));
  }
  mix_pool_bytes(r, utsname(), sizeof(*utsname()));
}

// --- Event sources ----------------------------------------------------------------

void add_timer_randomness(timer_rand_state *state, unsigned num) {
  struct {
    long jiffies;
    unsigned cycles;
    unsigned num;
  } sample;
  // The sample is mixed in even when its timing is not credited.
  sample.jiffies = static_cast<long>(jiffies);
  sample.cycles = random_get_entropy();
  sample.num = num;
  mix_pool_bytes(&input_pool, &sample, sizeof(sample));
  if (state->dont_count_entropy) return;

  // First-, second- and third-order jiffies differences are tracked. Take last_time 100,
  // last_delta 10, last_delta2 0 and an event at 125: the deltas are 15, 5 and 5. The smallest is
  // 5, fls(2) is 2, so 2 bits are credited, with 11 bits at most.
  long delta = sample.jiffies - state->last_time;
  state->last_time = sample.jiffies;
  long delta2 = delta - state->last_delta;
  state->last_delta = delta;
  long delta3 = delta2 - state->last_delta2;
  state->last_delta2 = delta2;
  if (delta < 0) delta = -delta;
  if (delta2 < 0) delta2 = -delta2;
  if (delta3 < 0) delta3 = -delta3;
  if (delta > delta2) delta = delta2;
  if (delta > delta3) delta = delta3;
  // The smallest difference bounds what an observer could not predict.
  credit_entropy_bits(&input_pool, min(fls(static_cast<unsigned>(delta >> 1)), 11));
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {
  // Auto-repeat of one key carries no new timing.
  if (value == last_input_value) return;
  last_input_value = static_cast<unsigned char>(value);
  // The event number folds type, code and value together.
  add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

namespace {

void fast_mix(fast_pool *f) {
  // Two add-rotate-xor rounds over four words. count records one mix per interrupt.
  u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];
  for (int pass = 0; pass < 2; pass++) {
    a += b;
    c += d;
    b = rol32(b, 6);
    d = rol32(d, 27);
    d ^= a;
    b ^= c;
    a += b;
    c += d;
    b = rol32(b, 16);
    d = rol32(d, 14);
    d ^= a;
    b ^= c;
  }
  f->pool[0] = a;
  f->pool[1] = b;
  f->pool[2] = c;
  f->pool[3] = d;
  f->count++;
}

u32 get_reg(fast_pool *f, register_frame *regs) {
  // This is used only when the counter reads 0. It walks the 46 words of the register frame, one
  // per call, so index 45 is followed by 0.
  if (!regs) return 0;
  constexpr unsigned nwords = sizeof(register_frame) / sizeof(u32);
  static_assert(nwords == 46);
  u32 *ptr = reinterpret_cast<u32 *>(regs);
  unsigned idx = f->reg_idx;
  if (idx >= nwords) idx = 0;
  u32 v = ptr[idx++];
  f->reg_idx = static_cast<u16>(idx >= nwords ? 0 : idx);
  return v;
}

}  // namespace

void add_interrupt_randomness(int irq, int irq_flags) {
  fast_pool *fp = this_cpu_ptr(&irq_randomness);
  register_frame *regs = get_irq_regs();
  unsigned long now = jiffies;
  u32 cycles = random_get_entropy();
  if (!cycles) cycles = get_reg(fp, regs);
  fp->pool[0] ^= cycles ^ static_cast<u32>(irq);
  fp->pool[1] ^= static_cast<u32>(now);
  fp->pool[2] ^= regs ? regs->c0_epc : static_cast<u32>(reinterpret_cast<unsigned long>(__builtin_return_address(0)));
  fast_mix(fp);

  // Before fast init, 64 interrupts on this CPU feed the fast pool straight to crng_fast_load. If
  // the load is refused, count keeps rising and the next interrupt tries again.
  if (unlikely(crng_init == 0)) {
    if (fp->count >= 64 && crng_fast_load(reinterpret_cast<const char *>(fp->pool), sizeof(fp->pool))) {
      fp->count = 0;
      fp->last = now;
    }
    return;
  }
  // Otherwise the fast pool spills after 64 interrupts or after more than a second.
  if (fp->count < 64 && !time_after(now, fp->last + HZ)) return;
  entropy_pool *r = &input_pool;
  // trylock keeps interrupts from spinning. On contention the fast pool is kept for a later
  // interrupt.
  if (!spin_trylock(&r->lock)) return;
  fp->last = now;
  _mix_pool_bytes(r, fp->pool, sizeof(fp->pool));
  spin_unlock(&r->lock);
  fp->count = 0;
  // Each spill credits a single bit.
  credit_entropy_bits(r, 1);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy) {
  entropy_pool *poolp = &input_pool;
  // Before fast init, hardware bytes only go to crng_fast_load and are not credited.
  if (unlikely(crng_init == 0)) {
    crng_fast_load(buffer, count);
    return;
  }
  // Wait while the pool is full enough; the thread stops when asked.
  wait_event_interruptible(random_write_wait, kthread_should_stop() ||
                                                  (poolp->entropy_count >> ENTROPY_SHIFT) <= random_write_wakeup_bits);
  mix_pool_bytes(poolp, buffer, static_cast<int>(count));
  credit_entropy_bits(poolp, static_cast<int>(entropy));
}

// --- The generator ------------------------------------------------------------------

namespace {

void crng_initialize(crng_state *crng) {
  // The remaining twelve words come from the input pool without debiting it, each XORed with a
  // counter read. init_time is set back past the reseed interval.
  memcpy(&crng->state[0], "expand 32-byte k", 16);
  _extract_entropy(&input_pool, &crng->state[4], sizeof(u32) * 12);
  for (int i = 4; i < 16; i++) crng->state[i] ^= random_get_entropy();
  crng->init_time = jiffies - CRNG_RESEED_INTERVAL - 1;
}

void process_random_ready_list() {
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  // Runs with random_ready_list_lock and the caller's crng lock held and interrupts off. Each
  // callback is unlinked before it runs, and then the reference taken at registration is dropped.
  while (!list_empty(&random_ready_list)) {
    random_ready_callback *rdy = list_entry(random_ready_list.next, random_ready_callback, list);
    list_del_init(&rdy->list);
    module *owner = rdy->owner;
    rdy->func(rdy);
    module_put(owner);
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
}

}  // namespace

int crng_fast_load(const char *cp, size_t len) {
  unsigned long flags;
  local_irq_save(flags);
  // Returns 0 when the lock is busy or crng_init has passed 0. Otherwise it returns 1, even when
  // the threshold was already met and no byte was used.
  if (!spin_trylock(&primary_crng.lock)) {
    local_irq_restore(flags);
    return 0;
  }
  if (crng_init != 0) {
    spin_unlock_irqrestore(&primary_crng.lock, flags);
    return 0;
  }
  u8 *p = reinterpret_cast<u8 *>(&primary_crng.state[4]);
  while (len > 0 && crng_init_cnt < CRNG_INIT_CNT_THRESH) {
    // Bytes cycle through the 32 key bytes, so count 33 lands on byte 1. The loop stops at
    // CRNG_INIT_CNT_THRESH, which sets crng_init to 1.
    p[crng_init_cnt % 32] ^= static_cast<u8>(*cp);
    cp++;
    crng_init_cnt++;
    len--;
  }
  spin_unlock_irqrestore(&primary_crng.lock, flags);
  if (crng_init_cnt >= CRNG_INIT_CNT_THRESH) {
    crng_init = 1;
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: fast init done\n");
  }
  return 1;
}

void crng_reseed(crng_state *crng, entropy_pool *r) {
  union {
    u8 block[CHACHA20_BLOCK_SIZE];
    u32 key[8];
  } buf;
  memset(&buf, 0, sizeof(buf));
  // Asks for 32 bytes with a minimum of 16. A pool holding 20 bytes gives 20 and leaves the rest
  // of buf zero, while fewer than 16 gives 0 and nothing changes.
  int num = static_cast<int>(extract_entropy(r, &buf, 32, 16, 0));
  if (num == 0) return;
  unsigned long flags;
  spin_lock_irqsave(&crng->lock, flags);
  // Each key word takes fresh pool output and a counter read.
  for (int i = 0; i < 8; i++) crng->state[i + 4] ^= buf.key[i] ^ random_get_entropy();
  memzero_explicit(&buf, sizeof(buf));
  crng->init_time = jiffies;
  // The first reseed sets crng_init to 2, runs the ready callbacks and wakes the waiters.
  if (crng_init < 2) {
    crng_init = 2;
    process_random_ready_list();
    wake_up_interruptible(&crng_init_wait);
    pr_notice("random: crng init done\n");
  }
  spin_unlock_irqrestore(&crng->lock, flags);
}

namespace {

void _extract_crng(crng_state *crng, u8 out[CHACHA20_BLOCK_SIZE]) {
  // After the first reseed, any call made once CRNG_RESEED_INTERVAL has passed since the last one
  // reseeds from the input pool first.
  if (crng_init > 1 && time_after(jiffies, crng->init_time + CRNG_RESEED_INTERVAL)) crng_reseed(crng, &input_pool);
  unsigned long flags;
  spin_lock_irqsave(&crng->lock, flags);
  chacha20_block(&crng->state[0], out);
  // Word 12 is the block counter, and word 13 takes the carry when word 12 reads 0.
  if (crng->state[12] == 0) crng->state[13]++;
  spin_unlock_irqrestore(&crng->lock, flags);
}

// Replaces the key with output nobody was given, so a later look at the
// state reveals nothing about what was handed out before.
void _crng_backtrack_protect(crng_state *crng, u8 tmp[CHACHA20_BLOCK_SIZE], int used) {
  // used is rounded up to 4 bytes. 10 becomes 12, and bytes 12 to 43 then replace the key. Used 40
  // leaves under 32 bytes, so a fresh block is made and bytes 0 to 31 are taken.
  used = round_up(used, static_cast<int>(sizeof(u32)));
  if (used + 32 > CHACHA20_BLOCK_SIZE) {
    _extract_crng(crng, tmp);
    used = 0;
  }
  unsigned long flags;
  spin_lock_irqsave(&crng->lock, flags);
  u32 *s = reinterpret_cast<u32 *>(&tmp[used]);
  u32 *d = &crng->state[4];
  for (int i = 0; i < 8; i++) *d++ ^= *s++;
  spin_unlock_irqrestore(&crng->lock, flags);
}

ssize_t extract_crng_user(void __user *buf, size_t nbytes) {
  alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
  ssize_t ret = 0;
  // Starting at the block size means a zero-byte read still makes a fresh block for backtrack
  // protection. Afterwards, i holds the bytes used from the last block.
  int i = CHACHA20_BLOCK_SIZE;
  char __user *p = static_cast<char __user *>(buf);
  const bool large = nbytes > 256;
  while (nbytes) {
    if (large && need_resched()) {
      if (signal_pending(current)) {
        if (!ret) ret = -ERESTARTSYS;
        break;
      }
      schedule();
    }
    _extract_crng(&primary_crng, tmp);
    i = static_cast<int>(min(nbytes, static_cast<size_t>(CHACHA20_BLOCK_SIZE)));
    if (copy_to_user(p, tmp, static_cast<unsigned long>(i))) {
      ret = -EFAULT;
      break;
    }
    nbytes -= static_cast<size_t>(i);
    p += i;
    ret += i;
  }
  _crng_backtrack_protect(&primary_crng, tmp, i);
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

}  // namespace

void get_random_bytes(void *buf, int nbytes) {
  alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
  u8 *p = static_cast<u8 *>(buf);
  // Whole blocks go straight to the caller. Passing the full block size when there is no remainder
  // forces a fresh block for the key replacement. For example, 70 bytes is one direct block plus 6
  // bytes, and the key then comes from bytes 8 to 39.
  while (nbytes >= CHACHA20_BLOCK_SIZE) {
    _extract_crng(&primary_crng, p);
    p += CHACHA20_BLOCK_SIZE;
    nbytes -= CHACHA20_BLOCK_SIZE;
  }
  if (nbytes > 0) {
    _extract_crng(&primary_crng, tmp);
    memcpy(p, tmp, static_cast<size_t>(nbytes));
    _crng_backtrack_protect(&primary_crng, tmp, nbytes);
  } else {
    _crng_backtrack_protect(&primary_crng, tmp, CHACHA20_BLOCK_SIZE);
  }
  memzero_explicit(tmp, sizeof(tmp));
}

void get_random_bytes_arch(void *buf, int nbytes) {
  // Only positive counts are forwarded.
  if (nbytes > 0) get_random_bytes(buf, nbytes);
}

int wait_for_random_bytes() {
  // Returns 0 at once after fast init. Otherwise it sleeps and returns nonzero if interrupted.
  if (likely(crng_init > 0)) return 0;
  return static_cast<int>(wait_event_interruptible(crng_init_wait, crng_init > 0));
}

int add_random_ready_callback(random_ready_callback *rdy) {
  // Registration is refused once fast init is done, even though the callbacks run at the first
  // reseed.
  if (crng_init > 0) return -EALREADY;
  module *owner = rdy->owner;
  if (!try_module_get(owner)) return -ENOENT;
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  int err = -EALREADY;
  // crng_init is checked again under the lock. On success owner is cleared, so the module
  // reference stays with the queued callback.
  if (crng_init == 0) {
    owner = nullptr;
    list_add(&rdy->list, &random_ready_list);
    err = 0;
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
  if (owner) module_put(owner);
  return err;
}

void del_random_ready_callback(random_ready_callback *rdy) {
  module *owner = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&random_ready_list_lock, flags);
  // A zeroed node, or one already run and unlinked, is skipped, so its reference is not dropped
  // twice.
  if (rdy->list.next && !list_empty(&rdy->list)) {
    list_del_init(&rdy->list);
    owner = rdy->owner;
  }
  spin_unlock_irqrestore(&random_ready_list_lock, flags);
  if (owner) module_put(owner);
}

// --- The cheap hash ---------------------------------------------------------------

void random_int_secret_init() { get_random_bytes(random_int_secret, sizeof(random_int_secret)); }

namespace {
// The secret is filled from the generator at late init.
int random_int_secret_late_init() {
  random_int_secret_init();
  return 0;
}
}  // namespace
late_initcall(random_int_secret_late_init);

u32 get_random_int() {
  u32 *hash = *this_cpu_ptr(&get_random_int_hash);
  unsigned long flags;
  local_irq_save(flags);
  // pid, jiffies and the counter are added to the first word, which is then hashed with the
  // secret. Interrupts stay off so the per-CPU state changes in one piece.
  hash[0] += static_cast<u32>(current->pid) + static_cast<u32>(jiffies) + random_get_entropy();
  md5_transform(hash, random_int_secret);
  u32 ret = hash[0];
  local_irq_restore(flags);
  return ret;
}

// Only 32 random bits.
unsigned long get_random_long() { return get_random_int(); }

unsigned long randomize_page(unsigned long start, unsigned long range) {
  // With 4096-byte pages, start 0x1234 is moved to 0x2000 and the range shrinks by 0xDCC.
  if (start & ~PAGE_MASK) {
    range -= PAGE_ALIGN(start) - start;
    start = PAGE_ALIGN(start);
  }
  // The range is clamped so that start plus range cannot wrap.
  if (start > ~0UL - range) range = ~0UL - start;
  range >>= PAGE_SHIFT;
  if (range == 0) return start;
  // A range of 0xF234 bytes gives 15 pages, so the result is start plus 0 to 14 pages.
  return start + (get_random_long() % range << PAGE_SHIFT);
}

// --- Start-up ------------------------------------------------------------------

int rand_initialize() {
  // Both pools are seeded before crng_initialize draws from the input pool.
  init_std_data(&input_pool);
  init_std_data(&blocking_pool);
  crng_initialize(&primary_crng);
  return 0;
}
early_initcall(rand_initialize);

// --- Devices -------------------------------------------------------------------------

namespace {

ssize_t _random_read(int nonblock, char __user *buf, size_t nbytes) {
  if (nbytes == 0) return 0;
  // A read takes at most 512 bytes.
  nbytes = min(nbytes, static_cast<size_t>(512));
  for (;;) {
    ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
    if (n < 0) return n;
    if (n > 0) return n;
    if (nonblock) return -EAGAIN;
    // Waits until the input pool's raw entropy_count reaches random_read_wakeup_bits * 8, then
    // tries again. A wake that still extracts nothing loops.
    long err = wait_event_interruptible(random_read_wait,
                                        READ_ONCE(input_pool.entropy_count) >= random_read_wakeup_bits * 8);
    if (err || signal_pending(current)) return -ERESTARTSYS;
  }
}

ssize_t random_read(file *f, char __user *buf, size_t nbytes, loff_t *) {
  return _random_read(f->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(file *, char __user *buf, size_t nbytes, loff_t *) {
  // Reads never block. Before fast init, each warning also restarts fast init by resetting
  // crng_init_cnt.
  if (!crng_init && maxwarn > 0) {
    maxwarn--;
    pr_notice("random: %s: uninitialized urandom read (%zd bytes read)\n", current->comm,
              static_cast<ssize_t>(nbytes));
    unsigned long flags;
    spin_lock_irqsave(&primary_crng.lock, flags);
    crng_init_cnt = 0;
    spin_unlock_irqrestore(&primary_crng.lock, flags);
  }
  // A single read is capped, so sys_getrandom's larger limit is cut here too.
  nbytes = min(nbytes, static_cast<size_t>(0x1FFFFFF));
  return extract_crng_user(buf, nbytes);
}

unsigned int random_poll(file *f, poll_table *wait) {
  poll_wait(f, &random_read_wait, wait);
  poll_wait(f, &random_write_wait, wait);
  unsigned int mask = 0;
  const int bits = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
  // Readable flags are set at the read threshold, and the writable flag is set below the write
  // threshold.
  if (bits >= random_read_wakeup_bits) mask |= 0x41;
  if (bits < random_write_wakeup_bits) mask |= 0x4;
  return mask;
}

int write_pool(entropy_pool *r, const char __user *buffer, size_t count) {
  u32 buf[16];
  // Data is mixed in 64-byte chunks and never credited. A fault stops the loop with earlier chunks
  // already mixed.
  while (count > 0) {
    size_t bytes = min(count, sizeof(buf));
    if (copy_from_user(buf, buffer, bytes)) return -EFAULT;
    count -= bytes;
    buffer += bytes;
    mix_pool_bytes(r, buf, static_cast<int>(bytes));
    cond_resched();
  }
  return 0;
}

ssize_t random_write(file *, const char __user *buffer, size_t count, loff_t *) {
  int ret = write_pool(&input_pool, buffer, count);
  if (ret) return ret;
  // Success reports the whole count.
  return static_cast<ssize_t>(count);
}

long random_ioctl(file *, unsigned int cmd, unsigned long arg) {
  int size, ent_count;
  int __user *p = reinterpret_cast<int __user *>(arg);
  switch (cmd) {
    case RNDGETENTCNT:
      // Reports whole bits.
      ent_count = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
      if (put_user(ent_count, p)) return -EFAULT;
      return 0;
    case RNDADDTOENTCNT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(ent_count, p)) return -EFAULT;
      if (ent_count < 0) return -EINVAL;
      // Credits are capped at 0x0FFFFFFF bits.
      credit_entropy_bits(&input_pool, min(ent_count, 0x0FFFFFFF));
      return 0;
    case RNDADDENTROPY: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      // The argument is an int count, an int size, and then size bytes of data. The count is
      // credited only after all the data is mixed.
      if (get_user(ent_count, p++)) return -EFAULT;
      if (ent_count < 0) return -EINVAL;
      if (get_user(size, p++)) return -EFAULT;
      int retval = write_pool(&input_pool, reinterpret_cast<const char __user *>(p), static_cast<size_t>(size));
      if (retval < 0) return retval;
      credit_entropy_bits(&input_pool, min(ent_count, 0x0FFFFFFF));
      return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      // Contents stay; only the estimates go.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      input_pool.entropy_count = 0;
      blocking_pool.entropy_count = 0;
      return 0;
    default:
      return -EINVAL;
  }
}

int random_fasync(int fd, file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

}  // namespace

const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

extern "C" long sys_getrandom(char __user *buf, size_t count, unsigned int flags) {
  // Unknown flags are rejected. GRND_RANDOM takes the blocking path, with its 512-byte cap.
  if (flags & ~(GRND_NONBLOCK | GRND_RANDOM)) return -EINVAL;
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  if (flags & GRND_RANDOM) return _random_read(flags & GRND_NONBLOCK, buf, count);
  // Without GRND_NONBLOCK, waits for fast init. urandom_read ignores its file argument.
  if (!crng_init) {
    if (flags & GRND_NONBLOCK) return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (unlikely(ret)) return ret;
  }
  return urandom_read(nullptr, buf, count, nullptr);
}

// --- Sysctls -------------------------------------------------------------------------

namespace {
DEFINE_SPINLOCK(bootid_spinlock);
}

// boot_id: one random identifier made on first read; uuid: a fresh one each
// read.
int proc_do_uuid(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  unsigned char buf[64], tmp_uuid[16], *uuid = static_cast<unsigned char *>(table->data);
  // Without table data, a fresh identifier is made on each read. With it, the shared identifier is
  // made under the lock while its byte 8 is zero.
  if (!uuid) {
    uuid = tmp_uuid;
    generate_random_uuid(uuid);
  } else {
    spin_lock(&bootid_spinlock);
    if (!uuid[8]) generate_random_uuid(uuid);
    spin_unlock(&bootid_spinlock);
  }
  snprintf(reinterpret_cast<char *>(buf), sizeof(buf),
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1], uuid[2], uuid[3],
           uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14],
           uuid[15]);
  // The text goes through proc_dostring by way of a stack table, so a write only reaches the local
  // buffer.
  ctl_table fake_table = {};
  fake_table.data = buf;
  fake_table.maxlen = sizeof(buf);
  return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// entropy_avail: the input pool's estimate in whole bits.
int proc_do_entropy(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int entropy_count = READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT;
  ctl_table fake_table = {};
  fake_table.data = &entropy_count;
  fake_table.maxlen = sizeof(entropy_count);
  // A write changes only the local copy, never the pool's estimate.
  return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

// --- Tests ---------------------------------------------------------------------------

void random_reset_for_test() {
  // Zeroes the pools, the counters, the per-CPU state, the secret and the boot id. last_pulled,
  // init_time and fasync are left as they are.
  entropy_pool *pools[] = {&input_pool, &blocking_pool};
  for (entropy_pool *r : pools) {
    memset(r->pool, 0, static_cast<size_t>(r->geometry->poolbytes));
    r->add_ptr = 0;
    r->input_rotate = 0;
    r->entropy_count = 0;
    r->entropy_total = 0;
    r->initialized = 0;
  }
  INIT_WORK(&blocking_pool.push_work, push_to_pool);
  memset(&primary_crng.state, 0, sizeof(primary_crng.state));
  crng_init = 0;
  crng_init_cnt = 0;
  maxwarn = 10;
  last_input_value = 0;
  input_timer_state = {static_cast<long>(INITIAL_JIFFIES), 0, 0, 0};
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    memset(per_cpu_ptr(&irq_randomness, cpu), 0, sizeof(fast_pool));
    memset(per_cpu_ptr(&get_random_int_hash, cpu), 0, sizeof(u32[4]));
  }
  memset(random_int_secret, 0, sizeof(random_int_secret));
  memset(sysctl_bootid, 0, sizeof(sysctl_bootid));
  list_init(&random_ready_list);
}

}  // namespace varnu
