// Host port: the simulated two-CPU machine (see machine.h).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <gtest/gtest.h>

#include "host/fiber.h"
#include "host/machine.h"

#include <mips/barrier.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/switch_to.h>
#include <mips/thread_cpu_state.h>
#include <varnu/sched.h>

namespace varnu {

// Indexed by CPU, the thread record of the thread that CPU runs now: reset_machine points both at
// the boot records, start_cpu sets entry 1 and resume sets the entry of the CPU that switches.
thread_stack_head *__host_thread_head[2];
// The CPU whose fiber executes at this moment; CUR() and every per-CPU read go through it, and
// only switch_cpu, boot_main and reset_machine change it.
unsigned __host_running_cpu;
// Set by start_cpu and cleared when CPU 1's boot entry returns or its current thread is released;
// while false, __host_switch_point never hands control to CPU 1.
bool __host_smp;

}  // namespace varnu

namespace varnu::host {

namespace {

// CP0 Status and Cause bits the machine gives behaviour to.
constexpr u32 ST0_IM = 0xff00;
// Cleared by deliver() on interrupt entry and by arch_local_irq_save, so a handler runs in kernel
// mode with interrupts off.
constexpr u32 ST0_LOW = 0x1f;  // IE, EXL, ERL and KSU
// Held once in M.sw rather than per CPU: a Cause write on either CPU changes both bits for both,
// though pending_lines lets CPU 0 react only to IP0 and CPU 1 only to IP1.
constexpr u32 CAUSE_SW = 0x0300;  // IP0 and IP1, shared by the two CPUs
constexpr u32 CAUSE_IP7 = 0x8000;
// Shown in Cause while the CPU's timer is pending; a Compare write clears it.
constexpr u32 CAUSE_TI = 1u << 30;
// The one Cause bit besides IP0 and IP1 that a Cause write keeps.
constexpr u32 CAUSE_IV = 1u << 23;

constexpr u64 NS_PER_S = 1000000000ull;
// Marks "no timer armed and no board event" in fire_due and next_event.
constexpr u64 NEVER = UINT64_MAX;

// A simulated thread: a fiber plus either the kernel entry that thread_init gave it or, for a boot
// thread, the entry that start_cpu gave it.
struct host_thread {
  thread_stack_head *head = nullptr;
  fiber *f = nullptr;
  void (*entry)(task_struct *, void *) = nullptr;
  void *arg = nullptr;
  void (*boot_entry)(void *) = nullptr;
  void *boot_arg = nullptr;
  int on_cpu = -1;  // the CPU running it, -1 when switched out
  bool boot = false;
};

// One simulated CPU; M.cpu[i].id is always i after reset_machine.
struct cpu_state {
  unsigned id = 0;
  enum class power { off, running, halted } pw = power::off;
  host_thread *cur = nullptr;
  bool waiting = false;
  bool busy = false;      // in consume(), until busy_until
  // Absolute virtual time in ns at which consume() stops.
  u64 busy_until = 0;
  u32 status = ST0_CU0;
  u32 lines = 0;          // IP2 to IP6 raised by devices
  u32 cause_other = 0;    // IV and the other stored Cause bits
  bool timer_pending = false;
  u32 compare = 0;
  u32 count_offset = 0;   // Count = ticks(now) + offset
  bool timer_armed = false;
  // Kept as a 64-bit tick so that a match a full 2^32 ticks away is not lost to Count's wrap.
  u64 match_tick = 0;     // absolute tick of the next Count == Compare
  unsigned irq_depth = 0;
  // Counts waits and context switches; tests read it through quiescent_count.
  u64 qs = 0;
  // The task that resume switched away from, handed to a new thread's entry and returned by resume
  // on the thread that resumes later.
  task_struct *last_prev = nullptr;
  u32 cp0[32][8] = {};
};

// A board event registered by at(); seq orders events of equal time by registration.
struct event {
  u64 when;
  u64 seq;
  std::function<void()> fn;
};

struct trace_entry {
  u64 now;
  char what;  // 'S' switch, 'I' interrupt, 'W' wait, 'T' time, 'C' context switch, 'H' halt
  u8 a, b;
  u32 info;
};

// All machine state, in the single instance M, so that reset_machine can put every part back for
// the next test.
struct machine_state {
  cpu_state cpu[2];
  u32 sw = 0;  // Cause IP0 and IP1
  u64 now = 0;
  u64 limit = 0;
  u32 hz = 100000000;
  u32 seed = 0;
  machine_options opt;
  const char *script = nullptr;
  u64 rng = 0, rng2 = 0;
  u64 steps = 0;
  u64 digest = 0;
  bool stalled = false;
  bool session = false;
  u64 event_seq = 0;
  std::vector<event> events;
  std::function<void()> dispatcher;
  std::function<void()> line_handler[8];
  std::map<u32, std::function<void(unsigned, u32)>> cp0_write_hook;
  std::map<u32, std::function<u32(unsigned, u32)>> cp0_read_hook;
  std::function<void()> thread_exit;
  // Ring of the last 48 entries for fatal()'s report; trace_pos is the slot written next.
  trace_entry trace[48];
  unsigned trace_pos = 0;
  u64 trace_count = 0;
};

machine_state M;
thread_stack_head boot_heads[2];
host_thread boot_threads[2];
unsigned live_threads;

cpu_state &CUR() { return M.cpu[__host_running_cpu]; }

u64 splitmix(u64 &s) {
  u64 z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void mix(u64 v) {
  // FNV-1a over the eight bytes of v.
  for (int i = 0; i < 8; i++) {
    M.digest ^= (v >> (8 * i)) & 0xff;
    M.digest *= 0x100000001b3ull;
  }
}

// Every entry also feeds the digest with its time, so two runs of one seed that take the same path
// end with the same trace_digest.
void trace(char what, unsigned a, unsigned b, u32 info) {
  trace_entry &e = M.trace[M.trace_pos];
  e = {M.now, what, static_cast<u8>(a), static_cast<u8>(b), info};
  M.trace_pos = (M.trace_pos + 1) % (sizeof M.trace / sizeof M.trace[0]);
  M.trace_count++;
  mix((u64(u8(what)) << 56) ^ (u64(a) << 48) ^ (u64(b) << 40) ^ info);
  mix(M.now);
}

// Ticks of the Count clock at virtual time t, and the first time at which
// the tick count reaches `tick`.
u64 ticks_at(u64 t) { return (t / NS_PER_S) * M.hz + (t % NS_PER_S) * M.hz / NS_PER_S; }
// Rounds up, so ticks_at(time_of_tick(k)) is at least k: at 300 MHz tick 1 gives (1e9 + 3e8 - 1) /
// 3e8 = 4 ns, and ticks_at(4) = 1 while ticks_at(3) = 0.
u64 time_of_tick(u64 tick) {
  return (tick / M.hz) * NS_PER_S + ((tick % M.hz) * NS_PER_S + M.hz - 1) / M.hz;
}

// Truncation to 32 bits makes Count wrap as the register does, whatever the 64-bit tick count.
u32 count_of(const cpu_state &c) { return static_cast<u32>(ticks_at(M.now)) + c.count_offset; }

// Pending lines in Cause bit layout (bit 8 + line): device lines, this CPU's own software bit, and
// IP7 for the timer.
u32 pending_lines(const cpu_state &c) {
  u32 p = c.lines | (M.sw & (0x100u << c.id));
  if (c.timer_pending) p |= CAUSE_IP7;
  return p;
}

// WAIT ends on an interrupt that is pending and not masked, whatever IE.
bool wake_pending(const cpu_state &c) { return (pending_lines(c) & c.status & ST0_IM) != 0; }

// Delivery needs IE set with EXL and ERL clear, on top of a pending unmasked line.
bool deliverable(const cpu_state &c) {
  return (c.status & (ST0_IE | ST0_EXL | ST0_ERL)) == ST0_IE && wake_pending(c);
}

// Whether switching to CPU j lets it make progress: a busy CPU once an interrupt can be taken or
// its busy time is over, a waiting CPU once woken, and CPU 0 also when CPU 1 has set stalled to
// hand back control.
bool runnable(unsigned j) {
  const cpu_state &c = M.cpu[j];
  if (c.pw != cpu_state::power::running) return false;
  if (c.busy) return deliverable(c) || M.now >= c.busy_until;
  return !c.waiting || wake_pending(c) || (j == 0 && M.stalled);
}

// The end of the other CPU's busy time, when it executes for a while.
u64 busy_end(unsigned j) {
  // UINT64_MAX when CPU j is not running or not busy, so callers can take a minimum.
  const cpu_state &c = M.cpu[j];
  return c.pw == cpu_state::power::running && c.busy ? c.busy_until : UINT64_MAX;
}

// Returns only when some later switch comes back to the fiber that called it.
void switch_cpu(unsigned j, unsigned kind) {
  unsigned i = __host_running_cpu;
  trace('S', i, j, kind);
  __host_running_cpu = j;
  fiber_switch(M.cpu[j].cur->f);
}

// delta is modular: with Count 10 and Compare 5 it is 0xfffffffb, so the match lies nearly a full
// wrap ahead (about 42.9 s at 100 MHz).
void arm_timer(cpu_state &c) {
  u64 t = ticks_at(M.now);
  u32 delta = c.compare - (static_cast<u32>(t) + c.count_offset);
  c.timer_armed = true;
  c.match_tick = t + delta;  // delta 0: Count equals Compare now
}

// Raises everything due at or before `t`, in time order.
void fire_due(u64 t) {
  // Picks one item at a time and looks again, because a board event may register new events and a
  // timer match re-arms a wrap later.
  for (;;) {
    u64 best = NEVER;
    int which = -1;  // CPU timer 0 or 1, or 2 for a board event
    for (unsigned i = 0; i < 2; i++) {
      cpu_state &c = M.cpu[i];
      if (c.pw != cpu_state::power::off && c.timer_armed) {
        u64 w = time_of_tick(c.match_tick);
        if (w < best) best = w, which = static_cast<int>(i);
      }
    }
    // Board events in (time, order of registration); at equal times the
    // CPU timers come first.
    size_t ev = M.events.size();
    // ev starts at size(), meaning none found yet.
    for (size_t k = 0; k < M.events.size(); k++) {
      const event &e = M.events[k];
      if (ev == M.events.size() || e.when < M.events[ev].when ||
          (e.when == M.events[ev].when && e.seq < M.events[ev].seq))
        ev = k;
    }
    // The strict comparison leaves a tie to the CPU timer.
    if (ev < M.events.size() && M.events[ev].when < best) best = M.events[ev].when, which = 2;
    if (which < 0 || best > t) return;
    // Time never goes back: an item registered for the past fires at the present time.
    if (best > M.now) M.now = best;
    if (which < 2) {
      cpu_state &c = M.cpu[which];
      c.timer_pending = true;
      c.match_tick += u64(1) << 32;  // the next match is a full wrap away
      trace('T', which, 7, static_cast<u32>(c.match_tick));
    } else {
      // The function is moved out and its entry erased before the call, so the handler may call
      // at() or reach fire_due again without touching a stale element.
      std::function<void()> fn = std::move(M.events[ev].fn);
      M.events.erase(M.events.begin() + ev);
      trace('T', 2, 0, 0);
      fn();
    }
  }
}

void advance_to(u64 t) {
  fire_due(t);
  if (t > M.now) {
    M.now = t;
    trace('T', 3, 0, 0);
  }
}

// Events count as due up to the time limit, or only up to now once the limit has passed; a limit
// of 0 lets nothing happen in the future.
u64 horizon() { return M.limit > M.now ? M.limit : M.now; }

// Lines are served from 0 to 7 in turn; a line with no handler gets a test failure and is masked
// in Status, so it cannot be taken over and over.
void default_dispatch() {
  cpu_state &c = CUR();
  u32 pend = pending_lines(c) & c.status & ST0_IM;
  for (unsigned line = 0; line < 8; line++) {
    if (!(pend & (0x100u << line))) continue;
    if (M.line_handler[line]) {
      M.line_handler[line]();
    } else {
      ADD_FAILURE() << "host: interrupt line " << line << " pending on CPU " << c.id
                    << " and no handler; the line is masked";
      c.status &= ~(0x100u << line);
    }
  }
}

// Takes the pending interrupts of the running CPU, as the exception entry
// would: kernel mode with interrupts off while the dispatcher runs, the
// interrupted Status back afterwards (keeping mask changes).
void deliver() {
  cpu_state &c = CUR();
  unsigned taken = 0;
  while (deliverable(c)) {
    // The cap turns a handler that never clears its line into a fatal report instead of an endless
    // loop.
    if (++taken > 100000)
      fatal("interrupt storm on CPU %u: lines %#x stay pending", c.id, pending_lines(c) & c.status & ST0_IM);
    u32 saved = c.status;
    trace('I', c.id, 0, pending_lines(c) & c.status & ST0_IM);
    c.status &= ~ST0_LOW;
    c.irq_depth++;
    if (M.dispatcher)
      M.dispatcher();
    else
      default_dispatch();
    c.irq_depth--;
    // Restores the interrupted IE, EXL, ERL and KSU but keeps the mask bits as the handler left
    // them.
    c.status = (saved & ~ST0_IM) | (c.status & ST0_IM);
  }
}

// A script character names the CPU that should run next ('0' or '1'), so a switch happens when it
// differs from id; each switch point decided here uses up one character, and without a script the
// policy decides.
bool decide(unsigned id) {
  if (M.script && *M.script) {
    char ch = *M.script++;
    return static_cast<unsigned>(ch - '0') != id;
  }
  if (M.opt.mode == policy::explicit_only) return false;
  return splitmix(M.rng) % 100 < M.opt.switch_percent;
}

// Counts only switch points where the other CPU could run or a lone CPU spins, so a run that never
// ends fails at max_steps.
void count_step() {
  if (++M.steps > M.opt.max_steps)
    fatal("livelock: %" PRIu64 " switch points without the run ending (CPU 0 %s, CPU 1 %s)", M.steps,
          M.cpu[0].waiting ? "waiting" : "busy",
          M.cpu[1].pw != cpu_state::power::running ? "not running" : M.cpu[1].waiting ? "waiting" : "busy");
}

void thread_main(void *p) {
  host_thread *t = static_cast<host_thread *>(p);
  // The entry receives the task switched away from, as resume stored it for this CPU.
  t->entry(CUR().last_prev, t->arg);
  fatal("a thread's entry returned; a thread ends by switching away for good");
}

// When a boot entry returns, its CPU halts, SMP ends and control passes to whatever CPU 0 runs.
void boot_main(void *p) {
  host_thread *t = static_cast<host_thread *>(p);
  t->boot_entry(t->boot_arg);
  cpu_state &c = CUR();
  c.pw = cpu_state::power::halted;
  c.waiting = false;
  t->on_cpu = -1;
  __host_smp = false;
  trace('H', c.id, 0, 0);
  __host_running_cpu = 0;
  fiber_exit(M.cpu[0].cur->f);
}

// Unique for sel below 8; hooks of all CP0 registers share one map through it.
u32 key(unsigned reg, unsigned sel) { return reg * 8 + sel; }

void cp0_defaults(cpu_state &c) {
  memset(c.cp0, 0, sizeof c.cp0);
  c.cp0[15][0] = 0x0002a044;  // PRId: company 2, implementation 0xa0, revision 0x44
  c.cp0[15][1] = 0x80000400;  // EBase
  c.cp0[16][0] = 0x80000083;  // Config0: M, MIPS32 release 1, TLB, K0 cacheable
  c.cp0[16][1] = 0x3e000000;  // Config1: 32 TLB entries, no FPU, no Config2
  // Needs c.id set first, which reset_machine does before calling here.
  c.cp0[22][3] = c.id << 31;  // the hardware thread number
}

}  // namespace

// --- Machine life -----------------------------------------------------------------

void reset_machine(u32 seed, const machine_options &options) {
  // CPU 0's boot thread is the test body's own fiber, so the reset must be made from it; only CPU
  // 1's boot fiber is destroyed, and threads made by thread_init are left alone.
  if (fiber_self() != fiber_main()) fatal("reset_machine must run on the test body");
  for (unsigned i = 1; i < 2; i++) {
    host_thread &b = boot_threads[i];
    if (b.f) {
      fiber_destroy(b.f);
      b.f = nullptr;
    }
  }
  M.events.clear();
  M.dispatcher = nullptr;
  for (auto &h : M.line_handler) h = nullptr;
  M.cp0_write_hook.clear();
  M.cp0_read_hook.clear();
  M.thread_exit = nullptr;
  M.sw = 0;
  M.now = 0;
  M.limit = 0;
  M.hz = 100000000;
  M.seed = seed;
  M.opt = options;
  M.script = options.script;
  M.rng = seed;
  // A second random stream, so that random_u32 draws do not change the switch decisions of a seed.
  M.rng2 = u64(seed) ^ 0x5bd1e9955bd1e995ull;
  M.steps = 0;
  M.digest = 0xcbf29ce484222325ull ^ seed;
  M.stalled = false;
  M.trace_pos = 0;
  M.trace_count = 0;
  for (unsigned i = 0; i < 2; i++) {
    cpu_state &c = M.cpu[i];
    c = cpu_state();
    c.id = i;
    cp0_defaults(c);
    boot_heads[i] = thread_stack_head();
    boot_heads[i].cpu = i;
    boot_heads[i].host_thread = &boot_threads[i];
    boot_threads[i] = host_thread();
    boot_threads[i].head = &boot_heads[i];
    boot_threads[i].boot = true;
    __host_thread_head[i] = &boot_heads[i];
  }
  // CPU 0 starts running the test body itself; CPU 1 stays off until start_cpu.
  boot_threads[0].f = fiber_main();
  boot_threads[0].on_cpu = 0;
  M.cpu[0].pw = cpu_state::power::running;
  M.cpu[0].cur = &boot_threads[0];
  __host_running_cpu = 0;
  __host_smp = false;
}

machine::machine(u32 seed, const machine_options &options) : seed_(seed) {
  // M is a single instance, so a second live machine is refused.
  if (M.session) fatal("one simulated machine at a time");
  reset_machine(seed, options);
  M.session = true;
}

machine::~machine() {
  // session is cleared first so that the reset leaves no run marked live.
  M.session = false;
  reset_machine(0);
}

// The new fiber does not run here; it first runs when a switch point picks CPU 1, with Status
// reset so interrupts start off.
void machine::start_cpu(unsigned cpu, thread_stack_head *head, void (*entry)(void *), void *arg) {
  if (cpu != 1) fatal("start_cpu: only CPU 1 can be started");
  cpu_state &c = M.cpu[1];
  if (c.pw == cpu_state::power::running) fatal("start_cpu: CPU 1 is running");
  if (head->cpu != 1) fatal("start_cpu: the thread record names CPU %u", head->cpu);
  host_thread &b = boot_threads[1];
  if (b.f) fiber_destroy(b.f);
  b = host_thread();
  b.head = head;
  b.boot = true;
  b.boot_entry = entry;
  b.boot_arg = arg;
  b.f = fiber_create(boot_main, &b);
  b.on_cpu = 1;
  head->host_thread = &b;
  c.cur = &b;
  c.pw = cpu_state::power::running;
  c.waiting = false;
  c.status = ST0_CU0;
  __host_thread_head[1] = head;
  __host_smp = true;
}

bool machine_live(u32 *seed) {
  if (seed) *seed = M.session ? M.seed : 0;
  return M.session;
}

std::vector<u32> seeds(unsigned count) {
  if (const char *e = getenv("VARNU_HOST_SEED")) {
    // Base 0 accepts the hex form that seed_line prints; an empty variable counts as unset, and
    // otherwise seeds are 1 to count.
    if (*e) return {static_cast<u32>(strtoul(e, nullptr, 0))};
  }
  std::vector<u32> v;
  for (unsigned i = 1; i <= count; i++) v.push_back(i);
  return v;
}

u64 trace_digest() { return M.digest; }

std::string trace_tail() {
  std::string s;
  const unsigned n = sizeof M.trace / sizeof M.trace[0];
  u64 count = M.trace_count < n ? M.trace_count : n;
  for (u64 k = 0; k < count; k++) {
    // Oldest entry first: with n = 48, a full ring and trace_pos 5, k = 0 reads slot (5 + 48 - 48)
    // % 48 = 5, the oldest one left.
    const trace_entry &e = M.trace[(M.trace_pos + n - count + k) % n];
    char line[128];
    switch (e.what) {
      case 'S':
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  CPU %u -> CPU %u (switch point %u)\n", e.now, e.a, e.b, e.info);
        break;
      case 'I':
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  CPU %u takes interrupt lines %#x\n", e.now, e.a, e.info);
        break;
      case 'W':
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  CPU %u waits\n", e.now, e.a);
        break;
      case 'C':
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  CPU %u context switch\n", e.now, e.a);
        break;
      case 'H':
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  CPU %u halts\n", e.now, e.a);
        break;
      default:
        // 'T' entries carry the source in a: 0 or 1 a CPU timer, 2 a board event, 3 a plain step
        // of time.
        snprintf(line, sizeof line, "  %12" PRIu64 " ns  %s\n", e.now,
                 e.a < 2 ? (e.a == 0 ? "CPU 0 timer match" : "CPU 1 timer match") : e.a == 2 ? "board event" : "time step");
        break;
    }
    s += line;
  }
  return s;
}

std::string seed_line(u32 seed) {
  char b[128];
  snprintf(b, sizeof b, "host: machine seed 0x%x (VARNU_HOST_SEED=0x%x reproduces this run)", seed, seed);
  return b;
}

void fatal(const char *fmt, ...) {
  // Flushing stdout first keeps the test's own output ahead of the report.
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "host: fatal: ");
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, "\n%s\nhost: last events:\n%s", seed_line(M.seed).c_str(), trace_tail().c_str());
  if (const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info())
    fprintf(stderr, "host: in test %s.%s\n", t->test_suite_name(), t->name());
  fflush(stderr);
  abort();
}

u32 random_u32() { return static_cast<u32>(splitmix(M.rng2)); }

// --- Running ----------------------------------------------------------------------

unsigned this_cpu() { return __host_running_cpu; }

// Switches whenever the other CPU is started and runnable, whatever the script or policy.
void yield() { __host_switch_point(HOST_SP_YIELD); }

void yield_to(unsigned cpu) {
  // A yield to the CPU that already runs is a no-op; otherwise it is a plain yield, so no switch
  // happens unless the other CPU can run.
  if (cpu != __host_running_cpu) __host_switch_point(HOST_SP_YIELD);
}

void switch_point() { __host_switch_point(HOST_SP_BARRIER); }

void set_script(const char *script) { M.script = script; }

void set_policy(policy mode) { M.opt.mode = mode; }

// Returns true once an unmasked interrupt is pending (it is not taken here) and false when nothing
// can happen before the time limit; in the meantime it runs the other CPU or lets time pass.
bool cpu_wait() {
  const unsigned id = __host_running_cpu;
  M.cpu[id].waiting = true;
  M.cpu[id].qs++;
  trace('W', id, 0, 0);
  for (;;) {
    cpu_state &c = M.cpu[id];
    if (wake_pending(c)) break;
    // CPU 1 found nothing to do and handed over; CPU 0 ends its wait as though the limit had been
    // reached.
    if (id == 0 && M.stalled) {
      M.stalled = false;
      c.waiting = false;
      return false;
    }
    count_step();
    unsigned j = 1 - id;
    if (runnable(j)) {
      switch_cpu(j, HOST_SP_YIELD);
      continue;
    }
    u64 t = next_event();
    u64 b = busy_end(1 - id);
    // Time passes to the next event within the limit, and also past the limit while the other CPU
    // is busy.
    if (t <= horizon() || b != UINT64_MAX) {
      // The other CPU executes: its time passes whatever the limit.
      advance_to(t < b ? t : b);
      continue;
    }
    // Nothing runs and nothing is due by the time limit.
    if (id == 0) {
      c.waiting = false;
      return false;
    }
    // CPU 1 cannot end the run itself, so it marks the stall and gives CPU 0 control, which
    // runnable() then grants.
    M.stalled = true;
    switch_cpu(0, HOST_SP_YIELD);
  }
  M.cpu[id].waiting = false;
  return true;
}

// Spends ns of virtual time on the running CPU, taking interrupts as they come; unlike cpu_wait it
// ignores the time limit.
void consume(u64 ns) {
  const unsigned id = __host_running_cpu;
  cpu_state &self = M.cpu[id];
  if (self.busy) fatal("consume on CPU %u: nested", id);
  self.busy = true;
  // Saturates instead of wrapping when now + ns would overflow.
  self.busy_until = ns > UINT64_MAX - M.now ? UINT64_MAX : M.now + ns;
  trace('W', id, 1, 0);
  for (;;) {
    cpu_state &c = M.cpu[id];
    if (deliverable(c)) {
      // busy is cleared around delivery so that a handler may itself call consume without tripping
      // the nesting check.
      c.busy = false;
      deliver();
      c.busy = true;
      continue;
    }
    if (M.now >= c.busy_until) break;
    count_step();
    unsigned j = 1 - id;
    if (runnable(j)) {
      switch_cpu(j, HOST_SP_YIELD);
      continue;
    }
    u64 t = next_event();
    u64 b = busy_end(j);
    // Time moves to the earliest of this CPU's end, the next event and the other CPU's end, so no
    // item is passed over.
    u64 to = c.busy_until;
    if (t < to) to = t;
    if (b < to) to = b;
    advance_to(to);
  }
  M.cpu[id].busy = false;
}

bool cpu_running(unsigned cpu) { return cpu < 2 && M.cpu[cpu].pw == cpu_state::power::running; }
bool cpu_waiting(unsigned cpu) { return cpu < 2 && M.cpu[cpu].waiting; }
bool cpu_halted(unsigned cpu) { return cpu < 2 && M.cpu[cpu].pw == cpu_state::power::halted; }
u64 quiescent_count(unsigned cpu) { return M.cpu[cpu].qs; }

// --- Threads ----------------------------------------------------------------------

thread_stack_head *boot_head(unsigned cpu) { return &boot_heads[cpu]; }

// The fiber first runs when resume switches to it; live_threads counts the threads made here until
// thread_release.
void thread_init(thread_stack_head *head, void (*entry)(task_struct *, void *), void *arg) {
  if (head->host_thread) fatal("thread_init: the thread record already has a fiber");
  host_thread *t = new host_thread;
  t->head = head;
  t->entry = entry;
  t->arg = arg;
  t->f = fiber_create(thread_main, t);
  head->host_thread = t;
  live_threads++;
}

void thread_release(thread_stack_head *head) {
  host_thread *t = static_cast<host_thread *>(head->host_thread);
  // A record that never had a fiber is ignored.
  if (!t) return;
  if (t->boot) fatal("thread_release of a boot thread");
  if (t->f == fiber_self()) fatal("thread_release of the running thread");
  if (t->on_cpu >= 0) {
    // The current thread of a CPU that is switched out: that CPU cannot
    // run any more.
    cpu_state &c = M.cpu[t->on_cpu];
    // The released thread was some CPU's current one, and with its fiber gone that CPU halts for
    // good.
    c.pw = cpu_state::power::halted;
    c.cur = nullptr;
    if (t->on_cpu == 1) __host_smp = false;
  }
  fiber_destroy(t->f);
  delete t;
  head->host_thread = nullptr;
  live_threads--;
}

unsigned threads_live() { return live_threads; }

void set_thread_exit(std::function<void()> fn) { M.thread_exit = std::move(fn); }

namespace {

// Scopes nest through outer, the innermost first in scopes.
struct escape_scope {
  const std::function<void()> *fn;
  fiber *f = nullptr;
  fiber *back = nullptr;
  bool returned = false;
  escape_scope *outer = nullptr;
};
escape_scope *scopes;

void escape_main(void *p) {
  escape_scope *s = static_cast<escape_scope *>(p);
  (*s->fn)();
  // Set only when fn comes back normally; escape() leaves it false.
  s->returned = true;
  fiber_exit(s->back);
}

escape_scope *scope_of_running_fiber() {
  for (escape_scope *s = scopes; s; s = s->outer)
    if (s->f == fiber_self()) return s;
  return nullptr;
}

}  // namespace

// The thread's fiber field points at the new fiber while fn runs, so a switch back to this thread
// lands inside fn; it returns false if fn left through escape().
bool run_escapable(const std::function<void()> &fn) {
  host_thread *t = CUR().cur;
  escape_scope s;
  s.fn = &fn;
  s.back = fiber_self();
  s.outer = scopes;
  s.f = fiber_create(escape_main, &s);
  scopes = &s;
  fiber *saved = t->f;
  t->f = s.f;  // the thread now runs on the fresh fiber
  fiber_switch(s.f);
  // Restored in reverse order of setup, so nested scopes unwind properly.
  t->f = saved;
  scopes = s.outer;
  fiber_destroy(s.f);
  return s.returned;
}

bool escapable() { return scope_of_running_fiber() != nullptr; }

// Works only from the fiber of an open scope; from any other fiber, even inside fn's call tree
// after a switch, it is fatal.
void escape() {
  escape_scope *s = scope_of_running_fiber();
  if (!s) fatal("escape() outside run_escapable");
  fiber_exit(s->back);
}

void exit_thread_after_bug() {
  if (!M.thread_exit) fatal("a thread hit BUG() and no thread exit is set (host::set_thread_exit)");
  // A copy runs, so the exit function may replace thread_exit without destroying the function that
  // is running.
  std::function<void()> fn = M.thread_exit;
  fn();
  fatal("the thread exit returned");
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

namespace {

// The first run of a kernel thread made by fork (copy_thread put its
// function in s0 and the argument in s1).  On the target a function that
// returns goes on to the program the thread started; the host has none.
void kernel_thread_start(task_struct *prev, void *) {
  // schedule_tail must come first, as for any thread's first run after a switch.
  schedule_tail(prev);
  auto fn = reinterpret_cast<int (*)(void *)>(current->thread.reg16);
  fn(reinterpret_cast<void *>(current->thread.reg17));
  fatal("the function of kernel thread \"%s\" returned (no program to start on the host)", current->comm);
}

}  // namespace

task_struct *resume(task_struct *prev, task_struct *next, thread_stack_head *next_head) {
  cpu_state &c = CUR();
  // Switching from inside an interrupt handler is fatal, and switching with interrupts enabled is
  // a test failure.
  if (c.irq_depth) fatal("resume from an interrupt handler on CPU %u", c.id);
  if (c.status & ST0_IE)
    ADD_FAILURE() << "host: resume with interrupts enabled on CPU " << c.id;
  host_thread *t = static_cast<host_thread *>(next_head->host_thread);
  // A kernel thread made by fork starts where the processor's
  // ret_from_kernel_thread would take it.
  if (!t && next->thread.reg31 == reinterpret_cast<unsigned long>(&ret_from_kernel_thread)) {
    thread_init(next_head, kernel_thread_start, nullptr);
    t = static_cast<host_thread *>(next_head->host_thread);
  }
  if (!t) fatal("resume to a thread without a fiber (host::thread_init gives it one)");
  // A switch to the thread already running changes nothing and returns prev.
  if (t == c.cur) return prev;
  if (t->on_cpu >= 0) fatal("resume on CPU %u to a thread that runs on CPU %d", c.id, t->on_cpu);
  // A thread resumes only on the CPU its record names, so a thread record stays with one CPU.
  if (next_head->cpu != c.id)
    fatal("resume on CPU %u to a thread whose record names CPU %u", c.id, next_head->cpu);
  c.cur->on_cpu = -1;
  t->on_cpu = static_cast<int>(c.id);
  c.last_prev = prev;
  c.cur = t;
  c.qs++;
  __host_thread_head[c.id] = next_head;
  trace('C', c.id, 0, 0);
  fiber_switch(t->f);
  // Read after the switch back, so the result is the task that the later resume of this thread
  // switched away from.
  task_struct *last = CUR().last_prev;
  __host_switch_point(HOST_SP_SCHEDULE);
  return last;
}

// Takes pending interrupts first, then may hand control to the other CPU: yield and relax always
// do when it can run, other kinds as decide() says.
void __host_switch_point(int kind) {
  deliver();
  const unsigned id = __host_running_cpu;
  const unsigned j = 1 - id;
  const bool other = __host_smp && runnable(j);
  if (kind == HOST_SP_RELAX || other) count_step();
  if (!other) {
    // Without this a lone CPU spinning on a flag would never see a timer or board event that
    // should set it.
    if (kind == HOST_SP_RELAX) {
      // A lone CPU busy-waiting lets time pass to the next due event, or
      // to the end of the other CPU's busy time.
      u64 t = next_event();
      u64 b = __host_smp ? busy_end(j) : UINT64_MAX;
      if (t <= horizon() || b != UINT64_MAX) {
        advance_to(t < b ? t : b);
        deliver();
      }
    }
    return;
  }
  bool go = kind == HOST_SP_RELAX || kind == HOST_SP_YIELD || decide(id);
  if (go) {
    switch_cpu(j, static_cast<unsigned>(kind));
    deliver();
  }
}

// --- CP0 -------------------------------------------------------------------------------

unsigned long __host_read_c0(unsigned reg, unsigned sel) {
  cpu_state &c = CUR();
  u32 v;
  if (reg == 12 && sel == 0) {
    v = c.status;
  } else if (reg == 13 && sel == 0) {
    // Cause is built on demand from device lines, both software bits, the stored IV and TI.
    v = pending_lines(c) | (M.sw & CAUSE_SW) | c.cause_other | (c.timer_pending ? CAUSE_TI : 0);
  } else if (reg == 9 && sel == 0) {
    v = count_of(c);
  } else if (reg == 11 && sel == 0) {
    v = c.compare;
  } else {
    v = c.cp0[reg & 31][sel & 7];
  }
  auto h = M.cp0_read_hook.find(key(reg, sel));
  // A read hook sees the computed value too, for Status, Cause, Count and Compare as well.
  if (h != M.cp0_read_hook.end()) v = h->second(c.id, v);
  return v;
}

void __host_write_c0(unsigned reg, unsigned sel, unsigned long value) {
  cpu_state &c = CUR();
  u32 v = static_cast<u32>(value);
  if (reg == 12 && sel == 0) {
    c.status = v;
  } else if (reg == 13 && sel == 0) {
    // Shared by both CPUs, so raising IP1 here can wake CPU 1 while CPU 0 writes.
    M.sw = (M.sw & ~CAUSE_SW) | (v & CAUSE_SW);
    c.cause_other = v & CAUSE_IV;
  } else if (reg == 9 && sel == 0) {
    // Count = ticks + offset, so writing Count only shifts the offset; an armed match moves with
    // it.
    c.count_offset = v - static_cast<u32>(ticks_at(M.now));
    if (c.timer_armed) arm_timer(c);
  } else if (reg == 11 && sel == 0) {
    c.compare = v;
    // Writing Compare acknowledges the timer; a new match already due now fires at once.
    c.timer_pending = false;
    arm_timer(c);
    fire_due(M.now);
  } else {
    c.cp0[reg & 31][sel & 7] = v;
  }
  auto h = M.cp0_write_hook.find(key(reg, sel));
  if (h != M.cp0_write_hook.end()) h->second(c.id, v);
  // A write that unmasks or enables a pending line takes it right away, after the hook has run.
  if (deliverable(c)) deliver();
}

}  // namespace varnu

namespace varnu::host {

// --- Interrupts ----------------------------------------------------------------------

void set_irq_dispatcher(std::function<void()> fn) { M.dispatcher = std::move(fn); }

void set_irq_handler(unsigned line, std::function<void()> fn) {
  if (line >= 8) fatal("set_irq_handler: line %u", line);
  M.line_handler[line] = std::move(fn);
}

void raise_irq(unsigned cpu, unsigned line) {
  // Only IP2 to IP6 belong to devices: IP0 and IP1 are software lines and IP7 is the timer.
  if (cpu >= 2 || line < 2 || line > 6) fatal("raise_irq: CPU %u line %u", cpu, line);
  M.cpu[cpu].lines |= 0x100u << line;
  // Raised on the other CPU, the line is taken when that CPU next reaches a switch point or a
  // delivery check.
  if (cpu == __host_running_cpu && deliverable(CUR())) deliver();
}

void lower_irq(unsigned cpu, unsigned line) {
  if (cpu >= 2 || line < 2 || line > 6) fatal("lower_irq: CPU %u line %u", cpu, line);
  // Lines are levels: a raised line stays pending until lowered here.
  M.cpu[cpu].lines &= ~(0x100u << line);
}

unsigned irq_depth() { return CUR().irq_depth; }

// --- Time -----------------------------------------------------------------------------

u64 now() { return M.now; }
void set_time_limit(u64 ns) { M.limit = ns; }
u64 time_limit() { return M.limit; }

void set_time(u64 ns) {
  // Time never goes back; an earlier time is ignored.
  if (ns < M.now) return;
  advance_to(ns);
  deliver();
}

// Includes events already in the past, which then come out earlier than now.
u64 next_event() {
  u64 best = NEVER;
  for (const cpu_state &c : M.cpu) {
    if (c.pw != cpu_state::power::off && c.timer_armed) {
      u64 w = time_of_tick(c.match_tick);
      if (w < best) best = w;
    }
  }
  for (const event &e : M.events)
    if (e.when < best) best = e.when;
  return best;
}

// Past times are accepted and fire at the next fire_due without moving time back.
void at(u64 ns, std::function<void()> fn) { M.events.push_back({ns, M.event_seq++, std::move(fn)}); }

void set_count_hz(u32 hz) {
  if (!hz) fatal("set_count_hz(0)");
  // Count keeps its value across the change of rate.
  u32 count[2] = {count_of(M.cpu[0]), count_of(M.cpu[1])};
  M.hz = hz;
  for (unsigned i = 0; i < 2; i++) {
    cpu_state &c = M.cpu[i];
    c.count_offset = count[i] - static_cast<u32>(ticks_at(M.now));
    if (c.timer_armed) arm_timer(c);
  }
}

u32 count_hz() { return M.hz; }

// The Count value of the first tick at or after ns, with the running CPU's offset: at 300 MHz, ns
// 4 gives tick 1 and ns 5 gives tick 2, first reached at 7 ns.
u32 count_at(u64 ns) {
  u64 t = ticks_at(ns);
  if (time_of_tick(t) < ns) t++;
  return static_cast<u32>(t) + CUR().count_offset;
}

// --- CP0 ------------------------------------------------------------------------------

void cp0_set(unsigned cpu, unsigned reg, unsigned sel, u32 value) {
  // Writes the raw array only: Status, Cause, Count and Compare keep their own state, no hook runs
  // and nothing is delivered.
  if (cpu >= 2 || reg >= 32 || sel >= 8) fatal("cp0_set: CPU %u register %u select %u", cpu, reg, sel);
  M.cpu[cpu].cp0[reg][sel] = value;
}

u32 cp0_get(unsigned cpu, unsigned reg, unsigned sel) {
  if (cpu >= 2 || reg >= 32 || sel >= 8) fatal("cp0_get: CPU %u register %u select %u", cpu, reg, sel);
  return M.cpu[cpu].cp0[reg][sel];
}

// One hook per register and select; a later call replaces the earlier one.
void cp0_on_write(unsigned reg, unsigned sel, std::function<void(unsigned, u32)> fn) {
  M.cp0_write_hook[key(reg, sel)] = std::move(fn);
}

void cp0_on_read(unsigned reg, unsigned sel, std::function<u32(unsigned, u32)> fn) {
  M.cp0_read_hook[key(reg, sel)] = std::move(fn);
}

}  // namespace varnu::host
