// The tick counter and the clock source built on it.
#include <varnu/clocksource.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>

namespace varnu {

// `jiffies` is the low word of `jiffies_64` (this processor is
// little-endian): one storage, two names.  The second name is set at the
// assembler level so that no tool takes it for a separate 4-byte object.
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
__asm__(".globl _ZN5varnu7jiffiesE\n\t.set _ZN5varnu7jiffiesE, _ZN5varnu10jiffies_64E");

DEFINE_SEQLOCK(jiffies_lock);

u64 get_jiffies_64() {
  u32 seq;
  u64 ret;
  do {
    seq = read_seqbegin(&jiffies_lock);
    ret = jiffies_64;
  } while (read_seqretry(&jiffies_lock, seq));
  return ret;
}

namespace {

// One tick in nanoseconds, and the shift that keeps the jiffies clock
// source's multiplier precise.
constexpr u32 nsec_per_jiffy = 1000000;
constexpr u32 jiffies_shift = 8;

u64 jiffies_read(clocksource *) {
  return static_cast<u64>(*static_cast<volatile unsigned long *>(&jiffies));
}

}  // namespace

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffff,
    .mult = nsec_per_jiffy << jiffies_shift,
    .shift = jiffies_shift,
    .max_idle_ns = 0,
    .max_adjust = 0,
    .vdso_mode = 0,
    .max_cycles = 0,
    .name = "jiffies",
    .list = LIST_LINK_INIT(clocksource_jiffies.list),
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};

clocksource refined_jiffies;

int init_jiffies_clocksource() { return __clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);

clocksource *clocksource_default_clock() { return &clocksource_jiffies; }

int register_refined_jiffies(long cycles_per_second) {
  refined_jiffies = clocksource_jiffies;
  list_init(&refined_jiffies.list);
  refined_jiffies.name = "refined-jiffies";
  refined_jiffies.rating++;
  u64 cycles_per_tick = (static_cast<u64>(cycles_per_second) + 500) / 1000;
  u64 shift_hz = static_cast<u64>(cycles_per_second) << 8;
  shift_hz = div64_u64(shift_hz + cycles_per_tick / 2, cycles_per_tick);
  u64 nsec_per_tick = (static_cast<u64>(1000000000) << 8) + (static_cast<u32>(shift_hz) >> 1);
  nsec_per_tick = div_u64(nsec_per_tick, static_cast<u32>(shift_hz));
  refined_jiffies.mult = static_cast<u32>(nsec_per_tick) << 8;
  __clocksource_register(&refined_jiffies);
  return 0;
}

}  // namespace varnu
