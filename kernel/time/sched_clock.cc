// The scheduler clock.  An epoch (counter value and nanoseconds) is
// refreshed by a timer well before the counter can wrap; readers take one
// of two copies of it through a latch, so a reader that interrupts an
// update on its own CPU reads the other copy instead of waiting.
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/device.h>
#include <varnu/init.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>
#include <varnu/seqlock.h>

namespace varnu {

namespace {

// One snapshot that readers use. The time is epoch_ns plus ((counter − epoch_cyc) &
// sched_clock_mask) × mult >> shift. The mask lets a counter narrower than 64 bits wrap once
// between epochs without producing a huge delta.
struct clock_read_data {
  u64 epoch_ns;
  u64 epoch_cyc;
  u64 sched_clock_mask;
  u64 (*read_sched_clock)();
  u32 mult;
  u32 shift;
};

// The low bit of seq picks the read_data copy that readers use. rate is the fastest rate
// registered so far. actual_read_sched_clock keeps the real counter reader even while copy 0 reads
// a frozen value during suspend.
struct clock_data {
  seqcount seq;
  clock_read_data read_data[2];
  ktime wrap_kt;
  unsigned long rate;
  u64 (*actual_read_sched_clock)();
};

// Ticks since boot.
u64 jiffy_sched_clock_read() { return static_cast<u64>(static_cast<u32>(jiffies - INITIAL_JIFFIES)); }

// The mask of 0 makes every delta 0, so sched_clock returns epoch_ns, which is 0, until a counter
// is registered.
constexpr clock_read_data initial_read_data = {0, 0, 0, jiffy_sched_clock_read, NSEC_PER_SEC / HZ, 0};

__aligned(32) clock_data cd = {SEQCNT_ZERO(cd.seq), {initial_read_data, {}}, 0, 0, jiffy_sched_clock_read};

hrtimer sched_clock_timer;

// For example, 3 cycles with mult 1,000,000 and shift 0 give 3,000,000 ns. The timer refreshes the
// epoch every wrap_kt, so cyc stays within the range computed at registration.
__always_inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

// Returns copy 0's epoch, so the delta is 0 and time stands still. seq is even after every
// complete update, so readers use copy 0.
u64 suspended_sched_clock_read() { return cd.read_data[0].epoch_cyc; }

// Copy 1 first (readers move there), then copy 0 (readers come back).
void update_clock_read_data(const clock_read_data *rd) {
  cd.read_data[1] = *rd;
  // seq becomes odd: readers now take copy 1, which is already complete, while copy 0 is
  // rewritten.
  raw_write_seqcount_latch(&cd.seq);
  cd.read_data[0] = *rd;
  // seq becomes even again, and readers return to the new copy 0.
  raw_write_seqcount_latch(&cd.seq);
}

hrtimer_restart sched_clock_poll(hrtimer *hrt) {
  update_sched_clock();
  // The next expiry is wrap_kt after the callback's time, so the epoch is refreshed before the
  // counter can wrap.
  hrtimer_forward(hrt, hrtimer_cb_get_time(hrt), cd.wrap_kt);
  return HRTIMER_RESTART;
}

}  // namespace

u64 sched_clock() {
  u32 seq;
  u64 res;
  do {
    // If seq changes while the copy is being read, that copy may have been rewritten, so the loop
    // reads again.
    seq = raw_read_seqcount(&cd.seq);
    const clock_read_data *rd = &cd.read_data[seq & 1];
    // For a 32-bit counter with epoch 0xfffffff0 and a reading of 0x10, the masked difference is
    // 0x20 cycles.
    u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
    res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
  } while (read_seqcount_retry(&cd.seq, seq));
  return res;
}

// Folds the time since the last epoch into epoch_ns, so that later deltas start again from zero.
void update_sched_clock() {
  clock_read_data rd = cd.read_data[0];
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  rd.epoch_ns = ns;
  rd.epoch_cyc = cyc;
  update_clock_read_data(&rd);
}

// A slower counter than the current one is ignored, and an equal rate replaces it. Must run with
// interrupts off. The old counter's elapsed time is folded into ns, so sched_clock continues from
// the same value on the new counter.
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate) {
  if (cd.rate > rate) return;
  WARN_ON(!irqs_disabled());

  u32 new_mult, new_shift;
  clocks_calc_mult_shift(&new_mult, &new_shift, static_cast<u32>(rate), static_cast<u32>(NSEC_PER_SEC), 3600);
  u64 new_mask = CLOCKSOURCE_MASK(static_cast<unsigned>(bits));
  cd.rate = rate;
  u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
  cd.wrap_kt = static_cast<ktime>(wrap);

  clock_read_data rd = cd.read_data[0];
  u64 new_epoch = read();
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  cd.actual_read_sched_clock = read;
  rd.read_sched_clock = read;
  rd.sched_clock_mask = new_mask;
  rd.mult = new_mult;
  rd.shift = new_shift;
  rd.epoch_cyc = new_epoch;
  rd.epoch_ns = ns;
  update_clock_read_data(&rd);

  unsigned long r = rate;
  char r_unit;
  // For example, 24,000,000 Hz prints as 24 MHz and 32,768 Hz as 32 kHz. 3,000,000 Hz stays in kHz
  // and prints as 3000 kHz.
  if (r >= 4000000) {
    r /= 1000000;
    r_unit = 'M';
  } else if (r >= 1000) {
    r /= 1000;
    r_unit = 'k';
  } else {
    r_unit = ' ';
  }
  // The resolution is the nanoseconds that one cycle is worth.
  u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
  printk(KERN_INFO "sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n",
         static_cast<unsigned>(bits), r, r_unit, static_cast<unsigned long long>(res),
         static_cast<unsigned long long>(wrap));
}

void sched_clock_postinit() {
  // With no counter registered, jiffies becomes a 32-bit HZ counter, so the mask and wrap_kt are
  // nonzero before the refresh timer starts.
  if (cd.actual_read_sched_clock == jiffy_sched_clock_read) sched_clock_register(jiffy_sched_clock_read, 32, HZ);
  update_sched_clock();
  hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sched_clock_timer.function = sched_clock_poll;
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
}

// The epoch is folded in first, then the refresh timer stops and copy 0 freezes at that epoch
// until resume.
int sched_clock_suspend() {
  update_sched_clock();
  hrtimer_cancel(&sched_clock_timer);
  cd.read_data[0].read_sched_clock = suspended_sched_clock_read;
  return 0;
}

void sched_clock_resume() {
  // The epoch counter is set to the current reading before the real reader returns, so time spent
  // suspended is not counted.
  cd.read_data[0].epoch_cyc = cd.actual_read_sched_clock();
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
  cd.read_data[0].read_sched_clock = cd.actual_read_sched_clock;
}

namespace {
syscore_ops sched_clock_ops = {.suspend = sched_clock_suspend, .resume = sched_clock_resume};
}  // namespace

int sched_clock_syscore_init() {
  register_syscore_ops(&sched_clock_ops);
  return 0;
}
device_initcall(sched_clock_syscore_init);

// The epoch is counter 0 at 0 ns, and no refresh timer is started.
void sched_clock_set_for_test(u64 (*read)(), u32 mult, u32 shift, u64 mask) {
  sched_clock_reset_for_test();
  clock_read_data rd = {0, 0, mask, read, mult, shift};
  cd.actual_read_sched_clock = read;
  update_clock_read_data(&rd);
}

void sched_clock_reset_for_test() {
  // The timer is cancelled only if it was ever set up.
  if (sched_clock_timer.function) hrtimer_cancel(&sched_clock_timer);
  sched_clock_timer = hrtimer{};
  cd.seq.sequence = 0;
  cd.read_data[0] = initial_read_data;
  cd.read_data[1] = clock_read_data{};
  cd.wrap_kt = 0;
  cd.rate = 0;
  cd.actual_read_sched_clock = jiffy_sched_clock_read;
}

}  // namespace varnu
