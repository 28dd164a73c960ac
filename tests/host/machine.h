// Host port: the simulated two-CPU machine that kernel code runs on in the
// host tests.
//
// Two simulated CPUs share one host thread.  Each CPU runs one fiber at a
// time: its current thread's.  CPUs change only at switch points: interrupt
// enable, a busy-wait step (cpu_relax), full barriers and release stores
// (so a lock release), atomic read-modify-writes, a context switch, the
// wait instruction, and the test's yield()/yield_to().  Which CPU runs after
// a switch point is decided by a script, then by a pseudo-random stream
// drawn from the machine's seed, so a run is reproducible from its seed.
//
// The test body runs as CPU 0's boot thread (the fiber of the host's main
// stack).  CPU 1 is started with machine::start_cpu.  Interrupts (device
// lines, the CP0 timer, the software interrupts that carry inter-processor
// messages) are taken at the receiving CPU's next point where they are
// enabled.  Virtual time moves only when every CPU waits (or a lone CPU
// busy-waits) and only up to the time limit the test allows, raising the
// timer interrupts and board events in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/test.h"

#include <mips/thread_info.h>

namespace varnu::host {

using varnu::u32;
using varnu::u64;

enum class policy {
  seeded,         // switch points run the other CPU by the seed's draws
  explicit_only,  // only busy-waits, waits and yields change CPUs
};

struct machine_options {
  policy mode = policy::seeded;
  // Chance, in percent, that a switch point other than a busy-wait or a
  // yield lets the other CPU run.
  unsigned switch_percent = 25;
  // One character per decision, '0' or '1': the CPU that runs after it.
  // When the script is used up the policy decides.
  const char *script = nullptr;
  // Switch points before a run is reported as a livelock.
  u64 max_steps = 2000000;
};

// A simulated machine for one run: created by the test (as CPU 0's boot
// thread), reset on destruction.  One at a time.
class machine {
 public:
  explicit machine(u32 seed, const machine_options &options = {});
  ~machine();
  machine(const machine &) = delete;
  machine &operator=(const machine &) = delete;

  u32 seed() const { return seed_; }

  // Starts CPU `cpu` (1): `head` becomes its current thread (its cpu field
  // must name the CPU) and entry(arg) runs in a fresh fiber from the first
  // time the machine lets the CPU run.  When entry returns the CPU halts.
  void start_cpu(unsigned cpu, thread_stack_head *head, void (*entry)(void *), void *arg);

 private:
  u32 seed_;
};

// The seeds a test runs under: 1 to count, or only the one given in the
// environment variable VARNU_HOST_SEED.
std::vector<u32> seeds(unsigned count);

// The live machine's seed (0 and false when there is none).
bool machine_live(u32 *seed);

// A fingerprint of the run so far (every CPU switch, interrupt, wait and
// time step), and the last events in words, for reports.
u64 trace_digest();
std::string trace_tail();

// --- Running --------------------------------------------------------------

unsigned this_cpu();
// Lets the other CPU run now, if it can run.
void yield();
void yield_to(unsigned cpu);
// A switch point whose outcome the seed (or the script) decides.
void switch_point();
// Replaces the rest of the script: from the next decision on, the CPU that
// runs after each switch point comes from `script` ('0'/'1' per decision),
// then from the policy.  Lets a test enumerate the interleavings of one
// window of a run.
void set_script(const char *script);
// Replaces the policy of the running machine.
void set_policy(policy mode);

// The wait instruction: returns true when an interrupt is pending for this
// CPU (whether or not interrupts are enabled; enable them to take it).
// Meanwhile the other CPU runs and virtual time moves up to the time limit.
// Returns false on CPU 0 when the machine has stalled: no CPU can run and no
// event is due by the time limit.
bool cpu_wait();

// Busy execution for `ns` of virtual time on this CPU: time passes for it
// as for a waiting CPU (the other CPU runs meanwhile, and when both CPUs
// wait or execute, time moves to the nearest of their ends and the due
// events).  Interrupts that come due are taken at their time when they are
// enabled.  Unlike a wait, this may move time past the time limit.
void consume(u64 ns);

bool cpu_running(unsigned cpu);  // started and not halted
bool cpu_waiting(unsigned cpu);
bool cpu_halted(unsigned cpu);
// Context switches plus waits of a CPU: quiescent states for RCU.
u64 quiescent_count(unsigned cpu);

// --- Threads ----------------------------------------------------------------

// The boot thread record of a CPU (CPU 0's is the test body's).
thread_stack_head *boot_head(unsigned cpu);

// Gives `head` a fiber: the first `resume` to it runs entry(prev, arg),
// prev being the task that ran before on that CPU.  The entry never returns;
// a thread ends by switching away for good and is then released.
void thread_init(thread_stack_head *head, void (*entry)(task_struct *prev, void *arg), void *arg);
// Frees the fiber of a thread that does not run now (finished or not).  A
// CPU whose current thread is released halts.
void thread_release(thread_stack_head *head);
// Threads with a fiber, boot threads excluded.
unsigned threads_live();

// How a thread ends when BUG() stops it (set by the scheduler in use); runs
// on the dying thread and must switch away for good.
void set_thread_exit(std::function<void()> fn);
[[noreturn]] void exit_thread_after_bug();  // used by the BUG stand-in

// Runs fn as the current thread, on a fresh fiber that escape() can leave
// at once from any depth: returns true when fn returned, false when it
// escaped.  (The BUG stand-in's catch_bug is built on it.)
bool run_escapable(const std::function<void()> &fn);
bool escapable();
[[noreturn]] void escape();

// --- Interrupts ---------------------------------------------------------------

// The handler of processor interrupt lines (the platform's dispatcher): runs
// with interrupts disabled on the CPU that takes the interrupt and reads
// Cause itself.  The default one calls the line handlers below, line 0
// upward.
void set_irq_dispatcher(std::function<void()> fn);
// Line handlers of the default dispatcher: 0 and 1 are the software
// interrupts (CPU 0 takes line 0, CPU 1 line 1), 2 to 6 device lines, 7 the
// timer.  A pending line without a handler fails the test and is masked.
void set_irq_handler(unsigned line, std::function<void()> fn);
// Device lines 2 to 6 of a CPU: level, pending until lowered.
void raise_irq(unsigned cpu, unsigned line);
void lower_irq(unsigned cpu, unsigned line);
// Interrupts being handled on this CPU now.
unsigned irq_depth();

// --- Virtual time -----------------------------------------------------------

// Nanoseconds since the machine was reset.
u64 now();
// Waits may move virtual time forward up to this point.
void set_time_limit(u64 ns);
u64 time_limit();
// Moves virtual time forward to `ns` now (not backward), raising the timer
// interrupts and board events due on the way, in order.
void set_time(u64 ns);
// Time of the next timer match or board event, or UINT64_MAX.
u64 next_event();
// A board event: fn runs when virtual time reaches `ns` (outside any CPU's
// thread: it may raise lines and change device state).
void at(u64 ns, std::function<void()> fn);

// Rate of the CP0 Count register (both CPUs), Hz.  Set before the timers
// are used; 100 MHz after a reset.
void set_count_hz(u32 hz);
u32 count_hz();
// This CPU's Count value at the first tick at or after `ns`.
u32 count_at(u64 ns);

// --- CP0 --------------------------------------------------------------------

// Stored register values, as a test programs them (PRId, Config, ...).
void cp0_set(unsigned cpu, unsigned reg, unsigned sel, u32 value);
u32 cp0_get(unsigned cpu, unsigned reg, unsigned sel);
// Observe writes to, or supply reads of, one register (after a reset none).
void cp0_on_write(unsigned reg, unsigned sel, std::function<void(unsigned cpu, u32 value)> fn);
void cp0_on_read(unsigned reg, unsigned sel, std::function<u32(unsigned cpu, u32 stored)> fn);

// --- Reports ----------------------------------------------------------------

// Stops the test program with a report (seed, last events).
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string seed_line(u32 seed);

// A second pseudo-random stream from the seed, for stand-ins that inject
// failures (it does not disturb the scheduling decisions).
u32 random_u32();

// Back to a fresh machine with `seed` (done for every test by the port's
// test listener).
void reset_machine(u32 seed, const machine_options &options = {});

}  // namespace varnu::host
