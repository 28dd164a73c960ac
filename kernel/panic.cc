// Panic, oops bookkeeping, warning reports and taint flags.
#include <mips/delay.h>
#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/console.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kmsg_dump.h>
#include <varnu/lib_placeholders.h>
#include <varnu/random.h>
#include <varnu/moduleparam.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>

#include "printk/internal.h"
#include "service_placeholders.h"

namespace varnu {

// Holds the id of the CPU that claimed the panic, or PANIC_CPU_INVALID until one does; panic and
// nmi_panic claim it with a compare-and-exchange, so only the first claim wins.
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
// Seconds to wait before restarting: above zero waits and then restarts, below zero restarts at
// once, zero spins for ever.
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
bool crash_kexec_post_notifiers;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
int pause_on_oops;
// One bit per TAINT_* number; add_taint only sets bits, so a taint stays for the rest of the run.
unsigned long tainted_mask;

namespace {

// Default blink hook: it does nothing and reports 0 ms spent.
long no_blink(int) { return 0; }

// The panic loops advance their time count by this step after each delay, and by whatever
// panic_blink returns.
constexpr int PANIC_TIMER_STEP = 100;  // ms
constexpr int PANIC_BLINK_PERIOD = 200;  // ms

// Any CPU number of 2 or more is reported as 0.
unsigned this_cpu() {
  unsigned cpu = current_thread_info()->cpu;
  return cpu < 2 ? cpu : 0;
}

// Busy-waits in 1000 µs steps, so it needs no timer interrupts.
void panic_mdelay(int ms) {
  for (int i = 0; i < ms; i++) udelay(1000);
}

}  // namespace

// Called with the alternating state 1, 0, 1, ...; its return value counts as milliseconds already
// spent.
long (*panic_blink)(int state);

// Not inlined: a CPU that stopped itself is seen spinning here.
__noinline void panic_smp_self_stop() {
  for (;;) cpu_relax();
}

void nmi_panic_self_stop(register_frame *) { panic_smp_self_stop(); }

// The static flag lets only the first call stop the other CPUs; later calls return at once.
void crash_smp_send_stop() {
  static bool cpus_stopped;
  if (cpus_stopped) return;
  smp_send_stop();
  cpus_stopped = true;
}

// If this CPU wins the claim it panics. If another CPU holds it, this one stops. If this CPU
// already holds it, the call just returns, so the panic in progress is not started again.
void nmi_panic(register_frame *regs, const char *msg) {
  int cpu = static_cast<int>(this_cpu());
  int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, cpu);
  if (old_cpu == PANIC_CPU_INVALID)
    panic("%s", msg);
  else if (old_cpu != cpu)
    nmi_panic_self_stop(regs);
}

void panic(const char *fmt, ...) {
  // A static buffer, so the message survives for the notifiers and the final marker; longer
  // messages are cut at 1023 characters.
  static char buf[1024];
  local_irq_disable();
  // The flag is read once, before anything else runs, so both branches below see the same choice.
  bool post_notifiers = crash_kexec_post_notifiers;

  // Only one CPU panics; a second one stops where it is.
  int cpu = static_cast<int>(this_cpu());
  int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, cpu);
  // The same CPU entering again, for example through panic_on_warn, goes on instead of stopping.
  if (old_cpu != PANIC_CPU_INVALID && old_cpu != cpu) panic_smp_self_stop();

  console_verbose();
  bust_spinlocks(1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  pr_emerg("Kernel panic - not syncing: %s\n", buf);

  // Without post notifiers, pending NMI messages are flushed before the other CPUs stop; otherwise
  // they are stopped first and the flush waits until after the notifiers.
  if (!post_notifiers) {
    printk_nmi_flush_on_panic();
    smp_send_stop();
  } else {
    crash_smp_send_stop();
  }

  // Each panic notifier gets val 0 and the formatted message as its data.
  atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

  printk_nmi_flush_on_panic();
  printk_nmi_direct_on_panic();
  kmsg_dump(KMSG_DUMP_PANIC);

  bust_spinlocks(0);
  debug_locks_off();
  console_flush_on_panic();

  // From here on panic_blink is never null, so both loops can call it directly.
  if (!panic_blink) panic_blink = no_blink;

  int state = 0;
  long i_next = 0;
  if (panic_timeout > 0) {
    // Everything is busy-waiting from here on: timers may be dead.
    pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
    // With panic_timeout 5, i runs from 0 to 5000 in steps of 100, which is about 50 delays of 100
    // ms, and the state toggles whenever i reaches i_next, roughly every 200 ms.
    for (long i = 0; i < static_cast<long>(panic_timeout) * 1000; i += PANIC_TIMER_STEP) {
      if (i >= i_next) {
        i += panic_blink(state ^= 1);
        i_next = i + PANIC_BLINK_PERIOD;
      }
      panic_mdelay(PANIC_TIMER_STEP);
    }
  }
  // A negative timeout skips the wait loop and restarts at once; a zero timeout falls through to
  // the endless loop.
  if (panic_timeout != 0) emergency_restart();

  pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
  local_irq_enable();
  i_next = 0;
  // This loop never ends, so panic never returns.
  for (long i = 0;; i += PANIC_TIMER_STEP) {
    if (i >= i_next) {
      i += panic_blink(state ^= 1);
      i_next = i + PANIC_BLINK_PERIOD;
    }
    panic_mdelay(PANIC_TIMER_STEP);
  }
}

// --- Taint ------------------------------------------------------------------------

namespace {

struct taint_flag {
  unsigned bit;
  char letter;
};
// In bit order; bit 0 has no letter.
constexpr taint_flag taint_flags[] = {
    {TAINT_FORCED_MODULE, 'F'},  {TAINT_LETTER_S, 'S'},       {TAINT_LETTER_R, 'R'},
    {TAINT_LETTER_M, 'M'},       {TAINT_BAD_PAGE, 'B'},       {TAINT_USER, 'U'},
    {TAINT_DIE, 'D'},            {TAINT_LETTER_A, 'A'},       {TAINT_WARN, 'W'},
    {TAINT_STAGING_MODULE, 'C'}, {TAINT_LETTER_I, 'I'},       {TAINT_OUT_OF_TREE_MODULE, 'O'},
    {TAINT_LETTER_E, 'E'},       {TAINT_LETTER_L, 'L'},       {TAINT_LETTER_K, 'K'},
};

}  // namespace

const char *print_tainted() {
  // There are 9 characters of prefix, one column per flag (15) and the NUL, which is exactly
  // sizeof("Tainted: ") plus the flag count.
  static char buf[sizeof("Tainted: ") + ARRAY_SIZE(taint_flags)];
  if (!tainted_mask) return "Not tainted";
  char *s = buf;
  for (const char *p = "Tainted: "; *p; p++) *s++ = *p;
  // Each flag has a fixed column, with a space when its bit is clear; with only TAINT_WARN set the
  // text is the prefix, 8 spaces, 'W', then 6 spaces.
  for (const taint_flag &t : taint_flags) *s++ = test_bit(t.bit, &tainted_mask) ? t.letter : ' ';
  *s = '\0';
  return buf;
}

bool test_taint(unsigned flag) { return test_bit(flag, &tainted_mask); }

unsigned long get_taint() { return tainted_mask; }

// Only LOCK_DEBUG_NOW_UNRELIABLE turns lock debugging off, and the message is printed only if that
// call actually turned it off.
void add_taint(unsigned flag, int lockdep_ok) {
  if (lockdep_ok == LOCK_DEBUG_NOW_UNRELIABLE && debug_locks_off())
    pr_warn("Disabling lock debugging due to kernel taint\n");
  set_bit(flag, &tainted_mask);
}

// --- Oops -------------------------------------------------------------------------

namespace {

DEFINE_SPINLOCK(pause_on_oops_lock);
// Non-zero while one CPU's oops output is in progress; oops_may_print reads it.
int pause_on_oops_flag;
// Seconds of pause left. It is non-zero only while some CPU is counting down.
int spin_counter;
u64 oops_id;

// Holds the second CPU to oops while the first one prints, for
// pause_on_oops seconds.
void do_oops_enter_exit() {
  if (!pause_on_oops) return;
  unsigned long flags;
  spin_lock_irqsave(&pause_on_oops_lock, flags);
  if (pause_on_oops_flag == 0) {
    // This CPU prints.
    pause_on_oops_flag = 1;
  } else if (!spin_counter) {
    // This CPU counts the pause down.
    spin_counter = pause_on_oops;
    // The lock is dropped around each one-second delay, so waiting CPUs can take it and read
    // spin_counter.
    do {
      spin_unlock(&pause_on_oops_lock);
      panic_mdelay(1000);
      spin_lock(&pause_on_oops_lock);
    } while (--spin_counter);
    pause_on_oops_flag = 0;
  } else {
    // The other CPU counts: wait for it.
    while (spin_counter) {
      spin_unlock(&pause_on_oops_lock);
      panic_mdelay(1);
      spin_lock(&pause_on_oops_lock);
    }
  }
  spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

void advance_oops_id() {
  // The first call seeds the id from random bytes; each later call adds one, so consecutive end
  // markers differ.
  if (!oops_id) {
    // The random core's bytes, unless a test stands in for them.
    if (lib_placeholders.get_random_bytes)
      lib_placeholders.get_random_bytes(&oops_id, sizeof(oops_id));
    else
      get_random_bytes(&oops_id, sizeof(oops_id));
  } else {
    oops_id++;
  }
}

}  // namespace

int oops_may_print() { return pause_on_oops_flag == 0; }

void oops_enter() {
  debug_locks_off();
  do_oops_enter_exit();
}

void print_oops_end_marker() {
  advance_oops_id();
  pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

// The pause comes before the end marker and the dump, so a CPU that has to wait prints its end
// marker only after the countdown.
void oops_exit() {
  do_oops_enter_exit();
  print_oops_end_marker();
  kmsg_dump(KMSG_DUMP_OOPS);
}

int init_oops_id() {
  advance_oops_id();
  return 0;
}
// Seeds the id at late init, so even the first oops prints a random-based id.
late_initcall(init_oops_id);

int oops_setup(char *s) {
  if (!s) return -EINVAL;
  if (!logtext::ncmp(s, "panic", 6)) panic_on_oops = 1;
  return 0;
}
early_param("oops", oops_setup);

// Command-line and sysfs names for the panic and oops settings; each is writable by root (mode
// 0644).
core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// --- Warnings ---------------------------------------------------------------------------

namespace {

void print_modules_line() {
  // PLACEHOLDER for print_modules (modules).
  if (service_placeholders.print_modules)
    service_placeholders.print_modules();
  else
    printk("Modules linked in:\n");
}

}  // namespace

void __warn(const char *file, int line, void *caller, unsigned taint, register_frame *regs,
            warn_args *args) {
  // A warning goes through these steps in order: the banner, the message, the optional panic, the
  // module list, the registers or stack, the end marker, and then the taint.
  pr_warn("------------[ cut here ]------------\n");
  if (file)
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", static_cast<int>(this_cpu()), placeholder_current_pid(),
            file, line, caller);
  else
    pr_warn("WARNING: CPU: %d PID: %d at %pS\n", static_cast<int>(this_cpu()), placeholder_current_pid(),
            caller);
  if (args) {
    va_list ap;
    va_copy(ap, args->args);
    va_format vaf = {args->fmt, &ap};
    printk("%pV", &vaf);
    va_end(ap);
  }
  if (panic_on_warn) {
    // A warning on the panic path must not panic again.
    panic_on_warn = 0;
    panic("panic_on_warn set ...\n");
  }
  print_modules_line();
  if (regs) {
    // PLACEHOLDER for show_regs (trap handlers).
    if (service_placeholders.show_regs)
      service_placeholders.show_regs(regs);
    else
      dump_stack();
  } else {
    dump_stack();
  }
  // This also advances oops_id, so each warning gets its own trace id.
  print_oops_end_marker();
  add_taint(taint, LOCK_DEBUG_STILL_OK);
}

// Here __builtin_return_address(0) is the address that called this function, and it is printed as
// the warning's location.
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  warn_args args;
  args.fmt = fmt;
  va_start(args.args, fmt);
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, &args);
  va_end(args.args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) {
  warn_args args;
  args.fmt = fmt;
  va_start(args.args, fmt);
  __warn(file, line, __builtin_return_address(0), taint, nullptr, &args);
  va_end(args.args);
}

// Passes no warn_args, so no message line is printed.
void warn_slowpath_null(const char *file, int line) {
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

}  // namespace varnu
